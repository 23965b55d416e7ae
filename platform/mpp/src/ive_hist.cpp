// Histogram of an 8-bit image.

#include "ive_internal.h"
#include "mpi_ive.h"

#include <cstring>

extern "C" HI_S32 HI_MPI_IVE_Hist(IVE_HANDLE* pIveHandle, IVE_SRC_IMAGE_S* pstSrc, IVE_DST_MEM_INFO_S* pstDst,
                                  HI_BOOL bInstant)
{
    (void)bInstant;
    if (HI_S32 fault = ive_internal::BeginCall("Hist"))
        return fault;
    if (pIveHandle == nullptr || pstSrc == nullptr || pstDst == nullptr)
        return HI_ERR_IVE_NULL_PTR;
    // The destination must hold IVE_HIST_NUM 32-bit counts; only that many bytes are mapped, even
    // when u32Size is larger.
    if (pstSrc->enType != IVE_IMAGE_TYPE_U8C1 || pstDst->u32Size < IVE_HIST_NUM * sizeof(HI_U32))
        return HI_ERR_IVE_ILLEGAL_PARAM;
    ive_internal::MappedImage src;
    if (HI_S32 code = src.Map(pstSrc))
        return code;
    ive_internal::MappedMem dst(pstDst->u64PhyAddr, IVE_HIST_NUM * sizeof(HI_U32));
    if (!dst.ok())
        return HI_ERR_IVE_ILLEGAL_PARAM;
    // Counts build up in a local array, and a single copy then writes all of them to media memory.
    HI_U32 bins[IVE_HIST_NUM] = {};
    for (uint32_t y = 0; y < pstSrc->u32Height; ++y) {
        const uint8_t* in = src.row(0, y);
        for (uint32_t x = 0; x < pstSrc->u32Width; ++x)
            ++bins[in[x]];
    }
    // The bins are written in host byte order, one HI_U32 per bin.
    std::memcpy(dst.data(), bins, sizeof bins);
    return ive_internal::Submit(pIveHandle);
}
