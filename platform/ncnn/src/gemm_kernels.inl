// Convolution as im2col + packed GEMM and a blocked inner product, written
// with GCC vector extensions so one source serves SSE2, AVX2 and NEON.
// Included by one translation unit per instruction set, which defines
// ZV_NCNN_VEC_BYTES (vector width) and ZV_NCNN_VEC_COUNT (vectors per tile row)
// and opens the namespace; it defines that namespace's entry points declared
// in fast_internal.h. No include guard on purpose.

typedef float vf __attribute__((vector_size(ZV_NCNN_VEC_BYTES)));

constexpr int kLanes = ZV_NCNN_VEC_BYTES / 4;
constexpr int kVecs = ZV_NCNN_VEC_COUNT;
constexpr int kNr = kLanes * kVecs;
constexpr int kMr = kConvPanelRows;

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

// One kMr x kNr tile of C = A(panel) * B + bias, B's rows b_stride apart;
// rows/cols limit the stores.
static inline void gemm_tile(int depth, const float* a, const float* b, size_t b_stride, const float* bias,
                             float* const* dst, int rows, int cols)
{
    vf acc[kMr][kVecs];
#pragma GCC unroll 8
    for (int r = 0; r < kMr; r++)
#pragma GCC unroll 4
        for (int v = 0; v < kVecs; v++)
            acc[r][v] = vf{} + bias[r];
    for (int k = 0; k < depth; k++) {
        vf bv[kVecs];
#pragma GCC unroll 4
        for (int v = 0; v < kVecs; v++)
            bv[v] = load_vec(b + k * b_stride + v * kLanes);
#pragma GCC unroll 8
        for (int r = 0; r < kMr; r++) {
            const float ar = a[k * kMr + r];
#pragma GCC unroll 4
            for (int v = 0; v < kVecs; v++)
                acc[r][v] += bv[v] * ar;
        }
    }
    if (cols == kNr) {
        for (int r = 0; r < rows; r++)
#pragma GCC unroll 4
            for (int v = 0; v < kVecs; v++)
                store_vec(dst[r] + v * kLanes, acc[r][v]);
        return;
    }
    float tmp[kNr];
    for (int r = 0; r < rows; r++) {
        for (int v = 0; v < kVecs; v++)
            store_vec(tmp + v * kLanes, acc[r][v]);
        __builtin_memcpy(dst[r], tmp, sizeof(float) * cols);
    }
}

// Packs the im2col columns of output pixels [n0, n0 + count) as panels of kNr
// pixels: panel p holds depth rows of kNr values, zero past the last pixel.
// A panel is filled in runs of pixels that share an output row, so each tap
// copies a strip of one input row.
static void pack_columns(const Mat& in, const ConvGeometry& g, int outw, int n0, int count, float* dst)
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
                    const int iy = oy * g.stride - g.pad + ky * g.dilation;
                    const bool row_inside = iy >= 0 && iy < in.h;
                    const float* row = row_inside ? src + static_cast<size_t>(iy) * in.w : nullptr;
                    for (int kx = 0; kx < k; kx++, d += kNr) {
                        const int ix0 = ox * g.stride - g.pad + kx * g.dilation;
                        if (!row_inside) {
                            for (int r = 0; r < run; r++)
                                d[r] = 0.f;
                        } else if (ix0 >= 0 && ix0 + (run - 1) * g.stride < in.w) {
                            const float* s = row + ix0;
                            if (g.stride == 1) {
                                int r = 0;
                                for (; r + kLanes <= run; r += kLanes)
                                    store_vec(d + r, load_vec(s + r));
                                for (; r < run; r++)
                                    d[r] = s[r];
                            } else {
                                for (int r = 0; r < run; r++)
                                    d[r] = s[r * g.stride];
                            }
                        } else {
                            for (int r = 0; r < run; r++) {
                                const int ix = ix0 + r * g.stride;
                                d[r] = ix >= 0 && ix < in.w ? row[ix] : 0.f;
                            }
                        }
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

// `out` is already created with the output shape.
static int conv_gemm(const Mat& in, Mat& out, const float* packed, const float* bias, const ConvGeometry& g)
{
    const int depth = in.c * g.kernel * g.kernel;
    const int pixels = out.w * out.h;
    // Column block sized to stay in L2 while every row panel of A passes over it.
    const int budget = 96 * 1024 / 4;
    int block = budget / depth / kNr * kNr;
    if (block < kNr)
        block = kNr;
    if (block > pixels)
        block = (pixels + kNr - 1) / kNr * kNr;
    AlignedFloats columns(static_cast<size_t>(block) * depth);
    if (!columns)
        return -1;
    // A 1x1 stride-1 convolution reads whole tiles straight from the input
    // planes; only a last partial tile is packed.
    const bool direct = g.kernel == 1 && g.stride == 1 && g.pad == 0;
    for (int n0 = 0; n0 < pixels; n0 += block) {
        const int count = pixels - n0 < block ? pixels - n0 : block;
        const int full = direct ? count / kNr * kNr : 0;
        if (count > full)
            pack_columns(in, g, out.w, n0 + full, count - full, columns.get() + static_cast<size_t>(full) * depth);
        for (int m0 = 0; m0 < g.outch; m0 += kMr) {
            const int rows = g.outch - m0 < kMr ? g.outch - m0 : kMr;
            const float* a = packed + static_cast<size_t>(m0) * depth;
            float bias_tile[kMr] = {};
            for (int r = 0; r < rows; r++)
                bias_tile[r] = bias ? bias[m0 + r] : 0.f;
            for (int j = 0; j < count; j += kNr) {
                float* dst[kMr];
                for (int r = 0; r < kMr; r++)
                    dst[r] = r < rows ? out.data + out.cstep * (m0 + r) + n0 + j : nullptr;
                const int cols = count - j < kNr ? count - j : kNr;
                if (j < full)
                    gemm_tile(depth, a, in.data + n0 + j, in.cstep, bias_tile, dst, rows, cols);
                else
                    gemm_tile(depth, a, columns.get() + static_cast<size_t>(j) * depth, kNr, bias_tile, dst, rows,
                              cols);
            }
        }
    }
    return 0;
}

static inline float sum_lanes(vf v)
{
    float s = 0.f;
    for (int i = 0; i < kLanes; i++)
        s += v[i];
    return s;
}

// out[o] = bias[o] + dot(weight row o, x); four rows share each load of x.
static void inner_product_impl(const float* x, size_t n, float* out, const float* weight, const float* bias, int outputs)
{
    int o = 0;
    for (; o + 4 <= outputs; o += 4) {
        const float* w0 = weight + n * o;
        const float* w1 = w0 + n;
        const float* w2 = w1 + n;
        const float* w3 = w2 + n;
        vf a0 = {}, a1 = {}, a2 = {}, a3 = {};
        size_t i = 0;
        for (; i + kLanes <= n; i += kLanes) {
            const vf xv = load_vec(x + i);
            a0 += load_vec(w0 + i) * xv;
            a1 += load_vec(w1 + i) * xv;
            a2 += load_vec(w2 + i) * xv;
            a3 += load_vec(w3 + i) * xv;
        }
        float s0 = sum_lanes(a0), s1 = sum_lanes(a1), s2 = sum_lanes(a2), s3 = sum_lanes(a3);
        for (; i < n; i++) {
            s0 += w0[i] * x[i];
            s1 += w1[i] * x[i];
            s2 += w2[i] * x[i];
            s3 += w3[i] * x[i];
        }
        out[o] = s0 + (bias ? bias[o] : 0.f);
        out[o + 1] = s1 + (bias ? bias[o + 1] : 0.f);
        out[o + 2] = s2 + (bias ? bias[o + 2] : 0.f);
        out[o + 3] = s3 + (bias ? bias[o + 3] : 0.f);
    }
    for (; o < outputs; o++) {
        const float* wo = weight + n * o;
        vf acc = {};
        size_t i = 0;
        for (; i + kLanes <= n; i += kLanes)
            acc += load_vec(wo + i) * load_vec(x + i);
        float s = sum_lanes(acc);
        for (; i < n; i++)
            s += wo[i] * x[i];
        out[o] = s + (bias ? bias[o] : 0.f);
    }
}

int convolution(const Mat& in, Mat& out, const float* packed, const float* bias, const ConvGeometry& g)
{
    return conv_gemm(in, out, packed, bias, g);
}

void inner_product(const float* x, size_t n, float* out, const float* weight, const float* bias, int outputs)
{
    inner_product_impl(x, n, out, weight, bias, outputs);
}
