// Face tracker: scenarios over consecutive frames.

#include "sort.h"

#include <gtest/gtest.h>

#include <cmath>

#include <cstring>
#include <ostream>

#include <string>
#include <vector>

namespace {

// A detection's left, top, width and height in pixels, which MakeFaces copies into FaceResult.
struct Box {
    int x, y, w, h;
};

// What a frame's list must hold after tracking: one entry per record, in order.
struct Out {
    // det_score is 90 for a face detected this frame and 0 for a track reported without a
    // detection. x is the reported left edge.
    int id;
    int det_score;
    int x;
};

struct Frame {
    std::vector<Box> faces;
    std::vector<Out> expected;
};

struct Scenario {
    const char* name;
    std::vector<Frame> frames;
};

void PrintTo(const Scenario& c, std::ostream* os)
{
    *os << c.name;
}

// The placeholder id of 77 means any other id the test sees came from the tracker.
std::list<FaceResult> MakeFaces(const std::vector<Box>& boxes)
{
    std::list<FaceResult> faces;
    for (const Box& b : boxes) {
        FaceResult f{};
        f.id = 77; // overwritten by the tracker
        f.x = b.x;
        f.y = b.y;
        f.w = b.w;
        f.h = b.h;
        f.det_score = 90;
        faces.push_back(f);
    }
    return faces;
}

class TrackerScenario : public ::testing::TestWithParam<Scenario> {};

// One SORT is carried through all frames. After each call the list must hold this frame's faces
// with their track ids, followed by tracks that got no detection, with det_score 0 and their last
// x.
TEST_P(TrackerScenario, GivesExpectedIdsAndCoastingRecords)
{
    SORT sort;
    int n = 0;
    for (const Frame& frame : GetParam().frames) {
        std::list<FaceResult> faces = MakeFaces(frame.faces);
        sort.track_faces(faces);
        ++n;
        ASSERT_EQ(faces.size(), frame.expected.size()) << "frame " << n;
        auto it = faces.begin();
        for (const Out& want : frame.expected) {
            EXPECT_EQ(it->id, want.id) << "frame " << n;
            EXPECT_EQ(it->det_score, want.det_score) << "frame " << n;
            EXPECT_EQ(it->x, want.x) << "frame " << n;
            ++it;
        }
    }
}

// The three boxes are far enough apart that none of them can match another's track.
const Box kA{100, 100, 40, 40}, kB{300, 100, 40, 40}, kC{500, 300, 60, 80};

// IdsKeptInListOrder shows that the output keeps input order and each face keeps its id when that
// order changes. In MovedTooFarStartsNewTrack the second step of 48 pixels is 1.2 widths and
// scores 48, under the 0.5 threshold, so id 2 is created and track 1 is reported at its last x of
// 140. With max_age 5, CoastsFiveFramesThenRemoved still reports both tracks after five empty
// frames and drops them at the sixth. Coasting tracks follow in creation order.
INSTANTIATE_TEST_SUITE_P(
    Frames, TrackerScenario,
    ::testing::Values(
        Scenario{"IdsKeptInListOrder",
                 {{{kA, kB, kC}, {{1, 90, 100}, {2, 90, 300}, {3, 90, 500}}},
                  {{kC, kA, kB}, {{3, 90, 500}, {1, 90, 100}, {2, 90, 300}}}}},
        // One width away scores 60 and matches; 1.2 widths more scores 48.
        Scenario{"MovedTooFarStartsNewTrack",
                 {{{kA}, {{1, 90, 100}}},
                  {{{140, 100, 40, 40}}, {{1, 90, 140}}},
                  {{{188, 100, 40, 40}}, {{2, 90, 188}, {1, 0, 140}}}}},
        Scenario{"TwiceTheWidthMatches", {{{kA}, {{1, 90, 100}}}, {{{80, 100, 80, 40}}, {{1, 90, 80}}}}},
        Scenario{"CoastsFiveFramesThenRemoved",
                 {{{kA, kB}, {{1, 90, 100}, {2, 90, 300}}},
                  {{}, {{1, 0, 100}, {2, 0, 300}}},
                  {{}, {{1, 0, 100}, {2, 0, 300}}},
                  {{}, {{1, 0, 100}, {2, 0, 300}}},
                  {{}, {{1, 0, 100}, {2, 0, 300}}},
                  {{}, {{1, 0, 100}, {2, 0, 300}}},
                  {{}, {}}}},
        Scenario{"CoastingTrackPicksUpAgain",
                 {{{kA, kB}, {{1, 90, 100}, {2, 90, 300}}},
                  {{kB}, {{2, 90, 300}, {1, 0, 100}}},
                  {{kA, kB}, {{1, 90, 100}, {2, 90, 300}}}}},
        Scenario{"ZeroSizeDetectionStartsNewTrack",
                 {{{kA}, {{1, 90, 100}}},
                  {{{100, 100, 0, 40}}, {{2, 90, 100}, {1, 0, 100}}},
                  {{{100, 100, 40, 0}}, {{3, 90, 100}, {1, 0, 100}, {2, 0, 100}}}}},
        // An inverted face starts a track with a negative size; a tiny face
        // beside it must not score thousands against it and take its id.
        Scenario{"InvertedTrackIsNeverMatched",
                 {{{{100, 100, -2, -2}}, {{1, 90, 100}}},
                  {{{98, 98, 1, 1}}, {{2, 90, 98}, {1, 0, 100}}}}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(TrackBox, SimilarityScores)
{
    const TrackBox track(120, 120, 40, 40);
    // Scores are similarity times 100, truncated. The same size one width away scores 60, 48
    // pixels away scores 48, twice the width at the same centre scores 60, and a zero or negative
    // detection size scores 0.
    auto score = [&](const TrackBox& d) { return static_cast<int>(d.similarity(track) * 100.0); };
    EXPECT_EQ(score(TrackBox(120, 120, 40, 40)), 100);
    EXPECT_EQ(score(TrackBox(160, 120, 40, 40)), 60);
    EXPECT_EQ(score(TrackBox(168, 120, 40, 40)), 48);
    EXPECT_EQ(score(TrackBox(120, 120, 80, 40)), 60);
    EXPECT_EQ(score(TrackBox(120, 120, 0, 40)), 0);
    EXPECT_EQ(score(TrackBox(120, 120, 40, 0)), 0);
    EXPECT_EQ(score(TrackBox(120, 120, -40, -40)), 0);
    EXPECT_EQ(TrackBox(0, 0, 0, 0).similarity(TrackBox(0, 0, 0, 0)), 0.0);
    EXPECT_EQ(TrackBox(120, 120, 40, 40).similarity(TrackBox(120, 120, -41, -41)), 0.0) << "inverted track";
    EXPECT_EQ(TrackBox(120, 120, 40, 40).similarity(TrackBox(120, 120, NAN, 40)), 0.0);
    // Tracks of width or height 0 against a positive detection: the formula
    // is defined, exp(-1.5) for one empty side, exp(-3) for both.
    struct ZeroCase {
        TrackBox track;
        double similarity;
        int score;
    } zero_cases[] = {
        {TrackBox(120, 120, 40, 0), std::exp(-1.5), 22},
        {TrackBox(120, 120, 0, 40), std::exp(-1.5), 22},
        {TrackBox(120, 120, 0, 0), std::exp(-3.0), 4},
        {TrackBox(140, 120, 40, 0), std::exp(-0.125) * std::exp(-1.5), 19},
    };
    for (const ZeroCase& c : zero_cases) {
        const double s = TrackBox(120, 120, 40, 40).similarity(c.track);
        EXPECT_DOUBLE_EQ(s, c.similarity) << c.track.cx << " " << c.track.w << "x" << c.track.h;
        EXPECT_EQ(static_cast<int>(s * 100.0), c.score);
    }
}

TEST(Sort, IdsWrapAfterTheLargestAndContinueAfterReset)
{
    SORT sort;
    // The counter holds the last id handed out, so the next track takes 0xFFFFFFFF, which reads
    // back as -1 through the int id.
    sort.id_count = 0xFFFFFFFEu;
    std::list<FaceResult> faces = MakeFaces({{0, 0, 40, 40}});
    sort.track_faces(faces);
    EXPECT_EQ(static_cast<uint32_t>(faces.front().id), 0xFFFFFFFFu);
    EXPECT_EQ(faces.front().id, -1);

    // The first face matches track -1, and the second is new and, with the counter wrapped, gets
    // 1.
    faces = MakeFaces({{0, 0, 40, 40}, {500, 500, 40, 40}});
    sort.track_faces(faces);
    EXPECT_EQ(faces.front().id, -1);
    EXPECT_EQ(faces.back().id, 1);

    // reset drops every track but keeps the counter. The next track therefore gets 2, and no
    // coasting record is left to report.
    sort.reset();
    EXPECT_TRUE(sort.trackers.empty());
    faces = MakeFaces({{0, 0, 40, 40}});
    sort.track_faces(faces);
    EXPECT_EQ(faces.size(), 1u) << "no coasting records after a reset";
    EXPECT_EQ(faces.front().id, 2) << "ids are not reused after a reset";
}

TEST(Sort, FrameCountWrapsToOne)
{
    SORT sort;
    // Each call advances the counter by one, but the step from 0xFFFFFFFE lands on 1, skipping
    // 0xFFFFFFFF and 0.
    sort.frame_count = 0xFFFFFFFDu;
    std::list<FaceResult> none;
    sort.track_faces(none);
    EXPECT_EQ(sort.frame_count, 0xFFFFFFFEu);
    sort.track_faces(none);
    EXPECT_EQ(sort.frame_count, 1u);
}

TEST(Sort, SecondConstructorAndDefaults)
{
    const SORT plain;
    EXPECT_EQ(plain.max_age, 5);
    EXPECT_EQ(plain.min_hits, 0);
    EXPECT_DOUBLE_EQ(plain.threshold, 0.5);
    // Passing 5 lowers the threshold to 0.1 and sets mode 5; passing 4 keeps 0.5.
    EXPECT_DOUBLE_EQ(SORT(5).threshold, 0.1);
    EXPECT_DOUBLE_EQ(SORT(4).threshold, 0.5);
    EXPECT_EQ(SORT(5).mode, 5);
}

TEST(Sort, AssociateListsUnmatchedInRowOrder)
{
    // Two detections, three tracks: detection 1 is far from everything, so it
    // and the tracks it was assigned (or left to padding) stay unmatched.
    std::vector<std::shared_ptr<KalmanTracker>> tracks;
    Detection_lpr d;
    for (double cx : {100.0, 300.0, 500.0}) {
        d.box = TrackBox(cx, 100, 40, 40);
        tracks.push_back(std::make_shared<KalmanTracker>(1, d));
    }
    std::vector<Detection_lpr> dets(2);
    dets[0].box = TrackBox(300, 100, 40, 40);
    dets[1].index = 1;
    dets[1].box = TrackBox(2000, 2000, 40, 40);
    const SORT::Association a = SORT::associate(dets, tracks, 0.5);
    ASSERT_EQ(a.matches.size(), 1u);
    // Matches are (detection, tracker) index pairs: detection 0 at x = 300 pairs with tracker 1.
    EXPECT_EQ(a.matches[0], std::make_pair(0, 1));
    EXPECT_EQ(a.unmatched_detections, std::vector<int>{1});
    EXPECT_EQ(a.unmatched_trackers.size(), 2u);

    // With no trackers, every detection is returned unmatched, in index order.
    const SORT::Association empty = SORT::associate(dets, {}, 0.5);
    EXPECT_EQ(empty.unmatched_detections, (std::vector<int>{0, 1}));
    EXPECT_TRUE(empty.matches.empty());
}

TEST(KalmanTracker, UpdateKeepsBoxHistory)
{
    Detection_lpr d;
    d.box = TrackBox(10, 30, 40, 20); // left -10 is raised to 0
    // A new tracker starts with no time since update and no hits. update() without a detection
    // adds one to time_since_update, while each update with a detection resets it, adds to
    // hit_streak and copies the detection's index.
    KalmanTracker t(9, d);
    EXPECT_EQ(t.time_since_update, 0);
    EXPECT_EQ(t.hit_streak, 0);
    t.update();
    EXPECT_EQ(t.time_since_update, 1);
    for (int i = 1; i <= 15; ++i) {
        d.index = i;
        t.update(d);
    }
    EXPECT_EQ(t.time_since_update, 0);
    EXPECT_EQ(t.hit_streak, 15);
    EXPECT_EQ(t.index, 15);
    EXPECT_EQ(t.history_pos, 0) << "15 updates go round the 15 entries";
    EXPECT_EQ(t.older_pos, 5);
    const int want[5] = {0, 20, 40, 20, 0};
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(t.history[0][k], want[k]);
}

TEST(Sort, TrackRecordsWritesIdsAndHitStreaks)
{
    SORT sort;
    // Two records 400 pixels apart, both labelled "car".
    std::list<SortLabeledRecord> list(2);
    int x = 0;
    for (SortLabeledRecord& r : list) {
        r = SortLabeledRecord{};
        std::snprintf(r.label, sizeof r.label, "%s", "car");
        r.x = x;
        r.y = 0;
        r.w = r.h = 50;
        x += 400;
    }
    // The first call creates trackers 1 and 2 and the second matches them, so each record carries
    // its tracker's id and a hit_streak of 1.
    sort.track_records(list);
    sort.track_records(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.front().track_id, 1);
    EXPECT_EQ(list.back().track_id, 2);
    EXPECT_EQ(list.front().hit_streak, 1) << "created in the first frame, matched in the second";
    EXPECT_EQ(sort.trackers[0]->box.label, "car");

    list.pop_back();
    // A label filling all 32 bytes without a terminator must still be copied into the tracker as
    // exactly 32 characters.
    std::memset(list.front().label, 'x', sizeof list.front().label); // no terminator
    sort.track_records(list);
    EXPECT_EQ(list.size(), 1u) << "no coasting records";
    EXPECT_EQ(sort.trackers[0]->box.label, std::string(32, 'x'));
}

TEST(Sort, CountCommonChars)
{
    // Characters are counted when they appear in both strings, whatever their positions.
    EXPECT_EQ(count_common_chars("abc", "cab"), 3);
    EXPECT_EQ(count_common_chars("abc", "xyz"), 0);
    EXPECT_EQ(count_common_chars("\xBE\xA9" "A", "x\xBE\xA9"), 1) << "a two-byte character counts once";
    EXPECT_EQ(count_common_chars("\xBE\xA9", "\xA9\xBE"), 0) << "bytes of two characters do not pair up";
}

} // namespace
