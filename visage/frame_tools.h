#ifndef VISAGE_FRAME_TOOLS_H
#define VISAGE_FRAME_TOOLS_H

// Frame tools of the detector that the detection road does not use: luma
// painters, a scene-change measure on the image engine, and frame scaling on
// the scaling engine into an IVE picture.

#include <list>

#include "hi_comm_ive.h"
#include "hi_comm_vb.h"
#include "hi_comm_video.h"
#include "img_types.h"

// IVE images and memories without a block name; YUV422SP is served too.
int COMM_IVE_CreateImage(hiIVE_IMAGE_S* image, IVE_IMAGE_TYPE_E type, unsigned int width, unsigned int height);
int COMM_IVE_CreateMemInfo(hiIVE_MEM_INFO_S* mem, unsigned int size);

// Bytes of a picture buffer of the media platform: rows of `width` rounded up
// to `align` (16 when 0), the height rounded up to even; YVU 4:2:0
// semi-planar adds half a luma plane of chroma. 0 for other formats.
HI_U64 GetPicBufferSize(HI_U32 width, HI_U32 height, PIXEL_FORMAT_E format, HI_U32 align);

// Zeroes the part of the rectangle that lies on the frame's luma plane.
// 0, or -1 when the frame has no usable luma plane or it cannot be mapped.
int BlankLumaRect(const Img_Frame* frame, int x, int y, int w, int h);
// Zeroes a 3x3 square on each of the five landmarks of every face; one
// mapping serves the whole list.
int BlankLandmarks(const Img_Frame* frame, const std::list<FaceResult>& faces);

// Scales the frame with the scaling engine into a video-buffer block, then
// copies both planes into `picture` (YUV420SP) on the image engine, at the
// picture's width and height. 0, -1, or the failing platform code.
int frame_resize_to_yuv(const Img_Frame* frame, hiIVE_IMAGE_S* picture);

// Scene change between consecutive frames: normalised cross-correlation of
// the luma against the previous frame's on the image engine.
typedef struct SCENE_CHANGE_CTX_S {
    VB_POOL pool;             // VB_INVALID_POOLID once destroyed
    hiIVE_IMAGE_S picture;    // the frame, YUV420SP at the context's size
    hiIVE_IMAGE_S prev_luma;  // U8C1: the luma of the previous frame
    hiIVE_MEM_INFO_S ncc;     // 32 bytes: the correlation sums
    unsigned int run_count;   // the correlation runs only while this is not 0
    float score;              // 1 - correlation; 0 while nothing was compared
    int changed;              // score >= SCENE_CHANGE_THRESHOLD
} SCENE_CHANGE_CTX_S;

#define SCENE_CHANGE_THRESHOLD 0.05f
#define SCENE_CHANGE_POOL_BLOCKS 10

// Sets the context up for frames scaled to width x height. 0, -1 or the
// allocation code; on failure nothing stays allocated.
int SCENE_CHANGE_Init(SCENE_CHANGE_CTX_S* ctx, unsigned int width, unsigned int height);
// Scales `frame` into the context's picture, scores it against the previous
// luma and keeps its luma for the next call. 0 or the failing code.
int SCENE_CHANGE_PROCESS(SCENE_CHANGE_CTX_S* ctx, const Img_Frame* frame);
// Frees what Init allocated; safe to call twice.
void SCENE_CHANGE_Release(SCENE_CHANGE_CTX_S* ctx);

#endif // VISAGE_FRAME_TOOLS_H
