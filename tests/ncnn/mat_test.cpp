/*
 * Exercises ncnn::Mat and the free functions that fill or reshape it: shallow copies versus clone,
 * the 16-byte channel layout, wrapping caller memory, refusing bad sizes, pixel import with mean
 * and normalisation, bilinear resize, and border cutting. Each test builds small blobs with
 * hand-chosen values so expected results can be traced by hand. The packed-pixel resize test is
 * the exception: it fixes a random seed and checks bit-exact equality against the float path,
 * from_pixels then copy_cut_border then resize_bilinear. Failure cases check that an output which
 * held data is left empty.
 */
#include "mat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

TEST(Mat, CopiesShareDataAndCloneIsDeep)
{
    // Width 3, height 2, 2 channels; copying shares the buffer while clone allocates a new one
    // with the same layout, so a write through a shows in shared but not in deep.
    ncnn::Mat a(3, 2, 2);
    a.fill(1.f);
    ncnn::Mat shared = a;
    ncnn::Mat deep = a.clone();
    a[0] = 7.f;
    EXPECT_EQ(shared.data, a.data);
    EXPECT_FLOAT_EQ(shared[0], 7.f);
    EXPECT_FLOAT_EQ(deep[0], 1.f);
    EXPECT_EQ(deep.cstep, a.cstep);

    // Data outlives the first owner.
    a.release();
    EXPECT_TRUE(a.empty());
    EXPECT_FLOAT_EQ(shared[0], 7.f);

    // Moving transfers the buffer, so the source must end empty and the target keeps the written
    // 7.
    ncnn::Mat moved = std::move(shared);
    EXPECT_TRUE(shared.empty());
    EXPECT_FLOAT_EQ(moved[0], 7.f);
}

TEST(Mat, ChannelsStartOn16ByteBoundaries)
{
    struct Case {
        int w, h;
        size_t cstep;
    } cases[] = {{1, 1, 4}, {5, 1, 8}, {3, 3, 12}, {4, 4, 16}, {7, 5, 36}};
    for (const auto& c : cases) {
        ncnn::Mat m(c.w, c.h, 3);
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.cstep, c.cstep) << c.w << "x" << c.h;
        for (int q = 0; q < 3; q++)
            EXPECT_EQ(reinterpret_cast<uintptr_t>(m.channel(q).data) % 16, 0u);
        // Channel q begins q*cstep floats after data, which keeps every channel on the 16-byte
        // boundary checked above.
        EXPECT_EQ(m.channel(1).data, m.data + m.cstep);
        EXPECT_EQ(m.channel(1).w, c.w);
        // With c = 3, channel index 3 is out of range and must come back empty rather than point
        // past the buffer.
        EXPECT_TRUE(m.channel(3).empty());
    }
    // 1-D and 2-D blobs are dense.
    EXPECT_EQ(ncnn::Mat(5).cstep, 5u);
    // Here cstep is 15, not rounded to 16: rounding applies only to 3-D blobs.
    EXPECT_EQ(ncnn::Mat(5, 3).cstep, 15u);
}

TEST(Mat, WrapsCallerMemoryWithoutOwningIt)
{
    std::vector<float> buffer(2 * 3 * 2, 0.f);
    {
        // Wrapped memory is taken as dense: cstep is 3*2 = 6, not the 8 an allocating constructor
        // would use.
        ncnn::Mat m(3, 2, 2, buffer.data());
        ASSERT_EQ(m.dims, 3);
        EXPECT_EQ(m.cstep, 6u);
        // Channel 1 starts 6 floats in, so element 5 is buffer[11], which is read after m and its
        // clone are gone to show the buffer was neither freed nor reallocated.
        m.channel(1)[5] = 9.f;
        ncnn::Mat copy = m.clone();
        EXPECT_NE(copy.data, buffer.data());
        EXPECT_FLOAT_EQ(copy.channel(1)[5], 9.f);
    }
    EXPECT_FLOAT_EQ(buffer[11], 9.f);
    EXPECT_TRUE(ncnn::Mat(3, 2, 2, nullptr).empty());
}

TEST(Mat, NonPositiveSizesAreEmpty)
{
    EXPECT_TRUE(ncnn::Mat(0, 3, 3).empty());
    EXPECT_TRUE(ncnn::Mat(3, -1).empty());
    EXPECT_TRUE(ncnn::Mat().clone().empty());
    // 2^90 floats overflows size_t, so the constructor must refuse rather than allocate a
    // wrapped-around size.
    EXPECT_TRUE(ncnn::Mat(1 << 30, 1 << 30, 1 << 30).empty());
}

TEST(Mat, FromPixelsConvertsOrder)
{
    // Two pixels: (10, 20, 30) and (40, 50, 60) as stored.
    const unsigned char px[6] = {10, 20, 30, 40, 50, 60};
    // Types that keep the byte order put stored byte q in channel q; the two swapping types
    // exchange bytes 0 and 2, and the second pixel is always 30 above the first.
    struct Case {
        int type;
        float first[3];
    } cases[] = {
        {ncnn::Mat::PIXEL_RGB, {10, 20, 30}},
        {ncnn::Mat::PIXEL_BGR, {10, 20, 30}},
        {ncnn::Mat::PIXEL_BGR2RGB, {30, 20, 10}},
        {ncnn::Mat::PIXEL_RGB2BGR, {30, 20, 10}},
    };
    for (const auto& c : cases) {
        ncnn::Mat m = ncnn::Mat::from_pixels(px, c.type, 2, 1);
        ASSERT_EQ(m.c, 3);
        ASSERT_EQ(m.w, 2);
        for (int q = 0; q < 3; q++) {
            EXPECT_FLOAT_EQ(m.channel(q)[0], c.first[q]) << "type " << c.type << " channel " << q;
            EXPECT_FLOAT_EQ(m.channel(q)[1], c.first[q] + 30) << "type " << c.type << " channel " << q;
        }
    }
    // 3x2 gray from the same 6 bytes: element 5 is the last byte, 60.
    ncnn::Mat gray = ncnn::Mat::from_pixels(px, ncnn::Mat::PIXEL_GRAY, 3, 2);
    ASSERT_EQ(gray.c, 1);
    EXPECT_FLOAT_EQ(gray[5], 60.f);
    EXPECT_TRUE(ncnn::Mat::from_pixels(px, 99, 2, 1).empty());
    EXPECT_TRUE(ncnn::Mat::from_pixels(nullptr, ncnn::Mat::PIXEL_RGB, 2, 1).empty());
}

// Per channel the result is (v - mean) * norm: (255 - 127.5)/128, (0 - 127.5)/128, and (128 -
// 127.5)*2 = 1.
TEST(Mat, SubstractMeanNormalize)
{
    const unsigned char px[3] = {255, 0, 128};
    const float mean[3] = {127.5f, 127.5f, 127.5f};
    const float norm[3] = {1 / 128.f, 1 / 128.f, 2.f};
    ncnn::Mat m = ncnn::Mat::from_pixels(px, ncnn::Mat::PIXEL_RGB, 1, 1);
    m.substract_mean_normalize(mean, norm);
    EXPECT_FLOAT_EQ(m.channel(0)[0], 127.5f / 128.f);
    EXPECT_FLOAT_EQ(m.channel(1)[0], -127.5f / 128.f);
    EXPECT_FLOAT_EQ(m.channel(2)[0], 1.f);

    ncnn::Mat only_mean = ncnn::Mat::from_pixels(px, ncnn::Mat::PIXEL_RGB, 1, 1);
    // A null norm skips scaling (255 - 127.5 = 127.5), and a null mean skips subtraction (128*2 =
    // 256).
    only_mean.substract_mean_normalize(mean, nullptr);
    EXPECT_FLOAT_EQ(only_mean.channel(0)[0], 127.5f);
    ncnn::Mat only_norm = ncnn::Mat::from_pixels(px, ncnn::Mat::PIXEL_RGB, 1, 1);
    only_norm.substract_mean_normalize(nullptr, norm);
    EXPECT_FLOAT_EQ(only_norm.channel(2)[0], 256.f);
}

TEST(Resize, BilinearWithHalfPixelCentres)
{
    ncnn::Mat src(2, 1, 1);
    src[0] = 0.f;
    src[1] = 4.f;
    ncnn::Mat dst;
    // With half-pixel centres, output x reads source x/2 - 0.25, clamped to [0, 1]: x = 0 gives 0,
    // x = 1 gives 0.25*4 = 1, x = 2 gives 3, x = 3 clamps to 4.
    ncnn::resize_bilinear(src, dst, 4, 1);
    ASSERT_EQ(dst.w, 4);
    const float widened[4] = {0.f, 1.f, 3.f, 4.f};
    for (int i = 0; i < 4; i++)
        EXPECT_FLOAT_EQ(dst[i], widened[i]) << i;

    // 4x4 down to 2x2 averages each 2x2 block; every channel alike.
    ncnn::Mat big(4, 4, 2);
    for (int q = 0; q < 2; q++)
        for (int i = 0; i < 16; i++)
            big.channel(q)[i] = static_cast<float>(i + 100 * q);
    // Each output x maps to source 2x + 0.5, halfway between two pixels, so output 0 averages 0,
    // 1, 4 and 5 to 2.5.
    ncnn::resize_bilinear(big, dst, 2, 2);
    ASSERT_EQ(dst.c, 2);
    const float halved[4] = {2.5f, 4.5f, 10.5f, 12.5f};
    for (int q = 0; q < 2; q++)
        for (int i = 0; i < 4; i++)
            EXPECT_FLOAT_EQ(dst.channel(q)[i], halved[i] + 100 * q) << q << "/" << i;

    // A single column stretches without reading past it.
    ncnn::Mat column(1, 2, 1);
    column[0] = 3.f;
    column[1] = 3.f;
    ncnn::resize_bilinear(column, dst, 5, 3);
    for (int i = 0; i < 15; i++)
        EXPECT_FLOAT_EQ(dst[i], 3.f);

    // dst still holds the previous result, so emptiness shows a zero target size clears it.
    ncnn::resize_bilinear(big, dst, 0, 3);
    EXPECT_TRUE(dst.empty());
    ncnn::resize_bilinear(ncnn::Mat(), dst, 3, 3);
    EXPECT_TRUE(dst.empty());
}

// Resizing packed pixels in place must give the float path's values bit for
// bit: from_pixels, copy_cut_border of the part, then resize_bilinear.
TEST(Resize, PackedPixelsMatchConvertedPlanes)
{
    // A fixed seed makes every failing case reproducible from the printed message.
    std::mt19937 rng(17);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int checked = 0;
    for (int round = 0; round < 120; round++) {
        const bool swap = round % 2 == 1;
        // Widths 1-40 cover every vector tail of the callers' kernels.
        const int full_w = round < 80 ? round / 2 + 1 : pick(41, 300);
        const int full_h = pick(1, 40);
        std::vector<unsigned char> packed(static_cast<size_t>(full_w) * full_h * 3);
        for (unsigned char& b : packed)
            b = static_cast<unsigned char>(pick(0, 255));
        // Each row in its own allocation, so the rows' table is what is read
        // and a read past a row's end shows under the sanitizer.
        std::vector<std::vector<unsigned char>> row_copies(static_cast<size_t>(full_h));
        std::vector<const unsigned char*> rows(static_cast<size_t>(full_h));
        for (int y = 0; y < full_h; y++) {
            const unsigned char* from = packed.data() + static_cast<size_t>(y) * full_w * 3;
            row_copies[static_cast<size_t>(y)].assign(from, from + static_cast<size_t>(full_w) * 3);
            rows[static_cast<size_t>(y)] = row_copies[static_cast<size_t>(y)].data();
        }
        ncnn::PixelRows view;
        view.rows = rows.data();
        view.w = full_w;
        view.h = full_h;
        // Exchanging order entries 0 and 2 matches PIXEL_BGR2RGB used for the float planes below.
        if (swap) {
            view.order[0] = 2;
            view.order[2] = 0;
        }
        const ncnn::Mat planes = ncnn::Mat::from_pixels(
            packed.data(), swap ? ncnn::Mat::PIXEL_BGR2RGB : ncnn::Mat::PIXEL_RGB, full_w, full_h);
        ASSERT_FALSE(planes.empty());

        const int left = pick(0, full_w - 1), top = pick(0, full_h - 1);
        // left + cw <= full_w and top + ch <= full_h, so the part always lies inside the picture.
        const int cw = pick(1, full_w - left), ch = pick(1, full_h - top);
        // Down, up, the part's own size (a plain conversion) and one pixel.
        const int sizes[4][2] = {{pick(1, cw), pick(1, ch)}, {pick(cw, 2 * cw + 3), pick(ch, 2 * ch + 3)}, {cw, ch}, {1, 1}};
        ncnn::Mat part;
        // The margins cut are top, bottom, left, right, so the bottom and right margins are what
        // remains after the part.
        ncnn::copy_cut_border(planes, part, top, full_h - top - ch, left, full_w - left - cw);
        ASSERT_FALSE(part.empty());
        for (const auto& size : sizes) {
            ncnn::Mat expected, got;
            ncnn::resize_bilinear(part, expected, size[0], size[1]);
            ncnn::resize_bilinear(view, left, top, cw, ch, got, size[0], size[1]);
            ASSERT_FALSE(got.empty());
            ASSERT_EQ(got.w, size[0]);
            ASSERT_EQ(got.h, size[1]);
            ASSERT_EQ(got.c, 3);
            // memcmp demands identical bits, stricter than a float comparison, so any difference
            // in rounding order fails.
            for (int q = 0; q < 3; q++)
                ASSERT_EQ(std::memcmp(got.channel(q).data, expected.channel(q).data,
                                      static_cast<size_t>(size[0]) * size[1] * sizeof(float)),
                          0)
                    << "picture " << full_w << "x" << full_h << " part " << left << "," << top << " " << cw << "x"
                    << ch << " to " << size[0] << "x" << size[1] << " plane " << q << (swap ? " swapped" : "");
            checked++;
        }
    }
    // 120 rounds times 4 target sizes.
    EXPECT_EQ(checked, 480);
}

TEST(Resize, PackedPixelsRefuseAPartOutsideThePicture)
{
    // 4x2 pixels of 3 bytes, so the second row starts 12 bytes in.
    const unsigned char px[3 * 4 * 2] = {};
    const unsigned char* rows[2] = {px, px + 12};
    ncnn::PixelRows view;
    view.rows = rows;
    view.w = 4;
    view.h = 2;
    struct Case {
        int left, top, cw, ch, w, h;
    } cases[] = {{-1, 0, 2, 2, 3, 3}, {0, -1, 2, 2, 3, 3}, {3, 0, 2, 2, 3, 3}, {0, 1, 4, 2, 3, 3},
                 {0, 0, 0, 2, 3, 3},  {0, 0, 4, 0, 3, 3},  {0, 0, 4, 2, 0, 3}, {0, 0, 4, 2, 3, -1}};
    for (const Case& c : cases) {
        ncnn::Mat dst(2, 2, 3);
        ncnn::resize_bilinear(view, c.left, c.top, c.cw, c.ch, dst, c.w, c.h);
        EXPECT_TRUE(dst.empty()) << c.left << " " << c.top << " " << c.cw << " " << c.ch << " " << c.w << " " << c.h;
    }
    ncnn::Mat dst(2, 2, 3);
    ncnn::resize_bilinear(view, 0, 0, 4, 2, dst, 3, 3);
    EXPECT_FALSE(dst.empty());
    // A default-constructed view must also be refused.
    ncnn::PixelRows none;
    ncnn::resize_bilinear(none, 0, 0, 1, 1, dst, 3, 3);
    EXPECT_TRUE(dst.empty());
}

TEST(CopyCutBorder, CutsMarginsAndRefusesImpossibleOnes)
{
    ncnn::Mat src(5, 4, 2);
    for (int q = 0; q < 2; q++)
        for (int i = 0; i < 20; i++)
            src.channel(q)[i] = static_cast<float>(i + 100 * q);
    ncnn::Mat dst;
    // Cutting 1 row top and bottom and 2 columns left leaves 3x2: rows 1-2, columns 2-4, i.e. 7,
    // 8, 9, 12, 13, 14.
    ncnn::copy_cut_border(src, dst, 1, 1, 2, 0);
    ASSERT_EQ(dst.w, 3);
    ASSERT_EQ(dst.h, 2);
    ASSERT_EQ(dst.c, 2);
    const float expected[6] = {7, 8, 9, 12, 13, 14};
    for (int q = 0; q < 2; q++)
        for (int i = 0; i < 6; i++)
            EXPECT_FLOAT_EQ(dst.channel(q)[i], expected[i] + 100 * q);

    struct Case {
        int top, bottom, left, right;
    } empty_cases[] = {{0, 0, 5, 0}, {2, 2, 0, 0}, {-1, 0, 0, 0}, {0, 0, 3, 3}};
    for (const auto& c : empty_cases) {
        // dst shares src's buffer first, so emptiness shows dst was released without the call
        // failing on the shared source.
        dst = src;
        ncnn::copy_cut_border(src, dst, c.top, c.bottom, c.left, c.right);
        EXPECT_TRUE(dst.empty()) << c.top << " " << c.bottom << " " << c.left << " " << c.right;
    }
}

} // namespace
