/*
 * Tests a small ncnn-style runtime against networks built in memory with NetBuilder, whose weights
 * are picked so outputs can be worked out by hand. Each test writes param and weight bytes, loads
 * them with load_param and then load_model, feeds blob 0 through an Extractor and extracts blobs
 * by id. Results are checked against hand-computed numbers, against the same net run with
 * use_fast_path off, or against earlier extractions. The loader tests feed truncated or malformed
 * bytes and expect -1 with the net left empty. The last test reads trained networks from the
 * source tree.
 */
#include "blob_compare.h"
#include "ncnn_builder.h"
#include "net.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using ncnn_test::NetBuilder;
using ncnn_test::Param;
using P = ncnn_test::Param;

// Input 4x4x1 -> conv 2x2 (2 outputs, bias) -> PReLU -> max pool 2x2/2 (rounds up) ->
// split -> inner product (3) -> softmax, and softmax over channels; plus MemoryData.
NetBuilder golden_builder()
{
    // Blob ids: 0 input, 1 conv, 2 PReLU, 3 pooled, 4 and 5 the split copies, 6 logits, 7
    // probabilities, 8 channel softmax, 9 MemoryData. That makes nine layers and ten blobs.
    // Weights are appended in layer order; Pooling, Split and Softmax take none.
    NetBuilder b;
    // Convolution ids are output count, kernel, dilation, stride, pad, bias flag and weight count.
    // 8 weights = 2 outputs x 2x2 kernel x 1 channel.
    b.layer(ncnn_test::LayerType::Input, {}, {0}, {P::i(0, 4), P::i(1, 4), P::i(2, 1)})
        .layer(ncnn_test::LayerType::Convolution, {0}, {1},
               {P::i(0, 2), P::i(1, 2), P::i(2, 1), P::i(3, 1), P::i(4, 0), P::i(5, 1), P::i(6, 8)})
        .layer(ncnn_test::LayerType::PReLU, {1}, {2}, {P::i(0, 2)})
        .layer(ncnn_test::LayerType::Pooling, {2}, {3}, {P::i(0, 0), P::i(1, 2), P::i(2, 2), P::i(3, 0), P::i(4, 0)})
        .layer(ncnn_test::LayerType::Split, {3}, {4, 5})
        .layer(ncnn_test::LayerType::InnerProduct, {4}, {6}, {P::i(0, 3), P::i(1, 1), P::i(2, 24)})
        .layer(ncnn_test::LayerType::Softmax, {6}, {7}, {P::i(0, 0)})
        .layer(ncnn_test::LayerType::Softmax, {5}, {8}, {P::i(0, 0)})
        .layer(ncnn_test::LayerType::MemoryData, {}, {9}, {P::i(0, 3)});
    // Channel 0 sums each 2x2 window; channel 1 is top-left minus bottom-right.
    b.tagged({1, 1, 1, 1, 1, 0, 0, -1}).raw({0.f, 0.5f});
    // One PReLU slope per channel: 0.5 for channel 0, 0.25 for channel 1.
    b.raw({0.5f, 0.25f});
    // 24 weights = 3 outputs x 8 flattened inputs (2 channels x 2x2 pooled), one row of 8 per
    // output.
    b.tagged({0, 1, 0, 0, 0, 0, 0, 0,              // picks (c0, y0, x1)
              0, 0, -1, 0, 1, 0, 0, 0,             // (c1, y0, x0) - (c0, y1, x0)
              .125f, .125f, .125f, .125f, .125f, .125f, .125f, .125f})
        .raw({0.f, 1.f, -1.f});
    // Read as the MemoryData layer's three values.
    b.raw({1.5f, -2.f, 3.f});
    return b;
}

// Row by row. Row 2 is negative so the convolution yields negatives for PReLU to scale, and the 9
// in the last corner drives the bottom-right window.
const float kGoldenInput[16] = {1, 2, 3, 4, 5, 6, 7, 8, -1, -2, -3, -4, 0, 0, 0, 9};

// Loads a builder's bytes into a net. Failures are recorded with EXPECT, so the object is still
// built and the test goes on to report what follows.
struct LoadedNet {
    ncnn::Net net;
    explicit LoadedNet(const NetBuilder& b, bool fast = true)
    {
        // True picks the fast path, false the reference path.
        net.opt.use_fast_path = fast;
        auto p = b.param();
        // A successful load returns the number of bytes it consumed, so equality with the size
        // means the whole buffer was read.
        EXPECT_EQ(net.load_param(p.data(), p.size()), static_cast<int>(p.size()));
        EXPECT_EQ(net.load_model(b.model().data(), b.model().size()), static_cast<int>(b.model().size()));
    }
};

class GoldenNet : public ::testing::TestWithParam<bool> {};

TEST_P(GoldenNet, HandComputedOutputs)
{
    // GetParam() is true for the fast path and false for the reference path.
    LoadedNet n(golden_builder(), GetParam());
    ncnn::Mat in(4, 4, 1);
    for (int i = 0; i < 16; i++)
        in[i] = kGoldenInput[i];

    ncnn::Extractor ex = n.net.create_extractor();
    // Keeps every computed blob, so blobs 2 and 3 can still be read after the later blobs are
    // computed.
    ex.set_light_mode(false);
    ASSERT_EQ(ex.input(0, in), 0);

    // PReLU keeps positives and scales negatives per channel (0.5, 0.25).
    ncnn::Mat act;
    ASSERT_EQ(ex.extract(2, act), 0);
    // Traced: 14 = 1+2+5+6. Row 2 of channel 0: -1-2+0+0 = -3, times 0.5 = -1.5. Channel 1 first
    // value: (1-6+0.5) x 0.25 = -1.125.
    const float act_expected[2][9] = {{14, 18, 22, 8, 8, 8, -1.5f, -2.5f, 2},
                                      {-1.125f, -1.125f, -1.125f, 7.5f, 9.5f, 11.5f, -.125f, -.375f, -2.875f}};
    ASSERT_EQ(act.w, 3);
    ASSERT_EQ(act.h, 3);
    ASSERT_EQ(act.c, 2);
    for (int q = 0; q < 2; q++)
        for (int i = 0; i < 9; i++)
            EXPECT_FLOAT_EQ(act.channel(q)[i], act_expected[q][i]) << "channel " << q << " element " << i;

    // 3x3 pooled by 2x2 stride 2 rounds up to 2x2: the last row and column
    // are windows cut by the border.
    ncnn::Mat pooled;
    ASSERT_EQ(ex.extract(3, pooled), 0);
    ASSERT_EQ(pooled.w, 2);
    ASSERT_EQ(pooled.h, 2);
    // 18 = max(14, 18, 8, 8). -1.5 = max(-1.5, -2.5) comes from a bottom window with one row left.
    const float pool_expected[2][4] = {{18, 22, -1.5f, 2}, {9.5f, 11.5f, -.125f, -2.875f}};
    for (int q = 0; q < 2; q++)
        for (int i = 0; i < 4; i++)
            EXPECT_FLOAT_EQ(pooled.channel(q)[i], pool_expected[q][i]) << "channel " << q << " element " << i;

    // Inner product flattens in (c, h, w) order: 22, 9.5 - (-1.5) + 1, mean - 1.
    const float logits[3] = {22.f, 12.f, 58.5f * 0.125f - 1.f};
    ncnn::Mat prob;
    ASSERT_EQ(ex.extract(7, prob), 0);
    ASSERT_EQ(prob.dims, 1);
    ASSERT_EQ(prob.w, 3);
    // Shifting every logit by the largest (22) keeps exp in range without changing the ratios.
    double denom = 0;
    for (float l : logits)
        denom += std::exp(l - 22.0);
    for (int i = 0; i < 3; i++)
        EXPECT_NEAR(prob[i], std::exp(logits[i] - 22.0) / denom, 1e-6) << "output " << i;

    // Softmax over channels: per pixel p1 = 1 / (1 + exp(c0 - c1)).
    ncnn::Mat chan;
    ASSERT_EQ(ex.extract(8, chan), 0);
    for (int i = 0; i < 4; i++) {
        // Pixel 0: exp(18 - 9.5) is large, so p1 is near zero.
        const double p1 = 1.0 / (1.0 + std::exp(double(pool_expected[0][i]) - pool_expected[1][i]));
        EXPECT_NEAR(chan.channel(1)[i], p1, 1e-6) << "pixel " << i;
        EXPECT_NEAR(chan.channel(0)[i] + chan.channel(1)[i], 1.0, 1e-6);
    }
}

// The names become the suffixes fast and reference in the test names.
INSTANTIATE_TEST_SUITE_P(FastAndReference, GoldenNet, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "fast" : "reference"; });

// Input 8 -> inner product (2 outputs, bias) with the given 16 weights.
NetBuilder product_builder(const std::vector<float>& weights)
{
    // 16 weights = 2 outputs x 8 inputs, row-major per output. The biases are 0.25 and -1.
    NetBuilder b;
    b.layer(ncnn_test::LayerType::Input, {}, {0}, {P::i(0, 8)})
        .layer(ncnn_test::LayerType::InnerProduct, {0}, {1}, {P::i(0, 2), P::i(1, 1), P::i(2, 16)});
    b.tagged(weights).raw({0.25f, -1.f});
    return b;
}

// The inner product's outputs from net `opt` on input 1..8, on each path.
std::vector<float> product_outputs(const std::vector<float>& weights, bool fp16, bool fast)
{
    ncnn::Net net;
    // Asks for half-precision weight storage; the test below shows when it takes effect.
    net.opt.use_fp16_storage = fp16;
    net.opt.use_fast_path = fast;
    const NetBuilder b = product_builder(weights);
    auto p = b.param();
    EXPECT_EQ(net.load_param(p.data(), p.size()), static_cast<int>(p.size()));
    EXPECT_EQ(net.load_model(b.model().data(), b.model().size()), static_cast<int>(b.model().size()));
    ncnn::Mat in(8);
    for (int i = 0; i < 8; i++)
        in[i] = static_cast<float>(i + 1);
    ncnn::Extractor ex = net.create_extractor();
    EXPECT_EQ(ex.input(0, in), 0);
    ncnn::Mat out;
    EXPECT_EQ(ex.extract(1, out), 0);
    // Returns empty on failure, so the caller's comparison fails instead of indexing an empty Mat.
    return out.empty() ? std::vector<float>{} : std::vector<float>{out[0], out[1]};
}

TEST(Net, HalfPrecisionInnerProductWeights)
{
    // 0.1 is no half: stored as 0.0999755859375; 1e-6 is below the smallest normal half: zero.
    std::vector<float> weights(16, 0.1f);
    // Weight 8 is the first weight of output 1, multiplied by input value 1.
    weights[8] = 1e-6f;
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast" : "reference");
        const float stored = 0.0999755859375f;
        // Output 0 is stored x (1+...+8) = 36 x stored. Output 1 loses weight 8 to zero, leaving
        // 2+...+8 = 35. Both are compared with exact float equality.
        EXPECT_EQ(product_outputs(weights, true, fast), (std::vector<float>{36 * stored + 0.25f, 35 * stored - 1.f}));
        const std::vector<float> floats = product_outputs(weights, false, fast);
        ASSERT_EQ(floats.size(), 2u);
        // Float weights: 0.1 x 36 = 3.6, plus the 0.25 bias.
        EXPECT_NEAR(floats[0], 3.6 + 0.25, 1e-6);
        EXPECT_NEAR(floats[1], 3.5 + 1e-6 - 1, 1e-6);
        // A weight past the largest half keeps the whole layer in floats.
        weights[3] = 1e5f;
        EXPECT_EQ(product_outputs(weights, true, fast), product_outputs(weights, false, fast));
        // Restored so the second loop pass starts from the same weights.
        weights[3] = 0.1f;
    }
}

TEST(Net, MemoryDataReplaysItsTensorEveryTime)
{
    LoadedNet n(golden_builder());
    // A fresh extractor each round. The second round checks that the first round's write into its
    // result left the stored values alone.
    for (int round = 0; round < 2; round++) {
        ncnn::Extractor ex = n.net.create_extractor();
        ncnn::Mat m;
        ASSERT_EQ(ex.extract(9, m), 0);
        ASSERT_EQ(m.w, 3);
        EXPECT_FLOAT_EQ(m[0], 1.5f);
        EXPECT_FLOAT_EQ(m[1], -2.f);
        EXPECT_FLOAT_EQ(m[2], 3.f);
        m[0] = 100.f; // must not reach the next extraction
    }
}

TEST(Extractor, LightModeReleasesConsumedBlobs)
{
    LoadedNet n(golden_builder());
    ncnn::Mat in(4, 4, 1);
    for (int i = 0; i < 16; i++)
        in[i] = kGoldenInput[i];
    // One Mat is reused for every extraction; each extract replaces its contents.
    ncnn::Mat out;
    for (bool light : {true, false}) {
        ncnn::Extractor ex = n.net.create_extractor();
        ex.set_light_mode(light);
        ASSERT_EQ(ex.input(0, in), 0);
        ASSERT_EQ(ex.extract(7, out), 0);
        // The other split branch is still at hand in both modes.
        EXPECT_EQ(ex.extract(8, out), 0);
        // The activation was consumed on the way: light mode no longer has it
        // (nor the input to recompute it).
        EXPECT_EQ(ex.extract(2, out), light ? -1 : 0) << "light mode " << light;
    }
    // The caller's input is never written.
    EXPECT_FLOAT_EQ(in[8], -1.f);
}

TEST(Extractor, InPlaceLayersNeverWriteTheCallersInput)
{
    // PReLU reads the input blob directly with one slope of 0.5, so an in-place activation would
    // land on the caller's data.
    NetBuilder b;
    b.layer(ncnn_test::LayerType::Input, {}, {0}, {P::i(0, 3), P::i(1, 1), P::i(2, 2)})
        .layer(ncnn_test::LayerType::PReLU, {0}, {1}, {P::i(0, 1)})
        .raw({0.5f});
    LoadedNet n(b);
    // 3x1x2 matches the Input's declared shape. Each -2 should come out as -2 x 0.5 = -1.
    ncnn::Mat in(3, 1, 2);
    in.fill(-2.f);
    for (bool light : {true, false}) {
        ncnn::Extractor ex = n.net.create_extractor();
        ex.set_light_mode(light);
        ASSERT_EQ(ex.input(0, in), 0);
        ncnn::Mat out;
        ASSERT_EQ(ex.extract(1, out), 0);
        EXPECT_FLOAT_EQ(out.channel(1)[2], -1.f);
        EXPECT_FLOAT_EQ(in.channel(1)[2], -2.f) << "light mode " << light;
    }
}

// A Split's copies share their data: a reader that would overwrite its input
// in light mode must leave the data to the other copies. Blob 1 is the
// network's own (a 1x1 identity convolution), copied to two PReLUs and to a
// blob nobody reads.
TEST(Extractor, SplitCopiesStayIntactForTheirOtherReaders)
{
    // Convolution with kernel 1, no bias and 4 weights: 2 outputs x 2 inputs.
    NetBuilder b;
    b.layer(ncnn_test::LayerType::Input, {}, {0}, {P::i(0, 3), P::i(1, 1), P::i(2, 2)})
        .layer(ncnn_test::LayerType::Convolution, {0}, {1},
               {P::i(0, 2), P::i(1, 1), P::i(2, 1), P::i(3, 1), P::i(4, 0), P::i(5, 0), P::i(6, 4)})
        .layer(ncnn_test::LayerType::Split, {1}, {2, 3, 4})
        .layer(ncnn_test::LayerType::PReLU, {2}, {5}, {P::i(0, 1)})
        .layer(ncnn_test::LayerType::PReLU, {3}, {6}, {P::i(0, 1)});
    // Identity weights {1,0,0,1}, then slope 0.5 for the PReLU on blob 2 and 0.25 for the one on
    // blob 3.
    b.tagged({1, 0, 0, 1}).raw({0.5f}).raw({0.25f});
    LoadedNet n(b);
    ncnn::Mat in(3, 1, 2);
    const float x[6] = {-4, 2, -8, 6, -16, 0};
    for (int i = 0; i < 6; i++)
        in.channel(i / 3)[i % 3] = x[i];
    // Blob 4 passes values through unchanged, so its slope is taken as 1.
    const std::map<int, float> slope = {{4, 1.f}, {5, 0.5f}, {6, 0.25f}};
    // Each PReLU reader first, and the unread copy first, so every copy is read after another
    // reader may have run.
    const std::vector<std::vector<int>> orders = {{5, 6, 4}, {6, 5, 4}, {4, 6, 5}};
    for (bool light : {true, false})
        for (const auto& order : orders) {
            ncnn::Extractor ex = n.net.create_extractor();
            ex.set_light_mode(light);
            ASSERT_EQ(ex.input(0, in), 0);
            for (int blob : order) {
                ncnn::Mat out;
                ASSERT_EQ(ex.extract(blob, out), 0) << "blob " << blob;
                for (int i = 0; i < 6; i++)
                    EXPECT_FLOAT_EQ(out.channel(i / 3)[i % 3], x[i] > 0 ? x[i] : x[i] * slope.at(blob))
                        << "blob " << blob << " value " << i << " light " << light << " first " << order[0];
            }
        }
}

// Light mode runs a convolution and the PReLU that alone reads its output as
// one step. Blob 1 (conv A) feeds only a PReLU; blob 3 (conv B) feeds a PReLU
// and a pooling, so the pooling must see it before the activation.
TEST(Extractor, ConvolutionRunsWithItsPReLUOnlyWhenNothingElseReadsIt)
{
    // Fixed seed so every run builds the same weights and input.
    std::mt19937 rng(12);
    // Kernel 3, dilation 1, stride 1, pad 0, bias on, weight count outch x inch x 9. Shapes go
    // 19x13x3 to 17x11x6 to 15x9x5.
    const auto conv_params = [](int outch, int inch) {
        return std::vector<Param>{P::i(0, outch), P::i(1, 3), P::i(2, 1), P::i(3, 1),
                                  P::i(4, 0),     P::i(5, 1), P::i(6, outch * inch * 9)};
    };
    NetBuilder b;
    b.layer(ncnn_test::LayerType::Input, {}, {0}, {P::i(0, 19), P::i(1, 13), P::i(2, 3)})
        .layer(ncnn_test::LayerType::Convolution, {0}, {1}, conv_params(6, 3))
        .layer(ncnn_test::LayerType::PReLU, {1}, {2}, {P::i(0, 6)})
        .layer(ncnn_test::LayerType::Convolution, {2}, {3}, conv_params(5, 6))
        .layer(ncnn_test::LayerType::PReLU, {3}, {4}, {P::i(0, 1)})
        .layer(ncnn_test::LayerType::Pooling, {3}, {5}, {P::i(0, 0), P::i(1, 2), P::i(2, 2)});
    b.tagged(ncnn_test::random_vector(6 * 3 * 9, rng)).raw(ncnn_test::random_vector(6, rng));
    b.raw(ncnn_test::random_vector(6, rng));
    b.tagged(ncnn_test::random_vector(5 * 6 * 9, rng)).raw(ncnn_test::random_vector(5, rng));
    // A single slope, 0.25, shared by all five channels of blob 3.
    b.raw({0.25f});
    // Two nets from the same bytes: fast path and reference path.
    LoadedNet fast(b), ref(b, false);
    ncnn::Mat in(19, 13, 3);
    ncnn_test::fill_random(in, rng);

    // Everything kept: each blob as its layer alone makes it.
    std::vector<ncnn::Mat> kept(6);
    ncnn::Extractor all = fast.net.create_extractor();
    all.set_light_mode(false);
    ASSERT_EQ(all.input(0, in), 0);
    for (int blob : {1, 2, 3, 4, 5})
        ASSERT_EQ(all.extract(blob, kept[blob]), 0) << "blob " << blob;
    ncnn::Extractor slow = ref.net.create_extractor();
    ASSERT_EQ(slow.input(0, in), 0);
    // Checks the fast path's end results against the reference path; same_blob comes from
    // blob_compare.h.
    for (int blob : {4, 5}) {
        ncnn::Mat r;
        ASSERT_EQ(slow.extract(blob, r), 0);
        EXPECT_TRUE(ncnn_test::same_blob(kept[blob], r)) << "blob " << blob;
    }
    // Only the first w x h floats of each channel are compared bit for bit, so bytes past them in
    // a channel are ignored.
    const auto same_bits = [](const ncnn::Mat& a, const ncnn::Mat& b) {
        if (a.w != b.w || a.h != b.h || a.c != b.c)
            return false;
        for (int q = 0; q < a.c; q++)
            if (std::memcmp(a.channel(q).data, b.channel(q).data, sizeof(float) * a.w * a.h) != 0)
                return false;
        return true;
    };
    // In light mode, in orders that do and do not reach a PReLU.
    const std::vector<std::vector<int>> orders = {{4, 5}, {5, 4}, {2}, {1, 2}, {3, 5}};
    for (const auto& order : orders) {
        // No set_light_mode call; per the comment above, these run in light mode.
        ncnn::Extractor ex = fast.net.create_extractor();
        ASSERT_EQ(ex.input(0, in), 0);
        for (int blob : order) {
            ncnn::Mat m;
            ASSERT_EQ(ex.extract(blob, m), 0) << "blob " << blob << " first " << order[0];
            // Must equal the non-light results bit for bit, so fusing may not change rounding.
            EXPECT_TRUE(same_bits(m, kept[blob])) << "blob " << blob << " first " << order[0];
        }
    }
}

TEST(Extractor, RunsOnlyTheLayersTheBlobNeeds)
{
    // Inner product sized for the declared 4x4 input; a 6x6 input only fails
    // when that branch is asked for.
    LoadedNet n(golden_builder());
    // 6x6 gives a 5x5 convolution and 3x3x2 after pooling with rounding up. The softmax branch is
    // still fine, but the inner product's 24 weights expect 8 inputs and 18 arrive.
    ncnn::Mat in(6, 6, 1);
    in.fill(1.f);
    ncnn::Extractor ex = n.net.create_extractor();
    ASSERT_EQ(ex.input(0, in), 0);
    ncnn::Mat out;
    EXPECT_EQ(ex.extract(8, out), 0);
    EXPECT_EQ(out.w, 3);
    EXPECT_EQ(ex.extract(7, out), -1);
}

TEST(Extractor, RefusesBadIndicesAndMissingInput)
{
    LoadedNet n(golden_builder());
    ncnn::Extractor ex = n.net.create_extractor();
    // The golden net has ten blobs, so valid ids are 0 to 9; -1 and 10 fall outside.
    ncnn::Mat m(4, 4, 1), out;
    EXPECT_EQ(ex.input(-1, m), -1);
    EXPECT_EQ(ex.input(10, m), -1);
    EXPECT_EQ(ex.input(0, ncnn::Mat()), -1);
    EXPECT_EQ(ex.extract(10, out), -1);
    EXPECT_EQ(ex.extract(-1, out), -1);
    EXPECT_EQ(ex.extract(7, out), -1) << "no input given";
    // MemoryData has no bottom, so it runs even though input was never given.
    EXPECT_EQ(ex.extract(9, out), 0) << "MemoryData needs no input";
}

TEST(Extractor, WrongChannelCountIsAnError)
{
    LoadedNet n(golden_builder());
    ncnn::Extractor ex = n.net.create_extractor();
    // The convolution's 8 weights were sized for one input channel; three arrive.
    ncnn::Mat in(4, 4, 3), out;
    in.fill(0.f);
    ASSERT_EQ(ex.input(0, in), 0);
    EXPECT_EQ(ex.extract(1, out), -1);
}

TEST(Net, UnloadedOrClearedNetExtractsNothing)
{
    ncnn::Net net;
    ncnn::Mat out;
    EXPECT_EQ(net.create_extractor().extract(0, out), -1);
    NetBuilder b = golden_builder();
    auto p = b.param();
    ASSERT_GT(net.load_param(p.data(), p.size()), 0);
    // Param loaded but no weights, so even MemoryData has no values.
    EXPECT_EQ(net.create_extractor().extract(9, out), -1) << "weights not loaded yet";
    ASSERT_GT(net.load_model(b.model().data(), b.model().size()), 0);
    EXPECT_EQ(net.create_extractor().extract(9, out), 0);
    net.clear();
    // clear() empties the net, and extraction fails again.
    EXPECT_EQ(net.layer_count(), 0u);
    EXPECT_EQ(net.create_extractor().extract(9, out), -1);
}

TEST(Net, SecondWeightLoadIsRefused)
{
    NetBuilder b = golden_builder();
    auto p = b.param();
    ncnn::Net net;
    ASSERT_GT(net.load_param(p.data(), p.size()), 0);
    ASSERT_GT(net.load_model(b.model().data(), b.model().size()), 0);
    // The refused second load also empties the whole net, param included.
    EXPECT_EQ(net.load_model(b.model().data(), b.model().size()), -1);
    EXPECT_EQ(net.layer_count(), 0u);
}

// One loaded net serves extractors on several threads at once.
TEST(Net, ExtractorsOfOneNetRunConcurrently)
{
    LoadedNet n(golden_builder());
    ncnn::Mat in(4, 4, 1);
    for (int i = 0; i < 16; i++)
        in[i] = kGoldenInput[i];
    ncnn::Mat expected;
    {
        ncnn::Extractor ex = n.net.create_extractor();
        ASSERT_EQ(ex.input(0, in), 0);
        ASSERT_EQ(ex.extract(7, expected), 0);
    }
    // One counter per thread, so the threads never write the same element.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; round++) {
                ncnn::Extractor ex = n.net.create_extractor();
                ncnn::Mat out;
                // The three probabilities are compared bit for bit with the single-threaded
                // result.
                if (ex.input(0, in) != 0 || ex.extract(7, out) != 0 || out.w != 3 ||
                    std::memcmp(out.data, expected.data, 3 * sizeof(float)) != 0)
                    mismatches[t]++;
            }
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; t++)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(Net, TrustedFormsReadCompiledInData)
{
    NetBuilder b = golden_builder();
    auto p = b.param();
    ncnn::Net net;
    // The overloads without a length return the byte count consumed.
    EXPECT_EQ(net.load_param(p.data()), static_cast<int>(p.size()));
    EXPECT_EQ(net.load_model(b.model().data()), static_cast<int>(b.model().size()));
    // Nine layers, and ten blobs because the highest top id is 9.
    EXPECT_EQ(net.layer_count(), 9u);
    EXPECT_EQ(net.blob_count(), 10u);
}

// Every proper prefix of valid data is refused, and the net is left empty.
TEST(NetLoader, TruncationAnywhereIsRefused)
{
    NetBuilder b = golden_builder();
    auto p = b.param();
    // Starts at zero length, the empty buffer.
    for (size_t len = 0; len < p.size(); len++) {
        ncnn::Net net;
        ASSERT_EQ(net.load_param(p.data(), len), -1) << "param cut at " << len;
        EXPECT_EQ(net.layer_count(), 0u);
    }
    const auto& m = b.model();
    for (size_t len = 0; len < m.size(); len++) {
        ncnn::Net net;
        // Param is always whole here, so only weight truncation is tested.
        ASSERT_EQ(net.load_param(p.data(), p.size()), static_cast<int>(p.size()));
        ASSERT_EQ(net.load_model(m.data(), len), -1) << "weights cut at " << len;
        EXPECT_EQ(net.layer_count(), 0u);
    }
}

struct BadParamCase {
    const char* name;
    std::function<std::vector<unsigned char>()> make;
};

// Overwrites the 32-bit word at word index index, little-endian as put writes it. index x 4 + 4
// must not exceed v.size(). v is taken by value, so the shared good buffer is never changed.
std::vector<unsigned char> with_word(std::vector<unsigned char> v, size_t index, int32_t word)
{
    std::vector<unsigned char> w;
    NetBuilder::put(w, word);
    std::copy(w.begin(), w.end(), v.begin() + static_cast<long>(index * 4));
    return v;
}

// A declared 4x4x1 Input as blob 0, then the layer under test. Only the param bytes are returned.
std::vector<unsigned char> one_layer(int32_t type, std::vector<int32_t> bottoms, std::vector<int32_t> tops,
                                     std::vector<Param> params)
{
    NetBuilder b;
    b.layer(ncnn_test::LayerType::Input, {}, {0}, {P::i(0, 4), P::i(1, 4), P::i(2, 1)});
    b.layer(type, std::move(bottoms), std::move(tops), std::move(params));
    return b.param();
}

// 2 outputs, kernel 2, bias on, 8 weights; dilation, stride and pad are not given.
const std::vector<Param> kConv2x2 = {P::i(0, 2), P::i(1, 2), P::i(5, 1), P::i(6, 8)};

TEST(NetLoader, MalformedParamIsRefused)
{
    const std::vector<unsigned char> good = golden_builder().param();
    // Words 0, 1 and 2 are magic, layer count and blob count. In one_layer output the header takes
    // 3 words and the Input layer 11, so word 16 is the second layer's top count. A Param id of
    // -23300 minus n marks array parameter n, followed by its element count.
    const BadParamCase cases[] = {
        {"wrong magic", [&] { return with_word(good, 0, 7767518); }},
        {"zero layers", [&] { return with_word(good, 1, 0); }},
        {"negative blob count", [&] { return with_word(good, 2, -1); }},
        {"more layers than data", [&] { return with_word(good, 1, 1000000); }},
        {"layer type the subset does not build", [] { return one_layer(ncnn_test::LayerType::Crop, {0}, {1}, {}); }},
        {"layer type past the table", [] { return one_layer(999, {0}, {1}, {}); }},
        {"bottom index out of range", [] { return one_layer(ncnn_test::LayerType::Dropout, {5}, {1}, {}); }},
        {"bottom not produced yet", [] {
             NetBuilder b;
             // The second layer reads blob 2, which only the third layer produces.
             b.layer(ncnn_test::LayerType::Input, {}, {0}).layer(ncnn_test::LayerType::Dropout, {2}, {1}).layer(ncnn_test::LayerType::Dropout, {0}, {2});
             return b.param();
         }},
        {"blob produced twice", [] { return one_layer(ncnn_test::LayerType::Dropout, {0}, {0}, {}); }},
        {"blob never produced", [&] { return with_word(one_layer(ncnn_test::LayerType::Dropout, {0}, {1}, {}), 2, 3); }},
        {"two bottoms for a one-input layer", [] { return one_layer(ncnn_test::LayerType::Dropout, {0, 0}, {1}, {}); }},
        {"negative top count", [] { return with_word(one_layer(ncnn_test::LayerType::Dropout, {0}, {1}, {}), 16, -1); }},
        {"parameter id out of range", [] { return one_layer(ncnn_test::LayerType::Dropout, {0}, {1}, {P::i(32, 1)}); }},
        {"parameter the layer does not know",
         [] { return one_layer(ncnn_test::LayerType::Pooling, {0}, {1}, {P::i(1, 2), P::i(11, 2)}); }},
        {"array where a scalar belongs", [] { return one_layer(ncnn_test::LayerType::Softmax, {0}, {1}, {P::i(-23300, 0)}); }},
        {"array count beyond data",
         [] { return one_layer(ncnn_test::LayerType::Softmax, {0}, {1}, {P::i(-23301, 1000)}); }},
        {"convolution weight count not a multiple", [] {
             // Nine weights with 2 outputs and a 2x2 kernel is not a multiple of 8.
             return one_layer(ncnn_test::LayerType::Convolution, {0}, {1}, {P::i(0, 2), P::i(1, 2), P::i(6, 9)});
         }},
        {"convolution outputs x kernel x kernel past 64 bits", [] {
             // 2^30 outputs x 2^17 x 2^17 kernel = 2^64.
             return one_layer(ncnn_test::LayerType::Convolution, {0}, {1},
                              {P::i(0, 1 << 30), P::i(1, 1 << 17), P::i(6, 8)});
         }},
        {"convolution without outputs", [] { return one_layer(ncnn_test::LayerType::Convolution, {0}, {1}, {P::i(6, 8)}); }},
        {"convolution stride 0", [] {
             auto p = kConv2x2;
             p.push_back(P::i(3, 0));
             return one_layer(ncnn_test::LayerType::Convolution, {0}, {1}, p);
         }},
        {"convolution padding as wide as the kernel", [] {
             auto p = kConv2x2;
             // Pad 2 with kernel 2.
             p.push_back(P::i(4, 2));
             return one_layer(ncnn_test::LayerType::Convolution, {0}, {1}, p);
         }},
        {"bias flag 2", [] {
             // Bias flag 2. The 32 weights (2 outputs x 16 inputs) are right, so only the flag is
             // at fault.
             return one_layer(ncnn_test::LayerType::InnerProduct, {0}, {1}, {P::i(0, 2), P::i(1, 2), P::i(2, 32)});
         }},
        {"pooling pad not below kernel",
         [] { return one_layer(ncnn_test::LayerType::Pooling, {0}, {1}, {P::i(1, 2), P::i(3, 2)}); }},
        {"pooling type 2", [] { return one_layer(ncnn_test::LayerType::Pooling, {0}, {1}, {P::i(0, 2), P::i(1, 2)}); }},
        {"softmax axis 3", [] { return one_layer(ncnn_test::LayerType::Softmax, {0}, {1}, {P::i(0, 3)}); }},
        {"memorydata without width", [] { return one_layer(ncnn_test::LayerType::MemoryData, {}, {1}, {P::i(1, 2)}); }},
        {"input with a bottom", [] { return one_layer(ncnn_test::LayerType::Input, {0}, {1}, {}); }},
        {"missing end marker", [] {
             auto p = one_layer(ncnn_test::LayerType::Dropout, {0}, {1}, {});
             // Drops the trailing -233 that ends each layer.
             p.resize(p.size() - 4);
             return p;
         }},
    };
    for (const auto& c : cases) {
        const std::vector<unsigned char> data = c.make();
        ncnn::Net net;
        // Every refusal must also leave the net empty.
        EXPECT_EQ(net.load_param(data.data(), data.size()), -1) << c.name;
        EXPECT_EQ(net.layer_count(), 0u) << c.name;
    }
}

struct BadModelCase {
    const char* name;
    std::vector<Param> conv;
    std::function<void(NetBuilder&)> weights;
};

TEST(NetLoader, WeightsInconsistentWithShapesAreRefused)
{
    // 24 = 2 outputs x 2x2 kernel x 3 channels with bias off, while the Input declares one
    // channel.
    const std::vector<Param> three_inputs = {P::i(0, 2), P::i(1, 2), P::i(5, 0), P::i(6, 24)};
    // Both tag cases supply 10 floats (8 weights + 2 biases), so only the leading word is wrong.
    const BadModelCase cases[] = {
        {"nonzero tag", kConv2x2, [](NetBuilder& b) { b.word(1).raw(std::vector<float>(10, 0.f)); }},
        {"float16 tag", kConv2x2, [](NetBuilder& b) { b.word(0x01306B47).raw(std::vector<float>(10, 0.f)); }},
        {"input channels disagree with the declared input", three_inputs,
         [](NetBuilder& b) { b.tagged(std::vector<float>(24, 0.f)); }},
    };
    for (const auto& c : cases) {
        NetBuilder b;
        b.layer(ncnn_test::LayerType::Input, {}, {0}, {P::i(0, 4), P::i(1, 4), P::i(2, 1)});
        b.layer(ncnn_test::LayerType::Convolution, {0}, {1}, c.conv);
        c.weights(b);
        auto p = b.param();
        ncnn::Net net;
        // These params load; the refusal must come only from the weights.
        ASSERT_GT(net.load_param(p.data(), p.size()), 0) << c.name;
        EXPECT_EQ(net.load_model(b.model().data(), b.model().size()), -1) << c.name;
        EXPECT_EQ(net.layer_count(), 0u) << c.name;
    }

    // Inner product whose weight count does not match c*h*w of its input.
    NetBuilder b;
    // 2 outputs over 16 inputs (4x4x1) need 32 weights, not 30.
    b.layer(ncnn_test::LayerType::Input, {}, {0}, {P::i(0, 4), P::i(1, 4), P::i(2, 1)})
        .layer(ncnn_test::LayerType::InnerProduct, {0}, {1}, {P::i(0, 2), P::i(2, 30)})
        .tagged(std::vector<float>(30, 0.f));
    auto p = b.param();
    ncnn::Net net;
    ASSERT_GT(net.load_param(p.data(), p.size()), 0);
    EXPECT_EQ(net.load_model(b.model().data(), b.model().size()), -1);

    // PReLU slope count neither 1 nor the channel count.
    NetBuilder pr;
    pr.layer(ncnn_test::LayerType::Input, {}, {0}, {P::i(0, 4), P::i(1, 4), P::i(2, 3)})
        .layer(ncnn_test::LayerType::PReLU, {0}, {1}, {P::i(0, 2)})
        .raw({0.1f, 0.2f});
    p = pr.param();
    // The same net takes a new param after the failed weight load above.
    ASSERT_GT(net.load_param(p.data(), p.size()), 0);
    EXPECT_EQ(net.load_model(pr.model().data(), pr.model().size()), -1);
}

// A pooling window of 2^26 with as much padding turns a 2x2 input into
// tens of thousands of outputs a side: refused rather than allocated.
TEST(Extractor, OversizedLayerOutputIsAnError)
{
    NetBuilder b;
    // The Input declares no shape, so the 2x2 input is accepted.
    b.layer(ncnn_test::LayerType::Input, {}, {0})
        .layer(ncnn_test::LayerType::Pooling, {0}, {1},
               {P::i(0, 1), P::i(1, 1 << 26), P::i(2, 1537), P::i(3, (1 << 26) - 1)});
    LoadedNet n(b);
    ncnn::Mat in(2, 2, 1), out;
    in.fill(1.f);
    ncnn::Extractor ex = n.net.create_extractor();
    ASSERT_EQ(ex.input(0, in), 0);
    EXPECT_EQ(ex.extract(1, out), -1);
}

TEST(NetLoader, ModelBeforeParamIsRefused)
{
    ncnn::Net net;
    const unsigned char zeros[16] = {};
    // No param has been loaded, so the weights have no layers to fill.
    EXPECT_EQ(net.load_model(zeros, sizeof zeros), -1);
}

std::vector<unsigned char> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector, so the load assertions fail.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The cascade's trained networks: both paths agree on every output, at the
// shapes the cascade feeds them (P-Net also on an odd picture size).
TEST(CascadeNetworks, FastPathMatchesReference)
{
    struct Case {
        const char* name;
        int w, h;
        std::vector<int> outputs;
        std::vector<int> widths; // output widths; 0 where the blob is 3-D
        // The blob holding per-cell probabilities, checked for summing to 1.
        int prob_blob;
    } cases[] = {
        {"pnet", 12, 12, {12, 11}, {1, 1}, 12},
        {"pnet", 47, 31, {12, 11}, {19, 19}, 12},
        {"rnet", 24, 24, {15, 14}, {2, 4}, 15},
        {"onet", 48, 48, {21, 19, 20}, {2, 4, 10}, 21},
    };
    std::mt19937 rng(2024);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        // ZV_SOURCE_DIR is a macro supplied by the build.
        const std::string base = std::string(ZV_SOURCE_DIR) + "/visage/mtcnn_models/" + c.name;
        const auto param = read_file(base + ".param.bin");
        const auto model = read_file(base + ".bin");
        ncnn::Net fast, ref;
        ref.opt.use_fast_path = false;
        for (ncnn::Net* net : {&fast, &ref}) {
            ASSERT_EQ(net->load_param(param.data(), param.size()), static_cast<int>(param.size()));
            ASSERT_EQ(net->load_model(model.data(), model.size()), static_cast<int>(model.size()));
        }
        ncnn::Mat in(c.w, c.h, 3);
        ncnn_test::fill_random(in, rng);
        ncnn::Extractor ex_fast = fast.create_extractor();
        ncnn::Extractor ex_ref = ref.create_extractor();
        ASSERT_EQ(ex_fast.input(0, in), 0);
        ASSERT_EQ(ex_ref.input(0, in), 0);
        for (size_t i = 0; i < c.outputs.size(); i++) {
            ncnn::Mat a, b;
            ASSERT_EQ(ex_fast.extract(c.outputs[i], a), 0) << "blob " << c.outputs[i];
            ASSERT_EQ(ex_ref.extract(c.outputs[i], b), 0) << "blob " << c.outputs[i];
            EXPECT_EQ(a.w, c.widths[i]) << "blob " << c.outputs[i];
            EXPECT_TRUE(ncnn_test::same_blob(a, b)) << "blob " << c.outputs[i];
            if (c.outputs[i] == c.prob_blob) {
                // Background and face probabilities of each cell sum to 1.
                const float s = a.c == 2 ? a.channel(0)[0] + a.channel(1)[0] : a[0] + a[1];
                EXPECT_NEAR(s, 1.f, 1e-5f);
            }
        }
    }
}

} // namespace
