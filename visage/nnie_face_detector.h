#ifndef NNIE_FACE_DETECTOR_H
#define NNIE_FACE_DETECTOR_H

// The face detector behind IFaceDetectorEx: the NNIE frame pipeline for
// video frames, the MTCNN cascade for packed pictures, and a face tracker.

#include <vector>

#include "IFaceDetector.h"
#include "hi_comm_video.h"
#include "mtcnn.h"
#include "nnie_sfd.h"
#include "sort.h"

#define VISAGE_VERSION "1.1.27"
#define VISAGE_DETECTOR_WK_VERSION "1.0.1"
#define VISAGE_CHANNELS 64

// Last error codes.
enum { FACE_ERR_NOMEM = 2, FACE_ERR_FORMAT = 100, FACE_ERR_NOT_READY_OR_NO_FACE = 102 };

// Frames less than this far apart (microseconds) reuse every other detection.
#define VISAGE_REUSE_WINDOW_US 44999u
// Records a frame call returns at most.
#define VISAGE_MAX_FACES 30

// Size-pose score of a face `face_w` pixels wide with pose score `pose`.
float SizePoseScore(int face_w, int pose);
// Pose score 0-100 from the five landmarks' symmetry; 0 for a layout that
// gives no number.
unsigned char EstimatePoseScore(FaceResult record);
// A score of 0..1 as a byte 0..100: (int)(score x 100) in float, limited.
uint8_t ScorePercent(float score);
// Box, landmarks and detection score of a cascade box.
void BboxToFaceResult(const Bbox& box, FaceResult& record);
// Integer distance between landmarks 0 and 1.
int16_t EyeDistance(const FaceResult& record);
// The earlier pose measure on a cascade box: the plain sum of the four
// landmark asymmetry terms (0 for a frontal face, not limited).
float EstimatePoseAsymmetry(const Bbox& box);
// The host's frame as the media platform's own frame record.
void FrameToVideoFrame(const Img_Frame* frame, VIDEO_FRAME_INFO_S* video);

class NNIE_FaceDetector : public IFaceDetectorEx {
public:
    NNIE_FaceDetector();
    ~NNIE_FaceDetector() override;

    ErrorCode Init(const char* a, const char* b) override;
    const char* Version() override;
    int Mode() override;
    int DoDetect(const Img_Packed* image, const Img_Border* border, std::list<FaceResult>& faces) override;
    int DoDetectLargestFace(const Img_Packed* image, const Img_Border* border, FaceResult* face) override;
    int LastError() override;

    ErrorCode Init(const char* key, const char* value, const char* model_path) override;
    const char* SDKVersion() override;
    int AlgVersion() override;
    int DoDetect(const Img_Frame* frame, int reserved, std::list<FaceResult>& faces) override;
    int SetReserved1(int) override;
    int GetReserved1() override;
    int EnableTracker(int on) override;
    int TrackReset(int reserved) override;
    int SetParam(const FaceDetParam* param) override;
    int GetParam(FaceDetParam* param) override;
    int GetParamMask(FaceDetParam* mask) override;
    int SetNNIECoreID(int id) override;
    int GetNNIECoreID() override;
    int GetNNIECoreNumber() override;
    int SetReserved2(int) override;
    int GetReserved2() override;
    int SetReserved3(int) override;
    int GetReserved3() override;

    void SetMode(int mode) { m_mode = mode; }

private:
    // Releases the pipeline, the cascade and the trackers; safe to call twice.
    void Release();
    // The rows of the picture inside the border, or none for format 64;
    // false for formats that are neither RGB nor BGR (error 100) and pictures
    // or borders that leave nothing to search (error 102).
    bool ImageToRows(const Img_Packed* image, const Img_Border* border, ncnn::PixelRows& picture);
    // Common start of the picture calls: checks, settings and the rows.
    bool PreparePicture(const Img_Packed* image, const Img_Border* border, ncnn::PixelRows& picture);

    NNIE_SFD* m_sfd;
    int m_lastError;
    uint8_t m_initialised;
    int m_mode;
    int m_tracking[VISAGE_CHANNELS];
    int m_coreId;
    MTCNN* m_mtcnn;
    // The picture calls' row starts, kept between calls.
    std::vector<const unsigned char*> m_rows;
    SORT* m_trackers[VISAGE_CHANNELS];
    int m_trackerCount;
    FaceDetParam m_paramMask;
    FaceDetParam m_param;
    int m_reuse;
    int m_prevReuse[VISAGE_CHANNELS];
};

#endif // NNIE_FACE_DETECTOR_H
