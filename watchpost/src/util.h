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

#endif // WATCHPOST_UTIL_H
