// The two face libraries driven at once on two threads, as a host with a
// detector and a feature extractor does: both run their networks on the one
// accelerator under the shared lock, beside each other's process-wide state.

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "img_decode.h"
#include "likeness_fixture.h"
#include "visage_fixture.h"

namespace {

TEST(FaceLibrariesThreads, DetectorAndExtractorOnTwoThreads)
{
    constexpr int kCalls = 4;
    const visage_test::DetectorPtr detector = visage_test::NewDetector();
    ASSERT_NE(detector, nullptr);
    const likeness_test::MatcherPtr matcher = likeness_test::InitialisedMatcher();
    ASSERT_NE(matcher, nullptr);

    // Frames built up front: the frame helper allocates media memory.
    std::vector<std::unique_ptr<visage_models::YvuFrame>> frames;
    const uint64_t start = visage_test::FreshPts();
    for (int i = 0; i < kCalls; ++i)
        frames.push_back(std::make_unique<visage_models::YvuFrame>(960, 540, start + 100000 * uint64_t(i)));
    visage_models::YvuFrame narrow(960, 540, 0);
    IMAGE_* photo = imread((std::string(ZV_SOURCE_DIR) + "/tests/data/astronaut.png").c_str());
    ASSERT_TRUE(photo != nullptr && photo->data != nullptr && photo->channels == 3);
    narrow.Paint(photo->data, photo->width, photo->height, 200, 0); // its face at (375..475, 60..170)
    free_img(photo);

    std::atomic<int> detections{0}, features{0};
    testing::internal::CaptureStdout();
    std::thread detecting([&] {
        for (int i = 0; i < kCalls; ++i) {
            std::list<FaceResult> faces;
            if (visage_test::Ex(detector)->DoDetect(&frames[size_t(i)]->frame, 0, faces) == 30)
                ++detections;
        }
    });
    std::thread extracting([&] {
        for (int i = 0; i < kCalls; ++i) {
            FaceResult face = {};
            face.x = 375;
            face.y = 60;
            face.w = 100;
            face.h = 110;
            std::list<FaceResult> faces = {face};
            std::vector<uint8_t> buf = likeness_test::ResultBuffer(1);
            if (likeness_test::Ex(matcher)->ExtractFeature(&narrow.frame, &faces, likeness_test::AsResult(buf),
                                                           unsigned(buf.size())) == 0 &&
                likeness_test::AsResult(buf)->count == 1)
                ++features;
        }
    });
    detecting.join();
    extracting.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(detections.load(), kCalls) << "frames 100 ms apart are each detected";
    EXPECT_EQ(features.load(), kCalls);
}

} // namespace
