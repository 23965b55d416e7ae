// Vector rows of max pooling at stride 2 without padding (windows of 2 and
// 3, the cascade's), four outputs a step: the loop each instruction set's
// step shares.
#ifndef ZV_NCNN_POOLING_ROWS_H
#define ZV_NCNN_POOLING_ROWS_H

#include <algorithm>

namespace ncnn {
namespace kernel {

// out[ox] = max over the `nrows` rows of row[2 * ox] .. row[2 * ox + kernel - 1].
// Writes the leading outputs whose windows lie inside w (all but a partial
// last one) when there are at least four, and returns how many; 0 for other
// windows.
namespace x86 {
int max_pool_row_s2(const float* const* rows, int nrows, int w, int kernel, float* out, int outw);
}
namespace neon {
int max_pool_row_s2(const float* const* rows, int nrows, int w, int kernel, float* out, int outw);
}

namespace pooling_rows {

// Step::run<K, R>(rows, x, out) writes the four outputs whose windows start
// at columns x, x + 2, x + 4 and x + 6 of R rows (R fixed, so that the loads
// unroll; fewer than K only for the last, cut-short row of windows).
template <typename Step, int K, int R>
int row(const float* const* rows, int w, float* out, int outw)
{
    // The outputs whose windows lie inside the row; only the last can be cut short.
    const int whole = std::min(outw, (w - K) / 2 + 1);
    if (whole < 4)
        return 0;
    int ox = 0;
    for (; ox + 4 <= whole; ox += 4)
        Step::template run<K, R>(rows, 2 * ox, out + ox);
    // The last few again with the step before them: the same values rewritten.
    if (ox < whole)
        Step::template run<K, R>(rows, 2 * (whole - 4), out + whole - 4);
    return whole;
}

template <typename Step>
int max_row_s2(const float* const* rows, int nrows, int w, int kernel, float* out, int outw)
{
    switch (kernel * 4 + nrows) {
    case 3 * 4 + 3: return row<Step, 3, 3>(rows, w, out, outw);
    case 3 * 4 + 2: return row<Step, 3, 2>(rows, w, out, outw);
    case 3 * 4 + 1: return row<Step, 3, 1>(rows, w, out, outw);
    case 2 * 4 + 2: return row<Step, 2, 2>(rows, w, out, outw);
    case 2 * 4 + 1: return row<Step, 2, 1>(rows, w, out, outw);
    default: return 0;
    }
}

} // namespace pooling_rows
} // namespace kernel
} // namespace ncnn

#endif
