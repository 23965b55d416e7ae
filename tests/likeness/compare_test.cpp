/*
 * Tests of the comparison score and the feature record helpers. FeatureAt builds unit vectors
 * whose trailer carries a version (trailer[6]) and a magic (trailer[7]); CompareFeatures turns
 * their dot product into a clamped score or refuses the pair by its trailers. The later tests
 * cover the trailer round trip, reading the last row of an SVP blob into a unit-length feature,
 * and the plain vector helpers.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <cmath>
#include <limits>
#include <vector>

#include "feature_record.h"

namespace {

// Unit vectors along e0 and along cos(a) e0 + sin(a) e1.
FaceFeature FeatureAt(double cosine, uint32_t version = 0x2A, uint32_t magic = FEATURE_MAGIC) {
    FaceFeature f;
    // Zeroing every other dimension makes the dot product with FeatureAt(1.0) exactly `cosine`.
    memset(&f, 0, sizeof(f));
    f.feature[0] = static_cast<float>(cosine);
    f.feature[1] = static_cast<float>(sqrt(1.0 - cosine * cosine));
    f.trailer[6] = version;
    f.trailer[7] = magic;
    return f;
}

TEST(FeatureCompare, ScoreIsCosineTimesHundredPlus25Clamped) {
    struct Case {
        double cosine;
        int score;
    } cases[] = {{1.0, 100}, {0.75, 100}, {0.5, 75}, {0.123, 37}, {0.0, 25}, {-0.2, 5}, {-0.25, 0}, {-1.0, 0}};
    // Worked cases: 0.123 gives 12.3 + 25 = 37.3, truncated to 37. Both -0.2 and -0.25 round down
    // to their scores (5 and 0) rather than up. Scores above 100 (0.75 gives 100) and below 0 (-1
    // gives -75) are clamped.
    const FaceFeature base = FeatureAt(1.0);
    for (const Case& t : cases) {
        SCOPED_TRACE(t.cosine);
        const FaceFeature other = FeatureAt(t.cosine);
        EXPECT_EQ(CompareFeatures(&base, &other), t.score);
    }
}

TEST(FeatureCompare, TrailersDecideWhetherFeaturesCompare) {
    struct Case {
        const char* name;
        uint32_t ver_a, magic_a, ver_b, magic_b;
        bool comparable;
    } cases[] = {
        {"same version and magic", 0x2A, FEATURE_MAGIC, 0x2A, FEATURE_MAGIC, true},
        {"versions differ", 0x2, FEATURE_MAGIC, 0x3, FEATURE_MAGIC, false},
        {"magic damaged", 0x2A, 0, 0x2A, FEATURE_MAGIC, false},
        {"first version unknown, magics ignored", FEATURE_VERSION_UNKNOWN, 0, 0x2, 0, true},
        {"second version unknown", 0x2, 0, FEATURE_VERSION_UNKNOWN, 123, true},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        const FaceFeature a = FeatureAt(1.0, t.ver_a, t.magic_a);
        // b is orthogonal to a, so a comparable pair scores 0 * 100 + 25 = 25.
        const FaceFeature b = FeatureAt(0.0, t.ver_b, t.magic_b);
        testing::internal::CaptureStdout();
        const int score = CompareFeatures(&a, &b);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (t.comparable) {
            EXPECT_EQ(score, 25);
            EXPECT_EQ(printed, "");
        } else {
            EXPECT_EQ(score, -1);
            char expect[160];
            // The refusal message prints both magics before both versions, all in hex, with a
            // newline at the end.
            snprintf(expect, sizeof(expect), "magic match failed:ex1=0x%x,ex2=0x%x,ver1:0x%x,ver2:0x%x\n",
                     t.magic_a, t.magic_b, t.ver_a, t.ver_b);
            EXPECT_EQ(printed, expect);
        }
    }
}

TEST(FeatureCompare, NotANumberFeatureScoresZero) {
    FaceFeature a = FeatureAt(1.0);
    a.feature[0] = std::numeric_limits<float>::quiet_NaN();
    const FaceFeature b = FeatureAt(1.0);
    EXPECT_EQ(CompareFeatures(&a, &b), 0);
}

TEST(FeatureCompare, HugeDotProductIsClampedBeforeConversion) {
    FaceFeature a = FeatureAt(1.0), b = FeatureAt(1.0);
    // The dot product of 1e30 by 1e30 is far past any int, so it must be clamped to 100 (or to 0
    // when negative) rather than converted.
    a.feature[0] = b.feature[0] = 1e30f;
    EXPECT_EQ(CompareFeatures(&a, &b), 100);
    b.feature[0] = -1e30f;
    EXPECT_EQ(CompareFeatures(&a, &b), 0);
}

TEST(FeatureRecord, NormIsReadOnlyWithTheMagic) {
    FaceFeature f = FeatureAt(1.0);
    // With version 0 the trailer records the unknown version, sets the magic and zeroes
    // trailer[1..5].
    WriteFeatureTrailer(&f, 17.25f, 0);
    EXPECT_EQ(f.trailer[6], FEATURE_VERSION_UNKNOWN);
    EXPECT_EQ(f.trailer[7], FEATURE_MAGIC);
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(f.trailer[i], 0u);
    }
    float norm = -1.0f;
    ASSERT_TRUE(ReadFeatureNorm(&f, &norm));
    EXPECT_EQ(norm, 17.25f);

    // Without the magic the norm is refused, and the output is left as it was.
    f.trailer[7] = 0;
    norm = -1.0f;
    EXPECT_FALSE(ReadFeatureNorm(&f, &norm));
    EXPECT_EQ(norm, -1.0f);
}

TEST(FeatureRecord, ResultTakesTheLastRowAndHasUnitLength) {
    // Two rows of 512 Q12 values, rows 2080 bytes apart: the second row wins.
    const int stride = 2080;
    std::vector<unsigned char> mem(2 * stride, 0);
    // operator new aligns the storage; the stride is a multiple of 4.
    int32_t* row0 = static_cast<int32_t*>(static_cast<void*>(mem.data()));
    int32_t* row1 = static_cast<int32_t*>(static_cast<void*>(mem.data() + stride));
    row0[0] = 4096;
    // In Q12, 3 * 4096 is 3.0 and -4 * 4096 is -4.0. Their squares sum to 9 + 16 = 25, and
    // dividing by the norm 5 gives 0.6 and -0.8. Row 0's 1.0 is not taken, so feature[0] stays 0.
    row1[3] = 3 * 4096;
    row1[4] = -4 * 4096;
    hiSVP_BLOB_S blob;
    memset(&blob, 0, sizeof(blob));
    blob.enType = SVP_BLOB_TYPE_VEC_S32;
    blob.u32Stride = stride;
    blob.u64VirAddr = reinterpret_cast<uintptr_t>(mem.data());
    blob.u32Num = 2;
    blob.unShape.stWhc.u32Width = 512;
    blob.unShape.stWhc.u32Height = 1;
    blob.unShape.stWhc.u32Chn = 1;
    std::vector<float> feature(512, -1.0f);
    float sumsq = 0.0f;
    EXPECT_EQ(SvpSampleGetResult(&blob, feature.data(), &sumsq), 0);
    EXPECT_FLOAT_EQ(sumsq, 25.0f);
    EXPECT_FLOAT_EQ(feature[3], 0.6f);
    EXPECT_FLOAT_EQ(feature[4], -0.8f);
    EXPECT_EQ(feature[0], 0.0f);
}

TEST(FeatureRecord, PlainSimilarityAndNormOfVectors) {
    EXPECT_FLOAT_EQ(getSimilarity({1.0f, 2.0f, 3.0f}, {4.0f, -5.0f, 0.5f}), 4.0f - 10.0f + 1.5f);
    EXPECT_FLOAT_EQ(getSimilarity({}, {}), 0.0f);
    // A length mismatch yields NaN rather than a partial sum.
    EXPECT_TRUE(std::isnan(getSimilarity({1.0f, 2.0f}, {1.0f, 2.0f, 3.0f}))) << "sizes differ";
    EXPECT_FLOAT_EQ(getNorm({3.0f, 4.0f}), 5.0f);
    EXPECT_FLOAT_EQ(getNorm({}), 0.0f);
}

} // namespace
