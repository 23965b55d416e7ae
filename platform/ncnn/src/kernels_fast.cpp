// Fast paths: instruction-set dispatch for convolution and inner product,
// and the vectorisable pooling and PReLU loops.
#include "fast_internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace ncnn {
namespace kernel {

namespace {

bool cpu_has_avx2()
{
#if defined(ZV_NCNN_HAVE_AVX2)
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
#else
    return false;
#endif
}

std::atomic<int> g_isa{-1};

Isa current_isa()
{
    int v = g_isa.load(std::memory_order_relaxed);
    if (v < 0) {
        v = static_cast<int>(cpu_has_avx2() ? Isa::kAvx2 : Isa::kGeneric);
        g_isa.store(v, std::memory_order_relaxed);
    }
    return static_cast<Isa>(v);
}

} // namespace

std::vector<Isa> available_isas()
{
    std::vector<Isa> isas{Isa::kGeneric};
    if (cpu_has_avx2())
        isas.push_back(Isa::kAvx2);
    return isas;
}

bool set_isa(Isa isa)
{
    if (isa == Isa::kAvx2 && !cpu_has_avx2())
        return false;
    g_isa.store(static_cast<int>(isa), std::memory_order_relaxed);
    return true;
}

Isa active_isa()
{
    return current_isa();
}

std::vector<float> pack_conv_weights(const float* weight, int outch, int per_output)
{
    const int panels = (outch + kConvPanelRows - 1) / kConvPanelRows;
    std::vector<float> packed(static_cast<size_t>(panels) * kConvPanelRows * per_output, 0.f);
    for (int m = 0; m < outch; m++) {
        float* panel = packed.data() + static_cast<size_t>(m / kConvPanelRows) * kConvPanelRows * per_output;
        const int r = m % kConvPanelRows;
        for (int k = 0; k < per_output; k++)
            panel[static_cast<size_t>(k) * kConvPanelRows + r] = weight[static_cast<size_t>(m) * per_output + k];
    }
    return packed;
}

int convolution_fast(const Mat& in, Mat& out, const float* packed, const float* bias, const ConvGeometry& g)
{
    const int outw = static_cast<int>(conv_out_size(in.w, g.kernel, g.dilation, g.stride, g.pad));
    const int outh = static_cast<int>(conv_out_size(in.h, g.kernel, g.dilation, g.stride, g.pad));
    out.create(outw, outh, g.outch);
    if (out.empty())
        return -1;
#if defined(ZV_NCNN_HAVE_AVX2)
    if (current_isa() == Isa::kAvx2)
        return avx2::convolution(in, out, packed, bias, g);
#endif
    return generic::convolution(in, out, packed, bias, g);
}

int innerproduct_fast(const Mat& in, Mat& out, const float* weight, const float* bias, int outputs)
{
    out.create(outputs);
    if (out.empty())
        return -1;
    const size_t plane = static_cast<size_t>(in.w) * in.h;
    const size_t n = plane * in.c;
    const float* x = in.data;
    AlignedFloats flat(in.c > 1 && in.cstep != plane ? n : 0);
    if (in.c > 1 && in.cstep != plane) {
        // Channels are padded to 16 bytes: gather them into (c, h, w) order.
        if (!flat)
            return -1;
        for (int q = 0; q < in.c; q++)
            std::memcpy(flat.get() + plane * q, in.channel(q).data, plane * sizeof(float));
        x = flat.get();
    }
#if defined(ZV_NCNN_HAVE_AVX2)
    if (current_isa() == Isa::kAvx2) {
        avx2::inner_product(x, n, out.data, weight, bias, outputs);
        return 0;
    }
#endif
    generic::inner_product(x, n, out.data, weight, bias, outputs);
    return 0;
}

namespace {

template <int K, bool kMax>
void pool_row_interior(const float* src, int w, int stride, float* dst, int count)
{
    for (int i = 0; i < count; i++) {
        const float* s = src + static_cast<size_t>(i) * stride;
        float v = kMax ? s[0] : 0.f;
        for (int y = 0; y < K; y++)
            for (int x = 0; x < K; x++) {
                const float e = s[static_cast<size_t>(y) * w + x];
                v = kMax ? (e > v ? e : v) : v + e;
            }
        dst[i] = kMax ? v : v * (1.f / (K * K));
    }
}

// Windows fully inside the plane, for the kernel sizes the networks use.
bool pool_interior(const float* src, int w, const PoolGeometry& g, float* dst, int count)
{
    const bool mx = g.type == kPoolMax;
    switch (g.kernel) {
    case 2:
        mx ? pool_row_interior<2, true>(src, w, g.stride, dst, count)
           : pool_row_interior<2, false>(src, w, g.stride, dst, count);
        return true;
    case 3:
        mx ? pool_row_interior<3, true>(src, w, g.stride, dst, count)
           : pool_row_interior<3, false>(src, w, g.stride, dst, count);
        return true;
    default:
        return false;
    }
}

} // namespace

int pooling_fast(const Mat& in, Mat& out, const PoolGeometry& g)
{
    const int outw = static_cast<int>(pool_out_size(in.w, g.kernel, g.stride, g.pad));
    const int outh = static_cast<int>(pool_out_size(in.h, g.kernel, g.stride, g.pad));
    out.create(outw, outh, in.c);
    if (out.empty())
        return -1;
    // Columns [x_lo, x_hi) have windows inside the plane horizontally.
    const int x_lo = std::min(outw, (g.pad + g.stride - 1) / g.stride);
    const int last_inside = in.w + g.pad - g.kernel;
    const int x_hi = last_inside < 0 ? x_lo : std::max(x_lo, std::min(outw, last_inside / g.stride + 1));
    for (int q = 0; q < in.c; q++) {
        const float* src = in.channel(q);
        float* dst = out.channel(q);
        for (int oy = 0; oy < outh; oy++) {
            const int y0 = oy * g.stride - g.pad;
            float* drow = dst + static_cast<size_t>(oy) * outw;
            int ox = 0;
            if (y0 >= 0 && y0 + g.kernel <= in.h && x_hi > x_lo) {
                const float* s = src + static_cast<size_t>(y0) * in.w + (x_lo * g.stride - g.pad);
                if (pool_interior(s, in.w, g, drow + x_lo, x_hi - x_lo)) {
                    for (; ox < x_lo; ox++)
                        drow[ox] = pool_window(src, in.w, in.h, ox * g.stride - g.pad, y0, g);
                    ox = x_hi;
                }
            }
            for (; ox < outw; ox++)
                drow[ox] = pool_window(src, in.w, in.h, ox * g.stride - g.pad, y0, g);
        }
    }
    return 0;
}

namespace {

// dst may be src. max/min rather than a branch, so that the loop vectorises.
void prelu_plane(const float* src, float* dst, size_t n, float slope)
{
    for (size_t i = 0; i < n; i++) {
        const float v = src[i];
        dst[i] = std::max(v, 0.f) + std::min(v, 0.f) * slope;
    }
}

} // namespace

int prelu_fast(const Mat& in, Mat& out, const float* slope, int slope_count)
{
    // 1-D and 2-D blobs are the small inner-product outputs.
    if (in.dims != 3)
        return prelu_ref(in, out, slope, slope_count);
    out.create(in.w, in.h, in.c);
    if (out.empty())
        return -1;
    const size_t plane = static_cast<size_t>(in.w) * in.h;
    for (int q = 0; q < in.c; q++)
        prelu_plane(in.channel(q), out.channel(q), plane, slope[slope_count > 1 ? q : 0]);
    return 0;
}

void prelu_inplace(Mat& blob, const float* slope, int slope_count)
{
    const size_t plane = static_cast<size_t>(blob.w) * blob.h;
    for (int q = 0; q < blob.c; q++)
        prelu_plane(blob.channel(q), blob.channel(q), plane, slope[slope_count > 1 ? q : 0]);
}

} // namespace kernel
} // namespace ncnn
