#ifndef HI_COMM_VB_H
#define HI_COMM_VB_H

// Video buffer pools: fixed-size blocks of media memory that frames live in.

#include "hi_errno.h"
#include "hi_type.h"

typedef HI_U32 VB_POOL;
typedef HI_U32 VB_BLK;

#define VB_INVALID_POOLID (-1U)
#define VB_INVALID_HANDLE (-1U)
#define VB_MAX_POOLS 768
#define VB_MAX_COMM_POOLS 16
#define MAX_MMZ_NAME_LEN 16

typedef struct hiVB_POOL_CONFIG_S {
    HI_U64 u64BlkSize;
    HI_U32 u32BlkCnt;
    HI_CHAR acMmzName[MAX_MMZ_NAME_LEN]; // media memory zone; empty for the default
} VB_POOL_CONFIG_S;

// The common pools the host sets up before the system starts. An entry with
// no blocks is unused; u32MaxPoolCnt bounds common and private pools together.
typedef struct hiVB_CONFIG_S {
    HI_U32 u32MaxPoolCnt;
    VB_POOL_CONFIG_S astCommPool[VB_MAX_COMM_POOLS];
} VB_CONFIG_S;

#define HI_ERR_VB_NULL_PTR HI_DEF_ERR(HI_ID_VB, HI_ERR_CAUSE_NULL_PTR)
#define HI_ERR_VB_ILLEGAL_PARAM HI_DEF_ERR(HI_ID_VB, HI_ERR_CAUSE_ILLEGAL_PARAM)
#define HI_ERR_VB_UNEXIST HI_DEF_ERR(HI_ID_VB, HI_ERR_CAUSE_UNEXIST)
#define HI_ERR_VB_NOMEM HI_DEF_ERR(HI_ID_VB, HI_ERR_CAUSE_NOMEM)
#define HI_ERR_VB_NOBUF HI_DEF_ERR(HI_ID_VB, HI_ERR_CAUSE_NOBUF)
#define HI_ERR_VB_BUSY HI_DEF_ERR(HI_ID_VB, HI_ERR_CAUSE_BUSY)
#define HI_ERR_VB_NOT_PERM HI_DEF_ERR(HI_ID_VB, HI_ERR_CAUSE_NOT_PERM)

#endif // HI_COMM_VB_H
