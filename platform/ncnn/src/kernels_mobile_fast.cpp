// Fast paths of the mobile-network layers. The depthwise convolution copies
// each channel once into a zero-bordered scratch plane (columns split into
// even and odd halves at stride 2), so every tap of a row of outputs is a
// contiguous run the compiler vectorises, with no bounds tests inside; the
// AVX-512 3x3 kernels (kernels_avx512.cpp) read the planes in place instead.
#include "fast_internal.h"
#include "kernels_mobile.h"
#if defined(ZV_NCNN_HAVE_AVX2)
#include "kernels_x86.h"
#endif

#include <cstring>

namespace ncnn {
namespace kernel {

namespace {

// Scratch layout of one padded channel: `pw` columns, or at stride 2 two
// halves of `half` columns (even padded columns, then odd ones) per row.
struct Scratch {
    int ph;
    int row;   // floats per scratch row
    int half;  // columns per half at stride 2, else 0
};

void fill_scratch(const float* src, int w, int h, const DepthwiseGeometry& g, const Scratch& s, float* dst)
{
    // Only the padding rows and columns are cleared; the rest is overwritten.
    const size_t row_bytes = static_cast<size_t>(s.row) * sizeof(float);
    std::memset(dst, 0, static_cast<size_t>(g.pad_top) * row_bytes);
    std::memset(dst + static_cast<size_t>(g.pad_top + h) * s.row, 0, static_cast<size_t>(s.ph - g.pad_top - h) * row_bytes);
    for (int y = 0; y < h; y++) {
        const float* in = src + static_cast<size_t>(y) * w;
        float* out = dst + static_cast<size_t>(y + g.pad_top) * s.row;
        if (s.half == 0) {
            std::memset(out, 0, static_cast<size_t>(g.pad_left) * sizeof(float));
            std::memcpy(out + g.pad_left, in, static_cast<size_t>(w) * sizeof(float));
            std::memset(out + g.pad_left + w, 0, static_cast<size_t>(s.row - g.pad_left - w) * sizeof(float));
            continue;
        }
        // Padded column px goes to half px & 1 at px / 2.
        std::memset(out, 0, row_bytes);
        float* even = out + (g.pad_left & 1) * s.half + (g.pad_left >> 1);
        float* odd = out + ((g.pad_left + 1) & 1) * s.half + ((g.pad_left + 1) >> 1);
        const int pairs = w / 2;
        for (int i = 0; i < pairs; i++) {
            even[i] = in[2 * i];
            odd[i] = in[2 * i + 1];
        }
        if (w & 1)
            even[pairs] = in[w - 1];
    }
}

// Where tap (ky, kx) of output (oy, 0) starts in the scratch plane.
inline const float* tap(const float* plane, const Scratch& s, int stride, int oy, int ky, int kx)
{
    const float* row = plane + static_cast<size_t>(oy * stride + ky) * s.row;
    return s.half == 0 ? row + kx : row + (kx & 1) * s.half + (kx >> 1);
}

// The 3x3 rows: the active set's fused row kernel, so that every set gives
// the bits of the others. With slope, each row then goes through the PReLU
// while it is still in the first-level cache.
void depthwise_rows_3x3(const float* plane, const Scratch& s, int stride, const float* wk, float b, float* dst,
                        int outw, int outh, const float* slope = nullptr)
{
    void (*row)(const float* const*, const float*, float, float*, int) = generic::depthwise3x3_row;
#if defined(ZV_NCNN_HAVE_NEON)
    if (active_isa() == Isa::kNeon)
        row = neon::depthwise3x3_row;
#endif
#if defined(ZV_NCNN_HAVE_AVX2)
    if (active_isa() == Isa::kAvx2 || active_isa() == Isa::kAvx512)
        row = avx2::depthwise3x3_row;
#endif
    for (int oy = 0; oy < outh; oy++) {
        const float* t[9];
        for (int i = 0; i < 9; i++)
            t[i] = tap(plane, s, stride, oy, i / 3, i % 3);
        float* o = dst + static_cast<size_t>(oy) * outw;
        row(t, wk, b, o, outw);
        if (slope)
            prelu_span(o, o, static_cast<size_t>(outw), *slope);
    }
}

// Any kernel size: one tap at a time over the row of outputs.
void depthwise_rows(const float* plane, const Scratch& s, int stride, int k, const float* wk, float b, float* dst,
                    int outw, int outh)
{
    for (int oy = 0; oy < outh; oy++) {
        float* o = dst + static_cast<size_t>(oy) * outw;
        for (int ox = 0; ox < outw; ox++)
            o[ox] = b;
        for (int ky = 0; ky < k; ky++) {
            for (int kx = 0; kx < k; kx++) {
                const float* t = tap(plane, s, stride, oy, ky, kx);
                const float wv = wk[ky * k + kx];
                for (int ox = 0; ox < outw; ox++)
                    o[ox] += wv * t[ox];
            }
        }
    }
}

// A window over the whole unpadded plane (the global depthwise layer of
// embedding networks): one dot product per channel, summed as the inner
// product sums.
float depthwise_whole(const float* src, const float* wk, size_t n, float b)
{
    float out = 0.f;
    inner_product_span(src, n, &out, wk, &b, 1);
    return out;
}

} // namespace

int depthwise_fast(const Mat& in, Mat& out, const float* weight, const float* bias, const DepthwiseGeometry& g,
                   const float* prelu_slope, int slope_count)
{
    auto activate = [&](int q) {
        float* plane = out.data + out.cstep * q;
        if (prelu_slope)
            prelu_span(plane, plane, static_cast<size_t>(out.w) * out.h, prelu_slope[slope_count > 1 ? q : 0]);
    };
    // Strides above 2 are not used by the shipped networks.
    if (g.stride > 2) {
        if (depthwise_ref(in, out, weight, bias, g) != 0)
            return -1;
        for (int q = 0; q < in.c; q++)
            activate(q);
        return 0;
    }
    if (!create_depthwise_output(in, out, g))
        return -1;
    const int outw = out.w, outh = out.h;
    const int k = g.kernel;
    const size_t kk = static_cast<size_t>(k) * k;
    const bool unpadded = g.pad_left == 0 && g.pad_top == 0 && g.pad_right == 0 && g.pad_bottom == 0;
    if (unpadded && k == in.w && k == in.h) {
        for (int q = 0; q < in.c; q++) {
            out.data[out.cstep * q] = depthwise_whole(in.data + in.cstep * q, weight + kk * q, kk, bias ? bias[q] : 0.f);
            activate(q);
        }
        return 0;
    }
#if defined(ZV_NCNN_HAVE_AVX2)
    if (active_isa() == Isa::kAvx512 && avx512::depthwise3x3_flat_fits(in, g)) {
        avx512::depthwise3x3_flat(in, out, weight, bias, g, prelu_slope, slope_count);
        return 0;
    }
    if (k == 3 && active_isa() == Isa::kAvx512)
        return avx512::depthwise3x3(in, out, weight, bias, g, prelu_slope, slope_count);
#endif
    Scratch s;
    const int pw = in.w + g.pad_left + g.pad_right;
    s.ph = in.h + g.pad_top + g.pad_bottom;
    s.half = g.stride == 2 ? (pw + 1) / 2 : 0;
    s.row = g.stride == 2 ? 2 * s.half : pw;
    // At stride 1 the output rows are computed as one run over the padded
    // width (the k - 1 extra values per row are dropped), so small planes
    // fill whole vectors too.
    const bool flat = g.stride == 1 && k == 3;
    AlignedFloats scratch(static_cast<size_t>(s.ph) * s.row);
    AlignedFloats run(flat ? static_cast<size_t>(outh) * s.row : 1);
    if (!scratch || !run)
        return -1;
    for (int q = 0; q < in.c; q++) {
        fill_scratch(in.channel(q), in.w, in.h, g, s, scratch.get());
        const float* wk = weight + kk * q;
        const float b = bias ? bias[q] : 0.f;
        const float* slope = prelu_slope ? prelu_slope + (slope_count > 1 ? q : 0) : nullptr;
        float* dst = out.channel(q);
        if (flat) {
            // The PReLU goes with the copy out of the run.
            depthwise_rows_3x3(scratch.get(), s, 1, wk, b, run.get(), (outh - 1) * s.row + outw, 1);
            for (int oy = 0; oy < outh; oy++) {
                const float* r = run.get() + static_cast<size_t>(oy) * s.row;
                float* o = dst + static_cast<size_t>(oy) * outw;
                if (slope)
                    prelu_span(r, o, static_cast<size_t>(outw), *slope);
                else
                    std::memcpy(o, r, static_cast<size_t>(outw) * sizeof(float));
            }
        } else if (k == 3) {
            depthwise_rows_3x3(scratch.get(), s, g.stride, wk, b, dst, outw, outh, slope);
        } else {
            depthwise_rows(scratch.get(), s, g.stride, k, wk, b, dst, outw, outh);
            activate(q);
        }
    }
    return 0;
}

int eltwise_sum_fast(const Mat& a, const Mat& b, Mat& out)
{
    return eltwise_planes(a, b, out, [](const float* __restrict x, const float* __restrict y, float* __restrict z,
                                        size_t n) {
#if defined(ZV_NCNN_HAVE_NEON)
        if (active_isa() == Isa::kNeon)
            return neon::add_planes(x, y, z, n);
#endif
#if defined(ZV_NCNN_HAVE_AVX2)
        if (active_isa() == Isa::kAvx512)
            return avx512::add_planes(x, y, z, n);
#endif
        for (size_t i = 0; i < n; i++)
            z[i] = x[i] + y[i];
    });
}

} // namespace kernel
} // namespace ncnn
