#include "mat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(Mat, CopiesShareDataAndCloneIsDeep)
{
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
        EXPECT_EQ(m.channel(1).data, m.data + m.cstep);
        EXPECT_EQ(m.channel(1).w, c.w);
        EXPECT_TRUE(m.channel(3).empty());
    }
    // 1-D and 2-D blobs are dense.
    EXPECT_EQ(ncnn::Mat(5).cstep, 5u);
    EXPECT_EQ(ncnn::Mat(5, 3).cstep, 15u);
}

TEST(Mat, WrapsCallerMemoryWithoutOwningIt)
{
    std::vector<float> buffer(2 * 3 * 2, 0.f);
    {
        ncnn::Mat m(3, 2, 2, buffer.data());
        ASSERT_EQ(m.dims, 3);
        EXPECT_EQ(m.cstep, 6u);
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
    EXPECT_TRUE(ncnn::Mat(1 << 30, 1 << 30, 1 << 30).empty());
}

TEST(Mat, FromPixelsConvertsOrder)
{
    // Two pixels: (10, 20, 30) and (40, 50, 60) as stored.
    const unsigned char px[6] = {10, 20, 30, 40, 50, 60};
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
    ncnn::Mat gray = ncnn::Mat::from_pixels(px, ncnn::Mat::PIXEL_GRAY, 3, 2);
    ASSERT_EQ(gray.c, 1);
    EXPECT_FLOAT_EQ(gray[5], 60.f);
    EXPECT_TRUE(ncnn::Mat::from_pixels(px, 99, 2, 1).empty());
    EXPECT_TRUE(ncnn::Mat::from_pixels(nullptr, ncnn::Mat::PIXEL_RGB, 2, 1).empty());
}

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

    ncnn::resize_bilinear(big, dst, 0, 3);
    EXPECT_TRUE(dst.empty());
    ncnn::resize_bilinear(ncnn::Mat(), dst, 3, 3);
    EXPECT_TRUE(dst.empty());
}

TEST(CopyCutBorder, CutsMarginsAndRefusesImpossibleOnes)
{
    ncnn::Mat src(5, 4, 2);
    for (int q = 0; q < 2; q++)
        for (int i = 0; i < 20; i++)
            src.channel(q)[i] = static_cast<float>(i + 100 * q);
    ncnn::Mat dst;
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
        dst = src;
        ncnn::copy_cut_border(src, dst, c.top, c.bottom, c.left, c.right);
        EXPECT_TRUE(dst.empty()) << c.top << " " << c.bottom << " " << c.left << " " << c.right;
    }
}

} // namespace
