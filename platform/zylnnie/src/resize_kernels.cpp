// Bilinear scaling of 8-bit planes.

#include "zylnnie_kernels.h"

#include <cmath>

namespace zylnnie {

namespace {

constexpr int32_t kResizeShift = 2 * kWeightBits;
constexpr int32_t kResizeRound = 1 << (kResizeShift - 1);

} // namespace

ResizeAxis MakeResizeAxis(uint32_t src_len, uint32_t dst_len)
{
    ResizeAxis axis;
    axis.index0.resize(dst_len);
    axis.index1.resize(dst_len);
    axis.weight0.resize(dst_len);
    axis.weight1.resize(dst_len);
    const double scale = static_cast<double>(src_len) / dst_len;
    for (uint32_t d = 0; d < dst_len; ++d) {
        const double s = (d + 0.5) * scale - 0.5;
        uint32_t i0 = 0;
        uint32_t i1 = 0;
        int32_t w1 = 0;
        if (s > 0) {
            const double whole = std::floor(s);
            i0 = static_cast<uint32_t>(whole);
            if (i0 >= src_len - 1) {
                i0 = src_len - 1;
                i1 = i0;
            } else {
                i1 = i0 + 1;
                w1 = static_cast<int32_t>(std::lround((s - whole) * kWeightOne));
            }
        }
        axis.index0[d] = i0;
        axis.index1[d] = i1;
        axis.weight0[d] = kWeightOne - w1;
        axis.weight1[d] = w1;
    }
    return axis;
}

void ResizePlaneReference(const ResizeArgs& a, const ResizeAxis& xs, const ResizeAxis& ys)
{
    for (uint32_t dy = 0; dy < a.dst_height; ++dy) {
        const uint8_t* top = a.src + ys.index0[dy] * a.src_stride;
        const uint8_t* bottom = a.src + ys.index1[dy] * a.src_stride;
        uint8_t* out = a.dst + dy * a.dst_stride;
        for (uint32_t dx = 0; dx < a.dst_width; ++dx) {
            const uint32_t x0 = xs.index0[dx];
            const uint32_t x1 = xs.index1[dx];
            const int32_t t = top[x0] * xs.weight0[dx] + top[x1] * xs.weight1[dx];
            const int32_t b = bottom[x0] * xs.weight0[dx] + bottom[x1] * xs.weight1[dx];
            out[dx] = static_cast<uint8_t>((t * ys.weight0[dy] + b * ys.weight1[dy] + kResizeRound) >> kResizeShift);
        }
    }
}

namespace {

// Vertical blend of n columns of two source rows: contiguous, so it vectorises.
inline void BlendRows(const uint8_t* __restrict top, const uint8_t* __restrict bottom, int32_t w0, int32_t w1,
                      size_t n, int32_t* __restrict row)
{
    // 16-bit operands let the compiler use widening 16x16 -> 32 multiplies.
    const int16_t a = static_cast<int16_t>(w0);
    const int16_t b = static_cast<int16_t>(w1);
    for (size_t x = 0; x < n; ++x)
        row[x] = static_cast<int16_t>(top[x]) * a + static_cast<int16_t>(bottom[x]) * b;
}

inline void SampleRow(const int32_t* __restrict row, const ResizeAxis& xs, uint32_t n, uint8_t* __restrict out)
{
    const uint32_t* __restrict i0 = xs.index0.data();
    const uint32_t* __restrict i1 = xs.index1.data();
    const int32_t* __restrict w0 = xs.weight0.data();
    const int32_t* __restrict w1 = xs.weight1.data();
    for (uint32_t dx = 0; dx < n; ++dx)
        out[dx] = static_cast<uint8_t>((row[i0[dx]] * w0[dx] + row[i1[dx]] * w1[dx] + kResizeRound) >> kResizeShift);
}

} // namespace

// Blends vertically first, then samples horizontally: the same integer sum
// as the reference, with the wide pass contiguous. Destination rows that read
// the same source rows with the same weights reuse the blended row.
ZYLNNIE_MULTIVERSION
void ResizePlaneFast(const ResizeArgs& a, const ResizeAxis& xs, const ResizeAxis& ys, int32_t* row)
{
    const uint32_t lo = xs.index0[0];
    const uint32_t hi = xs.index1[a.dst_width - 1];
    bool have_row = false;
    for (uint32_t dy = 0; dy < a.dst_height; ++dy) {
        const bool same = have_row && ys.index0[dy] == ys.index0[dy - 1] && ys.index1[dy] == ys.index1[dy - 1] &&
                          ys.weight1[dy] == ys.weight1[dy - 1];
        if (!same) {
            BlendRows(a.src + ys.index0[dy] * a.src_stride + lo, a.src + ys.index1[dy] * a.src_stride + lo,
                      ys.weight0[dy], ys.weight1[dy], hi - lo + 1, row + lo);
            have_row = true;
        }
        SampleRow(row, xs, a.dst_width, a.dst + dy * a.dst_stride);
    }
}

} // namespace zylnnie
