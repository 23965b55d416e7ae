// The fast paths of the feature network's layers round alike on every
// instruction set: each is held bit for bit against a scalar model of its
// sums written with std::fma (convolution: bias, then one fused step per
// weight in weight order; inner product: eight fused partial sums added left
// to right, then the tail, then the bias, over float weights or halves; Winograd F(2x2, 3x3): its sums
// and differences in one order, one fused step per input channel at each
// position). A set that multiplies and adds
// separately, or sums in another order, fails here; x86 and ARM pass against
// the same model, so a feature enrolled on a PC has the camera's bits.
#include "blob_compare.h"
#include "isa_loop.h"
#include "kernels.h"
#include "kernels_mobile.h"
#include "mat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using ncnn::Mat;
using ncnn_test::fill_random;
using ncnn_test::for_each_isa;
using ncnn_test::random_vector;
using ncnn_test::same_bits;
namespace k = ncnn::kernel;

float prelu(float v, float slope)
{
    return (v < 0.f ? 0.f : v) + (0.f < v ? 0.f : v) * slope;
}

// Input value at (x, y) of plane q, zero outside.
float at(const Mat& in, int q, int x, int y)
{
    return x >= 0 && x < in.w && y >= 0 && y < in.h ? in.channel(q).row(y)[x] : 0.f;
}

Mat conv_model(const Mat& in, const std::vector<float>& w, const std::vector<float>& bias, const k::ConvGeometry& g,
               const std::vector<float>& slope)
{
    const int ext = g.dilation * (g.kernel - 1) + 1;
    const int outw = (in.w + 2 * g.pad - ext) / g.stride + 1, outh = (in.h + 2 * g.pad - ext) / g.stride + 1;
    Mat out(outw, outh, g.outch);
    for (int o = 0; o < g.outch; o++)
        for (int oy = 0; oy < outh; oy++)
            for (int ox = 0; ox < outw; ox++) {
                float acc = bias[o];
                size_t i = static_cast<size_t>(o) * in.c * g.kernel * g.kernel;
                for (int q = 0; q < in.c; q++)
                    for (int ky = 0; ky < g.kernel; ky++)
                        for (int kx = 0; kx < g.kernel; kx++, i++)
                            acc = std::fma(at(in, q, ox * g.stride - g.pad + kx * g.dilation,
                                              oy * g.stride - g.pad + ky * g.dilation),
                                           w[i], acc);
                out.channel(o).row(oy)[ox] = slope.empty() ? acc : prelu(acc, slope[o]);
            }
    return out;
}

float dot_model(const float* w, const float* x, size_t n, float bias)
{
    float lanes[8] = {};
    const size_t whole = n / 8 * 8;
    for (size_t i = 0; i < whole; i++)
        lanes[i % 8] = std::fma(w[i], x[i], lanes[i % 8]);
    float s = 0.f;
    for (float l : lanes)
        s += l;
    for (size_t i = whole; i < n; i++)
        s = std::fma(w[i], x[i], s);
    return s + bias;
}

Mat depthwise_model(const Mat& in, const std::vector<float>& w, const std::vector<float>& bias,
                    const k::DepthwiseGeometry& g)
{
    const int kk = g.kernel;
    const int outw = (in.w + g.pad_left + g.pad_right - kk) / g.stride + 1;
    const int outh = (in.h + g.pad_top + g.pad_bottom - kk) / g.stride + 1;
    Mat out(outw, outh, in.c);
    for (int q = 0; q < in.c; q++)
        for (int oy = 0; oy < outh; oy++)
            for (int ox = 0; ox < outw; ox++) {
                if (kk == in.w && kk == in.h) {
                    // The global layer: a dot product over the plane.
                    const float* plane = in.channel(q);
                    out.channel(q)[0] = dot_model(&w[static_cast<size_t>(q) * kk * kk], plane,
                                                  static_cast<size_t>(kk) * kk, bias[q]);
                    continue;
                }
                float acc = bias[q];
                for (int t = 0; t < kk * kk; t++)
                    acc = std::fma(at(in, q, ox * g.stride - g.pad_left + t % kk, oy * g.stride - g.pad_top + t / kk),
                                   w[static_cast<size_t>(q) * kk * kk + t], acc);
                out.channel(q).row(oy)[ox] = acc;
            }
    return out;
}

// G g G^T of one 3x3 kernel, 4x4: rows, then columns, each as
// g0, (g0 + g1 + g2) / 2, (g0 - g1 + g2) / 2, g2.
void winograd_kernel_model(const float* g, float u[4][4])
{
    auto apply = [](float a, float b, float c, float* o) {
        o[0] = a;
        o[1] = ((a + b) + c) * 0.5f;
        o[2] = ((a - b) + c) * 0.5f;
        o[3] = c;
    };
    float rows[4][3], col[4];
    for (int j = 0; j < 3; j++) {
        apply(g[j], g[3 + j], g[6 + j], col);
        for (int i = 0; i < 4; i++)
            rows[i][j] = col[i];
    }
    for (int i = 0; i < 4; i++)
        apply(rows[i][0], rows[i][1], rows[i][2], u[i]);
}

// B^T d B of the 4x4 patch at (x0, y0) of plane q (zero outside).
void winograd_patch_model(const Mat& in, int q, int x0, int y0, float v[4][4])
{
    float d[4][4], r[4][4];
    for (int j = 0; j < 4; j++)
        for (int l = 0; l < 4; l++)
            d[j][l] = at(in, q, x0 + l, y0 + j);
    for (int l = 0; l < 4; l++) {
        r[0][l] = d[0][l] - d[2][l];
        r[1][l] = d[1][l] + d[2][l];
        r[2][l] = d[2][l] - d[1][l];
        r[3][l] = d[1][l] - d[3][l];
    }
    for (int i = 0; i < 4; i++) {
        v[i][0] = r[i][0] - r[i][2];
        v[i][1] = r[i][1] + r[i][2];
        v[i][2] = r[i][2] - r[i][1];
        v[i][3] = r[i][1] - r[i][3];
    }
}

Mat winograd_model(const Mat& in, const std::vector<float>& w, const std::vector<float>& bias, const k::ConvGeometry& g,
                   const std::vector<float>& slope)
{
    const int outw = in.w + 2 * g.pad - 2, outh = in.h + 2 * g.pad - 2;
    Mat out(outw, outh, g.outch);
    std::vector<float> u(static_cast<size_t>(g.outch) * in.c * 16);
    for (size_t p = 0; p < static_cast<size_t>(g.outch) * in.c; p++)
        winograd_kernel_model(&w[p * 9], reinterpret_cast<float(*)[4]>(&u[p * 16]));
    std::vector<float> v(static_cast<size_t>(in.c) * 16);
    for (int ty = 0; 2 * ty < outh; ty++)
        for (int tx = 0; 2 * tx < outw; tx++) {
            for (int q = 0; q < in.c; q++)
                winograd_patch_model(in, q, 2 * tx - g.pad, 2 * ty - g.pad, reinterpret_cast<float(*)[4]>(&v[q * 16]));
            for (int o = 0; o < g.outch; o++) {
                float m[16];
                for (int pos = 0; pos < 16; pos++) {
                    m[pos] = 0.f;
                    for (int q = 0; q < in.c; q++)
                        m[pos] = std::fma(v[q * 16 + pos], u[(static_cast<size_t>(o) * in.c + q) * 16 + pos], m[pos]);
                }
                float s[4], t[4];
                for (int j = 0; j < 4; j++) {
                    s[j] = (m[j] + m[4 + j]) + m[8 + j];
                    t[j] = (m[4 + j] - m[8 + j]) - m[12 + j];
                }
                const float y[4] = {(s[0] + s[1]) + s[2], (s[1] - s[2]) - s[3], (t[0] + t[1]) + t[2],
                                    (t[1] - t[2]) - t[3]};
                for (int i = 0; i < 4; i++) {
                    const int oy = 2 * ty + i / 2, ox = 2 * tx + i % 2;
                    if (oy >= outh || ox >= outw)
                        continue;
                    const float b = y[i] + bias[o];
                    out.channel(o).row(oy)[ox] = slope.empty() ? b : prelu(b, slope[o]);
                }
            }
        }
    return out;
}

struct ConvCase {
    int w, h, inch;
    k::ConvGeometry g;
};

TEST(SameBitsOnEverySet, ConvolutionIsOneFusedStepPerWeight)
{
    const ConvCase cases[] = {
        {23, 23, 32, {64, 3, 1, 1, 0}},  // O-Net's second layer: the wide grid
        {20, 17, 13, {10, 1, 1, 1, 0}},  // 1x1 read in place, a ragged last tile
        {7, 7, 40, {24, 1, 1, 1, 0}},    // 49 pixels: one tile in place from unaligned planes, one narrow
        {1, 1, 40, {33, 1, 1, 1, 0}},    // one pixel: channels take the lanes
        {3, 3, 6, {9, 3, 1, 1, 0}},      // one pixel from packed columns
        {4, 4, 5, {18, 3, 1, 1, 0}},     // four pixels
        {29, 31, 3, {16, 3, 1, 2, 1}},   // strided and padded: from phase planes
        {30, 27, 2, {8, 5, 1, 2, 2}},    // 5x5: taps two rows into a plane
        {17, 12, 2, {9, 2, 1, 2, 0}},    // an even kernel: one row of each plane
        {29, 31, 5, {16, 3, 1, 2, 1}},   // more channels than the output: packed columns
        {9, 9, 5, {7, 3, 2, 1, 2}},      // dilated
    };
    std::mt19937 rng(11);
    for (const ConvCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.inch << " -> " << c.g.outch << " k" << c.g.kernel
                                        << " s" << c.g.stride << " p" << c.g.pad << " d" << c.g.dilation);
        Mat in(c.w, c.h, c.inch);
        fill_random(in, rng);
        const int per_output = c.inch * c.g.kernel * c.g.kernel;
        const std::vector<float> w = random_vector(static_cast<size_t>(c.g.outch) * per_output, rng);
        const std::vector<float> bias = random_vector(c.g.outch, rng);
        const std::vector<float> slope = random_vector(c.g.outch, rng);
        const std::vector<float> packed = k::pack_conv_weights(w.data(), c.g.outch, per_output);
        const Mat plain = conv_model(in, w, bias, c.g, {});
        const Mat activated = conv_model(in, w, bias, c.g, slope);
        for_each_isa([&] {
            Mat out;
            ASSERT_EQ(k::convolution_fast(in, out, packed.data(), bias.data(), c.g), 0);
            EXPECT_TRUE(same_bits(out, plain));
            ASSERT_EQ(k::convolution_fast(in, out, packed.data(), bias.data(), c.g, slope.data(), c.g.outch), 0);
            EXPECT_TRUE(same_bits(out, activated));
        });
    }
}

// The PReLU the convolution tiles apply as they store, over slopes of both
// signs, both zeros and non-finite ones, on outputs that include -0 (even
// channels: zero weights, a -0 bias, negative inputs). A tile whose slopes
// are all finite (the first eight channels) may take a shorter form on some
// sets; the one with infinite and NaN slopes may not.
TEST(SameBitsOnEverySet, ConvolutionPReLUOfEverySlope)
{
    const float slopes[] = {0.25f, 0.f, -0.f, -0.5f, 2.f, -3.f, INFINITY, NAN};
    const ConvCase cases[] = {
        {8, 8, 5, {16, 1, 1, 1, 0}},     // 1x1 read in place, whole tiles
        {20, 17, 3, {16, 1, 1, 1, 0}},   // and a packed last tile
        {7, 7, 5, {16, 1, 1, 1, 0}},     // one tile from unaligned planes, a last pixel
        {23, 23, 4, {16, 3, 1, 1, 0}},   // the wide grid
        {29, 31, 3, {16, 3, 1, 2, 1}},   // phase planes
        {1, 1, 7, {16, 1, 1, 1, 0}},     // one pixel: channels take the lanes
    };
    std::mt19937 rng(17);
    for (const ConvCase& c : cases) {
        Mat in(c.w, c.h, c.inch);
        fill_random(in, rng);
        for (int q = 0; q < c.inch; q++)
            for (int i = 0; i < c.w * c.h; i++)
                in.channel(q)[i] = -1.f - std::fabs(in.channel(q)[i]);
        const int per_output = c.inch * c.g.kernel * c.g.kernel;
        std::vector<float> w = random_vector(static_cast<size_t>(c.g.outch) * per_output, rng);
        std::vector<float> bias = random_vector(c.g.outch, rng), slope(c.g.outch);
        for (int o = 0; o < c.g.outch; o++) {
            slope[o] = slopes[o / 2];
            if (o % 2)
                continue;
            bias[o] = -0.f;
            std::fill(w.begin() + static_cast<size_t>(o) * per_output, w.begin() + static_cast<size_t>(o + 1) * per_output,
                      0.f);
        }
        const std::vector<float> packed = k::pack_conv_weights(w.data(), c.g.outch, per_output);
        const Mat expected = conv_model(in, w, bias, c.g, slope);
        for_each_isa([&] {
            Mat out;
            ASSERT_EQ(k::convolution_fast(in, out, packed.data(), bias.data(), c.g, slope.data(), c.g.outch), 0);
            EXPECT_TRUE(same_bits(out, expected)) << c.w << "x" << c.h << "x" << c.inch << " k" << c.g.kernel << " s"
                                                  << c.g.stride;
        });
    }
}

TEST(SameBitsOnEverySet, WinogradIsItsTransformsAndOneFusedStepPerChannel)
{
    const ConvCase cases[] = {
        {23, 23, 32, {64, 3, 1, 1, 0}},  // O-Net's second layer
        {10, 10, 64, {64, 3, 1, 1, 0}},  // and its third
        {9, 8, 16, {13, 3, 1, 1, 1}},    // padded; a panel tail of the outputs
        {7, 5, 9, {8, 3, 1, 1, 0}},      // odd sides: cut-short last tiles
        {70, 66, 36, {24, 3, 1, 1, 0}},  // several passes of tile rows
        {1, 1, 8, {8, 3, 1, 1, 1}},      // one output, all padding around
        // Rows of tiles against the vector: steps run on into the next rows.
        {33, 9, 8, {8, 3, 1, 1, 0}},     // 16 tiles a row, the last cut to one column
        {36, 7, 8, {8, 3, 1, 1, 0}},     // 17: one past a vector
        {18, 12, 8, {8, 3, 1, 1, 0}},    // 8
        {8, 30, 8, {8, 3, 1, 1, 0}},     // 3: a step spans up to seven rows
        {4, 40, 8, {8, 3, 1, 1, 0}},     // 1: a tile a row, the narrow plane copied
        {16, 19, 8, {8, 3, 1, 1, 0}},    // 7, read in place back from each row's start
        {15, 19, 8, {8, 3, 1, 1, 1}},    // 8, padded
        {25, 40, 48, {8, 3, 1, 1, 0}},   // 12 tiles a row: chunks that end inside rows
    };
    std::mt19937 rng(14);
    for (const ConvCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.inch << " -> " << c.g.outch << " p" << c.g.pad);
        Mat in(c.w, c.h, c.inch);
        fill_random(in, rng);
        const std::vector<float> w = random_vector(static_cast<size_t>(c.g.outch) * c.inch * 9, rng);
        const std::vector<float> bias = random_vector(c.g.outch, rng);
        const std::vector<float> slope = random_vector(c.g.outch, rng);
        const std::vector<float> transformed = k::winograd_transform_weights(w.data(), c.g.outch, c.inch);
        const Mat plain = winograd_model(in, w, bias, c.g, {});
        const Mat activated = winograd_model(in, w, bias, c.g, slope);
        for_each_isa([&] {
            Mat out;
            ASSERT_EQ(k::convolution_winograd(in, out, transformed.data(), bias.data(), c.g), 0);
            EXPECT_TRUE(same_bits(out, plain));
            ASSERT_EQ(k::convolution_winograd(in, out, transformed.data(), bias.data(), c.g, slope.data(), c.g.outch),
                      0);
            EXPECT_TRUE(same_bits(out, activated));
        });
    }
}

TEST(SameBitsOnEverySet, InnerProductIsEightFusedPartialSums)
{
    // Outputs in blocks of eight rows, of four, and one by one.
    const int sizes[][2] = {{1, 3}, {7, 5}, {8, 4}, {13, 9}, {1152, 6}, {1152, 13}, {37, 22}};
    std::mt19937 rng(12);
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << s[0] << " inputs, " << s[1] << " outputs");
        Mat in(s[0]);
        fill_random(in, rng);
        const std::vector<float> w = random_vector(static_cast<size_t>(s[0]) * s[1], rng);
        const std::vector<float> bias = random_vector(s[1], rng);
        // The same sums over weights held as halves, widened exactly.
        std::vector<uint16_t> halves(w.size());
        std::vector<float> widened(w.size());
        for (size_t i = 0; i < w.size(); i++) {
            ASSERT_TRUE(k::half_from_float(w[i], halves[i]));
            widened[i] = k::half_to_float(halves[i]);
        }
        Mat expected(s[1]), expected_halves(s[1]);
        for (int o = 0; o < s[1]; o++) {
            expected[o] = dot_model(&w[static_cast<size_t>(o) * s[0]], in, s[0], bias[o]);
            expected_halves[o] = dot_model(&widened[static_cast<size_t>(o) * s[0]], in, s[0], bias[o]);
        }
        for_each_isa([&] {
            Mat out;
            ASSERT_EQ(k::innerproduct_fast(in, out, w.data(), bias.data(), s[1]), 0);
            EXPECT_TRUE(same_bits(out, expected));
            ASSERT_EQ(k::innerproduct_fast(in, out, halves.data(), bias.data(), s[1]), 0);
            EXPECT_TRUE(same_bits(out, expected_halves));
        });
    }
}

struct DepthwiseCase {
    int w, h, c;
    k::DepthwiseGeometry g;
};

// Depthwise on every set against the model, plain and with a PReLU applied
// to each output: per channel and shared slopes.
void expect_depthwise_bits(const DepthwiseCase& c, std::mt19937& rng)
{
    const k::DepthwiseGeometry& g = c.g;
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.c << " k" << g.kernel << " s" << g.stride
                                    << " pads " << g.pad_left << "," << g.pad_top << "," << g.pad_right << ","
                                    << g.pad_bottom);
    Mat in(c.w, c.h, c.c);
    fill_random(in, rng);
    const std::vector<float> w = random_vector(static_cast<size_t>(c.c) * g.kernel * g.kernel, rng);
    const std::vector<float> bias = random_vector(c.c, rng);
    const Mat expected = depthwise_model(in, w, bias, g);
    const std::vector<float> slope = random_vector(c.c, rng);
    Mat activated = expected.clone(), shared = expected.clone();
    for (int q = 0; q < c.c; q++)
        for (int i = 0; i < expected.w * expected.h; i++) {
            activated.channel(q)[i] = prelu(expected.channel(q)[i], slope[q]);
            shared.channel(q)[i] = prelu(expected.channel(q)[i], slope[0]);
        }
    for_each_isa([&] {
        Mat out;
        ASSERT_EQ(k::depthwise_fast(in, out, w.data(), bias.data(), g), 0);
        EXPECT_TRUE(same_bits(out, expected));
        ASSERT_EQ(k::depthwise_fast(in, out, w.data(), bias.data(), g, slope.data(), c.c), 0);
        EXPECT_TRUE(same_bits(out, activated));
        ASSERT_EQ(k::depthwise_fast(in, out, w.data(), bias.data(), g, slope.data(), 1), 0);
        EXPECT_TRUE(same_bits(out, shared));
    });
}

TEST(SameBitsOnEverySet, DepthwiseIsOneFusedStepPerTap)
{
    const DepthwiseCase cases[] = {
        {28, 28, 3, {3, 1, 1, 1, 1, 1}},  // rows of whole vectors
        {14, 14, 3, {3, 1, 1, 1, 1, 1}},  // one vector a row
        {7, 7, 2, {3, 1, 1, 1, 1, 1}},    // narrow planes as one run
        {7, 9, 3, {3, 1, 0, 2, 2, 0}},    // a run of four chunks, the last nearly whole
        {56, 56, 2, {3, 2, 0, 0, 1, 1}},  // stride 2, the odd pixel padded after
        {9, 7, 3, {3, 2, 1, 1, 1, 1}},
        {33, 5, 2, {3, 1, 0, 1, 2, 1}},   // every side padded differently
        {7, 7, 5, {7, 1, 0, 0, 0, 0}},    // the global layer
    };
    std::mt19937 rng(13);
    for (const DepthwiseCase& c : cases)
        expect_depthwise_bits(c, rng);
}

// The 3x3 kernels take several output rows a pass: every count of rows left
// for the last pass, at both strides, with ragged and whole column steps;
// and stride 2 onto planes at most 8 wide, two rows a vector, over several passes.
TEST(SameBitsOnEverySet, DepthwiseOfEveryHeight)
{
    std::mt19937 rng(14);
    for (int h = 1; h <= 19; h++) {
        expect_depthwise_bits({37, h, 2, {3, 1, 1, 1, 1, 1}}, rng);
        expect_depthwise_bits({2 * h + 1, 2 * h, 2, {3, 2, 0, 0, 1, 1}}, rng);
        expect_depthwise_bits({64, 2 * h + 1, 1, {3, 2, 1, 1, 1, 1}}, rng);
        const int pad = h % 2;
        expect_depthwise_bits({13 + h % 4, 2 * h + 15, 3, {3, 2, pad, pad, 1, 1}}, rng);
    }
}

// The PReLU the depthwise kernels apply before storing, on every set against
// the model, for slopes of either sign (zero or not) and an infinite one;
// and over sums of -0 (+0 weights on negative inputs after a -0 bias, +0
// where a tap reads padding). No subnormal results: NEON flushes them.
TEST(SameBitsOnEverySet, DepthwisePReLUOfEverySlope)
{
    const float slopes[] = {0.25f, 0.f, -0.f, -0.5f, 2.f, INFINITY};
    const int c = 12;
    struct Shape {
        int w, h;
        k::DepthwiseGeometry g;
    } shapes[] = {
        {20, 9, {3, 1, 1, 1, 1, 1}},   // rows
        {7, 7, {3, 1, 1, 1, 1, 1}},    // a plane as one run
        {14, 14, {3, 2, 0, 0, 1, 1}},  // stride 2, two rows a vector
        {30, 9, {3, 2, 0, 0, 1, 1}},   // stride 2 rows
    };
    std::mt19937 rng(15);
    for (const Shape& s : shapes) {
        Mat in(s.w, s.h, c);
        fill_random(in, rng);
        std::vector<float> w = random_vector(9 * c, rng), bias = random_vector(c, rng), slope(c);
        for (int q = 0; q < c; q++) {
            slope[q] = slopes[q / 2];
            if (q % 2)
                continue;
            bias[q] = -0.f;
            std::fill(w.begin() + 9 * q, w.begin() + 9 * q + 9, 0.f);
            float* p = in.channel(q);
            for (int i = 0; i < s.w * s.h; i++)
                p[i] = -1.f - std::fabs(p[i]);
        }
        const Mat plain = depthwise_model(in, w, bias, s.g);
        Mat expected = plain.clone();
        for (int q = 0; q < c; q++)
            for (int i = 0; i < plain.w * plain.h; i++)
                expected.channel(q)[i] = prelu(plain.channel(q)[i], slope[q]);
        for_each_isa([&] {
            Mat out;
            ASSERT_EQ(k::depthwise_fast(in, out, w.data(), bias.data(), s.g, slope.data(), c), 0);
            EXPECT_TRUE(same_bits(out, expected)) << s.w << "x" << s.h << " s" << s.g.stride;
        });
    }
}

} // namespace
