// Two-dimensional copies and fills.

#include "ive_internal.h"
#include "mpi_ive.h"

#include <cstring>

namespace {

// Bytes a run of `height` rows of `width` bytes spans at `stride`.
uint64_t Span(uint32_t stride, uint32_t width, uint32_t height)
{
    // Every row but the last takes a full stride, and the last takes only its width; for example
    // stride 64, width 10 and height 3 span 138 bytes. Height 0 would wrap, and RunValid rules it
    // out before this is evaluated.
    return static_cast<uint64_t>(stride) * (height - 1) + width;
}

bool RunValid(const IVE_DATA_S& d)
{
    // The span must fit 32 bits because MappedMem takes its size as a uint32_t.
    return d.u32Width != 0 && d.u32Height != 0 && d.u32Stride >= d.u32Width && d.u64PhyAddr != 0 &&
           Span(d.u32Stride, d.u32Width, d.u32Height) <= UINT32_MAX;
}

} // namespace

extern "C" HI_S32 HI_MPI_IVE_DMA(IVE_HANDLE* pIveHandle, IVE_DATA_S* pstSrc, IVE_DST_DATA_S* pstDst,
                                 IVE_DMA_CTRL_S* pstDmaCtrl, HI_BOOL bInstant)
{
    (void)bInstant;
    if (HI_S32 fault = ive_internal::BeginCall("DMA"))
        return fault;
    if (pIveHandle == nullptr || pstSrc == nullptr || pstDst == nullptr || pstDmaCtrl == nullptr)
        return HI_ERR_IVE_NULL_PTR;
    const IVE_DMA_MODE_E mode = pstDmaCtrl->enMode;
    // The destination run is checked for every mode; the source is checked only further down, for
    // the copy modes.
    if (mode < 0 || mode >= IVE_DMA_MODE_BUTT || !RunValid(*pstDst))
        return HI_ERR_IVE_ILLEGAL_PARAM;
    // In the fill modes only the source record's width and height are used, as the size of the
    // area to fill.
    const uint32_t w = pstSrc->u32Width, h = pstSrc->u32Height;
    ive_internal::MappedMem dst(pstDst->u64PhyAddr,
                                static_cast<uint32_t>(Span(pstDst->u32Stride, pstDst->u32Width, pstDst->u32Height)));
    if (!dst.ok())
        return HI_ERR_IVE_ILLEGAL_PARAM;

    if (mode == IVE_DMA_MODE_SET_3BYTE || mode == IVE_DMA_MODE_SET_8BYTE) {
        if (w == 0 || h == 0 || w > pstDst->u32Width || h > pstDst->u32Height)
            return HI_ERR_IVE_ILLEGAL_PARAM;
        const unsigned unit = mode == IVE_DMA_MODE_SET_3BYTE ? 3 : 8;
        uint8_t pattern[8];
        // Byte i of the pattern holds bits 8i..8i+7 of u64Val, least significant first. The 3-byte
        // mode repeats bytes 0..2, so x = 4 gets pattern[1].
        for (unsigned i = 0; i < 8; ++i)
            pattern[i] = static_cast<uint8_t>(pstDmaCtrl->u64Val >> (8 * i));
        for (uint32_t y = 0; y < h; ++y) {
            // Each row starts the pattern again at x = 0, whatever the stride.
            uint8_t* out = dst.data() + static_cast<size_t>(y) * pstDst->u32Stride;
            for (uint32_t x = 0; x < w; ++x)
                out[x] = pattern[x % unit];
        }
        return ive_internal::Submit(pIveHandle);
    }

    if (!RunValid(*pstSrc))
        return HI_ERR_IVE_ILLEGAL_PARAM;
    ive_internal::MappedMem src(pstSrc->u64PhyAddr, static_cast<uint32_t>(Span(pstSrc->u32Stride, w, h)));
    if (!src.ok())
        return HI_ERR_IVE_ILLEGAL_PARAM;
    if (mode == IVE_DMA_MODE_DIRECT_COPY) {
        if (w > pstDst->u32Width || h > pstDst->u32Height)
            return HI_ERR_IVE_ILLEGAL_PARAM;
        // memmove keeps each row's copy correct when that row's source and destination ranges
        // overlap.
        for (uint32_t y = 0; y < h; ++y)
            std::memmove(dst.data() + static_cast<size_t>(y) * pstDst->u32Stride,
                         src.data() + static_cast<size_t>(y) * pstSrc->u32Stride, w);
        return ive_internal::Submit(pIveHandle);
    }

    // Interval copy: the first elem bytes of each seg-byte segment of every
    // rows-th row, packed.
    const unsigned seg = pstDmaCtrl->u8HorSegSize, elem = pstDmaCtrl->u8ElemSize, rows = pstDmaCtrl->u8VerSegRows;
    // Worked case: w = 12, seg = 4, elem = 1, rows = 2 and h = 6 need a destination at least 3
    // wide and 3 high.
    if (seg < 2 || elem == 0 || elem >= seg || rows == 0 || w % seg != 0 || h % rows != 0 ||
        w / seg * elem > pstDst->u32Width || h / rows > pstDst->u32Height)
        return HI_ERR_IVE_ILLEGAL_PARAM;
    for (uint32_t y = 0; y < h / rows; ++y) {
        // Output row y takes source row y*rows, and its segments are packed elem bytes apart.
        const uint8_t* in = src.data() + static_cast<size_t>(y) * rows * pstSrc->u32Stride;
        uint8_t* out = dst.data() + static_cast<size_t>(y) * pstDst->u32Stride;
        for (uint32_t s = 0; s < w / seg; ++s)
            std::memcpy(out + s * elem, in + s * seg, elem);
    }
    return ive_internal::Submit(pIveHandle);
}
