#ifndef ZYLNNIE_KERNELS_H
#define ZYLNNIE_KERNELS_H

// Pixel kernels behind the blob services. Each has a scalar reference, kept
// as the definition of the result, and a fast path that must match it byte
// for byte; the services use the fast path. Not part of the library's
// interface: the tests reach them directly.

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__x86_64__)
#define ZYLNNIE_X86 1
#elif defined(__ARM_NEON)
#define ZYLNNIE_NEON 1
#endif

namespace zylnnie {

// Instruction sets of the fast paths. kPortable is plain C++ left to the
// auto-vectoriser and built everywhere; on x86 the baseline build is SSE2,
// and AVX2 and AVX-512 (with byte permutes, VBMI) code is built beside it and
// picked at run time; a kernel without an AVX-512 path runs its AVX2 one
// there. On ARM, NEON is chosen at build time (the target's flags enable it)
// and kNeon is the level.
enum class SimdLevel { kPortable, kSse2, kAvx2, kAvx512, kNeon };
SimdLevel BestSimdLevel();

// BT.601 limited range, YVU to RGB, as Q16 fixed point:
//   R = 1.164384 (Y - 16) + 1.596027 (V - 128)
//   G = 1.164384 (Y - 16) - 0.391762 (U - 128) - 0.812968 (V - 128)
//   B = 1.164384 (Y - 16) + 2.017232 (U - 128)
// each product rounded once at the end (+ 0.5, >> 16) and clamped to 0..255.
// The integer result is the float formula's value rounded, within 0.51.
constexpr int32_t kYuvShift = 16;
constexpr int32_t kCoefY = 76309;   // 255 / 219
constexpr int32_t kCoefRV = 104597; // 255 / 224 * 1.402
constexpr int32_t kCoefGU = 25675;  // 255 / 224 * 1.772 * 0.114 / 0.587
constexpr int32_t kCoefGV = 53279;  // 255 / 224 * 1.402 * 0.299 / 0.587
constexpr int32_t kCoefBU = 132201; // 255 / 224 * 1.772

// One pixel of the conversion; the definition both row kernels follow.
void YvuPixelToRgb(uint8_t y, uint8_t v, uint8_t u, uint8_t rgb[3]);

// Frame of YVU 4:2:0 semi-planar into three planes. Chroma row r / 2 and
// column c / 2 serve pixel (c, r); odd sizes use the last chroma sample.
struct YvuToRgbArgs {
    const uint8_t* luma;
    size_t luma_stride;
    const uint8_t* chroma; // interleaved V, U
    size_t chroma_stride;
    uint8_t* planes[3]; // R, G, B
    size_t dst_stride;
    uint32_t width;
    uint32_t height;
};
void YvuToRgbReference(const YvuToRgbArgs& a);
void YvuToRgbWith(SimdLevel level, const YvuToRgbArgs& a);
inline void YvuToRgbFast(const YvuToRgbArgs& a)
{
    YvuToRgbWith(BestSimdLevel(), a);
}

// Bilinear sampling positions along one axis with pixel centres aligned:
// destination d reads source (d + 0.5) * src / dst - 0.5, held at the edges.
// index1 is index0 + 1 wherever the source has two pixels (an edge puts the
// whole weight on one of them), so the fast paths load both as one pair.
// Weights are Q11 and sum to 2048; weight_pairs holds them as two int16,
// weight0 in the low half.
constexpr int32_t kWeightBits = 11;
constexpr int32_t kWeightOne = 1 << kWeightBits;
struct ResizeAxis {
    std::vector<uint32_t> index0, index1;
    std::vector<int32_t> weight0, weight1;
    std::vector<uint32_t> weight_pairs;
};
ResizeAxis MakeResizeAxis(uint32_t src_len, uint32_t dst_len);

// One 8-bit plane scaled to another, vertically first: each source column
// blends its two rows into a 16-bit value, v = (top wy0 + bottom wy1 + 16) >> 5
// (1/64 of a level), and the output is (v0 wx0 + v1 wx1 + 2^16) >> 17.
// The result stays within 0.75 of the exact bilinear value.
constexpr int32_t kBlendShift = 5;
struct ResizeArgs {
    const uint8_t* src;
    size_t src_stride;
    uint32_t src_width;
    uint32_t src_height;
    uint8_t* dst;
    size_t dst_stride;
    uint32_t dst_width;
    uint32_t dst_height;
};
void ResizePlaneReference(const ResizeArgs& a, const ResizeAxis& xs, const ResizeAxis& ys);

// `row` is scratch of src_width + 1 entries.
void ResizePlaneWith(SimdLevel level, const ResizeArgs& a, const ResizeAxis& xs, const ResizeAxis& ys, int16_t* row);
inline void ResizePlaneFast(const ResizeArgs& a, const ResizeAxis& xs, const ResizeAxis& ys, int16_t* row)
{
    ResizePlaneWith(BestSimdLevel(), a, xs, ys, row);
}

} // namespace zylnnie

#endif // ZYLNNIE_KERNELS_H
