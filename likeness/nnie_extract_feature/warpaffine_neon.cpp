// The alignment's warps on NEON: the scalar reference's bytes, four output
// pixels per step. The source positions stay in double (NEON here has no
// double lanes); the range tests, taps and weights of four pixels go
// through the vector unit at once, and the blend is the reference's
// integer sum regrouped.
#include "warpaffine_rows.h"

#if defined(ZV_WARP_NEON)

#include <arm_neon.h>
#include <string.h>

#include <utility>

namespace warp_rows {

namespace {

const int kSide = ALIGNED_FACE_SIDE;

// Float positions of one output row, rounded from the same double sums as
// the reference's.
void MapPositions(const double* Mi, const ColumnProducts& c, int y, float* X, float* Y) {
    const double ry = Mi[1] * y, ryy = Mi[4] * y;
    for (int x = 0; x < kSide; ++x) {
        X[x] = static_cast<float>(c.x[x] + ry + Mi[2]);
        Y[x] = static_cast<float>(c.y[x] + ryy + Mi[5]);
    }
}

// 0 <= v < max (max >= 1) on the float's bits. NEON flushes subnormals to
// zero, so a float compare would take a negative subnormal for 0 and let
// it in. Unsigned, +0 up to max are below max's bits and every negative
// number and NaN above; -0 is the sign bit alone.
inline uint32x4_t InRange(float32x4_t v, uint32x4_t max_bits) {
    const uint32x4_t b = vreinterpretq_u32_f32(v);
    return vorrq_u32(vcltq_u32(b, max_bits), vceqq_u32(vshlq_n_u32(b, 1), vdupq_n_u32(0)));
}

// (1 - frac) * 2048 rounded half up: for w in (0, 2048], w + 0.5 in float
// truncates like the double sum (below 2048 it is exact, and from 2048 up
// a rounding stays below 2048.5). A subnormal frac flushes to 0, where the
// reference's 1 - frac rounds to 1 as well.
inline uint32x4_t WeightQ11(float32x4_t v, int32x4_t whole) {
    const float32x4_t frac = vsubq_f32(v, vcvtq_f32_s32(whole));
    const float32x4_t w = vmulq_f32(vsubq_f32(vdupq_n_f32(1.0f), frac), vdupq_n_f32(2048.0f));
    return vcvtq_u32_f32(vaddq_f32(w, vdupq_n_f32(0.5f)));
}

// Taps of four output pixels. Outside points get offset 0 (their
// positions are zeroed first) and zero row weights, so they blend to 0
// from real samples.
struct Taps {
    int32_t offset[4];
    uint32x4_t wx0, wx1;
    uint16x4_t wy0, wy1;
};

struct Bounds {
    uint32x4_t xmax, ymax; // bits of width - 1 and height - 1
    int32x4_t stride;
    int step;              // bytes from one source column to the next
};

// Returns the largest offset.
inline int32_t MapFour(const float* X, const float* Y, const Bounds& b, Taps* t) {
    const float32x4_t x = vld1q_f32(X), y = vld1q_f32(Y);
    const uint32x4_t keep = vandq_u32(InRange(x, b.xmax), InRange(y, b.ymax));
    const float32x4_t xs = vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(x), keep));
    const float32x4_t ys = vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(y), keep));
    const int32x4_t ix = vcvtq_s32_f32(xs), iy = vcvtq_s32_f32(ys);
    const uint32x4_t wx = WeightQ11(xs, ix), wy = WeightQ11(ys, iy);
    const uint32x4_t full = vdupq_n_u32(2048);
    t->wx0 = wx;
    t->wx1 = vsubq_u32(full, wx);
    t->wy0 = vmovn_u32(vandq_u32(wy, keep));
    t->wy1 = vmovn_u32(vandq_u32(vsubq_u32(full, wy), keep));
    const int32x4_t offset = vmlaq_s32(vmulq_n_s32(ix, b.step), iy, b.stride);
    vst1q_s32(t->offset, offset);
    const int32x2_t m = vpmax_s32(vget_low_s32(offset), vget_high_s32(offset));
    return vget_lane_s32(vpmax_s32(m, m), 0);
}

// One packed pixel, lane L of its four: from the 8-byte words at its tap
// in both rows (R G B of the left column, R G B of the right, two spare),
// the column sums L = top wy0 + bottom wy1 of the left channels, then of
// the right, and wx0 L + wx1 R. Lanes 0-2 hold the channels' sums, which
// the reference shifts by 22.
template <int L>
inline uint32x4_t PackedPixel(uint8x8_t top, uint8x8_t bottom, const Taps& t) {
    const uint16x8_t a = vmovl_u8(top), b = vmovl_u8(bottom);
    const uint32x4_t lo = vmlal_lane_u16(vmull_lane_u16(vget_low_u16(a), t.wy0, L), vget_low_u16(b), t.wy1, L);
    const uint32x4_t hi = vmlal_lane_u16(vmull_lane_u16(vget_high_u16(a), t.wy0, L), vget_high_u16(b), t.wy1, L);
    const uint32x4_t right = vextq_u32(lo, hi, 3);
    const uint32x2_t wx0 = L < 2 ? vget_low_u32(t.wx0) : vget_high_u32(t.wx0);
    const uint32x2_t wx1 = L < 2 ? vget_low_u32(t.wx1) : vget_high_u32(t.wx1);
    return vmlaq_lane_u32(vmulq_lane_u32(lo, wx0, L % 2), right, wx1, L % 2);
}

// Eight lanes of sums to bytes: s >> 22 is below 256.
inline uint8x8_t SumBytes(uint32x4_t s0, uint32x4_t s1) {
    return vshrn_n_u16(vcombine_u16(vshrn_n_u32(s0, 16), vshrn_n_u32(s1, 16)), 6);
}

// The 8-byte word at p; LoadSix for a word that would run past the
// source's last byte takes only the six the pixel needs.
inline uint8x8_t LoadWord(const unsigned char* p) {
    return vld1_u8(p);
}

inline uint8x8_t LoadSix(const unsigned char* p) {
    unsigned char word[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    memcpy(word, p, 6);
    return vld1_u8(word);
}

// Four packed pixels to their 12 bytes of output, as two overlapping
// 8-byte stores (none past the 12).
template <uint8x8_t (*Load)(const unsigned char*), int... P>
inline void PackedFour(std::integer_sequence<int, P...>, const unsigned char* src, int stride, const Taps& t,
                       unsigned char* out) {
    const uint16x4_t n[4] = {
        vshrn_n_u32(PackedPixel<P>(Load(src + t.offset[P]), Load(src + t.offset[P] + stride), t), 16)...};
    // Two pixels per vector: three channels and a spare each.
    const uint8x8x2_t bytes = {{vshrn_n_u16(vcombine_u16(n[0], n[1]), 6), vshrn_n_u16(vcombine_u16(n[2], n[3]), 6)}};
    static const uint8_t pick[16] = {0, 1, 2, 4, 5, 6, 8, 9, 5, 6, 8, 9, 10, 12, 13, 14};
    vst1_u8(out, vtbl2_u8(bytes, vld1_u8(pick)));
    vst1_u8(out + 4, vtbl2_u8(bytes, vld1_u8(pick + 8)));
}

Bounds MakeBounds(int width, int height, int stride, int step) {
    const float xmax = static_cast<float>(width - 1), ymax = static_cast<float>(height - 1);
    uint32_t xbits, ybits;
    memcpy(&xbits, &xmax, sizeof xbits);
    memcpy(&ybits, &ymax, sizeof ybits);
    return Bounds{vdupq_n_u32(xbits), vdupq_n_u32(ybits), vdupq_n_s32(stride), step};
}

// The left and right samples of one planar row as one 16-bit word.
inline uint16_t SamplePair(const unsigned char* p) {
    uint16_t pair;
    memcpy(&pair, p, sizeof pair);
    return pair;
}

// The pairs of four pixels in one row, split into the left samples
// (val[0], lanes 0-3) and the right ones (val[1]).
template <int... P>
inline uint8x8x2_t GatherPairs(std::integer_sequence<int, P...>, const unsigned char* row, const int32_t* offset) {
    uint16x4_t pairs = vdup_n_u16(0);
    ((pairs = vset_lane_u16(SamplePair(row + offset[P]), pairs, P)), ...);
    const uint8x8_t bytes = vreinterpret_u8_u16(pairs);
    return vuzp_u8(bytes, bytes);
}

// Column sums of four pixels: top wy0 + bottom wy1.
inline uint32x4_t ColumnSum(uint16x4_t top, uint16x4_t bottom, const Taps& t) {
    return vmlal_u16(vmull_u16(top, t.wy0), bottom, t.wy1);
}

inline uint32x4_t RowSum(uint32x4_t left, uint32x4_t right, const Taps& t) {
    return vmlaq_u32(vmulq_u32(left, t.wx0), right, t.wx1);
}

} // namespace

void WarpPackedNeon(const double* Mi, unsigned char* dst, int width, int height, const unsigned char* src,
                    int stride) {
    ColumnProducts c;
    ColumnTerms(Mi, &c);
    const Bounds b = MakeBounds(width, height, stride, 3);
    // The last offset where an 8-byte word still lies inside the source
    // (its last row holds only its pixels).
    const int32_t last_word = (height - 1) * stride + 3 * width - 8;
    float X[kSide], Y[kSide];
    for (int y = 0; y < kSide; ++y) {
        MapPositions(Mi, c, y, X, Y);
        unsigned char* row = dst + y * kSide * 3;
        for (int x = 0; x < kSide; x += 4) {
            Taps t;
            // Top rows end a row above the last one: only the bottom word
            // can run past the source.
            if (MapFour(X + x, Y + x, b, &t) + stride <= last_word) {
                PackedFour<LoadWord>(std::make_integer_sequence<int, 4>(), src, stride, t, row + 3 * x);
            } else {
                PackedFour<LoadSix>(std::make_integer_sequence<int, 4>(), src, stride, t, row + 3 * x);
            }
        }
    }
}

void WarpPlanarNeon(const double* Mi, unsigned char* dst, int width, int height, const unsigned char* src,
                    int stride) {
    ColumnProducts c;
    ColumnTerms(Mi, &c);
    const Bounds b = MakeBounds(width, height, stride, 1);
    const size_t src_plane = static_cast<size_t>(height) * stride;
    const size_t dst_plane = static_cast<size_t>(kSide) * kSide;
    float X[kSide], Y[kSide];
    for (int y = 0; y < kSide; ++y) {
        MapPositions(Mi, c, y, X, Y);
        for (int x = 0; x < kSide; x += 4) {
            Taps t;
            MapFour(X + x, Y + x, b, &t);
            for (int k = 0; k < 3; ++k) {
                const unsigned char* plane = src + k * src_plane;
                const uint8x8x2_t top = GatherPairs(std::make_integer_sequence<int, 4>(), plane, t.offset);
                const uint8x8x2_t bottom = GatherPairs(std::make_integer_sequence<int, 4>(), plane + stride, t.offset);
                const uint32x4_t left = ColumnSum(vget_low_u16(vmovl_u8(top.val[0])),
                                                  vget_low_u16(vmovl_u8(bottom.val[0])), t);
                const uint32x4_t right = ColumnSum(vget_low_u16(vmovl_u8(top.val[1])),
                                                   vget_low_u16(vmovl_u8(bottom.val[1])), t);
                const uint32x4_t sum = RowSum(left, right, t);
                const uint32_t bytes = vget_lane_u32(vreinterpret_u32_u8(SumBytes(sum, sum)), 0);
                memcpy(dst + k * dst_plane + static_cast<size_t>(y) * kSide + x, &bytes, sizeof bytes);
            }
        }
    }
}

} // namespace warp_rows

#endif // ZV_WARP_NEON
