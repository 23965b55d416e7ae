/*
 * Runs a YOLOv3 detection network on the NNIE for one video channel and decodes its two output
 * layers into person, car and bicycle boxes. Init allocates the scaled-frame image and sets the
 * network up on a model that all detectors of one orientation share, with users and active
 * channels counted under getClass_mutex0. ReleaseNetwork undoes both and unloads a model when its
 * last user goes. DoDetect spreads work over a cycle that lengthens with the active channel count:
 * one frame prepares the input, the next runs the network, and the rest replay the cached result.
 * A frame of the other orientation first switches models.
 */
#include "nnie_objdetector.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "mpi_nnie.h"
#include "mpi_sys.h"
#include "util.h"
#include "zylnnie.h"

#define OBJ_PRINT(...)                                 \
    do {                                               \
        std::printf("[%s]-%d: ", __func__, __LINE__);  \
        std::printf(__VA_ARGS__);                      \
    } while (0)

namespace {

// Source name given to SVP_SAMPLE_REPORT by the picture DoDetect and by the forward.
const char kSourcePath[] = "src/nnie_objdetector";

// Serialises changes of active_channel_num; DoDetect loads the atomic without taking it.
pthread_mutex_t avctive_channel_counting_mutex = PTHREAD_MUTEX_INITIALIZER;

// The count under its lock; returns the new value.
int AddActiveChannels(int delta)
{
    pthread_mutex_lock(&avctive_channel_counting_mutex);
    // fetch_add returns the value before the change, so adding delta gives the count after it: a
    // count of 3 with delta -1 returns 2.
    const int n = NNIE_ObjDetector::active_channel_num.fetch_add(delta) + delta;
    pthread_mutex_unlock(&avctive_channel_counting_mutex);
    return n;
}

// The last index of a work cycle for `channels` active detectors.
int LastFrameIndex(int channels, uint32_t& level)
{
    // More channels spread detection over longer cycles: 13 to 16 channels give indices 0..3 (a
    // run every fourth frame), and 9 to 12 give 0..2. Any other count, including one above 16,
    // gives 0..1. `level` reports the band chosen.
    if (channels >= 13 && channels <= 16) {
        level = 2;
        return 3;
    }
    if (channels >= 9 && channels <= 12) {
        level = 1;
        return 2;
    }
    level = 0;
    return 1;
}

// First channel in its layer of each of the seven output blobs of a layer,
// and the channels of a layer: three anchors of box, objectness and three classes.
const int kBlobFirstChannel[7] = {2, 10, 18, 0, 4, 12, 20};
// 24 channels per layer; an output blob starting at channel `first` may hold at most 24 - first of
// them, e.g. at most 4 for the blob starting at 20.
const unsigned kLayerChannels = 3 * (4 + 1 + 3);
// Seven blobs per layer for two layers; blob k feeds layer k / 7.
const unsigned kOutputBlobs = 14;

// Frees only the detector's own input and output blobs and its temporary and task memories, never
// the shared model. Segment and blob counts are capped at the platform maxima so the loops stay
// inside the fixed arrays.
void FreeNetwork(hiSVP_NNIE_ONE_SEG_DET_S* net)
{
    const HI_U32 segs = std::min<HI_U32>(net->stModel.u32NetSegNum, SVP_NNIE_MAX_NET_SEG_NUM);
    for (HI_U32 i = 0; i < segs; ++i) {
        const SVP_NNIE_SEG_S& seg = net->stModel.astSeg[i];
        for (unsigned k = 0; k < std::min<unsigned>(seg.u16DstNum, SVP_NNIE_MAX_OUTPUT_NUM); ++k)
            SvpSampleFreeBlob(&net->astDst[k]);
        for (unsigned k = 0; k < std::min<unsigned>(seg.u16SrcNum, SVP_NNIE_MAX_INPUT_NUM); ++k)
            SvpSampleFreeBlob(&net->astSrc[k]);
    }
    SvpSampleMemFree(&net->stTmpBuf);
    SvpSampleMemFree(&net->stTskBuf);
}

// Unloads a model from the NNIE and frees the buffer it was loaded from.
void UnloadModel(SVP_NNIE_MODEL_S* model, SVP_MEM_INFO_S* buf)
{
    HI_MPI_SVP_NNIE_UnloadModel(model);
    SvpSampleMemFree(buf);
}

// Unloads and deletes a shared model that no detector uses any more (one
// that failed to load has nothing to unload). Caller holds getClass_mutex0.
void DropModelWithoutUsers(int slot)
{
    // A reference to the static entry, so setting it to null clears the shared slot itself.
    NNIE_MODEL*& model = NNIE_ObjDetector::pNNIE_MODEL_DETECT[slot];
    if (NNIE_ObjDetector::model_users[slot] > 0 || model == nullptr)
        return;
    // A model whose init failed has no buffer address and is only deleted.
    if (model->stZylModel.stModelBuf.u64VirAddr != 0)
        UnloadModel(&model->stZylModel.stModel, &model->stZylModel.stModelBuf);
    delete model;
    model = nullptr;
}

} // namespace

std::atomic<int> NNIE_ObjDetector::active_channel_num{0};
// Index 0 holds the landscape model and index 1 the hallway one, matching the slot chosen in
// SetUpNetwork.
NNIE_MODEL* NNIE_ObjDetector::pNNIE_MODEL_DETECT[2] = {nullptr, nullptr};
int NNIE_ObjDetector::model_users[2] = {0, 0};
char NNIE_ObjDetector::path_detect[128] = {};

IObjDetector::~IObjDetector()
{
    std::printf("~~IObjDetector\n");
}

IObjDetector* Create(IObjDetector::DetectorMode mode)
{
    std::printf("---will create Class IObjDetector...\n");
    const uint32_t m = mode;
    // Only two mode values are accepted, each with one bit that may be set or clear; any other
    // mode gets null and no detector.
    if ((m & ~0x40000u) != 0x80020001u && (m & ~0x20000u) != 0x80050001u)
        return nullptr;
    return new NNIE_ObjDetector(mode);
}

void Destroy(IObjDetector*& detector)
{
    // Also clears the caller's pointer, so a second Destroy on it does nothing.
    if (detector == nullptr)
        return;
    delete detector;
    detector = nullptr;
}

NNIE_ObjDetector::NNIE_ObjDetector(DetectorMode mode) : detect_mode(mode) {}

NNIE_ObjDetector::~NNIE_ObjDetector()
{
    // Gives up the channel count and the shared model first; `true` prints the channel count that
    // is left.
    ReleaseNetwork(true);
    // The scaled-frame image is freed only if Init allocated it, and both addresses are cleared
    // afterwards.
    if (yuv_image.au64PhyAddr[0] != 0 && yuv_image.au64VirAddr[0] != 0) {
        HI_MPI_SYS_MmzFree(yuv_image.au64PhyAddr[0],
                           reinterpret_cast<void*>(static_cast<uintptr_t>(yuv_image.au64VirAddr[0])));
        yuv_image.au64PhyAddr[0] = 0;
        yuv_image.au64VirAddr[0] = 0;
    }
    SvpSampleFreeBlob(&file_blob);
    trackers.clear();
    FreeLayers();
}

void NNIE_ObjDetector::SetGeometry(uint32_t hallway)
{
    // Hallway (portrait) turns the input to 416 wide by 736 high. Grids are the input divided by
    // 32 and by 16: 13x23 and 26x46 in hallway, 23x13 and 46x26 otherwise. Index 0 is the coarse
    // layer.
    hallway_mode = hallway;
    net_w = hallway ? 416 : 736;
    net_h = hallway ? 736 : 416;
    grid_w[0] = net_w / 32;
    grid_h[0] = net_h / 32;
    grid_w[1] = net_w / 16;
    grid_h[1] = net_h / 16;
}

void NNIE_ObjDetector::DescribeYuvImage()
{
    // The stride is the width rounded up to 16, so 736 and 416 stay as they are. The chroma plane
    // starts after stride times height luma bytes, e.g. 736 * 416 = 306176 bytes in. Both base
    // addresses must already be set.
    const HI_U32 stride = (static_cast<HI_U32>(net_w) + 15) / 16 * 16;
    const HI_U64 chroma = static_cast<HI_U64>(stride) * static_cast<HI_U32>(net_h);
    yuv_image.enType = IVE_IMAGE_TYPE_YUV420SP;
    yuv_image.u32Width = static_cast<HI_U32>(net_w);
    yuv_image.u32Height = static_cast<HI_U32>(net_h);
    yuv_image.au32Stride[0] = yuv_image.au32Stride[1] = stride;
    yuv_image.au64PhyAddr[1] = yuv_image.au64PhyAddr[0] + chroma;
    yuv_image.au64VirAddr[1] = yuv_image.au64VirAddr[0] + chroma;
}

void NNIE_ObjDetector::MakeLayers()
{
    // One decoding layer per grid, coarse first, so layer i matches output blobs 7i to 7i+6.
    yolo_layers.clear();
    for (int i = 0; i < 2; ++i)
        yolo_layers.push_back(make_yolo_layer(1, static_cast<unsigned>(grid_w[i]), static_cast<unsigned>(grid_h[i]),
                                              3, 6, 3, static_cast<unsigned>(net_w)));
}

void NNIE_ObjDetector::FreeLayers()
{
    // Called before every MakeLayers, so the layers of the old grid are released before new ones
    // are built.
    for (YOLOV3_LAYER& l : yolo_layers)
        free_yolo_layer(l);
    yolo_layers.clear();
}

int NNIE_ObjDetector::SetUpNetwork()
{
    // The path is cut at 100 characters. path_detect receives it too, and model->init loads from
    // it when an orientation has no model yet.
    std::memset(model_path_, 0, sizeof model_path_);
    std::snprintf(model_path_, 100, "%s/%s", model_dir.c_str(), model_name);
    det_cfg.pszModelName = model_path_;
    det_cfg.u32MaxInputNum = 10;
    det_cfg.u32MaxRoiNum = 0;
    std::printf("[wk model]loading %s\n", model_path_);

    // The model lock covers the load, the set-up on it and the counts, so the
    // last user going cannot unload a model under a set-up.
    pthread_mutex_lock(&getClass_mutex0);
    std::memcpy(path_detect, model_path_, std::strlen(model_path_) + 1);
    // The slot follows the current orientation, so after a switch the detector lands on the other
    // shared model.
    const int slot = hallway_mode != 0 ? 1 : 0;
    NNIE_MODEL*& model = pNNIE_MODEL_DETECT[slot];
    // Only the first detector of an orientation loads the model; later ones set up on the one
    // already there.
    if (model == nullptr) {
        model = new NNIE_MODEL();
        model->init(path_detect, static_cast<int>(hallway_mode));
    }
    // The network gets a copy of the shared model descriptor and buffer, so releasing the network
    // through FreeNetwork leaves the model loaded.
    std::memset(&det_net, 0, sizeof det_net);
    det_net.stModel = model->stZylModel.stModel;
    det_net.stModelBuf = model->stZylModel.stModelBuf;
    // Allocates this detector's blobs and memories for the shared model.
    int ret = SvpSampleOneSegDetCnnInit_step2(&det_cfg, &det_net, static_cast<hiSVP_NNIE_ID_E>(core_id),
                                              SVP_SAMPLE_WK_DETECT_NET_CNN);
    // A network that sets up but does not fit the geometry decoded here is released again and
    // reported as -1.
    if (ret == 0 && !RunsOnModel(det_net.stModel)) {
        FreeNetwork(&det_net);
        std::memset(&det_net, 0, sizeof det_net);
        ret = -1;
    }
    // Only success counts the detector; counted_ and model_slot_ let ReleaseNetwork undo exactly
    // what was done.
    if (ret == 0) {
        ++model_users[slot];
        model_slot_ = slot;
        AddActiveChannels(1);
        counted_ = true;
    } else {
        // A model nobody could set up on (or that did not load) is not kept:
        // the next set-up loads it afresh.
        DropModelWithoutUsers(slot);
    }
    pthread_mutex_unlock(&getClass_mutex0);
    return ret;
}

// The frame cycle converts the scaled frame into input 0 at the network's
// size and the decoding reads fourteen S32 outputs at the two grids: another
// network under the file name (or a delta that did not turn the input) would
// load, set up and then fail or decode garbage on every frame.
bool NNIE_ObjDetector::RunsOnModel(const SVP_NNIE_MODEL_S& model) const
{
    // Requires one segment with one U8 three-channel input of net_w x net_h and at least 14 S32
    // outputs. Each output must lie on its layer's grid with 1 to 24 - first channels; e.g. in
    // landscape, output 9 must be 46x26.
    const SVP_NNIE_SEG_S& seg = model.astSeg[0];
    if (model.u32NetSegNum != 1 || seg.u16SrcNum != 1 || seg.u16DstNum < kOutputBlobs)
        return false;
    const SVP_NNIE_NODE_S& in = seg.astSrcNode[0];
    if (in.enType != SVP_BLOB_TYPE_U8 || in.unShape.stWhc.u32Chn != 3 ||
        in.unShape.stWhc.u32Width != static_cast<HI_U32>(net_w) ||
        in.unShape.stWhc.u32Height != static_cast<HI_U32>(net_h))
        return false;
    for (unsigned k = 0; k < kOutputBlobs; ++k) {
        const SVP_NNIE_NODE_S& out = seg.astDstNode[k];
        const unsigned layer = k / 7;
        const unsigned first = static_cast<unsigned>(kBlobFirstChannel[k % 7]);
        if (out.enType != SVP_BLOB_TYPE_S32 || out.unShape.stWhc.u32Width != static_cast<HI_U32>(grid_w[layer]) ||
            out.unShape.stWhc.u32Height != static_cast<HI_U32>(grid_h[layer]) || out.unShape.stWhc.u32Chn == 0 ||
            out.unShape.stWhc.u32Chn > kLayerChannels - first)
            return false;
    }
    return true;
}

void NNIE_ObjDetector::ReleaseNetwork(bool report)
{
    pthread_mutex_lock(&getClass_mutex0);
    // Uncounting happens under the same lock as the counting in SetUpNetwork; counted_ keeps a
    // second release from uncounting twice.
    if (counted_) {
        const int channels = AddActiveChannels(-1);
        counted_ = false;
        if (report)
            std::printf("[NNIE_ObjDetector] active channel num:%d\n", channels);
    }
    // After the memset the segment count is zero, so a later release frees no blob again.
    FreeNetwork(&det_net);
    std::memset(&det_net, 0, sizeof det_net);
    // The model is dropped only when this detector was its last user.
    if (model_slot_ >= 0) {
        --model_users[model_slot_];
        DropModelWithoutUsers(model_slot_);
        model_slot_ = -1;
    }
    pthread_mutex_unlock(&getClass_mutex0);
}

int NNIE_ObjDetector::Init(char const*, char const*, char const* dir, int w, int h)
{
    // A second Init would count the detector twice and leak its network.
    if (init_status == 0)
        return 0;
    // Boxes are scaled to the video size and clipped to it: without pixels
    // there is nothing to clip to. Nothing is set up, as before any Init.
    if (w <= 0 || h <= 0)
        return -1;
    // The detector stays not ready until the end, so after a failure below DoDetect refuses frames
    // and returns the failure's status (2 or 3).
    init_status = -1;
    video_w = w;
    video_h = h;
    // Portrait video picks the hallway geometry. A square video starts in landscape, and its first
    // frame in DoDetect, where width not above height counts as hallway, switches it.
    SetGeometry(w < h ? 1 : 0);
    std::printf("[video_stream_width]%d, [video_stream_height]%d\n", w, h);

    // The image keeps its size across orientations; a retried Init reuses it.
    if (yuv_image.au64VirAddr[0] == 0) {
        // Size is stride times height times 3/2 for the YUV420SP planes: 736 * 416 * 3 / 2 =
        // 459264 bytes. It is the same in both orientations, since both sides are already
        // multiples of 16.
        const HI_U32 stride = (static_cast<HI_U32>(net_w) + 15) / 16 * 16;
        HI_U64 phys = 0;
        void* virt = nullptr;
        const HI_S32 ret = HI_MPI_SYS_MmzAlloc(&phys, &virt, "[STR]OBJ_yuvRaw", nullptr,
                                               stride * static_cast<HI_U32>(net_h) * 3 / 2);
        if (ret != HI_SUCCESS) {
            OBJ_PRINT("HI_MPI_SYS_MmzAlloc fail,Error(%#x)\n", ret);
            init_status = 2;
            return 2;
        }
        yuv_image.au64PhyAddr[0] = phys;
        yuv_image.au64VirAddr[0] = reinterpret_cast<uintptr_t>(virt);
    }
    DescribeYuvImage();

    model_dir = dir != nullptr ? dir : "";
    // On failure the image stays allocated for a retried Init, and init_status 3 keeps DoDetect
    // refusing frames.
    if (SetUpNetwork() != 0) {
        std::printf("SvpSampleOneSegDetCnnInitMem_step2 failed\n");
        error_code = 2;
        init_status = 3;
        return 2;
    }

    // One tracker. EnableTracker sets tracking_mode to 0 here, so DoDetect does not track until
    // the host enables a nonzero mode.
    tracker_num = 1;
    trackers.clear();
    for (int i = 0; i < tracker_num; ++i)
        trackers.push_back(std::make_unique<SORT_STR>(5, 0, 0.5));
    for (int i = 0; i < tracker_num; ++i)
        EnableTracker(static_cast<TrackerMode>(0), static_cast<TrackerType>(0));
    // The layers are rebuilt for the geometry just chosen.
    FreeLayers();
    MakeLayers();
    // Set up again after a failed orientation switch, the detector starts
    // like a new one: no kept result of the old orientation comes back.
    frame_index = 0;
    cache_cars.clear();
    cache_persons.clear();
    cache_bikes.clear();
    std::memset(cache_words, 0, sizeof cache_words);

    init_status = 0;
    std::printf("[structure version]%s\n", SDKVersion());
    std::printf("[NNIE_ObjDetector] active channel num:%d\n", active_channel_num.load());
    return 0;
}

int NNIE_ObjDetector::EnableTracker(TrackerMode mode, TrackerType type)
{
    // Fails before Init has made a tracker. The mode is only recorded here and is read by
    // DoDetect.
    if (tracker_num < 1)
        return -1;
    tracking_mode = static_cast<int>(mode);
    tracking_type = static_cast<int>(type);
    return 0;
}

// The argument is ignored; every tracker forgets its tracks.
int NNIE_ObjDetector::TrackReset(int)
{
    if (tracker_num < 1)
        return -1;
    for (auto& t : trackers)
        t->reset();
    return 0;
}

// Frames between network runs report the last decoded boxes and caller words unchanged.
void NNIE_ObjDetector::ReturnCache(ImageResult& result) const
{
    result.cars = cache_cars;
    result.persons = cache_persons;
    result.bikes = cache_bikes;
    std::memcpy(result.caller_words, cache_words, sizeof cache_words);
}

int NNIE_ObjDetector::CheckHallwayMode(int hallway)
{
    // Grids, input and video sizes are swapped rather than recomputed, since the hallway geometry
    // is the landscape one transposed.
    if (static_cast<uint32_t>(hallway) == hallway_mode)
        return 0;
    hallway_mode = static_cast<uint32_t>(hallway);
    std::printf("\nhallway mode change detected!!!\n");
    FreeLayers();
    for (int i = 0; i < 2; ++i)
        simple_swap(grid_w[i], grid_h[i]);
    simple_swap(net_w, net_h);
    simple_swap(video_w, video_h);
    MakeLayers();

    // The network of the old orientation is released before the set-up on the other slot, dropping
    // the old model if this was its last user. A failure leaves init_status 3 until Init runs
    // again.
    ReleaseNetwork(false);
    DescribeYuvImage();
    if (SetUpNetwork() != 0) {
        std::printf("SvpSampleOneSegDetCnnInitMem_step2 failed\n");
        error_code = 2;
        init_status = 3;
        return 2;
    }
    // Tracks from the old orientation lie in other coordinates, so they are forgotten.
    TrackReset(0);
    std::printf(hallway_mode ? "[hallway]switch normal mode to hallway mode!!!\n"
                             : "[normal]switch hallway mode to normal mode!!!\n");
    return 0;
}

int NNIE_ObjDetector::DoDetect(Img_Frame const& frame, ImageResult& result)
{
    // Returns the Init status (-1, 2 or 3) and leaves result untouched.
    if (init_status != 0) {
        OBJ_PRINT("NNIE_ObjDetector is not initialized. Error(%#x)\n", init_status);
        return init_status;
    }
    result.cars.clear();
    result.persons.clear();
    result.bikes.clear();
    // Other channels' set-ups, switches and releases change the count at any time.
    const int last = LastFrameIndex(active_channel_num.load(std::memory_order_relaxed), cycle_level);
    if (frame_index > last)
        frame_index = 0;

    if (frame_index == 0) {
        // The switch happens only at a cycle start, before an input is prepared for the next
        // forward.
        const int hallway = frame.u32Width <= frame.u32Height ? 1 : 0;
        if (static_cast<uint32_t>(hallway) != hallway_mode) {
            const int ret = CheckHallwayMode(hallway);
            if (ret != 0)
                return ret;
        }
        // Scales the frame into the YUV image, then converts it into the network input, where it
        // waits for the next frame's forward.
        int ret = yuv_resize(frame, &yuv_image);
        if (ret != 0) {
            OBJ_PRINT("Error(%#x): yuv_resize failed!\n", ret);
            return ret;
        }
        ret = yuv_to_rgb(&yuv_image, &det_net.astSrc[0]);
        if (ret != 0) {
            OBJ_PRINT("Error(%#x): yuv_to_rgb failed!\n", ret);
            return ret;
        }
        frame_index = 1;
        ReturnCache(result);
        return 0;
    }
    if (frame_index == 1) {
        // The index advances before the forward, so a failed run is not retried: the following
        // frames replay the older cache.
        frame_index = 2;
        const int ret = SvpSampleCnnDetectionForward(&det_net, &det_cfg);
        if (ret != 0) {
            OBJ_PRINT("Error(%#x): Total Forward failed!\n", ret);
            return ret;
        }
        const int got = GetResult(result);
        // The cache is taken after tracking, so replayed frames carry the tracked result.
        if (tracker_num > 0 && tracking_mode != 0)
            trackers[0]->track(result);
        cache_cars = result.cars;
        cache_persons = result.persons;
        cache_bikes = result.bikes;
        std::memcpy(cache_words, result.caller_words, sizeof cache_words);
        return got;
    }
    // Frames 2 up to last only replay the cache.
    ++frame_index;
    ReturnCache(result);
    return 0;
}

int NNIE_ObjDetector::GetResult(ImageResult& result)
{
    // Each output k goes to layer k / 7 starting at channel kBlobFirstChannel[k % 7]; e.g. output
    // 12 fills layer 1 from channel 12. Nothing is copied unless both layers exist.
    const unsigned outputs = std::min<unsigned>(det_net.stModel.astSeg[0].u16DstNum, kOutputBlobs);
    for (unsigned k = 0; k < outputs && yolo_layers.size() == 2; ++k)
        CopyDataBlob2Layer(&det_net.astDst[k], &yolo_layers[k / 7], kBlobFirstChannel[k % 7]);
    return decode_objects(yolo_layers, video_w, video_h, net_w, net_h, limits, result);
}

int NNIE_ObjDetector::DoDetect(char* path, ImageResult& result)
{
    // Without a network there is nothing to run the picture through.
    if (init_status != 0) {
        OBJ_PRINT("NNIE_ObjDetector is not initialized. Error(%#x)\n", init_status);
        return init_status;
    }
    if (path == nullptr)
        return -1; // a host's bad argument: no file to open
    // The picture has the network's current input shape, which an
    // orientation switch turns.
    const hiSVP_BLOB_S& input = det_net.astSrc[0];
    // After an orientation switch, a blob of the old shape is freed and allocated again at the
    // input's type, channel count and size, with 16-byte alignment.
    if (file_blob.unShape.stWhc.u32Width != input.unShape.stWhc.u32Width ||
        file_blob.unShape.stWhc.u32Height != input.unShape.stWhc.u32Height)
        SvpSampleFreeBlob(&file_blob);
    if (file_blob.u64VirAddr == 0) {
        const int ret = SvpSampleMallocBlob(&file_blob, input.enType, 1, input.unShape.stWhc.u32Chn,
                                            input.unShape.stWhc.u32Width, input.unShape.stWhc.u32Height, 16,
                                            nullptr);
        if (ret != 0)
            return ret;
    }
    // The network input keeps the last frame's pixels until a whole picture
    // is read: a missing or short file runs nothing.
    const int read = readImage2Blob(path, &file_blob);
    if (read != 0)
        return read;
    resize_blob(&file_blob, &det_net.astSrc[0]);
    const int ret = SvpSampleCnnDetectionForward(&det_net, &det_cfg);
    if (ret != 0) {
        SVP_SAMPLE_REPORT(kSourcePath, "Error(%#x): Total Forward failed!", ret);
        return ret;
    }
    // Unlike the frame DoDetect, this runs at once, with no cycle, cache or tracker.
    return GetResult(result);
}

void STRSvpSampleOneSegDetCnnDeinit(hiSVP_NNIE_ONE_SEG_DET_S* net, int channel_count)
{
    if (net == nullptr) {
        std::printf("pstComParma is NULL\n");
        return;
    }
    FreeNetwork(net);
    // Unloads through this block's copy only when no channel is left; it changes neither
    // model_users nor pNNIE_MODEL_DETECT.
    if (channel_count <= 0)
        UnloadModel(&net->stModel, &net->stModelBuf);
    std::memset(net, 0, sizeof *net);
}

int SvpSampleCnnDetectionForward(hiSVP_NNIE_ONE_SEG_DET_S* net, hiSVP_NNIE_CFG_S*)
{
    // Always core 0, whatever core_id holds. After the forward is submitted, a blocking query is
    // repeated every 100 microseconds while it reports a timeout.
    net->stForwardCtrl.enNnieId = SVP_NNIE_ID_0;
    SVP_NNIE_HANDLE handle = 0;
    HI_S32 ret = HI_MPI_SVP_NNIE_Forward(&handle, net->astSrc, &net->stModel, net->astDst, &net->stForwardCtrl,
                                         HI_TRUE);
    if (ret != HI_SUCCESS) {
        SVP_SAMPLE_REPORT(kSourcePath, "Error(%#x): CNN_Forward failed!", ret);
        return ret;
    }
    HI_BOOL finished = HI_FALSE;
    ret = HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, handle, &finished, HI_TRUE);
    while (ret == HI_ERR_SVP_NNIE_QUERY_TIMEOUT) {
        usleep(100);
        ret = HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, handle, &finished, HI_TRUE);
    }
    if (ret != HI_SUCCESS) {
        SVP_SAMPLE_REPORT(kSourcePath, "Error(%#x): query failed!", ret);
        return ret;
    }
    return 0;
}

int readImage2Blob(char const* path, hiSVP_BLOB_S* blob)
{
    FILE* file = SvpSampleOpenFile(path, "rb");
    if (file == nullptr) {
        std::printf("open file(%s) failed!\n", path);
        return OBJDET_ERR_PICTURE_OPEN;
    }
    // Rows are read at the blob's width but placed at its stride. Row r of channel c starts (c * h
    // + r) * stride bytes in, e.g. channel 1, row 0 of a 736-high blob starts 736 strides in.
    auto* base = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(blob->u64VirAddr));
    const HI_U32 w = blob->unShape.stWhc.u32Width;
    const HI_U32 h = blob->unShape.stWhc.u32Height;
    int ret = 0;
    for (HI_U32 c = 0; c < blob->unShape.stWhc.u32Chn && ret == 0; ++c) {
        for (HI_U32 r = 0; r < h && ret == 0; ++r) {
            uint8_t* row = base + (static_cast<size_t>(c) * h + r) * blob->u32Stride;
            // Past a short row the file has ended: one message, not one per row left.
            if (std::fread(row, 1, w, file) != w) {
                std::printf("fread failed, (n,c,h)=(%d,%d,%d)!\n", 0, static_cast<int>(c), static_cast<int>(r));
                ret = OBJDET_ERR_PICTURE_SHORT;
            }
        }
    }
    SvpSampleCloseFile(file);
    return ret;
}

void simple_swap(int& a, int& b)
{
    const int t = a;
    a = b;
    b = t;
}
