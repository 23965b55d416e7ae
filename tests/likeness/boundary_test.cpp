// What a careless host hands the extractor at its boundary: face boxes that
// lie outside the frame, and features that are not there.

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <list>
#include <string>
#include <vector>

#include "img_decode.h"
#include "likeness_fixture.h"
#include "warpaffine.h"

namespace likeness_test {
namespace {

using visage_models::YvuFrame;

// A face record whose landmarks sit where an aligned face of the box's
// square would have them, as the detector writes them on wide frames.
FaceResult Box(int x, int y, int w, int h) {
    FaceResult r = FaceRecord(9, x, y, w, h);
    const int side = w > h ? w : h;
    for (int p = 0; p < 5; ++p) {
        r.landmarks[p][0] = x + static_cast<int>(face_template_112[p] * side / 112);
        r.landmarks[p][1] = y + static_cast<int>(face_template_112[p + 5] * side / 112);
    }
    return r;
}

// Sets last error 4 with a buffer too small for two faces (so a last error
// read afterwards is the extraction's own), then extracts `faces` into room
// for one entry and returns the entry count.
unsigned CountAfterError4(const MatcherPtr& m, YvuFrame& frame, std::list<FaceResult>* faces) {
    std::vector<uint8_t> buf = ResultBuffer(1);
    std::list<FaceResult> two(2);
    Stdout([&] {
        Ex(m)->ExtractFeature(&frame.frame, &two, AsResult(buf), 16u);
        EXPECT_EQ(m->LastError(), 4);
        Ex(m)->ExtractFeature(&frame.frame, faces, AsResult(buf), unsigned(buf.size()));
    });
    return AsResult(buf)->count;
}

// A box with no pixel in the frame has no face to give, on any side: the
// landmark stage of narrow frames and the crop of wide ones both drop it
// with last error 103. The astronaut's face (175..275, 60..170 in the
// photograph) is painted against that side, so a box pulled back inside
// the frame would find a real face there.
TEST(FrameBoxes, BoxWhollyOutsideTheFrameIsDroppedOnEverySide) {
    const MatcherPtr m = InitialisedMatcher();
    struct Case {
        const char* side;
        int frame_w, frame_h;
        int paint_x, paint_y;
        FaceResult face;
    } cases[] = {
        {"left", 640, 480, -175, 100, Box(-250, 160, 100, 110)},
        {"above", 640, 480, 100, -60, Box(270, -250, 120, 110)},
        {"right", 640, 480, 365, 100, Box(790, 160, 100, 110)},
        {"below", 640, 480, 100, 310, Box(270, 630, 120, 110)},
        {"left of a wide frame", 1920, 1080, -175, 300, Box(-250, 360, 100, 110)},
        {"above a wide frame", 1920, 1080, 600, -60, Box(775, -250, 100, 110)},
        {"right of a wide frame", 1920, 1080, 1645, 300, Box(2000, 360, 100, 110)},
        {"below a wide frame", 1920, 1080, 600, 910, Box(775, 1200, 100, 110)},
    };
    IMAGE_* photo = imread((std::string(ZV_SOURCE_DIR) + "/tests/data/astronaut.png").c_str());
    ASSERT_TRUE(photo != nullptr && photo->data != nullptr && photo->channels == 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.side);
        YvuFrame frame(c.frame_w, c.frame_h, 0);
        ASSERT_TRUE(frame.ok());
        frame.Paint(photo->data, photo->width, photo->height, c.paint_x, c.paint_y);
        std::list<FaceResult> faces = {c.face};
        EXPECT_EQ(CountAfterError4(m, frame, &faces), 0u);
        EXPECT_EQ(m->LastError(), 103);
        if (c.frame_w < 1080) {
            EXPECT_TRUE(faces.empty()) << "the landmark stage accepted it";
        }
    }
    free_img(photo);
}

// Boxes whose sides run to the ends of the int range, as a careless host may
// pass them: each is dropped with last error 103, and no sum of its sides
// overflows on the way (the landmark stage's crop once added four clamped
// sides in an int).
TEST(FrameBoxes, BoxesAtTheEndsOfTheIntRangeAreDropped) {
    const MatcherPtr m = InitialisedMatcher();
    const FaceResult boxes[] = {
        FaceRecord(9, 10, INT_MIN, 10, INT_MAX), FaceRecord(9, INT_MIN, 10, INT_MAX, 10),
        FaceRecord(9, INT_MIN, INT_MIN, INT_MAX, INT_MAX), FaceRecord(9, INT_MAX, INT_MAX, INT_MAX, INT_MAX),
        FaceRecord(9, 100, 100, INT_MAX, 50), FaceRecord(9, 100, 100, 50, INT_MAX),
        FaceRecord(9, 0, 0, -100, -100),
    };
    for (const int frame_w : {640, 1920}) {
        YvuFrame frame(frame_w, frame_w == 640 ? 480 : 1080, 0);
        ASSERT_TRUE(frame.ok());
        for (const FaceResult& box : boxes) {
            SCOPED_TRACE(testing::Message() << frame_w << " wide, box " << box.x << "," << box.y << " " << box.w
                                            << "x" << box.h);
            std::list<FaceResult> faces = {box};
            EXPECT_EQ(CountAfterError4(m, frame, &faces), 0u);
            EXPECT_EQ(m->LastError(), 103);
        }
    }
}

TEST(FeatureBoundary, MissingFeaturesAreRefusedNotRead) {
    const MatcherPtr m(Create(IFaceMatcher::MODE_NNIE_DEFAULT));
    ASSERT_NE(m, nullptr);
    FaceFeature f;
    memset(&f, 0, sizeof f);
    f.feature[0] = 1.0f;
    f.trailer[6] = 0x2A;
    f.trailer[7] = FEATURE_MAGIC;
    const FaceFeature* pairs[][2] = {{nullptr, &f}, {&f, nullptr}, {nullptr, nullptr}};
    for (const auto& p : pairs) {
        int score = 0;
        EXPECT_EQ(Stdout([&] { score = m->Compare(p[0], p[1]); }), "");
        EXPECT_EQ(score, -1);
    }
    EXPECT_EQ(m->Compare(&f, &f), 100);

    float norm = 7.0f;
    EXPECT_EQ(Ex(m)->GetFeatureNorm(nullptr, &norm), -1);
    EXPECT_EQ(m->LastError(), 103);
    EXPECT_EQ(norm, 7.0f);
    MatcherPtr other(Create(IFaceMatcher::MODE_NNIE_DEFAULT));
    EXPECT_EQ(Ex(other)->GetFeatureNorm(&f, nullptr), -1);
    EXPECT_EQ(other->LastError(), 103);
}

} // namespace
} // namespace likeness_test
