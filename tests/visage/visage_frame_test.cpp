// The frame call end to end: frames in media memory, the networks on the
// accelerator stand-in, FaceResult lists out.

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "mpp_testing.h"
#include "nnie_face_detector.h"
#include "nnie_testing.h"
#include "visage_fixture.h"
#include "zylnnie.h"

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
        EXPECT_NEAR(r.det_score, net[i].score * 100, 1); // the score passes through 12 fraction bits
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

} // namespace
} // namespace visage_test
