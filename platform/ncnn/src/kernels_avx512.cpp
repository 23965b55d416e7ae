// Pooling and depthwise rows for x86-64 with AVX-512F; only called after a
// CPU check. Masked loads read the ragged ends of rows without touching
// memory past them, so there are no scalar tails; they are much slower than
// plain loads here, so whole vector steps use plain ones.
#include "fast_internal.h"
#include "kernels_x86.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

// GCC 12's _mm512_undefined_ps initialises a variable from itself, which its
// own uninitialised-use warnings then report at every intrinsic using it.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace ncnn {
namespace kernel {
namespace avx512 {

namespace {

// Lanes i < count whose column base + i lies in [0, w).
inline __mmask16 columns(int base, int count, int w)
{
    const int lo = base < 0 ? -base : 0;
    const int hi = std::min(count, w - base);
    if (hi <= lo)
        return 0;
    return static_cast<__mmask16>(((1u << hi) - 1) & ~((1u << lo) - 1));
}

inline __m512i even_lanes()
{
    return _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
}

// [v[1], ..., v[15], next[0]]
inline __m512 shift_in(__m512 v, __m512 next)
{
    return _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(next), _mm512_castps_si512(v), 1));
}

} // namespace

namespace {

// Lanes i < 16 with i < n, n clamped to [0, 16].
inline __mmask16 first_lanes(int n)
{
    return n <= 0 ? 0 : n >= 16 ? 0xffff : static_cast<__mmask16>((1u << n) - 1);
}

// Sixteen outputs of max pooling at stride 2 from the columns x .. x + 32 of
// R rows, as the reference takes them: from -FLT_MAX, each window's values
// in row order, a value taken only when greater (NaN never is; of equal
// values, -0.f and 0.f, the first stays). tap1 and tap2 are the lanes whose
// window has its second and third column inside the row. With Plain, whole
// vectors are read (columns past the row only feed lanes left out);
// otherwise only the row's columns, for the end of the input's memory.
template <int K, int R, bool Plain>
inline __m512 max_pool_step(const float* row0, size_t stride, int x, int w, __mmask16 tap1, __mmask16 tap2)
{
    const __m512i even = even_lanes();
    const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
    __m512 acc = _mm512_set1_ps(-FLT_MAX);
    for (int r = 0; r < R; r++) {
        const float* p = row0 + r * stride + x;
        const __m512 lo = Plain ? _mm512_loadu_ps(p) : _mm512_maskz_loadu_ps(columns(x, 16, w), p);
        const __m512 hi = Plain ? _mm512_loadu_ps(p + 16) : _mm512_maskz_loadu_ps(columns(x + 16, 16, w), p + 16);
        const __m512 e = _mm512_permutex2var_ps(lo, even, hi);
        // max_ps(a, b) is a > b ? a : b.
        acc = _mm512_max_ps(e, acc);
        acc = _mm512_mask_max_ps(acc, tap1, _mm512_permutex2var_ps(lo, odd, hi), acc);
        if (K == 3) {
            const float next = Plain || x + 32 < w ? p[32] : 0.f;
            acc = _mm512_mask_max_ps(acc, tap2, shift_in(e, _mm512_set1_ps(next)), acc);
        }
    }
    return acc;
}

// The same sixteen outputs with the rows reduced first, column by column,
// then the columns of each window: fewer permutes. Each column and each
// window still starts from -FLT_MAX and takes only greater values, so NaN,
// -inf and ties of equal values give the reference's value; only which of
// 0.f and -0.f comes first can differ, and max_pool_row redoes the lanes
// that come out zero with max_pool_step.
template <int K, int R, bool Plain>
inline __m512 max_pool_step_columns(const float* row0, size_t stride, int x, int w, __mmask16 tap1, __mmask16 tap2)
{
    const __m512i even = even_lanes();
    const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
    const __m512 lowest = _mm512_set1_ps(-FLT_MAX);
    __m512 lo = lowest, hi = lowest, next = lowest;
    for (int r = 0; r < R; r++) {
        const float* p = row0 + r * stride + x;
        lo = _mm512_max_ps(Plain ? _mm512_loadu_ps(p) : _mm512_maskz_loadu_ps(columns(x, 16, w), p), lo);
        hi = _mm512_max_ps(Plain ? _mm512_loadu_ps(p + 16) : _mm512_maskz_loadu_ps(columns(x + 16, 16, w), p + 16),
                           hi);
        if (K == 3)
            next = _mm512_max_ps(_mm512_set1_ps(Plain || x + 32 < w ? p[32] : 0.f), next);
    }
    const __m512 e = _mm512_permutex2var_ps(lo, even, hi);
    __m512 acc = _mm512_mask_max_ps(e, tap1, _mm512_permutex2var_ps(lo, odd, hi), e);
    if (K == 3)
        acc = _mm512_mask_max_ps(acc, tap2, shift_in(e, next), acc);
    return acc;
}

// One row of max pooling at stride 2 from its R rows (R <= K, fewer only
// for the last, cut-short row of windows); `end`: the end of the input's memory.
template <int K, int R>
void max_pool_row(const float* row0, size_t stride, int w, float* out, int outw, const float* end)
{
    for (int ox = 0; ox < outw; ox += 16) {
        const int x = 2 * ox;
        const int n = std::min(16, outw - ox);
        // Window i's second column x + 2i + 1 and third x + 2i + 2 lie inside while below w.
        const __mmask16 tap1 = first_lanes((w - x) / 2), tap2 = first_lanes((w - x - 1) / 2);
        const bool plain = row0 + (R - 1) * stride + x + 33 <= end;
        __m512 m = plain ? max_pool_step_columns<K, R, true>(row0, stride, x, w, tap1, tap2)
                         : max_pool_step_columns<K, R, false>(row0, stride, x, w, tap1, tap2);
        const __mmask16 zero = _mm512_cmp_ps_mask(m, _mm512_setzero_ps(), _CMP_EQ_OQ) & first_lanes(n);
        if (zero) {
            const __m512 exact = plain ? max_pool_step<K, R, true>(row0, stride, x, w, tap1, tap2)
                                       : max_pool_step<K, R, false>(row0, stride, x, w, tap1, tap2);
            m = _mm512_mask_mov_ps(m, zero, exact);
        }
        if (n == 16)
            _mm512_storeu_ps(out + ox, m);
        else
            _mm512_mask_storeu_ps(out + ox, first_lanes(n), m);
    }
}

template <int K>
void max_pool_plane(const float* src, int w, int h, float* dst, int outw, int outh, const float* end)
{
    const size_t stride = static_cast<size_t>(w);
    for (int oy = 0; oy < outh; oy++) {
        const float* row0 = src + 2 * oy * stride;
        float* out = dst + static_cast<size_t>(oy) * outw;
        // A fixed count of rows keeps the loads unrolled.
        const int rows = std::min(K, h - 2 * oy);
        if (rows == K)
            max_pool_row<K, K>(row0, stride, w, out, outw, end);
        else if (rows == 2)
            max_pool_row<K, 2>(row0, stride, w, out, outw, end);
        else
            max_pool_row<K, 1>(row0, stride, w, out, outw, end);
    }
}

// PReLU as avx512::prelu_span computes it: max part + min part * slope, fused.
inline __m512 prelu(__m512 v, __m512 slope)
{
    const __m512 zero = _mm512_setzero_ps();
    const __m512 pos = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, zero, _CMP_NLT_UQ), v);
    const __m512 neg = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(zero, v, _CMP_NLT_UQ), v);
    return _mm512_fmadd_ps(neg, slope, pos);
}

// One channel's filter: the nine taps, bias and PReLU slope as vectors.
struct DepthwiseFilter {
    __m512 w[9];
    __m512 bias;
    __m512 slope;
    __m512 limit;  // prelu_limit(slope)
    int activate;  // 0: none, 1: PReLU, 2: PReLU of a finite slope (prelu_below)
};

inline __m512 activate(const DepthwiseFilter& f, __m512 v)
{
    if (f.activate == 2)
        return prelu_below(v, f.slope, f.limit);
    return f.activate ? prelu(v, f.slope) : v;
}

// Sixteen outputs of G groups of R rows of a 3x3 depthwise convolution at
// stride S; group j's outputs are the rows j * R .. j * R + R - 1 from `out`
// and read the (R - 1) * S + 3 input rows from rows[j * ((R - 1) * S + 3)]
// (a padding row is a zero row). Each input row is loaded once for every
// output row of its group using it. Every sum is one chain of fused
// multiply-adds, and an input row feeds at most three of them: the groups
// step through their rows side by side so that enough chains are in flight
// to hide the latency. The outputs read the columns c .. c + 15 * S + 2 of
// each row; Edge blocks, which reach past a side of the row, load through
// `m` (the lanes inside the row: at stride 1 per tap, at stride 2 of the
// columns from c, from c + 16, and lane 0 of c + 32) and store the lanes
// of `store`.
template <int S, int R, int G, bool Edge>
inline void depthwise3x3_block(const float* const* rows, int c, const __mmask16 m[3], const DepthwiseFilter& f,
                               float* out, size_t outw, __mmask16 store)
{
    constexpr int kIn = (R - 1) * S + 3;
    __m512 acc[G][R];
#pragma GCC unroll 32
    for (int j = 0; j < G; j++)
#pragma GCC unroll 32
        for (int r = 0; r < R; r++)
            acc[j][r] = f.bias;
#pragma GCC unroll 32
    for (int i = 0; i < kIn; i++) {
#pragma GCC unroll 32
        for (int j = 0; j < G; j++) {
            const float* p = rows[j * kIn + i] + c;
            __m512 t[3];
            if (S == 1) {
                // Columns 16 and 17 shift in behind the first sixteen.
                t[0] = Edge ? _mm512_maskz_loadu_ps(m[0], p) : _mm512_loadu_ps(p);
                __m512 next;
                if (Edge) {
                    next = _mm512_maskz_loadu_ps(m[1], p + 16);
                } else {
                    double pair;
                    __builtin_memcpy(&pair, p + 16, sizeof pair);
                    next = _mm512_castpd_ps(_mm512_set1_pd(pair));
                }
                t[1] = shift_in(t[0], next);
                t[2] = _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(next), _mm512_castps_si512(t[0]), 2));
            } else {
                // The even columns are tap 0, the odd ones tap 1, the even
                // ones shifted by a window tap 2.
                const __m512 lo = Edge ? _mm512_maskz_loadu_ps(m[0], p) : _mm512_loadu_ps(p);
                const __m512 hi = Edge ? _mm512_maskz_loadu_ps(m[1], p + 16) : _mm512_loadu_ps(p + 16);
                const __m512i even = even_lanes();
                t[0] = _mm512_permutex2var_ps(lo, even, hi);
                t[1] = _mm512_permutex2var_ps(lo, _mm512_add_epi32(even, _mm512_set1_epi32(1)), hi);
                t[2] = shift_in(t[0], Edge ? _mm512_maskz_loadu_ps(m[2], p + 32) : _mm512_set1_ps(p[32]));
            }
            // Keeps each tap in a register: GCC otherwise reloads it for
            // every output row it feeds, and the loads become the bottleneck.
            asm("" : "+v"(t[0]), "+v"(t[1]), "+v"(t[2]));
#pragma GCC unroll 32
            for (int r = 0; r < R; r++) {
                const int ky = i - r * S;
                if (ky < 0 || ky > 2)
                    continue;
#pragma GCC unroll 32
                for (int kx = 0; kx < 3; kx++)
                    acc[j][r] = _mm512_fmadd_ps(t[kx], f.w[ky * 3 + kx], acc[j][r]);
            }
        }
    }
#pragma GCC unroll 32
    for (int j = 0; j < G; j++)
#pragma GCC unroll 32
        for (int r = 0; r < R; r++) {
            const __m512 v = activate(f, acc[j][r]);
            float* o = out + static_cast<size_t>(j * R + r) * outw;
            if (Edge)
                _mm512_mask_storeu_ps(o, store, v);
            else
                _mm512_storeu_ps(o, v);
        }
}

// G * R output rows from `oy` of one channel, sixteen columns a step.
template <int S, int R, int G>
void depthwise3x3_rows(const float* src, const float* zero, int w, int h, const DepthwiseGeometry& g,
                       const DepthwiseFilter& f, float* dst, int outw, int oy)
{
    constexpr int kIn = (R - 1) * S + 3;
    const float* rows[G * kIn];
    for (int j = 0; j < G; j++)
        for (int i = 0; i < kIn; i++) {
            const int iy = (oy + j * R) * S - g.pad_top + i;
            rows[j * kIn + i] = iy >= 0 && iy < h ? src + static_cast<size_t>(iy) * w : zero;
        }
    float* out = dst + static_cast<size_t>(oy) * outw;
    for (int ox = 0; ox < outw; ox += 16) {
        const int c = S * ox - g.pad_left;
        const int n = std::min(16, outw - ox);
        if (n == 16 && c >= 0 && c + 15 * S + 2 < w) {
            depthwise3x3_block<S, R, G, false>(rows, c, nullptr, f, out + ox, outw, 0);
            continue;
        }
        __mmask16 m[3];
        if (S == 1) {
            m[0] = columns(c, 16, w);
            m[1] = columns(c + 16, 2, w);
        } else {
            m[0] = columns(c, 16, w);
            m[1] = columns(c + 16, 16, w);
            m[2] = columns(c + 32, 1, w);
        }
        depthwise3x3_block<S, R, G, true>(rows, c, m, f, out + ox, outw, static_cast<__mmask16>((1u << n) - 1));
    }
}

// Eight rows a pass as two groups of four; fewer at the bottom, still in
// two groups while there are two rows.
template <int S>
void depthwise3x3_plane(const float* src, const float* zero, int w, int h, const DepthwiseGeometry& g,
                        const DepthwiseFilter& f, float* dst, int outw, int outh)
{
    int oy = 0;
    for (; oy + 8 <= outh; oy += 8)
        depthwise3x3_rows<S, 4, 2>(src, zero, w, h, g, f, dst, outw, oy);
    switch (outh - oy) {
    case 7: depthwise3x3_rows<S, 1, 1>(src, zero, w, h, g, f, dst, outw, oy++); // fall through
    case 6: depthwise3x3_rows<S, 3, 2>(src, zero, w, h, g, f, dst, outw, oy); break;
    case 5: depthwise3x3_rows<S, 1, 1>(src, zero, w, h, g, f, dst, outw, oy++); // fall through
    case 4: depthwise3x3_rows<S, 2, 2>(src, zero, w, h, g, f, dst, outw, oy); break;
    case 3: depthwise3x3_rows<S, 1, 1>(src, zero, w, h, g, f, dst, outw, oy++); // fall through
    case 2: depthwise3x3_rows<S, 1, 2>(src, zero, w, h, g, f, dst, outw, oy); break;
    case 1: depthwise3x3_rows<S, 1, 1>(src, zero, w, h, g, f, dst, outw, oy); break;
    default: break;
    }
}

// B chunks of sixteen outputs of the flat run from chunk c: tap t reads the
// plane at the output's index + offset[t]; masks[9 * c + t] keeps the lanes
// whose tap lies inside the plane (the others are padding). Safe chunks
// load whole vectors and zero those lanes; the others load through the mask
// and store only the first `count` lanes of the last chunk.
template <int B, bool Safe>
inline void depthwise3x3_flat_chunks(const float* src, const int offset[9], const __mmask16* masks,
                                     const DepthwiseFilter& f, float* out, int c, int count = 16)
{
    __m512 acc[B];
    for (int j = 0; j < B; j++)
        acc[j] = f.bias;
    for (int t = 0; t < 9; t++) {
        for (int j = 0; j < B; j++) {
            const float* p = src + 16 * (c + j) + offset[t];
            const __mmask16 m = masks[9 * (c + j) + t];
            const __m512 v = Safe ? _mm512_maskz_mov_ps(m, _mm512_loadu_ps(p)) : _mm512_maskz_loadu_ps(m, p);
            acc[j] = _mm512_fmadd_ps(v, f.w[t], acc[j]);
        }
    }
    for (int j = 0; j < B; j++) {
        const __m512 v = activate(f, acc[j]);
        if (count == 16 || j < B - 1)
            _mm512_storeu_ps(out + 16 * (c + j), v);
        else
            _mm512_mask_storeu_ps(out + 16 * (c + j), static_cast<__mmask16>((1u << count) - 1), v);
    }
}

// Stride 2 onto planes at most 8 wide from rows at most 16 wide: two output
// rows a vector, lanes [0, ow) the one and [ow, 2 ow) the next, so that the
// pair stores as one run. Per tap column a permute picks each lane's input
// column out of the two input rows (2 apart) and zeroes the padding.
struct PairLanes {
    __m512i idx[3];
    __mmask16 valid[3];
    __mmask16 one_row, two_rows;
};

PairLanes pair_lanes(int w, int outw, int pad_left)
{
    PairLanes l;
    for (int kx = 0; kx < 3; kx++) {
        alignas(64) int idx[16] = {};
        unsigned valid = 0;
        for (int i = 0; i < 2 * outw; i++) {
            const int x = 2 * (i % outw) + kx - pad_left;
            if (x < 0 || x >= w)
                continue;
            idx[i] = (i < outw ? 0 : 16) + x;
            valid |= 1u << i;
        }
        l.idx[kx] = _mm512_load_si512(idx);
        l.valid[kx] = static_cast<__mmask16>(valid);
    }
    l.one_row = first_lanes(outw);
    l.two_rows = first_lanes(2 * outw);
    return l;
}

DepthwiseFilter depthwise_filter(const float* weight, const float* bias, const float* slope, int slope_count, int q)
{
    DepthwiseFilter f;
    for (int t = 0; t < 9; t++)
        f.w[t] = _mm512_set1_ps(weight[9 * q + t]);
    f.bias = _mm512_set1_ps(bias ? bias[q] : 0.f);
    const float s = slope ? slope[slope_count > 1 ? q : 0] : 0.f;
    f.activate = !slope ? 0 : !std::isfinite(s) ? 1 : 2;
    f.slope = _mm512_set1_ps(s);
    f.limit = _mm512_set1_ps(prelu_limit(s));
    return f;
}

// N vectors of output row pairs; vector j reads its rows from rows[6 * j]
// (for each kernel row the two input rows, a padding row is a zero row),
// their first sixteen columns whole with Plain, else only the row's w.
template <int N, bool Plain, bool Activate>
inline void depthwise3x3_pairs(const float* const* rows, int w, const PairLanes& l, const DepthwiseFilter& f,
                               float* out, size_t out_step, __mmask16 last)
{
    __m512 acc[N];
#pragma GCC unroll 8
    for (int j = 0; j < N; j++)
        acc[j] = f.bias;
#pragma GCC unroll 4
    for (int ky = 0; ky < 3; ky++)
#pragma GCC unroll 8
        for (int j = 0; j < N; j++) {
            const float* pa = rows[6 * j + 2 * ky];
            const float* pb = rows[6 * j + 2 * ky + 1];
            const __m512 a = Plain ? _mm512_loadu_ps(pa) : _mm512_maskz_loadu_ps(first_lanes(w), pa);
            const __m512 b = Plain ? _mm512_loadu_ps(pb) : _mm512_maskz_loadu_ps(first_lanes(w), pb);
#pragma GCC unroll 4
            for (int kx = 0; kx < 3; kx++)
                acc[j] = _mm512_fmadd_ps(_mm512_maskz_permutex2var_ps(l.valid[kx], a, l.idx[kx], b),
                                         f.w[ky * 3 + kx], acc[j]);
        }
#pragma GCC unroll 8
    for (int j = 0; j < N; j++) {
        const __m512 v = Activate ? activate(f, acc[j]) : acc[j];
        _mm512_mask_storeu_ps(out + j * out_step, j == N - 1 ? last : l.two_rows, v);
    }
}

// One channel: four pairs a pass. A last row without a partner goes as the
// first half of a pair whose second half is computed from zero rows and
// not stored.
template <bool Plain, bool Activate>
void depthwise3x3_pairs_plane(const float* src, const float* zero, int w, int h, int pad_top, const PairLanes& l,
                              const DepthwiseFilter& f, float* dst, int outw, int outh)
{
    for (int oy = 0; oy < outh; oy += 8) {
        const int n = std::min(4, (outh - oy + 1) / 2);
        const float* rows[24];
        for (int j = 0; j < n; j++)
            for (int i = 0; i < 6; i++) {
                const int iy = 2 * (oy + 2 * j) + (i >> 1) + 2 * (i & 1) - pad_top;
                rows[6 * j + i] = iy >= 0 && iy < h ? src + static_cast<size_t>(iy) * w : zero;
            }
        const __mmask16 last = oy + 2 * n <= outh ? l.two_rows : l.one_row;
        float* out = dst + static_cast<size_t>(oy) * outw;
        const size_t step = 2 * static_cast<size_t>(outw);
        switch (n) {
        case 4: depthwise3x3_pairs<4, Plain, Activate>(rows, w, l, f, out, step, last); break;
        case 3: depthwise3x3_pairs<3, Plain, Activate>(rows, w, l, f, out, step, last); break;
        case 2: depthwise3x3_pairs<2, Plain, Activate>(rows, w, l, f, out, step, last); break;
        default: depthwise3x3_pairs<1, Plain, Activate>(rows, w, l, f, out, step, last); break;
        }
    }
}

template <bool Activate>
void depthwise3x3_pairs_blob(const Mat& in, Mat& out, const float* weight, const float* bias,
                             const DepthwiseGeometry& g, const float* slope, int slope_count, const float* zero)
{
    const PairLanes l = pair_lanes(in.w, out.w, g.pad_left);
    const float* end = in.data + in.cstep * in.c;
    for (int q = 0; q < in.c; q++) {
        const DepthwiseFilter f = depthwise_filter(weight, bias, slope, slope_count, q);
        const float* src = in.data + in.cstep * q;
        float* dst = out.data + out.cstep * q;
        // Whole loads of the last row stay inside the blob but in its last channel.
        if (src + static_cast<size_t>(in.h - 1) * in.w + 16 <= end)
            depthwise3x3_pairs_plane<true, Activate>(src, zero, in.w, in.h, g.pad_top, l, f, dst, out.w, out.h);
        else
            depthwise3x3_pairs_plane<false, Activate>(src, zero, in.w, in.h, g.pad_top, l, f, dst, out.w, out.h);
    }
}

} // namespace

void max_pool_s2(const Mat& in, Mat& out, int kernel)
{
    const float* end = in.data + in.cstep * in.c;
    for (int q = 0; q < in.c; q++) {
        const float* src = in.data + in.cstep * q;
        float* dst = out.data + out.cstep * q;
        if (kernel == 3)
            max_pool_plane<3>(src, in.w, in.h, dst, out.w, out.h, end);
        else
            max_pool_plane<2>(src, in.w, in.h, dst, out.w, out.h, end);
    }
}

int depthwise3x3(const Mat& in, Mat& out, const float* weight, const float* bias, const DepthwiseGeometry& g,
                 const float* slope, int slope_count)
{
    // The row padding reads this instead of the plane.
    AlignedFloats zero(static_cast<size_t>(std::max(in.w, 16)));
    if (!zero)
        return -1;
    std::fill(zero.get(), zero.get() + std::max(in.w, 16), 0.f);
    if (g.stride == 2 && out.w <= 8 && in.w <= 16) {
        if (slope)
            depthwise3x3_pairs_blob<true>(in, out, weight, bias, g, slope, slope_count, zero.get());
        else
            depthwise3x3_pairs_blob<false>(in, out, weight, bias, g, slope, slope_count, zero.get());
        return 0;
    }
    for (int q = 0; q < in.c; q++) {
        const DepthwiseFilter f = depthwise_filter(weight, bias, slope, slope_count, q);
        // Plain pointers: a Mat per channel costs more than a small plane's outputs.
        const float* src = in.data + in.cstep * q;
        float* dst = out.data + out.cstep * q;
        if (g.stride == 1)
            depthwise3x3_plane<1>(src, zero.get(), in.w, in.h, g, f, dst, out.w, out.h);
        else
            depthwise3x3_plane<2>(src, zero.get(), in.w, in.h, g, f, dst, out.w, out.h);
    }
    return 0;
}

bool depthwise3x3_flat_fits(const Mat& in, const DepthwiseGeometry& g)
{
    // From 8 columns on the row passes, which load each input row once for
    // the output rows using it, measured faster (14 columns: 22 us against
    // 29 for 256 channels).
    return g.kernel == 3 && g.stride == 1 && g.pad_left + g.pad_right == 2 && g.pad_top + g.pad_bottom == 2 &&
           in.w < 8;
}

void depthwise3x3_flat(const Mat& in, Mat& out, const float* weight, const float* bias, const DepthwiseGeometry& g,
                       const float* slope, int slope_count)
{
    const int w = in.w, h = in.h;
    const int n = w * h;
    const int chunks = (n + 15) / 16;
    int offset[9];
    for (int t = 0; t < 9; t++)
        offset[t] = (t / 3 - g.pad_top) * w + (t % 3 - g.pad_left);
    // Which lanes of each chunk see each tap, the same for every channel:
    // the column and row of each lane, advanced a chunk at a time.
    std::vector<__mmask16> masks(9 * static_cast<size_t>(chunks));
    __m512i x = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m512i y = _mm512_setzero_si512();
    for (int i = 0; i < 16; i++) {
        // Lane i starts at column i % w of row i / w.
        const __mmask16 wrap = _mm512_cmpge_epi32_mask(x, _mm512_set1_epi32(w));
        x = _mm512_mask_sub_epi32(x, wrap, x, _mm512_set1_epi32(w));
        y = _mm512_mask_add_epi32(y, wrap, y, _mm512_set1_epi32(1));
    }
    const __m512i step_x = _mm512_set1_epi32(16 % w), step_y = _mm512_set1_epi32(16 / w);
    const __m512i vw = _mm512_set1_epi32(w), vh = _mm512_set1_epi32(h);
    for (int c = 0; c < chunks; c++) {
        const __mmask16 real = c < n / 16 ? static_cast<__mmask16>(0xffff)
                                          : static_cast<__mmask16>((1u << (n - 16 * c)) - 1);
        __mmask16 col[3], row[3];
        for (int k = 0; k < 3; k++) {
            const __m512i ix = _mm512_add_epi32(x, _mm512_set1_epi32(k - g.pad_left));
            const __m512i iy = _mm512_add_epi32(y, _mm512_set1_epi32(k - g.pad_top));
            col[k] = _mm512_mask_cmplt_epi32_mask(_mm512_cmpge_epi32_mask(ix, _mm512_setzero_si512()), ix, vw);
            row[k] = _mm512_mask_cmplt_epi32_mask(_mm512_cmpge_epi32_mask(iy, _mm512_setzero_si512()), iy, vh);
        }
        for (int t = 0; t < 9; t++)
            masks[9 * static_cast<size_t>(c) + t] = static_cast<__mmask16>(col[t % 3] & row[t / 3] & real);
        x = _mm512_add_epi32(x, step_x);
        y = _mm512_add_epi32(y, step_y);
        const __mmask16 wrap = _mm512_cmpge_epi32_mask(x, vw);
        x = _mm512_mask_sub_epi32(x, wrap, x, vw);
        y = _mm512_mask_add_epi32(y, wrap, y, _mm512_set1_epi32(1));
    }
    // Chunks whose every tap load stays inside the plane.
    const int reach = std::max(offset[8], 0) + 16, back = std::max(-offset[0], 0);
    const int whole = n / 16;
    const int safe_begin = std::min((back + 15) / 16, whole);
    const int safe_end = std::max(safe_begin, std::min(n >= reach ? (n - reach) / 16 + 1 : 0, whole));
    for (int q = 0; q < in.c; q++) {
        const float* src = in.data + in.cstep * q;
        float* dst = out.data + out.cstep * q;
        const DepthwiseFilter f = depthwise_filter(weight, bias, slope, slope_count, q);
        // A plane of three or four chunks as one pass: their sums in flight side by side.
        if (chunks == 4) {
            depthwise3x3_flat_chunks<4, false>(src, offset, masks.data(), f, dst, 0, n - 48);
            continue;
        }
        if (chunks == 3) {
            depthwise3x3_flat_chunks<3, false>(src, offset, masks.data(), f, dst, 0, n - 32);
            continue;
        }
        int c = 0;
        for (; c < safe_begin; c++)
            depthwise3x3_flat_chunks<1, false>(src, offset, masks.data(), f, dst, c);
        for (; c + 4 <= safe_end; c += 4)
            depthwise3x3_flat_chunks<4, true>(src, offset, masks.data(), f, dst, c);
        for (; c < safe_end; c++)
            depthwise3x3_flat_chunks<1, true>(src, offset, masks.data(), f, dst, c);
        for (; c < chunks; c++)
            depthwise3x3_flat_chunks<1, false>(src, offset, masks.data(), f, dst, c, std::min(16, n - 16 * c));
    }
}

void add_planes(const float* a, const float* b, float* out, size_t n)
{
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm512_storeu_ps(out + i, _mm512_add_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i)));
    if (i < n) {
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
        _mm512_mask_storeu_ps(out + i, m, _mm512_add_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i)));
    }
}

} // namespace avx512
} // namespace kernel
} // namespace ncnn
