#ifndef IMG_TYPES_H
#define IMG_TYPES_H

// Records that cross the boundary between the camera's host application and
// the camera libraries. Host and libraries are compiled against these
// declarations, so every layout here is binding, reserved runs included.
// Pointers are 32 bits wide on the camera; the pointer-size dependent sizes
// are checked in the tests under sizeof(void*) == 4.

#include <stdint.h>

// Pixel format code of the media platform for YVU semi-planar 4:2:0. The
// libraries do not read the field: every frame is taken as this format.
enum { IMG_PIXEL_FORMAT_YVU_SEMIPLANAR_420 = 26 };

// Formats of Img_Packed. IMG_PACKED_NO_PIXELS is accepted but carries no
// pixels: the face libraries report it as a picture without a face. Visage
// finds the same faces in either order; Likeness features match the frame
// road only for BGR pictures (IFaceMatcher.h).
enum { IMG_PACKED_RGB = 1, IMG_PACKED_BGR = 2, IMG_PACKED_NO_PIXELS = 64 };

// The host's video frame, YVU semi-planar 4:2:0: a full-size luma plane, then
// one plane of interleaved V and U samples at half resolution both ways.
// Caller guarantees: both planes in media memory, each physical address and
// its virtual address naming the same bytes, until the call returns.
typedef struct Img_Frame {
    uint32_t u32Width;
    uint32_t u32Height;
    uint32_t enPixelFormat;
    uint32_t u32Stride[3];
    uint64_t u64PhyAddr[3];
    uint64_t u64VirAddr[3];
    int16_t s16OffsetTop;
    int16_t s16OffsetBottom;
    int16_t s16OffsetLeft;
    int16_t s16OffsetRight;
    uint64_t u64PTS; // presentation time stamp in microseconds
} Img_Frame;

// A packed 8-bit picture: height rows of width x 3 bytes, no padding.
// Caller guarantees: data holds width x height x 3 bytes in the order format
// names; expand a grey-scale picture to three channels first.
typedef struct Img_Packed {
    int32_t format;
    int32_t width;
    int32_t height;
    unsigned char* data;
} Img_Packed;

// Pixels cut from each side of a picture before detection.
typedef struct Img_Border {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} Img_Border;

// One face.
typedef struct FaceResult {
    int32_t id;            // index in the list, or the track id when tracking is on
    int32_t x, y, w, h;    // box, top-left corner and size in pixels
    uint8_t reserved0[8];
    int32_t landmarks[5][2]; // eye, eye, nose tip, mouth corner, mouth corner as (x, y)
    uint8_t reserved1[8];  // the feature library writes a float into bytes 4..7 of its copy
    int16_t eye_distance;
    uint8_t reserved2[2];
    uint8_t pose_score;    // 0-100, 100 = frontal
    uint8_t det_score;     // 0-100
    uint8_t reserved3[6];
    float size_pose_score;
    uint8_t reserved4[8];
} FaceResult;

#endif // IMG_TYPES_H
