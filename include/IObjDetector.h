#ifndef IOBJ_DETECTOR_H
#define IOBJ_DETECTOR_H

// Object detection of Watchpost: persons, cars and bicycles in video frames.
// The order of the virtual operations is part of the binary interface: never
// reorder, insert or remove one.
// Caller guarantees: one thread at a time per detector (one detector per video
// channel; channels may run on threads of their own).
//
// The models are the process's, one per orientation: landscape video runs
// the model file, portrait video (Init: height above width; frames: height
// at least width) the model its ".delta" makes. The first Init or
// orientation switch that needs a model while no detector runs on it loads
// it from that detector's directory, and it stays loaded until its last
// detector is destroyed or switches away. Meanwhile every Init of that orientation, of
// any detector, sets up on it whatever its own directory holds: on a missing
// directory, one holding another network or other models, or a path over
// the length limit, it returns 0, leaves the last error as it was, and the
// detector finds what the loaded model finds. Without the loaded model the
// same Init returns 2. So a 0 does not vouch for the directory, and a
// detector set up on a wrong one stays on the loaded model (a second Init
// does nothing, also for the other orientation: Destroy it and Create
// another). A switch likewise takes the other orientation's loaded model;
// only when none is loaded does it load from the detector's directory, and
// fails (2, then 3) where Init would.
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
    // Sets the detector up for `video_w` x `video_h` video on the process's
    // model of that orientation (above), which it loads from `model_dir`
    // when no detector runs on it (the path then at most 60 characters, 54
    // for portrait video, whose model path takes ".delta" too; a longer one
    // is cut and the load fails); the first two arguments are not read. 0,
    // or 2 when media memory or the network cannot be set up, or when the
    // model it loads is missing, too large for media memory or another
    // network (the model, and for portrait video the one its ".delta" makes,
    // must take three 8-bit planes of 736 x 416 (416 x 736 portrait) and give
    // the fourteen outputs of the two YOLO grids), or -1 (nothing set up)
    // when `video_w` or `video_h` is not above 0. After a failure Init can be
    // called again; a second Init after a success does nothing and returns 0,
    // whatever its directory and video size.
    virtual int Init(char const* a, char const* b, char const* model_dir, int video_w, int video_h) = 0;
    virtual DetectorMode Mode() const = 0;
    virtual const char* SDKVersion() const = 0;
    virtual const char* AlgVersion() const = 0;
    virtual int LastError() const = 0;
    virtual int SetNNIECoreID(int id) = 0;
    virtual int GetNNIECoreID() = 0;
    virtual int GetNNIECoreNumber() const = 0;
    // Once per video frame; 0, or the code of the step that failed (the
    // vectors of `result` then empty); without a successful Init -1 (none
    // yet) or 2 or 3 (it failed), `result` untouched. The network runs on one
    // call of each work cycle: the first call prepares the frame and returns
    // the kept detections, the second runs the network and returns new ones,
    // the others return the kept ones. A cycle is 2 calls (4 with 13 to 16
    // detectors in the process, 3 with 9 to 12), so the first call after
    // Init returns nothing and results appear from the second on. The second
    // call keeps the caller_words `result` holds; every call returning kept
    // detections writes the kept words over them (zeros on the first call
    // after Init). Boxes are in video pixels. A portrait frame (height >=
    // width) switches the model; when that fails the call returns 2 and every
    // later one 3, landscape frames too, until Init succeeds again (it starts
    // afresh, nothing kept).
    // Caller guarantees: the frame's luma plane lies in a video-buffer block,
    // and the common pools have a free block of 736 x 416 x 3 / 2 bytes.
    virtual int DoDetect(Img_Frame const& frame, ImageResult& result) = 0;
    // Does nothing: returns 0, `result` untouched.
    virtual int DoDetect(Img_Frame const& frame, ImageResult& result, SDCState state) = 0;
    // Detection on a raw picture file, the network's input as it lies: three
    // 8-bit planes R, G, B of 736 x 416 (416 x 736 while set up for portrait
    // video), rows unpadded, 918528 bytes; later bytes are not read. Runs the
    // network on every call and appends its detections to `result` (video
    // pixels, no tracking; caller_words and the kept frame result untouched).
    // It overwrites the input a frame call prepared: call it between cycles.
    // 0, or the platform's code of a failed run, or, with nothing run and
    // `result` untouched: -1, 2 or 3 without a successful Init (as the frame
    // call), -1 for a null path, 4 when the file cannot be opened (or is not
    // a regular file), 5 when it is shorter.
    virtual int DoDetect(char* path, ImageResult& result) = 0;
    // Tracking of the results (track_id, old_box), off after Init; 0, or -1
    // until an Init has succeeded.
    virtual int EnableTracker(TrackerMode mode, TrackerType type) = 0;
    // Drops every track (new tracks take new ids); 0, or -1 until an Init has
    // succeeded.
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
