// Reference kernels: plain loops in the order of the definitions, kept
// simple so the fast paths can be checked against them.
#include "kernels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace ncnn {
namespace kernel {

namespace {

// Matches the input's dims and sizes through create_blob. prelu_ref and softmax_ref turn a false
// result into -1.
bool create_like(Mat& out, const Mat& in)
{
    return create_blob(out, in.dims, in.w, in.h, in.c);
}

} // namespace

// Extent is the span a dilated kernel covers. For in=7, kernel=3, dilation=2, stride=1, pad=0:
// extent 5, span 2, so 3 outputs. The arithmetic is done in long long so that in + 2*pad cannot
// overflow. A negative span gives 0.
long long conv_out_size(long long in, int kernel, int dilation, int stride, int pad)
{
    const long long extent = static_cast<long long>(dilation) * (kernel - 1) + 1;
    const long long span = in + 2LL * pad - extent;
    if (span < 0)
        return 0;
    return span / stride + 1;
}

// Rounds up, so a last window that only partly overlaps the input still counts. For in=6, k=3,
// s=2, p=0: span 3, (3+1)/2+1 = 3 windows starting at 0, 2 and 4, the last covering only 4..5. For
// in=5, k=1, s=3: the count would be 3, but the window at 6 lies past the input and is dropped,
// leaving 2.
long long pool_out_size(long long in, int kernel, int stride, int pad)
{
    const long long span = in + 2LL * pad - kernel;
    if (span < 0)
        return 0;
    long long out = (span + stride - 1) / stride + 1;
    // A window starting in the padding or past the input (kernel < stride) has nothing to pool.
    if ((out - 1) * stride >= in + pad)
        out--;
    return out;
}

// Only the symmetric g.pad is applied here; callers with unequal sides pass a padded copy and pad
// 0. Every output sums over all input channels and taps. Sums are kept in double and rounded once.
int convolution_ref(const Mat& in, Mat& out, const float* weight, const float* bias, const ConvGeometry& g)
{
    const int outw = static_cast<int>(conv_out_size(in.w, g.kernel, g.dilation, g.stride, g.pad));
    const int outh = static_cast<int>(conv_out_size(in.h, g.kernel, g.dilation, g.stride, g.pad));
    out.create(outw, outh, g.outch);
    if (out.empty())
        return -1;
    const int k = g.kernel;
    for (int oc = 0; oc < g.outch; oc++) {
        float* dst = out.channel(oc);
        for (int oy = 0; oy < outh; oy++) {
            for (int ox = 0; ox < outw; ox++) {
                double sum = bias ? bias[oc] : 0.0;
                for (int ic = 0; ic < in.c; ic++) {
                    const float* src = in.channel(ic);
                    // Weights are laid out by output channel, then input channel, then row, then
                    // column.
                    const float* wk = weight + (static_cast<size_t>(oc) * in.c + ic) * k * k;
                    for (int ky = 0; ky < k; ky++) {
                        // Each tap is dilation input rows apart. With stride 1, pad 1 and dilation
                        // 2, output row 0 reads rows -1 (skipped), 1 and 3.
                        const int iy = oy * g.stride - g.pad + ky * g.dilation;
                        if (iy < 0 || iy >= in.h)
                            continue;
                        for (int kx = 0; kx < k; kx++) {
                            const int ix = ox * g.stride - g.pad + kx * g.dilation;
                            if (ix < 0 || ix >= in.w)
                                continue;
                            sum += static_cast<double>(wk[ky * k + kx]) * src[static_cast<size_t>(iy) * in.w + ix];
                        }
                    }
                }
                dst[static_cast<size_t>(oy) * outw + ox] = static_cast<float>(sum);
            }
        }
    }
    return 0;
}

namespace {

// W is float or uint16_t; each weight is turned into a float through weight_value. Output o reads
// the run of n weights starting at n*o, in the same channel, row, column order as the input.
template <typename W>
int innerproduct_ref_impl(const Mat& in, Mat& out, const W* weight, const float* bias, int outputs)
{
    out.create(outputs);
    if (out.empty())
        return -1;
    const size_t plane = static_cast<size_t>(in.w) * in.h;
    const size_t n = plane * in.c;
    for (int o = 0; o < outputs; o++) {
        const W* wo = weight + n * o;
        double sum = bias ? bias[o] : 0.0;
        // The input is read one channel at a time through channel(q), not as a single run, and the
        // weight index q*plane+i follows the same order.
        for (int q = 0; q < in.c; q++) {
            const float* src = in.channel(q);
            for (size_t i = 0; i < plane; i++)
                sum += static_cast<double>(weight_value(wo[q * plane + i])) * src[i];
        }
        out[o] = static_cast<float>(sum);
    }
    return 0;
}

} // namespace

int innerproduct_ref(const Mat& in, Mat& out, const float* weight, const float* bias, int outputs)
{
    return innerproduct_ref_impl(in, out, weight, bias, outputs);
}

int innerproduct_ref(const Mat& in, Mat& out, const uint16_t* weight, const float* bias, int outputs)
{
    return innerproduct_ref_impl(in, out, weight, bias, outputs);
}

// Returns false, leaving h untouched, when the float cannot be held: either at the first check on
// its magnitude bits or when rounding carries past the largest finite half.
bool half_from_float(float v, uint16_t& h)
{
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    // Moves the float's sign bit down to the half's sign position.
    const uint32_t sign = (b >> 16) & 0x8000u;
    const uint32_t a = b & 0x7fffffffu;
    if (a >= 0x7f800000u)
        return false;
    if (a < 0x38800000u) {
        // Below 2^-14: zero up to 2^-15 (the tie goes to zero's even
        // mantissa), the smallest normal half above.
        h = static_cast<uint16_t>(sign | (a > 0x38000000u ? 0x0400u : 0u));
        return true;
    }
    // Rebias the exponent (127 -> 15) and round 23 mantissa bits to 10,
    // ties to even; a carry moves into the exponent as it should.
    uint32_t r = a - 0x38000000u;
    // Adding 0x0fff plus the lowest kept bit before dropping 13 bits rounds to nearest, ties to
    // even. With the dropped bits exactly 0x1000, a kept bit of 0 gives 0x1fff (rounds down) and a
    // kept bit of 1 gives 0x2000 (rounds up).
    r = (r + 0x0fffu + ((r >> 13) & 1u)) >> 13;
    if (r >= 0x7c00u)
        return false;
    h = static_cast<uint16_t>(sign | r);
    return true;
}

// Clips the window to the plane. Max pooling starts at -FLT_MAX, so a window holding only -inf
// yields -FLT_MAX. Average pooling divides by the number of in-plane elements only, so padding is
// not counted: a 3x3 window at (-1,-1) covers 2x2 and divides by 4.
float pool_window(const float* plane, int w, int h, int x0, int y0, const PoolGeometry& g)
{
    const int ya = std::max(y0, 0);
    const int xa = std::max(x0, 0);
    const int yb = std::min(y0 + g.kernel, h);
    const int xb = std::min(x0 + g.kernel, w);
    float v = g.type == kPoolMax ? -FLT_MAX : 0.f;
    for (int y = ya; y < yb; y++)
        for (int x = xa; x < xb; x++) {
            const float s = plane[static_cast<size_t>(y) * w + x];
            v = g.type == kPoolMax ? std::max(v, s) : v + s;
        }
    if (g.type == kPoolAvg)
        v /= static_cast<float>((yb - ya) * (xb - xa));
    return v;
}

// Window origins are output index times stride minus pad, and may be negative; pool_window clips
// them.
int pooling_ref(const Mat& in, Mat& out, const PoolGeometry& g)
{
    const int outw = static_cast<int>(pool_out_size(in.w, g.kernel, g.stride, g.pad));
    const int outh = static_cast<int>(pool_out_size(in.h, g.kernel, g.stride, g.pad));
    out.create(outw, outh, in.c);
    if (out.empty())
        return -1;
    for (int q = 0; q < in.c; q++) {
        const float* src = in.channel(q);
        float* dst = out.channel(q);
        for (int oy = 0; oy < outh; oy++)
            for (int ox = 0; ox < outw; ox++)
                dst[static_cast<size_t>(oy) * outw + ox] =
                    pool_window(src, in.w, in.h, ox * g.stride - g.pad, oy * g.stride - g.pad, g);
    }
    return 0;
}

// Produces a 1-D blob of one value per channel. Kernel, stride and pad play no part. The average
// divides by w*h.
int pooling_global(const Mat& in, Mat& out, int type)
{
    out.create(in.c);
    if (out.empty())
        return -1;
    const size_t plane = static_cast<size_t>(in.w) * in.h;
    for (int q = 0; q < in.c; q++) {
        const float* src = in.channel(q);
        float v = type == kPoolMax ? -FLT_MAX : 0.f;
        for (size_t i = 0; i < plane; i++)
            v = type == kPoolMax ? std::max(v, src[i]) : v + src[i];
        out[q] = type == kPoolMax ? v : v / static_cast<float>(plane);
    }
    return 0;
}

// A slope_count of 1 shares one slope; otherwise the slope is indexed along the outermost axis, a
// count the PReLU layer's infer_shape checks.
int prelu_ref(const Mat& in, Mat& out, const float* slope, int slope_count)
{
    if (!create_like(out, in))
        return -1;
    // The slope follows the outermost axis: channel, row of a 2-D blob, element of a 1-D one.
    for (int q = 0; q < in.c; q++) {
        const float* src = in.channel(q);
        float* dst = out.channel(q);
        for (int y = 0; y < in.h; y++) {
            for (int x = 0; x < in.w; x++) {
                const int axis_index = in.dims == 3 ? q : (in.dims == 2 ? y : x);
                const float s = slope[slope_count > 1 ? axis_index : 0];
                const float v = src[static_cast<size_t>(y) * in.w + x];
                // Only values strictly below zero are scaled, so -0.f and NaN pass through
                // unchanged.
                dst[static_cast<size_t>(y) * in.w + x] = v < 0.f ? v * s : v;
            }
        }
    }
    return 0;
}

// axis must already be resolved to 0..dims-1, with the axes of a 3-D blob being channel, row,
// column. Each line along the axis is normalised by subtracting its max before exp, which keeps
// exp(0)=1 as the largest term so the sum cannot overflow.
int softmax_ref(const Mat& in, Mat& out, int axis)
{
    if (!create_like(out, in))
        return -1;
    // Element (q, y, x) sits at q * cstep + y * w + x; softmax runs along one of the three.
    const int extent[3] = {in.dims == 3 ? in.c : (in.dims == 2 ? in.h : in.w),
                           in.dims == 3 ? in.h : in.w, in.w};
    const int len = extent[axis];
    size_t stride = 1;
    // Distance between neighbours along the axis: cstep across channels, w across rows, 1 along a
    // row.
    if (in.dims == 3)
        stride = axis == 0 ? in.cstep : (axis == 1 ? static_cast<size_t>(in.w) : 1);
    else if (in.dims == 2)
        stride = axis == 0 ? static_cast<size_t>(in.w) : 1;
    const size_t total_planes = static_cast<size_t>(in.c);
    for (size_t q = 0; q < total_planes; q++) {
        for (int y = 0; y < in.h; y++) {
            for (int x = 0; x < in.w; x++) {
                // Visit each line once: from its first element along the axis.
                const bool first = in.dims == 3 ? (axis == 0 ? q == 0 : (axis == 1 ? y == 0 : x == 0))
                                                : (in.dims == 2 ? (axis == 0 ? y == 0 : x == 0) : x == 0);
                if (!first)
                    continue;
                // For a 2-D blob with axis 0, w=3 and h=2, lines start at x=0..2 of row 0, and
                // each line reads base and base+3.
                const size_t base = q * in.cstep + static_cast<size_t>(y) * in.w + x;
                float maxv = -FLT_MAX;
                for (int i = 0; i < len; i++)
                    maxv = std::max(maxv, in.data[base + i * stride]);
                float sum = 0.f;
                // The exponentials are written to out first and divided in a second pass once the
                // line's sum is known; in is never written.
                for (int i = 0; i < len; i++) {
                    const float e = std::exp(in.data[base + i * stride] - maxv);
                    out.data[base + i * stride] = e;
                    sum += e;
                }
                for (int i = 0; i < len; i++)
                    out.data[base + i * stride] /= sum;
            }
        }
    }
    return 0;
}

} // namespace kernel
} // namespace ncnn
