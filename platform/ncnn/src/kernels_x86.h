// Kernels of the fast pooling and depthwise paths for x86-64 with AVX-512F,
// only called after a CPU check. (The SSE2 pooling rows: pooling_rows.h.)
#ifndef ZV_NCNN_KERNELS_X86_H
#define ZV_NCNN_KERNELS_X86_H

#include "kernels_mobile.h"

namespace ncnn {
namespace kernel {
namespace avx512 {

// Max pooling at stride 2 without padding for windows of 2 or 3 into the
// created `out`, partial last windows included.
void max_pool_s2(const Mat& in, Mat& out, int kernel);
// A 3x3 depthwise convolution at stride 1 or 2 into the created `out`,
// straight from the input planes; weight and bias as for depthwise_ref.
// With slope (1 or in.c of them), each output goes through PReLU before it
// is stored, with prelu_span's arithmetic. -1 when out of memory.
int depthwise3x3(const Mat& in, Mat& out, const float* weight, const float* bias, const DepthwiseGeometry& g,
                 const float* slope, int slope_count);
// Stride 1 with the output the input's size (the pads of each axis add up
// to 2) on narrow planes: each channel as one run of w * h outputs, so short
// rows do not leave most of each vector empty, and no copy.
bool depthwise3x3_flat_fits(const Mat& in, const DepthwiseGeometry& g);
void depthwise3x3_flat(const Mat& in, Mat& out, const float* weight, const float* bias, const DepthwiseGeometry& g,
                       const float* slope, int slope_count);
// out[i] = a[i] + b[i], i < n.
void add_planes(const float* a, const float* b, float* out, size_t n);

} // namespace avx512
} // namespace kernel
} // namespace ncnn

#endif
