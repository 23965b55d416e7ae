// The support library's blob services through their C interface: results,
// refusals that leave the destination untouched, and the room rule of the
// frame conversion.

#include "blob_fixture.h"
#include "mpi_sys.h"
#include "mpp_testing.h"
#include "zylnnie.h"
#include "zylnnie_kernels.h"
#include "zylnnie_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

namespace {

using zylnnie_test::HostFrame;
using zylnnie_test::MediaBlob;

class BlobServicesTest : public ::testing::Test {
protected:
    // Each test must free every media-memory block it takes: the count read here is compared in
    // TearDown, after the test body's MediaBlob objects are destroyed, and no HI_MPI_SYS_Mmap map
    // may stay open.
    void SetUp() override { live_ = mpp_testing::LiveBlockCount(); }
    void TearDown() override
    {
        EXPECT_EQ(mpp_testing::LiveBlockCount(), live_) << mpp_testing::LeakReport();
        EXPECT_EQ(mpp_testing::LiveMapCount(), 0u);
    }
    size_t live_ = 0;
};

// Field by field: padding inside the record is not reliably copied.
bool SameBlob(const hiSVP_BLOB_S& a, const hiSVP_BLOB_S& b)
{
    // Used after refused calls to prove the blob record the caller passed was left exactly as it
    // was.
    return a.enType == b.enType && a.u32Stride == b.u32Stride && a.u64VirAddr == b.u64VirAddr &&
           a.u64PhyAddr == b.u64PhyAddr && a.u32Num == b.u32Num && a.unShape.stWhc.u32Width == b.unShape.stWhc.u32Width &&
           a.unShape.stWhc.u32Height == b.unShape.stWhc.u32Height && a.unShape.stWhc.u32Chn == b.unShape.stWhc.u32Chn;
}

// Seeded generator, so every case sees the same bytes on every run; each byte is the low 8 bits of
// one draw.
void FillRandom(std::vector<uint8_t>& bytes, uint32_t seed)
{
    std::mt19937 rng(seed);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(rng());
}

// Fills the whole media block, stride padding included, so a kernel that reads padding gets noise
// rather than zeros.
void FillRandom(MediaBlob& blob, uint32_t seed)
{
    std::mt19937 rng(seed);
    for (size_t i = 0; i < blob.size(); ++i)
        blob.data()[i] = static_cast<uint8_t>(rng());
}

// A 4x4 frame with padded strides whose padding must not be read; expected
// planes are the BT.601 limited-range float formula, rounded.
TEST_F(BlobServicesTest, ConvertsKnownFrame)
{
    // Width 4 with strides 8: bytes 4 to 7 of every luma and chroma row are padding.
    HostFrame f(4, 4, 8, 8);
    const uint8_t luma[4][4] = {{16, 235, 81, 126}, {50, 100, 150, 200}, {60, 90, 180, 220}, {30, 128, 170, 240}};
    const uint8_t vu[2][4] = {{128, 128, 160, 100}, {100, 170, 180, 140}};
    // The 0xEE padding would change the results if the converter read it.
    std::fill(f.luma.begin(), f.luma.end(), 0xEE);
    std::fill(f.chroma.begin(), f.chroma.end(), 0xEE);
    for (int r = 0; r < 4; ++r)
        std::memcpy(&f.luma[r * 8], luma[r], 4);
    // Height 4 gives (4 + 1) / 2 = 2 chroma rows; each row holds V,U pairs shared by two columns,
    // e.g. row 0 is V128 U128 then V160 U100.
    for (int r = 0; r < 2; ++r)
        std::memcpy(&f.chroma[r * 8], vu[r], 4);

    // Worked value: luma 50 with V = U = 128 gives (50 - 16) * 255 / 219 = 39.6, rounded to 40 in
    // all three planes; luma 16 and 235 give 0 and 255.
    const uint8_t expected[3][4][4] = {
        {{0, 255, 127, 179}, {40, 98, 207, 255}, {7, 41, 255, 255}, {0, 86, 255, 255}},   // R
        {{0, 255, 61, 113}, {40, 98, 141, 199}, {58, 92, 144, 191}, {23, 137, 132, 214}}, // G
        {{0, 255, 19, 72}, {40, 98, 100, 158}, {136, 171, 215, 255}, {101, 215, 204, 255}}, // B
    };
    // The blob starts larger than the frame and filled with 0x5A; the conversion reshapes it to
    // 4x4 with the stride 4 rounded up to 16.
    MediaBlob blob(3, 16, 16, 16, 1, 0, 0x5A);
    ASSERT_EQ(yuv2rgb3(&f.frame, blob.get()), 0);
    EXPECT_EQ(blob->unShape.stWhc.u32Width, 4u);
    EXPECT_EQ(blob->unShape.stWhc.u32Height, 4u);
    EXPECT_EQ(blob->u32Stride, 16u);
    for (uint32_t c = 0; c < 3; ++c)
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                // Only rows 0 to 3 are checked; within them columns 4 to 15 must keep the fill.
                const int want = x < 4 ? expected[c][y][x] : 0x5A; // row padding is not written
                EXPECT_EQ(blob.At(c, x, y), want) << "plane " << c << " at (" << x << ", " << y << ")";
            }
}

// Odd sizes: the last column and row use the last chroma sample.
TEST_F(BlobServicesTest, OddFrameUsesLastChromaSample)
{
    // Width 3 needs (3 + 1) / 2 = 2 V,U pairs per chroma row, so chroma stride 4 holds them
    // exactly, with no padding.
    HostFrame f(3, 3, 3, 4);
    std::fill(f.luma.begin(), f.luma.end(), 126);
    // Row 0: pairs (V128, U128) and (V240, U16); row 1: (V16, U240) and (V200, U60).
    const uint8_t vu[2][4] = {{128, 128, 240, 16}, {16, 240, 200, 60}};
    std::memcpy(f.chroma.data(), vu, sizeof vu);
    MediaBlob blob(3, 16, 3, 16);
    ASSERT_EQ(yuv2rgb3(&f.frame, blob.get()), 0);
    // Pixel (2, 2) takes chroma sample (1, 1): V 200, U 60.
    const double y = 255.0 / 219 * 110;
    // R = 128.08 + 1.596027 * (200 - 128) = 243.0, below the clamp.
    EXPECT_EQ(blob.At(0, 2, 2), std::lround(std::min(255.0, y + 1.596027 * 72)));
    // B = 128.08 - 2.017232 * (128 - 60) = -9.1, clamped to 0.
    EXPECT_EQ(blob.At(2, 2, 2), std::lround(std::max(0.0, y - 2.017232 * 68)));
    // Pixel (0, 0) takes the neutral pair (128, 128), so R and G equal the scaled luma, 128.
    EXPECT_EQ(blob.At(0, 0, 0), 128);
    EXPECT_EQ(blob.At(1, 0, 0), 128);
}

// The room is the blob's media memory, not its current shape: a blob set up
// for 1920x1080 with room for 1920 x 1088 per plane takes landscape and
// portrait frames in any order and refuses what does not fit.
TEST_F(BlobServicesTest, FrameRoomIsTheBlobsMediaMemory)
{
    // Shape 1920x1080 but memory 3 * 1920 * 1088 bytes, 2088960 per plane, which is what every
    // case is judged against.
    MediaBlob blob(3, 1920, 1080, 1920, 1, 3u * 1920 * 1088, 0x77);
    struct Case {
        uint32_t width, height;
        int result;
        uint32_t stride;
    };
    // The cases run in order on one blob, so an accepted case changes the shape the next one
    // meets. Stride is the width rounded up to 16. Per plane: 1088 * 1920 = 2088960 fits exactly;
    // 1920 * 1089, 2048 * 1080 and 1104 * 1920 are over; 1936 * 1072 = 2075392 fits even after the
    // 320x180 shape; 1936 * 1080 = 2090880 is over.
    const Case cases[] = {
        {1280, 720, 0, 1280},  {1920, 1080, 0, 1920},
        {1080, 1920, 0, 1088}, // hallway: 1088 x 1920 per plane is exactly the room
        {320, 180, 0, 320},    {1920, 1089, ZYLNNIE_ERR_NOBUF, 0},
        {2048, 1080, ZYLNNIE_ERR_NOBUF, 0}, {1089, 1920, ZYLNNIE_ERR_NOBUF, 0}, // stride 1104
        {1921, 1072, 0, 1936},
        {1921, 1080, ZYLNNIE_ERR_NOBUF, 0}, // the stride rounded to 16 no longer fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        // Luma stride equals the width; chroma stride is the width rounded up to even, room for
        // (width + 1) / 2 V,U pairs.
        HostFrame f(c.width, c.height, c.width, (c.width + 1) / 2 * 2);
        FillRandom(f.luma, c.width);
        FillRandom(f.chroma, c.height);
        // Record and bytes are saved before the call so a refusal can be shown to change neither.
        const hiSVP_BLOB_S before = *blob;
        const std::vector<uint8_t> bytes = blob.Snapshot();
        ASSERT_EQ(yuv2rgb3(&f.frame, blob.get()), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(SameBlob(before, *blob));
            EXPECT_TRUE(blob.Snapshot() == bytes) << "a refused frame wrote into the blob";
            continue;
        }
        // After success the shape is the frame's size and the stride is the width rounded to 16,
        // e.g. 1921 gives 1936.
        EXPECT_EQ(blob->unShape.stWhc.u32Width, c.width);
        EXPECT_EQ(blob->unShape.stWhc.u32Height, c.height);
        EXPECT_EQ(blob->u32Stride, c.stride);
        // First and last rows of every plane where the new shape puts them.
        for (uint32_t y : {0u, c.height - 1})
            for (uint32_t x = 0; x < c.width; ++x) {
                uint8_t rgb[3];
                // Chroma row y / 2, byte offset of the pair x / 2 * 2; V comes first, as stored in
                // this layout.
                const uint8_t* vu = &f.chroma[(y / 2) * f.frame.u32Stride[1] + x / 2 * 2];
                zylnnie::YvuPixelToRgb(f.luma[y * c.width + x], vu[0], vu[1], rgb);
                for (uint32_t p = 0; p < 3; ++p)
                    ASSERT_EQ(blob.At(p, x, y), rgb[p]) << "plane " << p << " at (" << x << ", " << y << ")";
            }
    }
}

// The hook that takes the conversion's own room check away, so that a
// caller's tests can see whether the caller refuses large frames itself; it
// must not take the other checks with it. Tested on a blob whose memory is
// not the block it names (plenty of room, so nothing is overrun).
TEST_F(BlobServicesTest, RoomCheckHookAndConversionCounter)
{
    // The block holds exactly 3 * 64 * 48 bytes, matching the host vector below.
    MediaBlob block(3, 64, 48, 64);
    std::vector<uint8_t> room(3 * 64 * 48, 0x11);
    // The copied record keeps the block's physical address but points its virtual address at the
    // vector, so the addresses name two different memories and the room check refuses with NOBUF.
    hiSVP_BLOB_S blob = *block;
    blob.u64VirAddr = reinterpret_cast<uintptr_t>(room.data());
    HostFrame f(64, 48, 64, 64);
    FillRandom(f.luma, 64);
    FillRandom(f.chroma, 48);
    // A refused call must not advance the counter.
    uint64_t converted = zylnnie_testing::ConvertedFrames();
    EXPECT_EQ(yuv2rgb3(&f.frame, &blob), ZYLNNIE_ERR_NOBUF);
    EXPECT_EQ(zylnnie_testing::ConvertedFrames(), converted);

    // With the room check skipped the call is accepted and writes into the vector, whose size
    // covers the frame.
    zylnnie_testing::SkipFrameRoomCheck(true);
    EXPECT_EQ(yuv2rgb3(&f.frame, &blob), 0);
    EXPECT_EQ(zylnnie_testing::ConvertedFrames(), converted + 1);
    EXPECT_NE(room[0], 0x11) << "converted into the blob's memory";
    // With the chroma address cleared this frame must still be refused with NULL_PTR while the
    // hook is on.
    HostFrame odd(63, 48, 64, 64);
    odd.frame.u64VirAddr[1] = 0;
    EXPECT_EQ(yuv2rgb3(&odd.frame, &blob), ZYLNNIE_ERR_NULL_PTR) << "the other checks stay";
    // Reached even when a check above fails, since they are all EXPECT, so later tests keep the
    // room check.
    zylnnie_testing::SkipFrameRoomCheck(false);

    // The proper blob converts with the check back on and counts as the second conversion.
    EXPECT_EQ(yuv2rgb3(&f.frame, block.get()), 0);
    EXPECT_EQ(zylnnie_testing::ConvertedFrames(), converted + 2);
}

TEST_F(BlobServicesTest, ConversionRefusesBadInput)
{
    // Every case must leave these 0x33 bytes as they were.
    MediaBlob blob(3, 64, 64, 64, 1, 0, 0x33);
    MediaBlob two_planes(2, 64, 64, 64);
    struct Case {
        const char* what;
        void (*spoil)(Img_Frame&, hiSVP_BLOB_S&);
        int result;
    };
    // Chroma stride 4 is short of the 8 bytes that 4 pairs of width 7 need. Physical address 0x10
    // lies outside any block; adding 1 to the virtual address makes the two addresses name
    // different places.
    const Case cases[] = {
        {"zero width", [](Img_Frame& f, hiSVP_BLOB_S&) { f.u32Width = 0; }, ZYLNNIE_ERR_ILLEGAL_PARAM},
        {"zero height", [](Img_Frame& f, hiSVP_BLOB_S&) { f.u32Height = 0; }, ZYLNNIE_ERR_ILLEGAL_PARAM},
        {"luma stride below width", [](Img_Frame& f, hiSVP_BLOB_S&) { f.u32Stride[0] = 4; }, ZYLNNIE_ERR_ILLEGAL_PARAM},
        {"chroma row cut", [](Img_Frame& f, hiSVP_BLOB_S&) { f.u32Stride[1] = 4; }, ZYLNNIE_ERR_ILLEGAL_PARAM},
        {"no luma", [](Img_Frame& f, hiSVP_BLOB_S&) { f.u64VirAddr[0] = 0; }, ZYLNNIE_ERR_NULL_PTR},
        {"no chroma", [](Img_Frame& f, hiSVP_BLOB_S&) { f.u64VirAddr[1] = 0; }, ZYLNNIE_ERR_NULL_PTR},
        {"s32 blob", [](Img_Frame&, hiSVP_BLOB_S& b) { b.enType = SVP_BLOB_TYPE_S32; }, ZYLNNIE_ERR_ILLEGAL_PARAM},
        {"yvu blob", [](Img_Frame&, hiSVP_BLOB_S& b) { b.enType = SVP_BLOB_TYPE_YVU420SP; }, ZYLNNIE_ERR_ILLEGAL_PARAM},
        {"one plane", [](Img_Frame&, hiSVP_BLOB_S& b) { b.unShape.stWhc.u32Chn = 1; }, ZYLNNIE_ERR_ILLEGAL_PARAM},
        {"no blob memory", [](Img_Frame&, hiSVP_BLOB_S& b) { b.u64VirAddr = 0; }, ZYLNNIE_ERR_NULL_PTR},
        {"blob outside media memory", [](Img_Frame&, hiSVP_BLOB_S& b) { b.u64PhyAddr = 0x10; }, ZYLNNIE_ERR_NOBUF},
        {"addresses of two blocks", [](Img_Frame&, hiSVP_BLOB_S& b) { b.u64VirAddr += 1; }, ZYLNNIE_ERR_NOBUF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Width 7 needs (7 + 1) / 2 = 4 pairs, 8 bytes, so chroma stride 8 is exactly enough; 5
        // rows give 3 chroma rows.
        HostFrame f(7, 5, 7, 8); // odd width: chroma rows hold 4 pairs
        // Each case spoils a copy of the record, so the blob's own record stays valid while its
        // memory is shared.
        hiSVP_BLOB_S b = *blob;
        c.spoil(f.frame, b);
        const hiSVP_BLOB_S before = b;
        EXPECT_EQ(yuv2rgb3(&f.frame, &b), c.result);
        EXPECT_TRUE(SameBlob(before, b));
        EXPECT_TRUE(blob.Snapshot() == std::vector<uint8_t>(blob.size(), 0x33));
    }
    HostFrame f(8, 8, 8, 8);
    EXPECT_EQ(yuv2rgb3(nullptr, blob.get()), ZYLNNIE_ERR_NULL_PTR);
    EXPECT_EQ(yuv2rgb3(&f.frame, nullptr), ZYLNNIE_ERR_NULL_PTR);
    // A blob whose own shape has 2 planes is refused, not only a spoiled copy.
    EXPECT_EQ(yuv2rgb3(&f.frame, two_planes.get()), ZYLNNIE_ERR_ILLEGAL_PARAM);
}

// Bilinear with aligned pixel centres, in double, clamped at the edges.
double FloatBilinear(const uint8_t* plane, uint32_t stride, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                     uint32_t x, uint32_t y)
{
    // Maps destination index d to a source coordinate with centres aligned, clamped to the first
    // and last sample. Example, 1920 to 320: d = 0 gives 0.5 * 6 - 0.5 = 2.5, so samples 2 and 3
    // with weight 0.5. A one-sample source clamps to 0 and uses sample 0 twice.
    auto axis = [](uint32_t d, uint32_t src, uint32_t dst, uint32_t* i0, uint32_t* i1, double* f) {
        double s = (d + 0.5) * src / dst - 0.5;
        s = std::max(0.0, std::min(s, static_cast<double>(src - 1)));
        *i0 = static_cast<uint32_t>(s);
        *i1 = std::min(*i0 + 1, src - 1);
        *f = s - *i0;
    };
    uint32_t x0, x1, y0, y1;
    double fx, fy;
    axis(x, sw, dw, &x0, &x1, &fx);
    axis(y, sh, dh, &y0, &y1, &fy);
    auto px = [&](uint32_t xx, uint32_t yy) { return static_cast<double>(plane[yy * stride + xx]); };
    return (1 - fy) * ((1 - fx) * px(x0, y0) + fx * px(x1, y0)) + fy * ((1 - fx) * px(x0, y1) + fx * px(x1, y1));
}

// Integer results stay within 0.75 of the float bilinear value (11-bit
// weights: at most 1/8 from the weights, 1/2 from the rounding).
TEST_F(BlobServicesTest, ResizeMatchesFloatBilinear)
{
    struct Case {
        uint32_t sw, sh, dw, dh;
    };
    const Case cases[] = {{1920, 1080, 320, 180}, {97, 61, 320, 180}, {40, 50, 48, 48}, {800, 800, 192, 192},
                          {1, 1, 5, 3},           {7, 1, 3, 4},       {33, 17, 33, 17}, {2, 9, 17, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
        // Width rounded to 16 plus 16 more, so every source has stride padding, e.g. 97 gives 128.
        const uint32_t src_stride = (c.sw + 15) / 16 * 16 + 16;
        MediaBlob src(3, c.sw, c.sh, src_stride);
        FillRandom(src, c.sw * 31 + c.sh);
        // Destination stride width + 5, not a multiple of 16; the 5 padding bytes per row must
        // keep 0xC3.
        MediaBlob dst(3, c.dw, c.dh, c.dw + 5, 1, 0, 0xC3);
        ASSERT_EQ(resize_blob(src.get(), dst.get()), 0);
        double worst = 0;
        for (uint32_t p = 0; p < 3; ++p)
            for (uint32_t y = 0; y < c.dh; ++y) {
                for (uint32_t x = 0; x < c.dw; ++x) {
                    // Plane p starts at the address of its pixel (0, 0).
                    const double want = FloatBilinear(&src.At(p, 0, 0), src_stride, c.sw, c.sh, c.dw, c.dh, x, y);
                    worst = std::max(worst, std::fabs(dst.At(p, x, y) - want));
                }
                for (uint32_t x = c.dw; x < c.dw + 5; ++x)
                    ASSERT_EQ(dst.At(p, x, y), 0xC3) << "stride padding written";
            }
        EXPECT_LE(worst, 0.75);
        // The 33x17 case must come out as an exact copy.
        if (c.sw == c.dw && c.sh == c.dh) {
            EXPECT_EQ(worst, 0.0) << "same size must copy";
        }
    }
}

// Batch placement: image i of the destination is what resize_blob makes of
// source i, and images from n on stay untouched.
TEST_F(BlobServicesTest, BatchScalesEachSourceIntoItsImage)
{
    const uint32_t sizes[3][2] = {{40, 52}, {48, 48}, {97, 13}};
    std::vector<std::unique_ptr<MediaBlob>> owners;
    std::vector<hiSVP_BLOB_S> srcs;
    for (int i = 0; i < 3; ++i) {
        // Held by unique_ptr because MediaBlob cannot be copied; the owners keep the blocks that
        // the copied records in srcs point into.
        owners.push_back(std::make_unique<MediaBlob>(3, sizes[i][0], sizes[i][1], (sizes[i][0] + 15) / 16 * 16));
        FillRandom(*owners.back(), 100 + i);
        srcs.push_back(**owners.back());
    }
    // Room for 4 images of 48x48 at stride 64, filled with 0x99.
    MediaBlob batch(3, 48, 48, 64, 4, 0, 0x99);
    // 16 is more than the memory holds, yet the call succeeds and leaves the count as set.
    batch->u32Num = 16; // the caller sets the count after the call
    ASSERT_EQ(resize_blob3(srcs.data(), batch.get(), 3), 0);
    EXPECT_EQ(batch->u32Num, 16u);
    // One image is 3 * 64 * 48 = 9216 bytes, so image i starts at i * 9216.
    const size_t image = 3u * 64 * 48;
    for (int i = 0; i < 3; ++i) {
        // Same shape, stride and fill as the batch, so whole images, padding included, compare
        // byte for byte.
        MediaBlob single(3, 48, 48, 64, 1, 0, 0x99);
        ASSERT_EQ(resize_blob(&srcs[i], single.get()), 0);
        EXPECT_EQ(std::memcmp(batch.data() + i * image, single.data(), image), 0) << "image " << i;
    }
    for (size_t k = 3 * image; k < 4 * image; ++k)
        ASSERT_EQ(batch.data()[k], 0x99) << "image 3 written at byte " << k - 3 * image;

    // Zero sources is accepted; a negative count and a null source list are refused.
    EXPECT_EQ(resize_blob3(srcs.data(), batch.get(), 0), 0);
    EXPECT_EQ(resize_blob3(srcs.data(), batch.get(), -1), ZYLNNIE_ERR_ILLEGAL_PARAM);
    EXPECT_EQ(resize_blob3(nullptr, batch.get(), 1), ZYLNNIE_ERR_NULL_PTR);
}

// One bad source, or a batch larger than the destination's memory, refuses
// the whole call before anything is written.
TEST_F(BlobServicesTest, BatchRefusalWritesNothing)
{
    MediaBlob a(3, 20, 20, 32);
    MediaBlob b(3, 20, 20, 32);
    FillRandom(a, 1);
    FillRandom(b, 2);
    // Room for only 2 images of 48x48 at stride 48.
    MediaBlob batch(3, 48, 48, 48, 2, 0, 0x42);
    std::vector<hiSVP_BLOB_S> srcs = {*a, *b, *a};
    // Three sources for two images: refused, so image 0 and 1 stay unwritten.
    EXPECT_EQ(resize_blob3(srcs.data(), batch.get(), 3), ZYLNNIE_ERR_NOBUF);
    // A bad second source refuses the call although the first could have been scaled.
    srcs[1].unShape.stWhc.u32Chn = 1;
    EXPECT_EQ(resize_blob3(srcs.data(), batch.get(), 2), ZYLNNIE_ERR_ILLEGAL_PARAM);
    srcs[1] = *b;
    srcs[1].u64VirAddr = 0;
    EXPECT_EQ(resize_blob3(srcs.data(), batch.get(), 2), ZYLNNIE_ERR_NULL_PTR);
    EXPECT_TRUE(batch.Snapshot() == std::vector<uint8_t>(batch.size(), 0x42));
}

TEST_F(BlobServicesTest, CropCopiesTheRectangleOfEveryPlane)
{
    // Blobs at their blocks' own addresses, then at maps of HI_MPI_SYS_Mmap.
    for (bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "mapped by HI_MPI_SYS_Mmap" : "own mapping");
        // Source 50x40 at stride 64; destination 17x9 at stride 32, filled with 0x11.
        MediaBlob src(3, 50, 40, 64);
        FillRandom(src, 7);
        MediaBlob dst(3, 17, 9, 32, 1, 0, 0x11);
        hiSVP_BLOB_S s = *src, d = *dst;
        void* maps[2] = {};
        if (mapped) {
            // Maps of the blocks' physical addresses stand in for their virtual ones.
            maps[0] = HI_MPI_SYS_Mmap(s.u64PhyAddr, HI_U32(src.size()));
            maps[1] = HI_MPI_SYS_Mmap(d.u64PhyAddr, HI_U32(dst.size()));
            ASSERT_TRUE(maps[0] != nullptr && maps[1] != nullptr);
            s.u64VirAddr = reinterpret_cast<uintptr_t>(maps[0]);
            d.u64VirAddr = reinterpret_cast<uintptr_t>(maps[1]);
        }
        // 33 + 17 = 50 and 31 + 9 = 40, exactly the source's width and height.
        rect area{33, 31, 17, 9}; // touches the right and bottom edges
        EXPECT_EQ(crop_from_blob(&s, &d, &area), 0);
        if (mapped) {
            // Unmapped before the end so TearDown finds no open map; the checks below read through
            // the blobs' own addresses.
            HI_MPI_SYS_Munmap(maps[0], HI_U32(src.size()));
            HI_MPI_SYS_Munmap(maps[1], HI_U32(dst.size()));
        }
        // Columns 17 to 31 are the destination's stride padding and must keep 0x11.
        for (uint32_t c = 0; c < 3; ++c)
            for (uint32_t y = 0; y < 9; ++y)
                for (uint32_t x = 0; x < 32; ++x)
                    ASSERT_EQ(dst.At(c, x, y), x < 17 ? src.At(c, 33 + x, 31 + y) : 0x11)
                        << "plane " << c << " at (" << x << ", " << y << ")";
    }
}

TEST_F(BlobServicesTest, CropRefusesRectanglesOutsideTheSource)
{
    MediaBlob src(3, 50, 40, 64);
    FillRandom(src, 8);
    MediaBlob dst(3, 10, 10, 16, 1, 0, 0x24);
    // Against the 50x40 source and 10x10 destination: 41 + 10 > 50 and 31 + 10 > 40; x =
    // 2147483647 makes x + width overflow an int; 11x10 and 10x9 differ from the destination's
    // size; zero and negative widths.
    const rect cases[] = {
        {-1, 0, 10, 10}, {0, -1, 10, 10}, {41, 0, 10, 10}, {0, 31, 10, 10}, {2147483647, 0, 10, 10},
        {0, 0, 11, 10},  {0, 0, 10, 9},   {0, 0, 0, 10},   {0, 0, -10, 10},
    };
    for (rect area : cases) {
        SCOPED_TRACE(testing::Message() << area.x << "," << area.y << " " << area.width << "x" << area.height);
        EXPECT_EQ(crop_from_blob(src.get(), dst.get(), &area), ZYLNNIE_ERR_ILLEGAL_PARAM);
    }
    EXPECT_EQ(crop_from_blob(src.get(), dst.get(), nullptr), ZYLNNIE_ERR_NULL_PTR);
    // None of the refused calls wrote into the destination.
    EXPECT_TRUE(dst.Snapshot() == std::vector<uint8_t>(dst.size(), 0x24));
}

// Shape checks shared by the scalings and the crop, each on the source and
// the destination side.
TEST_F(BlobServicesTest, BlobChecksRefuseBadShapes)
{
    struct Case {
        const char* what;
        void (*spoil)(hiSVP_BLOB_S&);
        int result;
    };
    // The 16x16 blobs have exactly 3 * 16 * 16 = 768 bytes, so height 17 overruns; stride
    // 0xFFFFFFF0 times 16 rows overflows 32 bits; a zero physical address names no block; a
    // virtual address moved by 16 no longer matches the block's own.
    const Case cases[] = {
        {"s32 type", [](hiSVP_BLOB_S& b) { b.enType = SVP_BLOB_TYPE_S32; }, ZYLNNIE_ERR_ILLEGAL_PARAM},
        {"zero width", [](hiSVP_BLOB_S& b) { b.unShape.stWhc.u32Width = 0; }, ZYLNNIE_ERR_ILLEGAL_PARAM},
        {"zero height", [](hiSVP_BLOB_S& b) { b.unShape.stWhc.u32Height = 0; }, ZYLNNIE_ERR_ILLEGAL_PARAM},
        {"zero planes", [](hiSVP_BLOB_S& b) { b.unShape.stWhc.u32Chn = 0; }, ZYLNNIE_ERR_ILLEGAL_PARAM},
        {"stride below width", [](hiSVP_BLOB_S& b) { b.u32Stride = 15; }, ZYLNNIE_ERR_ILLEGAL_PARAM},
        {"shape beyond memory", [](hiSVP_BLOB_S& b) { b.unShape.stWhc.u32Height = 17; }, ZYLNNIE_ERR_NOBUF},
        {"huge shape", [](hiSVP_BLOB_S& b) { b.u32Stride = 0xFFFFFFF0u; }, ZYLNNIE_ERR_NOBUF},
        {"no memory", [](hiSVP_BLOB_S& b) { b.u64PhyAddr = 0; }, ZYLNNIE_ERR_NULL_PTR},
        {"virtual address of another block", [](hiSVP_BLOB_S& b) { b.u64VirAddr += 16; }, ZYLNNIE_ERR_NOBUF},
    };
    for (const Case& c : cases) {
        // Fresh blobs for each side, and each spoil lands on a record copy while memory stays
        // shared.
        for (int side = 0; side < 2; ++side) {
            SCOPED_TRACE(testing::Message() << c.what << (side == 0 ? " in the source" : " in the destination"));
            MediaBlob src(3, 16, 16, 16);
            MediaBlob dst(3, 16, 16, 16, 1, 0, 0x5C);
            hiSVP_BLOB_S s = *src;
            hiSVP_BLOB_S d = *dst;
            c.spoil(side == 0 ? s : d);
            rect area{0, 0, 16, 16};
            // All three services must give the same result for the same bad shape.
            EXPECT_EQ(resize_blob(&s, &d), c.result);
            EXPECT_EQ(resize_blob3(&s, &d, 1), c.result);
            EXPECT_EQ(crop_from_blob(&s, &d, &area), c.result);
            // Holds even when the destination record was the one spoiled.
            EXPECT_TRUE(dst.Snapshot() == std::vector<uint8_t>(dst.size(), 0x5C));
        }
    }
    MediaBlob one(1, 16, 16, 16);
    MediaBlob three(3, 16, 16, 16);
    // Plane counts must match: 1 plane into 3 is refused.
    EXPECT_EQ(resize_blob(one.get(), three.get()), ZYLNNIE_ERR_ILLEGAL_PARAM);
    EXPECT_EQ(resize_blob(nullptr, three.get()), ZYLNNIE_ERR_NULL_PTR);
    EXPECT_EQ(resize_blob(three.get(), nullptr), ZYLNNIE_ERR_NULL_PTR);
}

TEST_F(BlobServicesTest, IveMallocMemGivesMediaMemory)
{
    // Zeroed so the checks below see only what the call filled in.
    hiIVE_MEM_INFO_S mem{};
    ASSERT_EQ(IveMallocMem(&mem, 80), 0);
    EXPECT_NE(mem.u64PhyAddr, 0u);
    EXPECT_NE(mem.u64VirAddr, 0u);
    EXPECT_EQ(mem.u32Size, 80u);
    // Writing all 80 bytes shows the memory is usable; freeing it here keeps TearDown's block
    // count equal.
    std::memset(zylnnie_test::Bytes(mem.u64VirAddr), 1, 80);
    EXPECT_EQ(HI_MPI_SYS_MmzFree(mem.u64PhyAddr, zylnnie_test::Bytes(mem.u64VirAddr)), 0);

    // Distinct nonzero values, so a failed call that wrote any field would show.
    const hiIVE_MEM_INFO_S untouched{1, 2, 3};
    hiIVE_MEM_INFO_S failed = untouched;
    // The next media-memory allocation fails with this code, which the call passes back while
    // leaving the record untouched.
    mpp_testing::FailNthMmzAlloc(1, HI_ERR_SYS_NOMEM);
    EXPECT_EQ(IveMallocMem(&failed, 80), HI_ERR_SYS_NOMEM);
    EXPECT_EQ(failed.u64PhyAddr, untouched.u64PhyAddr);
    EXPECT_EQ(failed.u64VirAddr, untouched.u64VirAddr);
    EXPECT_EQ(failed.u32Size, untouched.u32Size);
    // Zero size gets the system's own illegal-parameter code, while a null record gets the
    // library's code.
    EXPECT_EQ(IveMallocMem(&failed, 0), HI_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(IveMallocMem(nullptr, 80), ZYLNNIE_ERR_NULL_PTR);
    mpp_testing::ResetMmzStats();
}

} // namespace
