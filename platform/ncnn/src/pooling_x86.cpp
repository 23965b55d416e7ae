// Max pooling rows at stride 2 on x86 (SSE2, every x86-64): four outputs a
// step from the even and odd columns of eight inputs, the window's rows
// reduced as they are loaded.
#include "pooling_rows.h"

#include <emmintrin.h>

#include <cfloat>

namespace ncnn {
namespace kernel {
namespace x86 {

namespace {

// The four windows in the reference's order: from -FLT_MAX, row by row, a
// column taken only when greater (max_ps(a, b) is a > b ? a : b).
template <int K, int R>
__m128 exact_step(const float* const* rows, int x)
{
    __m128 acc = _mm_set1_ps(-FLT_MAX);
    for (int r = 0; r < R; r++) {
        const __m128 a = _mm_loadu_ps(rows[r] + x);
        const __m128 b = _mm_loadu_ps(rows[r] + x + 4);
        const __m128 even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        acc = _mm_max_ps(even, acc);
        acc = _mm_max_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)), acc);
        if (K == 3) {
            const __m128 c = _mm_load_ss(rows[r] + x + 8);
            // The even columns one further on: row[x + 2], ..., row[x + 8].
            acc = _mm_max_ps(
                _mm_shuffle_ps(even, _mm_shuffle_ps(b, c, _MM_SHUFFLE(0, 0, 2, 2)), _MM_SHUFFLE(2, 0, 2, 1)), acc);
        }
    }
    return acc;
}

struct Step {
    // Four outputs from row[x] .. row[x + 8]: their windows' columns, the
    // window's rows reduced as they are loaded, each column and then each
    // window from -FLT_MAX taking only greater values. That gives the
    // reference's value in any order (a NaN is never taken) unless the
    // maximum is a zero, 0.f or -0.f, whichever comes first by rows: then
    // the four are redone in the reference's order.
    template <int K, int R>
    static void run(const float* const* rows, int x, float* out)
    {
        const __m128 lowest = _mm_set1_ps(-FLT_MAX);
        __m128 a = lowest, b = lowest, c = lowest;
        for (int r = 0; r < R; r++) {
            a = _mm_max_ps(_mm_loadu_ps(rows[r] + x), a);
            b = _mm_max_ps(_mm_loadu_ps(rows[r] + x + 4), b);
            if (K == 3)
                c = _mm_max_ss(_mm_load_ss(rows[r] + x + 8), c);
        }
        const __m128 even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        __m128 m = _mm_max_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)), even);
        if (K == 3) {
            // The even columns one further on: row[x + 2], ..., row[x + 8].
            const __m128 next = _mm_shuffle_ps(even, _mm_shuffle_ps(b, c, _MM_SHUFFLE(0, 0, 2, 2)),
                                               _MM_SHUFFLE(2, 0, 2, 1));
            m = _mm_max_ps(next, m);
        }
        if (_mm_movemask_ps(_mm_cmpeq_ps(m, _mm_setzero_ps())) != 0)
            m = exact_step<K, R>(rows, x);
        _mm_storeu_ps(out, m);
    }
};

} // namespace

int max_pool_row_s2(const float* const* rows, int nrows, int w, int kernel, float* out, int outw)
{
    return pooling_rows::max_row_s2<Step>(rows, nrows, w, kernel, out, outw);
}

} // namespace x86
} // namespace kernel
} // namespace ncnn
