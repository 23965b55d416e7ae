// Max pooling rows at stride 2 on x86 (SSE2, every x86-64): four outputs a
// step from the even and odd columns of eight inputs, the window's rows
// reduced as they are loaded.
#include "pooling_rows.h"

#include <emmintrin.h>

namespace ncnn {
namespace kernel {
namespace x86 {

namespace {

struct Step {
    // Four outputs from row[x] .. row[x + 8]: their windows' columns.
    template <int K, int R>
    static void run(const float* const* rows, int x, float* out)
    {
        __m128 a = _mm_loadu_ps(rows[0] + x);
        __m128 b = _mm_loadu_ps(rows[0] + x + 4);
        for (int r = 1; r < R; r++) {
            a = _mm_max_ps(a, _mm_loadu_ps(rows[r] + x));
            b = _mm_max_ps(b, _mm_loadu_ps(rows[r] + x + 4));
        }
        const __m128 even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        __m128 m = _mm_max_ps(even, odd);
        if (K == 3) {
            __m128 c = _mm_load_ss(rows[0] + x + 8);
            for (int r = 1; r < R; r++)
                c = _mm_max_ss(c, _mm_load_ss(rows[r] + x + 8));
            // The even columns one further on: row[x + 2], ..., row[x + 8].
            const __m128 next = _mm_shuffle_ps(even, _mm_shuffle_ps(b, c, _MM_SHUFFLE(0, 0, 2, 2)),
                                               _MM_SHUFFLE(2, 0, 2, 1));
            m = _mm_max_ps(m, next);
        }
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
