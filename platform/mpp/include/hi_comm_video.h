#ifndef HI_COMM_VIDEO_H
#define HI_COMM_VIDEO_H

// Video frame records of the media platform, as far as the scaling engine
// and the video buffers need them.

#include "hi_type.h"

typedef enum hiPIXEL_FORMAT_E {
    PIXEL_FORMAT_YVU_SEMIPLANAR_420 = 26, // luma plane, then interleaved V,U at half size
} PIXEL_FORMAT_E;

typedef HI_U32 MOD_ID_E;

typedef struct hiVIDEO_FRAME_S {
    HI_U32 u32Width;
    HI_U32 u32Height;
    PIXEL_FORMAT_E enPixelFormat;
    HI_U32 u32Stride[3];
    HI_U64 u64PhyAddr[3];
    HI_U64 u64VirAddr[3];
    // Crop: the rows and columns at each edge that are not part of the
    // picture, which is the frame from (left, top) to (width - right,
    // height - bottom). Even and not negative for 4:2:0 frames.
    HI_S16 s16OffsetTop;
    HI_S16 s16OffsetBottom;
    HI_S16 s16OffsetLeft;
    HI_S16 s16OffsetRight;
    HI_U64 u64PTS;
} VIDEO_FRAME_S;

typedef struct hiVIDEO_FRAME_INFO_S {
    VIDEO_FRAME_S stVFrame;
    HI_U32 u32PoolId;
    MOD_ID_E enModId;
} VIDEO_FRAME_INFO_S;

#endif // HI_COMM_VIDEO_H
