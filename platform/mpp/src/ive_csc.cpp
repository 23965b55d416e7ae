// Colour conversion of semi-planar YVU images into three 8-bit channels.

#include "ive_internal.h"
#include "mpi_ive.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// Coefficients of one colour mode, applied per pixel after the chroma bytes have had 128 taken
// off, so each of U and V lies in -128..127 before the products.
struct Matrix {
    float y_offset, y_gain;      // Y' = (Y - y_offset) * y_gain
    float rv, gu, gv, bu;        // R = Y' + rv V', G = Y' + gu U' + gv V', B = Y' + bu U'
};

// Limited-range video input: the coefficients carry the chroma stretch; picture modes are full range.
constexpr Matrix kVideo601{16.f, 255.f / 219.f, 1.596027f, -0.391762f, -0.812968f, 2.017232f};
constexpr Matrix kVideo709{16.f, 255.f / 219.f, 1.792741f, -0.213249f, -0.532909f, 2.112402f};
// Picture modes pass luma through unchanged: an offset of 0 and a gain of 1 give Y' = Y.
constexpr Matrix kPic601{0.f, 1.f, 1.402f, -0.344136f, -0.714136f, 1.772f};
constexpr Matrix kPic709{0.f, 1.f, 1.5748f, -0.187324f, -0.468124f, 1.8556f};

// Rounds to the nearest integer under the current rounding mode (ties to even by default), then
// clamps into 0..255; for example 255.6 rounds to 256 and stores 255, and -0.4 rounds to 0.
uint8_t Clamp8(float v)
{
    return static_cast<uint8_t>(std::min(255.f, std::max(0.f, std::nearbyint(v))));
}

// Linear light of each 8-bit sRGB value.
const float* SrgbToLinearTable()
{
    // Built once, on first use; a C++11 function-local static is initialised only once even with
    // concurrent callers.
    static const auto table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) {
            const float c = i / 255.f;
            // sRGB decoding uses a linear segment up to 0.04045 and a 2.4 power above it, so index
            // 0 gives 0 and index 255 gives 1.
            t[i] = c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
        }
        return t;
    }();
    return table.data();
}

// The Lab companding f(t), tabulated over [0, 1] and interpolated: the
// 8-bit output cannot tell it from the cube root, which is the costly part.
float LabF(float t)
{
    constexpr int kSteps = 4096;
    static const auto table = [] {
        // The interpolation reads at most index kSteps, because t is below 1 when the table is
        // used.
        std::array<float, kSteps + 2> f{};
        for (int i = 0; i <= kSteps + 1; ++i) {
            const float x = static_cast<float>(i) / kSteps;
            f[i] = x > 0.008856f ? std::cbrt(x) : 7.787f * x + 16.f / 116.f;
        }
        return f;
    }();
    // Values on the linear segment, and values of 1 or more, are computed directly, so the table
    // index always stays inside 0..kSteps-1.
    if (t <= 0.008856f)
        return 7.787f * t + 16.f / 116.f;
    if (t >= 1.f)
        return std::cbrt(t);
    const float pos = t * kSteps;
    const int i = static_cast<int>(pos);
    // Linear interpolation between neighbouring entries; for example t = 0.5 gives pos 2048 with
    // no fraction, so the result is table[2048], the cube root of 0.5.
    return table[i] + (table[i + 1] - table[i]) * (pos - static_cast<float>(i));
}

// 8-bit Lab: L scaled to 0..255, a and b offset by 128 (D65 white).
void RgbToLab(uint8_t r8, uint8_t g8, uint8_t b8, uint8_t out[3])
{
    const float* linear = SrgbToLinearTable();
    const float r = linear[r8], g = linear[g8], b = linear[b8];
    // X and Z are divided by the D65 white's X and Z, so an input of 255,255,255 gives x, y and z
    // of about 1.
    const float x = (0.412453f * r + 0.357580f * g + 0.180423f * b) / 0.950456f;
    const float y = 0.212671f * r + 0.715160f * g + 0.072169f * b;
    const float z = (0.019334f * r + 0.119193f * g + 0.950227f * b) / 1.088754f;
    const float fx = LabF(x), fy = LabF(y), fz = LabF(z);
    // L comes from fy above the threshold and from the linear 903.3 y segment below it, so dark
    // pixels avoid the cube root.
    const float L = y > 0.008856f ? 116.f * fy - 16.f : 903.3f * y;
    // L runs 0..100 and is stretched to 0..255; for example L = 50 gives 127.5, which rounds to
    // 128.
    out[0] = Clamp8(L * 255.f / 100.f);
    out[1] = Clamp8(500.f * (fx - fy) + 128.f);
    out[2] = Clamp8(200.f * (fy - fz) + 128.f);
}

} // namespace

extern "C" HI_S32 HI_MPI_IVE_CSC(IVE_HANDLE* pIveHandle, IVE_SRC_IMAGE_S* pstSrc, IVE_DST_IMAGE_S* pstDst,
                                 IVE_CSC_CTRL_S* pstCscCtrl, HI_BOOL bInstant)
{
    (void)bInstant;
    // The call is counted, and any injected fault is returned, before a single argument is
    // checked.
    if (HI_S32 fault = ive_internal::BeginCall("CSC"))
        return fault;
    if (pIveHandle == nullptr || pstSrc == nullptr || pstDst == nullptr || pstCscCtrl == nullptr)
        return HI_ERR_IVE_NULL_PTR;
    const IVE_CSC_MODE_E mode = pstCscCtrl->enMode;
    if (mode < 0 || mode >= IVE_CSC_MODE_BUTT)
        return HI_ERR_IVE_ILLEGAL_PARAM;
    // The HSV modes pass the range check but are refused here, before any memory is mapped.
    if (mode == IVE_CSC_MODE_PIC_BT601_YUV2HSV || mode == IVE_CSC_MODE_PIC_BT709_YUV2HSV)
        return HI_ERR_IVE_NOT_SUPPORT;
    if (pstSrc->enType != IVE_IMAGE_TYPE_YUV420SP && pstSrc->enType != IVE_IMAGE_TYPE_YUV422SP)
        return HI_ERR_IVE_ILLEGAL_PARAM;
    if (pstDst->enType != IVE_IMAGE_TYPE_U8C3_PLANAR && pstDst->enType != IVE_IMAGE_TYPE_U8C3_PACKAGE)
        return HI_ERR_IVE_ILLEGAL_PARAM;
    // Source and destination must be the same size, because the loop below writes one output pixel
    // for each input pixel.
    if (pstSrc->u32Width != pstDst->u32Width || pstSrc->u32Height != pstDst->u32Height)
        return HI_ERR_IVE_ILLEGAL_PARAM;
    // If mapping dst fails, the early return still releases src's mapping in its destructor.
    ive_internal::MappedImage src, dst;
    if (HI_S32 code = src.Map(pstSrc))
        return code;
    if (HI_S32 code = dst.Map(pstDst))
        return code;

    // Video BT.601 and BT.709 each have their own matrix. Picture BT.601, whether RGB or Lab, uses
    // kPic601. Every remaining mode, picture BT.709 RGB or Lab, uses kPic709.
    const Matrix& m = mode == IVE_CSC_MODE_VIDEO_BT601_YUV2RGB   ? kVideo601
                      : mode == IVE_CSC_MODE_VIDEO_BT709_YUV2RGB ? kVideo709
                      : (mode == IVE_CSC_MODE_PIC_BT601_YUV2RGB || mode == IVE_CSC_MODE_PIC_BT601_YUV2LAB)
                          ? kPic601
                          : kPic709;
    const bool lab = mode == IVE_CSC_MODE_PIC_BT601_YUV2LAB || mode == IVE_CSC_MODE_PIC_BT709_YUV2LAB;
    const bool planar = pstDst->enType == IVE_IMAGE_TYPE_U8C3_PLANAR;
    // 4:2:0 has one chroma row for every two luma rows, so row y reads chroma row y/2; 4:2:2 has
    // one chroma row per luma row.
    const bool half_rows = pstSrc->enType == IVE_IMAGE_TYPE_YUV420SP;
    for (uint32_t y = 0; y < pstSrc->u32Height; ++y) {
        const uint8_t* luma = src.row(0, y);
        const uint8_t* vu = src.row(1, half_rows ? y / 2 : y);
        for (uint32_t x = 0; x < pstSrc->u32Width; ++x) {
            const float yy = (luma[x] - m.y_offset) * m.y_gain;
            // Chroma bytes come in V,U pairs shared by two neighbouring pixels; for example x = 5
            // reads V at byte 4 and U at byte 5.
            const float v = vu[x & ~1u] - 128.f;
            const float u = vu[(x & ~1u) + 1] - 128.f;
            // Worked case, video BT.601 with Y = 235 and U = V = 128: yy = (235 - 16) * 255/219 =
            // 255, the chroma terms are zero, and the pixel is 255,255,255.
            uint8_t px[3] = {Clamp8(yy + m.rv * v), Clamp8(yy + m.gu * u + m.gv * v), Clamp8(yy + m.bu * u)};
            // Lab is computed from the clamped 8-bit RGB. Writing in place into px is sound
            // because RgbToLab takes the three values by value.
            if (lab)
                RgbToLab(px[0], px[1], px[2], px);
            // Planar output puts channel c in plane c; packed output puts three consecutive bytes
            // per pixel in plane 0.
            if (planar) {
                for (int c = 0; c < 3; ++c)
                    dst.row(c, y)[x] = px[c];
            } else {
                std::copy(px, px + 3, dst.row(0, y) + 3 * x);
            }
        }
    }
    // The whole image has already been written when the handle is handed out; bInstant has no
    // effect.
    return ive_internal::Submit(pIveHandle);
}
