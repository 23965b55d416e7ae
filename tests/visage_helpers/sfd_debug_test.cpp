// Debugging aids of the frame pipeline: Q12 readers, plane dumps, the
// five-point painter.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SvpSampleCom.h"
#include "mpp_testing.h"
#include "sfd_debug.h"

namespace {

// A file that cannot be opened reads as an empty vector, so a missing dump compares unequal to any
// plane that holds data.
std::vector<unsigned char> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs each test in a scratch folder of its own, removed afterwards.
class SfdDebugTest : public ::testing::Test {
protected:
    // The dump calls write relative paths, so SetUp moves into a fresh folder and keeps the old
    // working directory for TearDown to return to before it removes the folder.
    void SetUp() override
    {
        char tmpl[] = "/tmp/sfd_debug_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        base_blocks_ = mpp_testing::LiveBlockCount();
    }
    void TearDown() override
    {
        for (hiSVP_BLOB_S& b : blobs_)
            SvpSampleFreeBlob(&b);
        EXPECT_EQ(mpp_testing::LiveBlockCount(), base_blocks_) << mpp_testing::LeakReport();
        EXPECT_EQ(chdir(old_), 0);
        EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    // An 8-bit blob whose byte at (image, plane, row, col) is a known pattern.
    hiSVP_BLOB_S* PatternBlob(unsigned num, unsigned chn, unsigned w, unsigned h)
    {
        // blobs_ owns every blob for TearDown to free. A later emplace_back may move the elements,
        // so tests that keep returned pointers reserve room first.
        blobs_.emplace_back();
        hiSVP_BLOB_S* b = &blobs_.back();
        *b = {};
        EXPECT_EQ(SvpSampleMallocBlob(b, SVP_BLOB_TYPE_U8, num, chn, w, h, 16, nullptr), 0);
        unsigned char* p = reinterpret_cast<unsigned char*>(uintptr_t(b->u64VirAddr));
        // Every byte, row padding included, gets (i * 7 + 3) mod 256, so rows, planes and images
        // differ.
        const size_t total = size_t(b->u32Stride) * h * chn * num;
        for (size_t i = 0; i < total; ++i)
            p[i] = static_cast<unsigned char>(i * 7 + 3);
        return b;
    }
    // Rows of one plane of one image, packed.
    static std::vector<unsigned char> Plane(const hiSVP_BLOB_S* b, unsigned image, unsigned plane)
    {
        const auto& s = b->unShape.stWhc;
        // Planes are stored one after another, each holding height rows of stride bytes. For
        // example, image 1, plane 2 of a 3-plane, 3-row, 16-stride blob starts at (1 * 3 + 2) * 3
        // * 16 = 240.
        const unsigned char* p = reinterpret_cast<unsigned char*>(uintptr_t(b->u64VirAddr)) +
                                 (size_t(image) * s.u32Chn + plane) * s.u32Height * b->u32Stride;
        std::vector<unsigned char> out;
        for (unsigned y = 0; y < s.u32Height; ++y)
            out.insert(out.end(), p + y * b->u32Stride, p + y * b->u32Stride + s.u32Width);
        return out;
    }

    std::string dir_;
    char old_[4096] = {};
    size_t base_blocks_ = 0;
    std::vector<hiSVP_BLOB_S> blobs_ = std::vector<hiSVP_BLOB_S>();
};

// The image step is stride * channels * height bytes, counted here in 4-byte words. The reader
// takes the first four words of each image and divides them by 4096, so 4096 gives 1, -2048 gives
// -0.5 and 40960 gives 10. With room for 9 values it reads both images (8 values); with room for 7
// it reads only the first.
TEST_F(SfdDebugTest, Q12ReaderTakesFourValuesPerImageAtTheImageStep)
{
    blobs_.reserve(4);
    blobs_.emplace_back();
    hiSVP_BLOB_S* b = &blobs_.back();
    ASSERT_EQ(SvpSampleMallocBlob(b, SVP_BLOB_TYPE_S32, 2, 2, 5, 3, 16, nullptr), 0);
    const size_t image_words = size_t(b->u32Stride) * 2 * 3 / 4;
    HI_S32* v = reinterpret_cast<HI_S32*>(uintptr_t(b->u64VirAddr));
    const HI_S32 first[4] = {4096, -2048, 8192, 1}, second[4] = {409, 0, -4096, 40960};
    std::copy(first, first + 4, v);
    std::copy(second, second + 4, v + image_words);
    float out[9] = {};
    ASSERT_EQ(ReadQ12Output(b, out, 9), 8);
    const float expected[8] = {1.f, -0.5f, 2.f, 1.f / 4096, 409.f / 4096, 0.f, -1.f, 10.f};
    for (int i = 0; i < 8; ++i)
        EXPECT_FLOAT_EQ(out[i], expected[i]) << i;
    EXPECT_EQ(ReadQ12Output(b, out, 7), 4) << "only whole images that fit";

    const struct {
        unsigned type, w, h;
    } refused[] = {{SVP_BLOB_TYPE_U8, 8, 1}, {SVP_BLOB_TYPE_S32, 3, 1}};
    for (const auto& r : refused) {
        blobs_.emplace_back();
        hiSVP_BLOB_S* bad = &blobs_.back();
        ASSERT_EQ(SvpSampleMallocBlob(bad, r.type, 1, 1, r.w, r.h, 16, nullptr), 0);
        EXPECT_EQ(ReadQ12Output(bad, out, 9), -1) << r.type << " " << r.w;
    }
    EXPECT_EQ(ReadQ12Output(nullptr, out, 9), -1);
}

// The location and confidence blobs each hold (j + 1) * 4096 + k * 1024. Read as Q12 they give 1,
// 1.25, 1.5, 1.75 and 2, 2.25, 2.5, 2.75, taking only the first four of each. These blobs live in
// sfd, not blobs_, so the test frees them itself.
TEST_F(SfdDebugTest, DetectionReaderTakesLocationThenConfidence)
{
    NNIE_SFD sfd;
    std::vector<float> loc, conf;
    EXPECT_EQ(ReadDetectionOutputs(sfd, loc, conf), -1) << "no network set up";
    EXPECT_TRUE(loc.empty());
    hiSVP_BLOB_S* outs = sfd.stDetNet.astDst;
    for (int j = 0; j < 2; ++j) {
        ASSERT_EQ(SvpSampleMallocBlob(&outs[j], SVP_BLOB_TYPE_S32, 1, 1, 8, 1, 16, nullptr), 0);
        HI_S32* v = reinterpret_cast<HI_S32*>(uintptr_t(outs[j].u64VirAddr));
        for (int k = 0; k < 8; ++k)
            v[k] = (j + 1) * 4096 + k * 1024;
    }
    EXPECT_EQ(ReadDetectionOutputs(sfd, loc, conf), 0);
    EXPECT_EQ(loc, (std::vector<float>{1.f, 1.25f, 1.5f, 1.75f}));
    EXPECT_EQ(conf, (std::vector<float>{2.f, 2.25f, 2.5f, 2.75f}));
    for (int j = 0; j < 2; ++j)
        SvpSampleFreeBlob(&outs[j]);
}

// Plane dumps hold the plane's rows packed without stride padding, while the RGB dump writes the
// raw buffer, padding included: 16 * 3 * 3 = 144 bytes for a 16-stride, 3-row, 3-plane blob.
TEST_F(SfdDebugTest, DumpsWriteTheNamedFilesWithThePlanes)
{
    blobs_.reserve(4);
    const hiSVP_BLOB_S* one = PatternBlob(1, 3, 5, 3);
    const hiSVP_BLOB_S* batch = PatternBlob(2, 3, 5, 3);
    ASSERT_EQ(one->u32Stride, 16u);

    ASSERT_EQ(DumpBlobPlane(one, 7, "in", 1), 0);
    EXPECT_EQ(ReadFile("0625/7/in_5x3_1.y"), Plane(one, 0, 1));
    ASSERT_EQ(DumpBatchPlane(batch, 3, 9, 1, 2), 0);
    EXPECT_EQ(ReadFile("0627/3/9_5x3_1_2.y"), Plane(batch, 1, 2));
    ASSERT_EQ(DumpBlobRgb(one, "p", 2), 0);
    const unsigned char* raw = reinterpret_cast<unsigned char*>(uintptr_t(one->u64VirAddr));
    EXPECT_EQ(ReadFile("p2_5x3_16.rgb"), std::vector<unsigned char>(raw, raw + 16 * 3 * 3));

    EXPECT_EQ(DumpBlobPlane(one, 7, "in", 3), -1) << "no fourth plane";
    EXPECT_EQ(DumpBatchPlane(batch, 3, 9, 2, 0), -1) << "no third image";
    EXPECT_EQ(DumpBlobPlane(one, 7, std::string(300, 'n').c_str(), 0), -1) << "a name that does not fit";
    EXPECT_EQ(DumpBlobRgb(nullptr, "p", 0), -1);
    EXPECT_EQ(access("0627/3/9_5x3_2_0.y", F_OK), -1);
}

// Face 1 reaches past the 40-column edge, so only face 0's box is cut out. Landmarks become 3 x 3
// squares of 255 in all three planes, clipped to the blob. Face 0 gives five whole squares, face
// 1's (0, 0) and (39, 29) give 4-pixel corners, and its other points fall wholly outside, so 3 *
// 53 = 159 pixels are painted.
TEST_F(SfdDebugTest, PainterMarksLandmarksInsideTheBlobAndDumpsWholeBoxes)
{
    blobs_.emplace_back();
    hiSVP_BLOB_S* b = &blobs_.back();
    ASSERT_EQ(SvpSampleMallocBlob(b, SVP_BLOB_TYPE_U8, 1, 3, 40, 30, 16, nullptr), 0);
    unsigned char* p = reinterpret_cast<unsigned char*>(uintptr_t(b->u64VirAddr));
    std::fill(p, p + size_t(b->u32Stride) * 30 * 3, 0);

    std::vector<FaceInfo> faces(2);
    faces[0].x1 = 10, faces[0].y1 = 10, faces[0].x2 = 30, faces[0].y2 = 28;
    const float lx[5] = {15, 25, 20, 16, 24}, ly[5] = {15, 15, 20, 25, 25};
    std::copy(lx, lx + 5, faces[0].landmark_x);
    std::copy(ly, ly + 5, faces[0].landmark_y);
    faces[1].x1 = 30, faces[1].y1 = 0, faces[1].x2 = 45, faces[1].y2 = 10; // reaches past the right edge
    const float mx[5] = {0, 39, -3, 1e9f, 20}, my[5] = {0, 29, 5, 5, -1e9f};
    std::copy(mx, mx + 5, faces[1].landmark_x);
    std::copy(my, my + 5, faces[1].landmark_y);

    // Both expected lines carry face 0's landmarks, first as given and then relative to its box
    // corner (10, 10).
    testing::internal::CaptureStdout();
    EXPECT_EQ(PaintFacePoints(b, faces), 1) << "only the box inside the blob is cut";
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("faces1:(15,15),(25,15),(20,20),(16,25),(24,25)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("faces2:(5,5),(15,5),(10,10),(6,15),(14,15)\n"), std::string::npos) << out;

    size_t painted = 0;
    for (unsigned c = 0; c < 3; ++c)
        for (unsigned y = 0; y < 30; ++y)
            for (unsigned x = 0; x < b->u32Stride; ++x) {
                const unsigned char v = p[(c * 30 + y) * b->u32Stride + x];
                ASSERT_TRUE(v == 0 || v == 255);
                if (v == 255) {
                    ASSERT_LT(x, 40u) << "nothing in the row padding";
                    ++painted;
                }
            }
    // Five whole squares, two corner quarters, nothing for the far-off points.
    EXPECT_EQ(painted, 3u * (5 * 9 + 4 + 4));
    EXPECT_EQ(p[15 * b->u32Stride + 15], 255);
    EXPECT_EQ(p[(2 * 30 + 29) * b->u32Stride + 39], 255);

    // The crop is face 0's 20 x 18 box in three planes, with rows padded to 32 bytes. Landmark
    // (15, 15) sits at (5, 5) of the crop, and the box corner stays 0.
    const std::vector<unsigned char> crop = ReadFile("faces_crop_0_20x18_32.rgb");
    ASSERT_EQ(crop.size(), 32u * 18 * 3);
    EXPECT_EQ(crop[5 * 32 + 5], 255) << "the landmark at (5,5) of the crop";
    EXPECT_EQ(crop[0], 0);
    EXPECT_EQ(access("faces_crop_1_15x10_16.rgb", F_OK), -1);
}

} // namespace
