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

// Rectangle of a region; the area word is left to the producer.
typedef struct hiIVE_REGION_S {
    HI_U32 u32Area;
    HI_U16 u16Left;
    HI_U16 u16Right;
    HI_U16 u16Top;
    HI_U16 u16Bottom;
} IVE_REGION_S;
typedef IVE_REGION_S hiIVE_REGION_S;

// A two-dimensional run of bytes (DMA operands).
typedef struct hiIVE_DATA_S {
    HI_U64 u64PhyAddr;
    HI_U64 u64VirAddr;
    HI_U32 u32Stride;
    HI_U32 u32Width;
    HI_U32 u32Height;
    HI_U32 u32Reserved;
} IVE_DATA_S;
typedef IVE_DATA_S hiIVE_DATA_S;
typedef IVE_DATA_S IVE_SRC_DATA_S;
typedef IVE_DATA_S IVE_DST_DATA_S;

// Colour conversion of a semi-planar YVU image (chroma interleaved V,U as the
// video frames carry it) into three 8-bit channels: R, G, B for the RGB modes
// (video modes take limited-range input), L, a + 128, b + 128 for the Lab modes.
typedef enum hiIVE_CSC_MODE_E {
    IVE_CSC_MODE_VIDEO_BT601_YUV2RGB = 0,
    IVE_CSC_MODE_VIDEO_BT709_YUV2RGB = 1,
    IVE_CSC_MODE_PIC_BT601_YUV2RGB = 2,
    IVE_CSC_MODE_PIC_BT709_YUV2RGB = 3,
    IVE_CSC_MODE_PIC_BT601_YUV2HSV = 4, // not provided by this engine
    IVE_CSC_MODE_PIC_BT709_YUV2HSV = 5, // not provided by this engine
    IVE_CSC_MODE_PIC_BT601_YUV2LAB = 6,
    IVE_CSC_MODE_PIC_BT709_YUV2LAB = 7,
    IVE_CSC_MODE_BUTT
} IVE_CSC_MODE_E;

typedef struct hiIVE_CSC_CTRL_S {
    IVE_CSC_MODE_E enMode;
} IVE_CSC_CTRL_S;
typedef IVE_CSC_CTRL_S hiIVE_CSC_CTRL_S;

typedef enum hiIVE_SOBEL_OUT_CTRL_E {
    IVE_SOBEL_OUT_CTRL_BOTH = 0,
    IVE_SOBEL_OUT_CTRL_HOR = 1,
    IVE_SOBEL_OUT_CTRL_VER = 2,
    IVE_SOBEL_OUT_CTRL_BUTT
} IVE_SOBEL_OUT_CTRL_E;

// The horizontal output correlates the 5x5 mask with the image, the vertical
// output its transpose; borders repeat the edge pixels.
typedef struct hiIVE_SOBEL_CTRL_S {
    IVE_SOBEL_OUT_CTRL_E enOutCtrl;
    HI_S8 as8Mask[25];
} IVE_SOBEL_CTRL_S;
typedef IVE_SOBEL_CTRL_S hiIVE_SOBEL_CTRL_S;

// Integral image of the same size as the source: element (y, x) sums the
// source over rows 0..y and columns 0..x. COMBINE packs the sum into the low
// 28 bits and the sum of squares into the high 36 bits of a U64C1 element
// (each wraps at its width); SUM writes U32C1, SQSUM U64C1.
typedef enum hiIVE_INTEG_OUT_CTRL_E {
    IVE_INTEG_OUT_CTRL_COMBINE = 0,
    IVE_INTEG_OUT_CTRL_SUM = 1,
    IVE_INTEG_OUT_CTRL_SQSUM = 2,
    IVE_INTEG_OUT_CTRL_BUTT
} IVE_INTEG_OUT_CTRL_E;

typedef struct hiIVE_INTEG_CTRL_S {
    IVE_INTEG_OUT_CTRL_E enOutCtrl;
} IVE_INTEG_CTRL_S;
typedef IVE_INTEG_CTRL_S hiIVE_INTEG_CTRL_S;

// 256 bins of u32 counts.
#define IVE_HIST_NUM 256

typedef enum hiIVE_DMA_MODE_E {
    IVE_DMA_MODE_DIRECT_COPY = 0,
    IVE_DMA_MODE_INTERVAL_COPY = 1, // first u8ElemSize bytes of each u8HorSegSize, every u8VerSegRows rows
    IVE_DMA_MODE_SET_3BYTE = 2,     // fills with the low 3 bytes of u64Val
    IVE_DMA_MODE_SET_8BYTE = 3,     // fills with the 8 bytes of u64Val
    IVE_DMA_MODE_BUTT
} IVE_DMA_MODE_E;

typedef struct hiIVE_DMA_CTRL_S {
    IVE_DMA_MODE_E enMode;
    HI_U64 u64Val;
    HI_U8 u8HorSegSize;
    HI_U8 u8ElemSize;
    HI_U8 u8VerSegRows;
} IVE_DMA_CTRL_S;
typedef IVE_DMA_CTRL_S hiIVE_DMA_CTRL_S;

// Uncentred cross-correlation of two images: sum a*b, sum a*a, sum b*b.
typedef struct hiIVE_NCC_DST_MEM_S {
    HI_U64 u64Numerator;
    HI_U64 u64QuadSum1;
    HI_U64 u64QuadSum2;
    HI_U8 u8Reserved[8];
} IVE_NCC_DST_MEM_S;
typedef IVE_NCC_DST_MEM_S hiIVE_NCC_DST_MEM_S;

typedef struct hiIVE_POINT_U16_S {
    HI_U16 u16X;
    HI_U16 u16Y;
} IVE_POINT_U16_S;

// Canny in two steps: CannyHysEdge marks strong edges 255 and weak candidates
// 1 and stacks the strong ones; CannyEdge grows the strong edges through the
// weak candidates and clears the rest.
typedef struct hiIVE_CANNY_HYS_EDGE_CTRL_S {
    IVE_MEM_INFO_S stMem; // working memory, width x height bytes at least
    HI_U16 u16LowThr;
    HI_U16 u16HighThr;
    HI_S8 as8Mask[25];
} IVE_CANNY_HYS_EDGE_CTRL_S;
typedef IVE_CANNY_HYS_EDGE_CTRL_S hiIVE_CANNY_HYS_EDGE_CTRL_S;

// Head of the stack memory; IVE_POINT_U16_S entries follow it.
typedef struct hiIVE_CANNY_STACK_SIZE_S {
    HI_U32 u32StackSize;
    HI_U8 u8Reserved[12];
} IVE_CANNY_STACK_SIZE_S;
typedef IVE_CANNY_STACK_SIZE_S hiIVE_CANNY_STACK_SIZE_S;

#endif // HI_COMM_IVE_H
