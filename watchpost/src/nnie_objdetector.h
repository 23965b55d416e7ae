#ifndef NNIE_OBJDETECTOR_H
#define NNIE_OBJDETECTOR_H

// The object detector behind IObjDetector: a YOLOv3 network with two output
// layers on the NNIE, run once per work cycle of 2 to 4 frames, and an object
// tracker. The detectors of the process share one loaded model per
// orientation: landscape channels the plain model, portrait (hallway)
// channels the one patched by its delta.

#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "IObjDetector.h"
#include "SvpSampleNetCom.h"
#include "hi_comm_ive.h"
#include "nnie_model.h"
#include "obj_result.h"
#include "sort_str.h"
#include "yolo.h"

#define OBJDET_VERSION "1.2.04b"

// Codes of the picture-file DoDetect besides -1, 2 and 3 (not set up) and
// the platform's: the file cannot be opened, or holds fewer bytes than the
// network's input.
enum ObjPictureError { OBJDET_ERR_PICTURE_OPEN = 4, OBJDET_ERR_PICTURE_SHORT = 5 };

class NNIE_ObjDetector : public IObjDetector {
public:
    explicit NNIE_ObjDetector(DetectorMode mode);
    ~NNIE_ObjDetector() override;
    NNIE_ObjDetector(const NNIE_ObjDetector&) = delete;
    NNIE_ObjDetector& operator=(const NNIE_ObjDetector&) = delete;

    int Init(char const* a, char const* b, char const* model_dir, int video_w, int video_h) override;
    DetectorMode Mode() const override { return static_cast<DetectorMode>(detect_mode); }
    const char* SDKVersion() const override { return OBJDET_VERSION; }
    const char* AlgVersion() const override { return OBJDET_VERSION; }
    int LastError() const override { return error_code; }
    int SetNNIECoreID(int) override
    {
        core_id = 0;
        return 0;
    }
    int GetNNIECoreID() override { return static_cast<int>(core_id); }
    int GetNNIECoreNumber() const override { return 1; }
    int DoDetect(Img_Frame const& frame, ImageResult& result) override;
    int DoDetect(Img_Frame const&, ImageResult&, SDCState) override { return 0; }
    int DoDetect(char* path, ImageResult& result) override;
    int EnableTracker(TrackerMode mode, TrackerType type) override;
    int TrackReset(int reserved) override;

    // 0 when `hallway` is the current orientation; otherwise switches the
    // network over: 0, or 2 when the new set-up fails.
    int CheckHallwayMode(int hallway);
    // Decodes the network's outputs into `result` (appended to). Returns 0.
    int GetResult(ImageResult& result);

    // Process-wide: initialised detectors (changed under their mutex, read
    // by every frame cycle without it); the shared model of each orientation
    // (index `hallway_mode`) with the number of detectors set up on it, both
    // under getClass_mutex0; the path of the model file last built.
    static std::atomic<int> active_channel_num;
    static NNIE_MODEL* pNNIE_MODEL_DETECT[2];
    static int model_users[2];
    static char path_detect[128];

    int error_code = 0;
    uint32_t detect_mode = 0;
    uint32_t core_id = 0;
    int tracker_num = 0;
    int tracking_mode = 0;
    int tracking_type = 0;
    hiSVP_BLOB_S file_blob{};
    hiIVE_IMAGE_S yuv_image{};
    const char* model_name = "objdetect_736x416_3519a_v910_420000.wk";
    hiSVP_NNIE_ONE_SEG_DET_S det_net{};
    hiSVP_NNIE_CFG_S det_cfg{};
    std::vector<YOLOV3_LAYER> yolo_layers;
    ObjLimits limits;
    std::vector<std::unique_ptr<SORT_STR>> trackers;
    int init_status = -1;
    int frame_index = 0;
    uint32_t cycle_level = 0;
    uint32_t hallway_mode = 0;
    int video_w = 0;
    int video_h = 0;
    int grid_w[2] = {0, 0};
    int grid_h[2] = {0, 0};
    int net_w = 0;
    int net_h = 0;
    std::string model_dir;  // kept: every orientation switch loads from it again
    std::vector<CarResult> cache_cars;
    std::vector<PersonResult> cache_persons;
    std::vector<BikeResult> cache_bikes;
    uint32_t cache_words[3] = {0, 0, 0};

private:
    void SetGeometry(uint32_t hallway);
    void DescribeYuvImage();
    void MakeLayers();
    void FreeLayers();
    // Loads the shared model of the current orientation when none is, sets
    // the network up on it and counts the detector; 0 or the set-up's error.
    int SetUpNetwork();
    // Uncounts the detector, releases its network and, when it was the last
    // user of its model, the model.
    void ReleaseNetwork(bool report);
    void ReturnCache(ImageResult& result) const;
    // Whether `model` is a network this detector runs at its current size.
    bool RunsOnModel(const SVP_NNIE_MODEL_S& model) const;

    bool counted_ = false;
    int model_slot_ = -1; // the shared model this detector is set up on
    char model_path_[128] = {};
};

// Releases a one-segment network's blobs and memories and zeroes the block;
// with `channel_count` 0 or less also unloads its model and frees the model
// buffer through the block's copy.
void STRSvpSampleOneSegDetCnnDeinit(hiSVP_NNIE_ONE_SEG_DET_S* net, int channel_count);

// One forward of the network and the wait for it; `cfg` is not read.
int SvpSampleCnnDetectionForward(hiSVP_NNIE_ONE_SEG_DET_S* net, hiSVP_NNIE_CFG_S* cfg);

// Reads a raw planar file (channel after channel, rows of the blob's width)
// into the blob's rows: 0, OBJDET_ERR_PICTURE_OPEN, or OBJDET_ERR_PICTURE_SHORT
// when the file ends before the blob is full (bytes past that are not read).
int readImage2Blob(char const* path, hiSVP_BLOB_S* blob);

void simple_swap(int& a, int& b);

#endif // NNIE_OBJDETECTOR_H
