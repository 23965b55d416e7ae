// Compute kernels of the layers: a reference path and a fast path each.
// Callers validate shapes first (Layer::infer_shape); the kernels create `out`
// and return 0, or -1 when memory runs out.
#ifndef ZV_NCNN_KERNELS_H
#define ZV_NCNN_KERNELS_H

#include "mat.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace ncnn {
namespace kernel {

// Creates m with the given dims (1, 2 or 3) and sizes; false when it stays empty.
inline bool create_blob(Mat& m, int dims, int w, int h, int c)
{
    if (dims == 3)
        m.create(w, h, c);
    else if (dims == 2)
        m.create(w, h);
    else
        m.create(w);
    return !m.empty();
}

struct ConvGeometry {
    int outch;
    int kernel;
    int dilation;
    int stride;
    int pad;
};

// Zero columns and rows read around the input where the sides differ
// (TFLite's SAME padding), with ConvGeometry::pad 0.
struct ConvBorder {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool uniform() const { return left == top && top == right && right == bottom; }
};

enum PoolType { kPoolMax = 0, kPoolAvg = 1 };

struct PoolGeometry {
    int type;
    int kernel;
    int stride;
    int pad;
};

// Output side length, or a value <= 0 when the window does not fit.
long long conv_out_size(long long in, int kernel, int dilation, int stride, int pad);
// Rounds up like Caffe: a last partial window counts unless it starts in the
// padding or past the input.
long long pool_out_size(long long in, int kernel, int stride, int pad);

// weight: [outch][inch][kernel][kernel]; bias may be null.
int convolution_ref(const Mat& in, Mat& out, const float* weight, const float* bias, const ConvGeometry& g);
// Weights reordered once for convolution_fast.
std::vector<float> pack_conv_weights(const float* weight, int outch, int per_output);
// Storage on 64-byte boundaries: a vector load from it never straddles two cache lines.
template <typename T>
struct CacheLineAllocator {
    using value_type = T;
    CacheLineAllocator() = default;
    template <typename U>
    CacheLineAllocator(const CacheLineAllocator<U>&)
    {
    }
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(64))); }
    void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t(64)); }
    template <typename U>
    bool operator==(const CacheLineAllocator<U>&) const
    {
        return true;
    }
    template <typename U>
    bool operator!=(const CacheLineAllocator<U>&) const
    {
        return false;
    }
};
using LaneWeights = std::vector<float, CacheLineAllocator<float>>;
// The weights transposed for convolution_fast's `lanes`: per_output rows of
// outch channels, each row padded with zeros to a multiple of 16.
LaneWeights transpose_conv_weights(const float* weight, int outch, int per_output);
// With prelu_slope, the output also goes through prelu_fast's operations
// (slope_count 1 or outch), applied while it is still in cache. With `add`,
// out must already have the output's shape and receives out + output, each
// sum rounded once after the output is (eltwise_sum_fast's values). `border`
// pads the input as a copy of it padded so would be, without the copy.
// `lanes` (transpose_conv_weights, or null) lets a stride-1 unpadded
// convolution with few output pixels put output channels in the vector lanes.
int convolution_fast(const Mat& in, Mat& out, const float* packed, const float* bias, const ConvGeometry& g,
                     const float* prelu_slope = nullptr, int slope_count = 0, bool add = false,
                     const ConvBorder& border = ConvBorder{}, const float* lanes = nullptr);

// Winograd F(2x2, 3x3): the same results as convolution_ref within rounding
// for the geometries it fits (3x3, stride 1, dilation 1, any padding), and
// the same bits on every instruction set. prelu_slope as for convolution_fast.
bool winograd_fits(const ConvGeometry& g);
// Where the convolution layer takes it: enough channels both ways, and
// enough 2x2 blocks of outputs, that the products saved outweigh the
// transforms and the cache the larger weights take (O-Net's 21x21 second
// layer, not its 8x8 third).
bool winograd_pays(const ConvGeometry& g, int inch, int outw, int outh);
// weight as for convolution_ref, transformed once for convolution_winograd.
std::vector<float> winograd_transform_weights(const float* weight, int outch, int inch);
int convolution_winograd(const Mat& in, Mat& out, const float* transformed, const float* bias, const ConvGeometry& g,
                         const float* prelu_slope = nullptr, int slope_count = 0);

// weight: [outputs][c * h * w], the input flattened in (c, h, w) order.
int innerproduct_ref(const Mat& in, Mat& out, const float* weight, const float* bias, int outputs);
int innerproduct_fast(const Mat& in, Mat& out, const float* weight, const float* bias, int outputs);

// Weights held as half-precision bits (IEEE binary16). Only zeros and
// normal halves are stored: 32-bit NEON flushes subnormal inputs to zero,
// and without them the widening below is exact on every set.
//
// h = the stored half nearest to v: ties to even, and below the smallest
// normal half (2^-14) the nearer of zero and that half. False when v is not
// finite or rounds past the largest half (65504).
bool half_from_float(float v, uint16_t& h);

// The float a stored half holds, exactly.
inline float half_to_float(uint16_t h)
{
    const uint32_t mag = h & 0x7fffu;
    const uint32_t bits = (static_cast<uint32_t>(h & 0x8000u) << 16) | (mag ? (mag << 13) + 0x38000000u : 0u);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// A stored weight's value, float or half, for kernels written once for both.
inline float weight_value(float w)
{
    return w;
}

inline float weight_value(uint16_t h)
{
    return half_to_float(h);
}

// As above with the weights as stored halves: the products and sums are
// those of the widened weights in the float kernels' order.
int innerproduct_ref(const Mat& in, Mat& out, const uint16_t* weight, const float* bias, int outputs);
int innerproduct_fast(const Mat& in, Mat& out, const uint16_t* weight, const float* bias, int outputs);

// One pooled value of the window starting at (x0, y0) of a plane, which may
// reach into the padding: padding never contributes, and the average counts
// only real elements.
float pool_window(const float* plane, int w, int h, int x0, int y0, const PoolGeometry& g);
int pooling_ref(const Mat& in, Mat& out, const PoolGeometry& g);
int pooling_fast(const Mat& in, Mat& out, const PoolGeometry& g);
// Whole-plane pooling to one value per channel (a 1-D Mat of c values).
int pooling_global(const Mat& in, Mat& out, int type);

// slope_count is 1 (shared) or the channel count.
int prelu_ref(const Mat& in, Mat& out, const float* slope, int slope_count);
int prelu_fast(const Mat& in, Mat& out, const float* slope, int slope_count);
// In place on a 3-D blob nobody else holds.
void prelu_inplace(Mat& blob, const float* slope, int slope_count);

// Instruction sets of the fast paths: AVX2 (with FMA) or AVX-512 is picked at
// run time on x86-64, NEON is built in for ARM targets that have it; generic
// is always there.
enum class Isa { kGeneric, kAvx2, kNeon, kAvx512 };
// The sets this machine can run, the best last.
std::vector<Isa> available_isas();
// Test hook: pins the fast paths to one set; false when the machine lacks it.
bool set_isa(Isa isa);
Isa active_isa();

// axis is already resolved to 0..dims-1.
int softmax_ref(const Mat& in, Mat& out, int axis);
// Plane-wise along the channels of a 3-D blob; other axes take the reference.
int softmax_fast(const Mat& in, Mat& out, int axis);

} // namespace kernel
} // namespace ncnn

#endif
