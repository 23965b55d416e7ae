// Correlation sums of two 8-bit images.

#include "ive_internal.h"
#include "mpi_ive.h"

#include <cstring>

extern "C" HI_S32 HI_MPI_IVE_NCC(IVE_HANDLE* pIveHandle, IVE_SRC_IMAGE_S* pstSrc1, IVE_SRC_IMAGE_S* pstSrc2,
                                 IVE_DST_MEM_INFO_S* pstDst, HI_BOOL bInstant)
{
    (void)bInstant;
    if (HI_S32 fault = ive_internal::BeginCall("NCC"))
        return fault;
    if (pIveHandle == nullptr || pstSrc1 == nullptr || pstSrc2 == nullptr || pstDst == nullptr)
        return HI_ERR_IVE_NULL_PTR;
    // Both inputs must be 8-bit single-channel images of the same size, and the destination must
    // hold one IVE_NCC_DST_MEM_S.
    if (pstSrc1->enType != IVE_IMAGE_TYPE_U8C1 || pstSrc2->enType != IVE_IMAGE_TYPE_U8C1 ||
        pstSrc1->u32Width != pstSrc2->u32Width || pstSrc1->u32Height != pstSrc2->u32Height ||
        pstDst->u32Size < sizeof(IVE_NCC_DST_MEM_S))
        return HI_ERR_IVE_ILLEGAL_PARAM;
    ive_internal::MappedImage a, b;
    if (HI_S32 code = a.Map(pstSrc1))
        return code;
    if (HI_S32 code = b.Map(pstSrc2))
        return code;
    ive_internal::MappedMem dst(pstDst->u64PhyAddr, sizeof(IVE_NCC_DST_MEM_S));
    if (!dst.ok())
        return HI_ERR_IVE_ILLEGAL_PARAM;
    // The record accumulates the sum of products of the two images and the sum of squares of each.
    IVE_NCC_DST_MEM_S sums = {};
    for (uint32_t y = 0; y < pstSrc1->u32Height; ++y) {
        const uint8_t* pa = a.row(0, y);
        const uint8_t* pb = b.row(0, y);
        // Each per-pixel product is at most 255 * 255 = 65025, so 64-bit row totals leave ample
        // room before they are added to the image totals.
        uint64_t num = 0, qa = 0, qb = 0;
        for (uint32_t x = 0; x < pstSrc1->u32Width; ++x) {
            num += static_cast<uint64_t>(pa[x]) * pb[x];
            qa += static_cast<uint64_t>(pa[x]) * pa[x];
            qb += static_cast<uint64_t>(pb[x]) * pb[x];
        }
        sums.u64Numerator += num;
        sums.u64QuadSum1 += qa;
        sums.u64QuadSum2 += qb;
    }
    // The whole record is copied at once; only sizeof(IVE_NCC_DST_MEM_S) bytes were mapped.
    std::memcpy(dst.data(), &sums, sizeof sums);
    return ive_internal::Submit(pIveHandle);
}
