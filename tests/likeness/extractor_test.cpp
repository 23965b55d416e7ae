/*
 * Tests the matcher factory, Init and the picture and frame roads of the feature extractor through
 * IFaceMatcher and IFaceMatcherEx. Failures are injected through the media-memory and network test
 * hooks (FailNthMmzAlloc, FailNthForward, QueryNotFinished), and each test disarms them right
 * after the call under test. Leak checks compare LiveBlockCount before and after a matcher's life.
 * That only measures the extractor's own blocks once some earlier Init has loaded the shared
 * models, which is why several tests begin by calling InitialisedMatcher or ConfiguredDir. Printed
 * text is matched exactly wherever the message itself is what a host sees.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "img_decode.h"
#include "likeness_fixture.h"
#include "mpp_testing.h"
#include "mtcnn.h"
#include "nnie_extract_feature.h"
#include "nnie_testing.h"
#include "zylnnie.h"

namespace likeness_test {
namespace {

// Each accepted mode comes back unchanged from Mode(). Each refused mode yields a null pointer and
// prints nothing at all.
TEST(MatcherFactory, AcceptsOnlyTheListedModes) {
    const uint32_t accepted[] = {0x80000001u, 0x80010001u, 0x80030001u, 0x08005001u, 0x80040001u, 0x80020001u, 4u};
    for (uint32_t mode : accepted) {
        SCOPED_TRACE(mode);
        MatcherPtr m(Create(static_cast<IFaceMatcher::MatcherMode>(mode)));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(static_cast<uint32_t>(m->Mode()), mode);
    }
    for (uint32_t mode : {0x80050001u, 0u, 1u, 2u, 0x80000002u}) {
        SCOPED_TRACE(mode);
        IFaceMatcher* m = nullptr;
        EXPECT_EQ(Stdout([&] { m = Create(static_cast<IFaceMatcher::MatcherMode>(mode)); }), "");
        EXPECT_EQ(m, nullptr);
    }
}

TEST(MatcherFactory, DestroyPrintsAndClearsThePointer) {
    IFaceMatcher* none = nullptr;
    // Destroy prints its banner even for a null pointer, and it leaves the caller's own variable
    // null.
    EXPECT_EQ(Stdout([&] { Destroy(none); }), "---will del matcher class...\n");
    EXPECT_EQ(none, nullptr);

    const size_t blocks = mpp_testing::LiveBlockCount();
    IFaceMatcher* m = Create(IFaceMatcher::MODE_CPU);
    ASSERT_NE(m, nullptr);
    // The three lines show the derived destructor running before the base interface's.
    EXPECT_EQ(Stdout([&] { Destroy(m); }), "---will del matcher class...\n~NNIE_Extract_Feature.\n~IFaceMatcher\n");
    EXPECT_EQ(m, nullptr);
    // Create followed by Destroy leaves no media block alive and frees nothing twice.
    EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks);
    EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
}

TEST(MatcherFactory, SmallOperations) {
    MatcherPtr m(Create(IFaceMatcher::MODE_NNIE_5));
    IFaceMatcherEx* ex = Ex(m);
    EXPECT_STREQ(m->Version(), "1.0.28");
    EXPECT_STREQ(ex->SDKVersion(), "1.0.18_Dec 21 2019_10:27:00");
    EXPECT_EQ(m->FeatureSize(), 2080);
    EXPECT_EQ(m->Reserved(1, 2, 3), 0);
    EXPECT_EQ(ex->SetNNIECoreID(1), 0);
    EXPECT_EQ(ex->GetNNIECoreID(), 0);
    EXPECT_EQ(ex->GetNNIECoreNumber(), 2);
    EXPECT_EQ(m->LastError(), 0);
    int ret = 0;
    // The two-argument Init is refused with code 3 and a message naming the three-argument
    // overload, and the object stays uninitialised.
    EXPECT_EQ(Stdout([&] { ret = m->Init("a", "b"); }),
              "---init error,please init class use api:\n\nErrorCode NNIE_Extract_Feature::Init(const char* key, "
              "const char* value, const char* model_path)\n\n");
    EXPECT_EQ(ret, 3);
    // Still uninitialised: the frame road says so.
    std::vector<uint8_t> buf = ResultBuffer(0);
    // Even with a null frame, the uninitialised frame road returns 0 and sets LastError to 1. The
    // initialisation check therefore comes before any use of the frame.
    EXPECT_EQ(ex->ExtractFeature(static_cast<const Img_Frame*>(nullptr), nullptr, AsResult(buf), 16u), 0);
    EXPECT_EQ(m->LastError(), 1);
}

TEST(MatcherInit, ReadsTheAlgorithmVersionFromAlgConfig) {
    MatcherPtr m = InitialisedMatcher(ConfiguredDir());
    EXPECT_EQ(m->LastError(), 0);
    uint32_t version = 0;
    // With a valid alg_config, AlgVersion prints nothing. 0x2A must match the number in the
    // configured directory's file.
    EXPECT_EQ(Stdout([&] { version = Ex(m)->AlgVersion(); }), "");
    EXPECT_EQ(version, 0x2Au);
}

// The first line's number as the camera reads it, on every build: a number
// beyond 32 bits is ffffffff there, never its low digits.
TEST(MatcherInit, AlgConfigFirstLineTable) {
    MatcherPtr keeper = InitialisedMatcher(); // the models of the process, so each Init below succeeds
    // The version is the first hexadecimal number on line one, and 0 counts as unknown. A value
    // past 32 bits, a sign or an over-long run of digits saturates to 0xFFFFFFFF. For example, 300
    // zeros followed by 2a yields 0, and so unknown, because the 2a lies beyond the 255 characters
    // read.
    const struct {
        const char* what;
        std::string text;
        uint32_t version;
    } cases[] = {
        {"empty file", "", FEATURE_VERSION_UNKNOWN},
        {"empty line", "\n2a\n", FEATURE_VERSION_UNKNOWN},
        {"no hexadecimal digit", "zz\n", FEATURE_VERSION_UNKNOWN},
        {"zero", "0\n", FEATURE_VERSION_UNKNOWN},
        {"prefix and blanks", "  0x2A\n", 0x2Au},
        {"words after the number", "2a release 7\n", 0x2Au},
        {"no line end", "1f00", 0x1F00u},
        {"all 32 bits", "ffffffff\n", 0xFFFFFFFFu},
        {"33 bits", "123456789\n", 0xFFFFFFFFu},
        {"a sign", "-1\n", 0xFFFFFFFFu},
        {"a sign and 33 bits", "-123456789\n", 0xFFFFFFFFu},
        {"a 300-digit line", std::string(300, 'f') + "\n", 0xFFFFFFFFu},
        {"digits past the 255 read", std::string(300, '0') + "2a\n", FEATURE_VERSION_UNKNOWN},
    };
    // Each case writes only alg_config into a fresh directory. Init returns 0 with LastError 0
    // because the file exists, and only AlgVersion judges its contents.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        ASSERT_TRUE(dir.Add("alg_config", c.text.data(), c.text.size()));
        MatcherPtr m(Create(IFaceMatcher::MODE_NNIE_DEFAULT));
        int ret = -1;
        Stdout([&] { ret = Ex(m)->Init(nullptr, nullptr, dir.path().c_str()); });
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(m->LastError(), 0) << "the file is there";
        uint32_t version = 0;
        const std::string out = Stdout([&] { version = Ex(m)->AlgVersion(); });
        EXPECT_EQ(version, c.version);
        // The read error is printed exactly when the result is FEATURE_VERSION_UNKNOWN, and in no
        // other case.
        EXPECT_EQ(out, c.version == FEATURE_VERSION_UNKNOWN ? "read alg version error.\n" : "");
    }
}

// Without a readable alg_config Init reports it and goes on. A FIFO in its
// place counts as missing (its open once waited for a writer for ever).
TEST(MatcherInit, MissingAlgConfigIsReportedAndInitStillSucceeds) {
    ConfiguredDir(); // the models of the process come from the first Init
    const std::unique_ptr<ScratchDir> fifo_dir = MakeModelDir(false);
    const std::string fifo = fifo_dir->path() + "/alg_config";
    // If Init opened this FIFO as a plain file it would block waiting for a writer, so this test
    // would hang instead of failing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A directory with no alg_config and one whose alg_config is a FIFO must give the same report,
    // the same return of 0 and the same LastError 3.
    for (const std::string& dir : {UnconfiguredDir(), fifo_dir->path()}) {
        SCOPED_TRACE(dir);
        MatcherPtr m(Create(IFaceMatcher::MODE_NNIE_DEFAULT));
        int ret = -1;
        const std::string out = Stdout([&] { ret = Ex(m)->Init(nullptr, nullptr, dir.c_str()); });
        EXPECT_EQ(ret, 0);
        EXPECT_NE(out.find("Cannot open input file: " + dir + "/alg_config\n"), std::string::npos);
        // After the read error Init still prints its version banner and goes on to load the O-Net.
        // A missing file costs only the algorithm version.
        EXPECT_NE(out.find("read alg version error.\n---SDKVersion:1.0.18_Dec 21 2019_10:27:00\n---AlgVersion:0x1000001, "
                           "at Dec 21 2019,10:27:00\n"),
                  std::string::npos);
        EXPECT_NE(out.find("---init Onet in match class ok!\n"), std::string::npos);
        // LastError keeps the 3 from the failed open, even though Init returned 0.
        EXPECT_EQ(m->LastError(), 3);
        uint32_t version = 0;
        EXPECT_EQ(Stdout([&] { version = Ex(m)->AlgVersion(); }), "read alg version error.\n");
        EXPECT_EQ(version, FEATURE_VERSION_UNKNOWN);
    }
    unlink(fifo.c_str());
}

// The cases fail the first or the second media allocation of Init. Each names its own buffer in
// the message.
TEST(MatcherInit, BlobMemoryFailureLeavesTheObjectUninitialisedAndLeaksNothing) {
    InitialisedMatcher(); // models loaded, so only the extractor's own blocks count
    struct Case {
        unsigned nth;
        const char* message;
    } cases[] = {{1, "---malloc buf_blob mmz faild...\n"}, {2, "---malloc buf_blob3 mmz faild...\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nth);
        const size_t blocks = mpp_testing::LiveBlockCount();
        {
            // The matcher lives in an inner scope, so it is destroyed before the block count is
            // compared below.
            MatcherPtr m(Create(IFaceMatcher::MODE_NNIE_DEFAULT));
            mpp_testing::FailNthMmzAlloc(c.nth, -1);
            int ret = 0;
            const std::string out = Stdout([&] { ret = Ex(m)->Init(nullptr, nullptr, ConfiguredDir().c_str()); });
            // The hook is disarmed straight after Init, so the injected failure hits only Init's
            // allocations.
            mpp_testing::FailNthMmzAlloc(0, 0);
            EXPECT_EQ(ret, 2);
            EXPECT_EQ(m->LastError(), 2);
            EXPECT_NE(out.find(c.message), std::string::npos);
            std::vector<uint8_t> buf = ResultBuffer(1);
            Img_Packed image = {IMG_PACKED_RGB, 4, 4, buf.data()};
            // A matcher whose Init failed still answers the picture road with 0 faces found.
            EXPECT_EQ(m->ExtractFeature(&image, nullptr, AsResult(buf), int(buf.size())), 0);
        }
        // Whatever Init allocated before the failure is freed by the time the matcher is gone, and
        // no block is freed twice.
        EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks);
        EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
    }
}

TEST(MatcherInit, SecondExtractorRunsOnTheSameModelsAndDestroyFreesOnlyItsOwn) {
    // Taken before any matcher of this test exists, so the check below holds whether or not an
    // earlier test already loaded the models: a first load brings two, and a second Init adds
    // none.
    const size_t before = nnie_testing::LoadedModelCount();
    { MatcherPtr first = InitialisedMatcher(); }
    // Measured after the first matcher is gone. Destroying the second must return to exactly this
    // level, freeing only its own blocks and not the models it shares.
    const size_t blocks = mpp_testing::LiveBlockCount();
    MatcherPtr second = InitialisedMatcher();
    EXPECT_EQ(nnie_testing::LoadedModelCount(), before == 0 ? 2u : before);
    second.reset();
    EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks);
    EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
}

// trailer[0] holds the norm as float bits, and it is read only when trailer[7] carries
// FEATURE_MAGIC.
TEST(MatcherNorm, StoredNormNeedsTheMagic) {
    MatcherPtr m(Create(IFaceMatcher::MODE_NNIE_DEFAULT));
    FaceFeature f;
    memset(&f, 0, sizeof f);
    const float stored = 3.5f;
    memcpy(&f.trailer[0], &stored, sizeof stored);
    float out = -1.f;
    // Without the magic the call returns -1, sets error 103 and leaves out untouched, so the -1.f
    // sentinel survives.
    EXPECT_EQ(Ex(m)->GetFeatureNorm(&f, &out), -1);
    EXPECT_EQ(out, -1.f);
    EXPECT_EQ(m->LastError(), 103);
    f.trailer[7] = FEATURE_MAGIC;
    EXPECT_EQ(Ex(m)->GetFeatureNorm(&f, &out), 0);
    EXPECT_EQ(out, 3.5f);
}

// Two channels of two rows of three bytes make four file rows. ReadBlobFile reads each 3-byte row
// into the blob at a 16-byte stride, so file row r lands at mem[16 r].
TEST(MatcherDebugInput, RawPlanarFileFillsTheBlobRowByRow) {
    ScratchDir dir;
    // Two planes of 3 x 2 pixels, rows 16 bytes apart in the blob.
    const uint8_t bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_TRUE(dir.Add("full.raw", bytes, sizeof bytes));
    ASSERT_TRUE(dir.Add("short.raw", bytes, 8));
    std::vector<uint8_t> mem(2 * 2 * 16, 0xEE);
    hiSVP_BLOB_S blob;
    memset(&blob, 0, sizeof blob);
    blob.enType = SVP_BLOB_TYPE_U8;
    blob.u32Num = 1;
    blob.u32Stride = 16;
    blob.u64VirAddr = reinterpret_cast<uintptr_t>(mem.data());
    blob.unShape.stWhc.u32Width = 3;
    blob.unShape.stWhc.u32Height = 2;
    blob.unShape.stWhc.u32Chn = 2;

    EXPECT_EQ(ReadBlobFile((dir.path() + "/full.raw").c_str(), &blob), 0);
    for (int row = 0; row < 4; ++row) {
        for (int x = 0; x < 3; ++x) {
            EXPECT_EQ(mem[row * 16 + x], bytes[row * 3 + x]);
        }
        // The byte just past each row's width keeps the 0xEE fill, because only width bytes per
        // row are written, not the whole stride.
        EXPECT_EQ(mem[row * 16 + 3], 0xEE);
    }

    // short.raw holds 8 bytes. Rows (c=0,h=0) and (c=0,h=1) take 6 of them, and row (c=1,h=0)
    // finds only 2, which is the (n,c,h) the message reports.
    struct Case {
        std::string path;
        const char* message;
    } cases[] = {{dir.path() + "/short.raw", "fread failed, (n,c,h)=(0,1,0)!\n"},
                 {dir.path() + "/missing.raw", "open file("}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        testing::internal::CaptureStderr();
        int ret = 0;
        Stdout([&] { ret = ReadBlobFile(c.path.c_str(), &blob); });
        EXPECT_EQ(ret, -1);
        const std::string err = testing::internal::GetCapturedStderr();
        // rfind at position 0 checks that stderr starts with the file-and-line prefix.
        EXPECT_EQ(err.rfind("[File]:nnie_extract_feature/nnie_extract_feature, [Line]:", 0), 0u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST(MatcherDebugInput, MissingDebugFileDoesNotStopInit) {
    MatcherPtr m(Create(IFaceMatcher::MODE_NNIE_DEFAULT));
    testing::internal::CaptureStderr();
    int ret = -1;
    // A debug input path that cannot be opened is reported on stderr, but Init still returns 0.
    Stdout([&] { ret = Ex(m)->Init("/nonexistent/debug.raw", nullptr, ConfiguredDir().c_str()); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, 0);
    EXPECT_NE(err.find("open file(/nonexistent/debug.raw) failed!"), std::string::npos) << err;
}

// ---- Pictures ----

struct Photo {
    // Decodes the test picture and keeps its own copy of the RGB bytes, so the decoded image can
    // be freed at once. image.data is pointed at that copy last, once the vector holds its final
    // storage.
    Photo() {
        IMAGE_* img = imread((std::string(ZV_SOURCE_DIR) + "/tests/data/astronaut.png").c_str());
        EXPECT_NE(img, nullptr);
        if (img != nullptr) {
            // The byte count is width x height x 3, with the product taken in size_t.
            pixels.assign(img->data, img->data + size_t(img->width) * img->height * 3);
            image = {IMG_PACKED_RGB, img->width, img->height, nullptr};
            free_img(img);
        }
        image.data = pixels.data();
    }
    void SwapToBgr() {
        // Swaps bytes 0 and 2 of every pixel, which turns RGB into BGR with the same content, then
        // relabels the format to match.
        for (size_t i = 0; i < pixels.size(); i += 3) {
            std::swap(pixels[i], pixels[i + 2]);
        }
        image.format = IMG_PACKED_BGR;
    }
    std::vector<uint8_t> pixels;
    Img_Packed image{};
};

class PictureRoad : public testing::Test {
protected:
    // One initialised matcher serves every test of the suite. Its LastError carries over between
    // tests, so each test reads it only right after its own call.
    static void SetUpTestSuite() { matcher_ = new MatcherPtr(InitialisedMatcher()); }
    static void TearDownTestSuite() {
        delete matcher_;
        matcher_ = nullptr;
    }
    IFaceMatcher* m() { return matcher_->get(); }
    int Extract(const Img_Packed* image, const Img_Rect* rect, std::vector<uint8_t>& buf, std::string* out = nullptr) {
        int ret = -1;
        const std::string printed = Stdout([&] { ret = m()->ExtractFeature(image, rect, AsResult(buf), int(buf.size())); });
        if (out != nullptr) {
            *out = printed;
        }
        return ret;
    }
    static MatcherPtr* matcher_;
};
MatcherPtr* PictureRoad::matcher_ = nullptr;

TEST_F(PictureRoad, FaceGivesOneUnitFeatureWithItsRecordAndTrailer) {
    Photo photo;
    std::vector<uint8_t> buf = ResultBuffer(2);
    ASSERT_EQ(Extract(&photo.image, nullptr, buf), 1);
    const FeatureResult* r = AsResult(buf);
    EXPECT_EQ(r->magic, FEATURE_RESULT_MAGIC);
    EXPECT_EQ(r->count, 1u);
    EXPECT_EQ(r->reserved0, 0u);
    const FeatureEntry& e = Entry(buf, 0);
    // The feature vector has unit length. Its norm before normalisation is kept in trailer[0] and
    // in the record, and the two must be identical.
    EXPECT_NEAR(Length(e.feature), 1.0, 1e-5);
    EXPECT_GT(TrailerNorm(e.feature), 0.f);
    EXPECT_EQ(RecordNorm(e.face), TrailerNorm(e.feature));
    // trailer[6] carries 0x2A, the same number AlgVersion reads from the configured alg_config,
    // and trailer[7] carries the magic that GetFeatureNorm requires. trailer[1] to trailer[5] stay
    // zero.
    EXPECT_EQ(e.feature.trailer[6], 0x2Au);
    EXPECT_EQ(e.feature.trailer[7], FEATURE_MAGIC);
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(e.feature.trailer[i], 0u);
    }
    // The record holds only the score and the norm. The score byte is the
    // cascade's score x 100 in float, truncated: the cascade run here alone,
    // with the settings of a picture of at most 512 pixels, tells it.
    MTCNN cascade;
    cascade.SetThresholds(0.7f, 0.8f, 0.8f);
    cascade.SetMinFaceSize(40);
    ncnn::Mat mat = ncnn::Mat::from_pixels(photo.image.data, ncnn::Mat::PIXEL_RGB, photo.image.width,
                                           photo.image.height);
    Bbox box;
    memset(&box, 0, sizeof box);
    cascade.DetectLargestFace(mat, &box);
    ASSERT_GE(box.score, 0.5f);
    // For example, a score of 0.987f gives 98.7f, which is truncated to 98. Any product of 100 or
    // more is capped at 100.
    EXPECT_EQ(e.face.det_score, std::min(100, static_cast<int>(box.score * 100.0f)));
    FaceResult expect;
    memset(&expect, 0, sizeof expect);
    // Only bytes 4 to 7 of reserved1 (the norm) and det_score may be non-zero. The memcmp against
    // a zeroed record proves every other field of the record is left clear.
    memcpy(expect.reserved1 + 4, e.face.reserved1 + 4, 4);
    expect.det_score = e.face.det_score;
    EXPECT_EQ(memcmp(&expect, &e.face, sizeof expect), 0);
    // Beyond the first 2196 bytes nothing is touched.
    EXPECT_EQ(buf[2196], 0xEE);
    EXPECT_EQ(buf.back(), 0xEE);
    EXPECT_EQ(m()->Compare(&e.feature, &e.feature), 100);
}

TEST_F(PictureRoad, BgrReachesTheNetworkWithPlanesReversed) {
    Photo rgb, bgr;
    bgr.SwapToBgr();
    std::vector<uint8_t> a = ResultBuffer(1), b = ResultBuffer(1);
    ASSERT_EQ(Extract(&rgb.image, nullptr, a), 1);
    ASSERT_EQ(Extract(&bgr.image, nullptr, b), 1);
    const float* fa = Entry(a, 0).feature.feature;
    const float* fb = Entry(b, 0).feature.feature;
    // The same face (the cascade's boxes may differ by a fraction of a pixel):
    // plane 0 of one is plane 2 of the other.
    EXPECT_NEAR(fa[0], fb[2], 1e-4);
    EXPECT_NEAR(fa[1], fb[1], 1e-4);
    EXPECT_NEAR(fa[2], fb[0], 1e-4);
    // Requiring plane 0 to actually differ rules out a network output that ignores colour order,
    // where the three checks above would pass trivially.
    EXPECT_GT(fabs(fa[0] - fb[0]), 1e-2);
}

TEST_F(PictureRoad, RectangleLimitsTheSearchButAlignsOnTheWholePicture) {
    Photo photo;
    std::vector<uint8_t> whole = ResultBuffer(1), same = ResultBuffer(1), inner = ResultBuffer(1);
    ASSERT_EQ(Extract(&photo.image, nullptr, whole), 1);
    const Img_Rect all = {0, 0, photo.image.width, photo.image.height};
    ASSERT_EQ(Extract(&photo.image, &all, same), 1);
    // An explicit rectangle covering the whole picture must give output byte for byte identical to
    // passing no rectangle.
    EXPECT_EQ(memcmp(whole.data(), same.data(), whole.size()), 0);
    // Around the face only: the landmarks are shifted back, so the same face comes out.
    const Img_Rect around = {100, 0, 300, 300};
    ASSERT_EQ(Extract(&photo.image, &around, inner), 1);
    // The cascade may find a slightly different box inside the smaller area, so a score of 99 is
    // accepted instead of demanding 100.
    EXPECT_GE(m()->Compare(&Entry(whole, 0).feature, &Entry(inner, 0).feature), 99);
}

TEST_F(PictureRoad, RefusalsTable) {
    Photo photo;
    Img_Packed format3 = photo.image;
    format3.format = 3;
    Img_Packed no_pixels = photo.image;
    no_pixels.format = IMG_PACKED_NO_PIXELS;
    Img_Packed null_data = photo.image;
    null_data.data = nullptr;
    Img_Packed huge = photo.image;
    // Sides at INT_MAX end in "cannot find face", just like a picture with no pixels.
    huge.width = INT_MAX;
    huge.height = INT_MAX;
    // below_face covers rows 400 to 511, under the face. past_edge reaches x = 600.
    const Img_Rect below_face = {0, 400, 512, 112};
    const Img_Rect past_edge = {400, 0, 200, 200};
    struct Case {
        const char* name;
        const Img_Packed* image;
        const Img_Rect* rect;
        int error;
        const char* message;
    } cases[] = {
        {"format 3", &format3, nullptr, 100, "Detector Only support RGB or BGR image\n"},
        {"format 64", &no_pixels, nullptr, 102, "---cannot find face\n"},
        {"face only outside the rectangle", &photo.image, &below_face, 102, "---cannot find face\n"},
        {"rectangle past the picture", &photo.image, &past_edge, 102, "---cannot find face\n"},
        {"no pixels", &null_data, nullptr, 102, "---cannot find face\n"},
        {"sides at the int limit", &huge, nullptr, 102, "---cannot find face\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buf = ResultBuffer(1);
        std::string out;
        EXPECT_EQ(Extract(c.image, c.rect, buf, &out), 0);
        EXPECT_EQ(out, c.message);
        EXPECT_EQ(m()->LastError(), c.error);
        // Every refusal returns 0 and zeroes the header and the whole single entry, 16 + 2180 =
        // 2196 bytes. Error 100 is set only for an unsupported format, and 102 for the rest.
        for (size_t i = 0; i < 2196; ++i) {
            ASSERT_EQ(buf[i], 0) << i;
        }
    }
}

TEST_F(PictureRoad, BufferOneByteShortIsRefusedUntouched) {
    Photo photo;
    std::vector<uint8_t> buf = ResultBuffer(1, 0xEE);
    int ret = -1;
    // 2195 is one byte under a 16-byte header plus one 2180-byte entry. The call returns 0 with
    // error 4 and writes nothing, unlike the refusals above, which zero the buffer.
    Stdout([&] { ret = m()->ExtractFeature(&photo.image, nullptr, AsResult(buf), 2195); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(m()->LastError(), 4);
    for (uint8_t b : buf) {
        ASSERT_EQ(b, 0xEE);
    }
}

TEST_F(PictureRoad, NetworkFailureWritesTheHeaderWithNoEntry) {
    Photo photo;
    struct Case {
        const char* name;
        std::function<void()> inject;
        bool fails;
    } cases[] = {
        {"forward refused", [] { nnie_testing::FailNthForward(1, int(0xA0338003u)); }, true},
        // An unfinished task may still write its outputs: it is waited for
        // under the lock, for a bounded time, and then fails the face.
        {"query finishes after many answers", [] { nnie_testing::QueryNotFinished(40); }, false},
        {"query never finishes", [] { nnie_testing::QueryNotFinished(1000000000u); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buf = ResultBuffer(1);
        c.inject();
        std::string out;
        const auto start = std::chrono::steady_clock::now();
        const int ret = Extract(&photo.image, nullptr, buf, &out);
        const auto waited = std::chrono::steady_clock::now() - start;
        // Faults are reset before any assertion, so a failed ASSERT cannot leave them armed for
        // the next case.
        nnie_testing::ResetNnieFaults();
        // The network lock must be free again on every path, including the bounded wait that gives
        // up.
        ASSERT_EQ(pthread_mutex_trylock(&nnie0_mutex), 0) << "the lock is free again";
        pthread_mutex_unlock(&nnie0_mutex);
        if (std::string(c.name) == "query never finishes") {
            // The query that never finishes is waited on for at least the whole query budget
            // before it is abandoned.
            EXPECT_GE(waited, std::chrono::milliseconds(SVP_SAMPLE_QUERY_BUDGET_MS));
            EXPECT_NE(out.find("Error(0xa0338041): query failed!"), std::string::npos) << out;
        }
        EXPECT_EQ(ret, c.fails ? 0 : 1);
        // Even when the face fails, the header is written with the magic and a count of 0.
        EXPECT_EQ(AsResult(buf)->magic, FEATURE_RESULT_MAGIC);
        EXPECT_EQ(AsResult(buf)->count, c.fails ? 0u : 1u);
        if (c.fails) {
            EXPECT_EQ(m()->LastError(), 103);
            EXPECT_NE(out.find("---SvpSampleCnnClassificationForword failed\n"), std::string::npos);
        }
    }
}

// Unlike the frame road, the uninitialised picture road leaves LastError at 0 and does not touch
// the buffer: its first byte keeps the 0xEE fill.
TEST_F(PictureRoad, UninitialisedExtractorWritesNothing) {
    MatcherPtr fresh(Create(IFaceMatcher::MODE_NNIE_DEFAULT));
    Photo photo;
    std::vector<uint8_t> buf = ResultBuffer(1);
    EXPECT_EQ(fresh->ExtractFeature(&photo.image, nullptr, AsResult(buf), int(buf.size())), 0);
    EXPECT_EQ(fresh->LastError(), 0);
    EXPECT_EQ(buf[0], 0xEE);
}

} // namespace
} // namespace likeness_test
