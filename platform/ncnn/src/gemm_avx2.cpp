// Fast kernels for x86-64 with AVX2 and FMA; only called after a CPU check.
#include "fast_internal.h"

#include <immintrin.h>

#include <cmath>
#include <type_traits>
#include <vector>

namespace ncnn {
namespace kernel {
namespace avx2 {

#define ZV_NCNN_VEC_BYTES 32
#define ZV_NCNN_VEC_COUNT 3
#define ZV_NCNN_VEC_PRELU 1
#define ZV_NCNN_PREFETCH_STEPS 64
#include "gemm_kernels.inl"

} // namespace avx2
} // namespace kernel
} // namespace ncnn
