// The frame call end to end: frames in media memory, the networks on the
// accelerator stand-in, FaceResult lists out.

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mpp_testing.h"
#include "nnie_face_detector.h"
#include "nnie_testing.h"
#include "visage_fixture.h"
#include "zylnnie.h"
#include "zylnnie_testing.h"

namespace visage_test {
namespace {

using FramePipeline = WithKeeper;

std::vector<FaceResult> AsVector(const std::list<FaceResult>& l)
{
    return std::vector<FaceResult>(l.begin(), l.end());
}

// Kept first in this file: the process has seen no frame yet, and a first
// frame with a small time stamp must still be detected.
TEST_F(FramePipeline, FirstFrameOfTheProcessIsDetected)
{
    YvuFrame frame(960, 540, 10000);
    ASSERT_TRUE(frame.ok());
    const uint64_t before = nnie_testing::TotalForwardCount();
    const auto faces = Detect(keeper(), frame);
    EXPECT_EQ(nnie_testing::TotalForwardCount() - before, 1u);
    EXPECT_EQ(faces.size(), 30u); // 32 decoded, cut to 30
}

TEST_F(FramePipeline, NarrowFrameGivesTheDecodedBoxesWithoutLandmarkStages)
{
    YvuFrame frame(960, 540, FreshPts());
    const uint64_t before = nnie_testing::TotalForwardCount();
    const auto faces = AsVector(Detect(keeper(), frame));
    EXPECT_EQ(nnie_testing::TotalForwardCount() - before, 1u);
    ASSERT_EQ(faces.size(), 30u);
    const std::vector<NetFace> net = NetFaces();
    for (size_t i = 0; i < faces.size(); ++i) {
        SCOPED_TRACE(i);
        const FaceResult& r = faces[i];
        EXPECT_EQ(r.id, int(i));
        // Scale 3; the decoder's corners are whole network pixels.
        EXPECT_NEAR(r.x, net[i].x1 * 3, 4);
        EXPECT_NEAR(r.y, net[i].y1 * 3, 4);
        EXPECT_NEAR(r.x + r.w, net[i].x2 * 3, 4);
        EXPECT_NEAR(r.y + r.h, net[i].y2 * 3, 4);
        // The score passes through 12 fraction bits: 0.9 arrives as 3686 / 4096, 89.99 percent.
        const long q12 = std::lround(double(net[i].score) * 4096);
        EXPECT_EQ(r.det_score, q12 * 100 / 4096);
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(r.landmarks[k][0] | r.landmarks[k][1], 0);
        EXPECT_EQ(r.pose_score, 0);
        EXPECT_EQ(r.eye_distance, 0);
    }
}

TEST_F(FramePipeline, AstronautLandmarksLandOnTheFace)
{
    // Where the trained cascade puts the landmarks on the photograph itself.
    Picture photo("astronaut.png");
    ASSERT_TRUE(photo.ok());
    Img_Packed packed = {IMG_PACKED_RGB, photo.img->width, photo.img->height, photo.img->data};
    FaceResult cpu;
    ASSERT_EQ(Ex(keeper())->DoDetectLargestFace(&packed, nullptr, &cpu), 1);

    auto frame = AstronautFrame(FreshPts());
    const uint64_t before = nnie_testing::TotalForwardCount();
    const auto faces = AsVector(Detect(keeper(), *frame));
    // Detection, then two batches (16 + 16 crops) of each landmark network.
    EXPECT_EQ(nnie_testing::TotalForwardCount() - before, 5u);
    ASSERT_EQ(faces.size(), 1u) << "only the astronaut passes the O-Net";
    const FaceResult& r = faces[0];
    EXPECT_EQ(r.id, 0);
    EXPECT_EQ(r.w, r.h) << "squared";
    EXPECT_GT(r.det_score, 80);
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(r.landmarks[k][0], cpu.landmarks[k][0] + kPhotoX, 8);
        EXPECT_NEAR(r.landmarks[k][1], cpu.landmarks[k][1] + kPhotoY, 8);
    }
    EXPECT_LT(r.landmarks[0][0], r.landmarks[1][0]);
    EXPECT_LT(r.landmarks[3][0], r.landmarks[4][0]);
    EXPECT_GT(r.landmarks[3][1], r.landmarks[2][1]);
    EXPECT_EQ(r.eye_distance, 0) << "off by default";
    // The landmark-score network answers the crop's mean brightness.
    EXPECT_GT(r.pose_score, 10);
    EXPECT_LT(r.pose_score, 90);
    EXPECT_FLOAT_EQ(r.size_pose_score, SizePoseScore(r.w, r.pose_score));
}

// Forwards of each frame of a sequence whose time stamps follow `gaps`.
TEST_F(FramePipeline, CloseFramesReuseEveryOtherDetection)
{
    struct Case {
        const char* what;
        int w, h;
        std::vector<uint64_t> gaps;       // microseconds before each frame after the first
        std::vector<uint64_t> forwards;   // per frame, the first included
    };
    const Case cases[] = {
        {"40 ms apart, narrow", 960, 540, {40000, 40000, 40000}, {1, 0, 1, 0}},
        {"50 ms apart, narrow", 960, 540, {50000, 50000}, {1, 1, 1}},
        {"44999 us is still close", 960, 540, {44999, 45000}, {1, 0, 1}},
        {"time going back detects", 960, 540, {uint64_t(-1000)}, {1, 1}},
        // Reused wide frames still run both landmark stages (two batches each).
        {"40 ms apart, 1920x1080", 1920, 1080, {40000}, {5, 4}},
        {"50 ms apart, 1280x720 (wide enough)", 1280, 720, {50000}, {5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t pts = FreshPts();
        std::vector<FaceResult> first;
        for (size_t i = 0; i < c.forwards.size(); ++i) {
            if (i > 0)
                pts += c.gaps[i - 1];
            YvuFrame frame(c.w, c.h, pts);
            const uint64_t before = nnie_testing::TotalForwardCount();
            const auto faces = AsVector(Detect(keeper(), frame));
            EXPECT_EQ(nnie_testing::TotalForwardCount() - before, c.forwards[i]) << "frame " << i;
            if (i == 0)
                first = faces;
            ASSERT_EQ(faces.size(), first.size()) << "frame " << i;
            for (size_t k = 0; k < faces.size(); ++k)
                EXPECT_EQ(std::memcmp(&faces[k], &first[k], sizeof(FaceResult)), 0) << "frame " << i;
        }
    }
}

TEST_F(FramePipeline, FrameOfTheNetworkSizeIsConvertedStraightIn)
{
    struct Case {
        int w, h;
        float sx, sy;
    };
    // 320x240 has the width but not the height: it is scaled like any other frame.
    const Case cases[] = {{320, 180, 1, 1}, {320, 240, 1, 240.f / 180}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.h);
        YvuFrame frame(c.w, c.h, FreshPts());
        const auto faces = AsVector(Detect(keeper(), frame));
        ASSERT_EQ(faces.size(), 30u);
        const NetFace f = NetFaces()[5];
        EXPECT_NEAR(faces[5].x, f.x1 * c.sx, 1.5);
        EXPECT_NEAR(faces[5].y, f.y1 * c.sy, 1.5 * c.sy);
        EXPECT_NEAR(faces[5].x + faces[5].w, f.x2 * c.sx, 1.5);
        EXPECT_NEAR(faces[5].y + faces[5].h, f.y2 * c.sy, 1.5 * c.sy);
    }
}

TEST_F(FramePipeline, FrameThatCannotBeConvertedGivesNoFaces)
{
    uint64_t pts = FreshPts();
    YvuFrame good(960, 540, pts);
    ASSERT_EQ(Detect(keeper(), good).size(), 30u);
    // Due for reuse, but it cannot be converted: the previous faces do not describe it.
    YvuFrame bad(960, 540, pts + 40000);
    bad.frame.u64VirAddr[0] = 0;
    EXPECT_TRUE(Detect(keeper(), bad).empty());
    YvuFrame too_big(4096, 2160, pts + 80000);
    EXPECT_TRUE(Detect(keeper(), too_big).empty());
}

// The support library promises no check of a frame against the blob's media
// memory: with the stand-in's own check out of the way, the detector alone
// must keep larger frames out of its input blob.
TEST_F(FramePipeline, FramesLargerThanTheInputRoomAreRefusedBeforeConversion)
{
    struct SkipRoomCheck {
        SkipRoomCheck() { zylnnie_testing::SkipFrameRoomCheck(true); }
        ~SkipRoomCheck() { zylnnie_testing::SkipFrameRoomCheck(false); }
    } skip;
    uint64_t pts = FreshPts();
    for (const auto& [w, h] : {std::pair<int, int>{2560, 1440}, {1920, 1090}, {1096, 1920}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        YvuFrame frame(w, h, pts += 100000);
        const uint64_t converted = zylnnie_testing::ConvertedFrames();
        EXPECT_TRUE(Detect(keeper(), frame).empty());
        EXPECT_EQ(keeper()->LastError(), 100);
        EXPECT_EQ(zylnnie_testing::ConvertedFrames(), converted) << "the frame reached the conversion";
    }
    const auto fits = AstronautFrame(pts += 100000);
    const uint64_t converted = zylnnie_testing::ConvertedFrames();
    EXPECT_EQ(Detect(keeper(), *fits).size(), 1u);
    EXPECT_GT(zylnnie_testing::ConvertedFrames(), converted);
}

std::string Captured(const std::function<void()>& run)
{
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
}

TEST_F(FramePipeline, PortraitFramesSwitchToThePatchedModelAndBack)
{
    const DetectorPtr d = NewDetector();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(Ex(d)->EnableTracker(1), 0);
    struct Step {
        int w, h;
        size_t faces;
        bool switches;
    };
    // Narrow frames keep the landmark stages out; square counts as portrait.
    const Step steps[] = {{960, 540, 30, false}, {540, 960, 2, true}, {540, 960, 2, false},
                          {540, 540, 2, false},  {960, 540, 30, true}};
    uint64_t pts = FreshPts();
    std::string log;
    int last_id = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
        pts += 100000;
        YvuFrame frame(s.w, s.h, pts);
        std::vector<FaceResult> faces;
        const std::string out = Captured([&] { faces = AsVector(Detect(d, frame)); });
        log += out;
        EXPECT_EQ(Occurrences(out, "hallway mode change detected!!!"), s.switches ? 1u : 0u);
        // The tracker restarts at a switch: the faces of the new mode get new ids.
        ASSERT_GE(faces.size(), s.faces);
        faces.resize(s.faces);
        if (s.switches) {
            EXPECT_GT(faces[0].id, last_id);
        }
        last_id = std::max(last_id, faces.back().id);
        if (s.faces == 2) {
            // The hallway model's faces, scaled by 3 from 180x320.
            const std::vector<NetFace> hall = HallwayFaces();
            EXPECT_NEAR(faces[0].x, hall[0].x1 * 3, 4);
            EXPECT_NEAR(faces[0].y, hall[0].y1 * s.h / 320.f, 4);
            EXPECT_EQ(NNIEModelUsers(SFD_MODEL_DETECT, 1), 1);
        }
    }
    EXPECT_EQ(Occurrences(log, "[hallway]switch normal mode to hallway mode!!!"), 1u);
    EXPECT_EQ(Occurrences(log, "[normal]switch hallway mode to normal mode!!!"), 1u);
    EXPECT_EQ(Occurrences(log, "---000model init path_name:"), 1u) << "the normal model is still the keeper's";
    EXPECT_EQ(NNIEModelUsers(SFD_MODEL_DETECT, 1), 0) << "the hallway model went with its last user";
}

TEST_F(FramePipeline, FailedSwitchRefusesFramesAndIsTriedAgain)
{
    const DetectorPtr d = NewDetector();
    ASSERT_NE(d, nullptr);
    uint64_t pts = FreshPts();
    YvuFrame portrait(540, 960, pts);
    // The hallway model's file cannot be read into media memory.
    mpp_testing::FailNthMmzAlloc(1, HI_ERR_SVP_NNIE_NOMEM);
    EXPECT_TRUE(Detect(d, portrait).empty());
    mpp_testing::FailNthMmzAlloc(0, 0);
    EXPECT_EQ(d->LastError(), 2) << "a frame lost to a failed switch reads as no face";
    const uint64_t before = nnie_testing::TotalForwardCount();
    portrait.frame.u64PTS += 100000;
    EXPECT_EQ(Detect(d, portrait).size(), 2u);
    EXPECT_EQ(nnie_testing::TotalForwardCount() - before, 1u);
}

// Every media-memory allocation of a switch to portrait fails in turn (the
// hallway model kept loaded by another detector): the frame gives the clean
// faces, or none with last error 2; the next frame switches, nothing leaks.
TEST_F(FramePipeline, EveryAllocationOfASwitchFailingIsReported)
{
    uint64_t pts = FreshPts();
    YvuFrame landscape(960, 540, pts), portrait(540, 960, pts);
    const DetectorPtr hallway_keeper = NewDetector();
    ASSERT_NE(hallway_keeper, nullptr);
    ASSERT_EQ(Detect(hallway_keeper, portrait).size(), 2u);
    const size_t blocks = mpp_testing::LiveBlockCount();
    unsigned failures = 0;
    for (unsigned n = 1;; ++n) {
        SCOPED_TRACE(n);
        ASSERT_LT(n, 100u);
        const DetectorPtr d = NewDetector();
        ASSERT_NE(d, nullptr);
        landscape.frame.u64PTS = pts += 100000;
        ASSERT_EQ(Detect(d, landscape).size(), 30u);
        portrait.frame.u64PTS = pts += 100000;
        mpp_testing::FailNthMmzAlloc(n, HI_ERR_SVP_NNIE_NOMEM);
        const std::list<FaceResult> faces = Detect(d, portrait);
        mpp_testing::FailNthMmzAlloc(0, 0);
        if (faces.size() == 2u) {
            EXPECT_EQ(d->LastError(), 0);
            break;
        }
        ++failures;
        EXPECT_TRUE(faces.empty());
        EXPECT_EQ(d->LastError(), 2) << "a frame lost to a failed switch reads as no face";
        EXPECT_EQ(NNIEModelUsers(SFD_MODEL_DETECT, 1), 1);
        portrait.frame.u64PTS = pts += 100000;
        EXPECT_EQ(Detect(d, portrait).size(), 2u);
    }
    EXPECT_GT(failures, 1u);
    EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks) << mpp_testing::LeakReport();
    EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
}

TEST_F(FramePipeline, TrackerKeepsIdsCoastsAndIsCut)
{
    const DetectorPtr d = NewDetector();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(Ex(d)->EnableTracker(1), 0);
    uint64_t pts = FreshPts();
    auto step = [&] {
        pts += 100000;
        YvuFrame frame(960, 540, pts);
        return AsVector(Detect(d, frame));
    };
    for (int round = 0; round < 2; ++round) {
        const auto faces = step();
        ASSERT_EQ(faces.size(), 30u);
        for (size_t i = 0; i < faces.size(); ++i)
            EXPECT_EQ(faces[i].id, int(i) + 1) << "round " << round;
    }
    // A frame whose detection fails: every track coasts with its last record.
    nnie_testing::FailNthForward(1, HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
    const auto coasting = step();
    ASSERT_EQ(coasting.size(), 30u);
    for (size_t i = 0; i < coasting.size(); ++i) {
        EXPECT_EQ(coasting[i].id, int(i) + 1);
        EXPECT_EQ(coasting[i].det_score, 0);
        EXPECT_GT(coasting[i].w, 0);
    }
    EXPECT_EQ(step()[0].id, 1) << "the faces return to their tracks";
    ASSERT_EQ(Ex(d)->TrackReset(0), 0);
    EXPECT_EQ(step()[0].id, 33) << "ids go on after a reset";
    ASSERT_EQ(Ex(d)->EnableTracker(0), 0);
    EXPECT_EQ(step()[3].id, 3);
}

TEST_F(FramePipeline, QueriesThatDoNotFinishAreWaitedForWithABound)
{
    struct Case {
        const char* what;
        unsigned not_finished;
        size_t faces;
    };
    const Case cases[] = {
        {"two answers", 2, 30},
        {"more than three answers", 40, 30},
        {"never finishes", 1000000000u, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        YvuFrame frame(960, 540, FreshPts());
        nnie_testing::QueryNotFinished(c.not_finished);
        EXPECT_EQ(Detect(keeper(), frame).size(), c.faces);
        nnie_testing::ResetNnieFaults();
        ASSERT_EQ(pthread_mutex_trylock(&nnie0_mutex), 0) << "the lock is free again";
        pthread_mutex_unlock(&nnie0_mutex);
    }
}

TEST_F(FramePipeline, FailedForwardLeavesNothingToReuse)
{
    uint64_t pts = FreshPts();
    YvuFrame frame(960, 540, pts);
    nnie_testing::FailNthForward(1, HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
    EXPECT_TRUE(Detect(keeper(), frame).empty());
    frame.frame.u64PTS = pts + 40000; // reuses the failed frame's (empty) result
    EXPECT_TRUE(Detect(keeper(), frame).empty());
    frame.frame.u64PTS = pts + 80000;
    EXPECT_EQ(Detect(keeper(), frame).size(), 30u);
}

} // namespace
} // namespace visage_test
