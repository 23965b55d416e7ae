#ifndef HI_COMM_IVE_H
#define HI_COMM_IVE_H

// Records of the image engine (IVE).

#include "hi_errno.h"
#include "hi_type.h"

typedef HI_S32 IVE_HANDLE;

// Image types in the engine's numbering.
typedef enum hiIVE_IMAGE_TYPE_E {
    IVE_IMAGE_TYPE_U8C1 = 0,
    IVE_IMAGE_TYPE_S8C1 = 1,
    IVE_IMAGE_TYPE_YUV420SP = 2,
    IVE_IMAGE_TYPE_YUV422SP = 3,
    IVE_IMAGE_TYPE_YUV420P = 4,
    IVE_IMAGE_TYPE_YUV422P = 5,
    IVE_IMAGE_TYPE_S8C2_PACKAGE = 6,
    IVE_IMAGE_TYPE_S8C2_PLANAR = 7,
    IVE_IMAGE_TYPE_S16C1 = 8,
    IVE_IMAGE_TYPE_U16C1 = 9,
    IVE_IMAGE_TYPE_U8C3_PACKAGE = 10,
    IVE_IMAGE_TYPE_U8C3_PLANAR = 11,
    IVE_IMAGE_TYPE_S32C1 = 12,
    IVE_IMAGE_TYPE_U32C1 = 13,
    IVE_IMAGE_TYPE_S64C1 = 14,
    IVE_IMAGE_TYPE_U64C1 = 15,
    IVE_IMAGE_TYPE_BUTT
} IVE_IMAGE_TYPE_E;

typedef struct hiIVE_IMAGE_S {
    HI_U64 au64PhyAddr[3];
    HI_U64 au64VirAddr[3];
    HI_U32 au32Stride[3];
    HI_U32 u32Width;
    HI_U32 u32Height;
    IVE_IMAGE_TYPE_E enType;
} IVE_IMAGE_S;
typedef IVE_IMAGE_S hiIVE_IMAGE_S;

typedef struct hiIVE_MEM_INFO_S {
    HI_U64 u64PhyAddr;
    HI_U64 u64VirAddr;
    HI_U32 u32Size;
} IVE_MEM_INFO_S;
typedef IVE_MEM_INFO_S hiIVE_MEM_INFO_S;

typedef IVE_IMAGE_S IVE_SRC_IMAGE_S;
typedef IVE_IMAGE_S IVE_DST_IMAGE_S;
typedef IVE_MEM_INFO_S IVE_SRC_MEM_INFO_S;
typedef IVE_MEM_INFO_S IVE_DST_MEM_INFO_S;

// Resize: scaling method and the task's control.
typedef enum hiIVE_RESIZE_MODE_E {
    IVE_RESIZE_MODE_LINEAR = 0, // bilinear, pixel centres aligned
    IVE_RESIZE_MODE_BUTT
} IVE_RESIZE_MODE_E;

// Working memory the engine needs per image of one resize task.
#define IVE_RESIZE_CTRL_MEM_PER_IMAGE 80u
// Largest width or height the engine scales from or to.
#define IVE_RESIZE_MAX_SIDE 4096u

typedef struct hiIVE_RESIZE_CTRL_S {
    IVE_RESIZE_MODE_E enMode;
    IVE_MEM_INFO_S stMem; // u16Num x IVE_RESIZE_CTRL_MEM_PER_IMAGE bytes at least
    HI_U16 u16Num;        // image pairs in the task, 1 or more
} IVE_RESIZE_CTRL_S;
typedef IVE_RESIZE_CTRL_S hiIVE_RESIZE_CTRL_S;

#define HI_ERR_IVE_ILLEGAL_PARAM HI_DEF_ERR(HI_ID_IVE, HI_ERR_CAUSE_ILLEGAL_PARAM)
#define HI_ERR_IVE_NULL_PTR HI_DEF_ERR(HI_ID_IVE, HI_ERR_CAUSE_NULL_PTR)
#define HI_ERR_IVE_NOT_SUPPORT HI_DEF_ERR(HI_ID_IVE, HI_ERR_CAUSE_NOT_SUPPORT)
#define HI_ERR_IVE_SYS_TIMEOUT HI_DEF_ERR(HI_ID_IVE, HI_ERR_CAUSE_SYS_TIMEOUT)
#define HI_ERR_IVE_QUERY_TIMEOUT HI_DEF_ERR(HI_ID_IVE, HI_ERR_CAUSE_QUERY_TIMEOUT) // 0xA01D8041

#endif // HI_COMM_IVE_H
