#ifndef WATCHPOST_UTIL_H
#define WATCHPOST_UTIL_H

// Frame helpers of the object detector, shared with the analytics engine.

#include "hi_comm_ive.h"
#include "hi_comm_svp.h"
#include "img_types.h"

// Scales a YVU 4:2:0 frame into a semi-planar image at the image's size on
// the scaling engine. 0 means both planes hold the scaled frame; any other
// result leaves the image as it was, except a failed unmap, which comes
// after the copy.
int yuv_resize(Img_Frame const& frame, hiIVE_IMAGE_S* image);

// Converts a 4:2:0 semi-planar image into the blob's three 8-bit planes on
// the image engine (full-range BT.601). 0 or the engine's error.
int yuv_to_rgb(hiIVE_IMAGE_S* image, hiSVP_BLOB_S* blob);

// One colour conversion of `src` into `dst` with `ctrl` on the image engine,
// waited for: 0, the engine's refusal of the task, or the wait's error.
int TRANSFER_CSC(hiIVE_IMAGE_S* src, hiIVE_IMAGE_S* dst, hiIVE_CSC_CTRL_S* ctrl);

// Debugging aids, called by nothing in the library. Each returns 0, or -1
// when there is nothing to write or the file cannot be written.
// The blob's memory as it lies (stride x height x channels bytes of image
// 0) into "<prefix>_<width>_<height>_<stride>.rgb"; the int is not read.
int save_blobToFile2(char* prefix, hiSVP_BLOB_S* blob, int);
// width x height x 3 / 2 bytes from the frame's first physical address into
// "<prefix>_<width>_<height>_<first stride>.yuv".
int save_yuv_to_file(char* prefix, Img_Frame const& frame);

#endif // WATCHPOST_UTIL_H
