/*
 * Runs the NNIE frame pipeline: an SSD-style detection network on the whole frame, then O-Net and
 * a landmark-score network on cut-out faces. Loaded models sit in four process-wide slots, counted
 * by users under getClass_mutex0, so every NNIE_SFD object shares one copy and the last release
 * unloads it. Init allocates the frame blob, sets up the detection network for the frame's
 * orientation and then the two crop networks, checking each model's input and output layout.
 * Deinit undoes whatever succeeded, guided by addresses and the ready flags. Detect converts a
 * frame and switches the detection network when orientation changes. It then runs or reuses
 * detection, and on wide frames refines the boxes through RunCropNetwork, which cuts and forwards
 * crops in batches of SFD_CROP_BATCH.
 */
#include "nnie_sfd.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mpi_nnie.h"
#include "zylnnie.h"

namespace {

const char kSourcePath[] = "nnie_mtcnn/nnie_sfd";

// Faces above this size are reduced before the batch scaler sees them.
constexpr unsigned kLargeFace = 768;
// Side of the square that a large face is scaled to; a 1000 × 900 face, for example, is cut whole
// and then resized to 192 × 192.
constexpr unsigned kLargeFaceCrop = 192;

// `users` counts successful GetNNIEModel calls not yet matched by ReleaseNNIEModel; it is above
// zero only while holder is set.
struct SharedModel {
    NNIE_MODEL* holder = nullptr;
    int users = 0;
};

// Detection normal, detection hallway, landmark score, O-Net.
SharedModel g_models[4];

// SFD_MODEL_DETECT and SFD_MODEL_DETECT_QUIET share slots, so either finds a detection model the
// other loaded for the same orientation. Any other unknown number maps to the O-Net slot.
int Slot(int model_number, int hallway)
{
    switch (model_number) {
    case SFD_MODEL_DETECT:
    case SFD_MODEL_DETECT_QUIET:
        return hallway ? 1 : 0;
    case SFD_MODEL_SCORE:
        return 2;
    default:
        return 3;
    }
}

// The blob's virtual address as a typed pointer; the blob's element type is not checked.
template <typename T>
T* BlobData(const hiSVP_BLOB_S& blob)
{
    return reinterpret_cast<T*>(static_cast<uintptr_t>(blob.u64VirAddr));
}

// Bytes of every image of a blob.
uint64_t BlobBytes(const hiSVP_BLOB_S& blob)
{
    // A VEC_S32 blob has one row per image, and other types have channels × height rows. Example:
    // 2 images of 3 channels × 48 rows at stride 64 give 2 × 144 × 64 = 18432 bytes.
    const uint64_t rows =
        blob.enType == SVP_BLOB_TYPE_VEC_S32 ? 1 : uint64_t(blob.unShape.stWhc.u32Chn) * blob.unShape.stWhc.u32Height;
    return uint64_t(blob.u32Num) * rows * blob.u32Stride;
}

// Values one image of a node holds.
uint64_t NodeValues(const SVP_NNIE_NODE_S& node)
{
    return uint64_t(node.unShape.stWhc.u32Width) * node.unShape.stWhc.u32Height * node.unShape.stWhc.u32Chn;
}

// Whether image 0 of a blob holds `values` consecutive 32-bit values: in its
// first row, or in rows packed without padding.
bool HoldsRun(const SVP_NNIE_NODE_S& node, const hiSVP_BLOB_S& blob, uint64_t values)
{
    const uint64_t width = node.unShape.stWhc.u32Width;
    // True when the run fits in the first row, or when rows lie exactly width × 4 bytes apart so
    // that they continue one another. Example: width 10 at stride 48 holds 10 values but not 11.
    return values <= width || (blob.u32Stride == width * 4 && values <= NodeValues(node));
}

bool IsPlanarRgbInput(const SVP_NNIE_NODE_S& node)
{
    return node.enType == SVP_BLOB_TYPE_U8 && node.unShape.stWhc.u32Chn == 3;
}

// Shapes an 8-bit 3-plane single-image blob and allocates its memory.
int MallocPlanarBlob(hiSVP_BLOB_S* blob, unsigned width, unsigned height)
{
    // On failure the blob is zeroed again, so callers never keep a half-made blob.
    std::memset(blob, 0, sizeof *blob);
    blob->enType = SVP_BLOB_TYPE_U8;
    blob->u32Num = 1;
    blob->unShape.stWhc.u32Width = width;
    blob->unShape.stWhc.u32Height = height;
    blob->unShape.stWhc.u32Chn = 3;
    blob->u32Stride = SvpSampleAlign(width, 16);
    const unsigned size = blob->u32Stride * height * 3;
    void* virt = nullptr;
    const int ret = SvpSampleMalloc(nullptr, nullptr, &blob->u64PhyAddr, &virt, size);
    if (ret != 0) {
        std::printf("---u32Num=%d,u32Chn=%d,stride=%d,w=%d,height=%d\n\n", blob->u32Num, blob->unShape.stWhc.u32Chn,
                    blob->u32Stride, width, height);
        std::printf("\n---malloc blob mem failed!,s32Ret:0x%x,u32Size=%d\n\n", ret, size);
        std::memset(blob, 0, sizeof *blob);
        return ret;
    }
    blob->u64VirAddr = reinterpret_cast<uintptr_t>(virt);
    return 0;
}

void FreePlanarBlob(hiSVP_BLOB_S* blob)
{
    SvpSampleFree(blob->u64PhyAddr, BlobData<void>(*blob));
    std::memset(blob, 0, sizeof *blob);
}

// Releases a detection network that does not own its model any more: the
// blobs and buffers only.
void FreeDetectionBuffers(hiSVP_NNIE_ONE_SEG_DET_S* net)
{
    const SVP_NNIE_SEG_S& seg = net->stModel.astSeg[0];
    for (unsigned j = 0; j < std::min<unsigned>(seg.u16SrcNum, SVP_NNIE_MAX_INPUT_NUM); ++j)
        SvpSampleFreeBlob(&net->astSrc[j]);
    for (unsigned j = 0; j < std::min<unsigned>(seg.u16DstNum, SVP_NNIE_MAX_OUTPUT_NUM); ++j)
        SvpSampleFreeBlob(&net->astDst[j]);
    SvpSampleMemFree(&net->stTskBuf);
    SvpSampleMemFree(&net->stTmpBuf);
    std::memset(net, 0, sizeof *net);
}

} // namespace

// Returns the shared model for the slot, loading it on first use, and counts one more user. Each
// non-null result must be matched by one ReleaseNNIEModel with the same model number and hallway.
// The score model is always loaded with hallway 0. A file that yields no segments gives nullptr
// and adds no user.
NNIE_MODEL* GetNNIEModel(int model_number, int hallway, const char* model_dir)
{
    std::printf("---path_sfd:%s,line:%d,model_num:%d\n", model_dir, 111, model_number);
    // The file name constant is appended directly to model_dir.
    std::string path = model_dir;
    pthread_mutex_lock(&getClass_mutex0);
    SharedModel& shared = g_models[Slot(model_number, hallway)];
    if (shared.holder == nullptr) {
        switch (model_number) {
        case SFD_MODEL_DETECT:
            std::printf("---000model init path_name:%s\n", model_dir);
            path += SFD_DETECT_MODEL_FILE;
            sleep(1);
            break;
        case SFD_MODEL_DETECT_QUIET:
            path += SFD_DETECT_MODEL_FILE;
            break;
        case SFD_MODEL_SCORE:
            std::printf("---at line_%d,%s\n", 215, path.c_str());
            path += SFD_SCORE_MODEL_FILE;
            std::printf("---at line_%d,%s\n", 224, path.c_str());
            break;
        default:
            path += SFD_ONET_MODEL_FILE;
            break;
        }
        NNIE_MODEL* holder = new NNIE_MODEL();
        if (model_number == SFD_MODEL_DETECT)
            std::printf("---001model init path_name:%s\n", path.c_str());
        std::vector<char> buffer(path.begin(), path.end());
        buffer.push_back('\0');
        holder->init(buffer.data(), model_number == SFD_MODEL_SCORE ? 0 : hallway);
        if (holder->stZylModel.stModel.u32NetSegNum == 0) {
            // Not loaded: no holder is kept, so a later set-up tries again.
            delete holder;
            pthread_mutex_unlock(&getClass_mutex0);
            return nullptr;
        }
        shared.holder = holder;
    }
    // The count rises on every successful call, whether this call loaded the model or found it
    // loaded.
    ++shared.users;
    NNIE_MODEL* holder = shared.holder;
    pthread_mutex_unlock(&getClass_mutex0);
    return holder;
}

// Does nothing for a slot without a holder. The model is unloaded, and its buffer released, only
// when the count reaches zero.
void ReleaseNNIEModel(int model_number, int hallway)
{
    pthread_mutex_lock(&getClass_mutex0);
    SharedModel& shared = g_models[Slot(model_number, hallway)];
    if (shared.holder != nullptr && --shared.users == 0) {
        HI_MPI_SVP_NNIE_UnloadModel(&shared.holder->stZylModel.stModel);
        SvpSampleMemRelease(&shared.holder->stZylModel.stModelBuf);
        delete shared.holder;
        shared.holder = nullptr;
    }
    pthread_mutex_unlock(&getClass_mutex0);
}

void ReleaseDetectModel(int hallway)
{
    ReleaseNNIEModel(SFD_MODEL_DETECT, hallway);
}

// Without an orientation given, releases the normal detection model if one is loaded, and
// otherwise the hallway one.
void ReleaseDetectModel()
{
    pthread_mutex_lock(&getClass_mutex0);
    const int hallway = g_models[Slot(SFD_MODEL_DETECT, 0)].holder != nullptr ? 0 : 1;
    pthread_mutex_unlock(&getClass_mutex0);
    ReleaseDetectModel(hallway);
}

int NNIEModelUsers(int model_number, int hallway)
{
    pthread_mutex_lock(&getClass_mutex0);
    const int users = g_models[Slot(model_number, hallway)].users;
    pthread_mutex_unlock(&getClass_mutex0);
    return users;
}

// Each coordinate is limited to 1..width or 1..height, so a box lying entirely outside collapses
// onto the edge. Example: x1 = -5 and x2 = 30 in a 20-wide frame become 1 and 20.
void ClampFaceList(const std::vector<FaceInfo>& faces, int width, int height, std::vector<FaceInfo>& out)
{
    out = faces;
    auto clamp = [](float v, int hi) { return std::min(std::max(v, 1.f), float(hi)); };
    for (FaceInfo& f : out) {
        f.x1 = clamp(f.x1, width);
        f.x2 = clamp(f.x2, width);
        f.y1 = clamp(f.y1, height);
        f.y2 = clamp(f.y2, height);
    }
}

void PrintFaceIds(const std::vector<FaceInfo>& faces)
{
    std::puts("detect faces,");
    for (const FaceInfo& f : faces)
        std::printf("id:%d,x,y=%f,%f,score=%f,pose_est_score=%f\n", f.id, double(f.x1), double(f.y1),
                    double(f.score), double(f.pose_est_score));
}

void PrintFaceRects(const std::vector<FaceInfo>& faces)
{
    for (size_t i = 0; i < faces.size(); ++i) {
        const FaceInfo& f = faces[i];
        std::printf("Rect[%d]: x=%f, y=%f, w=%f, h=%f, score=%f,pose_est_score:%f\n", int(i), double(f.x1),
                    double(f.y1), double(f.x2 - f.x1), double(f.y2 - f.y1), double(f.score),
                    double(f.pose_est_score));
        for (int k = 0; k < 5; ++k)
            std::printf("(%f,%f)%s", double(f.landmark_x[k]), double(f.landmark_y[k]), k < 4 ? "," : "\n");
    }
}

// Copies image 0 only, row by row, as channels × height rows of width bytes, so the two strides
// may differ. Returns -1 for non-U8 blobs, differing shapes, or a stride shorter than the width.
int CopyBlob(const hiSVP_BLOB_S* src, hiSVP_BLOB_S* dst)
{
    const auto& s = src->unShape.stWhc;
    const auto& d = dst->unShape.stWhc;
    if (src->enType != SVP_BLOB_TYPE_U8 || dst->enType != SVP_BLOB_TYPE_U8 || s.u32Width != d.u32Width ||
        s.u32Height != d.u32Height || s.u32Chn != d.u32Chn || src->u32Stride < s.u32Width ||
        dst->u32Stride < d.u32Width)
        return -1;
    const unsigned char* from = BlobData<unsigned char>(*src);
    unsigned char* to = BlobData<unsigned char>(*dst);
    for (size_t row = 0; row < size_t(s.u32Chn) * s.u32Height; ++row)
        std::memcpy(to + row * dst->u32Stride, from + row * src->u32Stride, s.u32Width);
    return 0;
}

namespace {

// Makes each box a square of its longer side about the same centre. With double_small, a box
// smaller than half the frame in both directions is doubled. The square is then shifted inside the
// frame, and its start and side are rounded down to even numbers. Example: box (100, 100)-(140,
// 160) becomes side 60 at (90, 100), and doubled, side 120 at (60, 70).
void SquareEachBox(std::vector<FaceInfo>& faces, int W, int H, bool double_small)
{
    for (FaceInfo& f : faces) {
        const float w = f.x2 - f.x1;
        const float h = f.y2 - f.y1;
        float side = std::max(w, h);
        float x1 = static_cast<float>(f.x1 + (w - side) * 0.5);
        float y1 = static_cast<float>(f.y1 + (h - side) * 0.5);
        if (double_small && side < float(W / 2) && side < float(H / 2)) {
            x1 = static_cast<float>(x1 - side * 0.5);
            y1 = static_cast<float>(y1 - side * 0.5);
            side *= 2;
        }
        if (x1 < 0)
            x1 = 0;
        if (y1 < 0)
            y1 = 0;
        // A square larger than the frame gets a negative start here; the checks after rounding
        // turn it into a box spanning the whole frame along that axis.
        if (x1 + side > W)
            x1 = W - side;
        if (y1 + side > H)
            y1 = H - side;
        // `& ~1` clears the lowest bit, so 91.7 becomes 91 and then 90; a negative value stays
        // negative.
        const int ix1 = static_cast<int>(x1) & ~1;
        const int iy1 = static_cast<int>(y1) & ~1;
        const int iside = static_cast<int>(side) & ~1;
        f.x1 = static_cast<float>(ix1);
        f.y1 = static_cast<float>(iy1);
        f.x2 = static_cast<float>(ix1 + iside);
        f.y2 = static_cast<float>(iy1 + iside);
        if (f.y1 < 0) {
            f.y1 = 0;
            f.y2 = static_cast<float>(H);
        }
        if (f.x1 < 0) {
            f.x1 = 0;
            f.x2 = static_cast<float>(W);
        }
        // Boxes reaching row 1079 or beyond are pulled in by 2 pixels on the right and bottom.
        if (f.y2 >= 1079) {
            f.x2 -= 2;
            f.y2 -= 2;
        }
        // A box within 10 pixels of any frame edge keeps 80% of its score.
        if (f.x1 < 10 || f.y1 < 10 || f.x2 > W - 10 || f.y2 > H - 10)
            f.score = static_cast<float>(f.score * 0.8);
    }
}

} // namespace

void SquareBoxes(std::vector<FaceInfo>& faces, int W, int H)
{
    SquareEachBox(faces, W, H, false);
}

void SquareBoxesDoubled(std::vector<FaceInfo>& faces, int W, int H)
{
    SquareEachBox(faces, W, H, true);
}

NNIE_SFD::NNIE_SFD()
    : stInputBlob(), frame_w(0), frame_h(0), stDetNet(), stSsdParam(), stOnet(), stScoreNet(), hallway(0),
      mode_changed(0), model_dir_()
{
}

NNIE_SFD::~NNIE_SFD()
{
    Deinit();
}

// Returns 0 once every part is set up. On any failure Deinit has already run, so no half-built
// set-up remains. A given blob_file fills the input blob from a raw planar file.
int NNIE_SFD::Init(const char* blob_file, const char* model_dir, int core)
{
    Deinit(); // a second set-up starts from nothing
    frame_w = SFD_FRAME_W;
    frame_h = SFD_FRAME_H;
    hallway = 0;
    hiSVP_BLOB_S& in = stInputBlob;
    in.enType = SVP_BLOB_TYPE_U8;
    in.u32Num = 1;
    in.unShape.stWhc.u32Chn = 3;
    in.unShape.stWhc.u32Width = SFD_FRAME_W;
    in.unShape.stWhc.u32Height = SFD_FRAME_H;
    // The stride equals the width, so rows are packed, and SFD_FRAME_ROOM bytes are allocated for
    // the blob.
    in.u32Stride = SFD_FRAME_W;
    void* virt = nullptr;
    if (SvpSampleMalloc(nullptr, nullptr, &in.u64PhyAddr, &virt, SFD_FRAME_ROOM) != 0) {
        std::puts("---malloc pstBlob2 mmz faild...");
        std::memset(&in, 0, sizeof in);
        return -1;
    }
    in.u64VirAddr = reinterpret_cast<uintptr_t>(virt);
    if (blob_file != nullptr) {
        ReadBlobFile(blob_file, &in);
        std::puts("read rgb to blob.");
    }
    // model_dir_ must hold the whole path; a longer path makes Init fail and is never shortened.
    if (model_dir == nullptr || std::strlen(model_dir) > SFD_MODEL_DIR_MAX) {
        Deinit();
        return -1;
    }
    std::snprintf(model_dir_, sizeof model_dir_, "%s", model_dir);
    std::printf("---model_path:");

    int ret = SetUpDetectionNet(core);
    if (ret != 0) {
        Deinit();
        return ret;
    }
    std::puts("---sfd mode init ok.will init o-net.");

    // Both crop networks are set up alike; each row names the model, the network record and the
    // ready flag.
    struct Stage {
        int model;
        hiSVP_WK_PARAM_RUNONCE_S* net;
        bool* ready;
    };
    const Stage stages[] = {{SFD_MODEL_ONET, &stOnet, &onet_ready_}, {SFD_MODEL_SCORE, &stScoreNet, &score_ready_}};
    for (const Stage& stage : stages) {
        NNIE_MODEL* model = GetNNIEModel(stage.model, 0, model_dir_);
        if (model == nullptr) {
            Deinit();
            return -1;
        }
        std::memset(stage.net, 0, sizeof *stage.net);
        stage.net->stModel = model->stZylModel.stModel;
        stage.net->stModelBuf = model->stZylModel.stModelBuf;
        hiSVP_WK_CFG_S cfg = {model_dir_, 0, SFD_CROP_BATCH, 0};
        ret = SvpSampleWkInit_Onet(&cfg, stage.net, nullptr, nullptr, nullptr, static_cast<hiSVP_NNIE_ID_E>(core));
        // The stages read fixed output layouts: check the model gives them.
        const SVP_NNIE_SEG_S& seg = stage.net->stModel.astSeg[0];
        // `fits` is also false when the set-up itself failed, so one check below covers both
        // cases.
        bool fits = ret == 0 && seg.u16SrcNum >= 1 && IsPlanarRgbInput(seg.astSrcNode[0]);
        if (fits && stage.model == SFD_MODEL_ONET) {
            // O-Net needs at least 4 box values, 10 landmark coordinates and 2 class scores per
            // image, as 32-bit vectors, because RunOnet copies exactly these. The score network
            // needs at least one output value.
            const uint64_t need[3] = {4, 10, 2};
            fits = seg.u16DstNum >= 3;
            for (int j = 0; fits && j < 3; ++j)
                fits = seg.astDstNode[j].enType == SVP_BLOB_TYPE_VEC_S32 && NodeValues(seg.astDstNode[j]) >= need[j];
        } else if (fits) {
            fits = seg.u16DstNum >= 1 && NodeValues(seg.astDstNode[0]) >= 1;
        }
        // The ready flag is set whenever set-up succeeded, even if the layout check then fails, so
        // Deinit frees the network and its model reference. After a failed set-up, the reference
        // is returned right here.
        if (ret == 0)
            *stage.ready = true; // set up: Deinit releases it and the model
        else
            ReleaseNNIEModel(stage.model, 0);
        if (!fits) {
            Deinit();
            return ret != 0 ? ret : -1;
        }
        if (stage.model == SFD_MODEL_ONET) {
            std::puts("---o-net init ok.will init match class...");
            SvpSampleFlushMemCache(&stOnet.stTskBuf, stOnet.stTskBuf.u32Size);
        } else {
            std::puts("---Land Score mode init ok...");
        }
    }
    // The cache is created last, so Detect's empty-cache test refuses frames on an object whose
    // Init did not finish.
    channel_cache.assign(SFD_CHANNELS, std::vector<FaceInfo>());
    return 0;
}

// Takes a reference to the detection model for the current hallway and records that orientation in
// det_model_mode_ for the later release. It then sets up the network, derives SSD parameters from
// its input size, checks the outputs against the prior count and allocates result memory. Any
// failure leaves det_ready_ false and returns the model reference.
int NNIE_SFD::SetUpDetectionNet(int core)
{
    NNIE_MODEL* model = GetNNIEModel(SFD_MODEL_DETECT, hallway, model_dir_);
    if (model == nullptr) {
        SVP_SAMPLE_REPORT(kSourcePath, "SvpSampleOneSegCnnInitMem failed");
        return -1;
    }
    det_model_mode_ = hallway;
    std::memset(&stDetNet, 0, sizeof stDetNet);
    stDetNet.stModel = model->stZylModel.stModel;
    stDetNet.stModelBuf = model->stZylModel.stModelBuf;
    hiSVP_NNIE_CFG_S cfg = {};
    cfg.u32MaxInputNum = 10;
    cfg.u32MaxRoiNum = 0;
    int ret = SvpSampleOneSegDetCnnInit_step2(&cfg, &stDetNet, static_cast<hiSVP_NNIE_ID_E>(core),
                                              SVP_SAMPLE_WK_DETECT_NET_SSD);
    if (ret != 0) {
        SVP_SAMPLE_REPORT(kSourcePath, "SvpSampleOneSegCnnInitMem failed");
        std::memset(&stDetNet, 0, sizeof stDetNet);
        ReleaseNNIEModel(SFD_MODEL_DETECT, det_model_mode_);
        det_model_mode_ = -1;
        return ret;
    }
    det_ready_ = true;
    SetSsdParam();
    // The decoder reads the location and confidence outputs as one run of
    // values per prior: a model whose outputs are smaller would be overread.
    const SVP_NNIE_SEG_S& seg = stDetNet.stModel.astSeg[0];
    // One prior per layer cell: the location output needs 4 values per prior and the confidence
    // output 2.
    const uint64_t priors = stSsdParam.u32ReserveChannel;
    const bool fits = seg.u16SrcNum >= 1 && IsPlanarRgbInput(seg.astSrcNode[0]) && seg.u16DstNum >= 2 &&
                      HoldsRun(seg.astDstNode[0], stDetNet.astDst[0], priors * 4) &&
                      HoldsRun(seg.astDstNode[1], stDetNet.astDst[1], priors * 2);
    if (!fits) {
        SVP_SAMPLE_REPORT(kSourcePath, "SvpSampleOneSegCnnInitMem failed");
        ReleaseDetectionNet();
        return -1;
    }
    const int size = GetResultMemSize(2, &stSsdParam);
    if (size != 0) {
        stDetNet.ps32ResultMem = static_cast<HI_S32*>(std::malloc(size_t(size)));
        if (stDetNet.ps32ResultMem == nullptr) {
            SVP_SAMPLE_REPORT(kSourcePath, "Error: Malloc ps32ResultMem failed!");
            ReleaseDetectionNet();
            return -1;
        }
    }
    return 0;
}

// Can run in any state. It frees the result memory, and when a model reference is held
// (det_model_mode_ ≥ 0), it frees the network buffers if they were set up and returns the
// reference.
void NNIE_SFD::ReleaseDetectionNet()
{
    std::free(stDetNet.ps32ResultMem);
    stDetNet.ps32ResultMem = nullptr;
    if (det_model_mode_ < 0)
        return;
    // The network's own blobs and buffers only: the model belongs to the
    // shared holder, which the last user's release unloads.
    if (det_ready_)
        FreeDetectionBuffers(&stDetNet);
    ReleaseDetectModel(det_model_mode_);
    std::memset(&stDetNet, 0, sizeof stDetNet);
    det_ready_ = false;
    det_model_mode_ = -1;
}

// Can run from the constructed state up to full set-up, since each part is released only if its
// address or flag shows that it exists. Init calls it first and on every failure.
void NNIE_SFD::Deinit()
{
    if (stInputBlob.u64PhyAddr != 0)
        SvpSampleFree(stInputBlob.u64PhyAddr, BlobData<void>(stInputBlob));
    std::memset(&stInputBlob, 0, sizeof stInputBlob);
    ReleaseDetectionNet();
    if (onet_ready_) {
        SvpSampleWkDeinit(&stOnet);
        ReleaseNNIEModel(SFD_MODEL_ONET, 0);
        onet_ready_ = false;
    }
    if (score_ready_) {
        SvpSampleWkDeinit(&stScoreNet);
        ReleaseNNIEModel(SFD_MODEL_SCORE, 0);
        score_ready_ = false;
    }
    std::memset(&stOnet, 0, sizeof stOnet);
    std::memset(&stScoreNet, 0, sizeof stScoreNet);
    for (size_t k = 0; k < channel_cache.size(); ++k) {
        if (!channel_cache[k].empty()) {
            std::printf("---k[%d],size:%d\n", int(k), int(channel_cache[k].size()));
            channel_cache[k].clear();
        }
    }
    channel_cache.clear();
}

// Returns 0 at once when the orientation is unchanged and the network is ready. Otherwise it
// rebuilds the detection network, which also retries a network that failed before. mode_changed
// becomes 1 only for a real change of orientation, never for a retry.
int NNIE_SFD::CheckHallwayMode(int new_hallway, int core)
{
    mode_changed = 0;
    if (new_hallway == hallway && det_ready_)
        return 0;
    if (new_hallway != hallway) {
        hallway = new_hallway;
        mode_changed = 1;
        std::puts("\nhallway mode change detected!!!");
    }
    ReleaseDetectionNet();
    const int ret = SetUpDetectionNet(core);
    if (ret != 0)
        return ret; // frames are refused until a later one sets the network up
    std::puts(hallway ? "[hallway]switch normal mode to hallway mode!!!\n"
                      : "[normal]switch hallway mode to normal mode!!!\n");
    return 0;
}

// Reads channel-major planar data, width bytes per row, into rows at the blob's stride. The first
// short read returns -1 and leaves the rows before it filled.
int NNIE_SFD::ReadBlobFile(const char* path, hiSVP_BLOB_S* blob)
{
    FILE* file = SvpSampleOpenFile(path, "rb");
    if (file == nullptr) {
        SVP_SAMPLE_REPORT(kSourcePath, "open file(%s) failed!", path);
        return -1;
    }
    const unsigned c = blob->unShape.stWhc.u32Chn, w = blob->unShape.stWhc.u32Width,
                   h = blob->unShape.stWhc.u32Height;
    std::printf("---read blob_CxWxh=(%d,%d,%d)\n", c, w, h);
    unsigned char* base = BlobData<unsigned char>(*blob);
    for (unsigned ch = 0; ch < c; ++ch) {
        for (unsigned y = 0; y < h; ++y) {
            unsigned char* row = base + (size_t(ch) * h + y) * blob->u32Stride;
            if (std::fread(row, 1, w, file) != w) {
                SVP_SAMPLE_REPORT(kSourcePath, "fread failed, (n,c,h)=(%d,%d,%d)!", 0, ch, y);
                SvpSampleCloseFile(file);
                return -1;
            }
        }
    }
    SvpSampleCloseFile(file);
    return 0;
}

// The core argument is ignored: every forward goes to core 0 while holding SvpNnieLock.
int NNIE_SFD::ForwardDetectionNet(int /*core*/)
{
    SvpNnieLock lock;
    stDetNet.stForwardCtrl.enNnieId = SVP_NNIE_ID_0;
    ++g_forward_count_nnie0;
    SVP_NNIE_HANDLE handle = 0;
    int ret = HI_MPI_SVP_NNIE_Forward(&handle, stDetNet.astSrc, &stDetNet.stModel, stDetNet.astDst,
                                      &stDetNet.stForwardCtrl, HI_TRUE);
    if (ret != 0) {
        std::printf("Error(%#x): CNN_Forward failed!", ret);
        return ret;
    }
    usleep(5000);
    ret = SvpSampleQueryUntilDone(stDetNet.stForwardCtrl.enNnieId, handle, 100);
    if (ret != 0)
        std::printf("Error(%#x): query failed!", ret);
    return ret;
}

// Derives the SSD priors from the network input size. Layer k has cells of 4 × 2^k pixels, a cell
// count of width and height divided by that and rounded up, and a minimum box of 16 × 2^k.
// Example: a 640 × 360 input gives layer 0 160 × 90 = 14400 cells, hence 57600 location and 28800
// confidence values.
void NNIE_SFD::SetSsdParam()
{
    hiSVP_SSD_PARAM_S& p = stSsdParam;
    std::memset(&p, 0, sizeof p);
    const unsigned W = stDetNet.astSrc[0].unShape.stWhc.u32Width;
    const unsigned H = stDetNet.astSrc[0].unShape.stWhc.u32Height;
    p.u32InputWidth = W;
    p.u32InputHeight = H;
    p.u32MinSizeNum = 1;
    p.f32Offset = 0.5f;
    const HI_S32 variance[4] = {409, 409, 819, 819};
    std::memcpy(p.as32Variance, variance, sizeof variance);
    p.u32LayerNum = SSD_LAYER_NUM;
    p.u32ClassNum = 2;
    p.u32TopK = 400;
    p.u32KeepTopK = 150;
    p.u32NmsThresh = 1228;
    p.u32ConfThresh = 204;
    // Entry 0 of the confidence counts is fixed at 2; the per-layer counts go in entries 1 onward.
    p.au32ConfChannelNum[0] = 2;
    unsigned cells_total = 0;
    for (int k = 0; k < SSD_LAYER_NUM; ++k) {
        const unsigned div = 1u << (k + 2);
        p.au32LayerWidth[k] = (W + div - 1) / div;
        p.au32LayerHeight[k] = (H + div - 1) / div;
        p.af32MinSize[k] = static_cast<float>(16 << k);
        p.af32StepWidth[k] = p.af32StepHeight[k] = static_cast<float>(4 << k);
        const unsigned cells = p.au32LayerWidth[k] * p.au32LayerHeight[k];
        p.au32LocChannelNum[k] = cells * 4;
        p.au32ConfChannelNum[k + 1] = cells * 2;
        cells_total += cells;
    }
    // The reserve area is 1 × 2 × total cells, two values per prior.
    p.u32ReserveWidth = 1;
    p.u32ReserveHeight = 2;
    p.u32ReserveChannel = cells_total;
}

// Result memory is laid out in 4-byte values: class × TopK scores, then 4 box values for each of
// them, then one count per class, then scratch for the priors, the reserve and the result buffers.
// GetResult slices it in that order. Only two classes are handled, and any other count gives 0.
// Example: 2 × 400 scores take 3200 bytes and their boxes 12800.
int NNIE_SFD::GetResultMemSize(int classes, const hiSVP_SSD_PARAM_S* p)
{
    if (classes != 2)
        return 0;
    size_t bytes = size_t(p->u32ClassNum) * p->u32TopK * 4 + size_t(p->u32ClassNum) * p->u32TopK * 16 +
                   size_t(p->u32ClassNum) * 4;
    for (HI_U32 k = 0; k < SSD_LAYER_NUM; ++k)
        bytes += size_t(SsdPriorBufferSize(p, k));
    bytes += size_t(p->u32ReserveWidth) * p->u32ReserveHeight * p->u32ReserveChannel * 4;
    bytes += size_t(SsdResultBufferSize(p));
    return static_cast<int>(bytes);
}

int NNIE_SFD::GetResult(int fw, int fh, std::vector<FaceInfo>& faces)
{
    faces.clear();
    hiSVP_SSD_PARAM_S& p = stSsdParam;
    HI_S32* scores = stDetNet.ps32ResultMem;
    // The pointers follow the layout set by GetResultMemSize.
    HI_S32* boxes = scores + p.u32ClassNum * p.u32TopK;
    HI_S32* counts = boxes + p.u32ClassNum * p.u32TopK * 4;
    HI_S32* scratch = counts + p.u32ClassNum;
    std::memset(counts, 0, sizeof(HI_S32) * p.u32ClassNum);
    // At most SSD_OUTPUT_NUM output addresses are set, whatever the forward control reports.
    const unsigned outputs = std::min<unsigned>(stDetNet.stForwardCtrl.u32DstNum, SSD_OUTPUT_NUM);
    for (unsigned j = 0; j < outputs; ++j)
        p.aps32OutputAddr[j] = BlobData<HI_S32>(stDetNet.astDst[j]); // image 0: the batch is 1
    SsdGetResult(&p, p.aps32OutputAddr, scores, boxes, counts, scratch);
    return DecodeDetections(scores, boxes, counts, fw, fh, faces);
}

// Starts at class 1 and skips any class whose first score is below 2048; scores are in 1/4096
// units, so 2048 is 0.5. Within a class, reading stops at the first score under 0.5. Box corners
// are clamped to the network input and scaled to the frame size. Example: an input 640 wide and a
// frame 1920 wide give sx = 3, so x = 100 becomes 300.
int NNIE_SFD::DecodeDetections(const HI_S32* scores, const HI_S32* boxes, const HI_S32* counts, int fw, int fh,
                               std::vector<FaceInfo>& faces)
{
    const hiSVP_SSD_PARAM_S& p = stSsdParam;
    const int W = int(p.u32InputWidth), H = int(p.u32InputHeight);
    const float sx = float(fw) / float(W);
    const float sy = float(fh) / float(H);
    for (HI_U32 c = 1; c < p.u32ClassNum; ++c) {
        const HI_U32 base = c * p.u32TopK;
        if (scores[base] < 2048)
            continue;
        // The count is limited to TopK so reading never goes past the class's rows.
        const HI_S32 count = std::min<HI_S32>(counts[c], HI_S32(p.u32TopK));
        for (HI_S32 i = 0; i < count; ++i) {
            const float score = float(scores[base + i]) * (1.f / 4096);
            if (score < 0.5f)
                break;
            const HI_S32* b = boxes + size_t(base + i) * 4;
            FaceInfo f = {};
            f.x1 = float(SsdClamp(b[0], 0, W - 1)) * sx;
            f.y1 = float(SsdClamp(b[1], 0, H - 1)) * sy;
            f.x2 = float(SsdClamp(b[2], 0, W - 1)) * sx;
            f.y2 = float(SsdClamp(b[3], 0, H - 1)) * sy;
            f.score = score;
            faces.push_back(f);
        }
    }
    return 0;
}

// Returns -1 only for an unreadable frame; otherwise it returns the box count on narrow frames and
// 0 on wide ones. `out` holds the raw detection boxes for narrow frames and the O-Net faces for
// wide ones. A non-zero reuse takes the previous detection's boxes from channel_cache[0] instead
// of running the network.
int NNIE_SFD::Detect(const Img_Frame* frame, int core, int reuse, std::vector<FaceInfo>& out)
{
    out.clear();
    face_list.clear();
    crop_memory_failed_ = false;
    if (frame == nullptr || stInputBlob.u64PhyAddr == 0 || channel_cache.empty())
        return 0; // not set up
    if (!SvpSampleFrameReadable(frame, SFD_FRAME_ROOM)) {
        channel_cache[0].clear(); // nothing to reuse from a frame that was not looked at
        return -1;
    }
    // Height at least width selects the hallway network; if switching fails, det_ready_ is false
    // and the frame is dropped by the next check.
    CheckHallwayMode(frame->u32Height >= frame->u32Width ? 1 : 0, core);
    if (!det_ready_)
        return 0;
    const int conv = yuv2rgb3(frame, &stInputBlob);
    if (conv != 0) {
        std::printf("---yuv2rgb:0x%x\n", conv);
        std::printf("---Frame addr64:[0]0x%x,[1]:0x%x,[2]:0x%x\n", unsigned(frame->u64PhyAddr[0]),
                    unsigned(frame->u64PhyAddr[1]), unsigned(frame->u64PhyAddr[2]));
        std::printf("---Frame addr32:[0]0x%x,[1]:0x%x,[2]:0x%x\n", unsigned(frame->u64PhyAddr[0]),
                    unsigned(frame->u64PhyAddr[1]), unsigned(frame->u64PhyAddr[2]));
        // The blob holds some earlier frame: nothing of it describes this one.
        channel_cache[0].clear();
        return 0;
    }
    frame_w = int(frame->u32Width);
    frame_h = int(frame->u32Height);
    const unsigned blob_w = stInputBlob.unShape.stWhc.u32Width;
    const unsigned blob_h = stInputBlob.unShape.stWhc.u32Height;
    const bool narrow = blob_w < SFD_WIDE_FRAME;

    // A fresh detection replaces the cache. When the network input has the blob's size, the frame
    // is converted straight into it; otherwise the converted blob is resized into it.
    if (reuse == 0) {
        channel_cache[0].clear();
        hiSVP_BLOB_S& net_in = stDetNet.astSrc[0];
        if (blob_w == net_in.unShape.stWhc.u32Width && blob_h == net_in.unShape.stWhc.u32Height) {
            yuv2rgb3(frame, &net_in); // the same conversion already succeeded on the larger blob
        } else if (resize_blob(&stInputBlob, &net_in) != 0) {
            std::puts("---0resize_blob failed.\n\n");
            return 0;
        }
        if (ForwardDetectionNet(core) != 0) {
            std::printf("SvpSampleCnnDetectionForword failed");
            return 0;
        }
        // GetResult scales the boxes to the frame's size, not to the network input.
        GetResult(frame_w, frame_h, face_list);
        channel_cache[0] = face_list;
    } else {
        face_list = channel_cache[0];
    }

    if (narrow) {
        out = face_list;
        return int(out.size());
    }
    // The boxes are squared in face_list, the list the crops are cut from. Landmark scores are
    // then matched to O-Net faces by id, both being position + 1 in face_list, and a face without
    // a score keeps pose_est_score 0.
    if (!face_list.empty()) {
        SquareBoxes(face_list, frame_w, frame_h);
        score_list.clear();
        RunOnet(face_list, &stInputBlob, 0.8, 'o', core, out);
        RunLandmarkScore(face_list, &stInputBlob, core, score_list);
        for (FaceInfo& f : out) {
            for (const FaceInfo& s : score_list) {
                if (s.id == f.id)
                    f.pose_est_score = s.pose_est_score;
            }
        }
    }
    score_list.clear();
    return 0;
}

// Cuts faces in [start, min(n, start + SFD_CROP_BATCH)) out of `source`, writes each crop's face
// index to `index`, returns how many crops were made and sets *next to the range's end. Faces that
// lie outside the frame, have no area, or fail memory or cropping are skipped, so the crops fill
// from slot 0 without gaps. A face larger than kLargeFace on either side is cut whole and scaled
// to a kLargeFaceCrop square.
int NNIE_SFD::CropFaces(int start, int n, const std::vector<FaceInfo>& faces, const hiSVP_BLOB_S* source,
                        hiSVP_BLOB_S crops[SFD_CROP_BATCH], int index[SFD_CROP_BATCH], int* next)
{
    const int end = std::min(n, start + SFD_CROP_BATCH);
    const unsigned src_w = source->unShape.stWhc.u32Width, src_h = source->unShape.stWhc.u32Height;
    int made = 0;
    for (int i = start; i < end; ++i) {
        const FaceInfo& f = faces[size_t(i)];
        if (!(f.x1 >= 0 && f.y1 >= 0 && f.x2 > f.x1 && f.y2 > f.y1 && f.x2 <= float(src_w) && f.y2 <= float(src_h)))
            continue; // nothing to cut inside the frame
        rect area;
        // The conversion through unsigned truncates the fractions; the check above made every
        // value non-negative.
        area.x = int(unsigned(f.x1));
        area.y = int(unsigned(f.y1));
        area.width = int(unsigned(f.x2 - f.x1));
        area.height = int(unsigned(f.y2 - f.y1));
        if (area.width <= 0 || area.height <= 0 || unsigned(area.x + area.width) > src_w ||
            unsigned(area.y + area.height) > src_h)
            continue;
        hiSVP_BLOB_S& crop = crops[made];
        if (unsigned(area.width) > kLargeFace || unsigned(area.height) > kLargeFace) {
            hiSVP_BLOB_S whole;
            if (MallocPlanarBlob(&whole, unsigned(area.width), unsigned(area.height)) != 0) {
                crop_memory_failed_ = true;
                continue;
            }
            int ret = crop_from_blob(source, &whole, &area);
            if (ret == 0) {
                ret = MallocPlanarBlob(&crop, kLargeFaceCrop, kLargeFaceCrop);
                crop_memory_failed_ = crop_memory_failed_ || ret != 0;
            }
            if (ret == 0 && resize_blob(&whole, &crop) != 0) {
                std::printf("---u32Num=%d,u32Chn=%d,stride=%d,w=%d,height=%d\n\n", crop.u32Num,
                            crop.unShape.stWhc.u32Chn, crop.u32Stride, crop.unShape.stWhc.u32Width,
                            crop.unShape.stWhc.u32Height);
                FreePlanarBlob(&crop);
                ret = -1;
            }
            // The whole-size copy is freed on every path once it exists, and only the scaled crop
            // is kept.
            FreePlanarBlob(&whole);
            if (ret != 0)
                continue;
        } else {
            if (MallocPlanarBlob(&crop, unsigned(area.width), unsigned(area.height)) != 0) {
                crop_memory_failed_ = true;
                continue;
            }
            if (crop_from_blob(source, &crop, &area) != 0) {
                FreePlanarBlob(&crop);
                continue;
            }
        }
        index[made++] = i;
    }
    *next = end;
    return made;
}

// Runs a crop network over every face in batches. The crops of batch `cur` are scaled into the
// network input, freed and forwarded, while the other buffer is filled with the next batch. After
// each completed run, `read` gets the face indices and the batch size. Returns -1 at the first
// forward or query failure and 0 otherwise; a batch with no crops or a failed scaling is skipped.
template <typename Read>
int NNIE_SFD::RunCropNetwork(const std::vector<FaceInfo>& faces, const hiSVP_BLOB_S* source,
                             hiSVP_WK_PARAM_RUNONCE_S* net, const char* forward_error, bool flush, Read read)
{
    const int n = int(faces.size());
    if (n == 0)
        return 0;
    hiSVP_BLOB_S crops[2][SFD_CROP_BATCH] = {};
    int index[2][SFD_CROP_BATCH] = {};
    int count[2] = {0, 0};
    int next = 0;
    int cur = 0;
    count[cur] = CropFaces(0, n, faces, source, crops[cur], index[cur], &next);
    auto free_crops = [&](int which) {
        for (int k = 0; k < count[which]; ++k)
            FreePlanarBlob(&crops[which][k]);
        count[which] = 0;
    };
    int result = 0;
    for (;;) {
        int batch = count[cur];
        bool ran = false;
        // resize_blob3 scales the batch's crops into input images 0..batch-1.
        if (batch > 0 && resize_blob3(crops[cur], &net->astSrc[0], batch) != 0)
            batch = 0; // nothing of this batch reached the input
        // The image count is set per batch, so a smaller last batch forwards only its own crops.
        if (batch > 0)
            net->astSrc[0].u32Num = HI_U32(batch);
        // The crops can be freed before the forward, since their pixels are already in the input
        // blob.
        free_crops(cur);
        const int other = 1 - cur;
        if (batch > 0) {
            SvpNnieLock lock;
            net->astForwardCtrl[0].enNnieId = SVP_NNIE_ID_0;
            ++g_forward_count_nnie0;
            SVP_NNIE_HANDLE handle = 0;
            int ret = HI_MPI_SVP_NNIE_Forward(&handle, net->astSrc, &net->stModel, net->astDst,
                                              &net->astForwardCtrl[0], HI_TRUE);
            if (ret != 0) {
                std::printf(forward_error, ret);
                result = -1;
                break;
            }
            if (next < n) // the next batch is cut while the accelerator works
                count[other] = CropFaces(next, n, faces, source, crops[other], index[other], &next);
            ret = SvpSampleQueryUntilDone(net->astForwardCtrl[0].enNnieId, handle, 1);
            if (ret != 0) {
                std::printf("Error(%#x): query failed!", ret);
                result = -1;
                break;
            }
            ran = true;
        } else if (next < n) {
            count[other] = CropFaces(next, n, faces, source, crops[other], index[other], &next);
        }
        if (ran) {
            // With `flush` set, each output blob's cache is flushed over its full size before
            // `read` looks at it; RunOnet sets it and RunLandmarkScore does not.
            if (flush) {
                for (HI_U32 j = 0; j < net->astForwardCtrl[0].u32DstNum; ++j)
                    SvpSampleFlushCache(net->astDst[j].u64PhyAddr, BlobData<void>(net->astDst[j]),
                                        unsigned(BlobBytes(net->astDst[j])));
            }
            read(index[cur], batch);
        }
        // Stops when the other buffer got no crops and no faces remain; while faces remain, a
        // batch whose faces were all skipped lets the loop go on.
        if (count[other] == 0 && next >= n)
            break;
        cur = other;
    }
    // Frees crops that were already cut when a failure broke out of the loop.
    free_crops(0);
    free_crops(1);
    return result;
}

// Keeps faces whose O-Net probability prob[1], in 1/4096 units, exceeds the threshold; returns -1
// when O-Net is not set up. Each kept face keeps its input box, stores the regression values in
// reg without moving the box, and maps the landmarks into the box. Example: x1 = 100 and x2 = 199
// make the box 100 wide, so a landmark value of 2048 gives 100 + 50 - 1 = 149.
int NNIE_SFD::RunOnet(const std::vector<FaceInfo>& faces, const hiSVP_BLOB_S* source, double threshold,
                      char /*mode*/, int /*core*/, std::vector<FaceInfo>& out)
{
    out.clear();
    if (!onet_ready_)
        return -1;
    const hiSVP_BLOB_S* dst = stOnet.astDst;
    return RunCropNetwork(faces, source, &stOnet, "---11Error(%#x): CNN_Forward failed!", true,
                          [&](const int* index, int batch) {
                              for (int q = 0; q < batch; ++q) {
                                  // Copied out: a blob row need not align its words.
                                  HI_S32 reg[4], pts[10], prob[2];
                                  // Image q's values start q strides into each output.
                                  std::memcpy(reg, BlobData<unsigned char>(dst[0]) + size_t(q) * dst[0].u32Stride,
                                              sizeof reg);
                                  std::memcpy(pts, BlobData<unsigned char>(dst[1]) + size_t(q) * dst[1].u32Stride,
                                              sizeof pts);
                                  std::memcpy(prob, BlobData<unsigned char>(dst[2]) + size_t(q) * dst[2].u32Stride,
                                              sizeof prob);
                                  const float p = float(prob[1]) / 4096.f;
                                  // The negated test drops a NaN probability as well.
                                  if (!(double(p) > threshold))
                                      continue;
                                  FaceInfo f = faces[size_t(index[q])];
                                  f.score = p;
                                  for (int k = 0; k < 4; ++k)
                                      f.reg[k] = float(reg[k]) / 4096.f;
                                  const float w = f.x2 - f.x1 + 1;
                                  const float h = f.y2 - f.y1 + 1;
                                  for (int k = 0; k < 5; ++k) {
                                      f.landmark_x[k] = f.x1 + float(pts[k]) / 4096.f * w - 1;
                                      f.landmark_y[k] = f.y1 + float(pts[k + 5]) / 4096.f * h - 1;
                                  }
                                  f.id = index[q] + 1;
                                  f.pose_est_score = 0;
                                  out.push_back(f);
                              }
                          });
}

// Gives one record per scored face. The box and score come from `faces`, pose_est_score is the
// first output value divided by 4096, and the id is position + 1 so Detect can match records to
// O-Net faces.
int NNIE_SFD::RunLandmarkScore(const std::vector<FaceInfo>& faces, const hiSVP_BLOB_S* source, int /*core*/,
                               std::vector<FaceInfo>& out)
{
    out.clear();
    if (!score_ready_)
        return -1;
    const hiSVP_BLOB_S& dst = stScoreNet.astDst[0];
    // One row (or plane run) per image at the blob's stride.
    const size_t image_bytes = dst.enType == SVP_BLOB_TYPE_VEC_S32
                                   ? dst.u32Stride
                                   : size_t(dst.u32Stride) * dst.unShape.stWhc.u32Height * dst.unShape.stWhc.u32Chn;
    return RunCropNetwork(faces, source, &stScoreNet, "---3Error(%#x): CNN_Forward failed!", false,
                          [&](const int* index, int batch) {
                              for (int q = 0; q < batch; ++q) {
                                  HI_S32 v[1];
                                  std::memcpy(v, BlobData<unsigned char>(dst) + size_t(q) * image_bytes, sizeof v);
                                  FaceInfo f = {};
                                  const FaceInfo& src = faces[size_t(index[q])];
                                  f.x1 = src.x1;
                                  f.y1 = src.y1;
                                  f.x2 = src.x2;
                                  f.y2 = src.y2;
                                  f.score = src.score;
                                  f.pose_est_score = static_cast<float>(v[0] / 4096.0);
                                  f.id = index[q] + 1;
                                  out.push_back(f);
                              }
                          });
}
