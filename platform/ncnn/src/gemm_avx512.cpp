// Fast kernels for x86-64 with AVX-512F; only called after a CPU check.
// Sixteen lanes a vector: a tile row of two vectors keeps the tails of the
// small cascade outputs short; 1x1 convolutions read straight from their
// planes take three, and so load a third fewer weights a sum.
#include "fast_internal.h"

#include <immintrin.h>

#include <cmath>
#include <type_traits>
#include <vector>

namespace ncnn {
namespace kernel {
namespace avx512 {

#define ZV_NCNN_VEC_BYTES 64
#define ZV_NCNN_VEC_COUNT 2
#define ZV_NCNN_DIRECT_VEC_COUNT 3
#define ZV_NCNN_VEC_MASKED 1
#define ZV_NCNN_TILE_PANELS 2
#define ZV_NCNN_VEC_PRELU 1
#define ZV_NCNN_PREFETCH_STEPS 64
#include "gemm_kernels.inl"

} // namespace avx512
} // namespace kernel
} // namespace ncnn
