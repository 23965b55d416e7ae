#ifndef MPI_VGS_H
#define MPI_VGS_H

// The video graphics engine: a job collects scaling tasks and runs them when
// it ends; EndJob returns after every task has been written.

#include "hi_comm_vgs.h"

#ifdef __cplusplus
extern "C" {
#endif

HI_S32 HI_MPI_VGS_BeginJob(VGS_HANDLE* phHandle);
// Adds a YVU 4:2:0 semi-planar scaling of stImgIn into stImgOut (both by
// physical address) to an open job: the input's picture (the frame less its
// crop offsets) fills the output's picture. Odd or negative offsets, or a
// picture below 2x2, are HI_ERR_VGS_ILLEGAL_PARAM.
HI_S32 HI_MPI_VGS_AddScaleTask(VGS_HANDLE hHandle, const VGS_TASK_ATTR_S* pstTask,
                               VGS_SCLCOEF_MODE_E enScaleCoefMode);
// Runs the job's tasks and closes it; on failure the job stays open for CancelJob.
HI_S32 HI_MPI_VGS_EndJob(VGS_HANDLE hHandle);
HI_S32 HI_MPI_VGS_CancelJob(VGS_HANDLE hHandle);

#ifdef __cplusplus
}
#endif

#endif // MPI_VGS_H
