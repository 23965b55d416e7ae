// Fast paths against the reference paths on seeded random data.
#include "blob_compare.h"
#include "isa_loop.h"
#include "kernels.h"
#include "kernels_mobile.h"
#include "mat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

namespace {

using ncnn::Mat;
using ncnn_test::fill_random;
using ncnn_test::for_each_isa;
using ncnn_test::random_vector;
using ncnn_test::same_blob;
namespace k = ncnn::kernel;

// A convolution with random input, weights and bias, and its packed weights.
struct RandomConv {
    Mat in;
    std::vector<float> weight, bias, packed;
    k::ConvGeometry g;

    RandomConv(Mat input, const k::ConvGeometry& geometry, std::mt19937& rng) : in(std::move(input)), g(geometry)
    {
        const int per_output = in.c * g.kernel * g.kernel;
        weight = random_vector(static_cast<size_t>(g.outch) * per_output, rng);
        bias = random_vector(g.outch, rng);
        packed = k::pack_conv_weights(weight.data(), g.outch, per_output);
    }
    RandomConv(int w, int h, int inch, const k::ConvGeometry& geometry, std::mt19937& rng)
        : RandomConv(random_mat(w, h, inch, rng), geometry, rng)
    {
    }
    static Mat random_mat(int w, int h, int c, std::mt19937& rng)
    {
        Mat m(w, h, c);
        fill_random(m, rng);
        return m;
    }
};

// The camera's build must run the NEON paths: losing NEON in the toolchain
// flags would quietly leave it on generic code.
TEST(FastPath, ArmBuildHasNeon)
{
    const std::vector<k::Isa> isas = k::available_isas();
#if defined(__arm__)
    EXPECT_EQ(isas.back(), k::Isa::kNeon);
    EXPECT_EQ(k::active_isa(), k::Isa::kNeon);
#else
    EXPECT_EQ(std::count(isas.begin(), isas.end(), k::Isa::kNeon), 0);
#endif
}

// An x86 machine runs the widest level it has, and every level it has is
// in the list the tests walk.
TEST(FastPath, X86PicksItsWidestLevel)
{
#if defined(__x86_64__)
    const std::vector<k::Isa> isas = k::available_isas();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f");
    EXPECT_EQ(std::count(isas.begin(), isas.end(), k::Isa::kAvx2), avx2 ? 1 : 0);
    EXPECT_EQ(std::count(isas.begin(), isas.end(), k::Isa::kAvx512), avx512 ? 1 : 0);
    EXPECT_EQ(k::active_isa(), avx512 ? k::Isa::kAvx512 : avx2 ? k::Isa::kAvx2 : k::Isa::kGeneric);
    EXPECT_EQ(isas.back(), k::active_isa());
#else
    GTEST_SKIP() << "x86-64 only";
#endif
}

TEST(OutputSize, PoolingRoundsUpButNotIntoPadding)
{
    struct Case {
        int in, kernel, stride, pad, out;
    } cases[] = {
        {3, 2, 2, 0, 2},  {4, 2, 2, 0, 2},  {5, 3, 2, 0, 2}, {6, 3, 2, 0, 3},
        {10, 2, 2, 0, 5}, {22, 3, 2, 0, 11}, {46, 3, 2, 0, 23}, {7, 3, 2, 1, 4},
        // The fourth window would start in the right padding, so it is dropped.
        {5, 2, 2, 1, 3},  {2, 3, 1, 0, 0},
        // Kernel below stride: a window at 12 would hold nothing.
        {12, 1, 2, 0, 6}, {13, 1, 2, 0, 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(k::pool_out_size(c.in, c.kernel, c.stride, c.pad), c.out)
            << c.in << " k" << c.kernel << " s" << c.stride << " p" << c.pad;
}

TEST(FastPath, ConvolutionMatchesReference)
{
    std::mt19937 rng(1234);
    const int inchs[] = {1, 3, 4, 10, 17};
    const int outchs[] = {1, 2, 5, 16, 33};
    int serial = 0;
    for_each_isa([&] {
        for (int inch : inchs)
            for (int outch : outchs)
                for (int kernel : {1, 2, 3})
                    for (int stride : {1, 2})
                        for (int pad : {0, 1}) {
                            serial++;
                            const int dilation = serial % 7 == 0 ? 2 : 1;
                            const int w = 3 + (serial * 7) % 31;
                            const int h = 3 + (serial * 5) % 17;
                            const k::ConvGeometry g{outch, kernel, dilation, stride, pad};
                            if (k::conv_out_size(w, kernel, dilation, stride, pad) <= 0 ||
                                k::conv_out_size(h, kernel, dilation, stride, pad) <= 0)
                                continue;
                            Mat in(w, h, inch);
                            fill_random(in, rng);
                            const int per_output = inch * kernel * kernel;
                            const auto weight = random_vector(static_cast<size_t>(outch) * per_output, rng);
                            const auto bias = random_vector(outch, rng);
                            const auto packed = k::pack_conv_weights(weight.data(), outch, per_output);
                            Mat ref, fast;
                            const float* b = serial % 3 ? bias.data() : nullptr;
                            ASSERT_EQ(k::convolution_ref(in, ref, weight.data(), b, g), 0);
                            ASSERT_EQ(k::convolution_fast(in, fast, packed.data(), b, g), 0);
                            ASSERT_TRUE(same_blob(fast, ref))
                                << w << "x" << h << "x" << inch << " -> " << outch << " k" << kernel << " s"
                                << stride << " p" << pad << " d" << dilation << (b ? "" : " no bias");
                        }
    });
}

TEST(FastPath, ConvolutionAtCascadeShapes)
{
    std::mt19937 rng(99);
    struct Case {
        int w, h, inch, outch, kernel;
    } cases[] = {
        {217, 131, 3, 10, 3}, {107, 64, 10, 16, 3}, {105, 62, 16, 32, 3}, {103, 60, 32, 2, 1},
        {24, 24, 3, 28, 3},   {11, 11, 28, 48, 3},  {4, 4, 48, 64, 2},    {48, 48, 3, 32, 3},
        {23, 23, 32, 64, 3},  {10, 10, 64, 64, 3},  {4, 4, 64, 128, 2},
    };
    for_each_isa([&] {
        for (const auto& c : cases) {
            const RandomConv conv(c.w, c.h, c.inch, k::ConvGeometry{c.outch, c.kernel, 1, 1, 0}, rng);
            Mat ref, fast;
            ASSERT_EQ(k::convolution_ref(conv.in, ref, conv.weight.data(), conv.bias.data(), conv.g), 0);
            ASSERT_EQ(k::convolution_fast(conv.in, fast, conv.packed.data(), conv.bias.data(), conv.g), 0);
            ASSERT_TRUE(same_blob(fast, ref)) << c.w << "x" << c.h << "x" << c.inch << " -> " << c.outch;
        }
    });
}

// Stride-1 unpadded convolutions compute over whole input rows and drop the
// columns that wrap, reading the taps in place. Inputs here are dense caller
// memory of exactly their size, so a read past the last plane shows under
// AddressSanitizer; narrow inputs put several output rows into one tile,
// large ones split into column blocks whose last ends in a ragged tile, the
// one packed (the 1x1 of 65 pixels and depth 300 splits into blocks too).
TEST(FastPath, ConvolutionOverWholeInputRows)
{
    std::mt19937 rng(77);
    struct Case {
        int w, h, inch, outch, kernel, dilation;
    } cases[] = {
        {2, 40, 3, 5, 2, 1},  {3, 30, 2, 4, 3, 1},  {4, 4, 48, 64, 2, 1}, {5, 9, 1, 1, 3, 2},  {17, 3, 4, 6, 3, 1},
        {33, 34, 3, 9, 3, 1}, {40, 13, 2, 3, 3, 2}, {10, 10, 64, 8, 3, 1}, {12, 31, 70, 5, 3, 1}, {64, 2, 3, 2, 2, 1},
        {150, 60, 4, 12, 3, 1}, {151, 50, 9, 9, 2, 2},
        // 1x1 over planes that are not whole vectors, packed whole.
        {14, 14, 20, 9, 1, 1}, {7, 7, 33, 36, 1, 1}, {13, 5, 300, 3, 1, 1},
    };
    for_each_isa([&] {
        for (const auto& c : cases) {
            std::vector<float> dense = random_vector(static_cast<size_t>(c.w) * c.h * c.inch, rng);
            const RandomConv conv(Mat(c.w, c.h, c.inch, dense.data()),
                                  k::ConvGeometry{c.outch, c.kernel, c.dilation, 1, 0}, rng);
            Mat ref, fast;
            ASSERT_EQ(k::convolution_ref(conv.in, ref, conv.weight.data(), conv.bias.data(), conv.g), 0);
            ASSERT_EQ(k::convolution_fast(conv.in, fast, conv.packed.data(), conv.bias.data(), conv.g), 0);
            ASSERT_TRUE(same_blob(fast, ref))
                << c.w << "x" << c.h << "x" << c.inch << " -> " << c.outch << " k" << c.kernel << " d" << c.dilation;
        }
    });
}

// A PReLU applied by the convolution as it stores gives the very bits of the
// two fast layers one after the other, on every way the convolution packs
// its input: whole input rows, 1x1 straight from the planes with a packed
// tail, strided im2col, and column blocks of a single tile.
TEST(FastPath, ConvolutionWithPReLUIsConvolutionThenPReLU)
{
    std::mt19937 rng(31);
    struct Case {
        int w, h, inch, outch, kernel, stride, pad;
        bool shared_slope;
    } cases[] = {
        {23, 23, 3, 10, 3, 1, 0, false}, {9, 7, 5, 33, 1, 1, 0, false}, {17, 12, 4, 6, 3, 2, 1, true},
        {12, 31, 40, 12, 3, 1, 0, false}, {4, 4, 6, 3, 2, 1, 0, true},  {62, 46, 3, 8, 3, 1, 0, false},
    };
    for_each_isa([&] {
        for (const auto& c : cases) {
            const RandomConv conv(c.w, c.h, c.inch, k::ConvGeometry{c.outch, c.kernel, 1, c.stride, c.pad}, rng);
            const auto slope = random_vector(c.outch, rng);
            const int slopes = c.shared_slope ? 1 : c.outch;
            Mat plain, apart, fused;
            ASSERT_EQ(k::convolution_fast(conv.in, plain, conv.packed.data(), conv.bias.data(), conv.g), 0);
            ASSERT_EQ(k::prelu_fast(plain, apart, slope.data(), slopes), 0);
            ASSERT_EQ(k::convolution_fast(conv.in, fused, conv.packed.data(), conv.bias.data(), conv.g, slope.data(),
                                          slopes),
                      0);
            ASSERT_EQ(fused.w, apart.w);
            ASSERT_EQ(fused.h, apart.h);
            ASSERT_EQ(fused.c, apart.c);
            for (int q = 0; q < apart.c; q++)
                ASSERT_EQ(std::memcmp(fused.channel(q).data, apart.channel(q).data, sizeof(float) * apart.w * apart.h),
                          0)
                    << c.w << "x" << c.h << "x" << c.inch << " -> " << c.outch << " k" << c.kernel << " s" << c.stride
                    << " channel " << q;
        }
    });
}

// A convolution that adds its output into a blob of its shape (a residual
// sum's other operand) gives the very bits of the convolution and then the
// element-wise sum: 196 and 49 pixels (a last partial tile, padded channel
// steps), one pixel (output channels in the lanes), whole input rows and
// strided im2col, with and without a PReLU before the sum. A blob of another
// shape is refused and left as it was.
TEST(FastPath, ConvolutionAddedIntoABlobIsConvolutionThenSum)
{
    std::mt19937 rng(37);
    struct Case {
        int w, h, inch, outch, kernel, stride, pad;
        bool prelu;
    } cases[] = {
        {14, 14, 24, 20, 1, 1, 0, false}, {7, 7, 32, 12, 1, 1, 0, false}, {7, 7, 9, 5, 1, 1, 0, true},
        {1, 1, 40, 19, 1, 1, 0, false},   {1, 1, 16, 52, 1, 1, 0, true},   {23, 23, 3, 10, 3, 1, 0, true},
        {17, 12, 4, 6, 3, 2, 1, false},   {9, 7, 5, 33, 1, 1, 0, false},
    };
    for_each_isa([&] {
        for (const auto& c : cases) {
            const RandomConv conv(c.w, c.h, c.inch, k::ConvGeometry{c.outch, c.kernel, 1, c.stride, c.pad}, rng);
            const auto slope = random_vector(c.outch, rng);
            const float* s = c.prelu ? slope.data() : nullptr;
            const int slopes = c.prelu ? c.outch : 0;
            Mat plain, apart;
            ASSERT_EQ(k::convolution_fast(conv.in, plain, conv.packed.data(), conv.bias.data(), conv.g, s, slopes), 0);
            Mat residual(plain.w, plain.h, plain.c);
            fill_random(residual, rng);
            ASSERT_EQ(k::eltwise_sum_fast(plain, residual, apart), 0);
            Mat fused = residual.clone();
            ASSERT_EQ(k::convolution_fast(conv.in, fused, conv.packed.data(), conv.bias.data(), conv.g, s, slopes, true),
                      0);
            EXPECT_TRUE(ncnn_test::same_bits(fused, apart))
                << c.w << "x" << c.h << "x" << c.inch << " -> " << c.outch << " k" << c.kernel << " s" << c.stride
                << (c.prelu ? " prelu" : "");

            Mat wrong(plain.w, plain.h, plain.c + 1);
            fill_random(wrong, rng);
            const Mat before = wrong.clone();
            EXPECT_EQ(k::convolution_fast(conv.in, wrong, conv.packed.data(), conv.bias.data(), conv.g, s, slopes, true),
                      -1);
            EXPECT_TRUE(ncnn_test::same_bits(wrong, before));
            Mat empty;
            EXPECT_EQ(k::convolution_fast(conv.in, empty, conv.packed.data(), conv.bias.data(), conv.g, s, slopes, true),
                      -1);
        }
    });
}

// Sides that differ are read around the input in place: the bits of the
// same kernel on a copy padded by hand. Borders on each side alone and
// together, strides 1 to 3 (the stride-2 strips of the first layer of an
// embedding network), a dilated kernel, a single-pixel output (the narrow
// path), a padded 1x1 kernel, and runs whose both ends read padding.
TEST(FastPath, ConvolutionBorderIsAPaddedCopy)
{
    std::mt19937 rng(41);
    struct Case {
        int w, h, inch, outch, kernel, dilation, stride;
        k::ConvBorder border;
    } cases[] = {
        {112, 9, 3, 20, 3, 1, 2, {0, 0, 1, 1}}, {111, 6, 3, 8, 3, 1, 2, {1, 0, 1, 2}},
        {40, 7, 5, 17, 3, 1, 1, {2, 1, 0, 0}},  {37, 5, 4, 9, 3, 1, 3, {0, 2, 2, 1}},
        {20, 11, 3, 6, 3, 2, 1, {4, 0, 1, 3}},  {2, 2, 16, 40, 3, 1, 1, {0, 0, 1, 1}},
        {9, 7, 8, 12, 1, 1, 1, {1, 1, 0, 0}},   {33, 8, 2, 5, 5, 1, 2, {1, 2, 3, 4}},
    };
    for_each_isa([&] {
        for (const auto& c : cases) {
            const RandomConv conv(c.w, c.h, c.inch, k::ConvGeometry{c.outch, c.kernel, c.dilation, c.stride, 0}, rng);
            const k::ConvBorder& b = c.border;
            Mat padded, expected, got;
            ASSERT_EQ(k::pad_blob(conv.in, padded, b.top, b.bottom, b.left, b.right), 0);
            ASSERT_EQ(k::convolution_fast(padded, expected, conv.packed.data(), conv.bias.data(), conv.g), 0);
            ASSERT_EQ(k::convolution_fast(conv.in, got, conv.packed.data(), conv.bias.data(), conv.g, nullptr, 0,
                                          false, b),
                      0);
            EXPECT_TRUE(ncnn_test::same_bits(got, expected))
                << c.w << "x" << c.h << "x" << c.inch << " k" << c.kernel << " s" << c.stride << " border " << b.left
                << "," << b.top << "," << b.right << "," << b.bottom;
        }
    });
}

// Few output pixels put the output channels in the vector lanes when the
// transposed weights are there: the very bits of the pixel tiles on every
// set, with and without bias, PReLU (per channel or shared) and a sum into
// the output. Tiles of several output rows with a row left over, channels
// past whole vectors, a dilated kernel, one output pixel, and O-Net's and
// R-Net's last layers. Zeroed transposed weights change the output, so each
// case does take the lanes path.
TEST(FastPath, ConvolutionWithChannelsInLanesIsThePixelTiles)
{
    struct Case {
        int w, h, inch, outch, kernel, dilation;
        bool bias, prelu, shared_slope, add;
    } cases[] = {
        {4, 4, 64, 128, 2, 1, true, true, false, false},  {10, 10, 64, 64, 3, 1, true, true, false, false},
        {4, 4, 48, 64, 2, 1, true, true, false, false},   {11, 11, 28, 48, 3, 1, true, true, false, false},
        {5, 9, 10, 21, 3, 1, false, true, true, false},   {12, 12, 16, 16, 3, 2, true, false, false, true},
        {2, 2, 40, 19, 2, 1, true, true, false, true},    {6, 6, 9, 37, 3, 1, true, false, false, false},
        {5, 5, 64, 40, 2, 1, false, true, true, true},
    };
    std::vector<Mat> first(std::size(cases));
    bool first_set = true;
    for_each_isa([&] {
        for (size_t i = 0; i < std::size(cases); i++) {
            const Case& c = cases[i];
            // The same data on every set.
            std::mt19937 case_rng(53 + static_cast<unsigned>(i));
            const RandomConv conv(c.w, c.h, c.inch, k::ConvGeometry{c.outch, c.kernel, c.dilation, 1, 0}, case_rng);
            const int per_output = c.inch * c.kernel * c.kernel;
            const k::LaneWeights lanes = k::transpose_conv_weights(conv.weight.data(), c.outch, per_output);
            const k::LaneWeights zeros(lanes.size(), 0.f);
            const auto slope = random_vector(c.outch, case_rng);
            const float* b = c.bias ? conv.bias.data() : nullptr;
            const float* s = c.prelu ? slope.data() : nullptr;
            const int slopes = c.prelu ? (c.shared_slope ? 1 : c.outch) : 0;
            Mat start;
            if (c.add) {
                const int ow = c.w - c.dilation * (c.kernel - 1);
                const int oh = c.h - c.dilation * (c.kernel - 1);
                start.create(ow, oh, c.outch);
                fill_random(start, case_rng);
            }
            Mat tiles = c.add ? start.clone() : Mat();
            Mat in_lanes = c.add ? start.clone() : Mat();
            Mat zeroed = c.add ? start.clone() : Mat();
            ASSERT_EQ(k::convolution_fast(conv.in, tiles, conv.packed.data(), b, conv.g, s, slopes, c.add), 0);
            ASSERT_EQ(k::convolution_fast(conv.in, in_lanes, conv.packed.data(), b, conv.g, s, slopes, c.add, {},
                                          lanes.data()),
                      0);
            ASSERT_EQ(k::convolution_fast(conv.in, zeroed, conv.packed.data(), b, conv.g, s, slopes, c.add, {},
                                          zeros.data()),
                      0);
            std::ostringstream what;
            what << c.w << "x" << c.h << "x" << c.inch << " -> " << c.outch << " k" << c.kernel << " d" << c.dilation
                 << (c.bias ? "" : " no bias") << (c.prelu ? " prelu" : "") << (c.add ? " add" : "");
            EXPECT_TRUE(ncnn_test::same_bits(in_lanes, tiles)) << what.str();
            EXPECT_FALSE(ncnn_test::same_bits(zeroed, tiles)) << what.str() << ": lanes path not taken";
            if (!c.add && !c.prelu && c.bias) {
                Mat ref;
                ASSERT_EQ(k::convolution_ref(conv.in, ref, conv.weight.data(), b, conv.g), 0);
                EXPECT_TRUE(same_blob(in_lanes, ref)) << what.str();
            }
            if (first_set)
                first[i] = in_lanes;
            else
                EXPECT_TRUE(ncnn_test::same_bits(in_lanes, first[i])) << what.str() << ": differs from the first set";
        }
        first_set = false;
    });
}

TEST(FastPath, WinogradMatchesReference)
{
    std::mt19937 rng(4321);
    struct Case {
        int w, h, inch, outch, pad;
    } cases[] = {
        // Odd and even output sides, one and many tiles, panel tails of the outputs.
        {3, 3, 8, 8, 0},     {6, 6, 8, 9, 0},     {24, 17, 3, 10, 0},  {7, 5, 9, 13, 0},  {9, 8, 16, 16, 1},
        {10, 11, 10, 16, 0}, {23, 23, 32, 64, 0}, {11, 11, 28, 48, 0}, {10, 10, 64, 64, 0}, {13, 9, 17, 33, 1},
        {1, 1, 8, 8, 1},
        // Enough tiles for several passes.
        {70, 66, 64, 24, 0}, {95, 71, 10, 16, 0}, {131, 37, 16, 32, 1},
    };
    for_each_isa([&] {
        for (const Case& c : cases) {
            const k::ConvGeometry g{c.outch, 3, 1, 1, c.pad};
            ASSERT_TRUE(k::winograd_fits(g));
            Mat in(c.w, c.h, c.inch);
            fill_random(in, rng);
            // Weights scaled by the fan-in, as a trained network's are: outputs
            // stay near 1, where the absolute tolerance means what it says
            // (the transforms' rounding grows with the output's magnitude).
            auto weight = random_vector(static_cast<size_t>(c.outch) * c.inch * 9, rng);
            for (float& v : weight)
                v /= std::sqrt(9.f * c.inch);
            const auto bias = random_vector(c.outch, rng);
            const auto transformed = k::winograd_transform_weights(weight.data(), c.outch, c.inch);
            for (bool with_bias : {true, false}) {
                Mat ref, fast;
                const float* b = with_bias ? bias.data() : nullptr;
                ASSERT_EQ(k::convolution_ref(in, ref, weight.data(), b, g), 0);
                ASSERT_EQ(k::convolution_winograd(in, fast, transformed.data(), b, g), 0);
                ASSERT_TRUE(same_blob(fast, ref)) << c.w << "x" << c.h << "x" << c.inch << " -> " << c.outch << " p"
                                                  << c.pad << (with_bias ? "" : " no bias");
            }
        }
    });
}

TEST(FastPath, WinogradFitsOnlyThreeByThreeStrideOne)
{
    struct Case {
        int kernel, dilation, stride;
        bool fits;
    } cases[] = {{3, 1, 1, true}, {3, 1, 2, false}, {3, 2, 1, false}, {2, 1, 1, false}, {1, 1, 1, false}, {5, 1, 1, false}};
    for (const Case& c : cases)
        EXPECT_EQ(k::winograd_fits(k::ConvGeometry{8, c.kernel, c.dilation, c.stride, 1}), c.fits)
            << "k" << c.kernel << " d" << c.dilation << " s" << c.stride;
}

// The layer takes Winograd for O-Net's second layer only: P-Net's and
// R-Net's have too few channels, O-Net's third too few outputs.
TEST(FastPath, WinogradPaysForManyChannelsAndOutputsOnly)
{
    struct Case {
        const char* layer;
        int inch, outch, stride, outw, outh;
        bool pays;
    } cases[] = {
        {"onet conv2", 32, 64, 1, 21, 21, true},  {"onet conv3", 64, 64, 1, 8, 8, false},
        {"rnet conv2", 28, 48, 1, 9, 9, false},   {"pnet conv3", 16, 32, 1, 91, 67, false},
        {"onet conv1", 3, 32, 1, 46, 46, false},  {"strided", 64, 64, 2, 21, 21, false},
        {"wide, short", 32, 32, 1, 255, 1, true}, {"few outputs", 64, 16, 1, 21, 21, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(k::winograd_pays(k::ConvGeometry{c.outch, 3, 1, c.stride, 0}, c.inch, c.outw, c.outh), c.pays)
            << c.layer;
}

TEST(FastPath, InnerProductMatchesReference)
{
    std::mt19937 rng(7);
    struct Case {
        int w, h, c, outputs;
    } cases[] = {
        {1, 1, 1, 1}, {7, 1, 1, 3}, {3, 3, 64, 128}, {3, 3, 128, 256}, {5, 3, 3, 13},
        {2, 2, 9, 5}, {31, 1, 1, 4}, {128, 1, 1, 10}, {1, 1, 37, 7},
    };
    for_each_isa([&] {
        for (const auto& c : cases) {
            Mat in;
            if (c.h == 1 && c.c == 1)
                in.create(c.w);
            else
                in.create(c.w, c.h, c.c);
            fill_random(in, rng);
            const auto weight = random_vector(static_cast<size_t>(c.outputs) * c.w * c.h * c.c, rng);
            const auto bias = random_vector(c.outputs, rng);
            for (const float* b : {bias.data(), static_cast<const float*>(nullptr)}) {
                Mat ref, fast;
                ASSERT_EQ(k::innerproduct_ref(in, ref, weight.data(), b, c.outputs), 0);
                ASSERT_EQ(k::innerproduct_fast(in, fast, weight.data(), b, c.outputs), 0);
                ASSERT_TRUE(same_blob(fast, ref)) << c.w << "x" << c.h << "x" << c.c << " -> " << c.outputs;
            }
        }
    });
}

TEST(HalfWeights, RoundToTheNearestStoredHalf)
{
    const struct {
        float v;
        bool fits;
        uint16_t half;
    } cases[] = {
        {1.f, true, 0x3c00},
        {-2.5f, true, 0xc100},
        {0.f, true, 0x0000},
        {-0.f, true, 0x8000},
        {65504.f, true, 0x7bff},              // the largest half
        {65519.f, true, 0x7bff},              // rounds down to it
        {65520.f, false, 0},                  // the tie rounds to even: past it
        {1.f + 0x1p-11f, true, 0x3c00},       // a tie goes to the even mantissa
        {1.f + 3 * 0x1p-11f, true, 0x3c02},   // and up when that is even
        {1.f + 0x1p-11f + 0x1p-20f, true, 0x3c01},
        {2047.5f, true, 0x6800},              // a carry into the exponent: 2048
        {0x1p-14f, true, 0x0400},             // the smallest normal half
        {0x1.8p-15f, true, 0x0400},           // no subnormals: nearer to it
        {-0x1.8p-15f, true, 0x8400},
        {0x1p-15f, true, 0x0000},             // the tie goes to zero
        {0x1p-30f, true, 0x0000},
        {-0x1p-30f, true, 0x8000},
        {std::numeric_limits<float>::infinity(), false, 0},
        {std::numeric_limits<float>::quiet_NaN(), false, 0},
    };
    for (const auto& c : cases) {
        uint16_t h = 0xffff;
        EXPECT_EQ(k::half_from_float(c.v, h), c.fits) << c.v;
        if (c.fits) {
            EXPECT_EQ(h, c.half) << c.v;
        }
    }
    // Every stored half (zeros and normals) widens exactly and back.
    for (uint32_t h = 0; h <= 0xffff; h++) {
        const uint32_t exponent = (h >> 10) & 0x1f;
        if (exponent == 0x1f || (exponent == 0 && (h & 0x3ff) != 0))
            continue;
        const float v = k::half_to_float(static_cast<uint16_t>(h));
        const int e = static_cast<int>(exponent) - 15;
        const float magnitude = exponent == 0 ? 0.f : std::ldexp(1.f + (h & 0x3ff) / 1024.f, e);
        ASSERT_EQ(v, (h & 0x8000) ? -magnitude : magnitude) << std::hex << h;
        ASSERT_EQ(std::signbit(v), (h & 0x8000) != 0) << std::hex << h;
        uint16_t back = 0;
        ASSERT_TRUE(k::half_from_float(v, back));
        ASSERT_EQ(back, h);
    }
}

TEST(FastPath, PoolingMatchesReference)
{
    std::mt19937 rng(42);
    int serial = 0;
    for_each_isa([&] {
        for (int type : {k::kPoolMax, k::kPoolAvg})
            for (int kernel : {1, 2, 3, 4})
                for (int stride : {1, 2, 3})
                    for (int pad = 0; pad < kernel && pad <= 1; pad++) {
                        for (int size : {kernel, 5, 12, 23, 46}) {
                            serial++;
                            const int w = size + serial % 3;
                            const int h = size;
                            if (k::pool_out_size(w, kernel, stride, pad) <= 0 || k::pool_out_size(h, kernel, stride, pad) <= 0)
                                continue;
                            Mat in(w, h, 1 + serial % 4);
                            fill_random(in, rng);
                            const k::PoolGeometry g{type, kernel, stride, pad};
                            Mat ref, fast;
                            ASSERT_EQ(k::pooling_ref(in, ref, g), 0);
                            ASSERT_EQ(k::pooling_fast(in, fast, g), 0);
                            ASSERT_TRUE(same_blob(fast, ref)) << (type ? "avg" : "max") << " " << w << "x" << h << " k"
                                                              << kernel << " s" << stride << " p" << pad;
                        }
                    }
    });
}

// Windows larger than the input, mostly padding: many outputs see the same
// clipped window, which the fast path reuses.
TEST(FastPath, PoolingWindowsWiderThanTheInput)
{
    std::mt19937 rng(8);
    for_each_isa([&] {
        struct Case {
            int w, h, kernel, stride, pad;
        } cases[] = {{3, 2, 7, 1, 6}, {2, 3, 5, 2, 4}, {1, 1, 3, 1, 2}, {4, 9, 6, 1, 3}};
        for (int type : {k::kPoolMax, k::kPoolAvg})
            for (const auto& c : cases) {
                Mat in(c.w, c.h, 2);
                fill_random(in, rng);
                const k::PoolGeometry g{type, c.kernel, c.stride, c.pad};
                Mat ref, fast;
                ASSERT_EQ(k::pooling_ref(in, ref, g), 0);
                ASSERT_EQ(k::pooling_fast(in, fast, g), 0);
                ASSERT_TRUE(same_blob(fast, ref)) << (type ? "avg " : "max ") << c.w << "x" << c.h << " k" << c.kernel
                                                  << " s" << c.stride << " p" << c.pad;
            }
    });
}

TEST(FastPath, PReLUMatchesReference)
{
    std::mt19937 rng(5);
    for_each_isa([&] {
        struct Case {
            int dims, w, h, c, slopes;
        } cases[] = {{3, 7, 5, 10, 10}, {3, 9, 9, 3, 1}, {1, 128, 1, 1, 128}, {1, 5, 1, 1, 1}, {2, 4, 3, 1, 3}};
        for (const auto& c : cases) {
            Mat in;
            ASSERT_TRUE(k::create_blob(in, c.dims, c.w, c.h, c.c));
            fill_random(in, rng);
            const auto slope = random_vector(c.slopes, rng);
            Mat ref, fast;
            ASSERT_EQ(k::prelu_ref(in, ref, slope.data(), c.slopes), 0);
            ASSERT_EQ(k::prelu_fast(in, fast, slope.data(), c.slopes), 0);
            ASSERT_TRUE(same_blob(fast, ref)) << "dims " << c.dims << " slopes " << c.slopes;
            // Negative inputs are scaled by their channel's slope, others pass through.
            const float v = in.channel(c.c - 1)[0];
            const float s = slope[c.slopes - 1];
            if (c.dims == 3) {
                EXPECT_FLOAT_EQ(ref.channel(c.c - 1)[0], v < 0 ? v * s : v);
            }
        }
    });
}

TEST(FastPath, SoftmaxMatchesReference)
{
    std::mt19937 rng(11);
    struct Case {
        int dims, w, h, c, axis;
    } cases[] = {{3, 91, 67, 2, 0}, {3, 5, 3, 7, 0}, {3, 4, 3, 5, 1}, {3, 4, 3, 5, 2}, {1, 10, 1, 1, 0}, {2, 6, 3, 1, 1}};
    for (const auto& c : cases) {
        Mat in;
        ASSERT_TRUE(k::create_blob(in, c.dims, c.w, c.h, c.c));
        fill_random(in, rng);
        Mat ref, fast;
        ASSERT_EQ(k::softmax_ref(in, ref, c.axis), 0);
        ASSERT_EQ(k::softmax_fast(in, fast, c.axis), 0);
        ASSERT_TRUE(same_blob(fast, ref)) << "dims " << c.dims << " axis " << c.axis;
    }
}

TEST(Reference, SoftmaxAlongEachAxis)
{
    // 2x1x2 blob: softmax over channels pairs elements across planes,
    // over width pairs neighbours in a row.
    Mat in(2, 1, 2);
    in.channel(0)[0] = 0.f;
    in.channel(0)[1] = 1.f;
    in.channel(1)[0] = std::log(3.f);
    in.channel(1)[1] = 1.f;
    Mat out;
    ASSERT_EQ(k::softmax_ref(in, out, 0), 0);
    EXPECT_NEAR(out.channel(0)[0], 0.25f, 1e-6);
    EXPECT_NEAR(out.channel(1)[0], 0.75f, 1e-6);
    EXPECT_NEAR(out.channel(0)[1], 0.5f, 1e-6);
    ASSERT_EQ(k::softmax_ref(in, out, 2), 0);
    EXPECT_NEAR(out.channel(0)[0], 1.f / (1.f + std::exp(1.f)), 1e-6);
    EXPECT_NEAR(out.channel(1)[0] + out.channel(1)[1], 1.f, 1e-6);
    // Large logits do not overflow.
    Mat big(2);
    big[0] = 1000.f;
    big[1] = 1000.f;
    ASSERT_EQ(k::softmax_ref(big, out, 0), 0);
    EXPECT_FLOAT_EQ(out[0], 0.5f);
}

} // namespace
