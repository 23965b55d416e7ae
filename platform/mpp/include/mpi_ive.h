#ifndef MPI_IVE_H
#define MPI_IVE_H

// Image engine (IVE) of the media platform. Every operation takes its images
// by physical address in media memory, runs as a task and hands back a handle
// that HI_MPI_IVE_Query reports on. Results are 0 or an HI_ERR_IVE_* code.

#include "hi_comm_ive.h"

#ifdef __cplusplus
extern "C" {
#endif

// Reports whether the task `IveHandle` has finished. With bBlock the call waits
// for it and answers HI_ERR_IVE_QUERY_TIMEOUT when the wait ran out first;
// without, an unfinished task answers 0 with *pbFinish = HI_FALSE.
HI_S32 HI_MPI_IVE_Query(IVE_HANDLE IveHandle, HI_BOOL* pbFinish, HI_BOOL bBlock);

// Scales pstResizeCtrl->u16Num images astSrc[i] into astDst[i], each to the
// destination's width and height. Source and destination of one pair have the
// same type, U8C1 or U8C3_PLANAR. The control memory is media memory of at
// least IVE_RESIZE_CTRL_MEM_PER_IMAGE bytes per image.
HI_S32 HI_MPI_IVE_Resize(IVE_HANDLE* pIveHandle, IVE_SRC_IMAGE_S astSrc[], IVE_DST_IMAGE_S astDst[],
                         IVE_RESIZE_CTRL_S* pstResizeCtrl, HI_BOOL bInstant);

// Colour conversion (see IVE_CSC_MODE_E); source YUV420SP or YUV422SP,
// destination U8C3_PLANAR or U8C3_PACKAGE of the same size.
HI_S32 HI_MPI_IVE_CSC(IVE_HANDLE* pIveHandle, IVE_SRC_IMAGE_S* pstSrc, IVE_DST_IMAGE_S* pstDst,
                      IVE_CSC_CTRL_S* pstCscCtrl, HI_BOOL bInstant);
// Gradients of a U8C1 image into S16C1 images (see IVE_SOBEL_CTRL_S).
HI_S32 HI_MPI_IVE_Sobel(IVE_HANDLE* pIveHandle, IVE_SRC_IMAGE_S* pstSrc, IVE_DST_IMAGE_S* pstDstH,
                        IVE_DST_IMAGE_S* pstDstV, IVE_SOBEL_CTRL_S* pstSobelCtrl, HI_BOOL bInstant);
// Integral image of a U8C1 image (see IVE_INTEG_OUT_CTRL_E).
HI_S32 HI_MPI_IVE_Integ(IVE_HANDLE* pIveHandle, IVE_SRC_IMAGE_S* pstSrc, IVE_DST_IMAGE_S* pstDst,
                        IVE_INTEG_CTRL_S* pstIntegCtrl, HI_BOOL bInstant);
// Histogram of a U8C1 image into IVE_HIST_NUM u32 bins.
HI_S32 HI_MPI_IVE_Hist(IVE_HANDLE* pIveHandle, IVE_SRC_IMAGE_S* pstSrc, IVE_DST_MEM_INFO_S* pstDst,
                       HI_BOOL bInstant);
// Correlation sums of two U8C1 images of one size into an IVE_NCC_DST_MEM_S.
HI_S32 HI_MPI_IVE_NCC(IVE_HANDLE* pIveHandle, IVE_SRC_IMAGE_S* pstSrc1, IVE_SRC_IMAGE_S* pstSrc2,
                      IVE_DST_MEM_INFO_S* pstDst, HI_BOOL bInstant);
// Copies a two-dimensional run of bytes, or fills the destination (see
// IVE_DMA_MODE_E); the fill modes give the size by pstSrc and read no bytes.
HI_S32 HI_MPI_IVE_DMA(IVE_HANDLE* pIveHandle, IVE_DATA_S* pstSrc, IVE_DST_DATA_S* pstDst,
                      IVE_DMA_CTRL_S* pstDmaCtrl, HI_BOOL bInstant);
// First Canny step (see IVE_CANNY_HYS_EDGE_CTRL_S); pstStack receives the
// IVE_CANNY_STACK_SIZE_S head and the stacked points.
HI_S32 HI_MPI_IVE_CannyHysEdge(IVE_HANDLE* pIveHandle, IVE_SRC_IMAGE_S* pstSrc, IVE_DST_IMAGE_S* pstEdge,
                               IVE_DST_MEM_INFO_S* pstStack, IVE_CANNY_HYS_EDGE_CTRL_S* pstCannyHysEdgeCtrl,
                               HI_BOOL bInstant);
// Second Canny step, on the CPU side of the engine: no handle, no query.
HI_S32 HI_MPI_IVE_CannyEdge(IVE_IMAGE_S* pstEdge, IVE_MEM_INFO_S* pstStack);

#ifdef __cplusplus
}
#endif

#endif // MPI_IVE_H
