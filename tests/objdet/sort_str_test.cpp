// The object tracker on hand-made detection results.

#include <gtest/gtest.h>

#include <vector>

#include "sort_str.h"

namespace {

// Tests the SORT_STR tracker by building ImageResult values from plain boxes and passing them to
// track one step at a time. Each test then reads back track_id and old_box on the records, along
// with the tracker's trackers, frame_count and id_count. Some tests call the static
// copy_ImageResult_to_Detection, score and associate directly, so the matching rule can be checked
// on its own. Every test makes its own SORT_STR, so no tracker state passes from one test to
// another.
struct Box {
    int x, y, w, h;
};

// Works for any record type with x, y, w, h and score fields; the fixed score of 80 keeps the
// score out of every test's outcome.
template <typename R>
R record(Box b)
{
    R r;
    r.x = b.x;
    r.y = b.y;
    r.w = b.w;
    r.h = b.h;
    r.score = 80;
    return r;
}

// Cars and bikes default to empty, so result({...}) gives a persons-only frame.
ImageResult result(std::vector<Box> persons, std::vector<Box> cars = {}, std::vector<Box> bikes = {})
{
    ImageResult r;
    for (Box b : persons)
        r.persons.push_back(record<PersonResult>(b));
    for (Box b : cars)
        r.cars.push_back(record<CarResult>(b));
    for (Box b : bikes)
        r.bikes.push_back(record<BikeResult>(b));
    return r;
}

// Besides the four box fields, the reserved field of old_box must be zero.
void expect_old_box(const DetResult& r, Box b)
{
    EXPECT_EQ(r.old_box.x, b.x);
    EXPECT_EQ(r.old_box.y, b.y);
    EXPECT_EQ(r.old_box.w, b.w);
    EXPECT_EQ(r.old_box.h, b.h);
    EXPECT_EQ(r.old_box.reserved, 0);
}

TEST(SortStr, FirstResultNumbersPersonsThenCarsThenBikes)
{
    SORT_STR t;
    ImageResult r = result({{10, 20, 30, 60}, {300, 40, 20, 50}}, {{600, 400, 200, 100}}, {{900, 500, 40, 40}});
    r.persons[0].track_id = 99;  // cleared before the step
    t.track(r);
    EXPECT_EQ(r.persons[0].track_id, 1);
    EXPECT_EQ(r.persons[1].track_id, 2);
    EXPECT_EQ(r.cars[0].track_id, 3);
    EXPECT_EQ(r.bikes[0].track_id, 4);
    expect_old_box(r.persons[0], {10, 20, 30, 60});
    expect_old_box(r.cars[0], {600, 400, 200, 100});
    // One track call counts as one step, and four new tracks used four ids.
    EXPECT_EQ(t.frame_count, 1u);
    EXPECT_EQ(t.id_count, 4u);
}

TEST(SortStr, UnmatchedTracksSurviveFiveStepsAndGoInTheSixth)
{
    SORT_STR t;
    ImageResult first = result({{10, 20, 30, 60}, {300, 40, 20, 50}}, {{600, 400, 200, 100}});
    t.track(first);
    for (int step = 1; step <= 5; ++step) {
        ImageResult empty;
        t.track(empty);
        EXPECT_TRUE(empty.persons.empty() && empty.cars.empty() && empty.bikes.empty());
        ASSERT_EQ(t.trackers.size(), 3u) << "step " << step;
    }
    ImageResult empty;
    t.track(empty);
    EXPECT_TRUE(t.trackers.empty());
    // A detection at the old place now starts a new track.
    ImageResult again = result({{10, 20, 30, 60}});
    t.track(again);
    // Ids carry on from the three earlier tracks, so dropped tracks do not free their ids.
    EXPECT_EQ(again.persons[0].track_id, 4);
}

TEST(SortStr, ClassesAreNotKeptApart)
{
    SORT_STR t;
    ImageResult a = result({{100, 100, 50, 100}});
    t.track(a);
    ImageResult b = result({}, {{102, 100, 50, 100}});
    t.track(b);
    // A car two pixels from the earlier person takes over the person's id.
    EXPECT_EQ(b.cars[0].track_id, a.persons[0].track_id);
}

TEST(SortStr, MatchNeedsScoreOfFifty)
{
    struct Case {
        Box moved;
        int score;
        bool same_track;
    } cases[] = {
        {{150, 100, 50, 100}, 60, true},   // moved by exactly its width
        {{160, 100, 50, 100}, 48, false},  // by 1.2 widths
        {{100, 100, 0, 100}, 0, false},    // no width
        {{100, 100, 50, 0}, 0, false},     // no height
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.score);
        SORT_STR t;
        ImageResult a = result({{100, 100, 50, 100}});
        t.track(a);
        ImageResult b = result({c.moved});
        std::vector<Detection_STR> dets;
        std::vector<DetResult*> recs;
        SORT_STR::copy_ImageResult_to_Detection(b, dets, recs);
        // The score is taken before the second step, against the only track; 60 keeps the id,
        // while 48 and the zero-sized boxes give a new one.
        EXPECT_EQ(SORT_STR::score(dets[0], *t.trackers[0]), c.score);
        t.track(b);
        EXPECT_EQ(b.persons[0].track_id == a.persons[0].track_id, c.same_track);
    }
}

TEST(SortStr, ZeroSizedTrackScoresZero)
{
    SORT_STR t;
    ImageResult a = result({{100, 100, 0, 0}});
    t.track(a);
    ImageResult b = result({{100, 100, 0, 0}});
    t.track(b);
    EXPECT_EQ(a.persons[0].track_id, 1);
    EXPECT_EQ(b.persons[0].track_id, 2);
}

TEST(SortStr, OldBoxIsTheBoxOfTwentyMatchingUpdatesBack)
{
    SORT_STR t;
    // Creation (update 0) at x = 100; update k at x = 100 + k.
    for (int k = 0; k <= 22; ++k) {
        ImageResult r = result({{100 + k, 50, 40, 80}});
        t.track(r);
        ASSERT_EQ(r.persons[0].track_id, 1);
        // For k = 21 the expected x is 101, and for k = 22 it is 102; up to k = 20 it stays at the
        // creation box's 100.
        const int expected_x = k <= 20 ? 100 : 100 + k - 20;
        ASSERT_EQ(r.persons[0].old_box.x, expected_x) << "update " << k;
    }
    EXPECT_EQ(t.trackers[0]->trajectory.size(), 2u);
}

TEST(SortStr, NegativeCornerClipsToZeroInTheHistory)
{
    SORT_STR t;
    ImageResult r = result({{-10, -4, 40, 80}});
    t.track(r);
    expect_old_box(r.persons[0], {0, 0, 40, 80});
}

TEST(SortStr, IdsAndStepCountWrapAndSurviveReset)
{
    SORT_STR t;
    // Starting near the top of uint32_t shows how ids and the step count behave when they wrap.
    t.id_count = 0xFFFFFFFEu;
    t.frame_count = 0xFFFFFFFDu;
    ImageResult a = result({{10, 10, 20, 20}, {500, 10, 20, 20}});
    t.track(a);
    EXPECT_EQ(static_cast<uint32_t>(a.persons[0].track_id), 0xFFFFFFFFu);
    EXPECT_EQ(a.persons[1].track_id, 1);
    EXPECT_EQ(t.frame_count, 0xFFFFFFFEu);
    t.reset();
    EXPECT_TRUE(t.trackers.empty());
    ImageResult b = result({{10, 10, 20, 20}});
    t.track(b);
    // After reset the id counter goes on from where it wrapped, while frame_count starts again
    // from zero and reads 1 after this step.
    EXPECT_EQ(b.persons[0].track_id, 2);
    EXPECT_EQ(t.frame_count, 1u);
}

TEST(SortStr, AssociationWithoutTracksLeavesEveryDetectionUnmatched)
{
    std::vector<Detection_STR> dets(3);
    // With no tracks there is nothing to match, so each index comes back as unmatched, in order.
    const SORT_STR::Association a = SORT_STR::associate(dets, {}, 0.5);
    EXPECT_EQ(a.unmatched_detections, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(a.matches.empty() && a.unmatched_trackers.empty());
}

} // namespace
