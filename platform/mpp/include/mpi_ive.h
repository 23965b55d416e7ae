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

#ifdef __cplusplus
}
#endif

#endif // MPI_IVE_H
