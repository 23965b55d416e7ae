// Fast kernels for 32-bit ARM with NEON, chosen when the build targets it.
#include "fast_internal.h"

#include <arm_neon.h>

#include <cmath>
#include <type_traits>
#include <vector>

namespace ncnn {
namespace kernel {
namespace neon {

#define ZV_NCNN_VEC_NEON 1
#define ZV_NCNN_VEC_COUNT 2
#include "gemm_kernels.inl"

} // namespace neon
} // namespace kernel
} // namespace ncnn
