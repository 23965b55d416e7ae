// YVU 4:2:0 semi-planar to planar RGB.

#include "zylnnie_kernels.h"

#include <algorithm>

#ifdef ZYLNNIE_NEON
#include <arm_neon.h>
#endif

namespace zylnnie {

namespace {

constexpr int32_t kRound = 1 << (kYuvShift - 1);

inline uint8_t Clamp8(int32_t v)
{
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Pixels per pass: the per-pixel chroma terms of one pass stay in L1.
constexpr uint32_t kChunk = 256;

// Chroma terms of n pixels, each chroma sample written for both of its
// columns. The luma offset and the rounding are folded in, so a pixel is
// (kCoefY * Y + term) >> 16, the same integer sum as the reference.
__attribute__((always_inline)) inline void ChromaTerms(const uint8_t* __restrict vu, uint32_t n, int32_t* __restrict tr,
                        int32_t* __restrict tg, int32_t* __restrict tb)
{
    constexpr int32_t bias = kRound - 16 * kCoefY;
    const uint32_t samples = (n + 1) / 2;
    for (uint32_t i = 0; i < samples; ++i) {
        const int32_t v = vu[2 * i] - 128;
        const int32_t u = vu[2 * i + 1] - 128;
        const int32_t r = bias + kCoefRV * v;
        const int32_t g = bias - kCoefGU * u - kCoefGV * v;
        const int32_t b = bias + kCoefBU * u;
        tr[2 * i] = r;
        tr[2 * i + 1] = r;
        tg[2 * i] = g;
        tg[2 * i + 1] = g;
        tb[2 * i] = b;
        tb[2 * i + 1] = b;
    }
}

__attribute__((always_inline)) inline void LumaRow(const uint8_t* __restrict y, uint32_t n, const int32_t* __restrict tr,
                    const int32_t* __restrict tg, const int32_t* __restrict tb, uint8_t* __restrict r,
                    uint8_t* __restrict g, uint8_t* __restrict b)
{
    for (uint32_t x = 0; x < n; ++x) {
        const int32_t yy = kCoefY * y[x];
        r[x] = Clamp8((yy + tr[x]) >> kYuvShift);
        g[x] = Clamp8((yy + tg[x]) >> kYuvShift);
        b[x] = Clamp8((yy + tb[x]) >> kYuvShift);
    }
}

} // namespace

void YvuPixelToRgb(uint8_t y, uint8_t v, uint8_t u, uint8_t rgb[3])
{
    const int32_t yy = kCoefY * (y - 16) + kRound;
    const int32_t dv = v - 128;
    const int32_t du = u - 128;
    rgb[0] = Clamp8((yy + kCoefRV * dv) >> kYuvShift);
    rgb[1] = Clamp8((yy - kCoefGU * du - kCoefGV * dv) >> kYuvShift);
    rgb[2] = Clamp8((yy + kCoefBU * du) >> kYuvShift);
}

namespace {

// Columns [from, width) of one row, pixel by pixel.
void ReferenceColumns(const YvuToRgbArgs& a, uint32_t row, uint32_t from)
{
    const uint8_t* y = a.luma + row * a.luma_stride;
    const uint8_t* vu = a.chroma + (row / 2) * a.chroma_stride;
    const size_t out = row * a.dst_stride;
    for (uint32_t x = from; x < a.width; ++x) {
        uint8_t rgb[3];
        YvuPixelToRgb(y[x], vu[x / 2 * 2], vu[x / 2 * 2 + 1], rgb);
        for (int c = 0; c < 3; ++c)
            a.planes[c][out + x] = rgb[c];
    }
}

} // namespace

void YvuToRgbReference(const YvuToRgbArgs& a)
{
    for (uint32_t row = 0; row < a.height; ++row)
        ReferenceColumns(a, row, 0);
}

namespace {

// One body for every level: each instance is vectorised for its target.
__attribute__((always_inline)) inline void YvuToRgbRows(const YvuToRgbArgs& a)
{
    alignas(64) int32_t tr[kChunk], tg[kChunk], tb[kChunk];
    for (uint32_t row = 0; row < a.height; row += 2) {
        const uint32_t rows = std::min<uint32_t>(2, a.height - row);
        const uint8_t* vu = a.chroma + (row / 2) * a.chroma_stride;
        for (uint32_t x = 0; x < a.width; x += kChunk) {
            const uint32_t n = std::min(kChunk, a.width - x);
            ChromaTerms(vu + x, n, tr, tg, tb); // x is even: chroma byte x is sample x / 2
            for (uint32_t k = 0; k < rows; ++k) {
                const size_t out = (row + k) * a.dst_stride + x;
                LumaRow(a.luma + (row + k) * a.luma_stride + x, n, tr, tg, tb, a.planes[0] + out,
                        a.planes[1] + out, a.planes[2] + out);
            }
        }
    }
}

void YvuToRgbPortable(const YvuToRgbArgs& a)
{
    YvuToRgbRows(a);
}

#ifdef ZYLNNIE_X86
__attribute__((target("avx2"))) void YvuToRgbAvx2(const YvuToRgbArgs& a)
{
    YvuToRgbRows(a);
}
#endif

#ifdef ZYLNNIE_NEON

// The chroma terms of ChromaTerms for four V and U samples, each doubled
// for the two columns it serves: val[0] holds columns 0-3, val[1] 4-7.
struct NeonTerms {
    int32x4x2_t channel[3];
};

inline NeonTerms NeonChroma(const uint8_t* vu)
{
    // Four V, U pairs, centred, then unzipped: V in lanes 0-3 of val[0], U of val[1].
    const int16x8_t pairs = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(vld1_u8(vu))), vdupq_n_s16(128));
    const int16x8x2_t split = vuzpq_s16(pairs, pairs);
    const int32x4_t v = vmovl_s16(vget_low_s16(split.val[0]));
    const int32x4_t u = vmovl_s16(vget_low_s16(split.val[1]));
    const int32x4_t bias = vdupq_n_s32(kRound - 16 * kCoefY);
    const int32x4_t r = vmlaq_n_s32(bias, v, kCoefRV);
    const int32x4_t g = vmlsq_n_s32(vmlsq_n_s32(bias, u, kCoefGU), v, kCoefGV);
    const int32x4_t b = vmlaq_n_s32(bias, u, kCoefBU);
    return NeonTerms{{vzipq_s32(r, r), vzipq_s32(g, g), vzipq_s32(b, b)}};
}

// Eight pixels of one row: (kCoefY * Y + term) >> 16, the shift saturating
// to 0..65535 and the narrowing to 0..255, which is Clamp8 of the reference.
inline void NeonEight(const uint8_t* y, const NeonTerms& t, uint8_t* r, uint8_t* g, uint8_t* b)
{
    const uint16x8_t y16 = vmovl_u8(vld1_u8(y));
    const int32x4_t lo = vmulq_n_s32(vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(y16))), kCoefY);
    const int32x4_t hi = vmulq_n_s32(vreinterpretq_s32_u32(vmovl_u16(vget_high_u16(y16))), kCoefY);
    uint8_t* const out[3] = {r, g, b};
    for (int c = 0; c < 3; ++c) {
        const uint16x4_t a = vqshrun_n_s32(vaddq_s32(t.channel[c].val[0], lo), kYuvShift);
        const uint16x4_t z = vqshrun_n_s32(vaddq_s32(t.channel[c].val[1], hi), kYuvShift);
        vst1_u8(out[c], vqmovn_u16(vcombine_u16(a, z)));
    }
}

// Eight pixels per step, both rows of a chroma row sharing its terms; the
// columns past the last whole step take the reference pixel.
void YvuToRgbNeon(const YvuToRgbArgs& a)
{
    for (uint32_t row = 0; row < a.height; row += 2) {
        const bool pair = row + 1 < a.height;
        const uint8_t* vu = a.chroma + (row / 2) * a.chroma_stride;
        const uint8_t* y0 = a.luma + row * a.luma_stride;
        const uint8_t* y1 = y0 + a.luma_stride;
        const size_t o0 = row * a.dst_stride;
        const size_t o1 = o0 + a.dst_stride;
        uint32_t x = 0;
        for (; x + 8 <= a.width; x += 8) {
            const NeonTerms t = NeonChroma(vu + x);
            NeonEight(y0 + x, t, a.planes[0] + o0 + x, a.planes[1] + o0 + x, a.planes[2] + o0 + x);
            if (pair)
                NeonEight(y1 + x, t, a.planes[0] + o1 + x, a.planes[1] + o1 + x, a.planes[2] + o1 + x);
        }
        ReferenceColumns(a, row, x);
        if (pair)
            ReferenceColumns(a, row + 1, x);
    }
}

#endif // ZYLNNIE_NEON

} // namespace

// The portable code built for the baseline is the SSE2 level on x86.
void YvuToRgbWith(SimdLevel level, const YvuToRgbArgs& a)
{
#ifdef ZYLNNIE_X86
    if (level == SimdLevel::kAvx2 || level == SimdLevel::kAvx512) {
        YvuToRgbAvx2(a);
        return;
    }
#elif defined(ZYLNNIE_NEON)
    if (level == SimdLevel::kNeon) {
        YvuToRgbNeon(a);
        return;
    }
#else
    (void)level;
#endif
    YvuToRgbPortable(a);
}

} // namespace zylnnie
