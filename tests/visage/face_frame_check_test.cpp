// Frames a careless or hostile host hands both face libraries: each case
// bends one thing of a good frame, and both frame calls must refuse it with
// last error 100 and no result before any kernel reads a pixel. Good frames
// come in a media-memory block at its own address, in the same memory mapped
// again by HI_MPI_SYS_Mmap, and in a video-buffer block mapped by the host.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "likeness_fixture.h"
#include "mpi_sys.h"
#include "vb_pools.h"
#include "visage_fixture.h"
#include "zylnnie_testing.h"

namespace {

using visage_models::YvuFrame;

// Stride = width: the frame fills its block exactly, chroma right after luma.
constexpr unsigned kWidth = 640, kHeight = 480;
// One frame fills 307200 + 153600 = 460800 bytes.
constexpr uint64_t kLuma = uint64_t(kWidth) * kHeight, kChroma = kLuma / 2;

// The name is shown by SCOPED_TRACE, and bend alters a good frame in place.
struct Case {
    const char* name;
    std::function<void(Img_Frame&)> bend;
};

// Maps a case makes with HI_MPI_SYS_Mmap, released after the case.
std::vector<std::pair<void*, HI_U32>> case_maps;

// The map is recorded so UnmapCaseMaps can undo it after the case. The virtual address is returned
// as an integer for u64VirAddr.
uint64_t MapForCase(HI_U64 phys, HI_U32 bytes)
{
    void* virt = HI_MPI_SYS_Mmap(phys, bytes);
    EXPECT_NE(virt, nullptr);
    case_maps.emplace_back(virt, bytes);
    return reinterpret_cast<uintptr_t>(virt);
}

// Runs at the end of each hostile case, so no map outlives its case.
void UnmapCaseMaps()
{
    for (const auto& [virt, bytes] : case_maps)
        HI_MPI_SYS_Munmap(virt, bytes);
    case_maps.clear();
}

// Shifts the physical and virtual addresses of a plane by the same amount. A negative `by` wraps
// through uint64_t and so subtracts.
void MovePlane(Img_Frame& f, int plane, int64_t by)
{
    f.u64PhyAddr[plane] += uint64_t(by);
    f.u64VirAddr[plane] += uint64_t(by);
}

std::vector<Case> HostileFrames()
{
    return {
        {"strides 0x7fffffff", [](Img_Frame& f) { f.u32Stride[0] = f.u32Stride[1] = 0x7fffffff; }},
        {"luma stride 0x7fffffff", [](Img_Frame& f) { f.u32Stride[0] = 0x7fffffff; }},
        {"chroma stride 0x7fffffff", [](Img_Frame& f) { f.u32Stride[1] = 0x7fffffff; }},
        {"luma stride below the width", [](Img_Frame& f) { f.u32Stride[0] = kWidth - 2; }},
        {"chroma stride below the width", [](Img_Frame& f) { f.u32Stride[1] = kWidth - 2; }},
        {"strides 0", [](Img_Frame& f) { f.u32Stride[0] = f.u32Stride[1] = 0; }},
        {"width 0", [](Img_Frame& f) { f.u32Width = 0; }},
        {"height 0", [](Img_Frame& f) { f.u32Height = 0; }},
        {"1x1", [](Img_Frame& f) { f.u32Width = f.u32Height = 1; }},
        {"odd width", [](Img_Frame& f) { f.u32Width = kWidth - 1; }},
        {"odd height", [](Img_Frame& f) { f.u32Height = kHeight - 1; }},
        {"null luma physical address", [](Img_Frame& f) { f.u64PhyAddr[0] = 0; }},
        {"null luma virtual address", [](Img_Frame& f) { f.u64VirAddr[0] = 0; }},
        {"null chroma physical address", [](Img_Frame& f) { f.u64PhyAddr[1] = 0; }},
        {"null chroma virtual address", [](Img_Frame& f) { f.u64VirAddr[1] = 0; }},
        {"chroma before luma, in front of the block",
         [](Img_Frame& f) { MovePlane(f, 1, -int64_t(kLuma + kChroma)); }},
        {"chroma before luma, luma then past the block",
         [](Img_Frame& f) {
             // Chroma now starts at the block's start, and luma starts 153602 bytes in, so luma
             // ends 2 bytes past the block.
             MovePlane(f, 1, -int64_t(kLuma));
             MovePlane(f, 0, int64_t(kChroma) + 2);
         }},
        {"luma one row past the block", [](Img_Frame& f) { MovePlane(f, 0, int64_t(kChroma + kWidth)); }},
        {"chroma one byte past the block", [](Img_Frame& f) { MovePlane(f, 1, 1); }},
        {"taller than the block", [](Img_Frame& f) { f.u32Height = kHeight + 2; }},
        {"luma virtual address naming other bytes", [](Img_Frame& f) { f.u64VirAddr[0] += 64; }},
        // 32-bit pointers would drop the high bits and name the plane itself.
        {"luma virtual address 4 GiB on", [](Img_Frame& f) { f.u64VirAddr[0] += uint64_t(1) << 32; }},
        {"luma virtual address of a map of the chroma plane",
         [](Img_Frame& f) { f.u64VirAddr[0] = MapForCase(f.u64PhyAddr[1], HI_U32(kChroma)); }},
        {"luma virtual address in plain heap memory",
         [](Img_Frame& f) {
             // The vector is static, so its memory outlives the case that points at it.
             static std::vector<uint8_t> heap(kLuma, 110);
             f.u64VirAddr[0] = reinterpret_cast<uintptr_t>(heap.data());
         }},
        {"chroma virtual address of a released map",
         [](Img_Frame& f) {
             // The address was valid once but is unmapped before the frame uses it.
             void* virt = HI_MPI_SYS_Mmap(f.u64PhyAddr[1], HI_U32(kChroma));
             ASSERT_NE(virt, nullptr);
             HI_MPI_SYS_Munmap(virt, HI_U32(kChroma));
             f.u64VirAddr[1] = reinterpret_cast<uintptr_t>(virt);
         }},
        {"chroma in a freed block",
         [](Img_Frame& f) {
             HI_U64 phys = 0;
             void* virt = nullptr;
             // Both addresses name a block that has already been freed.
             ASSERT_EQ(HI_MPI_SYS_MmzAlloc(&phys, &virt, "gone", nullptr, HI_U32(kChroma)), HI_SUCCESS);
             HI_MPI_SYS_MmzFree(phys, virt);
             f.u64PhyAddr[1] = phys;
             f.u64VirAddr[1] = reinterpret_cast<uintptr_t>(virt);
         }},
    };
}

// Captures what the run prints, which keeps library output out of the log and lets Extract check
// the text.
std::string Quiet(const std::function<void()>& run)
{
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
}

enum Memory { kOwnMapping, kMmap, kVideoBuffer };

// A good frame in `memory`.
class Frame {
public:
    // For kMmap, the whole frame is mapped again and both virtual addresses are moved into the new
    // map, with chroma kLuma bytes after luma. If the frame or the map fails, the frame keeps its
    // old addresses and ok() reports false.
    Frame(uint64_t pts, Memory memory)
        : yvu_(kWidth, kHeight, pts, 110, memory == kVideoBuffer ? YvuFrame::kVideoBuffer : YvuFrame::kMediaMemory)
    {
        frame = yvu_.frame;
        if (memory != kMmap || !yvu_.ok())
            return;
        mapped_ = HI_MPI_SYS_Mmap(frame.u64PhyAddr[0], HI_U32(kLuma + kChroma));
        if (mapped_ == nullptr)
            return;
        frame.u64VirAddr[0] = reinterpret_cast<uintptr_t>(mapped_);
        frame.u64VirAddr[1] = frame.u64VirAddr[2] = frame.u64VirAddr[0] + kLuma;
    }
    ~Frame()
    {
        if (mapped_ != nullptr)
            HI_MPI_SYS_Munmap(mapped_, HI_U32(kLuma + kChroma));
    }
    // The destructor unmaps mapped_, so a copy would unmap it twice.
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    bool ok(Memory memory) const
    {
        // For kMmap, the new map must also sit at a different address from the original, so the
        // case really tests a second mapping.
        return yvu_.ok() && (memory != kMmap || (mapped_ != nullptr && frame.u64VirAddr[0] != yvu_.frame.u64VirAddr[0]));
    }

    Img_Frame frame{};

private:
    YvuFrame yvu_;
    void* mapped_ = nullptr;
};

// One detector and one matcher are built for the suite and shared by every case. They are held
// through heap pointers and deleted in TearDownTestSuite.
class FrameCheck : public ::testing::TestWithParam<Memory> {
protected:
    static void SetUpTestSuite()
    {
        detector_ = new visage_test::DetectorPtr(visage_test::NewDetector());
        matcher_ = new likeness_test::MatcherPtr(likeness_test::InitialisedMatcher());
    }
    static void TearDownTestSuite()
    {
        delete detector_;
        delete matcher_;
    }
    void SetUp() override
    {
        ASSERT_NE(detector_->get(), nullptr);
        ASSERT_NE(matcher_->get(), nullptr);
        // The frames of the video-buffer runs come from a common pool, as on the camera.
        if (GetParam() == kVideoBuffer) {
            // Each video-buffer test gets two blocks, each the size of one frame.
            ASSERT_EQ(pools_.Start({{kLuma + kChroma, 2}}), HI_SUCCESS);
        }
    }

    // Visage's frame call after a picture call left last error 102.
    static void Detect(const Img_Frame& frame, std::list<FaceResult>& faces, int* error)
    {
        IFaceDetectorEx* d = visage_test::Ex(*detector_);
        const Img_Packed no_pixels = {IMG_PACKED_NO_PIXELS, 8, 8, nullptr};
        std::list<FaceResult> none;
        Quiet([&] {
            // The picture call with no pixels sets last error 102. After that, a frame call that
            // left the error at 100 must have set it itself.
            static_cast<IFaceDetector*>(d)->DoDetect(&no_pixels, nullptr, none);
            ASSERT_EQ(d->LastError(), 102);
            const int n = d->DoDetect(&frame, 0, faces);
            EXPECT_EQ(n, int(faces.size()));
        });
        *error = d->LastError();
    }
    // Likeness's frame call after a too-small buffer left last error 4.
    static int Extract(const Img_Frame& frame, std::list<FaceResult>& faces, std::vector<uint8_t>& buf,
                       int* error, std::string* printed)
    {
        IFaceMatcherEx* m = likeness_test::Ex(*matcher_);
        std::list<FaceResult> two(2);
        int ret = -1;
        *printed = Quiet([&] {
            // The too-small 16-byte buffer sets last error 4 before the real call. The return
            // value and printed text cover the real call.
            m->ExtractFeature(&frame, &two, likeness_test::AsResult(buf), 16u);
            ASSERT_EQ(m->LastError(), 4);
            ret = m->ExtractFeature(&frame, &faces, likeness_test::AsResult(buf), unsigned(buf.size()));
        });
        *error = m->LastError();
        return ret;
    }

    static inline visage_test::DetectorPtr* detector_ = nullptr;
    static inline likeness_test::MatcherPtr* matcher_ = nullptr;
    vb_test::CommonPools pools_;
};

FaceResult Face()
{
    return likeness_test::FaceRecord(3, 300, 200, 60, 60);
}

TEST_P(FrameCheck, GoodFrameReachesTheKernelsOfBothLibraries)
{
    Frame frame(visage_test::FreshPts(), GetParam());
    ASSERT_TRUE(frame.ok(GetParam()));
    // Exactly two conversions must follow, one for each library's frame call.
    const uint64_t converted = zylnnie_testing::ConvertedFrames();
    std::list<FaceResult> faces;
    int error = 0;
    Detect(frame.frame, faces, &error);
    EXPECT_FALSE(faces.empty()) << "the detection network replays its faces";
    EXPECT_EQ(error, 102) << "a frame call that succeeds leaves the last error";
    std::list<FaceResult> list = {Face()};
    std::vector<uint8_t> buf = likeness_test::ResultBuffer(1);
    std::string printed;
    EXPECT_EQ(Extract(frame.frame, list, buf, &error, &printed), 0) << printed;
    EXPECT_EQ(error, 4);
    EXPECT_EQ(zylnnie_testing::ConvertedFrames() - converted, 2u);
}

TEST_P(FrameCheck, HostileFramesAreRefusedWithError100AndNoResult)
{
    uint64_t pts = visage_test::FreshPts();
    for (const Case& c : HostileFrames()) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh frame, with the pts advanced by 100000.
        Frame frame(pts += 100000, GetParam());
        ASSERT_TRUE(frame.ok(GetParam()));
        c.bend(frame.frame);
        const uint64_t converted = zylnnie_testing::ConvertedFrames();

        std::list<FaceResult> faces = {Face()};
        int error = 0;
        Detect(frame.frame, faces, &error);
        EXPECT_TRUE(faces.empty());
        EXPECT_EQ(error, 100);

        std::list<FaceResult> list = {Face()};
        std::vector<uint8_t> buf = likeness_test::ResultBuffer(1);
        std::string printed;
        EXPECT_EQ(Extract(frame.frame, list, buf, &error, &printed), 1);
        EXPECT_EQ(error, 100);
        EXPECT_EQ(printed, "---yuv2rgb3 failed.\n\n");
        EXPECT_EQ(likeness_test::AsResult(buf)->magic, FEATURE_RESULT_MAGIC);
        EXPECT_EQ(likeness_test::AsResult(buf)->count, 0u);
        ASSERT_EQ(list.size(), 1u);
        // A refused extraction must leave the caller's face list unchanged.
        EXPECT_EQ(list.front().x, 300) << "the face list is left as it was";

        EXPECT_EQ(zylnnie_testing::ConvertedFrames(), converted) << "a kernel read the frame";
        // Maps made by this case's bend are undone before the next case.
        UnmapCaseMaps();
    }
}

std::string MemoryName(const testing::TestParamInfo<Memory>& info)
{
    switch (info.param) {
    case kOwnMapping: return "MediaMemory";
    case kMmap: return "MediaMemoryMappedByMmap";
    // kVideoBuffer leaves the switch and reaches the final return, so every path returns a name.
    case kVideoBuffer: break;
    }
    return "VideoBuffer";
}

INSTANTIATE_TEST_SUITE_P(Memory, FrameCheck, ::testing::Values(kOwnMapping, kMmap, kVideoBuffer), MemoryName);

} // namespace
