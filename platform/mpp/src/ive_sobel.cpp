// Gradients of an 8-bit image with a 5x5 mask.

#include "ive_internal.h"
#include "mpi_ive.h"

#include <algorithm>
#include <vector>

namespace {

// Clamps into the int16_t range; for example 40000 stores 32767.
int16_t Saturate16(int v)
{
    return static_cast<int16_t>(std::min(32767, std::max(-32768, v)));
}

} // namespace

extern "C" HI_S32 HI_MPI_IVE_Sobel(IVE_HANDLE* pIveHandle, IVE_SRC_IMAGE_S* pstSrc, IVE_DST_IMAGE_S* pstDstH,
                                   IVE_DST_IMAGE_S* pstDstV, IVE_SOBEL_CTRL_S* pstSobelCtrl, HI_BOOL bInstant)
{
    (void)bInstant;
    if (HI_S32 fault = ive_internal::BeginCall("Sobel"))
        return fault;
    // The destination pointers are not checked here, since a destination that was not requested
    // may be null.
    if (pIveHandle == nullptr || pstSrc == nullptr || pstSobelCtrl == nullptr)
        return HI_ERR_IVE_NULL_PTR;
    const IVE_SOBEL_OUT_CTRL_E out = pstSobelCtrl->enOutCtrl;
    if (out < 0 || out >= IVE_SOBEL_OUT_CTRL_BUTT)
        return HI_ERR_IVE_ILLEGAL_PARAM;
    // VER produces only the vertical output, HOR only the horizontal one, and any other valid mode
    // produces both.
    const bool want_h = out != IVE_SOBEL_OUT_CTRL_VER, want_v = out != IVE_SOBEL_OUT_CTRL_HOR;
    if ((want_h && pstDstH == nullptr) || (want_v && pstDstV == nullptr))
        return HI_ERR_IVE_NULL_PTR;
    if (pstSrc->enType != IVE_IMAGE_TYPE_U8C1)
        return HI_ERR_IVE_ILLEGAL_PARAM;
    // Only the requested destinations must be S16C1 images of the source's size.
    for (const IVE_DST_IMAGE_S* d : {want_h ? pstDstH : nullptr, want_v ? pstDstV : nullptr})
        if (d != nullptr && (d->enType != IVE_IMAGE_TYPE_S16C1 || d->u32Width != pstSrc->u32Width ||
                             d->u32Height != pstSrc->u32Height))
            return HI_ERR_IVE_ILLEGAL_PARAM;
    ive_internal::MappedImage src, dh, dv;
    if (HI_S32 code = src.Map(pstSrc))
        return code;
    if (want_h)
        if (HI_S32 code = dh.Map(pstDstH))
            return code;
    if (want_v)
        if (HI_S32 code = dv.Map(pstDstV))
            return code;

    const int w = static_cast<int>(pstSrc->u32Width), h = static_cast<int>(pstSrc->u32Height);
    const HI_S8* mask = pstSobelCtrl->as8Mask;
    // Column indices with the border repeated, so the inner loop has no branches.
    std::vector<int> cols(static_cast<size_t>(w) + 4);
    // cols[x + c] for c in 0..4 gives columns x-2..x+2 clamped to the image; for w = 3 the table
    // is 0,0,0,1,2,2,2.
    for (int x = -2; x < w + 2; ++x)
        cols[x + 2] = std::min(w - 1, std::max(0, x));
    // Only the mask's non-zero taps are visited: a 3x3 kernel in the 5x5 mask
    // leaves most of them zero.
    struct Tap {
        int row, col, weight;
    };
    std::vector<Tap> taps_h, taps_v;
    // taps_v reads the mask transposed, so the vertical output applies the horizontal mask turned
    // through a quarter turn.
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) {
            if (mask[r * 5 + c] != 0)
                taps_h.push_back({r, c, mask[r * 5 + c]});
            if (mask[c * 5 + r] != 0)
                taps_v.push_back({r, c, mask[c * 5 + r]});
        }
    for (int y = 0; y < h; ++y) {
        const uint8_t* rows[5];
        for (int k = 0; k < 5; ++k)
            rows[k] = src.row(0, static_cast<uint32_t>(std::min(h - 1, std::max(0, y + k - 2))));
        uint8_t* oh = want_h ? dh.row(0, y) : nullptr;
        uint8_t* ov = want_v ? dv.row(0, y) : nullptr;
        for (int x = 0; x < w; ++x) {
            if (oh != nullptr) {
                int sum = 0;
                for (const Tap& t : taps_h)
                    sum += t.weight * rows[t.row][cols[x + t.col]];
                // The 16-bit results go through StoreAt because the row's address need not be
                // 2-byte aligned.
                ive_internal::StoreAt(oh, x, Saturate16(sum));
            }
            if (ov != nullptr) {
                int sum = 0;
                for (const Tap& t : taps_v)
                    sum += t.weight * rows[t.row][cols[x + t.col]];
                ive_internal::StoreAt(ov, x, Saturate16(sum));
            }
        }
    }
    return ive_internal::Submit(pIveHandle);
}
