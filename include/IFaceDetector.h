#ifndef IFACE_DETECTOR_H
#define IFACE_DETECTOR_H

// Face detection of Visage: the interface the camera's host application
// drives, and the factory pair that makes and destroys detectors. The order
// of the virtual operations is part of the binary interface: never reorder,
// insert or remove one.
// Caller guarantees: one thread at a time per detector. Detectors on other
// threads may run at once, but the frame road is made for one detector per
// process: every detector of the process shares
// - the frame clock, the time stamp of the last frame any detector got: a
//   frame less than 45 ms after it reuses the calling detector's own previous
//   detection (unless that detector reused on its previous frame), so a
//   second detector's first frame 0..44 ms after another's returns no faces;
// - the frame models, each loaded from the model directory of the detector
//   that needs it first (Init; the hallway model on the first portrait
//   frame) and unloaded when its last detector lets it go: while it is
//   loaded, detectors set up on other directories get it too.
//
// Last error (LastError()): 0 until a call sets it; 2 out of memory or the
// frame pipeline not set up, 100 a refused picture format or frame, 102 not
// initialised, or a picture call that found no face (below). A frame without
// a face, and any call that succeeds, leave it as it was (it is never
// cleared): read it only after a call that reported a failure.

#include <stdint.h>

#include <list>

#include "img_types.h"
#include "zyl_export.h"

typedef int ErrorCode;

// Parameters of SetParam, GetParam and GetParamMask: nine words. Entry 1
// switches the eye distance on, entry 3 the pose and size-pose scores, entry 4
// the detection score of the frame results; the others have no effect. Init
// sets the values to {0, 0, 0, 1, 1, 0, 0, 0, 0} (frame records carry no eye
// distance until entry 1 is set) and the mask to {0, 1, 0, 1, 1, 0, 0, 0, 0};
// before Init both are zero. Picture records always carry all three.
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
    // "1.1.27".
    virtual const char* Version() = 0;
    // The mode given to Create.
    virtual int Mode() = 0;
    // The picture calls below search a packed RGB or BGR picture on the CPU.
    // They work after Init, also when Init returned 2. `border` (may be null)
    // is cut off first, and coordinates are those of the cut picture (not
    // moved back by left and top). Records carry box, landmarks, detection
    // score, pose score and eye distance; the size-pose score stays 0.
    // Errors: 102 not initialised, a null picture, no pixels, a border that
    // leaves nothing, or no face; 100 a format other than RGB, BGR or
    // IMG_PACKED_NO_PIXELS (which finds nothing: 102).
    // The two calls search the picture's scale levels in opposite orders and
    // keep a face from the first level that finds it, so the same face may
    // come with boxes a few pixels apart from each.

    // Faces of a packed picture; returns how many are in `faces`, which is
    // emptied first. The search goes from small faces to large ones and stops
    // once it holds six or more. When more than one is found, every face
    // whose eye distance is 34 pixels or less is dropped, so several small
    // faces give 0 (last error unchanged), while DoDetectLargestFace returns
    // one of them.
    virtual int DoDetect(const Img_Packed* image, const Img_Border* border, std::list<FaceResult>& faces) = 0;
    // The largest face of a packed picture into *face (the first face of the
    // largest-face level that has one, with a score above 0.5); 1 when found,
    // else 0 with *face zeroed.
    virtual int DoDetectLargestFace(const Img_Packed* image, const Img_Border* border, FaceResult* face) = 0;
    // The last error (above).
    virtual int LastError() = 0;
};

class ZYL_EXPORT IFaceDetectorEx : public IFaceDetector {
public:
    IFaceDetectorEx();
    ~IFaceDetectorEx() override;

    // Sets the detector up from the model files in `model_path` (at most 64
    // characters; 52 for portrait frames, whose model path takes ".delta" too:
    // a longer one gives them last error 2). `key` may name a raw planar RGB
    // file preloaded into the frame input; `value` is not used. Returns 0, or 2
    // (last error 2) when the frame pipeline cannot be set up: model files
    // missing, too large for media memory, or the path too long. The picture
    // calls still work after a 2; frame calls then return no faces with last
    // error 2. A second Init replaces the first set-up. The frame models come
    // from this directory only when no other detector of the process holds them
    // (above).
    virtual ErrorCode Init(const char* key, const char* value, const char* model_path) = 0;
    // "1.1.27".
    virtual const char* SDKVersion() = 0;
    // 0.
    virtual int AlgVersion() = 0;
    // Faces of a video frame; returns how many are in `faces` (at most 30),
    // which is emptied first. A frame without a face returns 0 and leaves the
    // last error as it was. Frames narrower than 1080 pixels give records
    // without landmarks. While frames come less than 45 ms apart (u64PTS, on
    // the process's clock: above), every other frame reuses the previous
    // detection. A portrait frame (height >= width) switches to the hallway
    // model, a landscape one back; when the model of a switch cannot be set up,
    // that frame gives no faces with last error 2 and every later frame tries
    // the switch again, so the detector works again from the first frame whose
    // switch succeeds (or that needs none). Errors (no faces): 102 not
    // initialised or a null frame; 2 the pipeline not set up or out of memory;
    // 100 a refused frame. A frame is refused unless width and height are even
    // and not 0, both strides are at least the width, each plane (luma stride x
    // height, chroma stride x height / 2) has nonzero addresses and lies in
    // media memory (a video-buffer block is too) that its virtual address maps
    // in this process at its physical address (the block's own mapping, one of
    // HI_MPI_SYS_Mmap or any other), and (width rounded up to 16) x height is
    // at most 1920 x 1088: 1920x1080 and 1080x1920 fit, 1928x1080 does not.
    virtual int DoDetect(const Img_Frame* frame, int reserved, std::list<FaceResult>& faces) = 0;
    // The reserved calls do nothing: the setters return 0, the getters 0.
    virtual int SetReserved1(int) = 0;
    virtual int GetReserved1() = 0;
    // Tracking of the frame results (track ids in `id`), off after Init;
    // 0, or -1 before Init. TrackReset forgets every track (so does a frame
    // that switches orientation while tracking is on); 0, or -1 before Init.
    virtual int EnableTracker(int on) = 0;
    virtual int TrackReset(int reserved) = 0;
    // Takes the entries the mask of GetParamMask allows (1, 3 and 4 after
    // Init, none before); 0, or -1 for null. The getters copy out the values
    // and the mask; 0, or -1 for null.
    virtual int SetParam(const FaceDetParam* param) = 0;
    virtual int GetParam(FaceDetParam* param) = 0;
    virtual int GetParamMask(FaceDetParam* mask) = 0;
    // The accelerator core is always 0: SetNNIECoreID keeps 0 whatever `id`
    // and returns 0, GetNNIECoreID returns 0, GetNNIECoreNumber 2.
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
