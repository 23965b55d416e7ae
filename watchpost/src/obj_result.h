#ifndef WATCHPOST_OBJ_RESULT_H
#define WATCHPOST_OBJ_RESULT_H

// From the decoding layers to the persons, cars and bicycles of a frame.

#include <vector>

#include "image_result.h"
#include "yolo.h"

// Limits of the result, per class person, car, bicycle.
struct ObjLimits {
    float conf_thresh = 0.25f;
    float nms_thresh = 0.3f;
    int min_score[3] = {25, 25, 25};
    float min_area_ratio[3] = {0.0f, 0.0f, 0.0f};
    float max_area_ratio[3] = {1.0f, 1.0f, 1.0f};
};

// Decodes the layers, suppresses overlaps per class and appends the boxes
// that pass the limits to `result` (which is not emptied). Returns 0.
int decode_objects(std::vector<YOLOV3_LAYER> const& layers, int video_w, int video_h, int net_w, int net_h,
                   ObjLimits const& limits, ImageResult& result);

#endif // WATCHPOST_OBJ_RESULT_H
