#ifndef SORT_H
#define SORT_H

// Face tracker: gives the faces of consecutive frames of one channel stable
// track ids. Every detection is scored against every live track, a
// maximum-score assignment pairs them, unmatched detections start tracks and
// tracks unmatched for more than max_age frames are dropped. There is no
// motion model: a track's state is the box of the detection that last matched
// it. Header code of the face detector.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "img_types.h"
#include "max_cost_assignment.h"

// Box of a detection or a track, centre and size in frame pixels.
struct TrackBox {
    double cx = 0;
    double cy = 0;
    double w = 0;
    double h = 0;
    std::string label = "__xxx__";

    TrackBox() = default;
    TrackBox(double cx_, double cy_, double w_, double h_) : cx(cx_), cy(cy_), w(w_), h(h_) {}

    // Similarity of this detection box to a track box, in [0, 1]: a position
    // term with the offsets in units of the detection's own size, times a
    // size term. It is 0 only where the formula has no value: a detection
    // without a positive width and height (the terms would divide by zero),
    // and a track of negative size, which is no box (its size term would
    // grow past 1 without bound). A track of width or height 0 (started by
    // such a detection) is scored: 40x40 against height 0 gives exp(-1.5).
    double similarity(const TrackBox& track) const
    {
        if (!(w > 0) || !(h > 0) || !(track.w >= 0) || !(track.h >= 0))
            return 0.0;
        const double dx = (cx - track.cx) / w;
        const double dy = (cy - track.cy) / h;
        const double position = std::exp(-0.5 * (dx * dx + dy * dy));
        const double size =
            std::exp(-1.5 * (std::fabs(w - track.w) / (w + track.w) + std::fabs(h - track.h) / (h + track.h)));
        return position * size;
    }
};

// One detection fed to the tracker.
struct Detection_lpr {
    int index = 0;      // position of the detection in the frame's input
    double prob = 1.0;
    TrackBox box;
};

// One live track. The name is historical: the state is the last matching box.
class KalmanTracker {
public:
    static constexpr size_t kRecordSize = 272;
    static constexpr int kHistory = 15;

    KalmanTracker(uint32_t id_, const Detection_lpr& detection) : index(detection.index), id(id_), box(detection.box) {}

    // No match this frame.
    void update()
    {
        ++time_since_update;
        hit_streak = 0;
    }

    // Matched by `detection` this frame.
    void update(const Detection_lpr& detection)
    {
        time_since_update = 0;
        ++hit_streak;
        box = detection.box;
        index = detection.index;
        history_pos = (history_pos + 1) % kHistory;
        int* entry = history[history_pos];
        const double left = box.cx - box.w / 2;
        const double top = box.cy - box.h / 2;
        entry[0] = static_cast<int>(left < 0 ? 0 : left);
        entry[1] = static_cast<int>(top < 0 ? 0 : top);
        entry[2] = static_cast<int>(box.w);
        entry[3] = static_cast<int>(box.h);
        entry[4] = 0;
        older_pos = (history_pos + kHistory - history_lag) % kHistory;
    }

    unsigned char record[kRecordSize] = {}; // the caller's record of the last match
    int index = 0;                          // that detection's index in its frame
    uint32_t id = 0;
    int time_since_update = 0;
    int hit_streak = 0;
    TrackBox box;
    int history[kHistory][5] = {};          // left, top, width, height, 0
    int history_pos = 0;
    int older_pos = 0;
    int history_lag = 10;
};

// A record of another kind that SORT::track_records tracks by label and box.
struct SortLabeledRecord {
    char label[32];          // zero-terminated
    int32_t x, y, w, h;      // box, top-left corner and size
    int32_t track_id;        // written by the tracker, 0 when untracked
    uint8_t hit_streak;      // low byte of the track's hit streak
    uint8_t reserved[219];
};
static_assert(sizeof(SortLabeledRecord) == KalmanTracker::kRecordSize, "labelled records are 272 bytes");

// Counts the characters of `a` that occur in `b`; a byte with its top bit set
// starts a two-byte character.
inline int count_common_chars(const std::string& a, const std::string& b)
{
    auto char_len = [](const std::string& s, size_t i) -> size_t {
        return (static_cast<unsigned char>(s[i]) & 0x80) && i + 1 < s.size() ? 2 : 1;
    };
    int common = 0;
    for (size_t i = 0; i < a.size(); i += char_len(a, i)) {
        const size_t la = char_len(a, i);
        for (size_t j = 0; j < b.size(); j += char_len(b, j)) {
            if (char_len(b, j) == la && a.compare(i, la, b, j, la) == 0) {
                ++common;
                break;
            }
        }
    }
    return common;
}

class SORT {
public:
    // Matched pairs (detection, track), unmatched detections, unmatched tracks.
    struct Association {
        std::vector<std::pair<int, int>> matches;
        std::vector<int> unmatched_detections;
        std::vector<int> unmatched_trackers;
    };

    SORT() = default;
    explicit SORT(int mode_) : mode(mode_), threshold(mode_ == 5 ? 0.1 : 0.5) {}

    // Pairs detections with tracks by the maximum-score assignment over
    // score(d, t) (0-100); a pair below threshold x 100 stays unmatched. Both
    // trackers associate this way.
    template <typename ScoreFn>
    static Association associate_by_score(uint32_t det_count, uint32_t trk_count, double threshold, ScoreFn score)
    {
        Association result;
        if (trk_count == 0) {
            for (uint32_t d = 0; d < det_count; ++d)
                result.unmatched_detections.push_back(static_cast<int>(d));
            return result;
        }
        Matrix<int> scores(det_count, trk_count);
        for (uint32_t d = 0; d < det_count; ++d)
            for (uint32_t t = 0; t < trk_count; ++t)
                scores(d, t) = score(d, t);
        scores.zeroPaddingToSquare();
        const std::vector<int32_t> assignment = Util::max_cost_assignment(scores);
        for (uint32_t l = 0; l < assignment.size(); ++l) {
            const uint32_t c = static_cast<uint32_t>(assignment[l]);
            if (scores(l, c) < threshold * 100) {
                if (l < det_count)
                    result.unmatched_detections.push_back(static_cast<int>(l));
                if (c < trk_count)
                    result.unmatched_trackers.push_back(static_cast<int>(c));
            } else {
                result.matches.emplace_back(static_cast<int>(l), static_cast<int>(c));
            }
        }
        return result;
    }

    static Association associate(const std::vector<Detection_lpr>& detections,
                                 const std::vector<std::shared_ptr<KalmanTracker>>& trackers, double threshold)
    {
        return associate_by_score(static_cast<uint32_t>(detections.size()), static_cast<uint32_t>(trackers.size()),
                                  threshold, [&](uint32_t d, uint32_t t) {
                                      return static_cast<int>(detections[d].box.similarity(trackers[t]->box) * 100.0);
                                  });
    }

    // One step: `records[i]` is the caller's record of detections[i], of which
    // a track keeps the first `record_size` bytes (at most 272).
    void track(const std::vector<Detection_lpr>& detections, const std::vector<const void*>& records,
               size_t record_size)
    {
        const size_t copy_size = record_size < KalmanTracker::kRecordSize ? record_size : KalmanTracker::kRecordSize;
        const Association a = associate(detections, trackers, threshold);
        for (const auto& [d, t] : a.matches) {
            trackers[t]->update(detections[d]);
            std::memcpy(trackers[t]->record, records[d], copy_size);
        }
        for (int t : a.unmatched_trackers)
            trackers[t]->update();
        for (int d : a.unmatched_detections) {
            id_count = id_count >= max_id ? 1 : id_count + 1;
            auto track = std::make_shared<KalmanTracker>(id_count, detections[d]);
            std::memcpy(track->record, records[d], copy_size);
            trackers.push_back(std::move(track));
        }
        std::vector<std::shared_ptr<KalmanTracker>> alive;
        alive.reserve(trackers.size());
        for (auto& t : trackers)
            if (t->time_since_update <= max_age)
                alive.push_back(std::move(t));
        trackers.swap(alive);
    }

    // Per frame of the face detector: writes each face's track id and appends
    // the last record of every live track that no face of this frame matched,
    // with detection score 0.
    void track_faces(std::list<FaceResult>& faces)
    {
        next_frame();
        std::vector<Detection_lpr> detections;
        std::vector<const void*> records;
        std::vector<FaceResult*> by_index;
        int k = 0;
        for (FaceResult& face : faces) {
            face.id = 0;
            detections.push_back(make_detection(k++, face.x, face.y, face.w, face.h));
            records.push_back(&face);
            by_index.push_back(&face);
        }
        track(detections, records, sizeof(FaceResult));
        for (const auto& t : trackers) {
            if (reports(*t)) {
                by_index[t->index]->id = static_cast<int32_t>(t->id);
            } else {
                FaceResult coasting;
                std::memcpy(&coasting, t->record, sizeof coasting);
                coasting.det_score = 0;
                coasting.id = static_cast<int32_t>(t->id);
                std::memcpy(t->record, &coasting, sizeof coasting);
                faces.push_back(coasting);
            }
        }
    }

    // Per frame for labelled 272-byte records: writes the track id and the
    // hit streak's low byte into each matched record; appends nothing.
    void track_records(std::list<SortLabeledRecord>& list)
    {
        next_frame();
        std::vector<Detection_lpr> detections;
        std::vector<const void*> records;
        std::vector<SortLabeledRecord*> by_index;
        int k = 0;
        for (SortLabeledRecord& r : list) {
            r.track_id = 0;
            detections.push_back(make_detection(k++, r.x, r.y, r.w, r.h));
            const void* end = std::memchr(r.label, 0, sizeof r.label);
            const size_t len = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - r.label) : sizeof r.label;
            detections.back().box.label.assign(r.label, len);
            records.push_back(&r);
            by_index.push_back(&r);
        }
        track(detections, records, sizeof(SortLabeledRecord));
        for (const auto& t : trackers) {
            if (reports(*t)) {
                by_index[t->index]->track_id = static_cast<int32_t>(t->id);
                by_index[t->index]->hit_streak = static_cast<uint8_t>(t->hit_streak);
            }
        }
    }

    // Drops every track; ids continue, so none is reused.
    void reset() { trackers.clear(); }

    int mode = 0;
    int max_age = 5;
    int min_hits = 0;
    double threshold = 0.5;
    uint32_t id_count = 0;
    uint32_t frame_count = 0;
    uint32_t max_frame = 0xFFFFFFFFu;
    uint32_t max_id = 0xFFFFFFFFu;
    std::vector<std::shared_ptr<KalmanTracker>> trackers;

private:
    void next_frame()
    {
        ++frame_count;
        if (frame_count >= max_frame)
            frame_count = 1;
    }

    bool reports(const KalmanTracker& t) const
    {
        return t.time_since_update == 0 &&
               (t.hit_streak >= min_hits || frame_count <= static_cast<uint32_t>(min_hits));
    }

    static Detection_lpr make_detection(int index, int x, int y, int w, int h)
    {
        Detection_lpr d;
        d.index = index;
        d.prob = 1.0;
        d.box = TrackBox(x + w / 2.0, y + h / 2.0, w, h);
        return d;
    }
};

#endif // SORT_H
