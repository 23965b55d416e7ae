#ifndef MPI_VB_H
#define MPI_VB_H

// Video buffer pools. Blocks are media memory: HI_MPI_SYS_Mmap maps them.

#include "hi_comm_vb.h"

#ifdef __cplusplus
extern "C" {
#endif

// Creates a pool of u32BlkCnt blocks of u64BlkSize bytes; VB_INVALID_POOLID on failure.
VB_POOL HI_MPI_VB_CreatePool(VB_POOL_CONFIG_S* pstVbPoolCfg);
// Destroys a pool; refused with HI_ERR_VB_BUSY while a block of it is taken.
HI_S32 HI_MPI_VB_DestroyPool(VB_POOL Pool);
// Takes a free block of at least u64BlkSize bytes from Pool, or, with
// VB_INVALID_POOLID, from the pool of smallest fitting blocks that has one
// free. VB_INVALID_HANDLE when none is free.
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
