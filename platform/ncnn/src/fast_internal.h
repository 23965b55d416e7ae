// Shared pieces of the fast kernels and their per-instruction-set builds.
#ifndef ZV_NCNN_FAST_INTERNAL_H
#define ZV_NCNN_FAST_INTERNAL_H

#include "kernels.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace ncnn {
namespace kernel {

// Output channels per packed weight panel.
constexpr int kConvPanelRows = 4;
// Channels per row of transpose_conv_weights: a whole number of every set's vectors.
constexpr int kConvLaneRow = 16;

// 64-byte aligned scratch; converts to false when the allocation failed.
class AlignedFloats {
public:
    // None yet (false); assign one when it turns out to be needed.
    AlignedFloats() = default;
    explicit AlignedFloats(size_t count)
    {
        size_t bytes = (count * sizeof(float) + 63) & ~static_cast<size_t>(63);
        p_.reset(static_cast<float*>(std::aligned_alloc(64, bytes > 0 ? bytes : 64)));
    }
    float* get() const { return p_.get(); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    struct Free {
        void operator()(float* p) const { std::free(p); }
    };
    std::unique_ptr<float, Free> p_;
};

// A PReLU's fused step (the value where it is not below zero plus the slope
// times the value where it is not above), for a finite slope, is the value
// itself where the value is not below zero, and the step alone with a +0
// addend where it is; at either zero it gives -0 only for -0 and a slope of
// + sign. So the values below prelu_limit(slope) take slope * v + 0 and the
// others stay: +0 for a slope of + sign, the least subnormal for one of -
// sign (both zeros then take the step).
inline float prelu_limit(float slope)
{
    return std::signbit(slope) ? std::numeric_limits<float>::denorm_min() : 0.f;
}

#if defined(__AVX512F__)
// That form as one compare and one masked fused step: the full form's bits.
inline __m512 prelu_below(__m512 v, __m512 slope, __m512 limit)
{
    return _mm512_mask_fmadd_ps(v, _mm512_cmp_ps_mask(v, limit, _CMP_LT_OQ), slope, _mm512_setzero_ps());
}
#endif

// Entry points of each instruction set's build of gemm_kernels.inl. gemm:
// c (rows x cols, rows c_stride apart) = a (rows x depth, packed in panels
// like pack_conv_weights) times b (depth x cols, rows b_stride apart,
// readable for a whole tile width past cols). depthwise3x3_row: out[x] =
// bias + taps[0][x] * weight[0] + ... + taps[8][x] * weight[8], x < n, each
// step one fused multiply-add in that order (NEON's is in kernels_neon.cpp).
// Every set rounds alike: a feature computed on a PC has the camera's bits.
#define ZV_NCNN_DECLARE_ISA(ns)                                                                             \
    namespace ns {                                                                                          \
    int convolution(const Mat& in, Mat& out, const float* packed, const float* bias, const ConvGeometry& g,  \
                    const float* prelu_slope, int slope_count, bool add, const ConvBorder& border,           \
                    const float* lanes);                                                                     \
    void inner_product(const float* x, size_t n, float* out, const float* weight, const float* bias,         \
                       int outputs);                                                                        \
    void inner_product(const float* x, size_t n, float* out, const uint16_t* weight, const float* bias,      \
                       int outputs);                                                                        \
    void gemm(int depth, const float* a, int rows, const float* b, size_t b_stride, int cols, float* c,      \
              size_t c_stride);                                                                             \
    void depthwise3x3_row(const float* const taps[9], const float* weight, float bias, float* out, int n);   \
    int winograd23(const Mat& in, Mat& out, const float* transformed, const float* bias,                     \
                   const ConvGeometry& g, const float* prelu_slope, int slope_count);                        \
    }

ZV_NCNN_DECLARE_ISA(generic)
#if defined(ZV_NCNN_HAVE_AVX2)
ZV_NCNN_DECLARE_ISA(avx2)
ZV_NCNN_DECLARE_ISA(avx512)
#endif
#if defined(ZV_NCNN_HAVE_NEON)
ZV_NCNN_DECLARE_ISA(neon)
#endif

#undef ZV_NCNN_DECLARE_ISA

// The active set's inner_product.
void inner_product_span(const float* x, size_t n, float* out, const float* weight, const float* bias, int outputs);

// dst[i] = max(src[i], 0) + min(src[i], 0) * slope over n elements, the one
// loop of every PReLU fast path; dst may be src.
void prelu_span(const float* src, float* dst, size_t n, float slope);
#if defined(ZV_NCNN_HAVE_AVX2)
// Its wider builds, in gemm_kernels.inl: the values of the plain loop.
namespace avx2 {
void prelu_span(const float* src, float* dst, size_t n, float slope);
}
namespace avx512 {
void prelu_span(const float* src, float* dst, size_t n, float slope);
}
#endif

#if defined(ZV_NCNN_HAVE_NEON)
// The element-wise loops of pooling, PReLU, the 3x3 depthwise convolution and
// the element-wise sum: GCC does not vectorise float
// loops for NEON on 32-bit ARM, so these are written with intrinsics.
namespace neon {
// acc[i] = max(acc[i], row[i]), or acc[i] += row[i], over n elements.
void reduce_rows(bool is_max, float* acc, const float* row, size_t n);
// dst[i] = max(src[i], 0) + min(src[i], 0) * slope; dst may be src.
void prelu_plane(const float* src, float* dst, size_t n, float slope);
// out[i] = a[i] + b[i].
void add_planes(const float* a, const float* b, float* out, size_t n);
} // namespace neon
#endif

} // namespace kernel
} // namespace ncnn

#endif
