// Fast pooling. Max pooling at stride 2 without padding (the cascade's
// windows of 2 and 3) produces each output row straight from its input rows;
// other windows reduce the rows of each window first (contiguous, so they
// vectorise), then each output reduces its columns of that row.
#include "fast_internal.h"
#include "pooling_rows.h"
#if defined(ZV_NCNN_HAVE_AVX2)
#include "kernels_x86.h"
#endif

#include <algorithm>
#include <cfloat>
#include <cstring>

namespace ncnn {
namespace kernel {

namespace {

// acc[x] = max(acc[x], row[x]) or acc[x] += row[x]: the fast pooling's row
// reduction. The generic loops vectorise on x86.
void reduce_rows(bool is_max, float* acc, const float* row, size_t n)
{
#if defined(ZV_NCNN_HAVE_NEON)
    if (active_isa() == Isa::kNeon)
        return neon::reduce_rows(is_max, acc, row, n);
#endif
    if (is_max) {
        for (size_t x = 0; x < n; x++)
            acc[x] = std::max(acc[x], row[x]);
    } else {
        for (size_t x = 0; x < n; x++)
            acc[x] += row[x];
    }
}

// The leading outputs of one row of max pooling at stride 2 (see
// pooling_rows.h); returns how many it wrote.
using MaxRowS2 = int (*)(const float* const* rows, int nrows, int w, int kernel, float* out, int outw);

MaxRowS2 max_row_s2()
{
#if defined(ZV_NCNN_HAVE_AVX2)
    return x86::max_pool_row_s2;
#elif defined(ZV_NCNN_HAVE_NEON)
    if (active_isa() == Isa::kNeon)
        return neon::max_pool_row_s2;
#endif
    return nullptr;
}

void max_pool_s2(const Mat& in, Mat& out, int kernel)
{
#if defined(ZV_NCNN_HAVE_AVX2)
    if (active_isa() == Isa::kAvx512)
        return avx512::max_pool_s2(in, out, kernel);
#endif
    const MaxRowS2 vector_row = max_row_s2();
    for (int q = 0; q < in.c; q++) {
        const float* src = in.channel(q);
        float* dst = out.channel(q);
        for (int oy = 0; oy < out.h; oy++) {
            // Without padding every window starts inside; the last may be cut short.
            const int nrows = std::min(kernel, in.h - 2 * oy);
            const float* rows[3];
            for (int r = 0; r < nrows; r++)
                rows[r] = src + static_cast<size_t>(2 * oy + r) * in.w;
            float* drow = dst + static_cast<size_t>(oy) * out.w;
            int ox = vector_row ? vector_row(rows, nrows, in.w, kernel, drow, out.w) : 0;
            for (; ox < out.w; ox++) {
                const int xa = 2 * ox;
                const int xb = std::min(xa + kernel, in.w);
                // As the reference: a NaN is never taken, nor -inf.
                float v = -FLT_MAX;
                for (int r = 0; r < nrows; r++)
                    for (int x = xa; x < xb; x++)
                        v = std::max(v, rows[r][x]);
                drow[ox] = v;
            }
        }
    }
}

} // namespace

int pooling_fast(const Mat& in, Mat& out, const PoolGeometry& g)
{
    const int outw = static_cast<int>(pool_out_size(in.w, g.kernel, g.stride, g.pad));
    const int outh = static_cast<int>(pool_out_size(in.h, g.kernel, g.stride, g.pad));
    out.create(outw, outh, in.c);
    if (out.empty())
        return -1;
    const bool is_max = g.type == kPoolMax;
    if (is_max && g.stride == 2 && g.pad == 0 && (g.kernel == 2 || g.kernel == 3)) {
        max_pool_s2(in, out, g.kernel);
        return 0;
    }
    AlignedFloats column(static_cast<size_t>(in.w));
    if (!column)
        return -1;
    float* col = column.get();
    for (int q = 0; q < in.c; q++) {
        const float* src = in.channel(q);
        float* dst = out.channel(q);
        int last_ya = -1;
        int last_yb = -1;
        for (int oy = 0; oy < outh; oy++) {
            float* drow = dst + static_cast<size_t>(oy) * outw;
            const int y0 = oy * g.stride - g.pad;
            const int ya = std::max(y0, 0);
            const int yb = std::min(y0 + g.kernel, in.h);
            // Windows clipped to the same rows give the same output row.
            if (ya == last_ya && yb == last_yb) {
                std::memcpy(drow, drow - outw, static_cast<size_t>(outw) * sizeof(float));
                continue;
            }
            last_ya = ya;
            last_yb = yb;
            // Reduce the window's rows first (contiguous, vectorises), then
            // each output reduces its columns of that row.
            const float* r0 = src + static_cast<size_t>(ya) * in.w;
            std::copy(r0, r0 + in.w, col);
            for (int y = ya + 1; y < yb; y++) {
                const float* r = src + static_cast<size_t>(y) * in.w;
                reduce_rows(is_max, col, r, static_cast<size_t>(in.w));
            }
            int last_xa = -1;
            int last_xb = -1;
            float last_v = 0.f;
            for (int ox = 0; ox < outw; ox++) {
                const int x0 = ox * g.stride - g.pad;
                const int xa = std::max(x0, 0);
                const int xb = std::min(x0 + g.kernel, in.w);
                if (xa != last_xa || xb != last_xb) {
                    float v = col[xa];
                    for (int x = xa + 1; x < xb; x++)
                        v = is_max ? std::max(v, col[x]) : v + col[x];
                    last_v = is_max ? v : v / static_cast<float>((yb - ya) * (xb - xa));
                    last_xa = xa;
                    last_xb = xb;
                }
                drow[ox] = last_v;
            }
        }
    }
    return 0;
}

} // namespace kernel
} // namespace ncnn
