// Kernels of the mobile-network layers: depthwise convolution, element-wise
// sum and the zero border of asymmetric padding. A reference path (plain
// loops, double accumulation) and a fast path each, as in kernels.h.
#ifndef ZV_NCNN_KERNELS_MOBILE_H
#define ZV_NCNN_KERNELS_MOBILE_H

#include "kernels.h"
#include "mat.h"

#include <cstddef>

namespace ncnn {
namespace kernel {

// One filter per channel; pads may differ per side (TFLite's SAME padding
// puts the odd pixel after).
struct DepthwiseGeometry {
    int kernel;
    int stride;
    int pad_left, pad_top, pad_right, pad_bottom;
};

// Output side of a window of `kernel` at `stride` over in + before + after,
// or a value <= 0 when the window does not fit.
long long padded_out_size(long long in, int kernel, int stride, int before, int after);

// Creates the output blob of a depthwise convolution; false when it stays empty.
bool create_depthwise_output(const Mat& in, Mat& out, const DepthwiseGeometry& g);
// weight: [channel][kernel][kernel]; bias may be null.
int depthwise_ref(const Mat& in, Mat& out, const float* weight, const float* bias, const DepthwiseGeometry& g);
// With prelu_slope, each channel then goes through prelu_fast's operations
// (slope_count 1 or the channel count) while it is still in cache.
int depthwise_fast(const Mat& in, Mat& out, const float* weight, const float* bias, const DepthwiseGeometry& g,
                   const float* prelu_slope = nullptr, int slope_count = 0);

// out = a + b, blobs of one shape.
int eltwise_sum_ref(const Mat& a, const Mat& b, Mat& out);
int eltwise_sum_fast(const Mat& a, const Mat& b, Mat& out);

// The plane walk of both sums; `sum(x, y, z, n)` adds n values.
template <typename PlaneSum>
int eltwise_planes(const Mat& a, const Mat& b, Mat& out, PlaneSum sum)
{
    if (!create_blob(out, a.dims, a.w, a.h, a.c))
        return -1;
    const size_t plane = static_cast<size_t>(a.w) * a.h;
    for (int q = 0; q < a.c; q++)
        sum(static_cast<const float*>(a.channel(q)), static_cast<const float*>(b.channel(q)),
            static_cast<float*>(out.channel(q)), plane);
    return 0;
}

// A 3-D copy of `in` with zero rows and columns around it.
int pad_blob(const Mat& in, Mat& out, int top, int bottom, int left, int right);

} // namespace kernel
} // namespace ncnn

#endif
