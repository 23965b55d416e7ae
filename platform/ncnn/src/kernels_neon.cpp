// Element-wise loops of the fast pooling and PReLU paths, NEON.
#include "fast_internal.h"

#include <arm_neon.h>

#include <algorithm>

namespace ncnn {
namespace kernel {
namespace neon {

void reduce_rows(bool is_max, float* acc, const float* row, size_t n)
{
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float32x4_t a = vld1q_f32(acc + i);
        const float32x4_t r = vld1q_f32(row + i);
        vst1q_f32(acc + i, is_max ? vmaxq_f32(a, r) : vaddq_f32(a, r));
    }
    for (; i < n; i++)
        acc[i] = is_max ? std::max(acc[i], row[i]) : acc[i] + row[i];
}

void prelu_plane(const float* src, float* dst, size_t n, float slope)
{
    const float32x4_t zero = vdupq_n_f32(0.f);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float32x4_t v = vld1q_f32(src + i);
        vst1q_f32(dst + i, vmlaq_n_f32(vmaxq_f32(v, zero), vminq_f32(v, zero), slope));
    }
    for (; i < n; i++)
        dst[i] = std::max(src[i], 0.f) + std::min(src[i], 0.f) * slope;
}

} // namespace neon
} // namespace kernel
} // namespace ncnn
