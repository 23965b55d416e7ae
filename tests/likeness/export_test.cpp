// libLikeness.so as a host binds it: only what the library exports.
#include <gtest/gtest.h>
#include <string.h>

#include <list>
#include <string>
#include <vector>

#include "img_decode.h"
#include "likeness_fixture.h"

namespace likeness_test {
namespace {

// The alignment template; the library keeps its own copy unexported.
const double face_template_112_points[10] = {38.2946, 73.5318, 56.0252, 41.5493, 70.7299,
                                             51.6963, 51.5014, 71.7366, 92.3655, 92.2041};

// Runs both roads through the exported interface only: the picture road on the decoded PNG, then
// the frame road on a blank 1920x1080 frame with one hand-placed face, and checks that each
// feature compared with itself scores exactly 100.
TEST(LikenessExports, HostDrivesPictureAndFrameRoadsAndCompares) {
    MatcherPtr m = InitialisedMatcher();
    ASSERT_NE(m, nullptr);
    // The type information of IFaceMatcherEx comes from the library.
    EXPECT_EQ(dynamic_cast<IFaceMatcherEx*>(m.get()), Ex(m));

    IMAGE_* photo = imread((std::string(ZV_SOURCE_DIR) + "/tests/data/astronaut.png").c_str());
    ASSERT_NE(photo, nullptr);
    Img_Packed image = {IMG_PACKED_RGB, photo->width, photo->height, photo->data};
    std::vector<uint8_t> picture = ResultBuffer(1);
    // Printed output is captured only to keep the run quiet, and the text is thrown away.
    testing::internal::CaptureStdout();
    const int found = m->ExtractFeature(&image, nullptr, AsResult(picture), int(picture.size()));
    testing::internal::GetCapturedStdout();
    free_img(photo);
    ASSERT_EQ(found, 1);
    const FaceFeature& f = Entry(picture, 0).feature;
    EXPECT_EQ(m->Compare(&f, &f), 100);
    float norm = 0;
    EXPECT_EQ(Ex(m)->GetFeatureNorm(&f, &norm), 0);
    // GetFeatureNorm must return the very float stored in the feature's trailer, compared bit for
    // bit rather than within a tolerance.
    EXPECT_EQ(norm, TrailerNorm(f));

    visage_models::YvuFrame frame(1920, 1080, 0);
    ASSERT_TRUE(frame.ok());
    FaceResult face;
    memset(&face, 0, sizeof face);
    face.x = 500;
    face.y = 300;
    face.w = 100;
    face.h = 120;
    for (int p = 0; p < 5; ++p) {
        // Landmarks sit at the square's origin (430, 240) plus 8 plus twice the template. For p =
        // 0 that gives 430 + 8 + int(76.5892) = 514 and 240 + 8 + int(103.3926) = 351.
        face.landmarks[p][0] = 430 + 8 + int(2 * face_template_112_points[p]);
        face.landmarks[p][1] = 240 + 8 + int(2 * face_template_112_points[p + 5]);
    }
    std::list<FaceResult> faces = {face};
    std::vector<uint8_t> frame_result = ResultBuffer(1);
    testing::internal::CaptureStdout();
    // The frame overload returns 0 unless the last face failed, so the header's entry count is
    // what shows the face was extracted.
    const int failed = Ex(m)->ExtractFeature(&frame.frame, &faces, AsResult(frame_result), unsigned(frame_result.size()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(AsResult(frame_result)->count, 1u);
    // The extractor squares the list's record in place. The centre x is 550, the side is 2 x 120 =
    // 240, so x becomes 550 - 120 = 430.
    EXPECT_EQ(faces.front().x, 430);
    const FaceFeature& g = Entry(frame_result, 0).feature;
    EXPECT_NEAR(Length(g), 1.0, 1e-5);
    EXPECT_EQ(m->Compare(&g, &g), 100);
}

} // namespace
} // namespace likeness_test
