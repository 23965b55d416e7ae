#ifndef MPI_NNIE_H
#define MPI_NNIE_H

// The neural-network accelerator (NNIE). All calls return 0 or a 0xA033xxxx code.

#include "hi_nnie.h"

#ifdef __cplusplus
extern "C" {
#endif

// Parses and registers the model image at pstModelBuf (u32Size bytes of media
// memory) and fills pstModel. On failure pstModel is all zero.
HI_S32 HI_MPI_SVP_NNIE_LoadModel(const SVP_MEM_INFO_S* pstModelBuf, SVP_NNIE_MODEL_S* pstModel);
// Ends the loaded model that pstModel names; its image buffer may then be freed.
HI_S32 HI_MPI_SVP_NNIE_UnloadModel(SVP_NNIE_MODEL_S* pstModel);
// Task-buffer size of each of the model's u32NetSegNum segments.
HI_S32 HI_MPI_SVP_NNIE_GetTskBufSize(HI_U32 u32MaxInputNum, HI_U32 u32MaxBboxNum, const SVP_NNIE_MODEL_S* pstModel,
                                     HI_U32 au32TskBufSize[], HI_U32 u32NetSegNum);
// Runs segment pstForwardCtrl->u32NetSegId on astSrc[0].u32Num images; each
// destination blob receives them as 32-bit integers with 12 fraction bits.
HI_S32 HI_MPI_SVP_NNIE_Forward(SVP_NNIE_HANDLE* phSvpNnieHandle, const SVP_BLOB_S astSrc[],
                               const SVP_NNIE_MODEL_S* pstModel, const SVP_BLOB_S astDst[],
                               const SVP_NNIE_FORWARD_CTRL_S* pstForwardCtrl, HI_BOOL bInstant);
// Whether the forward `hSvpNnieHandle` on core enNnieId has finished;
// HI_ERR_SVP_NNIE_QUERY_TIMEOUT while it has not.
HI_S32 HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_E enNnieId, SVP_NNIE_HANDLE hSvpNnieHandle, HI_BOOL* pbFinish,
                             HI_BOOL bBlock);

#ifdef __cplusplus
}
#endif

#endif // MPI_NNIE_H
