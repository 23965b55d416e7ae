#ifndef NNIE_SFD_H
#define NNIE_SFD_H

// The face detector's video pipeline: frame into a planar RGB blob, the
// S3FD-style detection network at 320x180 on the NNIE, software SSD decoding
// into boxes in frame pixels, and, for frames at least 1080 pixels wide, the
// O-Net landmarks and the landmark-score network on 48x48 crops. It also
// switches the detection model between normal and hallway (portrait) mode.

#include <vector>

#include "SvpSampleNetCom.h"
#include "detectionCom.h"
#include "img_types.h"
#include "nnie_model.h"
#include "share.h"

// Model numbers of the three networks. SFD_MODEL_DETECT_QUIET is the
// detection model again, created without messages and without the wait.
enum { SFD_MODEL_DETECT = 0, SFD_MODEL_SCORE = 1, SFD_MODEL_ONET = 2, SFD_MODEL_DETECT_QUIET = 10 };

// Model files, appended to the model directory as written.
#define SFD_DETECT_MODEL_FILE "/deploy6_detout_180x320_3519av100_chip.wk"
#define SFD_ONET_MODEL_FILE "/det3_mark_48x48_col_3519av100_chip.wk"
#define SFD_SCORE_MODEL_FILE "/mapping_deploy_3516cv500.wk"

// Longest model directory the pipeline accepts.
#define SFD_MODEL_DIR_MAX 64
// Room of the frame blob: every plane holds 1920 x 1088 bytes.
#define SFD_FRAME_W 1920
#define SFD_FRAME_H 1080
#define SFD_FRAME_ROOM_H 1088
#define SFD_FRAME_ROOM (3u * SFD_FRAME_W * SFD_FRAME_ROOM_H)
// Frames at least this wide run the landmark stages.
#define SFD_WIDE_FRAME 1080
#define SFD_CROP_BATCH 16
#define SFD_CHANNELS 64

// The process-wide holder of a model, shared by every detector of the
// process: created by the first user, unloaded and freed by the last.
// Model SFD_MODEL_DETECT has one holder per mode (hallway 0 or 1); the other
// models ignore `hallway`. Returns null when the model could not be loaded;
// each non-null result is one use, given back with ReleaseNNIEModel.
NNIE_MODEL* GetNNIEModel(int model_number, int hallway, const char* model_dir);
void ReleaseNNIEModel(int model_number, int hallway);
// Gives back one use of the detection model of mode `hallway`; the last use
// unloads the model, frees its buffer and destroys its holder.
void ReleaseDetectModel(int hallway);
// The same without a mode, for a caller that does not know it: one use of
// the normal-mode model, or of the hallway one when only that is loaded.
// With one detector in the process that is the model it holds; the
// pipeline itself releases by mode, so several detectors stay counted.
void ReleaseDetectModel();
// Number of detectors using a model (0 when it is not loaded).
int NNIEModelUsers(int model_number, int hallway);

// A copy of `faces` with every corner limited to [1, width] and [1, height].
void ClampFaceList(const std::vector<FaceInfo>& faces, int width, int height, std::vector<FaceInfo>& out);

// Debugging aids, called by nothing in the pipeline: face lists on standard
// output, and a copy of image 0 of one 8-bit blob into another of the same
// shape (0, or -1 when the shapes differ).
void PrintFaceIds(const std::vector<FaceInfo>& faces);
void PrintFaceRects(const std::vector<FaceInfo>& faces);
int CopyBlob(const hiSVP_BLOB_S* src, hiSVP_BLOB_S* dst);

// Squares every box in place on its centre, inside a W x H frame, with even
// corners; boxes within 10 pixels of the border lose a fifth of their score.
void SquareBoxes(std::vector<FaceInfo>& faces, int frame_w, int frame_h);
// As SquareBoxes, but a square whose side is below half the frame's width and
// below half its height is doubled about its centre first. Not used by the
// pipeline.
void SquareBoxesDoubled(std::vector<FaceInfo>& faces, int frame_w, int frame_h);

class NNIE_SFD {
public:
    NNIE_SFD();
    ~NNIE_SFD();
    NNIE_SFD(const NNIE_SFD&) = delete;
    NNIE_SFD& operator=(const NNIE_SFD&) = delete;

    // 0, or -1 or an NNIE code; after a failure everything is released again.
    int Init(const char* blob_file, const char* model_dir, int core);
    // Releases everything Init and the switches set up; safe to call twice.
    void Deinit();
    // The frame's faces into `out`. Returns the face count for frames
    // narrower than 1080 pixels and 0 otherwise (the caller reads `out`);
    // -1 for a frame that SvpSampleFrameReadable refuses (planes larger than
    // the input blob's room, bad sizes or strides, planes outside their
    // block), refused before anything is converted.
    int Detect(const Img_Frame* frame, int core, int reuse, std::vector<FaceInfo>& out);
    // Switches the detection model when `hallway` differs from the mode in
    // use, or retries a switch that failed; 0 or the failing code.
    int CheckHallwayMode(int hallway, int core);

    int ReadBlobFile(const char* path, hiSVP_BLOB_S* blob);
    int ForwardDetectionNet(int core);
    int GetResult(int frame_w, int frame_h, std::vector<FaceInfo>& faces);
    int DecodeDetections(const HI_S32* scores, const HI_S32* boxes, const HI_S32* counts, int frame_w, int frame_h,
                         std::vector<FaceInfo>& faces);
    void SetSsdParam();
    static int GetResultMemSize(int classes, const hiSVP_SSD_PARAM_S* record);

    // Cuts the faces of the batch that starts at `start` into crops[0..];
    // a face whose crop cannot be allocated or cut is skipped. index[k] is
    // the position in `faces` of crop k. Returns the number of crops; *next
    // is the start of the following batch.
    int CropFaces(int start, int n, const std::vector<FaceInfo>& faces, const hiSVP_BLOB_S* source,
                  hiSVP_BLOB_S crops[SFD_CROP_BATCH], int index[SFD_CROP_BATCH], int* next);
    // O-Net on every face: the faces whose probability is above `threshold`
    // go to `out` with their landmarks; ids are 1-based positions in `faces`.
    int RunOnet(const std::vector<FaceInfo>& faces, const hiSVP_BLOB_S* source, double threshold, char mode,
                int core, std::vector<FaceInfo>& out);
    // The landmark-score network on every face: pose_est_score is the
    // network's first output; ids as RunOnet's.
    int RunLandmarkScore(const std::vector<FaceInfo>& faces, const hiSVP_BLOB_S* source, int core,
                         std::vector<FaceInfo>& out);

    // Whether the detection network is set up for the current mode.
    bool DetectionReady() const { return det_ready_; }
    // Whether the last Detect lost a face because its crop's media memory
    // could not be had.
    bool CropMemoryFailed() const { return crop_memory_failed_; }

    hiSVP_BLOB_S stInputBlob;
    int frame_w;
    int frame_h;
    hiSVP_NNIE_ONE_SEG_DET_S stDetNet;
    hiSVP_SSD_PARAM_S stSsdParam;
    hiSVP_WK_PARAM_RUNONCE_S stOnet;
    hiSVP_WK_PARAM_RUNONCE_S stScoreNet;
    int hallway;
    int mode_changed;
    std::vector<FaceInfo> score_list;
    std::vector<FaceInfo> face_list;
    std::vector<std::vector<FaceInfo>> channel_cache;

private:
    int SetUpDetectionNet(int core);
    void ReleaseDetectionNet();
    // The batches of `faces` through a crop network: crops scaled into its
    // input, forward and query under the accelerator lock (the next batch is
    // cut meanwhile), then read(index, count) on its outputs. 0, or -1 after
    // a forward or query failure.
    template <typename Read>
    int RunCropNetwork(const std::vector<FaceInfo>& faces, const hiSVP_BLOB_S* source,
                       hiSVP_WK_PARAM_RUNONCE_S* net, const char* forward_error, bool flush, Read read);

    char model_dir_[SFD_MODEL_DIR_MAX + 1];
    bool det_ready_ = false;   // detection network set up
    int det_model_mode_ = -1;  // hallway value of the detection model this pipeline uses, -1 none
    bool onet_ready_ = false;
    bool score_ready_ = false;
    bool crop_memory_failed_ = false;
};

#endif // NNIE_SFD_H
