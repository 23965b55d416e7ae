#ifndef HI_COMM_SVP_H
#define HI_COMM_SVP_H

// Records shared by the accelerator interfaces: media memory and blobs.

#include "hi_type.h"

// A block of media memory. Both addresses nonzero means a block is held.
typedef struct hiSVP_MEM_INFO_S {
    HI_U64 u64PhyAddr;
    HI_U64 u64VirAddr;
    HI_U32 u32Size;
} SVP_MEM_INFO_S;
typedef SVP_MEM_INFO_S hiSVP_MEM_INFO_S;

// Blob element types. Values from SVP_BLOB_TYPE_BUTT on are invalid.
typedef enum hiSVP_BLOB_TYPE_E {
    SVP_BLOB_TYPE_S32 = 0,
    SVP_BLOB_TYPE_U8 = 1,
    SVP_BLOB_TYPE_YVU420SP = 2,
    SVP_BLOB_TYPE_YVU422SP = 3,
    SVP_BLOB_TYPE_VEC_S32 = 4,
    SVP_BLOB_TYPE_SEQ_S32 = 5,
    SVP_BLOB_TYPE_BUTT
} SVP_BLOB_TYPE_E;

// A batch of images (or a sequence) in media memory. Rows are u32Stride bytes
// apart, channels are planes of u32Height rows, images follow each other.
typedef struct hiSVP_BLOB_S {
    HI_U32 enType;
    HI_U32 u32Stride;
    HI_U64 u64VirAddr;
    HI_U64 u64PhyAddr;
    HI_U32 u32Num;
    union {
        struct {
            HI_U32 u32Width;
            HI_U32 u32Height;
            HI_U32 u32Chn;
        } stWhc;
        struct {
            HI_U32 u32Dim;
            HI_U64 u64VirAddrStep;
        } stSeq;
    } unShape;
} SVP_BLOB_S;
typedef SVP_BLOB_S hiSVP_BLOB_S;

#endif // HI_COMM_SVP_H
