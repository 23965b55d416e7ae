// The picture calls: the MTCNN cascade on packed RGB and BGR pictures.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "nnie_face_detector.h"
#include "visage_fixture.h"

namespace visage_test {
namespace {

using Pictures = WithKeeper;

// Packed pixels with their Img_Packed.
struct Packed {
    // Every byte starts at `grey` (110 unless given) and the image is marked RGB. `pixels` is
    // declared before `image`, so it already exists when `image.data` is pointed at its buffer.
    Packed(int w, int h, uint8_t grey = 110) : pixels(size_t(w) * h * 3, grey), image{IMG_PACKED_RGB, w, h, nullptr}
    {
        image.data = pixels.data();
    }
    // Copies a w x h region of `src` (rows of src_w x 3 bytes) at (sx, sy),
    // scaled by `scale` (nearest pixel), to (x, y).
    void Paste(const IMAGE_* src, int sx, int sy, int w, int h, int x, int y, float scale = 1)
    {
        // The destination is the source region times `scale`, cut to whole pixels: the 160x170
        // face crop at 0.6 lands as 96x102.
        const int dw = int(w * scale), dh = int(h * scale);
        for (int j = 0; j < dh; ++j) {
            for (int i = 0; i < dw; ++i) {
                // Nearest pixel: the offset is divided by the scale and cut to whole pixels, so at
                // scale 0.5 destination column 3 reads source column sx + 6. Both regions must lie
                // inside their images, since no index is checked.
                const int px = sx + int(i / scale), py = sy + int(j / scale);
                const uint8_t* s = src->data + (size_t(py) * src->width + px) * 3;
                std::memcpy(&pixels[(size_t(y + j) * image.width + x + i) * 3], s, 3);
            }
        }
    }
    // Swaps the first and third byte of each pixel and marks the image BGR. A reader that honours
    // the format sees the same colours as before.
    void SwapToBgr()
    {
        for (size_t i = 0; i < pixels.size(); i += 3)
            std::swap(pixels[i], pixels[i + 2]);
        image.format = IMG_PACKED_BGR;
    }
    std::vector<uint8_t> pixels;
    Img_Packed image;
};

// Copies the decoded photograph byte for byte into a grey Packed of the same size. The copy is
// only made when the photograph loaded as three channels.
Packed PhotoPicture(const char* name)
{
    Picture photo(name);
    EXPECT_TRUE(photo.ok());
    Packed p(photo.img->width, photo.img->height);
    if (photo.ok())
        std::memcpy(p.pixels.data(), photo.img->data, p.pixels.size());
    return p;
}

// The list starts with two records, so the count check also proves that DoDetect replaces the list
// instead of appending to it.
std::vector<FaceResult> DetectAll(const DetectorPtr& d, const Img_Packed* image, const Img_Border* border = nullptr)
{
    std::list<FaceResult> faces(2);
    const int n = d->DoDetect(image, border, faces);
    EXPECT_EQ(n, int(faces.size()));
    return std::vector<FaceResult>(faces.begin(), faces.end());
}

TEST_F(Pictures, AstronautInRgbAndBgr)
{
    // The RGB result becomes the reference for the BGR copy of the same pixels below.
    Packed rgb = PhotoPicture("astronaut.png");
    const auto faces = DetectAll(keeper(), &rgb.image);
    ASSERT_EQ(faces.size(), 1u);
    const FaceResult& r = faces[0];
    EXPECT_EQ(r.id, 0);
    EXPECT_NEAR(r.x, kFaceX1, 20);
    EXPECT_NEAR(r.y, kFaceY1, 20);
    EXPECT_NEAR(r.x + r.w, kFaceX2, 20);
    EXPECT_NEAR(r.y + r.h, kFaceY2, 20);
    EXPECT_GT(r.det_score, 90);
    EXPECT_GT(r.pose_score, 60);
    // Pose score and eye distance must be exactly what the library's own helpers compute from the
    // record.
    EXPECT_EQ(r.pose_score, EstimatePoseScore(r));
    EXPECT_EQ(r.eye_distance, EyeDistance(r));
    EXPECT_GT(r.eye_distance, 34);
    EXPECT_EQ(r.size_pose_score, 0.f) << "pictures carry no size-pose score";

    Packed bgr = PhotoPicture("astronaut.png");
    bgr.SwapToBgr();
    const auto same = DetectAll(keeper(), &bgr.image);
    ASSERT_EQ(same.size(), 1u);
    // The whole record, padding included, must match, not just the box.
    EXPECT_EQ(std::memcmp(&same[0], &r, sizeof r), 0);
}

TEST_F(Pictures, LargerPicturesLookForLargerFaces)
{
    Picture photo("astronaut.png");
    ASSERT_TRUE(photo.ok());
    struct Case {
        const char* what;
        int w, h;
        float scale;
        size_t faces;
    };
    // At 0.6 the face is about 65 pixels high; pictures above 512 pixels
    // either way look only for faces of about 120 pixels or more.
    const Case cases[] = {
        {"512x512, minimum 40", 512, 512, 0.6f, 1},
        {"640x512, minimum 120", 640, 512, 0.6f, 0},
        {"512x640, minimum 120", 512, 640, 0.6f, 0},
        {"640x512, face enlarged", 640, 512, 1.6f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Packed p(c.w, c.h);
        // The crop at (145, 30), 160x170, encloses the face box kFaceX1..kFaceX2,
        // kFaceY1..kFaceY2.
        p.Paste(photo.img, 145, 30, 160, 170, 20, 20, c.scale);
        EXPECT_EQ(DetectAll(keeper(), &p.image).size(), c.faces);
    }
}

TEST_F(Pictures, BorderIsCutBeforeTheSearch)
{
    Packed p = PhotoPicture("astronaut.png");
    const auto whole = DetectAll(keeper(), &p.image);
    // Only left 10 and top 20 are cut, so every coordinate moves by exactly those amounts.
    const Img_Border border = {10, 20, 0, 0};
    const auto cut = DetectAll(keeper(), &p.image, &border);
    ASSERT_EQ(whole.size(), 1u);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_NEAR(cut[0].x, whole[0].x - 10, 2);
    EXPECT_NEAR(cut[0].y, whole[0].y - 20, 2);
    EXPECT_NEAR(cut[0].landmarks[2][0], whole[0].landmarks[2][0] - 10, 2);
}

// The detector keeps its row table and its blanked row copies between calls:
// nothing of one call may reach the next.
// A border must give the same records as the same pixels cut by hand.
TEST_F(Pictures, EachCallSearchesOnlyItsOwnPixels)
{
    Packed p = PhotoPicture("astronaut.png");
    const auto first = DetectAll(keeper(), &p.image);
    ASSERT_EQ(first.size(), 1u);
    const auto again = DetectAll(keeper(), &p.image);
    ASSERT_EQ(again.size(), 1u);
    // A second search over the same pixels must find the face again, although the first call
    // blanked it in its kept copies.
    EXPECT_EQ(std::memcmp(&again[0], &first[0], sizeof(FaceResult)), 0) << "the blanked face came back";

    const Img_Border border = {7, 13, 5, 3}; // left, top, right, bottom
    // With left 7, right 5, top 13 and bottom 3, the hand-cut picture is 12 narrower and 16 lower.
    const int w = p.image.width - 7 - 5, h = p.image.height - 13 - 3;
    Packed cut(w, h);
    // Each row of the cut starts at source row y + 13, column 7.
    for (int y = 0; y < h; ++y)
        std::memcpy(&cut.pixels[size_t(y) * w * 3], &p.pixels[(size_t(y + 13) * p.image.width + 7) * 3], size_t(w) * 3);
    const auto by_hand = DetectAll(keeper(), &cut.image);
    const auto bordered = DetectAll(keeper(), &p.image, &border);
    ASSERT_EQ(by_hand.size(), 1u);
    ASSERT_EQ(bordered.size(), 1u);
    EXPECT_EQ(std::memcmp(&bordered[0], &by_hand[0], sizeof(FaceResult)), 0);

    Packed bgr = PhotoPicture("astronaut.png");
    bgr.SwapToBgr();
    const auto swapped = DetectAll(keeper(), &bgr.image);
    ASSERT_EQ(swapped.size(), 1u);
    EXPECT_EQ(std::memcmp(&swapped[0], &first[0], sizeof(FaceResult)), 0);
}

// The picture calls read the packed pixels in place: their records must be
// those of the cascade on the planes from_pixels makes of the same part, for
// both channel orders and both size rules.
TEST_F(Pictures, RecordsAreTheCascadesOnConvertedPlanes)
{
    Picture photo("astronaut.png");
    ASSERT_TRUE(photo.ok());
    Packed small = PhotoPicture("astronaut.png");
    Packed large(700, 560);
    // The crop grows 2.2 times to about 352x374 at (150, 40), inside 700x560. That makes a picture
    // above 512 pixels, so the other size rule applies.
    large.Paste(photo.img, 145, 30, 160, 170, 150, 40, 2.2f);
    const Img_Border border = {7, 13, 5, 3}; // left, top, right, bottom
    // The RGB pass runs first. SwapToBgr then changes `p` in place, so the BGR pass reads the same
    // pixels in the other channel order.
    for (Packed* p : {&small, &large}) {
        for (bool bgr : {false, true}) {
            SCOPED_TRACE(testing::Message() << p->image.width << "x" << p->image.height << (bgr ? " BGR" : " RGB"));
            if (bgr)
                p->SwapToBgr();
            const int w = p->image.width, h = p->image.height;
            ncnn::Mat planes;
            // PIXEL_BGR2RGB turns the BGR bytes back into RGB planes. copy_cut_border takes top,
            // bottom, left, right, unlike Img_Border's left, top, right, bottom.
            ncnn::copy_cut_border(ncnn::Mat::from_pixels(p->pixels.data(),
                                                         bgr ? ncnn::Mat::PIXEL_BGR2RGB : ncnn::Mat::PIXEL_RGB, w, h),
                                  planes, border.top, border.bottom, border.left, border.right);
            MTCNN mtcnn;
            // The size rule is picked from the uncut width and height, as the expected records
            // require.
            mtcnn.UsePictureSettings(w, h);
            // Builds the record the way the detector fills its own: it zeroes first, so memcmp
            // also covers padding.
            auto record = [](const Bbox& box) {
                FaceResult r;
                std::memset(&r, 0, sizeof r);
                BboxToFaceResult(box, r);
                r.pose_score = EstimatePoseScore(r);
                r.eye_distance = EyeDistance(r);
                return r;
            };

            // Each search gets a fresh clone, so both start from the same untouched planes.
            ncnn::Mat work = planes.clone();
            std::vector<Bbox> boxes;
            mtcnn.DetectByScale(work, boxes);
            ASSERT_EQ(boxes.size(), 1u);
            const auto faces = DetectAll(keeper(), &p->image, &border);
            ASSERT_EQ(faces.size(), 1u);
            const FaceResult expected = record(boxes[0]);
            EXPECT_EQ(std::memcmp(&faces[0], &expected, sizeof expected), 0);

            work = planes.clone();
            Bbox largest;
            mtcnn.DetectLargestFace(work, &largest);
            FaceResult got;
            ASSERT_EQ(keeper()->DoDetectLargestFace(&p->image, &border, &got), 1);
            const FaceResult expected_largest = record(largest);
            EXPECT_EQ(std::memcmp(&got, &expected_largest, sizeof got), 0);
        }
    }
}

TEST_F(Pictures, PicturesAndBordersThatLeaveNothingAreRefused)
{
    Packed p = PhotoPicture("astronaut.png");
    struct Case {
        const char* what;
        int format, width, height;
        bool null_data;
        Img_Border border;
        bool with_border;
        int error;
    };
    const Case cases[] = {
        {"format 3", 3, 512, 512, false, {}, false, 100},
        {"format 64 carries no pixels", 64, 512, 512, true, {}, false, 102},
        {"no data", 1, 512, 512, true, {}, false, 102},
        {"width 0", 1, 0, 512, false, {}, false, 102},
        {"negative height", 2, 512, -4, false, {}, false, 102},
        {"border as wide as the picture", 1, 512, 512, false, {256, 0, 256, 0}, true, 102},
        {"negative border", 1, 512, 512, false, {0, -1, 0, 0}, true, 102},
        {"sides at the int limit", 1, INT_MAX, INT_MAX, false, {}, false, 102},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Img_Packed image = {c.format, c.width, c.height, c.null_data ? nullptr : p.pixels.data()};
        testing::internal::CaptureStdout();
        EXPECT_TRUE(DetectAll(keeper(), &image, c.with_border ? &c.border : nullptr).empty());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Detector Only support RGB or BGR image") != std::string::npos, c.error == 100);
        EXPECT_EQ(keeper()->LastError(), c.error);
        FaceResult record;
        // The 0x5A fill shows any byte the refused call leaves unwritten. The call must zero the
        // whole record.
        std::memset(&record, 0x5A, sizeof record);
        EXPECT_EQ(keeper()->DoDetectLargestFace(&image, c.with_border ? &c.border : nullptr, &record), 0);
        const FaceResult zero = {};
        EXPECT_EQ(std::memcmp(&record, &zero, sizeof record), 0);
    }
}

TEST_F(Pictures, FacesWithCloseEyesAreDroppedOnlyBesideOthers)
{
    Picture photo("astronaut.png");
    ASSERT_TRUE(photo.ok());
    // The astronaut's face at full size and at half size.
    Packed two(512, 512);
    two.Paste(photo.img, 145, 30, 160, 170, 10, 10);
    two.Paste(photo.img, 145, 30, 160, 170, 300, 300, 0.5f);
    const auto faces = DetectAll(keeper(), &two.image);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_GT(faces[0].eye_distance, 34);
    // Beside the large face, the small face with close eyes is dropped. Alone, below, the same
    // small face is kept.
    EXPECT_LT(faces[0].x, 200) << "the large face stays";

    Packed small(512, 512);
    small.Paste(photo.img, 145, 30, 160, 170, 300, 300, 0.5f);
    const auto alone = DetectAll(keeper(), &small.image);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_LE(alone[0].eye_distance, 34);
}

TEST_F(Pictures, LargestFaceZeroesTheRecordFirst)
{
    // The record is filled with 0x5A first, so the reserved fields prove the call zeroes them
    // before writing.
    Packed p = PhotoPicture("grace_hopper.jpg");
    FaceResult record;
    std::memset(&record, 0x5A, sizeof record);
    ASSERT_EQ(keeper()->DoDetectLargestFace(&p.image, nullptr, &record), 1);
    EXPECT_NEAR(record.x, 150, 30);
    EXPECT_NEAR(record.y + record.h, 335, 30);
    EXPECT_GT(record.det_score, 50);
    EXPECT_EQ(record.pose_score, EstimatePoseScore(record));
    EXPECT_EQ(record.size_pose_score, 0.f);
    const uint8_t zero[8] = {};
    EXPECT_EQ(std::memcmp(record.reserved0, zero, 8), 0);
    EXPECT_EQ(std::memcmp(record.reserved4, zero, 8), 0);

    // A plain grey picture gives no face, error 102, and a zeroed record.
    Packed empty(300, 300);
    std::memset(&record, 0x5A, sizeof record);
    EXPECT_EQ(keeper()->DoDetectLargestFace(&empty.image, nullptr, &record), 0);
    EXPECT_EQ(keeper()->LastError(), 102);
    EXPECT_EQ(record.x | record.w | record.id | record.det_score, 0);
}

// Without the frame pipeline's model files Init says 2, but the cascade is
// there: pictures give the same faces, frames none, with last error 2. No
// other detector may be alive: it would hold the shared models loaded.
TEST(PicturesAlone, WithoutTheModelFilesPicturesStillWork)
{
    Packed rgb = PhotoPicture("astronaut.png");
    std::vector<FaceResult> expected;
    FaceResult largest_expected;
    {
        // The reference detector lives only in this block. It is destroyed before `d` is created,
        // so nothing keeps the frame models loaded.
        const DetectorPtr reference = NewDetector();
        ASSERT_NE(reference, nullptr);
        expected = DetectAll(reference, &rgb.image);
        ASSERT_EQ(expected.size(), 1u);
        EXPECT_EQ(reference->DoDetectLargestFace(&rgb.image, nullptr, &largest_expected), 1);
    }

    // An empty scratch directory holds no model files, so Init answers 2 and LastError keeps 2.
    ScratchDir empty;
    DetectorPtr d(Create(IFaceDetector::MODE_NNIE_DEFAULT));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Ex(d)->Init(nullptr, nullptr, empty.path().c_str()), 2);
    EXPECT_EQ(d->LastError(), 2);

    const auto faces = DetectAll(d, &rgb.image);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(std::memcmp(&faces[0], &expected[0], sizeof(FaceResult)), 0);
    FaceResult largest;
    EXPECT_EQ(d->DoDetectLargestFace(&rgb.image, nullptr, &largest), 1);
    EXPECT_EQ(std::memcmp(&largest, &largest_expected, sizeof(FaceResult)), 0);

    Packed blank(200, 200);
    EXPECT_TRUE(DetectAll(d, &blank.image).empty());
    // The picture call overwrites the init error with its own 102.
    EXPECT_EQ(d->LastError(), 102) << "a picture call reports its own outcome";
    const auto frame = AstronautFrame(FreshPts());
    // Frames need the missing detection model, so they give no faces and the error goes back to 2.
    EXPECT_TRUE(Detect(d, *frame).empty());
    EXPECT_EQ(d->LastError(), 2);
    EXPECT_EQ(Ex(d)->EnableTracker(1), 0);
    EXPECT_TRUE(Detect(d, *frame).empty()) << "nothing to track either";
}

} // namespace
} // namespace visage_test
