// Integral images of an 8-bit image.

#include "ive_internal.h"
#include "mpi_ive.h"

#include <vector>

extern "C" HI_S32 HI_MPI_IVE_Integ(IVE_HANDLE* pIveHandle, IVE_SRC_IMAGE_S* pstSrc, IVE_DST_IMAGE_S* pstDst,
                                   IVE_INTEG_CTRL_S* pstIntegCtrl, HI_BOOL bInstant)
{
    (void)bInstant;
    if (HI_S32 fault = ive_internal::BeginCall("Integ"))
        return fault;
    if (pIveHandle == nullptr || pstSrc == nullptr || pstDst == nullptr || pstIntegCtrl == nullptr)
        return HI_ERR_IVE_NULL_PTR;
    const IVE_INTEG_OUT_CTRL_E out = pstIntegCtrl->enOutCtrl;
    if (out < 0 || out >= IVE_INTEG_OUT_CTRL_BUTT)
        return HI_ERR_IVE_ILLEGAL_PARAM;
    // The SUM mode needs 32-bit output elements; any other valid mode needs 64-bit ones.
    const IVE_IMAGE_TYPE_E want = out == IVE_INTEG_OUT_CTRL_SUM ? IVE_IMAGE_TYPE_U32C1 : IVE_IMAGE_TYPE_U64C1;
    if (pstSrc->enType != IVE_IMAGE_TYPE_U8C1 || pstDst->enType != want ||
        pstDst->u32Width != pstSrc->u32Width || pstDst->u32Height != pstSrc->u32Height)
        return HI_ERR_IVE_ILLEGAL_PARAM;
    ive_internal::MappedImage src, dst;
    if (HI_S32 code = src.Map(pstSrc))
        return code;
    if (HI_S32 code = dst.Map(pstDst))
        return code;

    const uint32_t w = pstSrc->u32Width, h = pstSrc->u32Height;
    // After row y, sum[x] and sq[x] hold the total over rows 0..y and columns 0..x.
    std::vector<uint64_t> sum(w, 0), sq(w, 0); // column sums of the rows so far
    // In the combined layout the sum keeps its low 28 bits and the square sum sits above it, so
    // the square sum has 36 bits of room.
    constexpr uint64_t kSumMask = (uint64_t{1} << 28) - 1;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* in = src.row(0, y);
        uint64_t row_sum = 0, row_sq = 0;
        for (uint32_t x = 0; x < w; ++x) {
            // A running row prefix added into the column totals gives the 2D integral; for a 2x2
            // image of ones, row 0 leaves 1,2 and row 1 leaves 2,4.
            row_sum += in[x];
            row_sq += static_cast<uint64_t>(in[x]) * in[x];
            sum[x] += row_sum;
            sq[x] += row_sq;
        }
        uint8_t* o = dst.row(0, y);
        if (out == IVE_INTEG_OUT_CTRL_SUM) {
            for (uint32_t x = 0; x < w; ++x)
                ive_internal::StoreAt(o, x, static_cast<uint32_t>(sum[x]));
        } else {
            for (uint32_t x = 0; x < w; ++x)
                ive_internal::StoreAt(o, x, out == IVE_INTEG_OUT_CTRL_SQSUM ? sq[x] : ((sum[x] & kSumMask) | (sq[x] << 28)));
        }
    }
    return ive_internal::Submit(pIveHandle);
}
