// The cascade with its built-in networks on real photographs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "mtcnn_probe.h"

namespace {

struct Rect {
    int x1, y1, x2, y2;
};

struct Photo {
    const char* file;
    Rect face; // hand-measured outline of the one face
};

// Both pictures hold one frontal face.
const Photo kPhotos[] = {
    {"astronaut.png", {175, 60, 275, 170}},
    {"grace_hopper.jpg", {150, 105, 375, 335}},
};

// The settings the face libraries use for a picture of this size.
void ConfigureLikeCallers(MTCNN& mtcnn, const ncnn::Mat& picture)
{
    mtcnn.UsePictureSettings(picture.w, picture.h);
}

float Iou(const Bbox& b, const Rect& r)
{
    const float iw = float(std::max(0, std::min(b.x2, r.x2) - std::max(b.x1, r.x1)));
    const float ih = float(std::max(0, std::min(b.y2, r.y2) - std::max(b.y1, r.y1)));
    const float inter = iw * ih;
    const float area_r = float(r.x2 - r.x1) * float(r.y2 - r.y1);
    return inter / (b.area + area_r - inter);
}

// Eyes above the nose above the mouth, left before right, all inside the face.
void ExpectFaceLandmarks(const Bbox& b, const Rect& face)
{
    const float* x = b.landmarks;
    const float* y = b.landmarks + 5;
    for (int k = 0; k < 5; ++k) {
        EXPECT_GT(x[k], face.x1) << "landmark " << k;
        EXPECT_LT(x[k], face.x2) << "landmark " << k;
        EXPECT_GT(y[k], face.y1) << "landmark " << k;
        EXPECT_LT(y[k], face.y2) << "landmark " << k;
    }
    EXPECT_LT(x[0], x[1]); // left eye, right eye
    EXPECT_LT(x[3], x[4]); // left, right mouth corner
    EXPECT_GT(x[2], x[0]); // nose between the eyes
    EXPECT_LT(x[2], x[1]);
    EXPECT_LT(std::max(y[0], y[1]), y[2]); // eyes above the nose
    EXPECT_LT(y[2], std::min(y[3], y[4])); // nose above the mouth
    // The two eyes sit on one level, roughly a third of the face apart.
    const float face_w = float(face.x2 - face.x1);
    EXPECT_LT(std::abs(y[0] - y[1]), 0.15f * face_w);
    EXPECT_GT(x[1] - x[0], 0.2f * face_w);
}

class PhotoTest : public ::testing::TestWithParam<Photo> {
protected:
    void SetUp() override
    {
        picture = LoadPicture(photo.file);
        ASSERT_FALSE(picture.empty()) << photo.file;
        ConfigureLikeCallers(mtcnn, picture);
    }

    const Photo& photo = GetParam();
    ncnn::Mat picture;
    MTCNN mtcnn;
};

TEST_P(PhotoTest, LargestFaceIsTheFaceWithItsLandmarks)
{
    Bbox face;
    mtcnn.DetectLargestFace(picture, &face);
    EXPECT_GT(face.score, 0.9f);
    EXPECT_GT(Iou(face, photo.face), 0.5f) << face.x1 << "," << face.y1 << " " << face.x2 << "," << face.y2;
    ExpectFaceLandmarks(face, photo.face);
}

TEST_P(PhotoTest, ByScaleFindsTheOneFaceAndBlanksIt)
{
    std::vector<Bbox> faces;
    mtcnn.DetectByScale(picture, faces);
    ASSERT_EQ(faces.size(), 1u);
    const Bbox& f = faces[0];
    EXPECT_GT(Iou(f, photo.face), 0.5f) << f.x1 << "," << f.y1 << " " << f.x2 << "," << f.y2;
    ExpectFaceLandmarks(f, photo.face);

    // The face is blanked in the caller's picture, which the cascade shares.
    ASSERT_GE(f.x1, 0);
    ASSERT_LE(f.x2, picture.w);
    ASSERT_LE(f.y2, picture.h);
    for (int q = 0; q < picture.c; ++q) {
        const ncnn::Mat plane = picture.channel(q);
        for (int yy = f.y1; yy < f.y2; ++yy)
            for (int xx = f.x1; xx < f.x2; ++xx)
                ASSERT_EQ(plane.row(yy)[xx], 0.f) << "channel " << q << " at " << xx << "," << yy;
    }
    // A second search on the blanked picture finds nothing more.
    std::vector<Bbox> again;
    mtcnn.DetectByScale(picture, again);
    EXPECT_TRUE(again.empty());
}

INSTANTIATE_TEST_SUITE_P(Photos, PhotoTest, ::testing::ValuesIn(kPhotos),
                         [](const ::testing::TestParamInfo<Photo>& info) {
                             return std::string(info.param.file).substr(0, std::string(info.param.file).find('.'));
                         });

// A picture made of smooth shades and stripes, without anything face-like.
ncnn::Mat FacelessPicture(int w, int h)
{
    ncnn::Mat m(w, h, 3);
    for (int q = 0; q < 3; ++q) {
        ncnn::Mat plane = m.channel(q);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                plane.row(y)[x] = float((x * (q + 1) + y * 2 + ((x / 40 + y / 40) % 2) * 60) % 256);
    }
    return m;
}

// The rows of a photograph below its face.
ncnn::Mat BelowTheFace(const Photo& photo)
{
    const ncnn::Mat full = LoadPicture(photo.file);
    ncnn::Mat crop;
    ncnn::copy_cut_border(full, crop, photo.face.y2 + 20, 0, 0, 0);
    return crop;
}

TEST(MtcnnDetect, PicturesWithoutFaceYieldNone)
{
    const struct {
        const char* what;
        ncnn::Mat picture;
    } cases[] = {
        {"shades and stripes", FacelessPicture(320, 240)},
        {"astronaut below the face", BelowTheFace(kPhotos[0])},
        {"grace_hopper below the face", BelowTheFace(kPhotos[1])},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.picture.empty());
        ncnn::Mat picture = c.picture.clone();
        MTCNN mtcnn;
        ConfigureLikeCallers(mtcnn, picture);

        std::vector<Bbox> faces;
        mtcnn.DetectByScale(picture, faces);
        EXPECT_TRUE(faces.empty());

        Bbox face;
        std::memset(&face, 0x5a, sizeof face);
        mtcnn.DetectLargestFace(picture, &face);
        const Bbox zero = {};
        EXPECT_EQ(std::memcmp(&face, &zero, sizeof face), 0) << "score " << face.score;
    }
}

TEST(MtcnnDetect, ByScaleAppendsToTheCallersList)
{
    ncnn::Mat picture = LoadPicture("astronaut.png");
    ASSERT_FALSE(picture.empty());
    MTCNN mtcnn;
    ConfigureLikeCallers(mtcnn, picture);
    std::vector<Bbox> faces(2, Bbox{});
    faces[0].score = 0.25f;
    mtcnn.DetectByScale(picture, faces);
    ASSERT_EQ(faces.size(), 3u);
    EXPECT_EQ(faces[0].score, 0.25f);
    EXPECT_GT(Iou(faces[2], kPhotos[0].face), 0.5f);
}

// Pictures whose short side is 12 or less than min_face give no scale; the
// search returns at once instead of looping.
TEST(MtcnnDetect, TinyPicturesFindNothing)
{
    for (int side : {1, 11, 12}) {
        ncnn::Mat picture(side, side, 3);
        picture.fill(128.f);
        MTCNN mtcnn;
        std::vector<Bbox> faces;
        mtcnn.DetectByScale(picture, faces);
        EXPECT_TRUE(faces.empty()) << side;
        Bbox face;
        mtcnn.DetectLargestFace(picture, &face);
        EXPECT_EQ(face.score, 0.f) << side;
    }
    ncnn::Mat empty;
    MTCNN mtcnn;
    std::vector<Bbox> faces;
    mtcnn.DetectByScale(empty, faces);
    EXPECT_TRUE(faces.empty());
}

// Copies the astronaut's face (with a margin) into a grey canvas at several
// places and sizes.
ncnn::Mat CanvasWithFaces(int w, int h, const std::vector<Rect>& places)
{
    const ncnn::Mat photo = LoadPicture("astronaut.png");
    const Rect src = {145, 30, 305, 200};
    ncnn::Mat face;
    ncnn::copy_cut_border(photo, face, src.y1, photo.h - src.y2, src.x1, photo.w - src.x2);
    ncnn::Mat canvas(w, h, 3);
    canvas.fill(110.f);
    for (const Rect& r : places) {
        ncnn::Mat scaled;
        ncnn::resize_bilinear(face, scaled, r.x2 - r.x1, r.y2 - r.y1);
        for (int q = 0; q < 3; ++q) {
            const ncnn::Mat s = scaled.channel(q);
            ncnn::Mat d = canvas.channel(q);
            for (int y = 0; y < scaled.h; ++y)
                std::memcpy(d.row(r.y1 + y) + r.x1, s.row(y), sizeof(float) * scaled.w);
        }
    }
    return canvas;
}

TEST(MtcnnDetect, ByScaleStopsAfterSixSmallFaces)
{
    // Eight small faces and one large one: the small ones come first and the
    // search stops before the large one's scale.
    std::vector<Rect> places;
    for (int k = 0; k < 8; ++k) {
        const int x = 20 + (k % 4) * 150, y = 20 + (k / 4) * 150;
        places.push_back({x, y, x + 110, y + 117});
    }
    places.push_back({660, 60, 980, 400});
    ncnn::Mat canvas = CanvasWithFaces(1000, 460, places);
    MTCNN mtcnn;
    mtcnn.SetThresholds(0.7f, 0.8f, 0.8f);
    mtcnn.SetMinFaceSize(40);
    std::vector<Bbox> faces;
    mtcnn.DetectByScale(canvas, faces);
    EXPECT_GE(faces.size(), 6u);
    for (const Bbox& f : faces)
        EXPECT_LT(f.x2 - f.x1, 200) << "a large face was searched for";

    // The largest-face search goes the other way and finds the large one first.
    ncnn::Mat fresh = CanvasWithFaces(1000, 460, places);
    Bbox largest;
    mtcnn.DetectLargestFace(fresh, &largest);
    EXPECT_GT(Iou(largest, places.back()), 0.4f) << largest.x1 << "," << largest.y1 << " " << largest.x2;
}

// The canvas rounded to packed bytes inside a margin of other pixels, as
// RGB or BGR, and the planes the float searches get of the same part.
struct PackedCanvas {
    std::vector<unsigned char> bytes;
    std::vector<const unsigned char*> rows;
    ncnn::PixelRows view;
    ncnn::Mat planes;
};

PackedCanvas PackCanvas(const ncnn::Mat& canvas, bool bgr)
{
    const int margin = 7, full_w = canvas.w + 2 * margin + 3, full_h = canvas.h + 2 * margin;
    PackedCanvas p;
    p.bytes.assign(size_t(full_w) * full_h * 3, 250);
    for (int q = 0; q < 3; ++q) {
        const ncnn::Mat plane = canvas.channel(q);
        const int byte = bgr ? 2 - q : q;
        for (int y = 0; y < canvas.h; ++y)
            for (int x = 0; x < canvas.w; ++x)
                p.bytes[(size_t(margin + y) * full_w + margin + x) * 3 + byte] =
                    static_cast<unsigned char>(std::lround(std::min(std::max(plane.row(y)[x], 0.f), 255.f)));
    }
    for (int y = 0; y < canvas.h; ++y)
        p.rows.push_back(p.bytes.data() + (size_t(margin + y) * full_w + margin) * 3);
    p.view.rows = p.rows.data();
    p.view.w = canvas.w;
    p.view.h = canvas.h;
    if (bgr) {
        p.view.order[0] = 2;
        p.view.order[2] = 0;
    }
    const ncnn::Mat full = ncnn::Mat::from_pixels(p.bytes.data(), bgr ? ncnn::Mat::PIXEL_BGR2RGB : ncnn::Mat::PIXEL_RGB,
                                                  full_w, full_h);
    ncnn::copy_cut_border(full, p.planes, margin, margin, margin, margin + 3);
    return p;
}

void ExpectSameBoxes(const std::vector<Bbox>& got, const std::vector<Bbox>& expected, const char* what)
{
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(std::memcmp(&got[i], &expected[i], sizeof(Bbox)), 0) << what << " face " << i;
}

// Searching packed pixels in place gives the float searches' boxes bit for
// bit, blanking included (several faces found at one scale must not come
// back at the next), and leaves the caller's pixels as they were.
TEST(MtcnnDetect, PackedSearchesMatchThePlanes)
{
    std::vector<Rect> places;
    for (int k = 0; k < 5; ++k) {
        const int x = 20 + k * 130, y = 20 + (k % 2) * 60;
        places.push_back({x, y, x + 100 + 4 * k, y + 110 + 3 * k});
    }
    places.push_back({120, 230, 440, 560});
    const ncnn::Mat canvas = CanvasWithFaces(700, 580, places);
    MTCNN packed_search, plane_search;
    for (MTCNN* m : {&packed_search, &plane_search}) {
        m->SetThresholds(0.7f, 0.8f, 0.8f);
        m->SetMinFaceSize(40);
    }
    for (bool bgr : {false, true}) {
        SCOPED_TRACE(bgr ? "BGR" : "RGB");
        PackedCanvas p = PackCanvas(canvas, bgr);
        const std::vector<unsigned char> before = p.bytes;

        std::vector<Bbox> expected, got;
        ncnn::Mat planes = p.planes.clone();
        plane_search.DetectByScale(planes, expected);
        EXPECT_GE(expected.size(), 5u);
        // Twice: the second search must start again from the caller's rows.
        for (int round = 0; round < 2; ++round) {
            got.clear();
            packed_search.DetectByScale(p.view, got);
            ExpectSameBoxes(got, expected, "by scale");
        }
        EXPECT_TRUE(p.bytes == before) << "the search wrote into the caller's pixels";

        Bbox largest_expected, largest_got;
        planes = p.planes.clone();
        plane_search.DetectLargestFace(planes, &largest_expected);
        packed_search.DetectLargestFace(p.view, &largest_got);
        EXPECT_GT(largest_expected.score, 0.f);
        ExpectSameBoxes({largest_got}, {largest_expected}, "largest");
    }
}

// The searches that the libraries do not call still find the face.
TEST(MtcnnDetect, UncalledSearchesFindTheFace)
{
    const Rect face = kPhotos[0].face;
    MTCNN mtcnn;
    mtcnn.SetThresholds(0.7f, 0.8f, 0.8f);
    mtcnn.SetMinFaceSize(40);

    ncnn::Mat picture = LoadPicture("astronaut.png");
    std::vector<Bbox> faces;
    mtcnn.Detect(picture, faces);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_GT(Iou(faces[0], face), 0.5f);

    mtcnn.SetMinFaceSize(80);
    faces.clear();
    mtcnn.DetectDownscaled(picture, faces);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_GT(Iou(faces[0], face), 0.5f);
    ExpectFaceLandmarks(faces[0], face);

    // In the region's own coordinates.
    mtcnn.SetMinFaceSize(40);
    const MtcnnRegion region = {100, 20, 356, 276};
    faces.clear();
    mtcnn.DetectInRegions(picture, faces, {region});
    ASSERT_EQ(faces.size(), 1u);
    const Rect in_region = {face.x1 - region.left, face.y1 - region.top, face.x2 - region.left,
                            face.y2 - region.top};
    EXPECT_GT(Iou(faces[0], in_region), 0.5f);
}

} // namespace
