#ifndef IOBJ_DETECTOR_H
#define IOBJ_DETECTOR_H

// Object detection of Watchpost: persons, cars and bicycles in video frames.
// The order of the virtual operations is part of the binary interface: never
// reorder, insert or remove one.
// Caller guarantees: one thread at a time per detector (one detector per video
// channel; channels may run on threads of their own).

#include <stdint.h>

#include "image_result.h"
#include "img_types.h"
#include "zyl_export.h"

class ZYL_EXPORT IObjDetector {
public:
    // Plain 32-bit values; Create accepts 0x80020001, 0x80060001, 0x80050001
    // and 0x80070001.
    enum DetectorMode : uint32_t {};
    // 0 tracking off, anything else on.
    enum TrackerMode : uint32_t {};
    // Stored, not interpreted.
    enum TrackerType : uint32_t {};

    virtual ~IObjDetector() = 0;
    // Sets the detector up for `video_w` x `video_h` video from the model in
    // `model_dir`; the first two arguments are not read. 0, or 2 on failure.
    virtual int Init(char const* a, char const* b, char const* model_dir, int video_w, int video_h) = 0;
    virtual DetectorMode Mode() const = 0;
    virtual const char* SDKVersion() const = 0;
    virtual const char* AlgVersion() const = 0;
    virtual int LastError() const = 0;
    virtual int SetNNIECoreID(int id) = 0;
    virtual int GetNNIECoreID() = 0;
    virtual int GetNNIECoreNumber() const = 0;
    // Once per video frame: the detections of the current work cycle.
    // Caller guarantees: the frame's luma plane lies in a video-buffer block,
    // and the common pools have a free block of 736 x 416 x 3 / 2 bytes.
    virtual int DoDetect(Img_Frame const& frame, ImageResult& result) = 0;
    virtual int DoDetect(Img_Frame const& frame, ImageResult& result, SDCState state) = 0;
    // Detection on a raw planar picture file of the network's size.
    virtual int DoDetect(char* path, ImageResult& result) = 0;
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
