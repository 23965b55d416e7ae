// Fast pooling: the rows of each window are reduced first (contiguous, so
// they vectorise), then each output reduces its columns of that row.
#include "fast_internal.h"
#if defined(ZV_NCNN_HAVE_AVX2)
#include "kernels_x86.h"
#endif

#include <algorithm>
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

} // namespace

int pooling_fast(const Mat& in, Mat& out, const PoolGeometry& g)
{
    const int outw = static_cast<int>(pool_out_size(in.w, g.kernel, g.stride, g.pad));
    const int outh = static_cast<int>(pool_out_size(in.h, g.kernel, g.stride, g.pad));
    out.create(outw, outh, in.c);
    AlignedFloats column(static_cast<size_t>(in.w));
    if (out.empty() || !column)
        return -1;
    const bool is_max = g.type == kPoolMax;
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
            int ox = 0;
#if defined(ZV_NCNN_HAVE_AVX2)
            if (is_max && g.stride == 2 && g.pad == 0)
                ox = x86::max_pool_columns_s2(col, in.w, g.kernel, drow, outw);
#endif
            int last_xa = -1;
            int last_xb = -1;
            float last_v = 0.f;
            for (; ox < outw; ox++) {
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
