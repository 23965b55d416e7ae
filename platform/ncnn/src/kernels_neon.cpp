// Element-wise loops of the fast pooling, PReLU, depthwise and sum paths, NEON.
#include "fast_internal.h"
#include "pooling_rows.h"

#include <arm_neon.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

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

namespace {

// The four windows in the reference's order: from -FLT_MAX, row by row, a
// column taken only when greater (vmaxq would take a NaN).
template <int K, int R>
float32x4_t exact_step(const float* const* rows, int x)
{
    float32x4_t acc = vdupq_n_f32(-FLT_MAX);
    auto take = [&](float32x4_t v) { acc = vbslq_f32(vcgtq_f32(v, acc), v, acc); };
    for (int r = 0; r < R; r++) {
        // vld2q splits the eight columns into even and odd ones.
        const float32x4x2_t v = vld2q_f32(rows[r] + x);
        take(v.val[0]);
        take(v.val[1]);
        // The even columns one further on: row[x + 2], ..., row[x + 8].
        if (K == 3)
            take(vextq_f32(v.val[0], vdupq_n_f32(rows[r][x + 8]), 1));
    }
    return acc;
}

struct Step {
    // Four outputs of max pooling at stride 2 from row[x] .. row[x + 8], the
    // window's rows reduced first. That order gives the reference's value
    // unless a NaN comes out, the window holds only -inf (the reference
    // gives -FLT_MAX) or the maximum is a zero (0.f or -0.f, whichever comes
    // first by rows): then the four are redone exactly.
    template <int K, int R>
    static void run(const float* const* rows, int x, float* out)
    {
        float32x4x2_t v = vld2q_f32(rows[0] + x);
        for (int r = 1; r < R; r++) {
            const float32x4x2_t u = vld2q_f32(rows[r] + x);
            v.val[0] = vmaxq_f32(v.val[0], u.val[0]);
            v.val[1] = vmaxq_f32(v.val[1], u.val[1]);
        }
        float32x4_t m = vmaxq_f32(v.val[0], v.val[1]);
        if (K == 3) {
            float32x4_t last = vdupq_n_f32(rows[0][x + 8]);
            for (int r = 1; r < R; r++)
                last = vmaxq_f32(last, vdupq_n_f32(rows[r][x + 8]));
            m = vmaxq_f32(m, vextq_f32(v.val[0], last, 1));
        }
        // Lanes that are a number, not zero, and at least -FLT_MAX.
        const uint32x4_t plain = vandq_u32(vandq_u32(vceqq_f32(m, m), vmvnq_u32(vceqq_f32(m, vdupq_n_f32(0.f)))),
                                           vcgeq_f32(m, vdupq_n_f32(-FLT_MAX)));
        uint32x2_t all = vand_u32(vget_low_u32(plain), vget_high_u32(plain));
        all = vpmin_u32(all, all);
        if (vget_lane_u32(all, 0) == 0)
            m = exact_step<K, R>(rows, x);
        vst1q_f32(out, m);
    }
};

} // namespace

int max_pool_row_s2(const float* const* rows, int nrows, int w, int kernel, float* out, int outw)
{
    return pooling_rows::max_row_s2<Step>(rows, nrows, w, kernel, out, outw);
}

void prelu_plane(const float* src, float* dst, size_t n, float slope)
{
    const float32x4_t zero = vdupq_n_f32(0.f), s = vdupq_n_f32(slope);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        // Selects rather than vmaxq_f32 and vminq_f32, which order -0 below +0.
        const float32x4_t v = vld1q_f32(src + i);
        vst1q_f32(dst + i, vfmaq_f32(vbslq_f32(vcltq_f32(v, zero), zero, v), vbslq_f32(vcltq_f32(zero, v), zero, v), s));
    }
    for (; i < n; i++)
        dst[i] = std::max(src[i], 0.f) + std::min(src[i], 0.f) * slope;
}

void depthwise3x3_row(const float* const taps[9], const float* weight, float bias, float* out, int n)
{
    float32x4_t w[9];
    for (int i = 0; i < 9; i++)
        w[i] = vdupq_n_f32(weight[i]);
    int x = 0;
    // Four vectors side by side: each sum is a chain of nine dependent
    // multiply-adds, which an in-order core would otherwise wait out.
    for (; x + 16 <= n; x += 16) {
        float32x4_t acc[4];
        for (int j = 0; j < 4; j++)
            acc[j] = vdupq_n_f32(bias);
        for (int i = 0; i < 9; i++)
            for (int j = 0; j < 4; j++)
                acc[j] = vfmaq_f32(acc[j], vld1q_f32(taps[i] + x + 4 * j), w[i]);
        for (int j = 0; j < 4; j++)
            vst1q_f32(out + x + 4 * j, acc[j]);
    }
    for (; x + 4 <= n; x += 4) {
        float32x4_t acc = vdupq_n_f32(bias);
        for (int i = 0; i < 9; i++)
            acc = vfmaq_f32(acc, vld1q_f32(taps[i] + x), w[i]);
        vst1q_f32(out + x, acc);
    }
    for (; x < n; x++) {
        float acc = bias;
        for (int i = 0; i < 9; i++)
            acc = std::fma(taps[i][x], weight[i], acc);
        out[x] = acc;
    }
}

void add_planes(const float* a, const float* b, float* out, size_t n)
{
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        vst1q_f32(out + i, vaddq_f32(vld1q_f32(a + i), vld1q_f32(b + i)));
    for (; i < n; i++)
        out[i] = a[i] + b[i];
}

} // namespace neon
} // namespace kernel
} // namespace ncnn
