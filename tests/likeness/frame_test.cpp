/*
 * Tests the frame road and the helpers it uses: SquareFaceBox, the crop and box debug writers, the
 * colour conversion, and ExtractFeature on YVU frames. On 1920x1080 frames each list record is
 * kept and its box squared in place. On the 640x480 and 960x540 frames the landmark network runs
 * on every face, replaces the record with what it finds and drops faces it rejects or cannot take.
 * The FrameRoad suite shares one initialised matcher, so tests either prime LastError to a known
 * value or read it right after their own call. Fault hooks are disarmed after each call, and block
 * counts are compared to catch leaked media memory.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "img_decode.h"
#include "likeness_fixture.h"
#include "mpi_sys.h"
#include "mpp_testing.h"
#include "nnie_extract_feature.h"
#include "nnie_testing.h"
#include "warpaffine.h"
#include "zylnnie.h"
#include "zylnnie_testing.h"

namespace likeness_test {
namespace {

using visage_models::YvuFrame;

// The astronaut photograph painted at (x, y); its face is at (175..275, 60..170).
bool PaintAstronaut(YvuFrame& frame, int x, int y) {
    IMAGE_* photo = imread((std::string(ZV_SOURCE_DIR) + "/tests/data/astronaut.png").c_str());
    const bool ok = photo != nullptr && photo->data != nullptr && photo->channels == 3;
    if (ok) {
        frame.Paint(photo->data, photo->width, photo->height, x, y);
    }
    free_img(photo);
    return ok;
}

TEST(SquareFaceBox, SquaresOnTheCentreAndDoublesSmallFaces) {
    struct Case {
        int in[4], out[4];
    } cases[] = {
        {{500, 300, 100, 120}, {430, 240, 240, 240}},
        {{100, 100, 600, 600}, {100, 100, 600, 600}}, // not below half the height: kept
        {{101, 51, 99, 99}, {50, 0, 198, 198}},       // pushed back inside, corners even
        {{1800, 1000, 100, 100}, {1720, 880, 200, 200}},
    };
    for (const Case& c : cases) {
        FaceResult r = FaceRecord(0, c.in[0], c.in[1], c.in[2], c.in[3]);
        // In the first case the centre is (550, 360) and the side is 2 x 120 = 240, giving (430,
        // 240). In the fourth, the centre (1850, 1050) and side 200 give (1750, 950), which would
        // end at 1950 and 1150, so the box is pushed back to 1920 - 200 = 1720 and 1080 - 200 =
        // 880.
        SquareFaceBox(&r, 1920, 1080);
        EXPECT_EQ(r.x, c.out[0]);
        EXPECT_EQ(r.y, c.out[1]);
        EXPECT_EQ(r.w, c.out[2]);
        EXPECT_EQ(r.h, c.out[3]);
    }
}

TEST(SquareFaceBox, HugeBoxDoesNotOverflow) {
    // A width of INT_MAX must not wrap to a negative side. The result stays square and larger than
    // the frame.
    FaceResult r = FaceRecord(0, 0, 0, INT_MAX, 10);
    SquareFaceBox(&r, 1920, 1080);
    EXPECT_GT(r.w, 1920);
    EXPECT_EQ(r.h, r.w);
}

// Reads the whole file in 4096-byte chunks. A file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
    std::string bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f != nullptr) {
        char chunk[4096];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) {
            bytes.append(chunk, n);
        }
        fclose(f);
    }
    return bytes;
}

TEST(FrameDebugAids, CropFileBlobShapeAndBoxFile) {
    char dir_template[] = "/tmp/likeness_dump.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = std::string(dir_template) + "/";

    // A 20x3 blob with a stride of 32: the whole of its three planes is written.
    std::vector<uint8_t> pixels(32 * 3 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<uint8_t>(i * 7);
    }
    hiSVP_BLOB_S blob;
    memset(&blob, 0, sizeof blob);
    blob.enType = SVP_BLOB_TYPE_U8;
    blob.u32Num = 1;
    blob.unShape.stWhc.u32Width = 20;
    blob.unShape.stWhc.u32Height = 3;
    blob.unShape.stWhc.u32Chn = 3;
    blob.u32Stride = 32;
    blob.u64VirAddr = reinterpret_cast<uintptr_t>(pixels.data());
    // The file name is prefix, time, stride x height, 0 and id. Its contents are stride x height
    // bytes for each of the three planes, padding included: 32 x 3 x 3 = 288 here.
    std::string printed = Stdout([&] { EXPECT_EQ(DumpCropBlob(dir.c_str(), 1234567890123LL, &blob, 7), 0); });
    EXPECT_EQ(printed, "---write crop:1234567890123\n");
    EXPECT_EQ(ReadFile(dir + "1234567890123_32x3_0_id_7.y"), std::string(pixels.begin(), pixels.end()));
    // A directory that cannot be written makes DumpCropBlob return -1.
    EXPECT_EQ(DumpCropBlob("/nonexistent/dir/", 1, &blob, 0), -1);
    // Refused without touching the disk: a name that does not fit, a blob without memory.
    const std::string long_prefix = dir + std::string(300, 'x');
    EXPECT_EQ(DumpCropBlob(long_prefix.c_str(), 1, &blob, 0), -1);
    hiSVP_BLOB_S empty = blob;
    empty.u64VirAddr = 0;
    EXPECT_EQ(DumpCropBlob(dir.c_str(), 2, &empty, 0), -1);
    // The blob without memory must leave no file behind.
    EXPECT_NE(access((dir + "2_32x3_0_id_0.y").c_str(), F_OK), 0);

    EXPECT_EQ(Stdout([&] { PrintBlobShape(&blob); }), "---blob w=20,h=3,stride=32\n");

    FaceResult face = FaceRecord(0, 10, 20, 30, 40);
    for (int p = 0; p < 5; ++p) {
        face.landmarks[p][0] = 11 + p;
        face.landmarks[p][1] = 21 + p;
    }
    const std::list<FaceResult> faces = {face, FaceRecord(1, -5, 0, 8, 9)};
    // Each face becomes one line of x, y, x + w, y + h and the five landmark pairs in %f form. For
    // example, (10, 20, 30, 40) gives 10, 20, 40, 60, and (-5, 0, 8, 9) gives -5, 0, 3, 9.
    printed = Stdout([&] { EXPECT_EQ(WriteFaceBoxFile((dir + "shot.v1.jpg").c_str(), faces), 0); });
    const std::string first = "10.000000,20.000000,40.000000,60.000000,11.000000,21.000000,12.000000,22.000000,"
                              "13.000000,23.000000,14.000000,24.000000,15.000000,25.000000";
    const std::string second = "-5.000000,0.000000,3.000000,9.000000,0.000000,0.000000,0.000000,0.000000,"
                               "0.000000,0.000000,0.000000,0.000000,0.000000,0.000000";
    EXPECT_EQ(ReadFile(dir + "shot.v1.box"), first + "\n" + second + "\n") << "the name loses its last extension";
    EXPECT_NE(printed.find("pureName:" + dir + "shot.v1\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("find boxes:2\n"), std::string::npos);
    EXPECT_NE(printed.find("boxes:" + first + "\n"), std::string::npos);
    EXPECT_NE(printed.find("facePts[4]: Ptx=15, Pty=25\n"), std::string::npos);
    EXPECT_EQ(WriteFaceBoxFile("/nonexistent/dir/a.jpg", faces), -1);
    // Removes the temporary directory together with everything the writers put in it.
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A box and landmarks whose aligned face lies wholly inside the box's
// square: the square of (x, y, 100, 120) starts at (x - 70, y - 60) and is
// 240 wide, and the landmarks sit at 8 + 2 x the template inside it.
FaceResult FaceAt(int x, int y, int id) {
    FaceResult r = FaceRecord(id, x, y, 100, 120);
    for (int p = 0; p < 5; ++p) {
        r.landmarks[p][0] = x - 70 + 8 + static_cast<int>(2 * face_template_112[p]);
        r.landmarks[p][1] = y - 60 + 8 + static_cast<int>(2 * face_template_112[p + 5]);
    }
    return r;
}

class FrameRoad : public testing::Test {
protected:
    // One initialised matcher serves the whole suite and is destroyed in TearDownTestSuite.
    static void SetUpTestSuite() { matcher_ = new MatcherPtr(InitialisedMatcher()); }
    static void TearDownTestSuite() {
        delete matcher_;
        matcher_ = nullptr;
    }
    IFaceMatcherEx* m() { return Ex(*matcher_); }
    int Extract(const Img_Frame* frame, std::list<FaceResult>* faces, std::vector<uint8_t>& buf,
                std::string* out = nullptr, unsigned size = 0) {
        int ret = -1;
        // A nonzero size overrides the buffer's length, so a test can pass fewer bytes than the
        // buffer holds and then check what lies past them.
        const unsigned bytes = size != 0 ? size : unsigned(buf.size());
        const std::string printed = Stdout([&] { ret = m()->ExtractFeature(frame, faces, AsResult(buf), bytes); });
        if (out != nullptr) {
            *out = printed;
        }
        return ret;
    }
    // The colour planes the frame converts to, read at (0, 0).
    static std::vector<int> ConvertedColour(const Img_Frame& frame) {
        hiSVP_BLOB_S blob;
        memset(&blob, 0, sizeof blob);
        blob.enType = SVP_BLOB_TYPE_U8;
        blob.u32Num = 1;
        blob.unShape.stWhc.u32Chn = 3;
        HI_U64 phys = 0;
        void* virt = nullptr;
        const unsigned plane = 1088 * 1920;
        // 3 x 1920 x 1088 bytes give room for three planes. yuv2rgb3 sets the blob's stride and
        // height itself.
        EXPECT_EQ(HI_MPI_SYS_MmzAlloc(&phys, &virt, "colour", nullptr, 3 * plane), 0);
        blob.u64PhyAddr = phys;
        blob.u64VirAddr = reinterpret_cast<uintptr_t>(virt);
        EXPECT_EQ(yuv2rgb3(&frame, &blob), 0);
        // Planes lie stride x height bytes apart, so the first pixel of each plane is at 0, used
        // and 2 x used.
        const size_t used = size_t(blob.u32Stride) * blob.unShape.stWhc.u32Height;
        const uint8_t* p = static_cast<const uint8_t*>(virt);
        std::vector<int> colour = {p[0], p[used], p[2 * used]};
        HI_MPI_SYS_MmzFree(phys, virt);
        return colour;
    }
    static MatcherPtr* matcher_;
};
MatcherPtr* FrameRoad::matcher_ = nullptr;

TEST_F(FrameRoad, EveryFaceOfAWideFrameGetsItsFeatureAndSquaredBox) {
    YvuFrame frame(1920, 1080, 0);
    ASSERT_TRUE(frame.ok());
    // A uniform colour makes the expected feature computable, because every face crop converts to
    // the same three plane values.
    frame.Fill(0, 0, 1920, 1080, 200, 90, 30);
    const std::vector<int> colour = ConvertedColour(frame.frame);
    std::list<FaceResult> faces = {FaceAt(500, 300, 7), FaceAt(1000, 300, 8), FaceAt(1500, 300, 9)};
    std::vector<uint8_t> buf = ResultBuffer(4);
    ASSERT_EQ(Extract(&frame.frame, &faces, buf), 0);
    ASSERT_EQ(AsResult(buf)->magic, FEATURE_RESULT_MAGIC);
    ASSERT_EQ(AsResult(buf)->count, 3u);

    double len = 0;
    // The expected length runs the three plane values cyclically over 512 places. Indices with i %
    // 3 equal to 0 or 1 occur 171 times each and index 2 occurs 170 times, so len squared is 171
    // r² + 171 g² + 170 b².
    for (int i = 0; i < 512; ++i) {
        len += double(colour[i % 3]) * colour[i % 3];
    }
    len = sqrt(len);
    int i = 0;
    for (const FaceResult& r : faces) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.y, 240);
        EXPECT_EQ(r.w, 240);
        EXPECT_EQ(r.h, 240);
        const FeatureEntry& e = Entry(buf, i);
        EXPECT_EQ(memcmp(&e.face, &r, 72), 0); // the list's record, squared box and all
        EXPECT_EQ(e.face.id, 7 + i);
        EXPECT_EQ(RecordNorm(e.face), TrailerNorm(e.feature));
        // The trailer norm is len squared on a 0..1 scale, that is len² / 255², and may differ
        // from it by a thousandth of itself.
        EXPECT_NEAR(TrailerNorm(e.feature), len * len / (255.0 * 255.0), 1e-3 * len * len / (255.0 * 255.0));
        EXPECT_EQ(e.feature.trailer[6], 0x2Au);
        EXPECT_EQ(e.feature.trailer[7], FEATURE_MAGIC);
        // The frame's planes keep their order: R, G, B.
        for (int k = 0; k < 6; ++k) {
            EXPECT_NEAR(e.feature.feature[k], colour[k % 3] / len, 1e-3) << k;
        }
        ++i;
    }
    EXPECT_EQ(faces.front().x, 430);
    EXPECT_EQ(buf[16 + 3 * 2180], 0xEE); // beyond the last entry nothing is touched
}

TEST_F(FrameRoad, FailedFacesLeaveNoGapAndTheLastOneDecidesTheResult) {
    YvuFrame frame(1920, 1080, 0);
    ASSERT_TRUE(frame.ok());
    // A 2000x2000 box cannot be cut from a 1920x1080 frame, so that face fails with error 103.
    const FaceResult too_big = FaceRecord(5, 0, 0, 2000, 2000);
    // result is the expected return: 1 only when the final face fails, whatever happened to
    // earlier faces. 172800 in the message is 3 planes of 240 x 240 bytes for the squared box.
    // entry_ids lists the faces whose entries must appear.
    struct Case {
        const char* name;
        std::vector<FaceResult> faces;
        std::function<void()> inject;
        int result;
        int error;
        const char* message;
        std::vector<int> entry_ids;
    } cases[] = {
        {"second face larger than the frame", {FaceAt(500, 300, 1), too_big, FaceAt(1500, 300, 3)}, [] {}, 0, 103,
         "---crop blob faild...", {1, 3}},
        {"last face larger than the frame", {FaceAt(500, 300, 1), FaceAt(1500, 300, 3), too_big}, [] {}, 1, 103,
         "---crop blob faild...", {1, 3}},
        {"crop memory of the first face", {FaceAt(500, 300, 1), FaceAt(1500, 300, 3)},
         [] { mpp_testing::FailNthMmzAlloc(1, -1); }, 0, 2,
         "---malloc buf_blob mmz faild...u32Num=1,u32SrcC=3,hight=240,stride=240,u32Size=172800\n\n", {3}},
        {"feature network of the last face", {FaceAt(500, 300, 1), FaceAt(1500, 300, 3)},
         [] { nnie_testing::FailNthForward(2, int(0xA0338003u)); }, 1, 103,
         "SvpSampleCnnClassificationForword failed\n", {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::list<FaceResult> faces(c.faces.begin(), c.faces.end());
        std::vector<uint8_t> buf = ResultBuffer(3);
        // Blocks are counted before the failure is armed, so a failed face must free its crop
        // memory as well.
        const size_t blocks = mpp_testing::LiveBlockCount();
        c.inject();
        std::string out;
        const int ret = Extract(&frame.frame, &faces, buf, &out);
        // Both hooks are disarmed before any assertion, so a failed check cannot carry a fault
        // into the next case.
        mpp_testing::FailNthMmzAlloc(0, 0);
        nnie_testing::ResetNnieFaults();
        EXPECT_EQ(ret, c.result);
        EXPECT_EQ(m()->LastError(), c.error);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // The entries are the faces that got a feature, packed in list order.
        ASSERT_EQ(AsResult(buf)->count, c.entry_ids.size());
        for (unsigned i = 0; i < AsResult(buf)->count; ++i) {
            EXPECT_EQ(Entry(buf, i).face.id, c.entry_ids[i]);
            EXPECT_EQ(Entry(buf, i).feature.trailer[7], FEATURE_MAGIC);
        }
        // The byte after the last packed entry keeps the 0xEE fill, so a failed face neither
        // leaves a gap nor pushes writes past the count.
        EXPECT_EQ(buf[16 + 2180 * AsResult(buf)->count], 0xEE);
        EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks);
    }
}

TEST_F(FrameRoad, RefusalsAndEmptyList) {
    YvuFrame frame(1920, 1080, 0);
    ASSERT_TRUE(frame.ok());
    std::list<FaceResult> two = {FaceAt(500, 300, 1), FaceAt(1000, 300, 2)};

    // One byte short of two entries: refused, the given bytes cleared.
    std::vector<uint8_t> buf = ResultBuffer(2);
    // Two entries need 16 + 2 x 2180 = 4376 bytes. Given 4375, the call zeroes exactly those bytes
    // and leaves the last one alone.
    EXPECT_EQ(Extract(&frame.frame, &two, buf, nullptr, unsigned(buf.size() - 1)), 0);
    EXPECT_EQ(m()->LastError(), 4);
    for (size_t i = 0; i + 1 < buf.size(); ++i) {
        ASSERT_EQ(buf[i], 0) << i;
    }
    EXPECT_EQ(buf.back(), 0xEE);
    // Exactly enough is accepted.
    buf = ResultBuffer(2);
    EXPECT_EQ(Extract(&frame.frame, &two, buf), 0);
    EXPECT_EQ(AsResult(buf)->count, 2u);

    std::list<FaceResult> none;
    buf = ResultBuffer(1);
    AsResult(buf)->reserved0 = 0x11;
    // With an empty list and only the 16-byte header, the call writes the magic and a count of 0,
    // and reserved0 keeps the 0x11 put there beforehand.
    EXPECT_EQ(Extract(&frame.frame, &none, buf, nullptr, 16u), 0);
    EXPECT_EQ(AsResult(buf)->magic, FEATURE_RESULT_MAGIC);
    EXPECT_EQ(AsResult(buf)->count, 0u);
    EXPECT_EQ(AsResult(buf)->reserved0, 0x11u);

}

// The support library promises no check of a frame against the blob's media
// memory: with the stand-in's own check out of the way, the extractor alone
// must keep larger frames out of its frame input.
TEST_F(FrameRoad, FramesLargerThanTheInputRoomAreRefusedBeforeConversion) {
    // The guard switches the hook back on in its destructor, even if an ASSERT returns from the
    // test early.
    struct SkipRoomCheck {
        SkipRoomCheck() { zylnnie_testing::SkipFrameRoomCheck(true); }
        ~SkipRoomCheck() { zylnnie_testing::SkipFrameRoomCheck(false); }
    } skip;
    const std::pair<int, int> sizes[] = {{2560, 1440}, {4096, 2160}, {1920, 1090}, {1096, 1920}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        YvuFrame huge(w, h, 0);
        ASSERT_TRUE(huge.ok());
        std::list<FaceResult> two = {FaceAt(500, 300, 1), FaceAt(1000, 300, 2)};
        std::vector<uint8_t> buf = ResultBuffer(2);
        std::string out;
        const uint64_t converted = zylnnie_testing::ConvertedFrames();
        // Each refused frame returns 1 with error 100 and a header with no entries, and the
        // conversion counter shows it never reached yuv2rgb3.
        EXPECT_EQ(Extract(&huge.frame, &two, buf, &out), 1);
        EXPECT_EQ(out, "---yuv2rgb3 failed.\n\n");
        EXPECT_EQ(AsResult(buf)->magic, FEATURE_RESULT_MAGIC);
        EXPECT_EQ(AsResult(buf)->count, 0u);
        EXPECT_EQ(m()->LastError(), 100);
        EXPECT_EQ(zylnnie_testing::ConvertedFrames(), converted) << "the frame reached the conversion";
    }
    // Of the listed sizes, only a frame 1080 wide and 1920 high is accepted.
    YvuFrame fits(1080, 1920, 0);
    std::list<FaceResult> one = {FaceAt(300, 500, 1)};
    std::vector<uint8_t> buf = ResultBuffer(1);
    EXPECT_EQ(Extract(&fits.frame, &one, buf), 0);
    EXPECT_EQ(AsResult(buf)->count, 1u) << "a hallway frame fills the room exactly";
}

TEST_F(FrameRoad, UninitialisedExtractorClearsTheBuffer) {
    MatcherPtr fresh(Create(IFaceMatcher::MODE_NNIE_DEFAULT));
    YvuFrame frame(1920, 1080, 0);
    std::list<FaceResult> faces = {FaceAt(500, 300, 1)};
    std::vector<uint8_t> buf = ResultBuffer(1);
    // The uninitialised frame road zeroes exactly the 100 bytes it was given, even though 100 is
    // short of a header plus one entry, and sets error 1.
    EXPECT_EQ(Ex(fresh)->ExtractFeature(&frame.frame, &faces, AsResult(buf), 100u), 0);
    EXPECT_EQ(fresh->LastError(), 1);
    for (size_t i = 0; i < 100; ++i) {
        ASSERT_EQ(buf[i], 0);
    }
    EXPECT_EQ(buf[100], 0xEE);
}

TEST_F(FrameRoad, NarrowFrameRejectedFacesEmptyTheListInBatchesOf16) {
    YvuFrame frame(640, 480, 0);
    ASSERT_TRUE(frame.ok());
    std::list<FaceResult> faces;
    for (int i = 0; i < 17; ++i) {
        // Faces 0 to 15 form one row at x = 20, 56, ..., 560 with y = 40, and face 16 starts a
        // second row at (20, 140).
        faces.push_back(FaceRecord(i, 20 + 36 * (i % 16), 40 + 100 * (i / 16), 30, 30));
    }
    std::vector<uint8_t> buf = ResultBuffer(17);
    const int forwards = g_forward_count_nnie0;
    EXPECT_EQ(Extract(&frame.frame, &faces, buf), 0);
    EXPECT_EQ(g_forward_count_nnie0 - forwards, 2); // 16 crops, then 1
    // The grey crops hold no face, so every record is dropped and nothing is extracted. Rejection
    // is no failure, so the call returns 0.
    EXPECT_TRUE(faces.empty());
    EXPECT_EQ(AsResult(buf)->count, 0u);
}

TEST_F(FrameRoad, NarrowFrameLandmarkNetworkFailureEmptiesTheList) {
    YvuFrame frame(640, 480, 0);
    ASSERT_TRUE(frame.ok());
    std::list<FaceResult> faces = {FaceRecord(0, 100, 100, 60, 60)};
    std::vector<uint8_t> buf = ResultBuffer(1);
    const int before = m()->LastError();
    // The first forward of this call is the landmark network's. Failing it loses the face and sets
    // error 103, while the call still returns 0.
    nnie_testing::FailNthForward(1, int(0xA0338003u));
    std::string out;
    const int ret = Extract(&frame.frame, &faces, buf, &out);
    nnie_testing::ResetNnieFaults();
    EXPECT_EQ(ret, 0);
    EXPECT_NE(out.find("Error(0xa0338003): CNN_Forward failed!"), std::string::npos) << out;
    EXPECT_TRUE(faces.empty());
    EXPECT_EQ(AsResult(buf)->count, 0u);
    // Checked beforehand, so the 103 afterwards can only come from this call.
    EXPECT_NE(before, 103);
    EXPECT_EQ(m()->LastError(), 103) << "the face was lost to a failure, not rejected";
}

TEST_F(FrameRoad, NarrowFrameFindsTheLandmarksOfARealFace) {
    YvuFrame frame(960, 540, 0);
    ASSERT_TRUE(frame.ok());
    ASSERT_TRUE(PaintAstronaut(frame, 200, 0));
    // The astronaut's face, and a grey patch the O-Net rejects.
    const FaceResult face = FaceRecord(40, 375, 60, 100, 110);
    const FaceResult grey = FaceRecord(41, 800, 300, 100, 110);
    std::list<FaceResult> faces = {grey, face};
    std::vector<uint8_t> buf = ResultBuffer(2);
    std::string out;
    EXPECT_EQ(Extract(&frame.frame, &faces, buf, &out), 0);
    ASSERT_EQ(faces.size(), 1u);
    // The printed index 1 is the face's place in the list, after the rejected grey face at index
    // 0.
    EXPECT_NE(out.find("index=1   x1="), std::string::npos) << out;
    const FaceResult& r = faces.front();
    // The network's result replaces the record: id becomes 0 and the box is square.
    EXPECT_EQ(r.id, 0);
    EXPECT_EQ(r.w, r.h);
    // Eyes above the mouth, left eye left of the right one, all inside the face.
    EXPECT_LT(r.landmarks[0][0], r.landmarks[1][0]);
    EXPECT_LT(r.landmarks[0][1], r.landmarks[3][1]);
    for (int p = 0; p < 5; ++p) {
        EXPECT_GE(r.landmarks[p][0], 375);
        EXPECT_LE(r.landmarks[p][0], 475);
        EXPECT_GE(r.landmarks[p][1], 60);
        EXPECT_LE(r.landmarks[p][1], 170);
    }
    ASSERT_EQ(AsResult(buf)->count, 1u);
    EXPECT_EQ(Entry(buf, 0).face.id, 0);
    EXPECT_NEAR(Length(Entry(buf, 0).feature), 1.0, 1e-5);
}

// Faces whose squares reach past an edge of a narrow frame: the part outside
// is cut as zeros, and each face keeps its place, its landmarks and its
// feature. The astronaut is painted so that its face touches the edge.
TEST_F(FrameRoad, NarrowFrameFacesAtEachEdgeGetLandmarksAndFeatures) {
    // The face sits at (paint_x + 175 .. paint_x + 275, paint_y + 60 .. paint_y + 170), so with
    // paint_x = 365 it spans 540 to 640 and touches the right edge of the 640-wide frame.
    // Landmarks are expected near its centre (paint_x + 225, paint_y + 115), within 50 and 55
    // pixels.
    struct Case {
        const char* edge;
        int paint_x, paint_y; // of the photograph; its face is at (175..275, 60..170)
        int x, y, w, h;       // the face record
    } cases[] = {
        {"right", 365, 100, 540, 160, 100, 110},
        {"right, odd width", 366, 100, 541, 160, 99, 110},
        {"bottom", 100, 310, 270, 370, 120, 110},
        {"left", -175, 100, 0, 160, 100, 110},
        {"top", 100, -60, 270, 0, 120, 110},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edge);
        YvuFrame frame(640, 480, 0);
        ASSERT_TRUE(frame.ok());
        ASSERT_TRUE(PaintAstronaut(frame, c.paint_x, c.paint_y));
        // A grey face first, which the O-Net rejects, so the edge face's place counts.
        std::list<FaceResult> faces = {FaceRecord(1, 300, 200, 60, 60), FaceRecord(2, c.x, c.y, c.w, c.h)};
        std::vector<uint8_t> buf = ResultBuffer(2);
        std::string out;
        EXPECT_EQ(Extract(&frame.frame, &faces, buf, &out), 0);
        ASSERT_EQ(faces.size(), 1u) << out;
        EXPECT_NE(out.find("index=1   x1="), std::string::npos) << out;
        const FaceResult& r = faces.front();
        EXPECT_EQ(r.id, 0);
        EXPECT_LT(r.landmarks[0][0], r.landmarks[1][0]);
        EXPECT_LT(r.landmarks[0][1], r.landmarks[3][1]);
        for (int p = 0; p < 5; ++p) {
            EXPECT_NEAR(r.landmarks[p][0], c.paint_x + 225, 50) << p;
            EXPECT_NEAR(r.landmarks[p][1], c.paint_y + 115, 55) << p;
        }
        ASSERT_EQ(AsResult(buf)->count, 1u);
        EXPECT_NEAR(Length(Entry(buf, 0).feature), 1.0, 1e-5);
    }
}

// Faces the landmark stage cannot take are dropped, and the last error says so.
TEST_F(FrameRoad, NarrowFrameFacesDroppedForAFailureSetTheLastError) {
    YvuFrame frame(640, 480, 0);
    ASSERT_TRUE(frame.ok());
    struct Case {
        const char* what;
        std::list<FaceResult> faces;
    } cases[] = {
        {"square larger than the frame", {FaceRecord(0, 0, 0, 500, 500)}},
        {"wholly outside the frame", {FaceRecord(0, 700, 100, 40, 40)}},
        {"past the 320 faces the stage holds", std::list<FaceResult>(321, FaceRecord(0, 100, 100, 40, 40))},
    };
    std::vector<uint8_t> small = ResultBuffer(1);
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::list<FaceResult> two(2);
        Extract(&frame.frame, &two, small, nullptr, 16u); // too small: error 4 to start from
        ASSERT_EQ(m()->LastError(), 4);
        // The buffer is sized for the whole list, so the size check cannot be what changes the
        // error.
        std::vector<uint8_t> buf = ResultBuffer(unsigned(c.faces.size()));
        EXPECT_EQ(Extract(&frame.frame, &c.faces, buf), 0);
        EXPECT_TRUE(c.faces.empty()); // grey: the O-Net accepts none of the others either
        EXPECT_EQ(m()->LastError(), 103);
    }
    // Faces the network rejects are no failure: the error stays.
    std::list<FaceResult> two(2);
    Extract(&frame.frame, &two, small, nullptr, 16u);
    std::list<FaceResult> grey = {FaceRecord(0, 100, 100, 40, 40)};
    std::vector<uint8_t> buf = ResultBuffer(1);
    EXPECT_EQ(Extract(&frame.frame, &grey, buf), 0);
    EXPECT_TRUE(grey.empty());
    EXPECT_EQ(m()->LastError(), 4);
}

// Every media-memory allocation of one Init and one narrow-frame call fails
// in turn: each outcome is the clean result or a reported error, and nothing
// leaks. The models stay loaded by another extractor, so only this one's
// own allocations are counted.
TEST(FrameRoadSweep, EveryAllocationOfInitAndAFrameCallFailingIsReported) {
    const MatcherPtr keeper = InitialisedMatcher();
    ASSERT_NE(keeper, nullptr);
    YvuFrame frame(960, 540, 0);
    ASSERT_TRUE(frame.ok());
    ASSERT_TRUE(PaintAstronaut(frame, 200, 0));
    const size_t blocks = mpp_testing::LiveBlockCount();

    struct Outcome {
        int init = -1, result = -1, error = -1;
        unsigned init_allocations = 0;
        std::vector<uint8_t> entries;
        std::list<FaceResult> faces;
    };
    // run builds a fresh matcher and arms failure of the nth media allocation, with 0 meaning
    // none. It then runs Init and, if Init succeeds, one narrow-frame call on the astronaut plus a
    // grey face. It returns the results, the error, the entries written and the list left behind.
    auto run = [&](unsigned fail_nth) {
        Outcome o;
        MatcherPtr m(Create(IFaceMatcher::MODE_NNIE_DEFAULT));
        o.faces = {FaceRecord(41, 800, 300, 100, 110), FaceRecord(40, 375, 60, 100, 110)};
        std::vector<uint8_t> buf = ResultBuffer(2);
        Stdout([&] {
            mpp_testing::FailNthMmzAlloc(fail_nth, -1);
            // Allocations are counted from here, so init_allocations covers Init alone and marks
            // where call failures begin.
            const uint64_t start = mpp_testing::MmzAllocCount();
            o.init = Ex(m)->Init(nullptr, nullptr, ConfiguredDir().c_str());
            o.init_allocations = unsigned(mpp_testing::MmzAllocCount() - start);
            if (o.init == 0) {
                o.result = Ex(m)->ExtractFeature(&frame.frame, &o.faces, AsResult(buf), unsigned(buf.size()));
            }
            mpp_testing::FailNthMmzAlloc(0, 0);
        });
        o.error = m->LastError();
        if (o.init == 0) {
            EXPECT_LE(AsResult(buf)->count, 2u);
            // Only the header and the entries the count claims are kept, capped at the two that
            // fit. Bytes past them play no part in the comparison.
            o.entries.assign(buf.begin(), buf.begin() + 16 + 2180 * std::min(AsResult(buf)->count, 2u));
        }
        return o;
    };
    const uint64_t before = mpp_testing::MmzAllocCount();
    // The clean run gives the reference outcome and, through the global counter, the total number
    // of allocations in Init plus one call. n runs from 1 to that total, so every allocation fails
    // once.
    const Outcome clean = run(0);
    const unsigned allocations = unsigned(mpp_testing::MmzAllocCount() - before);
    ASSERT_EQ(clean.init, 0);
    ASSERT_EQ(clean.result, 0);
    ASSERT_EQ(clean.error, 0);
    ASSERT_EQ(clean.faces.size(), 1u);
    ASSERT_EQ(clean.entries.size(), 16u + 2180u) << "one entry";
    EXPECT_GT(allocations, 12u);
    for (unsigned n = 1; n <= allocations; ++n) {
        SCOPED_TRACE(n);
        const Outcome o = run(n);
        // Every block Init allocates is needed: losing any one fails Init.
        EXPECT_EQ(o.init, n <= clean.init_allocations ? 2 : 0);
        if (o.init != 0) {
            EXPECT_EQ(o.init, 2);
            EXPECT_EQ(o.error, 2);
        } else if (o.entries != clean.entries || o.faces.size() != clean.faces.size()) {
            EXPECT_NE(o.error, 0) << "a face lost to a failure reads as no face";
        }
        // Checked after every n. Each run's matcher is destroyed when run returns, so any leak
        // shows here with its report.
        EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks) << mpp_testing::LeakReport();
    }
    EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
}

} // namespace
} // namespace likeness_test
