#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <limits>
#include <random>
#include <vector>

#include "vector_kernels.h"

namespace {

const float kSentinel = -777.0f;

std::vector<int32_t> RandomQ12(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> dist(-3 * 4096, 3 * 4096);
    std::vector<int32_t> v(n > 0 ? n : 0);
    for (int32_t& x : v) {
        x = dist(rng);
    }
    return v;
}

std::vector<float> RandomFloats(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    std::vector<float> v(n > 0 ? n : 0);
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

// Lengths around the 16-element step: nothing, a short tail, whole steps, a tail after them.
const int kLengths[] = {0, 1, 15, 16, 17, 20, 31, 32, 512, 515};

TEST(VectorKernels, FastPathMatchesScalarReferenceBitForBitAndLeavesTheTail) {
    for (int n : kLengths) {
        SCOPED_TRACE(n);
        const int done = n / 16 * 16;
        const std::vector<int32_t> raw = RandomQ12(n, 7 + n);
        std::vector<float> fast(n + 1, kSentinel), ref(n + 1, kSentinel);
        const float sum_fast = DequantizeQ12(raw.data(), fast.data(), n);
        const float sum_ref = DequantizeQ12_C(raw.data(), ref.data(), n);
        EXPECT_EQ(sum_fast, sum_ref);
        for (int i = 0; i <= n; ++i) {
            ASSERT_EQ(fast[i], ref[i]) << i;
            if (i >= done) {
                ASSERT_EQ(fast[i], kSentinel) << "written past the last whole step at " << i;
            }
        }
        if (done == 0) {
            EXPECT_EQ(sum_fast, 0.0f);
        }

        const std::vector<float> b = RandomFloats(n, 99 + n);
        EXPECT_EQ(VecDot(fast.data(), b.data(), n), VecDot_C(ref.data(), b.data(), n));

        VecScale(fast.data(), n, 0.37f);
        VecScale_C(ref.data(), n, 0.37f);
        for (int i = 0; i <= n; ++i) {
            ASSERT_EQ(fast[i], ref[i]) << i;
        }
        EXPECT_EQ(fast[n], kSentinel);
    }
}

TEST(VectorKernels, NegativeLengthProcessesNothing) {
    int32_t raw[16] = {4096};
    float out[16];
    for (float& f : out) {
        f = kSentinel;
    }
    EXPECT_EQ(DequantizeQ12(raw, out, -16), 0.0f);
    EXPECT_EQ(out[0], kSentinel);
    EXPECT_EQ(VecDot(out, out, -16), 0.0f);
}

TEST(VectorKernels, DequantizeScalesByTwoToTheMinusTwelveAndSumsSquares) {
    int32_t raw[16] = {4096, -2048, 1, 0, 8192};
    float out[16];
    const float sum = DequantizeQ12(raw, out, 16);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], -0.5f);
    EXPECT_EQ(out[2], 1.0f / 4096.0f);
    EXPECT_EQ(out[4], 2.0f);
    EXPECT_FLOAT_EQ(sum, 1.0f + 0.25f + 4.0f + 1.0f / (4096.0f * 4096.0f));
}

TEST(VectorKernels, InvSqrtReachesFloatPrecision) {
    EXPECT_FLOAT_EQ(InvSqrt(1.0f), 1.0f);
    EXPECT_FLOAT_EQ(InvSqrt(4.0f), 0.5f);
    for (float x : {1e-6f, 0.003f, 0.7f, 2.0f, 123.456f, 5.0e4f, 3.3e9f}) {
        SCOPED_TRACE(x);
        const double exact = 1.0 / sqrt(static_cast<double>(x));
        EXPECT_NEAR(InvSqrt(x), exact, exact * 4e-7);
        EXPECT_NEAR(InvSqrt_C(x), exact, exact * 4e-7);
    }
}

// The scale of a feature is the same float on every target: a gallery
// enrolled on a PC must hold the camera's bits. The vector units' own
// reciprocal square root estimates differ (ARM from x86, and x86 makers from
// each other), and two refining steps leave about one value in five a bit
// apart. The hash of a sweep's bits is recorded from x86-64; the ARM build
// checks it under the emulator.
TEST(VectorKernels, InvSqrtHasTheSameBitsOnEveryTarget) {
    uint64_t hash = 14695981039346656037ull;
    int count = 0;
    for (float x = 1e-3f; x < 1e9f; x *= 1.00731f, ++count) {
        const float e = InvSqrt(x);
        uint32_t bits;
        memcpy(&bits, &e, sizeof bits);
        hash = (hash ^ bits) * 1099511628211ull;
    }
    EXPECT_EQ(count, 3794);
    EXPECT_EQ(hash, 0xe365aaba7b97cb2eull) << std::hex << hash;
}

TEST(VectorKernels, InvSqrtOfZeroIsInfinitySoAZeroFeatureScalesToNaN) {
    EXPECT_EQ(InvSqrt(0.0f), std::numeric_limits<float>::infinity());
    EXPECT_EQ(InvSqrt_C(0.0f), std::numeric_limits<float>::infinity());
    int32_t raw[16] = {};
    float f[16];
    const float sum = DequantizeQ12(raw, f, 16);
    VecScale(f, 16, InvSqrt(sum));
    EXPECT_TRUE(std::isnan(f[0]));
}

TEST(VectorKernels, NormalisedFeatureHasUnitLength) {
    const std::vector<int32_t> raw = RandomQ12(512, 3);
    std::vector<float> f(512);
    const float sumsq = DequantizeQ12(raw.data(), f.data(), 512);
    double expect = 0.0;
    for (int32_t r : raw) {
        expect += (r / 4096.0) * (r / 4096.0);
    }
    EXPECT_NEAR(sumsq, expect, expect * 1e-5);
    VecScale(f.data(), 512, InvSqrt(sumsq));
    EXPECT_NEAR(VecDot(f.data(), f.data(), 512), 1.0f, 1e-5f);
}

} // namespace
