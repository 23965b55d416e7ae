// 3x3 stride-1 convolution by Winograd's F(2x2, 3x3): each 2x2 block of
// outputs comes from a 4x4 input patch with 16 products per input and output
// channel pair instead of 36. The weights are transformed once; per call the
// input patches are transformed, multiplied position by position with the
// instruction set's GEMM, and transformed back (gemm_kernels.inl).
//
// The larger F(4x4, 3x3) saves more products, but leaves the GEMM few
// columns at the cascade's sides (36 tiles at 21x21), and its transforms
// multiply: more rounding, and products every set would have to fuse alike.
#include "fast_internal.h"

#include <algorithm>

namespace ncnn {
namespace kernel {

namespace {

constexpr int kPositions = 16;

// G (4x3) applied to three values: g0, (g0 + g1 + g2) / 2, (g0 - g1 + g2) / 2, g2.
// Halving is exact, and no product is added to, so no build fuses anything.
void transform_3(const float* g, int step, float* out, int out_step)
{
    const float g0 = g[0], g1 = g[step], g2 = g[2 * step];
    out[0] = g0;
    out[out_step] = ((g0 + g1) + g2) * 0.5f;
    out[2 * out_step] = ((g0 - g1) + g2) * 0.5f;
    out[3 * out_step] = g2;
}

} // namespace

bool winograd_fits(const ConvGeometry& g)
{
    return g.kernel == 3 && g.stride == 1 && g.dilation == 1;
}

bool winograd_pays(const ConvGeometry& g, int inch, int outw, int outh)
{
    const long long tiles = (static_cast<long long>(outw) + 1) / 2 * ((static_cast<long long>(outh) + 1) / 2);
    return winograd_fits(g) && inch >= 32 && g.outch >= 32 && tiles >= 64;
}

std::vector<float> winograd_transform_weights(const float* weight, int outch, int inch)
{
    // U = G g G^T per channel pair, gathered position by position and packed
    // into the panels of the GEMM.
    const size_t pairs = static_cast<size_t>(outch) * inch;
    std::vector<float> by_position(kPositions * pairs);
    for (size_t p = 0; p < pairs; p++) {
        float rows[4][3], u[4][4];
        for (int j = 0; j < 3; j++)
            transform_3(weight + p * 9 + j, 3, &rows[0][j], 3);
        for (int i = 0; i < 4; i++)
            transform_3(rows[i], 1, u[i], 1);
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                by_position[(i * 4 + j) * pairs + p] = u[i][j];
    }
    const size_t block = (static_cast<size_t>(outch) + kConvPanelRows - 1) / kConvPanelRows * kConvPanelRows * inch;
    std::vector<float> transformed(kPositions * block);
    for (int pos = 0; pos < kPositions; pos++) {
        const std::vector<float> packed = pack_conv_weights(by_position.data() + pos * pairs, outch, inch);
        std::copy(packed.begin(), packed.end(), transformed.begin() + pos * block);
    }
    return transformed;
}

int convolution_winograd(const Mat& in, Mat& out, const float* transformed, const float* bias, const ConvGeometry& g,
                         const float* prelu_slope, int slope_count)
{
    const int outw = static_cast<int>(conv_out_size(in.w, 3, 1, 1, g.pad));
    const int outh = static_cast<int>(conv_out_size(in.h, 3, 1, 1, g.pad));
    out.create(outw, outh, g.outch);
    if (out.empty())
        return -1;
#if defined(ZV_NCNN_HAVE_AVX2)
    if (active_isa() == Isa::kAvx512)
        return avx512::winograd23(in, out, transformed, bias, g, prelu_slope, slope_count);
    if (active_isa() == Isa::kAvx2)
        return avx2::winograd23(in, out, transformed, bias, g, prelu_slope, slope_count);
#endif
#if defined(ZV_NCNN_HAVE_NEON)
    if (active_isa() == Isa::kNeon)
        return neon::winograd23(in, out, transformed, bias, g, prelu_slope, slope_count);
#endif
    return generic::winograd23(in, out, transformed, bias, g, prelu_slope, slope_count);
}

} // namespace kernel
} // namespace ncnn
