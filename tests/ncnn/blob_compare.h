// Random blobs and the fast-versus-reference comparison of the ncnn tests.
#ifndef ZV_TESTS_NCNN_BLOB_COMPARE_H
#define ZV_TESTS_NCNN_BLOB_COMPARE_H

#include "mat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace ncnn_test {

// Writes only the first w*h values of each channel, drawing uniform values in [-1, 1) from the
// caller's generator in order, so one seed always gives the same blob.
inline void fill_random(ncnn::Mat& m, std::mt19937& rng)
{
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    for (int q = 0; q < m.c; q++) {
        ncnn::Mat plane = m.channel(q);
        for (int i = 0; i < m.w * m.h; i++)
            plane[i] = d(rng);
    }
}

// Takes n draws from the generator in order, so the tests that share one generator get a fixed
// sequence of weights and inputs for a given seed.
inline std::vector<float> random_vector(size_t n, std::mt19937& rng)
{
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    std::vector<float> v(n);
    for (float& f : v)
        f = d(rng);
    return v;
}

// Checks the shape first, then compares values channel by channel and row by row, and stops at the
// first value out of tolerance.
inline ::testing::AssertionResult same_blob(const ncnn::Mat& fast, const ncnn::Mat& ref)
{
    if (fast.dims != ref.dims || fast.w != ref.w || fast.h != ref.h || fast.c != ref.c)
        return ::testing::AssertionFailure() << "shape " << fast.w << "x" << fast.h << "x" << fast.c << " (dims "
                                             << fast.dims << ") vs " << ref.w << "x" << ref.h << "x" << ref.c
                                             << " (dims " << ref.dims << ")";
    for (int q = 0; q < ref.c; q++) {
        const ncnn::Mat a = fast.channel(q);
        const ncnn::Mat b = ref.channel(q);
        for (int y = 0; y < ref.h; y++)
            for (int x = 0; x < ref.w; x++) {
                // Reads through row(y) so that indexing follows the Mat's own row layout rather
                // than assuming a flat plane.
                const float va = a.row(y)[x];
                const float vb = b.row(y)[x];
                const float diff = std::fabs(va - vb);
                // A value passes if it is within 1e-4 absolutely or within 1e-4 of the reference's
                // magnitude: for reference 10 and fast 10.0005 the difference 5e-4 is over the
                // absolute bound but under the relative bound of 1e-3, so it passes. Because the
                // test is a negated OR, a NaN on either side fails.
                if (!(diff <= 1e-4f || diff <= 1e-4f * std::fabs(vb)))
                    return ::testing::AssertionFailure() << "first mismatch at c=" << q << " y=" << y << " x=" << x
                                                         << ": fast " << va << " reference " << vb;
            }
    }
    return ::testing::AssertionSuccess();
}

// Every value bit for bit (the sign of a zero included).
inline ::testing::AssertionResult same_bits(const ncnn::Mat& fast, const ncnn::Mat& ref)
{
    if (fast.dims != ref.dims || fast.w != ref.w || fast.h != ref.h || fast.c != ref.c)
        return ::testing::AssertionFailure() << "shape " << fast.w << "x" << fast.h << "x" << fast.c << " vs " << ref.w
                                             << "x" << ref.h << "x" << ref.c;
    for (int q = 0; q < ref.c; q++)
        for (int y = 0; y < ref.h; y++)
            for (int x = 0; x < ref.w; x++) {
                const float va = fast.channel(q).row(y)[x];
                const float vb = ref.channel(q).row(y)[x];
                // The bit patterns are compared instead of the floats, so 0 and -0 count as
                // different, and two NaNs with the same bits count as equal, unlike ==.
                uint32_t ua = 0, ub = 0;
                std::memcpy(&ua, &va, sizeof va);
                std::memcpy(&ub, &vb, sizeof vb);
                if (ua != ub)
                    return ::testing::AssertionFailure() << "first difference at c=" << q << " y=" << y << " x=" << x
                                                         << ": " << va << " (0x" << std::hex << ua << ") vs " << vb
                                                         << " (0x" << ub << ")";
            }
    return ::testing::AssertionSuccess();
}

} // namespace ncnn_test

#endif
