// The column stage of max pooling with stride 2 on x86 (SSE2, every x86-64):
// four outputs a step from the even and odd elements of eight inputs.
#include "kernels_x86.h"

#include <emmintrin.h>

namespace ncnn {
namespace kernel {
namespace x86 {

int max_pool_columns_s2(const float* col, int w, int kernel, float* out, int outw)
{
    if (kernel != 2 && kernel != 3)
        return 0;
    // Four outputs read up to col[2 * ox + 8] with a window of 3, col[2 * ox + 7] with 2.
    const int reach = kernel == 3 ? 9 : 8;
    int ox = 0;
    for (; ox + 4 <= outw && 2 * ox + reach <= w; ox += 4) {
        const __m128 a = _mm_loadu_ps(col + 2 * ox);
        const __m128 b = _mm_loadu_ps(col + 2 * ox + 4);
        const __m128 even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        __m128 m = _mm_max_ps(even, odd);
        if (kernel == 3) {
            const __m128 c = _mm_load_ss(col + 2 * ox + 8);
            // The even elements one further on: col[2 * ox + 2], ..., col[2 * ox + 8].
            const __m128 next = _mm_shuffle_ps(even, _mm_shuffle_ps(b, c, _MM_SHUFFLE(0, 0, 2, 2)),
                                               _MM_SHUFFLE(2, 0, 2, 1));
            m = _mm_max_ps(m, next);
        }
        _mm_storeu_ps(out + ox, m);
    }
    return ox;
}

} // namespace x86
} // namespace kernel
} // namespace ncnn
