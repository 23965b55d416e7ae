// Max pooling at stride 2 without padding (the cascade's windows of 2 and 3):
// the fast rows on every instruction set against the reference, bit for bit.
#include "blob_compare.h"
#include "isa_loop.h"
#include "kernels.h"
#include "mat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>

namespace {

using ncnn::Mat;
namespace k = ncnn::kernel;

// "" when equal, else where they first differ; max pooling picks one of its
// inputs, so the fast path must give exactly the reference's value.
std::string first_difference(const Mat& fast, const Mat& ref)
{
    if (fast.w != ref.w || fast.h != ref.h || fast.c != ref.c)
        return "shape";
    for (int q = 0; q < ref.c; q++)
        for (int i = 0; i < ref.w * ref.h; i++)
            if (fast.channel(q)[i] != ref.channel(q)[i]) {
                std::ostringstream s;
                s << "c=" << q << " y=" << i / ref.w << " x=" << i % ref.w << ": fast " << fast.channel(q)[i]
                  << " reference " << ref.channel(q)[i];
                return s.str();
            }
    return "";
}

// Every width up to several vector steps of the widest set, so each tail and
// the partial last window meet every position in a step; heights with and
// without a cut-short last row of windows.
TEST(FastPath, MaxPoolingStride2IsExact)
{
    std::mt19937 rng(17);
    ncnn_test::for_each_isa([&] {
        for (int kernel : {2, 3})
            for (int w = kernel; w <= 70; w++)
                for (int h : {kernel, kernel + 1, kernel + 2, 9, 10}) {
                    Mat in(w, h, 2);
                    ncnn_test::fill_random(in, rng);
                    const k::PoolGeometry g{k::kPoolMax, kernel, 2, 0};
                    Mat ref, fast;
                    ASSERT_EQ(k::pooling_ref(in, ref, g), 0);
                    ASSERT_EQ(k::pooling_fast(in, fast, g), 0);
                    ASSERT_EQ(first_difference(fast, ref), "") << w << "x" << h << " k" << kernel;
                }
    });
}

// All inputs negative: a partial window filled with zeros instead of its
// missing columns being ignored would give 0 at the right and bottom edges.
TEST(FastPath, MaxPoolingPartialWindowsOfNegativeValues)
{
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> d(-3.f, -1.f);
    ncnn_test::for_each_isa([&] {
        struct Case {
            int w, h, kernel;
        } cases[] = {{46, 46, 3}, {22, 22, 3}, {10, 11, 3}, {34, 8, 3}, {35, 7, 2}, {9, 5, 2}, {66, 3, 2}};
        for (const auto& c : cases) {
            Mat in(c.w, c.h, 3);
            for (int q = 0; q < in.c; q++)
                for (int i = 0; i < c.w * c.h; i++)
                    in.channel(q)[i] = d(rng);
            const k::PoolGeometry g{k::kPoolMax, c.kernel, 2, 0};
            Mat ref, fast;
            ASSERT_EQ(k::pooling_ref(in, ref, g), 0);
            ASSERT_EQ(k::pooling_fast(in, fast, g), 0);
            ASSERT_EQ(first_difference(fast, ref), "") << c.w << "x" << c.h << " k" << c.kernel;
        }
    });
}

// NaN, infinities and zeros of both signs: the reference starts from
// -FLT_MAX and takes a value only when greater, so a NaN is never taken,
// a window of -inf and NaN gives -FLT_MAX, and of 0.f and -0.f the first in
// row order stays. The fast paths keep each of these bit for bit.
TEST(FastPath, MaxPoolingKeepsTheReferencesNaNAndZeroRules)
{
    const float values[] = {0.f, -0.f, std::nanf(""), -INFINITY, INFINITY, -1.f, 1.f};
    std::mt19937 rng(29);
    std::uniform_int_distribution<int> pick(0, 6);
    ncnn_test::for_each_isa([&] {
        for (int kernel : {2, 3})
            for (int w = kernel; w <= 40; w++)
                for (int h : {kernel, kernel + 1, 7}) {
                    Mat in(w, h, 3);
                    for (int q = 0; q < in.c; q++)
                        for (int i = 0; i < w * h; i++)
                            in.channel(q)[i] = values[pick(rng)];
                    const k::PoolGeometry g{k::kPoolMax, kernel, 2, 0};
                    Mat ref, fast;
                    ASSERT_EQ(k::pooling_ref(in, ref, g), 0);
                    ASSERT_EQ(k::pooling_fast(in, fast, g), 0);
                    ASSERT_TRUE(ncnn_test::same_bits(fast, ref)) << w << "x" << h << " k" << kernel;
                }
    });
}

} // namespace
