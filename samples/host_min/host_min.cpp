// A minimal camera host: the media platform set up, then one call road of
// each library. Built only against an installed package; exits non-zero when
// any step fails.
//   host_min <model root with visage/ likeness/ watchpost/> <RGB picture with a face>

#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "IFaceDetector.h"
#include "IFaceMatcher.h"
#include "IObjDetector.h"
#include "KIVlib.h"
#include "img_decode.h"
#include "mpi_sys.h"
#include "mpi_vb.h"

namespace {

// Counts the checks that failed; main prints it and returns 1 when it is non-zero.
int g_failures = 0;

// A failure is logged and counted but never stops the run, so each later step still runs and
// reports.
void Check(bool ok, const char* what)
{
    std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
    g_failures += ok ? 0 : 1;
}

bool StartPlatform()
{
    // Each pool is sized as a YVU 4:2:0 picture, width * height * 3 / 2 bytes; for example,
    // 704x576 gives 608256 bytes.
    VB_CONFIG_S config{};
    config.u32MaxPoolCnt = 4;
    config.astCommPool[0] = {704 * 576 * 3 / 2, 2, ""}; // frames
    config.astCommPool[1] = {736 * 416 * 3 / 2, 2, ""}; // the object detector's input
    config.astCommPool[2] = {352 * 288 * 3 / 2, 2, ""}; // the analytics engine's picture
    // The && chain stops at the first failure, so system init is tried only after the pools are
    // configured and initialised.
    return HI_MPI_VB_SetConfig(&config) == HI_SUCCESS && HI_MPI_VB_Init() == HI_SUCCESS &&
           HI_MPI_SYS_Init() == HI_SUCCESS;
}

void Faces(const std::string& models, IMAGE_* picture)
{
    Img_Packed packed = {IMG_PACKED_RGB, picture->width, picture->height, picture->data};
    IFaceDetector* d = Create(IFaceDetector::MODE_NNIE_DEFAULT);
    // This assumes the created object is an IFaceDetectorEx; a null d stays null, and each use
    // below tests for that.
    auto* dx = static_cast<IFaceDetectorEx*>(d);
    Check(dx != nullptr && dx->Init(nullptr, nullptr, (models + "/visage").c_str()) == 0, "Visage Init");
    std::list<FaceResult> faces;
    Check(dx != nullptr && dx->DoDetect(&packed, nullptr, faces) >= 1, "Visage finds the face");
    Destroy(d);

    // Likeness takes pictures as BGR (the order of its frame road and its
    // network); imread gives RGB.
    const size_t bytes = size_t(picture->width) * size_t(picture->height) * 3;
    // Swapping the first and third byte of each 3-byte pixel turns RGB into BGR. The work is done
    // on a copy, so the decoded picture is left as it is.
    std::vector<unsigned char> bgr(picture->data, picture->data + bytes);
    for (size_t k = 0; k < bgr.size(); k += 3)
        std::swap(bgr[k], bgr[k + 2]);
    const Img_Packed bgr_packed = {IMG_PACKED_BGR, picture->width, picture->height, bgr.data()};
    IFaceMatcher* m = Create(IFaceMatcher::MODE_NNIE_DEFAULT);
    auto* mx = static_cast<IFaceMatcherEx*>(m);
    Check(mx != nullptr && mx->Init(nullptr, nullptr, (models + "/likeness").c_str()) == 0 && mx->LastError() == 0,
          "Likeness Init with alg_config");
    // The buffer holds one FeatureEntry plus 16 bytes, and its full size goes to ExtractFeature as
    // the last argument.
    std::vector<unsigned char> buffer(16 + sizeof(FeatureEntry));
    auto* out = reinterpret_cast<FeatureResult*>(buffer.data());
    // The picture road returns 1 on success.
    const bool feature = mx != nullptr && mx->ExtractFeature(&bgr_packed, nullptr, out, int(buffer.size())) == 1;
    Check(feature, "Likeness feature of the picture");
    // A feature compared with itself is expected to score exactly 100.
    Check(feature && mx->Compare(&out->entries[0].feature, &out->entries[0].feature) == 100, "Compare with itself");
    Destroy(m);
}

void Watch(const std::string& models)
{
    // A frame in a block of the common pools, as the camera delivers it.
    const HI_U32 bytes = 704 * 576 * 3 / 2;
    // VB_INVALID_POOLID takes the block from a common pool; the 704x576 pool set up in
    // StartPlatform fits it.
    const VB_BLK block = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, bytes, nullptr);
    Check(block != VB_INVALID_HANDLE, "a video buffer for the frame");
    if (block == VB_INVALID_HANDLE)
        return;
    const HI_U64 phys = HI_MPI_VB_Handle2PhysAddr(block);
    auto* pixels = static_cast<unsigned char*>(HI_MPI_SYS_Mmap(phys, bytes));
    // Every byte is 128, so luma is mid-grey and both chroma samples are neutral.
    std::memset(pixels, 128, bytes);
    Img_Frame frame{};
    frame.u32Width = 704;
    frame.u32Height = 576;
    frame.enPixelFormat = IMG_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    for (int i = 0; i < 3; ++i) {
        frame.u32Stride[i] = 704;
        // The luma plane takes the first 704 * 576 = 405504 bytes and the interleaved chroma
        // follows. The second and third entries both point at the chroma.
        frame.u64PhyAddr[i] = phys + (i ? 704 * 576 : 0);
        frame.u64VirAddr[i] = reinterpret_cast<uintptr_t>(pixels) + (i ? 704 * 576 : 0);
    }

    IObjDetector* d = Create(IObjDetector::MODE_NNIE_2);
    Check(d != nullptr && d->Init(nullptr, nullptr, (models + "/watchpost").c_str(), 704, 576) == 0,
          "object detector Init");
    ImageResult result;
    // With one channel the second call of each cycle runs the network.
    const bool ran = d != nullptr && d->DoDetect(frame, result) == 0 && d->DoDetect(frame, result) == 0;
    Check(ran && !result.persons.empty(), "object detector results");
    Destroy(d);

    void* h = KIV_Create(352, 288, 352);
    _KIV_Rule rule;
    std::memset(&rule, 0, sizeof rule);
    rule.s32Enable = 1;
    rule.s32RuleId = 1;
    rule.s32RuleType = KIV_RULE_TRIPWIRE;
    // The tripwire is a vertical line at x = 176, the middle of the 352-wide picture, running from
    // y = 20 to 260.
    rule.unPart.stTripwire = KIV_TripwirePart{176, 20, 176, 260, 0, 0, 1, {}};
    Check(h != nullptr && KIV_AddRule(h, &rule) == 0, "analytics handle and rule");
    // This gets the 704x576 frame and the detector's result from above.
    Check(h != nullptr && KIV_Process(h, frame, result) == 0, "KIV_Process on the video buffer frame");
    std::vector<_KIV_Event> events(KIV_MAX_EVENTS);
    _KIV_EventFilter_Config filter{};
    // Starting at -1 lets count >= 0 show that the query actually wrote a count.
    int count = -1;
    Check(h != nullptr && KIV_GetEvent_EXT(h, &count, events.data(), &filter) == 0 && count >= 0, "event query");
    KIV_Destory(h);
    // The mapping is removed before the block goes back to its pool.
    HI_MPI_SYS_Munmap(pixels, bytes);
    Check(HI_MPI_VB_ReleaseBlock(block) == HI_SUCCESS, "frame block given back");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <model root> <picture>\n", argv[0]);
        // Exit 2 marks bad arguments, apart from the 1 for failed checks.
        return 2;
    }
    IMAGE_* picture = imread(argv[2]);
    // Three channels are needed because Faces sizes the copy as width * height * 3.
    if (picture == nullptr || picture->data == nullptr || picture->channels != 3) {
        std::fprintf(stderr, "host_min: %s is not an RGB picture\n", argv[2]);
        return 2;
    }
    Check(StartPlatform(), "media platform set-up");
    Faces(argv[1], picture);
    Watch(argv[1]);
    free_img(picture);
    // The platform stops in the reverse order of set-up: the system first, then the buffer pools.
    Check(HI_MPI_SYS_Exit() == HI_SUCCESS && HI_MPI_VB_Exit() == HI_SUCCESS, "media platform stopped");
    std::printf("host_min: %d failure(s)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
