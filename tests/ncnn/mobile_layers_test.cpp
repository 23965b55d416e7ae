// Depthwise convolution, element-wise sum and asymmetric padding: each fast
// path against its reference, hand-computed values, the loaders' refusals,
// and the converted MobileFaceNet against its TFLite graph.
#include "blob_compare.h"
#include "isa_loop.h"
#include "kernels.h"
#include "kernels_mobile.h"
#include "mat.h"
#include "ncnn_builder.h"
#include "net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using ncnn::Mat;
using ncnn_test::fill_random;
using ncnn_test::NetBuilder;
using ncnn_test::Param;
using ncnn_test::random_vector;
using ncnn_test::same_blob;
namespace k = ncnn::kernel;
namespace LayerType = ncnn::LayerType;

TEST(FastPath, DepthwiseMatchesReference)
{
    std::mt19937 rng(42);
    struct Case {
        int w, h, c, kernel, stride, left, top, right, bottom;
    } cases[] = {
        {56, 56, 8, 3, 1, 1, 1, 1, 1},  {56, 56, 8, 3, 2, 0, 0, 1, 1},  // the network's two 3x3 forms
        {13, 7, 3, 3, 1, 1, 1, 1, 1},   {13, 7, 3, 3, 2, 0, 0, 1, 1},   // odd sides, every vector tail
        {14, 9, 2, 3, 2, 1, 1, 1, 1},   {5, 6, 4, 3, 1, 0, 0, 0, 0},    // symmetric and no padding
        {7, 7, 16, 7, 1, 0, 0, 0, 0},   {9, 8, 2, 7, 1, 0, 0, 0, 0},    // whole-plane window, and nearly
        {11, 10, 3, 5, 1, 2, 1, 0, 2},  {12, 12, 3, 5, 2, 2, 2, 2, 2},  // other kernels
        {9, 9, 2, 3, 3, 1, 1, 1, 1},    {1, 1, 5, 3, 1, 1, 1, 1, 1},    // stride 3, a single pixel
        {2, 3, 1, 1, 2, 0, 0, 0, 0},    {4, 4, 3, 4, 1, 0, 0, 0, 0},    // whole-plane windows of 16
        {6, 6, 2, 6, 2, 0, 0, 0, 0},                                    // and of 36 values
    };
    ncnn_test::for_each_isa([&] {
        for (const auto& c : cases) {
            Mat in(c.w, c.h, c.c);
            fill_random(in, rng);
            const auto weight = random_vector(static_cast<size_t>(c.c) * c.kernel * c.kernel, rng);
            const auto bias = random_vector(c.c, rng);
            const k::DepthwiseGeometry g{c.kernel, c.stride, c.left, c.top, c.right, c.bottom};
            for (const float* b : {bias.data(), static_cast<const float*>(nullptr)}) {
                Mat ref, fast;
                ASSERT_EQ(k::depthwise_ref(in, ref, weight.data(), b, g), 0);
                ASSERT_EQ(k::depthwise_fast(in, fast, weight.data(), b, g), 0);
                EXPECT_EQ(ref.w, k::padded_out_size(c.w, c.kernel, c.stride, c.left, c.right));
                EXPECT_EQ(ref.h, k::padded_out_size(c.h, c.kernel, c.stride, c.top, c.bottom));
                ASSERT_TRUE(same_blob(fast, ref)) << c.w << "x" << c.h << "x" << c.c << " k" << c.kernel << " s"
                                                  << c.stride << " pads " << c.left << "," << c.top << ","
                                                  << c.right << "," << c.bottom << (b ? " bias" : "");
            }
        }
    });
}

// The 3x3 rows at every width up to several vector steps, so each tail and
// each padded edge meet every position in a step; pads of 0 to 2 on a side.
TEST(FastPath, DepthwiseRowsOfEveryWidth)
{
    std::mt19937 rng(19);
    struct Pads {
        int left, top, right, bottom;
    } pads[] = {{1, 1, 1, 1}, {0, 0, 1, 1}, {2, 0, 0, 2}, {0, 2, 2, 0}};
    ncnn_test::for_each_isa([&] {
        for (int stride : {1, 2})
            for (const Pads& p : pads)
                for (int w = 1; w <= 70; w++) {
                    const int h = 3 + w % 4;
                    if (k::padded_out_size(w, 3, stride, p.left, p.right) <= 0 ||
                        k::padded_out_size(h, 3, stride, p.top, p.bottom) <= 0)
                        continue;
                    Mat in(w, h, 2);
                    fill_random(in, rng);
                    const auto weight = random_vector(18, rng);
                    const auto bias = random_vector(2, rng);
                    const k::DepthwiseGeometry g{3, stride, p.left, p.top, p.right, p.bottom};
                    Mat ref, fast;
                    ASSERT_EQ(k::depthwise_ref(in, ref, weight.data(), bias.data(), g), 0);
                    ASSERT_EQ(k::depthwise_fast(in, fast, weight.data(), bias.data(), g), 0);
                    ASSERT_TRUE(same_blob(fast, ref)) << w << "x" << h << " s" << stride << " pads " << p.left << ","
                                                      << p.top << "," << p.right << "," << p.bottom;
                }
    });
}

// 4x4 input 1..16, stride 2 with the extra pixel after (TFLite's SAME): the
// output (0,0) sees rows and columns 0-2, the others reach past the edge.
TEST(Reference, DepthwiseByHand)
{
    Mat in(4, 4, 2);
    for (int i = 0; i < 16; i++) {
        in.channel(0)[i] = static_cast<float>(i + 1);
        in.channel(1)[i] = -static_cast<float>(i + 1);
    }
    std::vector<float> weight(18, 0.f);
    weight[0] = 1.f;   // channel 0: top-left tap
    weight[8] = 10.f;  // channel 0: bottom-right tap
    for (int i = 9; i < 18; i++)
        weight[i] = 1.f;  // channel 1: box sum
    const float bias[2] = {0.5f, 0.f};
    const k::DepthwiseGeometry g{3, 2, 0, 0, 1, 1};
    for (bool fast : {false, true}) {
        Mat out;
        ASSERT_EQ(fast ? k::depthwise_fast(in, out, weight.data(), bias, g)
                       : k::depthwise_ref(in, out, weight.data(), bias, g),
                  0);
        ASSERT_EQ(out.w, 2);
        ASSERT_EQ(out.h, 2);
        const float ch0[4] = {1 + 110 + 0.5f, 3 + 0.5f, 9 + 0.5f, 11 + 0.5f};
        const float ch1[4] = {-54, -45, -72, -54};
        for (int i = 0; i < 4; i++) {
            EXPECT_FLOAT_EQ(out.channel(0)[i], ch0[i]) << (fast ? "fast " : "ref ") << i;
            EXPECT_FLOAT_EQ(out.channel(1)[i], ch1[i]) << (fast ? "fast " : "ref ") << i;
        }
    }
}

TEST(FastPath, EltwiseSumMatchesReference)
{
    std::mt19937 rng(3);
    struct Case {
        int dims, w, h, c;
    } cases[] = {{3, 28, 28, 4}, {3, 7, 5, 3}, {1, 13, 1, 1}, {2, 5, 3, 1}, {3, 4, 4, 2}, {3, 33, 1, 2}};
    ncnn_test::for_each_isa([&] {
        for (const auto& c : cases) {
            Mat a, b;
            ASSERT_TRUE(k::create_blob(a, c.dims, c.w, c.h, c.c));
            ASSERT_TRUE(k::create_blob(b, c.dims, c.w, c.h, c.c));
            fill_random(a, rng);
            fill_random(b, rng);
            Mat ref, fast;
            ASSERT_EQ(k::eltwise_sum_ref(a, b, ref), 0);
            ASSERT_EQ(k::eltwise_sum_fast(a, b, fast), 0);
            ASSERT_TRUE(same_blob(fast, ref)) << "dims " << c.dims << " " << c.w << "x" << c.h << "x" << c.c;
            // The last element (a vector tail on every set) is one float sum on both paths.
            const Mat last_a = a.channel(c.c - 1), last_b = b.channel(c.c - 1);
            const Mat last_ref = ref.channel(c.c - 1), last_fast = fast.channel(c.c - 1);
            const int n = c.w * c.h - 1;
            EXPECT_EQ(last_ref[n], last_a[n] + last_b[n]);
            EXPECT_EQ(last_fast[n], last_a[n] + last_b[n]);
        }
    });
}

// A network from layers with chosen weights, loaded on one path.
struct Loaded {
    ncnn::Net net;
    int param_ret = 0, model_ret = 0;
    Loaded(const NetBuilder& b, bool fast)
    {
        net.opt.use_fast_path = fast;
        const auto p = b.param();
        param_ret = net.load_param(p.data(), p.size());
        if (param_ret > 0)
            model_ret = net.load_model(b.model().data(), b.model().size());
    }
    bool ok(const NetBuilder& b) const
    {
        return param_ret == static_cast<int>(b.param().size()) && model_ret == static_cast<int>(b.model().size());
    }
};

// Blob `top` of the network on `in` equals `expected` on the reference and the fast path.
void expect_on_both_paths(const NetBuilder& b, const Mat& in, int top, const Mat& expected)
{
    for (bool fast : {false, true}) {
        Loaded n(b, fast);
        ASSERT_TRUE(n.ok(b));
        ncnn::Extractor ex = n.net.create_extractor();
        ASSERT_EQ(ex.input(0, in), 0);
        Mat out;
        ASSERT_EQ(ex.extract(top, out), 0);
        ASSERT_TRUE(same_blob(out, expected)) << (fast ? "fast" : "reference");
    }
}

std::vector<Param> conv_params(int out, int k, int stride, int weights, std::vector<Param> pads, int group = 0)
{
    std::vector<Param> p = {Param::i(0, out), Param::i(1, k), Param::i(3, stride), Param::i(5, 1),
                            Param::i(6, weights)};
    p.insert(p.end(), pads.begin(), pads.end());
    if (group)
        p.push_back(Param::i(7, group));
    return p;
}

// Convolution with the extra pixel after (pad right and bottom only) on both
// paths equals the kernel run on an input padded by hand.
TEST(Layer, ConvolutionWithAsymmetricPadding)
{
    std::mt19937 rng(11);
    const auto weight = random_vector(4 * 3 * 9, rng);
    const auto bias = random_vector(4, rng);
    NetBuilder b;
    b.layer(LayerType::Input, {}, {0}, {Param::i(0, 9), Param::i(1, 8), Param::i(2, 3)})
        .layer(LayerType::Convolution, {0}, {1},
               conv_params(4, 3, 2, 4 * 3 * 9, {Param::i(4, 0), Param::i(14, 0), Param::i(15, 1), Param::i(16, 1)}))
        .tagged(weight)
        .raw(bias);
    Mat in(9, 8, 3);
    fill_random(in, rng);
    Mat padded, expected;
    ASSERT_EQ(k::pad_blob(in, padded, 0, 1, 0, 1), 0);
    ASSERT_EQ(padded.w, 10);
    ASSERT_EQ(padded.h, 9);
    EXPECT_EQ(padded.channel(2)[9 * 10 - 1], 0.f);
    EXPECT_EQ(padded.channel(2)[7 * 10 + 8], in.channel(2)[7 * 9 + 8]);
    ASSERT_EQ(k::convolution_ref(padded, expected, weight.data(), bias.data(), k::ConvGeometry{4, 3, 1, 2, 0}), 0);
    ASSERT_EQ(expected.w, 4);
    ASSERT_EQ(expected.h, 4);
    expect_on_both_paths(b, in, 1, expected);
}

// Depthwise, then a residual sum with the depthwise input, on both paths.
TEST(Layer, DepthwiseAndResidualSum)
{
    std::mt19937 rng(12);
    const auto weight = random_vector(5 * 9, rng);
    const auto bias = random_vector(5, rng);
    NetBuilder b;
    b.layer(LayerType::Input, {}, {0}, {Param::i(0, 6), Param::i(1, 7), Param::i(2, 5)})
        .layer(LayerType::ConvolutionDepthWise, {0}, {1}, conv_params(5, 3, 1, 45, {Param::i(4, 1)}, 5))
        .tagged(weight)
        .raw(bias);
    b.layer(LayerType::Eltwise, {0, 1}, {2}, {Param::i(0, 1)});
    Mat in(6, 7, 5);
    fill_random(in, rng);
    Mat dw, expected;
    ASSERT_EQ(k::depthwise_ref(in, dw, weight.data(), bias.data(), k::DepthwiseGeometry{3, 1, 1, 1, 1, 1}), 0);
    ASSERT_EQ(k::eltwise_sum_ref(in, dw, expected), 0);
    expect_on_both_paths(b, in, 2, expected);
    // A blob of the wrong channel count cannot run.
    Loaded n(b, true);
    ncnn::Extractor ex = n.net.create_extractor();
    Mat wrong(6, 7, 4);
    fill_random(wrong, rng);
    ASSERT_EQ(ex.input(0, wrong), 0);
    Mat out;
    EXPECT_EQ(ex.extract(2, out), -1);
}

// Light-mode extractions of blobs 1 to blobs - 1 in each order give the
// bits of the run that keeps every blob (each layer run on its own).
void expect_light_mode_bits(const ncnn::Net& net, const Mat& in, int blobs,
                            const std::vector<std::vector<int>>& orders)
{
    std::vector<Mat> kept(blobs);
    ncnn::Extractor all = net.create_extractor();
    all.set_light_mode(false);
    ASSERT_EQ(all.input(0, in), 0);
    for (int blob = 1; blob < blobs; blob++)
        ASSERT_EQ(all.extract(blob, kept[blob]), 0) << "blob " << blob;
    for (const std::vector<int>& order : orders) {
        ncnn::Extractor ex = net.create_extractor();
        ex.set_light_mode(true);
        ASSERT_EQ(ex.input(0, in), 0);
        for (int blob : order) {
            Mat m;
            ASSERT_EQ(ex.extract(blob, m), 0) << "blob " << blob << " first " << order[0];
            EXPECT_TRUE(ncnn_test::same_bits(m, kept[blob])) << "blob " << blob << " first " << order[0];
        }
    }
}

// Light mode runs a depthwise convolution and the PReLU that alone reads its
// output as one step, with the bits of the two layers one after the other.
// Blob 1 feeds only a PReLU; blob 3 feeds a PReLU and a pooling, so the
// pooling must see it before the activation.
TEST(Layer, DepthwiseRunsWithItsPReLUOnlyWhenNothingElseReadsIt)
{
    std::mt19937 rng(14);
    NetBuilder b;
    b.layer(LayerType::Input, {}, {0}, {Param::i(0, 19), Param::i(1, 13), Param::i(2, 4)})
        .layer(LayerType::ConvolutionDepthWise, {0}, {1}, conv_params(4, 3, 1, 36, {Param::i(4, 1)}, 4))
        .tagged(random_vector(36, rng))
        .raw(random_vector(4, rng));
    b.layer(LayerType::PReLU, {1}, {2}, {Param::i(0, 4)}).raw(random_vector(4, rng));
    b.layer(LayerType::ConvolutionDepthWise, {2}, {3}, conv_params(4, 3, 2, 36, {Param::i(4, 0)}, 4))
        .tagged(random_vector(36, rng))
        .raw(random_vector(4, rng));
    b.layer(LayerType::PReLU, {3}, {4}, {Param::i(0, 1)}).raw({0.25f});
    b.layer(LayerType::Pooling, {3}, {5}, {Param::i(0, 0), Param::i(1, 2), Param::i(2, 2)});
    Loaded n(b, true);
    ASSERT_TRUE(n.ok(b));
    Mat in(19, 13, 4);
    fill_random(in, rng);
    ncnn_test::for_each_isa([&] { expect_light_mode_bits(n.net, in, 6, {{4, 5}, {5, 4}, {2}, {1, 2}, {3, 5}}); });
}

// Light mode lets a convolution whose output only feeds a sum add it into
// the sum's other operand, when nothing else holds or still reads that: the
// bits of the two layers one after the other. The first sum's residual is
// the caller's input (never written), the second's has no other reader (the
// conv output is the sum's second operand there), the third's is also read
// by the last sum, so it must stay intact until then.
TEST(Layer, ConvolutionAddsIntoTheResidualOnlyWhenNothingElseReadsIt)
{
    std::mt19937 rng(15);
    NetBuilder b;
    b.layer(LayerType::Input, {}, {0}, {Param::i(0, 7), Param::i(1, 7), Param::i(2, 8)});
    const auto conv = [&](int bottom, int top) {
        b.layer(LayerType::Convolution, {bottom}, {top}, conv_params(8, 1, 1, 64, {}))
            .tagged(random_vector(64, rng))
            .raw(random_vector(8, rng));
    };
    b.layer(LayerType::Split, {0}, {1, 2});
    conv(1, 3);
    conv(3, 4);
    b.layer(LayerType::Eltwise, {4, 2}, {5}, {Param::i(0, 1)});
    b.layer(LayerType::Split, {5}, {6, 7});
    conv(6, 8);
    conv(8, 9);
    b.layer(LayerType::Eltwise, {7, 9}, {10}, {Param::i(0, 1)});
    b.layer(LayerType::Split, {10}, {11, 12, 13});
    conv(11, 14);
    conv(14, 15);
    b.layer(LayerType::Eltwise, {15, 12}, {16}, {Param::i(0, 1)});
    b.layer(LayerType::Eltwise, {16, 13}, {17}, {Param::i(0, 1)});
    Mat in(7, 7, 8);
    fill_random(in, rng);
    const Mat in_before = in.clone();
    // The reference path declines, and the sum then runs on its own.
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast" : "reference");
        Loaded n(b, fast);
        ASSERT_TRUE(n.ok(b));
        ncnn_test::for_each_isa([&] {
            expect_light_mode_bits(n.net, in, 18, {{17}, {10, 17}, {9, 17}, {5, 16}, {16, 13}, {15, 17}});
            EXPECT_TRUE(ncnn_test::same_bits(in, in_before));
        });
    }
}

TEST(Loader, RefusesWhatTheMobileLayersCannotRun)
{
    struct Case {
        const char* what;
        int type;
        std::vector<int32_t> bottoms;
        std::vector<Param> params;
        int weights;  // floats after the tag; -1 for none
    } cases[] = {
        {"depthwise group below the channels", LayerType::ConvolutionDepthWise, {0},
         conv_params(4, 3, 1, 36, {Param::i(4, 1)}, 2), 36 + 4},
        {"depthwise weight count", LayerType::ConvolutionDepthWise, {0},
         conv_params(4, 3, 1, 35, {Param::i(4, 1)}, 4), 35 + 4},
        {"depthwise pad as wide as the kernel", LayerType::ConvolutionDepthWise, {0},
         conv_params(4, 3, 1, 36, {Param::i(4, 0), Param::i(15, 3)}, 4), 36 + 4},
        {"depthwise dilation", LayerType::ConvolutionDepthWise, {0},
         conv_params(4, 3, 1, 36, {Param::i(2, 2)}, 4), 36 + 4},
        {"depthwise channels unlike the input", LayerType::ConvolutionDepthWise, {0},
         conv_params(3, 3, 1, 27, {}, 3), 27 + 3},
        {"convolution bottom pad as wide as the kernel", LayerType::Convolution, {0},
         conv_params(2, 3, 1, 72, {Param::i(16, 3)}), 72 + 2},
        {"convolution negative right pad", LayerType::Convolution, {0},
         conv_params(2, 3, 1, 72, {Param::i(15, -1)}), 72 + 2},
        {"eltwise product", LayerType::Eltwise, {0, 0}, {Param::i(0, 0)}, -1},
        {"eltwise without operation (the product)", LayerType::Eltwise, {0, 0}, {}, -1},
        {"bias, the sum's number before the format's", LayerType::Bias, {0, 0}, {Param::i(0, 1)}, -1},
        {"eltwise of one blob", LayerType::Eltwise, {0}, {Param::i(0, 1)}, -1},
    };
    for (const auto& c : cases) {
        NetBuilder b;
        b.layer(LayerType::Input, {}, {0}, {Param::i(0, 8), Param::i(1, 8), Param::i(2, 4)})
            .layer(c.type, c.bottoms, {1}, c.params);
        if (c.weights >= 0)
            b.tagged(std::vector<float>(static_cast<size_t>(c.weights), 0.5f));
        Loaded n(b, true);
        EXPECT_FALSE(n.ok(b)) << c.what;
        EXPECT_LT(std::min(n.param_ret, n.model_ret), 0) << c.what;
    }
}

std::vector<unsigned char> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The TFLite graph's embedding of the picture below, evaluated op by op in
// numpy (run_tflite of tools/mtcnn_convert/check_conversion.py) on the
// package's MobileFaceNet.tflite.
const float kTfliteEmbedding[192] = {
    -0.0660881057f, 0.488167675f, 0.399929219f, 0.0701150269f, -1.05283899f, -1.01967049f,
    -0.158595931f, 2.5739334f, -1.63298564f, -1.21091306f, -0.365870018f, 0.127731093f,
    -0.260391861f, 0.629373933f, 0.0340027746f, -2.05190843f, -0.450977548f, -0.238199037f,
    -0.134444383f, 0.125015395f, -1.86079842f, 0.489263787f, 3.35015061f, 0.176250568f,
    -1.95904038f, 0.014380777f, -0.766636382f, 3.1594304f, 2.08931349f, -2.71313147f,
    -0.104539291f, 1.7527809f, 1.61691375f, -0.0523558616f, 1.51201003f, -0.579660791f,
    -3.32049543f, 0.128195955f, 0.0962647236f, -0.530729045f, 0.1843602f, 0.151838146f,
    0.190277058f, -0.195398797f, 0.335036273f, -0.602317313f, 0.120657671f, 1.05361469f,
    -0.233208142f, -0.30292682f, -0.423149837f, -0.097744212f, -2.96035371f, 0.00792348544f,
    0.97659988f, 0.0124479011f, -0.252358987f, 0.0127408648f, -1.53336332f, 0.422477015f,
    1.99015216f, -2.05152131f, -0.272631377f, -3.62095663f, -0.275999177f, -1.45280263f,
    -0.128990009f, 0.454538133f, 0.410939263f, 0.196899146f, -0.568682821f, 4.31669104f,
    4.07500655f, 0.0595323331f, -0.460676843f, 0.149128853f, 0.269094541f, 0.0223560902f,
    2.21748075f, -3.32586512f, -0.205497253f, -0.0477644292f, -0.20764719f, 2.76051645f,
    -0.21152855f, -0.0246849974f, -0.0825055029f, -0.576186078f, 0.764125874f, -4.12559223f,
    0.278566861f, -0.163502842f, 0.222094813f, -0.457432597f, 0.65727988f, -4.75918599f,
    1.02274357f, 1.56766191f, 0.0227063291f, 0.333771631f, 0.0361000586f, -0.366524686f,
    -0.151280067f, -0.0169817277f, 0.0682881525f, 0.171110379f, -3.48840479f, 0.184997079f,
    -0.327237453f, 0.177443465f, 0.7011041f, 0.0274246369f, 0.244444292f, 4.30662843f,
    0.164939402f, -1.8121273f, -0.237613537f, -1.33915111f, -0.876147059f, 1.12255583f,
    2.42121459f, -0.687699674f, -0.984846281f, -0.0595463303f, 0.133686203f, 0.162303699f,
    -0.0245931215f, 0.0309246618f, -0.118759986f, -1.16517354f, 0.211050046f, 0.593297407f,
    -0.0933321694f, -1.49291085f, 1.41103184f, -0.226086248f, -2.14394067f, 0.638840107f,
    0.202691386f, 0.368065951f, -0.100342912f, -0.068661367f, 0.11891739f, 3.09146304f,
    0.152230477f, 1.07459769f, -0.685971802f, -0.0256045118f, 0.179621188f, 0.00694493945f,
    0.158535168f, -7.58343942f, 3.0098107f, -0.124983691f, -0.197958639f, -0.095154077f,
    0.0736644477f, -0.102720292f, -4.56584568f, -0.0917857218f, -1.17163664f, 0.0630754485f,
    -0.309703382f, 0.00114712172f, 0.180898796f, 0.37080925f, 0.337823677f, 1.73934697f,
    -0.0361544028f, -0.181483903f, 4.14128016f, -0.0559315045f, 0.00296250947f, 0.742021896f,
    0.146776178f, 0.107434043f, -1.26671508f, -0.795768926f, -0.285938761f, 0.179893783f,
    -1.77766166f, -1.28143791f, -0.0347272815f, -0.065868326f, 2.19614203f, 0.447873404f,
    -4.75448651f, 1.62257483f, -0.235358151f, -2.7693792f, -1.14543573f, -0.350211573f,
};

TEST(TrainedNetwork, MobileFaceNetMatchesItsTfliteGraph)
{
    const std::string dir = ZV_LIKENESS_MODELS_DIR;
    const auto param = read_file(dir + "/mobilefacenet.param.bin");
    const auto model = read_file(dir + "/mobilefacenet.bin");
    ASSERT_FALSE(param.empty());
    ASSERT_FALSE(model.empty());
    // Planes R, G, B normalised as the network's users do: (v - 127.5) / 128.
    Mat in(112, 112, 3);
    for (int c = 0; c < 3; c++)
        for (int y = 0; y < 112; y++)
            for (int x = 0; x < 112; x++)
                in.channel(c)[y * 112 + x] = (static_cast<float>((x * 7 + y * 13 + c * 29) % 256) - 127.5f) / 128.f;
    Mat outs[2];
    for (int fast = 0; fast < 2; fast++) {
        ncnn::Net net;
        net.opt.use_fast_path = fast != 0;
        ASSERT_EQ(net.load_param(param.data(), param.size()), static_cast<int>(param.size()));
        ASSERT_EQ(net.load_model(model.data(), model.size()), static_cast<int>(model.size()));
        ncnn::Extractor ex = net.create_extractor();
        ASSERT_EQ(ex.input(0, in), 0);
        ASSERT_EQ(ex.extract(static_cast<int>(net.blob_count()) - 1, outs[fast]), 0);
        const Mat& out = outs[fast];
        ASSERT_EQ(static_cast<size_t>(out.w) * out.h * out.c, 512u);
        double worst = 0;
        for (int i = 0; i < 192; i++)
            worst = std::max(worst, std::fabs(static_cast<double>(out.channel(i)[0]) - kTfliteEmbedding[i]));
        EXPECT_LT(worst, 2e-3) << (fast ? "fast" : "reference");
        for (int i = 192; i < 512; i++)
            ASSERT_EQ(out.channel(i)[0], 0.f) << i;
    }
    EXPECT_TRUE(same_blob(outs[1], outs[0]));
}

} // namespace
