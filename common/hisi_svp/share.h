#ifndef SHARE_H
#define SHARE_H

// Face boxes of the NNIE face pipelines and the utilities around them
// (suppression, squaring, regression, padding), the fixed-point exponential,
// and image and blob resizes, crops and dumps.

#include <climits>
#include <vector>

#include "hi_comm_ive.h"
#include "hi_comm_svp.h"

// One face box in pixels.
struct FaceInfo {
    float x1, y1, x2, y2; // left, top, right, bottom
    float score;
    float reg[4];         // dx1, dy1, dx2, dy2 as fractions of the box width and height
    float landmark_x[5];
    float landmark_y[5];
    int id;               // position in the input of a landmark stage, from 1
    float pose_est_score;
};

// Orders by descending score.
bool CompareBBox(const FaceInfo& a, const FaceInfo& b);

// Sorts `boxes` by descending score and appends the survivors to `out` (not
// cleared). Type 'u' suppresses on intersection over union, 'm' on
// intersection over the smaller area, any other type never.
void NonMaximumSuppression(std::vector<FaceInfo>& boxes, float threshold, char type, std::vector<FaceInfo>& out);

// Squares every box on its centre with the larger side (sizes without +1);
// the corners come out whole.
void Bbox2Square(std::vector<FaceInfo>& boxes);

// Moves the corners by the regression; type 1 measures sizes without +1.
void BoxRegress(std::vector<FaceInfo>& boxes, int type);

// Regression and squaring in place, then `padded` (emptied first) gets a copy
// of each box with right and bottom limited to width and height and left and
// top raised to 1. The padded box is not a valid crop by itself: it may come
// out inverted, and its right and bottom may equal the picture's size.
void BoxRegress_Bbox2Square_Padding(std::vector<FaceInfo>& boxes, int type, int width, int height,
                                    std::vector<FaceInfo>& padded);

// exp(x / 4096) for a Q12 integer from five table entries, one per 4-bit group
// of |x|; bits above 19 are ignored. No maths library.
float QuickExp(int x);

// Converts to int, saturating at the int range; NaN gives 0.
inline int SvpSaturateInt(double v)
{
    if (v != v)
        return 0;
    if (v <= static_cast<double>(INT_MIN))
        return INT_MIN;
    if (v >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(v);
}

// Rounds half away from zero and saturates to [-32768, 32767].
short SvpRoundToShort(float v);

// Softmax of n floats in place through QuickExp; the running maximum starts at 0.
int SVP_NNIE_SoftMax(float* values, unsigned n);

// Bilinear resize of `planes` stacked 8-bit planes (each src_h rows of
// src_stride bytes, then the next) without a half-pixel shift. Equal sizes
// copy src_h x k x src_stride bytes instead. Returns 0, or -1 for sizes it
// cannot scale.
int resize_image(int src_w, int src_h, int k, const unsigned char* src, int src_stride, int dst_w, int dst_h,
                 int planes, unsigned char* dst, int dst_stride);

// Bilinear resize of stacked 8-bit planes with pixel centres aligned and
// 11-bit integer weights. Returns 0, or -1 for a source narrower or lower
// than 2 pixels.
int my_resize_image(int src_w, int src_h, int planes, const unsigned char* src, int src_stride, int dst_w,
                    int dst_h, int ignored, unsigned char* dst, int dst_stride);

// Media memory without a block name into `mem`; returns the allocator's code.
int IveMallocMem_000000(hiIVE_MEM_INFO_S* mem, unsigned size);

// Zeroed media memory in block "ai_mem0" into `mem`, flushed from the cache;
// returns the allocator's code.
int ive_mallocMem_000000000000(hiIVE_MEM_INFO_S* mem, unsigned size);

// Scales image 0 of a planar 8-bit blob (1 or 3 channels) into image 0 of
// `dst` at dst's width and height on the image engine. 0, or -1 when the
// engine refuses or fails.
int resize_blob10000000000000(hiSVP_BLOB_S* src, hiSVP_BLOB_S* dst);

// Scales a 3-plane 8-bit blob into image `index` of the batched `dst`;
// returns the engine's code (-1 for an index outside the batch or no memory).
int resize_blob2_0000000000(hiSVP_BLOB_S* src, hiSVP_BLOB_S* dst, int index);

// Scales srcs[0..n-1] into images 0..n-1 of `dst` in one engine task;
// returns the engine's code (-1 for n outside the batch or no memory).
int resize_blob3_00000000(hiSVP_BLOB_S* srcs, hiSVP_BLOB_S* dst, int n);

// Copies rows y0..y1-1, bytes x0..x1-1 of every channel of image 0 of `src`
// to row dst_y, byte dst_x of `dst`; other bytes of `dst` stay. Returns 0, or
// -1 (nothing written) when either rectangle leaves its blob.
int getCropImageWithZeroBorder(const hiSVP_BLOB_S* src, int y0, int y1, int x0, int x1, int dst_y, int ignored_y,
                               int dst_x, int ignored_x, hiSVP_BLOB_S* dst);

// Copies the w x h region at (x, y) of a packed 3-byte-per-pixel picture of
// src_w x src_h pixels into a packed w-wide destination. Returns 0, or -1
// (nothing written) for a region outside the picture.
int copy_cut_border(const unsigned char* src, int src_w, int src_h, unsigned char* dst, int x, int y, int w, int h);

// Writes a YUV 4:2:0 semi-planar image to "<prefix>_<w>x<h>_627.yuv";
// 0, or -1 when the file cannot be written.
int save_YUV_blobToFile(char* prefix, hiIVE_IMAGE_S* image);

#endif // SHARE_H
