/*
 * Turns the two YOLOv3 layers into the person, car and bicycle lists of an ImageResult and filters
 * those lists by score. decode_objects takes the decoded boxes and suppresses overlaps. It gives
 * each box its best class and keeps it when its score and area share pass that class's limits.
 * DoFilter later trims or empties each list according to the host's flags.
 */
#include "obj_result.h"

#include <algorithm>

#include "IObjDetector.h"

namespace {

// The network's class order is person, bicycle, car; the limits and the
// result are ordered person, car, bicycle.
constexpr int kClassCount = 3;
constexpr int kPerson = 0;
constexpr int kBicycle = 1;
constexpr int kCar = 2;

template <typename R>
void append(std::vector<R>& out, detection const& d)
{
    R r;
    r.x = d.x;
    r.y = d.y;
    r.w = d.w;
    r.h = d.h;
    r.score = d.score;
    out.push_back(r);
}

template <typename R>
void keep_from(std::vector<R>& records, int min_score)
{
    records.erase(std::remove_if(records.begin(), records.end(), [min_score](R const& r) { return r.score < min_score; }),
                  records.end());
}

} // namespace

int decode_objects(std::vector<YOLOV3_LAYER> const& layers, int video_w, int video_h, int net_w, int net_h,
                   ObjLimits const& limits, ImageResult& result)
{
    std::vector<detection> dets;
    int n = 0;
    get_network_boxes(dets, layers, video_w, video_h, net_w, net_h, limits.conf_thresh, n);
    if (n == 0)
        return 0;
    // An nms_thresh of 0 turns suppression off.
    if (limits.nms_thresh != 0)
        do_nms(dets, n, kClassCount, limits.nms_thresh);

    const float frame_area = static_cast<float>(int64_t{video_w} * video_h);
    for (int i = 0; i < n; ++i) {
        detection& d = dets[static_cast<size_t>(i)];
        float best = -1;
        int cls = -1;
        for (int k = 0; k < kClassCount && k < static_cast<int>(d.prob.size()); ++k) {
            const float p = d.prob[static_cast<size_t>(k)];
            // A class needs a probability strictly above conf_thresh. The score is the percentage
            // cut down (0.737 gives 73) and must exceed min_score, so a score of 25 fails the
            // default.
            if (p > limits.conf_thresh && p > best) {
                best = p;
                cls = k;
            }
        }
        if (best >= 0)
            d.score = static_cast<int>(best * 100);
        d.label = cls;
        if (cls < 0)
            continue;
        const int slot = cls == kPerson ? 0 : cls == kCar ? 1 : 2;
        // Share of the frame: a 100x200 box in 1920x1080 gives about 0.0096, which must lie
        // strictly between the slot's limits.
        const float ratio = static_cast<float>(d.w) * static_cast<float>(d.h) / frame_area;
        if (!(d.score > limits.min_score[slot] && limits.min_area_ratio[slot] < ratio &&
              ratio < limits.max_area_ratio[slot]))
            continue;
        if (cls == kPerson)
            append(result.persons, d);
        else if (cls == kCar)
            append(result.cars, d);
        else if (cls == kBicycle)
            append(result.bikes, d);
    }
    return 0;
}

int DoFilter(ImageResult& result, int min_person, int min_car, int min_bike, int flags)
{
    // Bits 1, 2 and 4 keep persons, cars and bicycles scoring at least their minimum; a clear bit
    // empties that list.
    if (flags & 1)
        keep_from(result.persons, min_person);
    else
        result.persons.clear();
    if (flags & 2)
        keep_from(result.cars, min_car);
    else
        result.cars.clear();
    if (flags & 4)
        keep_from(result.bikes, min_bike);
    else
        result.bikes.clear();
    return 0;
}
