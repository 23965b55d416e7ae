// Bilinear scaling of 8-bit planes.

#include "zylnnie_kernels.h"

#include <cmath>
#include <cstring>

#ifdef ZYLNNIE_X86
#include <immintrin.h>
#elif defined(ZYLNNIE_NEON)
#include <arm_neon.h>
#endif

namespace zylnnie {

namespace {

// Half the divisor, so the shift rounds to the nearest value instead of down.
constexpr int32_t kBlendRound = 1 << (kBlendShift - 1);
// kBlendShift and kSampleShift add up to 2 * kWeightBits. The two rounding shifts together remove
// the scale of both weightings, part before the 16-bit row store and the rest after sampling.
constexpr int32_t kSampleShift = 2 * kWeightBits - kBlendShift;
constexpr int32_t kSampleRound = 1 << (kSampleShift - 1);

inline int16_t BlendPixel(uint8_t top, uint8_t bottom, int32_t w0, int32_t w1)
{
    return static_cast<int16_t>((top * w0 + bottom * w1 + kBlendRound) >> kBlendShift);
}

inline uint8_t SamplePixel(int32_t v0, int32_t v1, int32_t w0, int32_t w1)
{
    return static_cast<uint8_t>((v0 * w0 + v1 * w1 + kSampleRound) >> kSampleShift);
}

} // namespace

// Each table has one entry per destination pixel. A destination pixel's centre maps to source
// position (d + 0.5) * src_len / dst_len - 0.5.
ResizeAxis MakeResizeAxis(uint32_t src_len, uint32_t dst_len)
{
    ResizeAxis axis;
    axis.index0.resize(dst_len);
    axis.index1.resize(dst_len);
    axis.weight0.resize(dst_len);
    axis.weight1.resize(dst_len);
    axis.weight_pairs.resize(dst_len);
    const double scale = static_cast<double>(src_len) / dst_len;
    for (uint32_t d = 0; d < dst_len; ++d) {
        // Scaling 4 to 2 gives s of 0.5 and 2.5. That makes pairs (0, 1) and (2, 3), each with w1
        // of half kWeightOne.
        const double s = (d + 0.5) * scale - 0.5;
        uint32_t i0 = 0;
        int32_t w1 = 0;
        // Positions at or left of the first centre, and every position of a one-pixel source, keep
        // i0 = 0 and w1 = 0.
        if (s > 0 && src_len > 1) {
            const double whole = std::floor(s);
            // Positions past the last centre take pair (src_len - 2, src_len - 1) with all weight
            // on the right, so index1 never passes src_len - 1. Scaling 2 to 4, pixel 3 has s of
            // 1.25 and gets i0 0 with w1 equal to kWeightOne.
            if (whole >= src_len - 1) {
                i0 = src_len - 2;
                w1 = kWeightOne;
            } else {
                i0 = static_cast<uint32_t>(whole);
                w1 = static_cast<int32_t>(std::lround((s - whole) * kWeightOne));
            }
        }
        const int32_t w0 = kWeightOne - w1;
        axis.index0[d] = i0;
        // A one-pixel source reads column 0 twice.
        axis.index1[d] = src_len > 1 ? i0 + 1 : i0;
        axis.weight0[d] = w0;
        axis.weight1[d] = w1;
        // w0 sits in the low 16 bits and w1 in the high 16 bits. This matches a (v0, v1) pair of
        // int16 values read from the blended row as one little-endian 32-bit word, which the madd
        // and unzip paths multiply lane by lane.
        axis.weight_pairs[d] = static_cast<uint32_t>(w0) | static_cast<uint32_t>(w1) << 16;
    }
    return axis;
}

// Blends both columns for every output pixel and reads index1, not index0 + 1. It allocates no
// scratch row.
void ResizePlaneReference(const ResizeArgs& a, const ResizeAxis& xs, const ResizeAxis& ys)
{
    for (uint32_t dy = 0; dy < a.dst_height; ++dy) {
        const uint8_t* top = a.src + ys.index0[dy] * a.src_stride;
        const uint8_t* bottom = a.src + ys.index1[dy] * a.src_stride;
        uint8_t* out = a.dst + dy * a.dst_stride;
        for (uint32_t dx = 0; dx < a.dst_width; ++dx) {
            const uint32_t x0 = xs.index0[dx];
            const uint32_t x1 = xs.index1[dx];
            const int32_t v0 = BlendPixel(top[x0], bottom[x0], ys.weight0[dy], ys.weight1[dy]);
            const int32_t v1 = BlendPixel(top[x1], bottom[x1], ys.weight0[dy], ys.weight1[dy]);
            out[dx] = SamplePixel(v0, v1, xs.weight0[dx], xs.weight1[dx]);
        }
    }
}

namespace {

// Vertical blend of n columns; returns how many a vector path did, the rest
// is left to BlendTail.
using BlendFn = size_t (*)(const uint8_t*, const uint8_t*, int32_t, int32_t, size_t, int16_t*);
// Horizontal sampling of n outputs from a blended row, likewise.
using SampleFn = uint32_t (*)(const int16_t*, const ResizeAxis&, uint32_t, uint8_t*);

// Finishes columns from..n-1 that the vector blend left over.
void BlendTail(const uint8_t* top, const uint8_t* bottom, int32_t w0, int32_t w1, size_t from, size_t n, int16_t* row)
{
    for (size_t x = from; x < n; ++x)
        row[x] = BlendPixel(top[x], bottom[x], w0, w1);
}

// Reads index0 and index0 + 1, like the vector samplers, rather than index1. The two differ only
// for a one-pixel source.
void SampleTail(const int16_t* row, const ResizeAxis& xs, uint32_t from, uint32_t n, uint8_t* out)
{
    for (uint32_t dx = from; dx < n; ++dx)
        out[dx] = SamplePixel(row[xs.index0[dx]], row[xs.index0[dx] + 1], xs.weight0[dx], xs.weight1[dx]);
}

// Handles every column itself, so the BlendTail call that follows does nothing.
size_t BlendPortable(const uint8_t* __restrict top, const uint8_t* __restrict bottom, int32_t w0, int32_t w1, size_t n,
                     int16_t* __restrict row)
{
    for (size_t x = 0; x < n; ++x)
        row[x] = BlendPixel(top[x], bottom[x], w0, w1);
    return n;
}

uint32_t SamplePortable(const int16_t* __restrict row, const ResizeAxis& xs, uint32_t n, uint8_t* __restrict out)
{
    SampleTail(row, xs, 0, n, out);
    return n;
}

#ifdef ZYLNNIE_X86

// top * w0 + bottom * w1 as top * 2048 + (bottom - top) * w1: one
// multiply-add of (top, bottom - top) pairs by (2048, w1) per column.
inline __m128i BlendPairs(__m128i t, __m128i d, __m128i coef, bool high)
{
    // Interleaving gives (t, d) word pairs, one per column. madd then computes t * kWeightOne + d
    // * w1, which equals t * w0 + b * w1 because w0 is kWeightOne - w1. For t of 100, b of 200 and
    // w1 of half kWeightOne, the result is 150 * kWeightOne before the shift.
    const __m128i pairs = high ? _mm_unpackhi_epi16(t, d) : _mm_unpacklo_epi16(t, d);
    const __m128i sum = _mm_madd_epi16(pairs, coef);
    return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(kBlendRound)), kBlendShift);
}

// w0 is unused because it is kWeightOne - w1. Each step does 16 columns, and the rest is left to
// BlendTail. The difference b - t lies in -255..255, so it fits in 16 bits.
size_t BlendSse2(const uint8_t* top, const uint8_t* bottom, int32_t, int32_t w1, size_t n, int16_t* row)
{
    const __m128i coef = _mm_set1_epi32(kWeightOne | w1 << 16);
    const __m128i zero = _mm_setzero_si128();
    size_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m128i t8 = _mm_loadu_si128(reinterpret_cast<const __m128i_u*>(top + x));
        const __m128i b8 = _mm_loadu_si128(reinterpret_cast<const __m128i_u*>(bottom + x));
        for (int half = 0; half < 2; ++half) {
            const __m128i t = half ? _mm_unpackhi_epi8(t8, zero) : _mm_unpacklo_epi8(t8, zero);
            const __m128i b = half ? _mm_unpackhi_epi8(b8, zero) : _mm_unpacklo_epi8(b8, zero);
            const __m128i d = _mm_sub_epi16(b, t);
            // A saturating pack of the eight 32-bit sums from each half back into 16-bit row
            // entries.
            const __m128i v = _mm_packs_epi32(BlendPairs(t, d, coef, false), BlendPairs(t, d, coef, true));
            _mm_storeu_si128(reinterpret_cast<__m128i_u*>(row + x + 8 * half), v);
        }
    }
    return x;
}

__attribute__((target("avx2"))) size_t BlendAvx2(const uint8_t* top, const uint8_t* bottom, int32_t, int32_t w1,
                                                 size_t n, int16_t* row)
{
    const __m256i coef = _mm256_set1_epi32(kWeightOne | w1 << 16);
    const __m256i round = _mm256_set1_epi32(kBlendRound);
    size_t x = 0;
    for (; x + 16 <= n; x += 16) {
        // Zero-extends 16 bytes into 16 words in one step, so no separate unpack with zero is
        // needed.
        const __m256i t = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i_u*>(top + x)));
        const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i_u*>(bottom + x)));
        const __m256i d = _mm256_sub_epi16(b, t);
        // Unpacking and packing within each 128-bit lane keep the column order.
        __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(t, d), coef);
        __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(t, d), coef);
        lo = _mm256_srai_epi32(_mm256_add_epi32(lo, round), kBlendShift);
        hi = _mm256_srai_epi32(_mm256_add_epi32(hi, round), kBlendShift);
        _mm256_storeu_si256(reinterpret_cast<__m256i_u*>(row + x), _mm256_packs_epi32(lo, hi));
    }
    return x;
}

// Four outputs: their (v0, v1) pairs, loaded as one 32-bit word each, times
// their (w0, w1) weight pairs.
inline __m128i SampleFour(const int16_t* row, const uint32_t* index, const uint32_t* weights)
{
    // The memcpy reads row[index] and row[index + 1] as one unaligned 32-bit word, with v0 in the
    // low half to line up with w0.
    int32_t p[4];
    for (int k = 0; k < 4; ++k)
        std::memcpy(&p[k], row + index[k], sizeof p[k]);
    const __m128i pairs = _mm_set_epi32(p[3], p[2], p[1], p[0]);
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i_u*>(weights));
    const __m128i sum = _mm_add_epi32(_mm_madd_epi16(pairs, w), _mm_set1_epi32(kSampleRound));
    return _mm_srai_epi32(sum, kSampleShift);
}

// Each step makes 16 outputs. packs and then packus saturate the sums into 0..255 bytes, and
// outputs past the last full step are left to SampleTail.
uint32_t SampleSse2(const int16_t* row, const ResizeAxis& xs, uint32_t n, uint8_t* out)
{
    const uint32_t* index = xs.index0.data();
    const uint32_t* weights = xs.weight_pairs.data();
    uint32_t dx = 0;
    for (; dx + 16 <= n; dx += 16) {
        const __m128i a = _mm_packs_epi32(SampleFour(row, index + dx, weights + dx),
                                          SampleFour(row, index + dx + 4, weights + dx + 4));
        const __m128i b = _mm_packs_epi32(SampleFour(row, index + dx + 8, weights + dx + 8),
                                          SampleFour(row, index + dx + 12, weights + dx + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i_u*>(out + dx), _mm_packus_epi16(a, b));
    }
    return dx;
}

// Sixteen outputs a step straight from the two source rows: every output's
// column pair lies within 128 bytes of the step's first column, so two byte
// permutes pick the pairs of each row, and only those columns are blended.
// The arithmetic is BlendSse2's and SampleSse2's, lane for lane.
// GCC 12's AVX-512 headers pass an undefined vector as the unused merge source.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi"))) void ResizePlaneAvx512(const ResizeArgs& a,
                                                                                 const ResizeAxis& xs,
                                                                                 const ResizeAxis& ys)
{
    const __m512i blend_round = _mm512_set1_epi32(kBlendRound);
    const __m512i sample_round = _mm512_set1_epi32(kSampleRound);
    for (uint32_t dy = 0; dy < a.dst_height; ++dy) {
        const uint8_t* top = a.src + ys.index0[dy] * a.src_stride;
        const uint8_t* bottom = a.src + ys.index1[dy] * a.src_stride;
        const __m512i coef = _mm512_set1_epi32(kWeightOne | ys.weight1[dy] << 16);
        uint8_t* out = a.dst + dy * a.dst_stride;
        // The last step covers fewer than 16 outputs when dst_width is not a multiple of 16.
        for (uint32_t dx = 0; dx < a.dst_width; dx += 16) {
            const uint32_t left = a.dst_width - dx < 16 ? a.dst_width - dx : 16;
            // A width of 20 leaves 4 outputs in the second step and a mask of 0xF. Inactive lanes
            // load zero weights and are not stored.
            const __mmask16 lanes = static_cast<__mmask16>((1u << left) - 1);
            // Offsets are taken from the step's first source column. FitsPermute keeps them below
            // 127, so each offset and its successor fit in one byte.
            const uint32_t base = xs.index0[dx];
            const __m512i at = _mm512_sub_epi32(_mm512_maskz_loadu_epi32(lanes, xs.index0.data() + dx),
                                                _mm512_set1_epi32(static_cast<int>(base)));
            const __m128i first = _mm512_cvtepi32_epi8(at);
            const __m128i second = _mm_add_epi8(first, _mm_set1_epi8(1));
            // Interleaving each offset with offset + 1 gives a byte index list of (o0, o0 + 1, o1,
            // o1 + 1, ...), which covers the 16 column pairs in the low 32 bytes.
            const __m512i pick = _mm512_castsi256_si512(
                _mm256_set_m128i(_mm_unpackhi_epi8(first, second), _mm_unpacklo_epi8(first, second)));
            // Masked loads: the bytes past the row's end are neither read nor used.
            const uint32_t room = a.src_width - base;
            const __mmask64 m0 = room >= 64 ? ~0ull : (1ull << room) - 1;
            const __mmask64 m1 = room >= 128 ? ~0ull : room > 64 ? (1ull << (room - 64)) - 1 : 0;
            // The permute picks bytes by 7-bit index from the 128 bytes of the two loads, which
            // gathers the top row's column pairs.
            const __m512i t8 = _mm512_permutex2var_epi8(_mm512_maskz_loadu_epi8(m0, top + base), pick,
                                                        _mm512_maskz_loadu_epi8(m1, top + base + 64));
            const __m512i b8 = _mm512_permutex2var_epi8(_mm512_maskz_loadu_epi8(m0, bottom + base), pick,
                                                        _mm512_maskz_loadu_epi8(m1, bottom + base + 64));
            // Only the 32 gathered bytes are widened, so the blend covers the columns the outputs
            // read and nothing else.
            const __m512i t = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(t8));
            const __m512i d = _mm512_sub_epi16(_mm512_cvtepu8_epi16(_mm512_castsi512_si256(b8)), t);
            // Unpacking and packing within each 128-bit lane keep the column order.
            __m512i lo = _mm512_madd_epi16(_mm512_unpacklo_epi16(t, d), coef);
            __m512i hi = _mm512_madd_epi16(_mm512_unpackhi_epi16(t, d), coef);
            lo = _mm512_srai_epi32(_mm512_add_epi32(lo, blend_round), kBlendShift);
            hi = _mm512_srai_epi32(_mm512_add_epi32(hi, blend_round), kBlendShift);
            // After the pack, each 32-bit lane holds one output's blended (v0, v1) pair in column
            // order. The madd below weights it the way SampleFour does.
            const __m512i pairs = _mm512_packs_epi32(lo, hi);
            const __m512i w = _mm512_maskz_loadu_epi32(lanes, xs.weight_pairs.data() + dx);
            const __m512i v = _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(pairs, w), sample_round), kSampleShift);
            // Converts the 32-bit results to bytes by truncation, and stores only the active
            // lanes.
            _mm_mask_storeu_epi8(out + dx, lanes, _mm512_cvtepi32_epi8(v));
        }
    }
}

#pragma GCC diagnostic pop

// Whether every step of sixteen outputs reads within 128 bytes.
bool FitsPermute(const ResizeAxis& xs, uint32_t n)
{
    for (uint32_t dx = 0; dx < n; dx += 16) {
        // The final output of the step, which for the last partial step is output n - 1.
        const uint32_t last = (n - dx < 16 ? n : dx + 16) - 1;
        // The span runs from the step's first column to the second column of its last pair. A
        // downscale by 8 spans about 121 columns and fits, while one by 9 spans about 136 and
        // falls back to the other paths.
        if (xs.index0[last] + 1 - xs.index0[dx] >= 128)
            return false;
    }
    return true;
}

#endif // ZYLNNIE_X86

#ifdef ZYLNNIE_NEON

// Eight columns: top * w0 + bottom * w1 widened to 32 bits, then the
// rounding shift (+ 16, >> 5) narrows back to 16.
inline int16x8_t BlendEight(uint8x8_t top, uint8x8_t bottom, int16x4_t w0, int16x4_t w1)
{
    // Widens the bytes to 16 bits so that vmull and vmlal can form t * w0 + b * w1 in 32-bit lanes
    // without overflow.
    const int16x8_t t = vreinterpretq_s16_u16(vmovl_u8(top));
    const int16x8_t b = vreinterpretq_s16_u16(vmovl_u8(bottom));
    const int32x4_t lo = vmlal_s16(vmull_s16(vget_low_s16(t), w0), vget_low_s16(b), w1);
    const int32x4_t hi = vmlal_s16(vmull_s16(vget_high_s16(t), w0), vget_high_s16(b), w1);
    return vcombine_s16(vrshrn_n_s32(lo, kBlendShift), vrshrn_n_s32(hi, kBlendShift));
}

// Uses both weights, unlike the x86 blends, and does 16 columns per step.
size_t BlendNeon(const uint8_t* top, const uint8_t* bottom, int32_t w0, int32_t w1, size_t n, int16_t* row)
{
    const int16x4_t c0 = vdup_n_s16(static_cast<int16_t>(w0));
    const int16x4_t c1 = vdup_n_s16(static_cast<int16_t>(w1));
    size_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const uint8x16_t t = vld1q_u8(top + x);
        const uint8x16_t b = vld1q_u8(bottom + x);
        vst1q_s16(row + x, BlendEight(vget_low_u8(t), vget_low_u8(b), c0, c1));
        vst1q_s16(row + x + 8, BlendEight(vget_high_u8(t), vget_high_u8(b), c0, c1));
    }
    return x;
}

// Eight outputs: their (v0, v1) pairs gathered as 32-bit words and split,
// with the weight pairs, into v0, v1, w0 and w1 lanes; the rounding shift
// (+ 2^16, >> 17) leaves values of 0..255.
inline uint8x8_t SampleEight(const int16_t* row, const uint32_t* index, const uint32_t* weights)
{
    // Each 32-bit word holds one output's (v0, v1) pair. The unzip below splits the v0 values from
    // the v1 values, and the w0 weights from the w1 weights.
    uint32_t pairs[8];
    for (int k = 0; k < 8; ++k)
        std::memcpy(&pairs[k], row + index[k], sizeof pairs[k]);
    const int16x8x2_t v = vuzpq_s16(vreinterpretq_s16_u32(vld1q_u32(pairs)), vreinterpretq_s16_u32(vld1q_u32(pairs + 4)));
    const int16x8x2_t w =
        vuzpq_s16(vreinterpretq_s16_u32(vld1q_u32(weights)), vreinterpretq_s16_u32(vld1q_u32(weights + 4)));
    int32x4_t lo = vmull_s16(vget_low_s16(v.val[0]), vget_low_s16(w.val[0]));
    int32x4_t hi = vmull_s16(vget_high_s16(v.val[0]), vget_high_s16(w.val[0]));
    lo = vrshrq_n_s32(vmlal_s16(lo, vget_low_s16(v.val[1]), vget_low_s16(w.val[1])), kSampleShift);
    hi = vrshrq_n_s32(vmlal_s16(hi, vget_high_s16(v.val[1]), vget_high_s16(w.val[1])), kSampleShift);
    // The narrow to 16 bits and then the saturating narrow clamp each result to 0..255.
    return vqmovun_s16(vcombine_s16(vmovn_s32(lo), vmovn_s32(hi)));
}

// Eight outputs per SampleEight call, two per step; the rest is left to SampleTail.
uint32_t SampleNeon(const int16_t* row, const ResizeAxis& xs, uint32_t n, uint8_t* out)
{
    const uint32_t* index = xs.index0.data();
    const uint32_t* weights = xs.weight_pairs.data();
    uint32_t dx = 0;
    for (; dx + 16 <= n; dx += 16)
        vst1q_u8(out + dx, vcombine_u8(SampleEight(row, index + dx, weights + dx),
                                       SampleEight(row, index + dx + 8, weights + dx + 8)));
    return dx;
}

#endif // ZYLNNIE_NEON

} // namespace

// Blends each destination row's two source rows over the columns the
// horizontal pass reads, then samples that row; rows that read the same
// source rows with the same weights reuse it.
void ResizePlaneWith(SimdLevel level, const ResizeArgs& a, const ResizeAxis& xs, const ResizeAxis& ys, int16_t* row)
{
    // The portable pair is the fallback for kPortable and for any level this build has no code
    // for.
    BlendFn blend = BlendPortable;
    SampleFn sample = SamplePortable;
#ifdef ZYLNNIE_X86
    // When a step's span does not fit, an AVX-512 level uses the AVX2 blend with the SSE2 sampler,
    // since any level other than kSse2 picks BlendAvx2.
    if (level == SimdLevel::kAvx512 && FitsPermute(xs, a.dst_width)) {
        ResizePlaneAvx512(a, xs, ys);
        return;
    }
    if (level != SimdLevel::kPortable) {
        blend = level == SimdLevel::kSse2 ? BlendSse2 : BlendAvx2;
        sample = SampleSse2;
    }
#elif defined(ZYLNNIE_NEON)
    if (level == SimdLevel::kNeon) {
        blend = BlendNeon;
        sample = SampleNeon;
    }
#else
    (void)level;
#endif
    // Row entries are indexed by absolute source column. Only columns lo..index1 of the last
    // output are blended: scaling 4 to 2 gives lo 0 and n 4.
    const uint32_t lo = xs.index0[0];
    const size_t n = xs.index1[a.dst_width - 1] - lo + 1;
    row[a.src_width] = 0; // read with weight 0 by the pair load of a one-pixel-wide source
    for (uint32_t dy = 0; dy < a.dst_height; ++dy) {
        // index1 follows index0, so equal index0 and w1 mean an identical blended row. Scaling 2
        // to 8, outputs 0 and 1 both get i0 0 with w1 0, and outputs 6 and 7 both take the clamped
        // pair, so each second row of those pairs reuses the blend.
        const bool same = dy > 0 && ys.index0[dy] == ys.index0[dy - 1] && ys.weight1[dy] == ys.weight1[dy - 1];
        if (!same) {
            const uint8_t* top = a.src + ys.index0[dy] * a.src_stride + lo;
            const uint8_t* bottom = a.src + ys.index1[dy] * a.src_stride + lo;
            const size_t done = blend(top, bottom, ys.weight0[dy], ys.weight1[dy], n, row + lo);
            BlendTail(top, bottom, ys.weight0[dy], ys.weight1[dy], done, n, row + lo);
        }
        uint8_t* out = a.dst + dy * a.dst_stride;
        // The vector sampler returns how many outputs it wrote, and SampleTail finishes the rest
        // of the row.
        SampleTail(row, xs, sample(row, xs, a.dst_width, out), a.dst_width, out);
    }
}

} // namespace zylnnie
