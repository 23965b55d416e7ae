// Convolution as im2col + packed GEMM, Winograd's F(2x2, 3x3) over the same
// GEMM, and a blocked inner product, one source for every instruction set. Included by one translation unit per
// set, which opens the namespace and defines ZV_NCNN_VEC_COUNT (vectors per
// tile row) and either ZV_NCNN_VEC_NEON (NEON intrinsics: GCC keeps its
// vector extensions off NEON for floats on 32-bit ARM) or ZV_NCNN_VEC_BYTES
// (GCC vector extensions of that width), and ZV_NCNN_VEC_MASKED where
// AVX-512 masked stores can write the parts of a tile (builds with FMA
// include immintrin.h before the namespace). ZV_NCNN_PREFETCH_STEPS, where
// set, prefetches the weights that many depth steps ahead. It defines that
// namespace's entry points declared in fast_internal.h. No include guard on
// purpose.

#if defined(ZV_NCNN_VEC_NEON)
typedef float32x4_t vf;
constexpr int kLanes = 4;

static inline vf load_vec(const float* p)
{
    return vld1q_f32(p);
}

static inline void store_vec(float* p, vf v)
{
    vst1q_f32(p, v);
}

static inline vf splat(float s)
{
    return vdupq_n_f32(s);
}

// acc + a * b, fused like the AVX2 build, so both round alike.
static inline vf madd(vf acc, vf a, vf b)
{
    return vfmaq_f32(acc, a, b);
}

// The element-wise sum's add (neon::add_planes).
static inline vf add_vec(vf a, vf b)
{
    return vaddq_f32(a, b);
}

// PReLU as neon::prelu_plane computes it: the value where it is not below
// zero plus the slope times the value where it is not above, so that -0
// stays -0 as on the other sets (vmaxq_f32 and vminq_f32 order -0 below +0).
static inline vf prelu_vec(vf v, vf slope)
{
    const vf zero = vdupq_n_f32(0.f);
    return vfmaq_f32(vbslq_f32(vcltq_f32(v, zero), zero, v), vbslq_f32(vcltq_f32(zero, v), zero, v), slope);
}
#else
typedef float vf __attribute__((vector_size(ZV_NCNN_VEC_BYTES)));
constexpr int kLanes = ZV_NCNN_VEC_BYTES / 4;

static inline vf load_vec(const float* p)
{
    vf v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

static inline void store_vec(float* p, vf v)
{
    __builtin_memcpy(p, &v, sizeof v);
}

// s - 0 rather than 0 + s: only the subtraction is an identity for -0.f, so
// it folds away and the broadcast can come straight from memory.
static inline vf splat(float s)
{
    return s - vf{};
}

// acc + a * b rounded once, on every set: the sets without a fused
// instruction take fmaf lane by lane (slow, but the same bits as the camera).
#if !defined(__FMA__) && defined(__x86_64__) && ZV_NCNN_VEC_BYTES == 16
// The baseline x86-64 build on a machine that has FMA after all (the tests'
// generic runs): one call instead of four to fmaf, the same bits.
__attribute__((target("fma"), noinline)) static vf madd_fma(vf acc, vf a, vf b)
{
    return _mm_fmadd_ps(a, b, acc);
}

static bool cpu_fma()
{
    static const bool has = __builtin_cpu_supports("fma");
    return has;
}
#endif

static inline vf madd(vf acc, vf a, vf b)
{
#if defined(__FMA__) && ZV_NCNN_VEC_BYTES == 64
    return _mm512_fmadd_ps(a, b, acc);
#elif defined(__FMA__) && ZV_NCNN_VEC_BYTES == 32
    return _mm256_fmadd_ps(a, b, acc);
#else
#if defined(__x86_64__) && ZV_NCNN_VEC_BYTES == 16
    if (cpu_fma())
        return madd_fma(acc, a, b);
#endif
    vf r;
    for (int i = 0; i < kLanes; i++)
        r[i] = __builtin_fmaf(a[i], b[i], acc[i]);
    return r;
#endif
}

static inline vf add_vec(vf a, vf b)
{
    return a + b;
}

// PReLU with the comparisons of std::max(v, 0.f) and std::min(v, 0.f), so
// -0.f and NaN come out as in the plain loop. One of the two terms is always
// zero, so fusing the multiply-add changes no value (at most the sign of a
// product that underflows to zero).
static inline vf prelu_vec(vf v, vf slope)
{
    const vf zero{};
    return (v < zero ? zero : v) + (zero < v ? zero : v) * slope;
}

// Lanes of the pair (a, b), lane i taken from F(i) (b's lanes follow a's):
// __builtin_shufflevector wants constant indices, and is the spelling both
// GCC and clang (the fuzz build) take.
constexpr int even_lane(int i)
{
    return 2 * i;
}

constexpr int odd_lane(int i)
{
    return 2 * i + 1;
}

// Even and odd lanes interleaved again: the first and the second half.
constexpr int low_interleaved_lane(int i)
{
    return i / 2 + (i % 2) * kLanes;
}

constexpr int high_interleaved_lane(int i)
{
    return kLanes / 2 + i / 2 + (i % 2) * kLanes;
}

template <int (*F)(int), int... I>
static inline vf shuffle_pair(vf a, vf b, std::integer_sequence<int, I...>)
{
    return __builtin_shufflevector(a, b, F(I)...);
}

template <int (*F)(int)>
static inline vf shuffle_pair(vf a, vf b)
{
    return shuffle_pair<F>(a, b, std::make_integer_sequence<int, kLanes>{});
}
#endif

// prelu_vec for a finite slope (prelu_limit): one compare and one masked
// fused step where AVX-512 has them.
static inline vf prelu_limited(vf v, vf slope, vf limit)
{
#if defined(ZV_NCNN_VEC_MASKED)
    return prelu_below(v, slope, limit);
#else
    (void)limit;
    return prelu_vec(v, slope);
#endif
}

constexpr int kVecs = ZV_NCNN_VEC_COUNT;
constexpr int kNr = kLanes * kVecs;
// Tiles of a 1x1 convolution read straight from its input planes, which
// pack nothing and so need not share the packed panels' width.
#if defined(ZV_NCNN_DIRECT_VEC_COUNT)
constexpr int kDirectVecs = ZV_NCNN_DIRECT_VEC_COUNT;
#else
constexpr int kDirectVecs = kVecs;
#endif
constexpr int kDirectNr = kLanes * kDirectVecs;
constexpr int kMr = kConvPanelRows;
#if defined(ZV_NCNN_TILE_PANELS)
constexpr int kPanels = ZV_NCNN_TILE_PANELS;
#else
constexpr int kPanels = 1;
#endif
// Rows of the tallest tile: kPanels weight panels of kMr rows each.
constexpr int kRowsMax = kMr * kPanels;
// A layer's weights are read once per forward, from the outer caches at
// best; a prefetch well ahead hides their latency where the hardware's own
// does not.
#if defined(ZV_NCNN_PREFETCH_STEPS)
constexpr int kPrefetchSteps = ZV_NCNN_PREFETCH_STEPS;
#else
constexpr int kPrefetchSteps = 0;
#endif

// Where the columns of a tile go: `count` columns from tile column `col`
// land at element `offset` of each output row.
struct Run {
    int col;
    int count;
    size_t offset;
};

#if defined(ZV_NCNN_VEC_MASKED)
// The lanes of v in `keep` to the same places from base, added to what is
// there when `add`. The mask keeps the other lanes from touching memory
// (base itself may lie before the run's row), so no lane has to be moved first.
static inline void store_lanes(float* base, vf v, __mmask16 keep, bool add)
{
    if (add)
        v = add_vec(v, _mm512_maskz_loadu_ps(keep, base));
    _mm512_mask_storeu_ps(base, keep, v);
}
#endif

// Where the rows of B are: b_stride apart, or (Gathered) at offsets of
// their own, so that a stride-1 convolution reads each tap's strip straight
// from the input instead of packing it first.
struct Strided {
    const float* b;
    size_t stride;
    const float* row(int k) const { return b + k * stride; }
};

struct Gathered {
    const float* b;
    const size_t* offset;
    const float* row(int k) const { return b + offset[k]; }
};

// One (P * kMr) x (V * kLanes) tile of C = A * B + bias: A is P consecutive
// weight panels, B's rows as `rows_b` gives them; the first `rows` rows go
// through a PReLU with slope[r] when slope is set (by prelu_limited with
// limit[r] when limit is set), and are stored at dst[r]
// through the runs, or added to what dst holds there when `add` (the
// rounded tile, then one rounded sum: the bits of a separate element-wise
// sum).
template <int P, int V, typename B>
static inline void gemm_tile(int depth, const float* a, B rows_b, const float* bias, const float* slope,
                             const float* limit, bool add, float* const* dst, int rows, const Run* runs, int nruns)
{
    vf acc[P * kMr][V];
#pragma GCC unroll 16
    for (int r = 0; r < P * kMr; r++)
#pragma GCC unroll 4
        for (int v = 0; v < V; v++)
            acc[r][v] = splat(bias[r]);
    const size_t panel = static_cast<size_t>(kMr) * depth;
    for (int k = 0; k < depth; k++) {
        if (kPrefetchSteps > 0) {
#pragma GCC unroll 4
            for (int p = 0; p < P; p++)
                __builtin_prefetch(a + p * panel + (k + kPrefetchSteps) * kMr);
        }
        vf bv[V];
        const float* b = rows_b.row(k);
#pragma GCC unroll 4
        for (int v = 0; v < V; v++)
            bv[v] = load_vec(b + v * kLanes);
#pragma GCC unroll 16
        for (int r = 0; r < P * kMr; r++) {
            const vf ar = splat(a[r / kMr * panel + k * kMr + r % kMr]);
#pragma GCC unroll 4
            for (int v = 0; v < V; v++)
                acc[r][v] = madd(acc[r][v], bv[v], ar);
        }
    }
    if (slope && limit) {
#pragma GCC unroll 16
        for (int r = 0; r < P * kMr; r++) {
            const vf s = splat(slope[r]);
            const vf l = splat(limit[r]);
#pragma GCC unroll 4
            for (int v = 0; v < V; v++)
                acc[r][v] = prelu_limited(acc[r][v], s, l);
        }
    } else if (slope) {
#pragma GCC unroll 16
        for (int r = 0; r < P * kMr; r++) {
            const vf s = splat(slope[r]);
#pragma GCC unroll 4
            for (int v = 0; v < V; v++)
                acc[r][v] = prelu_vec(acc[r][v], s);
        }
    }
    // Accumulators are only indexed by constants (rows past `rows` are
    // skipped, not looped short of), so that they stay in registers.
    if (nruns == 1 && runs[0].count == V * kLanes) {
#pragma GCC unroll 16
        for (int r = 0; r < P * kMr; r++) {
            if (r < rows) {
#pragma GCC unroll 4
                for (int v = 0; v < V; v++) {
                    float* d = dst[r] + runs[0].offset + v * kLanes;
                    store_vec(d, add ? add_vec(acc[r][v], load_vec(d)) : acc[r][v]);
                }
            }
        }
        return;
    }
#if defined(ZV_NCNN_VEC_MASKED)
    // A run's mask and place within a vector hold for every row.
#pragma GCC unroll 4
    for (int v = 0; v < V; v++) {
        for (int i = 0; i < nruns; i++) {
            const int lo = runs[i].col > v * kLanes ? runs[i].col : v * kLanes;
            const int end = runs[i].col + runs[i].count;
            const int hi = end < (v + 1) * kLanes ? end : (v + 1) * kLanes;
            if (lo >= hi)
                continue;
            const __mmask16 keep = static_cast<__mmask16>(((1u << (hi - lo)) - 1) << (lo - v * kLanes));
            const ptrdiff_t at = static_cast<ptrdiff_t>(runs[i].offset) + (v * kLanes - runs[i].col);
#pragma GCC unroll 16
            for (int r = 0; r < P * kMr; r++) {
                if (r < rows)
                    store_lanes(dst[r] + at, acc[r][v], keep, add);
            }
        }
    }
#else
    float tmp[P * kMr][V * kLanes];
#pragma GCC unroll 16
    for (int r = 0; r < P * kMr; r++)
#pragma GCC unroll 4
        for (int v = 0; v < V; v++)
            store_vec(tmp[r] + v * kLanes, acc[r][v]);
    for (int r = 0; r < rows; r++) {
        for (int i = 0; i < nruns; i++) {
            const Run& run = runs[i];
            float* d = dst[r] + run.offset;
            const float* t = tmp[r] + run.col;
            if (add) {
                // No overlapping last vector here: it would add twice.
                int x = 0;
                for (; x + kLanes <= run.count; x += kLanes)
                    store_vec(d + x, add_vec(load_vec(t + x), load_vec(d + x)));
                for (; x < run.count; x++)
                    d[x] = t[x] + d[x];
                continue;
            }
            if (run.count < kLanes) {
                for (int x = 0; x < run.count; x++)
                    d[x] = t[x];
                continue;
            }
            // Whole vectors; the last one overlaps its neighbour instead of a scalar tail.
            int x = 0;
            for (; x + kLanes < run.count; x += kLanes)
                store_vec(d + x, load_vec(t + x));
            store_vec(d + run.count - kLanes, load_vec(t + run.count - kLanes));
        }
    }
#endif
}

// The tile with the fewest vectors per row that still covers `vecs`: the
// last tile of a narrow output does not compute a whole kNr columns.
template <int P, int V = kVecs, typename B>
static inline void gemm_tile_upto(int vecs, int depth, const float* a, B rows_b, const float* bias,
                                  const float* slope, const float* limit, bool add, float* const* dst, int rows,
                                  const Run* runs, int nruns)
{
    if constexpr (V > 1) {
        if (vecs < V)
            return gemm_tile_upto<P, V - 1>(vecs, depth, a, rows_b, bias, slope, limit, add, dst, rows, runs,
                                            nruns);
    }
    gemm_tile<P, V>(depth, a, rows_b, bias, slope, limit, add, dst, rows, runs, nruns);
}

// s[0], s[2], ..., s[2 * kLanes - 2]: the columns a stride-2 window starts at.
static inline vf even_lanes_of(const float* s)
{
#if defined(ZV_NCNN_VEC_NEON)
    return vld2q_f32(s).val[0];
#else
    return shuffle_pair<even_lane>(load_vec(s), load_vec(s + kLanes));
#endif
}

// Packs the im2col columns of output pixels [n0, n0 + count) as panels of kNr
// pixels: panel p holds depth rows of kNr values, zero past the last pixel.
// A panel is filled in runs of pixels that share an output row, so each tap
// copies a strip of one input row. The input is read as if padded by `left`
// columns and `top` rows of zeros (and whatever the output's size needs on
// the other two sides).
static void pack_columns(const Mat& in, const ConvGeometry& g, int left, int top, int outw, int n0, int count,
                         float* dst)
{
    const int k = g.kernel;
    const int depth = in.c * k * k;
    const int panels = (count + kNr - 1) / kNr;
    for (int p = 0; p < panels; p++) {
        float* panel = dst + static_cast<size_t>(p) * kNr * depth;
        const int cols = count - p * kNr < kNr ? count - p * kNr : kNr;
        int pixel = n0 + p * kNr;
        for (int j = 0; j < cols;) {
            const int oy = pixel / outw;
            const int ox = pixel % outw;
            const int run = cols - j < outw - ox ? cols - j : outw - ox;
            float* d = panel + j;
            for (int ic = 0; ic < in.c; ic++) {
                const float* src = in.data + in.cstep * ic;
                for (int ky = 0; ky < k; ky++) {
                    const int iy = oy * g.stride - top + ky * g.dilation;
                    const bool row_inside = iy >= 0 && iy < in.h;
                    const float* row = row_inside ? src + static_cast<size_t>(iy) * in.w : nullptr;
                    for (int kx = 0; kx < k; kx++, d += kNr) {
                        const int ix0 = ox * g.stride - left + kx * g.dilation;
                        // Pixels [lo, hi) of the run read inside the row; those
                        // around them read padding.
                        int lo = 0, hi = 0;
                        if (row_inside) {
                            lo = ix0 >= 0 ? 0 : (-ix0 + g.stride - 1) / g.stride;
                            hi = ix0 < in.w ? (in.w - 1 - ix0) / g.stride + 1 : 0;
                            hi = hi < run ? hi : run;
                            lo = lo < hi ? lo : hi;
                        }
                        for (int r = 0; r < lo; r++)
                            d[r] = 0.f;
                        const int n = hi - lo;
                        const float* s = n > 0 ? row + ix0 + lo * g.stride : nullptr;
                        float* o = d + lo;
                        if (g.stride == 1) {
                            int r = 0;
                            for (; r + kLanes <= n; r += kLanes)
                                store_vec(o + r, load_vec(s + r));
                            for (; r < n; r++)
                                o[r] = s[r];
                        } else if (g.stride == 2) {
                            // A step reads s[2r] .. s[2r + 2 * kLanes - 1]; the strip
                            // reaches s[2 * n - 2], so whole steps stop one short.
                            int r = 0;
                            for (; r + kLanes < n; r += kLanes)
                                store_vec(o + r, even_lanes_of(s + 2 * r));
                            for (; r < n; r++)
                                o[r] = s[2 * r];
                        } else {
                            for (int r = 0; r < n; r++)
                                o[r] = s[r * g.stride];
                        }
                        for (int r = hi; r < run; r++)
                            d[r] = 0.f;
                    }
                }
            }
            j += run;
            pixel += run;
        }
        if (cols < kNr) {
            for (int kk = 0; kk < depth; kk++)
                for (int j = cols; j < kNr; j++)
                    panel[static_cast<size_t>(kk) * kNr + j] = 0.f;
        }
    }
}

// `cols` (at most kNr) floats from s to one row of a column panel, zeros after them.
static inline void copy_strip(float* d, const float* s, int cols)
{
    if (cols == kNr) {
#pragma GCC unroll 4
        for (int v = 0; v < kVecs; v++)
            store_vec(d + v * kLanes, load_vec(s + v * kLanes));
        return;
    }
#if defined(ZV_NCNN_VEC_MASKED)
    // Masked loads read only the strip and zero the rest.
#pragma GCC unroll 4
    for (int v = 0; v < kVecs; v++) {
        const int n = cols - v * kLanes;
        const __mmask16 m = n >= kLanes ? 0xffff : static_cast<__mmask16>(n > 0 ? (1u << n) - 1 : 0);
        store_vec(d + v * kLanes, _mm512_maskz_loadu_ps(m, s + v * kLanes));
    }
#else
    for (int j = 0; j < cols; j++)
        d[j] = s[j];
    for (int j = cols; j < kNr; j++)
        d[j] = 0.f;
#endif
}

// What a wide grid reads: depth index k's strip starts at data + taps[k],
// rows w apart, and readable floats from data may be read.
struct WideSource {
    const float* data = nullptr;
    int w = 0;
    std::vector<size_t> taps;
    size_t max_tap = 0;
    size_t readable = 0;
};

// Stride-1 unpadded convolution on a wide grid: column q = oy * in.w + ox
// with ox over the whole input width, so each tap of a panel is one strip
// of the input, copied whole. Columns with ox >= outw wrap into the next
// input row; the stores leave them out. The grid ends at the last output
// pixel, so no strip reaches past its input plane. For a 1x1 kernel the
// grid is the output's, and this packs the planes as they are.
static void pack_wide(const WideSource& src, int q0, int count, float* dst)
{
    const int depth = static_cast<int>(src.taps.size());
    const int panels = (count + kNr - 1) / kNr;
    const size_t panel_size = static_cast<size_t>(kNr) * depth;
    // Tap by tap, each strip through all its panels: the reads run straight
    // along the input instead of hopping between planes.
    float* d = dst;
    for (int k = 0; k < depth; k++, d += kNr) {
        const float* s = src.data + src.taps[k] + q0;
        for (int p = 0; p < panels; p++)
            copy_strip(d + p * panel_size, s + p * kNr, count - p * kNr < kNr ? count - p * kNr : kNr);
    }
}

// The runs of the tiles of columns [q0, q0 + count) of the wide grid: tile t
// has runs[first[t], first[t + 1]).
static void wide_runs(int in_w, int outw, int q0, int count, std::vector<Run>& runs, std::vector<int>& first)
{
    runs.clear();
    first.clear();
    for (int j = 0; j < count; j += kNr) {
        first.push_back(static_cast<int>(runs.size()));
        const int end = q0 + (count - j < kNr ? count : j + kNr);
        for (int q = q0 + j; q < end;) {
            const int oy = q / in_w;
            const int ox = q % in_w;
            if (ox >= outw) {
                q = (oy + 1) * in_w;
                continue;
            }
            const int n = outw - ox < end - q ? outw - ox : end - q;
            runs.push_back(Run{q - q0 - j, n, static_cast<size_t>(oy) * outw + ox});
            q += n;
        }
    }
    first.push_back(static_cast<int>(runs.size()));
}

// Four output channels of one weight panel as one vector: the narrow path's lanes.
#if defined(ZV_NCNN_VEC_NEON)
typedef float32x4_t v4;

static inline v4 v4_load(const float* p)
{
    return vld1q_f32(p);
}

static inline void v4_store(float* p, v4 v)
{
    vst1q_f32(p, v);
}

static inline v4 v4_fma(v4 acc, v4 a, float b)
{
    return vfmaq_f32(acc, a, vdupq_n_f32(b));
}
#else
typedef float v4 __attribute__((vector_size(16)));

static inline v4 v4_load(const float* p)
{
    v4 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

static inline void v4_store(float* p, v4 v)
{
    __builtin_memcpy(p, &v, sizeof v);
}

static inline v4 v4_fma(v4 acc, v4 a, float b)
{
#if defined(__FMA__)
    return _mm_fmadd_ps(a, _mm_set1_ps(b), acc);
#else
    return madd(acc, a, splat(b));  // the baseline build: v4 is vf
#endif
}
#endif

// N panels (4 * N output channels from m0) at column c of b: bias, then one
// fused step per depth, as in gemm_tile.
template <int N>
static inline void narrow_panels(int depth, const float* a, const float* b, size_t b_stride, int m0, int outch,
                                 const float* bias, const float* slope, int slope_count, bool add, float* out,
                                 size_t cstep)
{
    static_assert(kMr == 4, "one panel per vector of four");
    const size_t panel = static_cast<size_t>(kMr) * depth;
    // The sums go in and out through memory and are only indexed by
    // constants in the loop, so that they stay in registers there.
    float lanes[4 * N];
    for (int i = 0; i < 4 * N; i++)
        lanes[i] = bias && m0 + i < outch ? bias[m0 + i] : 0.f;
    v4 acc[N];
#pragma GCC unroll 8
    for (int n = 0; n < N; n++)
        acc[n] = v4_load(lanes + 4 * n);
    // A panel's four weights a step are a quarter of a cache line: one
    // prefetch a line and panel. One a step took more issue slots than the
    // sums (MobileFaceNet's 512x512 tail alone: 40 us against 16; 29 with none).
    int k = 0;
    if (kPrefetchSteps > 0) {
        for (; k + 4 <= depth; k += 4) {
#pragma GCC unroll 8
            for (int n = 0; n < N; n++)
                __builtin_prefetch(a + n * panel + (k + kPrefetchSteps) * kMr);
#pragma GCC unroll 4
            for (int j = k; j < k + 4; j++) {
                const float x = b[j * b_stride];
#pragma GCC unroll 8
                for (int n = 0; n < N; n++)
                    acc[n] = v4_fma(acc[n], v4_load(a + n * panel + j * kMr), x);
            }
        }
    }
    for (; k < depth; k++) {
        const float x = b[k * b_stride];
#pragma GCC unroll 8
        for (int n = 0; n < N; n++)
            acc[n] = v4_fma(acc[n], v4_load(a + n * panel + k * kMr), x);
    }
#pragma GCC unroll 8
    for (int n = 0; n < N; n++)
        v4_store(lanes + 4 * n, acc[n]);
    for (int i = 0; i < 4 * N && m0 + i < outch; i++) {
        const int m = m0 + i;
        float v = lanes[i];
        if (slope) {
            const float sl = slope[slope_count > 1 ? m : 0];
            v = (v < 0.f ? 0.f : v) + (0.f < v ? 0.f : v) * sl;
        }
        out[m * cstep] = add ? v + out[m * cstep] : v;
    }
}

// Outputs of a few pixels (a 1x1 blob at the end of an embedding network),
// or of the pixels from `first` on: output channels take the lanes instead
// of pixels, so none idles. A start past 0 only for a 1x1 stride-1 kernel.
static int conv_narrow(const Mat& in, Mat& out, const float* packed, const float* bias, const ConvGeometry& g,
                       const ConvBorder& border, const float* prelu_slope, int slope_count, bool add, int first = 0)
{
    const int depth = in.c * g.kernel * g.kernel;
    const int pixels = out.w * out.h;
    const bool unpadded = g.pad == 0 && border.uniform() && border.left == 0;
    const bool direct = g.kernel == 1 && g.stride == 1 && unpadded;
    AlignedFloats columns(direct ? 1 : static_cast<size_t>(kNr) * depth);
    if (!columns)
        return -1;
    const float* b = in.data;
    size_t b_stride = in.cstep;
    if (!direct) {
        pack_columns(in, g, g.pad + border.left, g.pad + border.top, out.w, 0, pixels, columns.get());
        b = columns.get();
        b_stride = kNr;
    }
    const size_t panel = static_cast<size_t>(kMr) * depth;
    for (int c = first; c < pixels; c++) {
        int m0 = 0;
        // Eight panels keep eight sums in flight, enough to hide the latency of the fused steps.
        for (; m0 + 8 * kMr <= g.outch; m0 += 8 * kMr)
            narrow_panels<8>(depth, packed + m0 / kMr * panel, b + c, b_stride, m0, g.outch, bias, prelu_slope,
                             slope_count, add, out.data + c, out.cstep);
        for (; m0 + 4 * kMr <= g.outch; m0 += 4 * kMr)
            narrow_panels<4>(depth, packed + m0 / kMr * panel, b + c, b_stride, m0, g.outch, bias, prelu_slope,
                             slope_count, add, out.data + c, out.cstep);
        for (; m0 < g.outch; m0 += kMr)
            narrow_panels<1>(depth, packed + m0 / kMr * panel, b + c, b_stride, m0, g.outch, bias, prelu_slope,
                             slope_count, add, out.data + c, out.cstep);
    }
    return 0;
}

// Offsets in the input of each depth index's tap, the order of the packed weights.
static std::vector<size_t> tap_offsets(const Mat& in, const ConvGeometry& g)
{
    std::vector<size_t> taps;
    for (int ic = 0; ic < in.c; ic++)
        for (int ky = 0; ky < g.kernel; ky++)
            for (int kx = 0; kx < g.kernel; kx++)
                taps.push_back(in.cstep * ic + static_cast<size_t>(ky) * g.dilation * in.w + kx * g.dilation);
    return taps;
}

static WideSource wide_source(const Mat& in, const ConvGeometry& g)
{
    WideSource s;
    s.data = in.data;
    s.w = in.w;
    s.taps = tap_offsets(in, g);
    s.max_tap = s.taps.back();
    s.readable = in.cstep * (in.c - 1) + static_cast<size_t>(in.w) * in.h;
    return s;
}

// A stride-2 convolution's input as four phase planes a channel (even and
// odd rows by even and odd columns of the padded input), `planes` holding
// them: each tap is then a stride-1 strip of one plane, which the wide grid
// reads in place, instead of a column copied per tap and output pixel.
// The taps keep the weights' order, so every output sums as before.
static bool phase_source(const Mat& in, const ConvGeometry& g, const ConvBorder& border, AlignedFloats& planes,
                         WideSource& s)
{
    const int left = g.pad + border.left, top = g.pad + border.top;
    const int wp = in.w + left + g.pad + border.right, hp = in.h + top + g.pad + border.bottom;
    const int pw = (wp + 1) / 2, ph = (hp + 1) / 2;
    const size_t plane = static_cast<size_t>(pw) * ph;
    // A vector's slack past the last plane, so a last strip reads zeros.
    s.readable = plane * 4 * in.c + kNr;
    planes = AlignedFloats(s.readable);
    if (!planes)
        return false;
    float* base = planes.get();
    for (int c = 0; c < in.c; c++)
        for (int py = 0; py < 2; py++)
            for (int px = 0; px < 2; px++) {
                float* d = base + plane * ((c * 2 + py) * 2 + px);
                // Columns j whose x = 2 j + px - left lies inside the input.
                const int j0 = (left - px + 1) / 2 > 0 ? (left - px + 1) / 2 : 0;
                int j1 = (in.w - 1 + left - px) / 2 + 1;
                j1 = j1 < pw ? j1 : pw;
                for (int i = 0; i < ph; i++, d += pw) {
                    const int y = 2 * i + py - top;
                    if (y < 0 || y >= in.h || j1 <= j0) {
                        for (int j = 0; j < pw; j++)
                            d[j] = 0.f;
                        continue;
                    }
                    const float* row = in.data + in.cstep * c + static_cast<size_t>(y) * in.w + px - left;
                    for (int j = 0; j < j0; j++)
                        d[j] = 0.f;
                    for (int j = j0; j < j1; j++)
                        d[j] = row[2 * j];
                    for (int j = j1; j < pw; j++)
                        d[j] = 0.f;
                }
            }
    for (size_t i = plane * 4 * in.c; i < s.readable; i++)
        base[i] = 0.f;
    s.data = base;
    s.w = pw;
    s.taps.clear();
    for (int c = 0; c < in.c; c++)
        for (int ky = 0; ky < g.kernel; ky++)
            for (int kx = 0; kx < g.kernel; kx++)
                s.taps.push_back(plane * ((c * 2 + ky % 2) * 2 + kx % 2) + static_cast<size_t>(ky / 2) * pw + kx / 2);
    s.max_tap = 0;
    for (size_t t : s.taps)
        s.max_tap = t > s.max_tap ? t : s.max_tap;
    return true;
}

// The lanes path: output channels in the lanes, each pixel's input
// broadcast. Pixel tiles of a small output (O-Net's 8x8 and 3x3 layers)
// would mostly compute the wide grid's gaps and part-empty vectors. A tile
// takes up to kLanePixels pixels: a strip of one output row, or as many whole
// rows of a narrower output as fit, so that the weights pass fewer times.
constexpr int kVecRegs = kLanes == 16 ? 32 : 16;
constexpr int kLanePixels = kVecRegs == 32 ? 9 : 3;

// Channel vectors a tile of n pixels takes: its sums, the n broadcasts and
// one vector of weights fit the registers.
constexpr int lane_vecs(int n)
{
    return (kVecRegs - 1 - n) / n < 8 ? (kVecRegs - 1 - n) / n : 8;
}

// R channel vectors for G output rows of Q pixels, whose taps are at
// b + taps[k] (rows in_w apart); `a` is the transposed weights from the
// first channel, rows ldm apart. Bias, one fused step per depth index in
// order, then the PReLU, as gemm_tile; tile[(g * Q + q) * R * kLanes +
// channel] gets the results.
template <int R, int Q, int G>
static inline void lanes_tile(int depth, const float* a, size_t ldm, const float* b, size_t in_w,
                              const size_t* taps, const float* bias, const float* slope, float* tile)
{
    constexpr int N = Q * G;
    vf acc[N][R];
#pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
        const vf bv = load_vec(bias + r * kLanes);
#pragma GCC unroll 9
        for (int n = 0; n < N; n++)
            acc[n][r] = bv;
    }
    for (int k = 0; k < depth; k++) {
        const float* w = a + k * ldm;
        // One pointer a row: the pixels of a row are then constant offsets from it.
        const float* x[G];
        x[0] = b + taps[k];
#pragma GCC unroll 9
        for (int g = 1; g < G; g++)
            x[g] = x[g - 1] + in_w;
        vf xs[N];
#pragma GCC unroll 9
        for (int n = 0; n < N; n++)
            xs[n] = splat(x[n / Q][n % Q]);
#pragma GCC unroll 8
        for (int r = 0; r < R; r++) {
            const vf wr = load_vec(w + r * kLanes);
#pragma GCC unroll 9
            for (int n = 0; n < N; n++)
                acc[n][r] = madd(acc[n][r], xs[n], wr);
        }
    }
    if (slope) {
#pragma GCC unroll 8
        for (int r = 0; r < R; r++) {
            const vf sv = load_vec(slope + r * kLanes);
#pragma GCC unroll 9
            for (int n = 0; n < N; n++)
                acc[n][r] = prelu_vec(acc[n][r], sv);
        }
    }
#pragma GCC unroll 9
    for (int n = 0; n < N; n++)
#pragma GCC unroll 8
        for (int r = 0; r < R; r++)
            store_vec(tile + (n * R + r) * kLanes, acc[n][r]);
}

// The tile for q (at most Q) pixels a row over `rows` rows (1, or as many as
// fit beside q), with as many of `vecs` channel vectors as it takes; returns
// how many it took.
template <int Q = kLanePixels>
static inline int lanes_step(int q, int rows, int vecs, int depth, const float* a, size_t ldm, const float* b,
                             size_t in_w, const size_t* taps, const float* bias, const float* slope, float* tile)
{
    if constexpr (Q > 1) {
        if (q < Q)
            return lanes_step<Q - 1>(q, rows, vecs, depth, a, ldm, b, in_w, taps, bias, slope, tile);
    }
    constexpr int G = kLanePixels / Q;
    if constexpr (G > 1) {
        if (rows > 1) {
            constexpr int R = lane_vecs(Q * G);
            if (vecs >= R) {
                lanes_tile<R, Q, G>(depth, a, ldm, b, in_w, taps, bias, slope, tile);
                return R;
            }
            lanes_tile<1, Q, G>(depth, a, ldm, b, in_w, taps, bias, slope, tile);
            return 1;
        }
    }
    constexpr int R = lane_vecs(Q);
    if (vecs >= R) {
        lanes_tile<R, Q, 1>(depth, a, ldm, b, in_w, taps, bias, slope, tile);
        return R;
    }
    lanes_tile<1, Q, 1>(depth, a, ldm, b, in_w, taps, bias, slope, tile);
    return 1;
}

// Whether the lanes path computes enough fewer sums than the wide grid's
// tiles to pay for storing its outputs one by one.
static bool lanes_pay(const Mat& in, const Mat& out, const ConvGeometry& g)
{
    const long long depth = static_cast<long long>(in.c) * g.kernel * g.kernel;
    const long long grid = static_cast<long long>(out.h - 1) * in.w + out.w;
    const long long wide = (grid + kLanes - 1) / kLanes * kLanes * ((g.outch + kMr - 1) / kMr * kMr);
    const long long lanes = static_cast<long long>(out.w) * out.h * ((g.outch + kLanes - 1) / kLanes * kLanes);
    return (wide - lanes) * depth > 2LL * kLanes * lanes;
}

// A stride-1 unpadded convolution by the lanes path; `lanes` as
// transpose_conv_weights gives them.
static int conv_lanes(const Mat& in, Mat& out, const float* lanes, const float* bias, const ConvGeometry& g,
                      const float* prelu_slope, int slope_count, bool add)
{
    const int depth = in.c * g.kernel * g.kernel;
    const size_t ldm = static_cast<size_t>(g.outch + kConvLaneRow - 1) / kConvLaneRow * kConvLaneRow;
    const int vecs = (g.outch + kLanes - 1) / kLanes;
    AlignedFloats params(2 * ldm);
    if (!params)
        return -1;
    float* bias_row = params.get();
    float* slope_row = params.get() + ldm;
    for (size_t m = 0; m < ldm; m++) {
        const bool inside = m < static_cast<size_t>(g.outch);
        bias_row[m] = bias && inside ? bias[m] : 0.f;
        slope_row[m] = prelu_slope && inside ? prelu_slope[slope_count > 1 ? m : 0] : 0.f;
    }
    const float* slope = prelu_slope ? slope_row : nullptr;
    const std::vector<size_t> taps = tap_offsets(in, g);
    alignas(64) float tile[kVecRegs * kLanes];
    // Whole rows per tile where the output is narrower than a tile.
    const int row_tile = out.w < kLanePixels ? kLanePixels / out.w : 1;
    for (int oy = 0; oy < out.h;) {
        const int rows = out.h - oy >= row_tile ? row_tile : 1;
        for (int ox = 0; ox < out.w; ox += kLanePixels) {
            const int q = out.w - ox < kLanePixels ? out.w - ox : kLanePixels;
            const float* b = in.data + static_cast<size_t>(oy) * in.w + ox;
            float* d = out.data + static_cast<size_t>(oy) * out.w + ox;
            for (int v = 0; v < vecs;) {
                const int m0 = v * kLanes;
                const int r = lanes_step(q, rows, vecs - v, depth, lanes + m0, ldm, b, in.w, taps.data(),
                                         bias_row + m0, slope ? slope + m0 : nullptr, tile);
                const int m1 = (v + r) * kLanes < g.outch ? (v + r) * kLanes : g.outch;
                // Pixel by pixel: each reads its channels straight along the tile.
                for (int y = 0; y < rows; y++) {
                    for (int i = 0; i < q; i++) {
                        const float* t = tile + (y * q + i) * r * kLanes;
                        float* dm = d + out.cstep * m0 + static_cast<size_t>(y) * out.w + i;
                        if (add) {
                            for (int m = 0; m < m1 - m0; m++)
                                dm[out.cstep * m] = t[m] + dm[out.cstep * m];
                        } else {
                            for (int m = 0; m < m1 - m0; m++)
                                dm[out.cstep * m] = t[m];
                        }
                    }
                }
                v += r;
            }
        }
        oy += rows;
    }
    return 0;
}

// `out` is already created with the output shape; with `add` the results
// are added to what it holds.
static int conv_gemm(const Mat& in, Mat& out, const float* packed, const float* bias, const ConvGeometry& g,
                     const ConvBorder& border, const float* prelu_slope, int slope_count, bool add)
{
    if (out.w * out.h * 4 <= kLanes)
        return conv_narrow(in, out, packed, bias, g, border, prelu_slope, slope_count, add);
    const int depth = in.c * g.kernel * g.kernel;
    // A 1x1 stride-1 convolution reads whole tiles straight from the input
    // planes; only a last partial tile is packed. Planes that do not start
    // on a vector boundary (196 pixels) are packed whole: every load from
    // them would straddle two cache lines, which costs more than the copy;
    // unless one direct tile covers the plane (49 pixels, the last in the
    // narrow path), which then takes one pass over the weights, not two.
    const bool unpadded = g.pad == 0 && border.uniform() && border.left == 0;
    const bool direct = g.kernel == 1 && g.stride == 1 && unpadded;
    // A last pixel or two past whole vectors (49 = 3 * 16 + 1) cost a whole
    // vector each in a tile, a quarter in the narrow path.
    const int narrow_tail = direct && (out.w * out.h) % kLanes * 4 < kLanes ? (out.w * out.h) % kLanes : 0;
    const bool from_planes = direct && (in.cstep % kLanes == 0 || out.w * out.h - narrow_tail == kDirectNr);
    // Stride 2 from phase planes where their copy is no larger than the output.
    const bool phased = g.stride == 2 && g.dilation == 1 && g.kernel > 1 && 4 * in.c <= g.outch;
    const bool wide = (!direct && g.stride == 1 && unpadded) || phased;
    AlignedFloats planes;
    WideSource src;
    if (phased) {
        if (!phase_source(in, g, border, planes, src))
            return -1;
    } else if (wide || (direct && !from_planes)) {
        src = wide_source(in, g);
    }
    const int pixels = wide ? (out.h - 1) * src.w + out.w : out.w * out.h - narrow_tail;
    // Column block sized to stay in L2 while every row panel of A passes
    // over it: its packed columns, or on the wide grid the input rows its
    // taps read; 1x1 columns packed whole get about L1's size, so each
    // packed panel is still there when the next row panel comes to it.
    const int budget = (direct && !from_planes ? 32 : 96) * 1024 / 4;
    const int reach = phased ? (g.kernel - 1) / 2 * (src.w + 1) : (g.kernel - 1) * g.dilation * (in.w + 1);
    // Blocks read straight from the planes hold whole direct tiles.
    const int step = from_planes ? kDirectNr : kNr;
    int block = (wide ? budget / (phased ? 4 * in.c : in.c) - reach : budget / depth) / step * step;
    if (block < step)
        block = step;
    if (block > pixels)
        block = (pixels + kNr - 1) / kNr * kNr;
    // The wide grid's tiles read the taps' strips in place. A last tile
    // whose vector would reach past the input starts as far back as it
    // would reach over instead; only a grid narrower than that is packed.
    // Columns after a block's direct tiles are packed in panels of kNr from
    // its column `full` on: up to kNr - 1 more than the block.
    AlignedFloats columns(static_cast<size_t>(wide ? (pixels < kNr ? kNr : 0) : block + kNr) * depth);
    if (!columns)
        return -1;
    std::vector<Run> runs;
    std::vector<int> first;
    for (int n0 = 0; n0 < pixels; n0 += block) {
        const int count = pixels - n0 < block ? pixels - n0 : block;
        const int full = from_planes ? count / kDirectNr * kDirectNr : 0;
        int packed_tile = -1;
        if (wide) {
            wide_runs(src.w, out.w, n0, count, runs, first);
        } else if (direct && !from_planes) {
            pack_wide(src, n0, count, columns.get());
        } else if (count > full) {
            pack_columns(in, g, g.pad + border.left, g.pad + border.top, out.w, n0 + full, count - full,
                         columns.get() + static_cast<size_t>(full) * depth);
        }
        // The tallest tiles while whole ones fit, then single panels.
        for (int m0 = 0; m0 < g.outch;) {
            const bool tall = g.outch - m0 >= kRowsMax;
            const int rows = tall ? kRowsMax : (g.outch - m0 < kMr ? g.outch - m0 : kMr);
            const float* a = packed + static_cast<size_t>(m0) * depth;
            float bias_tile[kRowsMax] = {};
            float slope_tile[kRowsMax] = {};
            float limit_tile[kRowsMax] = {};
            bool finite = true;
            float* dst[kRowsMax] = {};
            for (int r = 0; r < rows; r++) {
                bias_tile[r] = bias ? bias[m0 + r] : 0.f;
                if (prelu_slope) {
                    slope_tile[r] = prelu_slope[slope_count > 1 ? m0 + r : 0];
                    limit_tile[r] = prelu_limit(slope_tile[r]);
                    finite = finite && std::isfinite(slope_tile[r]);
                }
                dst[r] = out.data + out.cstep * (m0 + r);
            }
            const float* slope = prelu_slope ? slope_tile : nullptr;
            const float* limit = prelu_slope && finite ? limit_tile : nullptr;
            auto tile = [&](auto rows_b, const Run* r, int nr, int vecs, auto widest) {
                constexpr int V = decltype(widest)::value;
                if (tall)
                    gemm_tile_upto<kPanels, V>(vecs, depth, a, rows_b, bias_tile, slope, limit, add, dst, rows, r,
                                               nr);
                else
                    gemm_tile_upto<1, V>(vecs, depth, a, rows_b, bias_tile, slope, limit, add, dst, rows, r, nr);
            };
            const std::integral_constant<int, kVecs> packed_vecs;
            // Whole tiles straight from the planes, as wide as the registers
            // allow: nothing is packed for them, so their width is free.
            for (int j = 0; j < full; j += kDirectNr) {
                const Run one{0, kDirectNr, static_cast<size_t>(n0 + j)};
                tile(Strided{in.data + n0 + j, in.cstep}, &one, 1, kDirectVecs,
                     std::integral_constant<int, kDirectVecs>());
            }
            for (int j = full; j < count; j += kNr) {
                const int cols = count - j < kNr ? count - j : kNr;
                const int vecs = (cols + kLanes - 1) / kLanes;
                if (!wide) {
                    const Run one{0, cols, static_cast<size_t>(n0 + j)};
                    tile(Strided{columns.get() + static_cast<size_t>(j) * depth, kNr}, &one, 1, vecs, packed_vecs);
                    continue;
                }
                const Run* r = runs.data() + first[j / kNr];
                const int nr = first[j / kNr + 1] - first[j / kNr];
                const size_t q = static_cast<size_t>(n0) + j;
                if (q + static_cast<size_t>(vecs) * kLanes + src.max_tap <= src.readable) {
                    tile(Gathered{src.data + q, src.taps.data()}, r, nr, vecs, packed_vecs);
                    continue;
                }
                const int back = vecs * kLanes - cols;
                if (q >= static_cast<size_t>(back)) {
                    Run shifted[kNr];
                    for (int i = 0; i < nr; i++)
                        shifted[i] = Run{r[i].col + back, r[i].count, r[i].offset};
                    tile(Gathered{src.data + q - back, src.taps.data()}, shifted, nr, vecs, packed_vecs);
                    continue;
                }
                if (packed_tile != j) {
                    pack_wide(src, n0 + j, cols, columns.get());
                    packed_tile = j;
                }
                tile(Strided{columns.get(), kNr}, r, nr, vecs, packed_vecs);
            }
            m0 += rows;
        }
    }
    return narrow_tail > 0 ? conv_narrow(in, out, packed, bias, g, border, prelu_slope, slope_count, add, pixels)
                           : 0;
}

// The inner product keeps eight partial sums on every set, fused, added
// left to right, then the tail and the bias: the same bits everywhere.
#if defined(ZV_NCNN_VEC_NEON)
struct ipv {
    float32x4_t lo, hi;
};
constexpr int kIpLanes = 8;

static inline ipv ip_zero()
{
    return {vdupq_n_f32(0.f), vdupq_n_f32(0.f)};
}

static inline ipv ip_load(const float* p)
{
    return {vld1q_f32(p), vld1q_f32(p + 4)};
}

static inline ipv ip_load(const uint16_t* p)
{
    return {vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(p))), vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(p + 4)))};
}

static inline ipv ip_madd(ipv acc, ipv a, ipv b)
{
    return {vfmaq_f32(acc.lo, a.lo, b.lo), vfmaq_f32(acc.hi, a.hi, b.hi)};
}

static inline float ip_sum(ipv v)
{
    float lanes[kIpLanes];
    vst1q_f32(lanes, v.lo);
    vst1q_f32(lanes + 4, v.hi);
    float s = 0.f;
    for (int i = 0; i < kIpLanes; i++)
        s += lanes[i];
    return s;
}
#elif defined(__FMA__)
typedef float ipv __attribute__((vector_size(32)));
constexpr int kIpLanes = 8;

static inline ipv ip_zero()
{
    return ipv{};
}

static inline ipv ip_load(const float* p)
{
    ipv v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

static inline ipv ip_load(const uint16_t* p)
{
    __m128i h;
    __builtin_memcpy(&h, p, sizeof h);
    return _mm256_cvtph_ps(h);
}

static inline ipv ip_madd(ipv acc, ipv a, ipv b)
{
    return _mm256_fmadd_ps(a, b, acc);
}
#else
// Without FMA (the baseline build): eight lanes as two vectors through madd.
struct ipv {
    vf lo, hi;
    float operator[](int i) const { return i < 4 ? lo[i] : hi[i - 4]; }
};
constexpr int kIpLanes = 8;
static_assert(kLanes == 4, "the baseline build has four lanes");

static inline ipv ip_zero()
{
    return ipv{vf{}, vf{}};
}

static inline ipv ip_load(const float* p)
{
    return ipv{load_vec(p), load_vec(p + 4)};
}

static inline ipv ip_load(const uint16_t* p)
{
    float w[kIpLanes];
    for (int i = 0; i < kIpLanes; i++)
        w[i] = half_to_float(p[i]);
    return ip_load(w);
}

static inline ipv ip_madd(ipv acc, ipv a, ipv b)
{
    return ipv{madd(acc.lo, a.lo, b.lo), madd(acc.hi, a.hi, b.hi)};
}
#endif

#if !defined(ZV_NCNN_VEC_NEON)
static inline float ip_sum(ipv v)
{
    float s = 0.f;
    for (int i = 0; i < kIpLanes; i++)
        s += v[i];
    return s;
}
#endif

// Rows of the inner product that share each load of x: their independent
// chains of fused steps hide the latency of one. Eight where the registers
// hold them (sixteen or more vectors of eight lanes), four on NEON's and the
// baseline build's pairs of four-lane vectors.
#if defined(__FMA__)
constexpr int kIpRows = 8;
#else
constexpr int kIpRows = 4;
#endif

// out[o..o+R) = bias + dot(weight row, x), each row summed alone: eight
// fused partial sums, added left to right, then the tail, then the bias.
template <int R, typename W>
static inline void inner_product_rows(const float* x, size_t n, float* out, const W* weight, const float* bias)
{
    ipv acc[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; r++)
        acc[r] = ip_zero();
    size_t i = 0;
    for (; i + kIpLanes <= n; i += kIpLanes) {
        const ipv xv = ip_load(x + i);
#pragma GCC unroll 8
        for (int r = 0; r < R; r++)
            acc[r] = ip_madd(acc[r], ip_load(weight + n * r + i), xv);
    }
    float s[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; r++)
        s[r] = ip_sum(acc[r]);
    for (; i < n; i++)
#pragma GCC unroll 8
        for (int r = 0; r < R; r++)
            s[r] = __builtin_fmaf(weight_value(weight[n * r + i]), x[i], s[r]);
    for (int r = 0; r < R; r++)
        out[r] = s[r] + (bias ? bias[r] : 0.f);
}

template <typename W>
static void inner_product_impl(const float* x, size_t n, float* out, const W* weight, const float* bias, int outputs)
{
    int o = 0;
    for (; o + kIpRows <= outputs; o += kIpRows)
        inner_product_rows<kIpRows>(x, n, out + o, weight + n * o, bias ? bias + o : nullptr);
    for (; o + 4 <= outputs; o += 4)
        inner_product_rows<4>(x, n, out + o, weight + n * o, bias ? bias + o : nullptr);
    for (; o < outputs; o++)
        inner_product_rows<1>(x, n, out + o, weight + n * o, bias ? bias + o : nullptr);
}

int convolution(const Mat& in, Mat& out, const float* packed, const float* bias, const ConvGeometry& g,
                const float* prelu_slope, int slope_count, bool add, const ConvBorder& border, const float* lanes)
{
    const bool unpadded = g.pad == 0 && border.uniform() && border.left == 0;
    if (lanes && g.stride == 1 && unpadded && lanes_pay(in, out, g))
        return conv_lanes(in, out, lanes, bias, g, prelu_slope, slope_count, add);
    return conv_gemm(in, out, packed, bias, g, border, prelu_slope, slope_count, add);
}

void gemm(int depth, const float* a, int rows, const float* b, size_t b_stride, int cols, float* c, size_t c_stride)
{
    const float zero[kRowsMax] = {};
    for (int m0 = 0; m0 < rows;) {
        const bool tall = rows - m0 >= kRowsMax;
        const int r = tall ? kRowsMax : (rows - m0 < kMr ? rows - m0 : kMr);
        float* dst[kRowsMax] = {};
        for (int i = 0; i < r; i++)
            dst[i] = c + (m0 + i) * c_stride;
        for (int j = 0; j < cols; j += kNr) {
            const Run run{0, cols - j < kNr ? cols - j : kNr, static_cast<size_t>(j)};
            const int vecs = (run.count + kLanes - 1) / kLanes;
            const float* panels = a + static_cast<size_t>(m0) * depth;
            if (tall)
                gemm_tile_upto<kPanels>(vecs, depth, panels, Strided{b + j, b_stride}, zero, nullptr, nullptr, false,
                                        dst, r, &run, 1);
            else
                gemm_tile_upto<1>(vecs, depth, panels, Strided{b + j, b_stride}, zero, nullptr, nullptr, false, dst,
                                  r, &run, 1);
        }
        m0 += r;
    }
}

// Winograd F(2x2, 3x3). Its transforms only add and subtract, each value in
// the one order written here, so every set gives the same bits whatever
// its vector width; the products go through gemm above.
#if defined(ZV_NCNN_VEC_NEON)
typedef uint32x4_t lane_mask;

static inline vf vadd(vf a, vf b)
{
    return vaddq_f32(a, b);
}

static inline vf vsub(vf a, vf b)
{
    return vsubq_f32(a, b);
}

// Lanes i >= from.
static inline lane_mask lanes_from(int from)
{
    const int32x4_t iota = {0, 1, 2, 3};
    return vcgeq_s32(iota, vdupq_n_s32(from));
}

// The lanes of mask from p, the others from v.
static inline vf load_over(vf v, lane_mask mask, const float* p)
{
    return vbslq_f32(mask, vld1q_f32(p), v);
}

static inline void unzip(vf lo, vf hi, vf& even, vf& odd)
{
    const float32x4x2_t v = vuzpq_f32(lo, hi);
    even = v.val[0];
    odd = v.val[1];
}

// even[i] = p[2i], odd[i] = p[2i + 1].
static inline void load_pairs(const float* p, vf& even, vf& odd)
{
    const float32x4x2_t v = vld2q_f32(p);
    even = v.val[0];
    odd = v.val[1];
}

// Elements [from, to) of the pairs interleaved (even[0], odd[0], even[1],
// ...) to p[0, to - from).
static inline void store_pairs(float* p, vf even, vf odd, int from, int to)
{
    float32x4x2_t v;
    v.val[0] = even;
    v.val[1] = odd;
    if (from == 0 && to == 2 * kLanes)
        return vst2q_f32(p, v);
    float tmp[2 * kLanes];
    vst2q_f32(tmp, v);
    for (int i = from; i < to; i++)
        p[i - from] = tmp[i];
}
#else
#if defined(ZV_NCNN_VEC_MASKED)
typedef __mmask16 lane_mask;
#else
typedef int lane_mask __attribute__((vector_size(ZV_NCNN_VEC_BYTES)));

template <int... I>
static inline lane_mask lane_index(std::integer_sequence<int, I...>)
{
    return lane_mask{I...};
}

static inline lane_mask lane_index()
{
    return lane_index(std::make_integer_sequence<int, kLanes>{});
}
#endif

static inline vf vadd(vf a, vf b)
{
    return a + b;
}

static inline vf vsub(vf a, vf b)
{
    return a - b;
}

// Lanes i >= from.
static inline lane_mask lanes_from(int from)
{
#if defined(ZV_NCNN_VEC_MASKED)
    return static_cast<__mmask16>(from <= 0 ? 0xffffu : from >= kLanes ? 0u : 0xffffu << from);
#else
    return lane_index() >= from;
#endif
}

// The lanes of mask from p, the others from v. AVX-512 reads only those lanes.
static inline vf load_over(vf v, lane_mask mask, const float* p)
{
#if defined(ZV_NCNN_VEC_MASKED)
    return _mm512_mask_loadu_ps(v, mask, p);
#else
    return mask ? load_vec(p) : v;
#endif
}

static inline void unzip(vf lo, vf hi, vf& even, vf& odd)
{
    even = shuffle_pair<even_lane>(lo, hi);
    odd = shuffle_pair<odd_lane>(lo, hi);
}

static inline void load_pairs(const float* p, vf& even, vf& odd)
{
    unzip(load_vec(p), load_vec(p + kLanes), even, odd);
}

static inline void store_pairs(float* p, vf even, vf odd, int from, int to)
{
    const vf lo = shuffle_pair<low_interleaved_lane>(even, odd), hi = shuffle_pair<high_interleaved_lane>(even, odd);
    if (from == 0 && to == 2 * kLanes) {
        store_vec(p, lo);
        store_vec(p + kLanes, hi);
        return;
    }
#if defined(ZV_NCNN_VEC_MASKED)
    // Bits [from, to) of the two vectors' 32 lanes; the masked lanes are not touched.
    const unsigned span = static_cast<unsigned>((1ull << to) - (1ull << from));
    float* base = p - from;
    if (span & 0xffffu)
        _mm512_mask_storeu_ps(base, static_cast<__mmask16>(span), lo);
    if (span >> 16)
        _mm512_mask_storeu_ps(base + kLanes, static_cast<__mmask16>(span >> 16), hi);
#elif defined(__AVX__) && ZV_NCNN_VEC_BYTES == 32
    const lane_mask i = lane_index();
    float* base = p - from;
    _mm256_maskstore_ps(base, reinterpret_cast<__m256i>((i >= from) & (i < to)), lo);
    _mm256_maskstore_ps(base + kLanes, reinterpret_cast<__m256i>((i + kLanes >= from) & (i + kLanes < to)), hi);
#else
    float tmp[2 * kLanes];
    store_vec(tmp, lo);
    store_vec(tmp + kLanes, hi);
    for (int i = from; i < to; i++)
        p[i - from] = tmp[i];
#endif
}
#endif

constexpr int kWinoPositions = 16;

// Tiles of one row of the grid that a step holds in lanes [lane, lane +
// count): (ty, tx), (ty, tx + 1), ...
struct TileRun {
    int ty;
    int tx;
    int lane;
    int count;
};

// Steps run on across rows of tiles, so that every lane but the last step's
// works (a row of O-Net's 21x21 output is 11 tiles: 11 of 16 lanes when a
// step keeps to its row). NEON's steps keep to one row, where 4 lanes leave
// one in twelve idle on such a row.
#if defined(ZV_NCNN_VEC_NEON)
constexpr bool kStepsCrossRows = false;
#else
constexpr bool kStepsCrossRows = true;
#endif

// A step: tiles from the chunk's column col in runs[0, n).
struct TileStep {
    int col;
    int n;
    TileRun runs[kLanes];
};

// Most steps that `tiles` consecutive tiles of a grid tiles_x wide take:
// the full ones, and a short one at most per row of tiles touched.
static inline int max_tile_steps(int tiles_x, int tiles)
{
    return tiles / kLanes + tiles / tiles_x + 2;
}

// The steps over tiles t0 <= t < t1 of a grid tiles_x wide, up to kLanes
// tiles each, into steps[]; returns their count. Every run after a step's
// first starts a row.
static int tile_steps(int tiles_x, int t0, int t1, TileStep* steps)
{
    int count = 0;
    for (int s = t0; s < t1; count++) {
        TileStep& step = steps[count];
        const int last = t1 - s < kLanes ? t1 : s + kLanes;
        int t = s;
        step.col = s - t0;
        step.n = 0;
        do {
            const int ty = t / tiles_x, tx = t - ty * tiles_x;
            const int run = tiles_x - tx < last - t ? tiles_x - tx : last - t;
            step.runs[step.n++] = TileRun{ty, tx, t - s, run};
            t += run;
        } while (kStepsCrossRows && t < last);
        s = t;
    }
    return count;
}

// One step of winograd23_input; Runs > 0 when the step has that many runs
// (so their loop unrolls and stays in registers), 0 for any count.
template <int Runs>
static inline void winograd23_input_step(const float* plane, size_t w, const TileStep& step, float* v, size_t pos_step)
{
    const int n = Runs > 0 ? Runs : step.n;
    // Lane i of run k reads its patch at plane + off[k] + 2 i: the loads of
    // a whole vector pair from the first run's patches, then each later
    // run's over the lanes from its own.
    ptrdiff_t off[kLanes];
    lane_mask lo_mask[kLanes], hi_mask[kLanes];
    for (int k = 0; k < n; k++) {
        const TileRun& run = step.runs[k];
        off[k] = 2 * (static_cast<ptrdiff_t>(run.ty) * static_cast<ptrdiff_t>(w) + run.tx - run.lane);
        lo_mask[k] = lanes_from(2 * run.lane);
        hi_mask[k] = lanes_from(2 * run.lane - kLanes);
    }
    // Rows of the patches first (B^T d), then their columns.
    vf r[4][4];
    for (int l = 0; l < 4; l += 2) {
        vf d[4][2];
        for (int j = 0; j < 4; j++) {
            const float* p = plane + j * w + l;
            if (n == 1) {
                load_pairs(p + off[0], d[j][0], d[j][1]);
                continue;
            }
            vf lo = load_vec(p + off[0]), hi = load_vec(p + off[0] + kLanes);
            for (int k = 1; k < n; k++) {
                lo = load_over(lo, lo_mask[k], p + off[k]);
                hi = load_over(hi, hi_mask[k], p + off[k] + kLanes);
            }
            unzip(lo, hi, d[j][0], d[j][1]);
        }
        for (int k = 0; k < 2; k++) {
            r[0][l + k] = vsub(d[0][k], d[2][k]);
            r[1][l + k] = vadd(d[1][k], d[2][k]);
            r[2][l + k] = vsub(d[2][k], d[1][k]);
            r[3][l + k] = vsub(d[1][k], d[3][k]);
        }
    }
    float* o = v + step.col;
    for (int i = 0; i < 4; i++, o += 4 * pos_step) {
        store_vec(o, vsub(r[i][0], r[i][2]));
        store_vec(o + pos_step, vadd(r[i][1], r[i][2]));
        store_vec(o + 2 * pos_step, vsub(r[i][2], r[i][1]));
        store_vec(o + 3 * pos_step, vsub(r[i][1], r[i][3]));
    }
}

// V[pos][col] = (B^T d B)[pos] for the 4x4 patch d at (2 ty, 2 tx) of
// `plane` (rows w apart) of each tile of the steps, positions pos_step
// apart. The last step writes garbage up to kLanes - 1 columns past
// `columns`, then the kLanes columns from there end zero (gemm reads up to a
// whole vector past its last column). Reads reach row 2 ty + 3,
// column 2 tx + 2 kLanes + 1 of a step's first tile, and, for a run that
// starts a row within a step, up to 2 (kLanes - 1) elements before the row's
// start: planes narrower than kLanes are copied first.
static void winograd23_input(const float* plane, size_t w, const TileStep* steps, int count, float* v, size_t pos_step,
                             int columns)
{
    for (const TileStep* step = steps; step < steps + count; step++) {
        if (step->n == 1)
            winograd23_input_step<1>(plane, w, *step, v, pos_step);
        else if (kStepsCrossRows && step->n == 2)
            winograd23_input_step<2>(plane, w, *step, v, pos_step);
        else if (kStepsCrossRows && step->n == 3)
            winograd23_input_step<3>(plane, w, *step, v, pos_step);
        else
            winograd23_input_step<0>(plane, w, *step, v, pos_step);
    }
    for (int pos = 0; pos < kWinoPositions; pos++)
        store_vec(v + pos * pos_step + columns, splat(0.f));
}

// The steps' tiles of one output channel from their products M[pos][col]
// (positions pos_step apart; read up to kLanes - 1 columns past the last):
// A^T M A, then the bias, then the PReLU when slope is set.
static void winograd23_output(const float* m, size_t pos_step, const TileStep* steps, int count, float bias,
                              const float* slope, float* out, int outw, int outh)
{
    const vf b = splat(bias);
    const vf sl = splat(slope ? *slope : 0.f);
    for (const TileStep* step = steps; step < steps + count; step++) {
        const TileRun* runs = step->runs;
        const int n = step->n;
        const float* src = m + step->col;
        vf s[4], t[4];
        for (int j = 0; j < 4; j++) {
            const vf m0 = load_vec(src + j * pos_step), m1 = load_vec(src + (4 + j) * pos_step);
            const vf m2 = load_vec(src + (8 + j) * pos_step), m3 = load_vec(src + (12 + j) * pos_step);
            s[j] = vadd(vadd(m0, m1), m2);
            t[j] = vsub(vsub(m1, m2), m3);
        }
        vf y[4] = {vadd(vadd(s[0], s[1]), s[2]), vsub(vsub(s[1], s[2]), s[3]), vadd(vadd(t[0], t[1]), t[2]),
                   vsub(vsub(t[1], t[2]), t[3])};
        for (int i = 0; i < 4; i++) {
            y[i] = vadd(y[i], b);
            if (slope)
                y[i] = prelu_vec(y[i], sl);
        }
        for (int k = 0; k < n; k++) {
            const TileRun& run = runs[k];
            // A run's pairs of columns, the last one cut to one at an odd width.
            const int from = 2 * run.lane;
            const int to = from + (2 * (run.tx + run.count) > outw ? outw - 2 * run.tx : 2 * run.count);
            float* row = out + static_cast<size_t>(2 * run.ty) * outw + 2 * run.tx;
            store_pairs(row, y[0], y[1], from, to);
            if (2 * run.ty + 1 < outh)
                store_pairs(row + outw, y[2], y[3], from, to);
        }
    }
}

// Tiles go in chunks: each chunk's input is transformed for every channel
// and stays in cache while each block of output channels multiplies it
// and transforms its small products back.
int winograd23(const Mat& in, Mat& out, const float* transformed, const float* bias, const ConvGeometry& g,
               const float* prelu_slope, int slope_count)
{
    const int inch = in.c, outch = g.outch;
    const int tiles_x = (out.w + 1) / 2, tiles_y = (out.h + 1) / 2, tiles = tiles_x * tiles_y;
    // Whole GEMM tiles, the chunk's transformed input within about 96 KB.
    int chunk = 96 * 1024 / 4 / (kWinoPositions * inch) / kNr * kNr;
    chunk = chunk < kNr ? kNr : chunk;
    if (chunk > tiles)
        chunk = (tiles + kNr - 1) / kNr * kNr;
    const size_t stride = static_cast<size_t>(chunk) + kLanes;
    const size_t v_pos = stride * inch, m_pos = stride * kRowsMax;
    // Channels the steps cannot read in place (padding, reads past the
    // input's memory, or rows too short for a run that starts a row within a
    // step to read back from) are copied inside a zero border first.
    const size_t wp = static_cast<size_t>(2 * tiles_x + 2 * kLanes);
    const size_t hp = static_cast<size_t>(2 * tiles_y + 2);
    const size_t extent = (hp - 1) * in.w + wp;
    auto in_place = [&](int c) { return g.pad == 0 && in.w >= kLanes && in.cstep * c + extent <= in.cstep * inch; };
    int copied = 0;
    for (int c = 0; c < inch; c++)
        copied += !in_place(c);
    AlignedFloats v(kWinoPositions * v_pos), m(kWinoPositions * m_pos), padded(copied * wp * hp);
    std::vector<const float*> planes(inch);
    std::vector<size_t> widths(inch);
    std::vector<TileStep> steps(max_tile_steps(tiles_x, chunk));
    if (!v || !m || !padded)
        return -1;
    for (size_t i = 0; i < kWinoPositions * m_pos; i++)
        m.get()[i] = 0.f;
    for (size_t i = 0; i < copied * wp * hp; i++)
        padded.get()[i] = 0.f;
    float* copy = padded.get();
    for (int c = 0; c < inch; c++) {
        planes[c] = in.data + in.cstep * c;
        widths[c] = static_cast<size_t>(in.w);
        if (in_place(c))
            continue;
        for (int y = 0; y < in.h; y++)
            __builtin_memcpy(copy + (y + g.pad) * wp + g.pad, planes[c] + static_cast<size_t>(y) * in.w,
                             in.w * sizeof(float));
        planes[c] = copy;
        widths[c] = wp;
        copy += wp * hp;
    }
    const size_t block = static_cast<size_t>((outch + kMr - 1) / kMr) * kMr * inch;
    for (int t0 = 0; t0 < tiles; t0 += chunk) {
        const int t1 = tiles - t0 < chunk ? tiles : t0 + chunk;
        const int count = tile_steps(tiles_x, t0, t1, steps.data());
        for (int c = 0; c < inch; c++)
            winograd23_input(planes[c], widths[c], steps.data(), count, v.get() + c * stride, v_pos, t1 - t0);
        for (int m0 = 0; m0 < outch; m0 += kRowsMax) {
            const int rows = outch - m0 < kRowsMax ? outch - m0 : kRowsMax;
            for (int pos = 0; pos < kWinoPositions; pos++)
                gemm(inch, transformed + pos * block + static_cast<size_t>(m0) * inch, rows, v.get() + pos * v_pos,
                     stride, t1 - t0, m.get() + pos * m_pos, stride);
            for (int r = 0; r < rows; r++) {
                const int oc = m0 + r;
                const float* slope = prelu_slope ? prelu_slope + (slope_count > 1 ? oc : 0) : nullptr;
                winograd23_output(m.get() + r * stride, m_pos, steps.data(), count, bias ? bias[oc] : 0.f, slope,
                                  out.data + out.cstep * oc, out.w, out.h);
            }
        }
    }
    return 0;
}

void inner_product(const float* x, size_t n, float* out, const float* weight, const float* bias, int outputs)
{
    inner_product_impl(x, n, out, weight, bias, outputs);
}

void inner_product(const float* x, size_t n, float* out, const uint16_t* weight, const float* bias, int outputs)
{
    inner_product_impl(x, n, out, weight, bias, outputs);
}

#if !defined(ZV_NCNN_VEC_NEON)
void depthwise3x3_row(const float* const taps[9], const float* weight, float bias, float* out, int n)
{
    vf w[9];
    for (int i = 0; i < 9; i++)
        w[i] = splat(weight[i]);
    int x = 0;
    for (; x + kLanes <= n; x += kLanes) {
        vf acc = splat(bias);
        for (int i = 0; i < 9; i++)
            acc = madd(acc, load_vec(taps[i] + x), w[i]);
        store_vec(out + x, acc);
    }
    for (; x < n; x++) {
        float acc = bias;
        for (int i = 0; i < 9; i++)
            acc = __builtin_fmaf(taps[i][x], weight[i], acc);
        out[x] = acc;
    }
}
#endif

#if defined(ZV_NCNN_VEC_PRELU)
void prelu_span(const float* src, float* dst, size_t n, float slope)
{
    const vf s = splat(slope);
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        store_vec(dst + i, prelu_vec(load_vec(src + i), s));
    for (; i < n; i++) {
        const float v = src[i];
        dst[i] = (v < 0.f ? 0.f : v) + (0.f < v ? 0.f : v) * slope;
    }
}
#endif
