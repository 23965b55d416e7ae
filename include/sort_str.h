#ifndef SORT_STR_H
#define SORT_STR_H

// Object tracker: gives the persons, cars and bicycles of consecutive
// detection results of one channel stable track ids, and writes into each
// tracked result the box its track had 20 matching updates earlier. The same
// scheme as the face tracker: score every detection against every live track,
// pair them by maximum-score assignment, start tracks from unmatched
// detections, drop tracks unmatched too long. Classes are not kept apart.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "image_result.h"
#include "max_cost_assignment.h"
#include "sort.h"

// One detection: its position in the order persons, cars, bicycles.
struct Detection_STR {
    int index = 0;
    int class_id = 0;  // 0 person, 1 car, 2 bicycle
    double prob = 1.0;
    double cx = 0;
    double cy = 0;
    double w = 0;
    double h = 0;
};

// The integer box of a centre and size: corner clipped at 0, all truncated.
inline BoxResult str_box(double cx, double cy, double w, double h)
{
    const double left = cx - w * 0.5;
    const double top = cy - h * 0.5;
    BoxResult b;
    b.x = left < 0 ? 0 : static_cast<int32_t>(left);
    b.y = top < 0 ? 0 : static_cast<int32_t>(top);
    b.w = static_cast<int32_t>(w);
    b.h = static_cast<int32_t>(h);
    return b;
}

// One live track; its state is the box of the last matching detection.
class KalmanTracker_STR {
public:
    static constexpr int kHistory = 21;          // the box of 20 updates back is kept
    static constexpr size_t kMaxTrajectory = 30;

    KalmanTracker_STR(uint32_t id_, const Detection_STR& d)
        : index(d.index), id(id_), cx(d.cx), cy(d.cy), w(d.w), h(d.h)
    {
        const BoxResult b = str_box(cx, cy, w, h);
        for (BoxResult& entry : history)
            entry = b;
        trajectory.push_back(b);
    }

    // No match in this step.
    void update()
    {
        ++time_since_update;
        hit_streak = 0;
    }

    // Matched by `d` in this step.
    void update(const Detection_STR& d)
    {
        ++hit_streak;
        time_since_update = 0;
        index = d.index;
        class_id = d.class_id;
        cx = d.cx;
        cy = d.cy;
        w = d.w;
        h = d.h;
        history_pos = (history_pos + 1) % kHistory;
        older_pos = (history_pos + 1) % kHistory;
        const BoxResult b = str_box(cx, cy, w, h);
        history[history_pos] = b;
        trajectory.back() = b;
        if (history_pos == 0) {
            trajectory.push_back(b);
            if (trajectory.size() > kMaxTrajectory)
                trajectory.erase(trajectory.begin());
        }
    }

    // The box of 20 matching updates back, or the first while there were fewer.
    const BoxResult& older_box() const { return history[older_pos]; }

    int index = 0;
    int class_id = 0;
    uint32_t id = 0;
    int time_since_update = 0;
    int hit_streak = 0;
    double cx = 0;
    double cy = 0;
    double w = 0;
    double h = 0;
    int history_pos = 0;
    int older_pos = 0;
    BoxResult history[kHistory];
    std::vector<BoxResult> trajectory;  // one box per 21 updates; not read
};

class SORT_STR {
public:
    // Matched pairs (detection, track), unmatched detections, unmatched tracks.
    using Association = SORT::Association;

    SORT_STR() = default;
    SORT_STR(int max_age_, int min_hits_, double threshold_)
        : max_age(max_age_), min_hits(min_hits_), threshold(threshold_)
    {
    }

    // Score 0-100 of detection `d` against track `t`, as the face tracker
    // scores; a detection without a positive width and height scores 0.
    static int score(const Detection_STR& d, const KalmanTracker_STR& t)
    {
        return static_cast<int>(TrackBox(d.cx, d.cy, d.w, d.h).similarity(TrackBox(t.cx, t.cy, t.w, t.h)) * 100.0);
    }

    static Association associate(const std::vector<Detection_STR>& detections,
                                 const std::vector<std::shared_ptr<KalmanTracker_STR>>& trackers, double threshold)
    {
        return SORT::associate_by_score(static_cast<uint32_t>(detections.size()),
                                        static_cast<uint32_t>(trackers.size()), threshold,
                                        [&](uint32_t d, uint32_t t) { return score(detections[d], *trackers[t]); });
    }

    // Detections of the persons, cars and bicycles in that order, and the
    // address of each result; every result's track id is cleared.
    static void copy_ImageResult_to_Detection(ImageResult& result, std::vector<Detection_STR>& detections,
                                              std::vector<DetResult*>& records)
    {
        detections.clear();
        records.clear();
        auto add = [&](DetResult& r, int class_id) {
            r.track_id = 0;
            Detection_STR d;
            d.index = static_cast<int>(detections.size());
            d.class_id = class_id;
            d.prob = 1.0;
            d.w = r.w;
            d.h = r.h;
            d.cx = r.x + d.w * 0.5;
            d.cy = r.y + d.h * 0.5;
            detections.push_back(d);
            records.push_back(&r);
        };
        for (PersonResult& r : result.persons)
            add(r, 0);
        for (CarResult& r : result.cars)
            add(r, 1);
        for (BikeResult& r : result.bikes)
            add(r, 2);
    }

    // One step over a new detection result.
    void track(ImageResult& result)
    {
        ++frame_count;
        if (frame_count >= max_frame)
            frame_count = 1;
        std::vector<Detection_STR> detections;
        std::vector<DetResult*> records;
        copy_ImageResult_to_Detection(result, detections, records);

        const Association a = associate(detections, trackers, threshold);
        for (const auto& m : a.matches)
            trackers[static_cast<size_t>(m.second)]->update(detections[static_cast<size_t>(m.first)]);
        for (int t : a.unmatched_trackers)
            trackers[static_cast<size_t>(t)]->update();
        for (int d : a.unmatched_detections) {
            id_count = id_count >= max_id ? 1 : id_count + 1;
            trackers.push_back(std::make_shared<KalmanTracker_STR>(id_count, detections[static_cast<size_t>(d)]));
        }

        std::vector<std::shared_ptr<KalmanTracker_STR>> alive;
        alive.reserve(trackers.size());
        for (auto& t : trackers)
            if (t->time_since_update <= max_age)
                alive.push_back(std::move(t));
        trackers.swap(alive);

        for (const auto& t : trackers) {
            if (t->time_since_update != 0 ||
                !(t->hit_streak >= min_hits || frame_count <= static_cast<uint32_t>(min_hits)))
                continue;
            DetResult* r = records[static_cast<size_t>(t->index)];
            r->track_id = static_cast<int32_t>(t->id);
            r->old_box = t->older_box();
            r->old_box.reserved = 0;
        }
    }

    // Drops every track; ids and the step count continue, so no id is reused.
    void reset() { trackers.clear(); }

    int max_age = 5;
    int min_hits = 0;
    double threshold = 0.5;
    uint32_t id_count = 0;
    uint32_t frame_count = 0;
    uint32_t max_frame = 0xFFFFFFFFu;
    uint32_t max_id = 0xFFFFFFFFu;
    std::vector<std::shared_ptr<KalmanTracker_STR>> trackers;
};

#endif // SORT_STR_H
