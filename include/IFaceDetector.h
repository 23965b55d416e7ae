#ifndef IFACE_DETECTOR_H
#define IFACE_DETECTOR_H

// Face detection of Visage: the interface the camera's host application
// drives, and the factory pair that makes and destroys detectors. The order
// of the virtual operations is part of the binary interface: never reorder,
// insert or remove one.
// Caller guarantees: one thread at a time per detector; detectors on other
// threads may run at once.

#include <stdint.h>

#include <list>

#include "img_types.h"
#include "zyl_export.h"

typedef int ErrorCode;

// Parameters of SetParam, GetParam and GetParamMask: nine words. Entry 1
// switches the eye distance on, entry 3 the pose and size-pose scores, entry 4
// the detection score of the frame results; the others have no effect.
typedef struct FaceDetParam {
    int32_t param[9];
} FaceDetParam;

enum { FACE_PARAM_EYE_DISTANCE = 1, FACE_PARAM_POSE_SCORE = 3, FACE_PARAM_DET_SCORE = 4 };

class ZYL_EXPORT IFaceDetector {
public:
    // Values accepted by Create; the mode has no further effect.
    enum DetectorMode : uint32_t {
        MODE_NNIE_DEFAULT = 0x80000001u,
        MODE_NNIE_1 = 0x80010001u,
        MODE_NNIE_2 = 0x80020001u,
        MODE_NNIE_3 = 0x80030001u,
        MODE_NNIE_4 = 0x80040001u,
        MODE_NNIE_5 = 0x08005001u,
        MODE_CPU_1 = 1u,
        MODE_CPU_2 = 2u,
    };

    virtual ~IFaceDetector() = 0;
    // Obsolete form; refuses with 3. Use IFaceDetectorEx's three-argument Init.
    virtual ErrorCode Init(const char* a, const char* b) = 0;
    virtual const char* Version() = 0;
    virtual int Mode() = 0;
    // Faces of a packed picture; returns how many are in `faces`. `border` may be null.
    virtual int DoDetect(const Img_Packed* image, const Img_Border* border, std::list<FaceResult>& faces) = 0;
    // The largest face of a packed picture into *face (border as above); 1 when found, else 0.
    virtual int DoDetectLargestFace(const Img_Packed* image, const Img_Border* border, FaceResult* face) = 0;
    virtual int LastError() = 0;
};

class ZYL_EXPORT IFaceDetectorEx : public IFaceDetector {
public:
    IFaceDetectorEx();
    ~IFaceDetectorEx() override;

    // Sets the detector up from the model files in `model_path`. `key` may
    // name a raw planar RGB file preloaded into the frame input; `value` is
    // not used. Returns 0, or 2 when the frame pipeline cannot be set up (its
    // model files missing, say): the picture calls still work, frame calls
    // return no faces with last error 2.
    virtual ErrorCode Init(const char* key, const char* value, const char* model_path) = 0;
    virtual const char* SDKVersion() = 0;
    virtual int AlgVersion() = 0;
    // Faces of a video frame; returns how many are in `faces`. Frames narrower
    // than 1080 pixels give records without landmarks. A frame whose
    // planes need more than 1920 x 1088 bytes each is refused: no faces, last
    // error 100.
    virtual int DoDetect(const Img_Frame* frame, int reserved, std::list<FaceResult>& faces) = 0;
    virtual int SetReserved1(int) = 0;
    virtual int GetReserved1() = 0;
    virtual int EnableTracker(int on) = 0;
    virtual int TrackReset(int reserved) = 0;
    virtual int SetParam(const FaceDetParam* param) = 0;
    virtual int GetParam(FaceDetParam* param) = 0;
    virtual int GetParamMask(FaceDetParam* mask) = 0;
    virtual int SetNNIECoreID(int id) = 0;
    virtual int GetNNIECoreID() = 0;
    virtual int GetNNIECoreNumber() = 0;
    virtual int SetReserved2(int) = 0;
    virtual int GetReserved2() = 0;
    virtual int SetReserved3(int) = 0;
    virtual int GetReserved3() = 0;

    using IFaceDetector::DoDetect;
    using IFaceDetector::Init;
};

// A detector for one of the accepted modes, not yet initialised; null for any other mode.
// It is an IFaceDetectorEx: static_cast to reach the three-argument Init and the frame calls.
ZYL_EXPORT IFaceDetector* Create(IFaceDetector::DetectorMode mode);
// Deletes the detector and sets the pointer to null; nothing for null.
ZYL_EXPORT void Destroy(IFaceDetector*& detector);

#endif // IFACE_DETECTOR_H
