#ifndef IOBJ_DETECTOR_H
#define IOBJ_DETECTOR_H

// Object detection of Watchpost: persons, cars and bicycles in video frames.
// The order of the virtual operations is part of the binary interface: never
// reorder, insert or remove one.
// Caller guarantees: one thread at a time per detector (one detector per video
// channel; channels may run on threads of their own).
// Last error (LastError()): 0, or 2 once a network set-up has failed (Init or
// an orientation switch); a later success does not clear it.

#include <stdint.h>

#include "image_result.h"
#include "img_types.h"
#include "zyl_export.h"

class ZYL_EXPORT IObjDetector {
public:
    // Values accepted by Create; the mode has no further effect (Mode()
    // returns it).
    enum DetectorMode : uint32_t {
        MODE_NNIE_2 = 0x80020001u,
        MODE_NNIE_5 = 0x80050001u,
        MODE_NNIE_6 = 0x80060001u,
        MODE_NNIE_7 = 0x80070001u,
    };
    // 0 tracking off, anything else on.
    enum TrackerMode : uint32_t { TRACKER_OFF = 0u, TRACKER_ON = 1u };
    // Stored, not interpreted.
    enum TrackerType : uint32_t {};

    virtual ~IObjDetector() = 0;
    // Sets the detector up for `video_w` x `video_h` video from the model in
    // `model_dir` (at most 60 characters, 54 for portrait video, whose model
    // path takes ".delta" too); the first two arguments are not read. 0, or
    // 2 when media memory or the network cannot be set up (model missing or
    // too large for media memory), or -1 (nothing set up) when `video_w` or
    // `video_h` is not above 0; a second Init after a success does nothing.
    virtual int Init(char const* a, char const* b, char const* model_dir, int video_w, int video_h) = 0;
    virtual DetectorMode Mode() const = 0;
    virtual const char* SDKVersion() const = 0;
    virtual const char* AlgVersion() const = 0;
    virtual int LastError() const = 0;
    virtual int SetNNIECoreID(int id) = 0;
    virtual int GetNNIECoreID() = 0;
    virtual int GetNNIECoreNumber() const = 0;
    // Once per video frame; 0, or the code of the step that failed; without a
    // successful Init -1 (none yet) or 2 or 3 (it failed), `result` untouched. The network runs on one
    // call of each work cycle: the first call prepares the frame, the second
    // runs the network and returns new detections, the others return the
    // detections kept from it. A cycle is 2 calls (4 with 13 to 16 detectors
    // in the process, 3 with 9 to 12), so the first call after Init returns
    // nothing and results appear from the second on. Boxes are in video
    // pixels; a portrait frame (height >= width) switches the model.
    // Caller guarantees: the frame's luma plane lies in a video-buffer block,
    // and the common pools have a free block of 736 x 416 x 3 / 2 bytes.
    virtual int DoDetect(Img_Frame const& frame, ImageResult& result) = 0;
    virtual int DoDetect(Img_Frame const& frame, ImageResult& result, SDCState state) = 0;
    // Detection on a raw planar picture file of the network's size.
    virtual int DoDetect(char* path, ImageResult& result) = 0;
    // Tracking of the results (track_id, old_box), off after Init; 0, or -1
    // before Init.
    virtual int EnableTracker(TrackerMode mode, TrackerType type) = 0;
    virtual int TrackReset(int reserved) = 0;
};

// Null for a mode that is not accepted.
ZYL_EXPORT IObjDetector* Create(IObjDetector::DetectorMode mode);
// Destroys the detector and sets `detector` to null; null is ignored.
ZYL_EXPORT void Destroy(IObjDetector*& detector);

// Keeps, for each class whose flag is set (bit 0 persons, bit 1 cars, bit 2
// bicycles), the records scoring at least that class's minimum, in order; a
// class whose flag is clear is emptied. Returns 0.
ZYL_EXPORT int DoFilter(ImageResult& result, int min_person, int min_car, int min_bike, int flags);

#endif // IOBJ_DETECTOR_H
