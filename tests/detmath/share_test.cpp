// Face box utilities, resizes, crops and the blob resizes on the image engine.

#include "share.h"

#include "SvpSampleCom.h"
#include "ive_testing.h"
#include "mpi_sys.h"
#include "mpp_testing.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Builds a box from its corners and a score that defaults to 0.9. Regression offsets are left to
// WithReg, so tests that need them state them openly.
FaceInfo Face(float x1, float y1, float x2, float y2, float score = 0.9f)
{
    FaceInfo f{};
    f.x1 = x1;
    f.y1 = y1;
    f.x2 = x2;
    f.y2 = y2;
    f.score = score;
    return f;
}

// Packs the corners into a vector in x1, y1, x2, y2 order, so one EXPECT_EQ compares and prints
// all four together.
std::vector<float> Corners(const FaceInfo& f)
{
    return {f.x1, f.y1, f.x2, f.y2};
}

// One case for BoxRegress_Bbox2Square_Padding. type is passed straight through, squared is the
// input box expected after regression and squaring in place, and padded is the copy expected after
// clipping to the 640 x 480 frame.
struct PadCase {
    const char* name;
    FaceInfo box;
    int type;
    std::vector<float> squared;
    std::vector<float> padded;
};

// Lets gtest name a case by its label instead of dumping the struct's bytes.
void PrintTo(const PadCase& c, std::ostream* os)
{
    *os << c.name;
}

class RegressSquarePad : public ::testing::TestWithParam<PadCase> {};

TEST_P(RegressSquarePad, SquaresInPlaceAndPadsTheCopy)
{
    const PadCase& c = GetParam();
    std::vector<FaceInfo> boxes{c.box};
    // Only the input gets id 42, so finding 42 on the padded box shows that fields beyond the
    // corners and score are carried over.
    boxes[0].id = 42;
    std::vector<FaceInfo> padded{Face(1, 2, 3, 4)}; // emptied first
    BoxRegress_Bbox2Square_Padding(boxes, c.type, 640, 480, padded);
    EXPECT_EQ(Corners(boxes[0]), c.squared);
    // One input box must give exactly one padded box; ASSERT stops the test before padded[0] is
    // read if it does not.
    ASSERT_EQ(padded.size(), 1u);
    EXPECT_EQ(Corners(padded[0]), c.padded);
    EXPECT_EQ(padded[0].id, 42) << "the copy is whole";
    EXPECT_FLOAT_EQ(padded[0].score, c.box.score);
}

// Takes the box by value and sets the four offsets. As BoxRegress uses them, reg[0] moves x1,
// reg[1] moves y1, reg[2] moves x2 and reg[3] moves y2.
FaceInfo WithReg(FaceInfo f, float r0, float r1, float r2, float r3)
{
    f.reg[0] = r0;
    f.reg[1] = r1;
    f.reg[2] = r2;
    f.reg[3] = r3;
    return f;
}

// WideBox is 40 by 20, so squaring spreads the height to 40 about y = 30, giving 10 and 50.
// TruncatedTowardZero is 49.6 by 43, so its top becomes 18.5 - 24.8 = -6.3 and its left stays 0.4;
// both are truncated toward zero, to -6 and 0, and padding raises both to 1. In RegressionPlusOne
// the squaring uses plain sizes: 29.75 by 20 about y = 30 gives 15.125 and 44.875, which become 15
// and 44. BeyondTheFrame is cut at 640 and 480.
INSTANTIATE_TEST_SUITE_P(
    Boxes, RegressSquarePad,
    ::testing::Values(
        PadCase{"WideBox", Face(10, 20, 50, 40), 2, {10, 10, 50, 50}, {10, 10, 50, 50}},
        PadCase{"TruncatedTowardZero", Face(0.4f, -3, 50, 40), 2, {0, -6, 50, 43}, {1, 1, 50, 43}},
        PadCase{"BeyondTheFrame", Face(600, 450, 700, 500), 2, {600, 425, 700, 525}, {600, 425, 640, 480}},
        // Regression with +1 sizes (41 x 21) for type 2 and without (40 x 20) for type 1.
        // The left side moves by a quarter of 41 (type 2) or of 40 (type 1).
        PadCase{"RegressionPlusOne", WithReg(Face(10, 20, 50, 40), 0.25f, 0, 0, 0), 2, {20, 15, 50, 44},
                {20, 15, 50, 44}},
        PadCase{"RegressionTypeOne", WithReg(Face(10, 20, 50, 40), 0.25f, 0, 0, 0), 1, {20, 15, 50, 45},
                {20, 15, 50, 45}},
        // Entirely outside: the padded copy comes out inverted (callers must check).
        PadCase{"InvertedWhenOutside", Face(700, 10, 740, 50), 2, {700, 10, 740, 50}, {700, 10, 640, 50}}),
    [](const ::testing::TestParamInfo<PadCase>& info) { return std::string(info.param.name); });

TEST(Bbox2Square, TenByFourMovesTopUpByThree)
{
    // Squaring here uses plain sizes: 10 by 4 about y = 12 gives a top of 7 and a bottom of 17.
    // The second box has zero size and must pass through unchanged.
    std::vector<FaceInfo> boxes{Face(0, 10, 10, 14), Face(5, 5, 5, 5)};
    Bbox2Square(boxes);
    EXPECT_EQ(Corners(boxes[0]), (std::vector<float>{0, 7, 10, 17}));
    EXPECT_EQ(Corners(boxes[1]), (std::vector<float>{5, 5, 5, 5}));
}

TEST(BoxRegress, UsesOldCornersForEverySide)
{
    // With +1 sizes the box is 10 by 20, and each side moves by its offset times those original
    // sizes: left 0 + 1, top 0 + 2, right 9 - 1, bottom 19 + 10. Recomputing the sizes after each
    // side moved would put the right and bottom elsewhere.
    std::vector<FaceInfo> boxes{WithReg(Face(0, 0, 9, 19), 0.1f, 0.1f, -0.1f, 0.5f)};
    BoxRegress(boxes, 3);
    EXPECT_EQ(Corners(boxes[0]), (std::vector<float>{1, 2, 8, 29}));
    EXPECT_FLOAT_EQ(boxes[0].score, 0.9f);
}

// kept_scores lists the scores expected after the sentinel entry, in output order.
struct NmsCase {
    const char* name;
    std::vector<FaceInfo> boxes;
    char type;
    float threshold;
    std::vector<float> kept_scores;
};

void PrintTo(const NmsCase& c, std::ostream* os)
{
    *os << c.name;
}

class FaceNms : public ::testing::TestWithParam<NmsCase> {};

TEST_P(FaceNms, KeepsExpectedBoxesInScoreOrder)
{
    std::vector<FaceInfo> boxes = GetParam().boxes;
    std::vector<FaceInfo> out{Face(0, 0, 1, 1, 5.0f)}; // appended to, not cleared
    NonMaximumSuppression(boxes, GetParam().threshold, GetParam().type, out);
    // Scores are read from index 1 on, past the sentinel at index 0. Every case expects them
    // highest first.
    std::vector<float> scores;
    for (size_t i = 1; i < out.size(); ++i)
        scores.push_back(out[i].score);
    EXPECT_EQ(out[0].score, 5.0f);
    EXPECT_EQ(scores, GetParam().kept_scores);
}

// With +1 sizes, the 5 x 5 box covers 25 of the 20 x 20 box's 400 pixels (0.0625, under 0.5 for
// 'u') but all 25 of its own pixels, so only 'm' removes it. The touching boxes share column 9, a
// 1 x 10 strip and 0.1 of the smaller area, which is above 0.05. The disjoint boxes overlap by 0
// at a threshold of 0 and both stay, so a box goes only when the ratio exceeds the threshold. An
// unknown type removes nothing but still orders by score.
INSTANTIATE_TEST_SUITE_P(
    Types, FaceNms,
    ::testing::Values(
        NmsCase{"UnionIdentical", {Face(0, 0, 9, 9, 0.7f), Face(0, 0, 9, 9, 0.8f)}, 'u', 0.5f, {0.8f}},
        NmsCase{"OtherTypeKeepsAll", {Face(0, 0, 9, 9, 0.7f), Face(0, 0, 9, 9, 0.8f)}, 'x', 0.5f, {0.8f, 0.7f}},
        // A small box inside a large one: small IoU, full overlap of the smaller.
        NmsCase{"UnionKeepsContained", {Face(0, 0, 19, 19, 0.9f), Face(0, 0, 4, 4, 0.8f)}, 'u', 0.5f, {0.9f, 0.8f}},
        NmsCase{"MinSuppressesContained", {Face(0, 0, 19, 19, 0.9f), Face(0, 0, 4, 4, 0.8f)}, 'm', 0.5f, {0.9f}},
        NmsCase{"TouchingEdgesOverlapOnePixel", {Face(0, 0, 9, 9, 0.9f), Face(9, 0, 18, 9, 0.8f)}, 'm', 0.05f,
                {0.9f}},
        NmsCase{"Disjoint", {Face(0, 0, 9, 9, 0.9f), Face(10, 0, 19, 9, 0.8f)}, 'u', 0.0f, {0.9f, 0.8f}},
        NmsCase{"Empty", {}, 'u', 0.5f, {}}),
    [](const ::testing::TestParamInfo<NmsCase>& info) { return std::string(info.param.name); });

TEST(SoftMax, SumsToOneWithExpRatios)
{
    float v[3] = {1.0f, 2.0f, -1.0f};
    // Works in place and returns 0. Output ratios are exp of the input differences: 2 - 1 gives e,
    // and 1 - (-1) gives e squared.
    ASSERT_EQ(SVP_NNIE_SoftMax(v, 3), 0);
    EXPECT_NEAR(v[0] + v[1] + v[2], 1.0f, 1e-5);
    EXPECT_NEAR(v[1] / v[0], std::exp(1.0), 1e-3);
    EXPECT_NEAR(v[0] / v[2], std::exp(2.0), 1e-3);
}

TEST(Rounding, HalfAwayFromZeroSaturated)
{
    // SvpRoundToShort rounds half away from zero (0.5 to 1, -2.5 to -3), clamps to -32768..32767
    // and maps NaN to 0. SvpSaturateInt instead truncates toward zero (-3.9 to -3) and clamps to
    // the int32 range.
    const std::pair<float, short> cases[] = {{0.5f, 1},          {-0.5f, -1},        {1.49f, 1},
                                             {-2.5f, -3},        {40000.f, 32767},   {-40000.f, -32768},
                                             {32767.4f, 32767},  {NAN, 0}};
    for (const auto& [in, want] : cases)
        EXPECT_EQ(SvpRoundToShort(in), want) << in;
    EXPECT_EQ(SvpSaturateInt(1e20), INT32_MAX);
    EXPECT_EQ(SvpSaturateInt(-1e20), INT32_MIN);
    EXPECT_EQ(SvpSaturateInt(-3.9), -3);
}

TEST(ResizeImage, CopiesEqualSizesAndScalesPlanes)
{
    // Two planes of 4 x 2, stride 4: a horizontal ramp and a constant.
    const std::vector<unsigned char> src = {0, 40, 80, 120, 0, 40, 80, 120, 9, 9, 9, 9, 9, 9, 9, 9};
    std::vector<unsigned char> same(16, 0);
    // Arguments are source width, height, plane count, data and stride, then the same five for the
    // destination. Equal sizes must copy byte for byte.
    ASSERT_EQ(resize_image(4, 2, 2, src.data(), 4, 4, 2, 2, same.data(), 4), 0);
    EXPECT_EQ(same, src);

    std::vector<unsigned char> up(2 * 8 * 3, 0);
    // The scale is 4/8 across, so columns 0 to 5 fall at x = 0, 0.5, ... 2.5 and blend to 0, 20,
    // ... 100. Column 6 at x = 3 keeps index 2 with fraction 0 and gives 80. Column 7 at x = 3.5
    // gives halfway between 80 and 120, which is 100.
    ASSERT_EQ(resize_image(4, 2, 2, src.data(), 4, 8, 3, 2, up.data(), 8), 0);
    // Column i samples source x = i / 2 with no half-pixel shift; past the
    // second-last column the index stays there while the fraction goes on.
    EXPECT_EQ(std::vector<unsigned char>(up.begin(), up.begin() + 8),
              (std::vector<unsigned char>{0, 20, 40, 60, 80, 100, 80, 100}));
    // Each output plane is 8 x 3 = 24 bytes, so the constant plane starts at index 24 and must
    // stay 9 throughout.
    for (size_t i = 24; i < up.size(); ++i)
        ASSERT_EQ(up[i], 9);

    std::vector<unsigned char> one_pixel(3 * 2, 0);
    const unsigned char dot = 77;
    // A 1 x 1 source has no neighbour to blend with, so every output pixel must be the single
    // value.
    ASSERT_EQ(resize_image(1, 1, 1, &dot, 1, 3, 2, 1, one_pixel.data(), 3), 0);
    EXPECT_EQ(one_pixel, std::vector<unsigned char>(6, 77));
}

TEST(MyResizeImage, CentresAlignedIntegerWeights)
{
    // Every row holds the ramp 0, 30, ... 210.
    std::vector<unsigned char> src(8 * 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            src[y * 8 + x] = static_cast<unsigned char>(x * 30);
    std::vector<unsigned char> dst(4 * 2, 0);
    // Halving maps output column i to source x = 2i + 0.5 with centres aligned, so each sample is
    // the mean of two neighbours, e.g. (0 + 30) / 2 = 15.
    ASSERT_EQ(my_resize_image(8, 4, 1, src.data(), 8, 4, 2, 0, dst.data(), 4), 0);
    // Halving: sample points 0.5, 2.5, 4.5, 6.5 with weights 1024 each.
    EXPECT_EQ(std::vector<unsigned char>(dst.begin(), dst.begin() + 4),
              (std::vector<unsigned char>{15, 75, 135, 195}));
    // Upscaling the ramp by 4/3: the last column uses column 6 with weight 0.
    std::vector<unsigned char> wide(11, 0);
    // For 11 columns the first sample falls near 0.5 * 8/11 - 0.5, about -0.14, and must clamp to
    // column 0. The last falls near 7.14 and is held on column 6, giving 6 * 30 = 180.
    ASSERT_EQ(my_resize_image(8, 4, 1, src.data(), 8, 11, 1, 0, wide.data(), 11), 0);
    EXPECT_EQ(wide[0], 0);
    EXPECT_EQ(wide[10], 180);
    // A source only one column wide is refused with -1.
    EXPECT_EQ(my_resize_image(1, 4, 1, src.data(), 8, 4, 2, 0, dst.data(), 4), -1);
}

TEST(CopyCutBorder, CopiesRegionAndRefusesOutside)
{
    // A 5 x 4 picture of three interleaved bytes per pixel, numbered 0 to 59, so each row is 15
    // bytes.
    std::vector<unsigned char> src(5 * 4 * 3);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<unsigned char>(i);
    std::vector<unsigned char> dst(2 * 2 * 3, 0);
    // The two arguments after dst are the left column and top row, followed by a 2 x 2 size. The
    // block at (3, 2) starts at byte 2 * 15 + 3 * 3 = 39, and its second row starts at 54.
    ASSERT_EQ(copy_cut_border(src.data(), 5, 4, dst.data(), 3, 2, 2, 2), 0);
    EXPECT_EQ(dst, (std::vector<unsigned char>{39, 40, 41, 42, 43, 44, 54, 55, 56, 57, 58, 59}));
    std::vector<unsigned char> untouched(dst);
    // Refused: 4 + 2 passes the width of 5, 3 + 2 passes the height of 4, and -1 is negative. The
    // final check shows dst is not written by any of them.
    EXPECT_EQ(copy_cut_border(src.data(), 5, 4, dst.data(), 4, 2, 2, 2), -1);
    EXPECT_EQ(copy_cut_border(src.data(), 5, 4, dst.data(), 0, 3, 2, 2), -1);
    EXPECT_EQ(copy_cut_border(src.data(), 5, 4, dst.data(), -1, 0, 2, 2), -1);
    EXPECT_EQ(dst, untouched);
}

// Blobs in media memory; every test checks nothing is left allocated.
class BlobTest : public ::testing::Test {
protected:
    // Clears the fake engine's scripted faults and counters and the media-memory statistics. It
    // then records the live block count for TearDown to compare against.
    void SetUp() override
    {
        ive_testing::Reset();
        mpp_testing::ResetMmzStats();
        live_ = mpp_testing::LiveBlockCount();
    }
    void TearDown() override
    {
        // Every blob made through Blob is freed here, so the count must return to its SetUp value.
        // A difference means a function under test kept a block, and LeakReport lists it.
        for (hiSVP_BLOB_S& b : blobs_)
            SvpSampleFreeBlob(&b);
        EXPECT_EQ(mpp_testing::LiveBlockCount(), live_) << mpp_testing::LeakReport();
        EXPECT_EQ(mpp_testing::LiveMapCount(), 0u);
        ive_testing::Reset();
    }
    // Appends a U8 blob of the given image count, channels, width and height, and expects
    // allocation to succeed. The returned pointer stays valid because emplace_back on a deque does
    // not move earlier elements.
    hiSVP_BLOB_S* Blob(unsigned num, unsigned chn, unsigned w, unsigned h)
    {
        blobs_.emplace_back();
        hiSVP_BLOB_S* b = &blobs_.back();
        EXPECT_EQ(SvpSampleMallocBlob(b, SVP_BLOB_TYPE_U8, num, chn, w, h, 16, nullptr), 0);
        return b;
    }
    // Planes lie one after another, stride times height bytes each, ordered by image and then
    // channel. For example, image 1, channel 2 of a 3-channel blob starts 5 planes in.
    static unsigned char* Plane(const hiSVP_BLOB_S* b, unsigned image, unsigned c)
    {
        const size_t plane = static_cast<size_t>(b->u32Stride) * b->unShape.stWhc.u32Height;
        return reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(b->u64VirAddr)) +
               plane * (image * b->unShape.stWhc.u32Chn + c);
    }
    // Sets every byte of channel c, stride padding included, to base + c. A constant picture
    // survives any resize, and each channel's value tells which channel it is.
    static void FillPlanes(const hiSVP_BLOB_S* b, unsigned image, unsigned char base)
    {
        for (unsigned c = 0; c < b->unShape.stWhc.u32Chn; ++c)
            std::memset(Plane(b, image, c), base + c, static_cast<size_t>(b->u32Stride) * b->unShape.stWhc.u32Height);
    }
    std::deque<hiSVP_BLOB_S> blobs_;
    size_t live_ = 0;
};

TEST_F(BlobTest, ResizeBlobScalesEveryPlaneAndFreesItsControlMemory)
{
    hiSVP_BLOB_S* src = Blob(1, 3, 64, 36);
    hiSVP_BLOB_S* dst = Blob(1, 3, 32, 18);
    FillPlanes(src, 0, 100);
    // The fake engine answers the first two queries as not finished, so the resize must keep
    // polling: three Query calls in all.
    ive_testing::QueryNotFinished(2);
    EXPECT_EQ(resize_blob10000000000000(src, dst), 0);
    for (unsigned c = 0; c < 3; ++c)
        EXPECT_EQ(Plane(dst, 0, c)[31 + 17 * dst->u32Stride], 100 + c);
    EXPECT_EQ(ive_testing::CallCount("Query"), 3u) << "queried again while not finished";
}

TEST_F(BlobTest, ResizeBlobReportsEngineFailures)
{
    hiSVP_BLOB_S* src = Blob(1, 1, 64, 36);
    hiSVP_BLOB_S* dst = Blob(1, 1, 32, 18);
    // Each entry fails the first call of one engine function with the illegal-parameter code. The
    // resize must then return -1 and print that call with its code.
    const std::pair<const char*, const char*> faults[] = {
        {"Resize", "Error(0xa01d8003),HI_MPI_IVE_Resize failed!\n"},
        {"Query", "Error(0xa01d8003),HI_MPI_IVE_Query failed!\n"}};
    for (const auto& [op, message] : faults) {
        ive_testing::FailNthCall(1, HI_ERR_IVE_ILLEGAL_PARAM, op);
        testing::internal::CaptureStdout();
        EXPECT_EQ(resize_blob10000000000000(src, dst), -1) << op;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), message);
    }
    // A copy differing from the good source only in its S32 type tag is refused.
    hiSVP_BLOB_S s32 = *src;
    s32.enType = SVP_BLOB_TYPE_S32;
    EXPECT_EQ(resize_blob10000000000000(&s32, dst), -1);
    // When the first media-memory allocation fails the resize returns -1, and TearDown still
    // checks that nothing was kept.
    mpp_testing::FailNthMmzAlloc(1, HI_ERR_SYS_NOMEM);
    EXPECT_EQ(resize_blob10000000000000(src, dst), -1) << "no control memory";
}

TEST_F(BlobTest, BatchResizesFillTheirImages)
{
    // Three crops of different sizes go into the first three images of a four-image 48 x 48 batch.
    // Crop i holds 10(i + 1) + c on channel c.
    hiSVP_BLOB_S* crops[3] = {Blob(1, 3, 40, 50), Blob(1, 3, 90, 70), Blob(1, 3, 48, 48)};
    hiSVP_BLOB_S* batch = Blob(4, 3, 48, 48);
    for (int i = 0; i < 3; ++i)
        FillPlanes(crops[i], 0, static_cast<unsigned char>(10 * (i + 1)));
    // resize_blob3_00000000 takes an array of blob structs, so the crops are copied into one.
    hiSVP_BLOB_S srcs[3] = {*crops[0], *crops[1], *crops[2]};

    testing::internal::CaptureStdout();
    EXPECT_EQ(resize_blob3_00000000(srcs, batch, 3), HI_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\n---stCtrl.u16Num=3\n");
    for (unsigned i = 0; i < 3; ++i)
        for (unsigned c = 0; c < 3; ++c)
            EXPECT_EQ(Plane(batch, i, c)[47 * batch->u32Stride + 47], 10 * (i + 1) + c) << i << "," << c;
    // Image 3 was beyond the count of 3, so it keeps its allocated value of 0.
    EXPECT_EQ(Plane(batch, 3, 0)[0], 0) << "image 3 untouched";

    // resize_blob2_0000000000 fills one chosen image: crop 1 goes into image 3, whose channel 2
    // must become 20 + 2. Indices 4 and -1 lie outside the batch of 4, and a count of 5 is more
    // than it holds; that call's printed text is discarded.
    EXPECT_EQ(resize_blob2_0000000000(crops[1], batch, 3), HI_SUCCESS);
    EXPECT_EQ(Plane(batch, 3, 2)[0], 22);
    EXPECT_EQ(resize_blob2_0000000000(crops[1], batch, 4), -1) << "outside the batch";
    EXPECT_EQ(resize_blob2_0000000000(crops[1], batch, -1), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(resize_blob3_00000000(srcs, batch, 5), -1);
    testing::internal::GetCapturedStdout();

    // Unlike resize_blob10000000000000, an engine failure here is returned as the engine's own
    // code. The printed line starts with the function name in brackets.
    ive_testing::FailNthCall(1, HI_ERR_IVE_NOT_SUPPORT, "Resize");
    testing::internal::CaptureStdout();
    EXPECT_EQ(resize_blob2_0000000000(crops[0], batch, 0), HI_ERR_IVE_NOT_SUPPORT);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("[resize_blob2_0000000000]-", 0), 0u) << out;
    EXPECT_NE(out.find("Error(0xa01d8008),HI_MPI_IVE_Resize failed!\n"), std::string::npos) << out;
}

TEST_F(BlobTest, CropWithZeroBorderCopiesEveryChannel)
{
    hiSVP_BLOB_S* src = Blob(1, 3, 20, 10);
    hiSVP_BLOB_S* dst = Blob(1, 3, 16, 16);
    // Source pixel (x, y) of channel c holds c * 50 + y * 10 + x, so each value read back tells
    // its source position.
    for (unsigned c = 0; c < 3; ++c)
        for (unsigned y = 0; y < 10; ++y)
            for (unsigned x = 0; x < 20; ++x)
                Plane(src, 0, c)[y * src->u32Stride + x] = static_cast<unsigned char>(c * 50 + y * 10 + x);
    FillPlanes(dst, 0, 0);
    // Rows [2, 6) and columns [5, 9) are copied, shifted down 3 rows by the sixth argument and
    // right 1 column by the eighth. So dst (1, 3) gets source (5, 2), value 25, and dst (4, 6)
    // gets source (8, 5), value 58. Outside that 4 x 4 block dst keeps its fill of c.
    ASSERT_EQ(getCropImageWithZeroBorder(src, 2, 6, 5, 9, 3, 0, 1, 0, dst), 0);
    for (unsigned c = 0; c < 3; ++c) {
        EXPECT_EQ(Plane(dst, 0, c)[3 * dst->u32Stride + 1], c * 50 + 25);
        EXPECT_EQ(Plane(dst, 0, c)[6 * dst->u32Stride + 4], c * 50 + 58);
        EXPECT_EQ(Plane(dst, 0, c)[7 * dst->u32Stride + 4], c) << "below the copy";
        EXPECT_EQ(Plane(dst, 0, c)[3 * dst->u32Stride + 5], c) << "right of the copy";
    }
    // Refused: a row end of 11 past the source height of 10; a shift of 14 that pushes 4 rows past
    // the destination height of 16; and a start row of 5 above the end row of 4.
    EXPECT_EQ(getCropImageWithZeroBorder(src, 2, 11, 5, 9, 0, 0, 0, 0, dst), -1);
    EXPECT_EQ(getCropImageWithZeroBorder(src, 0, 4, 0, 4, 14, 0, 0, 0, dst), -1);
    EXPECT_EQ(getCropImageWithZeroBorder(src, 5, 4, 0, 4, 0, 0, 0, 0, dst), -1);
}

TEST_F(BlobTest, IveMemoryHelpers)
{
    hiIVE_MEM_INFO_S plain{}, zeroed{};
    // IveMallocMem_000000 leaves its block unnamed, while ive_mallocMem_000000000000 names it and
    // zeroes all its bytes. Both record the requested size.
    ASSERT_EQ(IveMallocMem_000000(&plain, 80), HI_SUCCESS);
    ASSERT_EQ(ive_mallocMem_000000000000(&zeroed, 300), HI_SUCCESS);
    EXPECT_EQ(plain.u32Size, 80u);
    EXPECT_EQ(zeroed.u32Size, 300u);
    const auto live = mpp_testing::LiveBlocks();
    EXPECT_EQ(live[live.size() - 2].name, "");
    EXPECT_EQ(live.back().name, "ai_mem0");
    const auto* bytes = reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(zeroed.u64VirAddr));
    EXPECT_EQ(std::count(bytes, bytes + 300, 0), 300);
    // These blocks are not blobs, so the test frees them itself to keep TearDown's live count
    // balanced.
    for (hiIVE_MEM_INFO_S* m : {&plain, &zeroed})
        HI_MPI_SYS_MmzFree(m->u64PhyAddr, reinterpret_cast<void*>(static_cast<uintptr_t>(m->u64VirAddr)));

    // A failed allocation is returned as its own code and reported on stderr with the file and
    // line.
    mpp_testing::FailNthMmzAlloc(1, HI_ERR_SYS_NOMEM);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ive_mallocMem_000000000000(&zeroed, 300), HI_ERR_SYS_NOMEM);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[File]:common/hisi_svp/share, [Line]:"),
              std::string::npos);
}

TEST(SaveYuv, WritesBothPlanesAtTheLumaStride)
{
    // 4 x 2 picture, stride 6: luma rows then one chroma row.
    std::vector<unsigned char> luma = {1, 2, 3, 4, 0, 0, 5, 6, 7, 8, 0, 0};
    std::vector<unsigned char> chroma = {9, 10, 11, 12, 0, 0};
    hiIVE_IMAGE_S img{};
    img.u32Width = 4;
    img.u32Height = 2;
    img.au32Stride[0] = 6;
    img.au32Stride[1] = 99; // not used: rows are the luma stride apart
    img.au64VirAddr[0] = reinterpret_cast<uintptr_t>(luma.data());
    img.au64VirAddr[1] = reinterpret_cast<uintptr_t>(chroma.data());
    const std::string prefix = ::testing::TempDir() + "detmath_dump";
    ASSERT_EQ(save_YUV_blobToFile(const_cast<char*>(prefix.c_str()), &img), 0);
    // The file name is built from the prefix and the picture size. The file holds 4 bytes from
    // each of the 2 luma rows and then 4 from one chroma row, 12 bytes with no stride padding.
    const std::string path = prefix + "_4x2_627.yuv";
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12));
    std::remove(path.c_str());
}

} // namespace
