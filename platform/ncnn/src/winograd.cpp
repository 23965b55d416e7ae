// 3x3 stride-1 convolution by Winograd's F(4x4, 3x3): each 4x4 block of
// outputs comes from a 6x6 input patch with 36 products per input and output
// channel pair instead of 144. The weights are transformed once; per call the
// input patches are transformed, multiplied position by position with the
// instruction set's GEMM, and transformed back.
//
// Not chosen by the convolution layer yet: at the cascade's shapes the patch
// gathering and the transforms (three quarters of the time) still cost more
// than the products saved (conv/*/winograd in ncnn_bench).
#include "fast_internal.h"

#include <algorithm>
#include <cstring>

namespace ncnn {
namespace kernel {

namespace {

constexpr int kTile = 4;
constexpr int kPatch = kTile + 2;
constexpr int kPositions = kPatch * kPatch;
// GEMM tiles read whole tile widths (at most 64 floats) past the last column.
constexpr int kColumnSlack = 64;
// Patches transformed per pass, so that one pass's transformed input stays in L2.
constexpr size_t kPassFloats = 64 * 1024;

// Weight transform G (6x3).
constexpr float kG[kPatch][3] = {
    {1.f / 4, 0.f, 0.f},
    {-1.f / 6, -1.f / 6, -1.f / 6},
    {-1.f / 6, 1.f / 6, -1.f / 6},
    {1.f / 24, 1.f / 12, 1.f / 6},
    {1.f / 24, -1.f / 12, 1.f / 6},
    {0.f, 0.f, 1.f},
};

size_t position_block(int outch, int inch)
{
    const size_t panels = (static_cast<size_t>(outch) + kConvPanelRows - 1) / kConvPanelRows;
    return panels * kConvPanelRows * static_cast<size_t>(inch);
}

// Eight tiles side by side, one lane each: the transforms run on whole
// vectors, and the transformed input lands in eight contiguous columns.
constexpr int kLanes = 8;
typedef float lanes __attribute__((vector_size(kLanes * sizeof(float))));

// The input transform B^T d B along one column (or row) of six values.
inline void input_1d(const lanes* d, int step, lanes* o, int ostep)
{
    const lanes d0 = d[0], d1 = d[step], d2 = d[2 * step], d3 = d[3 * step], d4 = d[4 * step], d5 = d[5 * step];
    o[0] = 4.f * d0 - 5.f * d2 + d4;
    o[ostep] = -4.f * (d1 + d2) + d3 + d4;
    o[2 * ostep] = 4.f * (d1 - d2) - d3 + d4;
    o[3 * ostep] = -2.f * (d1 - d3) - d2 + d4;
    o[4 * ostep] = 2.f * (d1 - d3) - d2 + d4;
    o[5 * ostep] = 4.f * d1 - 5.f * d3 + d5;
}

// The output transform A^T m A along one column (or row): six values to four.
inline void output_1d(const lanes* m, int step, lanes* o, int ostep)
{
    const lanes m0 = m[0], m1 = m[step], m2 = m[2 * step], m3 = m[3 * step], m4 = m[4 * step], m5 = m[5 * step];
    const lanes s12 = m1 + m2, d12 = m1 - m2, s34 = m3 + m4, d34 = m3 - m4;
    o[0] = m0 + s12 + s34;
    o[ostep] = d12 + 2.f * d34;
    o[2 * ostep] = s12 + 4.f * s34;
    o[3 * ostep] = d12 + 8.f * d34 + m5;
}

// By reference: wider-than-SSE vectors by value would change the ABI.
inline void load_lanes(lanes& v, const float* p)
{
    std::memcpy(&v, p, sizeof v);
}

inline void store_lanes(float* p, const lanes& v)
{
    std::memcpy(p, &v, sizeof v);
}

// GEMM of the machine's instruction set: c (rows x cols, rows c_stride apart)
// = packed panels of a (rows x depth) times b (depth x cols).
void gemm(int depth, const float* a, int rows, const float* b, size_t b_stride, int cols, float* c,
          size_t c_stride)
{
#if defined(ZV_NCNN_HAVE_AVX2)
    if (active_isa() == Isa::kAvx512)
        return avx512::gemm(depth, a, rows, b, b_stride, cols, c, c_stride);
    if (active_isa() == Isa::kAvx2)
        return avx2::gemm(depth, a, rows, b, b_stride, cols, c, c_stride);
#endif
#if defined(ZV_NCNN_HAVE_NEON)
    if (active_isa() == Isa::kNeon)
        return neon::gemm(depth, a, rows, b, b_stride, cols, c, c_stride);
#endif
    generic::gemm(depth, a, rows, b, b_stride, cols, c, c_stride);
}

} // namespace

bool winograd_fits(const ConvGeometry& g)
{
    return g.kernel == 3 && g.stride == 1 && g.dilation == 1;
}

std::vector<float> winograd_transform_weights(const float* weight, int outch, int inch)
{
    // U = G g G^T per channel pair, gathered position by position and packed
    // into the panels of the GEMM.
    const size_t pairs = static_cast<size_t>(outch) * inch;
    std::vector<float> by_position(kPositions * pairs);
    for (size_t p = 0; p < pairs; p++) {
        const float* k = weight + p * 9;
        float gk[kPatch][3];
        for (int i = 0; i < kPatch; i++)
            for (int j = 0; j < 3; j++)
                gk[i][j] = kG[i][0] * k[j] + kG[i][1] * k[3 + j] + kG[i][2] * k[6 + j];
        for (int i = 0; i < kPatch; i++)
            for (int j = 0; j < kPatch; j++)
                by_position[(i * kPatch + j) * pairs + p] = gk[i][0] * kG[j][0] + gk[i][1] * kG[j][1] + gk[i][2] * kG[j][2];
    }
    const size_t block = position_block(outch, inch);
    std::vector<float> transformed(kPositions * block);
    for (int pos = 0; pos < kPositions; pos++) {
        const std::vector<float> packed = pack_conv_weights(by_position.data() + pos * pairs, outch, inch);
        std::copy(packed.begin(), packed.end(), transformed.begin() + pos * block);
    }
    return transformed;
}

int convolution_winograd(const Mat& in, Mat& out, const float* transformed, const float* bias, const ConvGeometry& g)
{
    const int outw = static_cast<int>(conv_out_size(in.w, 3, 1, 1, g.pad));
    const int outh = static_cast<int>(conv_out_size(in.h, 3, 1, 1, g.pad));
    out.create(outw, outh, g.outch);
    if (out.empty())
        return -1;
    const int inch = in.c;
    const int tiles_x = (outw + kTile - 1) / kTile;
    const int tiles = tiles_x * ((outh + kTile - 1) / kTile);
    const size_t per_tile = static_cast<size_t>(kPositions) * std::max(inch, g.outch);
    const int pass = static_cast<int>(std::max<size_t>(32, kPassFloats / per_tile / 32 * 32));
    const int pass_tiles = std::min(pass, tiles);
    const size_t stride = static_cast<size_t>(pass_tiles) + kColumnSlack;
    // v: transformed input [position][inch][tile]; m: products [position][outch][tile].
    AlignedFloats v(kPositions * static_cast<size_t>(inch) * stride);
    AlignedFloats m(kPositions * static_cast<size_t>(g.outch) * stride);
    if (!v || !m)
        return -1;
    // The lanes past the last tile read and write the slack columns: keep them zero.
    std::fill(v.get(), v.get() + kPositions * static_cast<size_t>(inch) * stride, 0.f);
    std::fill(m.get(), m.get() + kPositions * static_cast<size_t>(g.outch) * stride, 0.f);
    const size_t block = position_block(g.outch, inch);
    for (int t0 = 0; t0 < tiles; t0 += pass_tiles) {
        const int count = std::min(pass_tiles, tiles - t0);
        const size_t v_pos_step = static_cast<size_t>(inch) * stride;
        for (int t = 0; t < count; t += kLanes) {
            for (int c = 0; c < inch; c++) {
                const float* plane = in.data + in.cstep * c;
                // Patches of the eight tiles, lane by lane; tiles past the end stay zero.
                float patches[kPositions][kLanes] = {};
                for (int l = 0; l < kLanes && t + l < count; l++) {
                    const int y0 = (t0 + t + l) / tiles_x * kTile - g.pad;
                    const int x0 = (t0 + t + l) % tiles_x * kTile - g.pad;
                    if (y0 >= 0 && x0 >= 0 && y0 + kPatch <= in.h && x0 + kPatch <= in.w) {
                        for (int i = 0; i < kPatch; i++) {
                            const float* row = plane + static_cast<size_t>(y0 + i) * in.w + x0;
                            for (int j = 0; j < kPatch; j++)
                                patches[i * kPatch + j][l] = row[j];
                        }
                    } else {
                        for (int i = 0; i < kPatch; i++)
                            for (int j = 0; j < kPatch; j++) {
                                const int y = y0 + i, x = x0 + j;
                                if (y >= 0 && y < in.h && x >= 0 && x < in.w)
                                    patches[i * kPatch + j][l] = plane[static_cast<size_t>(y) * in.w + x];
                            }
                    }
                }
                lanes d[kPositions], rows[kPositions], out_v[kPositions];
                for (int i = 0; i < kPositions; i++)
                    load_lanes(d[i], patches[i]);
                for (int j = 0; j < kPatch; j++)
                    input_1d(d + j, kPatch, rows + j, kPatch);
                for (int i = 0; i < kPatch; i++)
                    input_1d(rows + i * kPatch, 1, out_v + i * kPatch, 1);
                float* dst = v.get() + static_cast<size_t>(c) * stride + t;
                for (int pos = 0; pos < kPositions; pos++)
                    store_lanes(dst + pos * v_pos_step, out_v[pos]);
            }
        }
        for (int pos = 0; pos < kPositions; pos++)
            gemm(inch, transformed + pos * block, g.outch, v.get() + pos * v_pos_step, stride, count,
                 m.get() + pos * static_cast<size_t>(g.outch) * stride, stride);
        const size_t m_pos_step = static_cast<size_t>(g.outch) * stride;
        for (int oc = 0; oc < g.outch; oc++) {
            const float b = bias ? bias[oc] : 0.f;
            float* plane = out.data + out.cstep * oc;
            for (int t = 0; t < count; t += kLanes) {
                const float* src = m.get() + static_cast<size_t>(oc) * stride + t;
                lanes mv[kPositions], cols[kTile * kPatch], y[kTile * kTile];
                for (int pos = 0; pos < kPositions; pos++)
                    load_lanes(mv[pos], src + pos * m_pos_step);
                for (int j = 0; j < kPatch; j++)
                    output_1d(mv + j, kPatch, cols + j, kPatch);
                for (int i = 0; i < kTile; i++)
                    output_1d(cols + i * kPatch, 1, y + i * kTile, 1);
                float blocks[kTile * kTile][kLanes];
                for (int i = 0; i < kTile * kTile; i++) {
                    y[i] += b;
                    store_lanes(blocks[i], y[i]);
                }
                for (int l = 0; l < kLanes && t + l < count; l++) {
                    const int oy = (t0 + t + l) / tiles_x * kTile, ox = (t0 + t + l) % tiles_x * kTile;
                    const int rows_left = std::min(kTile, outh - oy), cols_left = std::min(kTile, outw - ox);
                    for (int i = 0; i < rows_left; i++)
                        for (int j = 0; j < cols_left; j++)
                            plane[static_cast<size_t>(oy + i) * outw + ox + j] = blocks[i * kTile + j][l];
                }
            }
        }
    }
    return 0;
}

} // namespace kernel
} // namespace ncnn
