// Reference paths of the mobile-network layers: the definition the fast
// paths are tested against.
#include "kernels.h"
#include "kernels_mobile.h"

#include <cstring>

namespace ncnn {
namespace kernel {

// Counts window positions over an axis padded by before and after, which may differ. For example,
// in=5, kernel=3, stride=2, pads 1 and 1 give span 5+2-3=4, so 4/2+1 = 3 outputs. A negative span
// (kernel wider than the padded axis) gives 0.
long long padded_out_size(long long in, int kernel, int stride, int before, int after)
{
    const long long span = in + before + after - kernel;
    if (span < 0)
        return 0;
    return span / stride + 1;
}

// Both sides take their own pads, so asymmetric padding changes each size independently. The
// channel count is the input's. A false result is what depthwise_ref reports as -1.
bool create_depthwise_output(const Mat& in, Mat& out, const DepthwiseGeometry& g)
{
    out.create(static_cast<int>(padded_out_size(in.w, g.kernel, g.stride, g.pad_left, g.pad_right)),
               static_cast<int>(padded_out_size(in.h, g.kernel, g.stride, g.pad_top, g.pad_bottom)), in.c);
    return !out.empty();
}

// Each channel q is convolved only with its own k*k weights, stored channel by channel and then
// row by row. bias may be null. Taps falling outside the input are skipped, which amounts to zero
// padding. Sums are kept in double and rounded to float once per output.
int depthwise_ref(const Mat& in, Mat& out, const float* weight, const float* bias, const DepthwiseGeometry& g)
{
    if (!create_depthwise_output(in, out, g))
        return -1;
    const int outw = out.w, outh = out.h;
    const int k = g.kernel;
    for (int q = 0; q < in.c; q++) {
        const float* src = in.channel(q);
        const float* wk = weight + static_cast<size_t>(q) * k * k;
        float* dst = out.channel(q);
        for (int oy = 0; oy < outh; oy++) {
            for (int ox = 0; ox < outw; ox++) {
                double sum = bias ? bias[q] : 0.0;
                for (int ky = 0; ky < k; ky++) {
                    // Output row times stride, minus the top pad, plus the tap: with stride 2 and
                    // pad_top 1, oy=0 and ky=0 give iy=-1, which is skipped.
                    const int iy = oy * g.stride - g.pad_top + ky;
                    if (iy < 0 || iy >= in.h)
                        continue;
                    for (int kx = 0; kx < k; kx++) {
                        const int ix = ox * g.stride - g.pad_left + kx;
                        if (ix >= 0 && ix < in.w)
                            sum += static_cast<double>(wk[ky * k + kx]) * src[static_cast<size_t>(iy) * in.w + ix];
                    }
                }
                dst[static_cast<size_t>(oy) * outw + ox] = static_cast<float>(sum);
            }
        }
    }
    return 0;
}

// The lambda gets matching runs of n floats from the two operands and adds them through double
// before rounding to float.
int eltwise_sum_ref(const Mat& a, const Mat& b, Mat& out)
{
    return eltwise_planes(a, b, out, [](const float* x, const float* y, float* z, size_t n) {
        for (size_t i = 0; i < n; i++)
            z[i] = static_cast<float>(static_cast<double>(x[i]) + y[i]);
    });
}

// Builds a zero-filled copy enlarged by the four pads. Input row y lands at row y+top, starting at
// column left. For example, a 4x3 input with top 1, bottom 1, left 2 and right 0 gives a 6x5
// output whose first input row starts at row 1, column 2.
int pad_blob(const Mat& in, Mat& out, int top, int bottom, int left, int right)
{
    const int w = in.w + left + right;
    const int h = in.h + top + bottom;
    out.create(w, h, in.c);
    if (out.empty())
        return -1;
    // Only the interior rows are copied below, so this fill is what makes the border zero.
    out.fill(0.f);
    for (int q = 0; q < in.c; q++) {
        const float* src = in.channel(q);
        float* dst = out.channel(q);
        for (int y = 0; y < in.h; y++)
            std::memcpy(dst + static_cast<size_t>(y + top) * w + left, src + static_cast<size_t>(y) * in.w,
                        static_cast<size_t>(in.w) * sizeof(float));
    }
    return 0;
}

} // namespace kernel
} // namespace ncnn
