#ifndef MPI_VB_H
#define MPI_VB_H

// Video buffer pools. Blocks are media memory: HI_MPI_SYS_Mmap maps them.

#include "hi_comm_vb.h"

#ifdef __cplusplus
extern "C" {
#endif

// Set-up order on the camera: HI_MPI_VB_SetConfig, HI_MPI_VB_Init, then
// HI_MPI_SYS_Init; at the end HI_MPI_SYS_Exit, then HI_MPI_VB_Exit.

// Stores the common-pool configuration for the next HI_MPI_VB_Init; refused
// with HI_ERR_VB_BUSY while video buffers are initialised.
HI_S32 HI_MPI_VB_SetConfig(const VB_CONFIG_S* pstVbConfig);
// The stored configuration; HI_ERR_VB_NOT_PERM when none was set.
HI_S32 HI_MPI_VB_GetConfig(VB_CONFIG_S* pstVbConfig);
// Creates the configured common pools. HI_ERR_VB_NOT_PERM without a
// configuration, HI_ERR_VB_BUSY when already initialised, HI_ERR_VB_NOMEM
// (nothing created) when media memory runs out or the common pools and the
// private ones already made would pass u32MaxPoolCnt.
HI_S32 HI_MPI_VB_Init(HI_VOID);
// Destroys the common pools. Succeeds when not initialised; HI_ERR_VB_BUSY
// while the system is initialised or a common block is taken. Private pools
// stay: their creator destroys them.
HI_S32 HI_MPI_VB_Exit(HI_VOID);

// Creates a pool of u32BlkCnt blocks of u64BlkSize bytes; VB_INVALID_POOLID on failure.
VB_POOL HI_MPI_VB_CreatePool(VB_POOL_CONFIG_S* pstVbPoolCfg);
// Destroys a private pool; refused with HI_ERR_VB_BUSY while a block of it is
// taken, and with HI_ERR_VB_NOT_PERM for a common pool (HI_MPI_VB_Exit's job).
HI_S32 HI_MPI_VB_DestroyPool(VB_POOL Pool);
// Takes a free block of at least u64BlkSize bytes from Pool, or, with
// VB_INVALID_POOLID, from the common pool of zone pcMmzName (null: the
// default zone) whose blocks are the smallest that fit and that has one free.
// Private pools serve only by their id. VB_INVALID_HANDLE when none is free.
VB_BLK HI_MPI_VB_GetBlock(VB_POOL Pool, HI_U64 u64BlkSize, const HI_CHAR* pcMmzName);
HI_S32 HI_MPI_VB_ReleaseBlock(VB_BLK Block);
// The block holding a physical address (anywhere inside it); VB_INVALID_HANDLE if none.
VB_BLK HI_MPI_VB_PhysAddr2Handle(HI_U64 u64PhyAddr);
// Start of a block; 0 for an unknown handle.
HI_U64 HI_MPI_VB_Handle2PhysAddr(VB_BLK Block);
// Pool of a block; VB_INVALID_POOLID for an unknown handle.
VB_POOL HI_MPI_VB_Handle2PoolId(VB_BLK Block);

#ifdef __cplusplus
}
#endif

#endif // MPI_VB_H
