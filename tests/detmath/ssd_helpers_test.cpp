// Region-proposal and layer helpers of the software SSD.

#include "detectionCom.h"
#include "ssd_software.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

namespace {

// One proposal record of six words: corners, score and flag, in the layout the helpers step
// through with SSD_RECORD_WORDS.
std::vector<HI_S32> Rec(HI_S32 x1, HI_S32 y1, HI_S32 x2, HI_S32 y2, HI_S32 score, HI_S32 flag = 0)
{
    return {x1, y1, x2, y2, score, flag};
}

std::vector<HI_S32> Join(const std::vector<std::vector<HI_S32>>& parts)
{
    std::vector<HI_S32> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(SsdAnchors, BaseAnchorsForThreeRatiosAtScaleEight)
{
    const HI_S32 base[4] = {0, 0, 15, 15};
    const HI_U32 ratios[3] = {2048, 4096, 8192}; // 0.5, 1, 2
    const HI_U32 scales[1] = {8 * 4096};
    std::vector<HI_S32> anchors(12);
    // Ratio 1 gives a 16 x 8 = 128 square about the base centre 7.5, so 7.5 - 63.5 = -56 and 7.5 +
    // 63.5 = 71. The other ratios trade width for height around the same centre.
    ASSERT_EQ(SsdGenerateBaseAnchors(base, ratios, 3, scales, 1, anchors.data()), 0);
    EXPECT_EQ(anchors, (std::vector<HI_S32>{-84, -40, 99, 55, -56, -56, 71, 71, -36, -80, 51, 95}));

    // Shifted to every cell of a 2 x 2 map at a spatial scale of 1/16.
    std::vector<HI_S32> placed(2 * 2 * 3 * 4);
    // A spatial scale of 256 puts cells 16 pixels apart, laid out row-major with three anchors
    // each. Entry 3 is cell (1, 0)'s first anchor, -84 + 16 = -68, and the last is cell (1, 1)'s
    // third, -36 + 16 = -20. A scale of 0 is refused.
    ASSERT_EQ(SsdSetAnchorInPixel(anchors.data(), 3, 2, 2, 256, placed.data()), 0);
    EXPECT_EQ(std::vector<HI_S32>(placed.begin() + 12, placed.begin() + 16), (std::vector<HI_S32>{-68, -40, 115, 55}));
    EXPECT_EQ(std::vector<HI_S32>(placed.end() - 4, placed.end()), (std::vector<HI_S32>{-20, -64, 67, 111}));
    EXPECT_EQ(SsdSetAnchorInPixel(anchors.data(), 3, 2, 2, 0, placed.data()), -1);
}

TEST(SsdBboxTransform, FixedPointAgreesWithFloat)
{
    const HI_S32 anchor[4] = {10, 20, 49, 39}; // 40 x 20 with +1 sizes
    const HI_S32 q12[4] = {2048, -1024, 4096, 0};
    const HI_FLOAT f[4] = {0.5f, -0.25f, 1.0f, 0.0f};
    std::vector<HI_S32> a(6), b(6);
    ASSERT_EQ(SsdBboxTransform(anchor, q12, 0.75f, a.data()), 0);
    ASSERT_EQ(SsdBboxTransformFloat(anchor, f, 0.75f, b.data()), 0);
    // The anchor centre (30, 30) moves by half the width and a quarter of the height. The width
    // 40e is about 108.7, so the x corners -4.37 and 104.37 become -4 and 104, and the score 0.75
    // is stored as 3072.
    EXPECT_EQ(a, b);
    // Centre (50, 25), size 40e x 20.
    EXPECT_EQ(a, (std::vector<HI_S32>{-4, 15, 104, 35, 3072, 0}));

    std::vector<HI_S32> anchors = {0, 0, 9, 9, 0, 0, 9, 9};
    std::vector<HI_S32> deltas(8, 0);
    const HI_FLOAT scores[2] = {0.5f, 1.0f};
    std::vector<HI_S32> all(12);
    // Zero deltas on a 10 x 10 anchor give corners 0 to 10, not 0 to 9, because the output is the
    // centre plus and minus half the +1 size.
    ASSERT_EQ(SsdBboxTransformAll(anchors.data(), deltas.data(), scores, 2, all.data()), 0);
    EXPECT_EQ(all, Join({Rec(0, 0, 10, 10, 2048), Rec(0, 0, 10, 10, 4096)}));
}

TEST(SsdRpn, ClipFilterAndCollect)
{
    std::vector<HI_S32> r = Join({Rec(-5, -5, 50, 50, 900), Rec(10, 10, 12, 40, 800), Rec(100, 100, 130, 130, 700),
                                  Rec(1, 1, 3, 3, 600)});
    // Clipping to 64 x 48 keeps x within 0..63 and y within 0..47. The third box lies wholly
    // outside and collapses to the corner (63, 47).
    ASSERT_EQ(SsdBboxClipAll(r.data(), 4, 64, 48), 0);
    EXPECT_EQ(std::vector<HI_S32>(r.begin(), r.begin() + 4), (std::vector<HI_S32>{0, 0, 50, 47}));
    EXPECT_EQ(std::vector<HI_S32>(r.begin() + 12, r.begin() + 16), (std::vector<HI_S32>{63, 47, 63, 47}));
    // Minimum 4 x 4 with +1 sizes: the 3-wide box and the 1-pixel box go.
    ASSERT_EQ(SsdBboxSmallSizeFilterAll(r.data(), 4, 4, 4), 0);
    std::vector<HI_S32> flags;
    for (int i = 0; i < 4; ++i)
        flags.push_back(r[i * SSD_RECORD_WORDS + SSD_RECORD_FLAG]);
    // Flag 1 marks a removed record, so only the first box survives.
    EXPECT_EQ(flags, (std::vector<HI_S32>{0, 1, 1, 1}));

    std::vector<HI_S32> out(8, -1);
    HI_U32 n = 99;
    // Only unflagged records are collected, at most max_out of them, with their corners multiplied
    // by 4096.
    ASSERT_EQ(SsdGetRpnResult(r.data(), 4, 2, out.data(), &n), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(std::vector<HI_S32>(out.begin(), out.begin() + 4), (std::vector<HI_S32>{0, 0, 50 * 4096, 47 * 4096}));

    std::vector<HI_S32> many = Join({Rec(0, 0, 1, 1, 1), Rec(0, 0, 2, 2, 1), Rec(0, 0, 3, 3, 1)});
    ASSERT_EQ(SsdGetRpnResult(many.data(), 3, 2, out.data(), &n), 0);
    EXPECT_EQ(n, 2u) << "at most max_out";
}

TEST(SsdFilterLowScore, CompactsKeptRecordsInOrder)
{
    std::vector<HI_S32> r = Join({Rec(1, 0, 0, 0, 50), Rec(2, 0, 0, 0, 10), Rec(3, 0, 0, 0, 70), Rec(4, 0, 0, 0, 49)});
    HI_U32 kept = 0;
    // Records scoring at least the minimum are kept (50 stays, 49 goes) and moved to the front in
    // their original order.
    ASSERT_EQ(SsdFilterLowScore(r.data(), 4, 0, &kept), 0);
    EXPECT_EQ(kept, 4u) << "a zero minimum keeps everything";
    ASSERT_EQ(SsdFilterLowScore(r.data(), 4, 50, &kept), 0);
    EXPECT_EQ(kept, 2u);
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(r[SSD_RECORD_WORDS], 3);
}

TEST(SsdSoftMax, RowsTwoFloatsApart)
{
    // Two rows of two values starting two floats apart: {0, ln 3} and {1, 1}.
    float v[4] = {0.0f, std::log(3.0f), 1.0f, 1.0f};
    ASSERT_EQ(SsdSoftMaxRows(v, 2, 2), 0);
    EXPECT_NEAR(v[0], 0.25f, 1e-4);
    EXPECT_NEAR(v[1], 0.75f, 1e-4);
    EXPECT_NEAR(v[2], 0.5f, 1e-4);
    EXPECT_NEAR(v[3], 0.5f, 1e-4);

    const HI_S32 q[3] = {0, 4096, 2 * 4096};
    HI_S32 out[3];
    // The Q12 variant's outputs sum to 4096 rather than 1.
    ASSERT_EQ(SsdSoftMaxQ12(q, 3, out), 0);
    const double sum = 1 + std::exp(1.0) + std::exp(2.0);
    EXPECT_NEAR(out[0], 4096 / sum, 1);
    EXPECT_NEAR(out[2], 4096 * std::exp(2.0) / sum, 1);

    // Layers of two groups of two values and one group.
    HI_S32 l0[4] = {0, 0, 4096, 0};
    HI_S32 l1[2] = {0, 0};
    HI_S32* layers[2] = {l0, l1};
    const HI_U32 counts[2] = {4, 2};
    HI_S32 all[6];
    // Each layer is split into groups of 2 and the results are written one after another into all.
    // Equal inputs give 2048 each, and {4096, 0} gives 4096 e / (1 + e).
    ASSERT_EQ(SsdSoftMaxLayers(2, layers, counts, 2, all), 0);
    EXPECT_EQ(all[0], 2048);
    EXPECT_NEAR(all[2], 4096 * std::exp(1.0) / (1 + std::exp(1.0)), 1);
    EXPECT_EQ(all[4], 2048);
}

TEST(SsdNormalize, UnitLengthOverChannelsThenPermuted)
{
    // Two channels of a 1 x 2 layer: positions (3, 4) and (0, 2), in Q12.
    const HI_S32 src[4] = {3 * 4096, 0, 4 * 4096, 2 * 4096};
    const HI_S32 scale[2] = {4096, 2 * 4096};
    std::vector<HI_S32> dst(2 * 4, -1); // rows of 2 channels padded to 16 bytes
    // Each position's channel vector is scaled to unit length and then by its channel's scale: (3,
    // 4) has length 5, giving 0.6 and 0.8 * 2. Rows of 8 bytes are padded to 16, so entries 2 and
    // 3 keep their -1.
    ASSERT_EQ(SsdNormalize(src, 2, 1, 2, scale, dst.data()), 0);
    EXPECT_NEAR(dst[0], 0.6 * 4096, 1);
    EXPECT_NEAR(dst[1], 0.8 * 2 * 4096, 1);
    EXPECT_EQ(dst[2], -1) << "row padding untouched";
    EXPECT_EQ(dst[4], 0);
    EXPECT_NEAR(dst[5], 2 * 4096, 1);
}

TEST(SsdSmallRoutines, ClampReservedSeparatorAndDumps)
{
    EXPECT_EQ(SsdClamp(-5, 0, 10), 0);
    EXPECT_EQ(SsdClamp(15, 0, 10), 10);
    EXPECT_EQ(SsdClamp(7, 0, 10), 7);
    EXPECT_EQ(SsdReserved(), 0);

    testing::internal::CaptureStdout();
    SsdPrintSeparator(nullptr);
    int anything = 0;
    SsdPrintSeparator(&anything);
    // The two calls together print a single line of 78 '=' characters.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(78, '=') + "\n");

    const std::string path = ::testing::TempDir() + "detmath_dump.txt";
    const HI_S32 data[4] = {4096, -2048, 1024, 0};
    // Q12 values are written as floats with six decimals, two per line for pairs and one per line
    // for values. A file that cannot be opened gives -1.
    ASSERT_EQ(SsdDumpPairs(path.c_str(), data, 2), 0);
    std::ifstream pairs(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pairs), {}), "1.000000 -0.500000\n0.250000 0.000000\n");
    ASSERT_EQ(SsdDumpValues(path.c_str(), data, 3), 0);
    std::ifstream values(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(values), {}), "1.000000\n-0.500000\n0.250000\n");
    std::remove(path.c_str());
    EXPECT_EQ(SsdDumpValues("/nonexistent-dir/x.txt", data, 1), -1);
}

} // namespace
