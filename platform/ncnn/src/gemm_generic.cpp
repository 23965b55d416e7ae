// Fast kernels for the baseline instruction set (SSE2 on x86-64, NEON on ARM).
#include "fast_internal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cmath>
#include <type_traits>
#include <vector>

namespace ncnn {
namespace kernel {
namespace generic {

#define ZV_NCNN_VEC_BYTES 16
#define ZV_NCNN_VEC_COUNT 2
#include "gemm_kernels.inl"

} // namespace generic
} // namespace kernel
} // namespace ncnn
