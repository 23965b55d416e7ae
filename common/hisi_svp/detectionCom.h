#ifndef DETECTION_COM_H
#define DETECTION_COM_H

// Sizes, the top-level call, sorting, suppression and overlap of the software
// SSD, and region-proposal helpers on Q12 box records.

#include "hi_type.h"
#include "ssd_software.h"

// Bytes of one layer's prior buffer.
int SsdPriorBufferSize(const SVP_SSD_PARAM_S* param, HI_U32 layer);
// Bytes of the detection-out scratch.
int SsdResultBufferSize(const SVP_SSD_PARAM_S* param);

// Decodes the network outputs `outputs` (location, confidence, ...) into the
// class-ordered `scores` (class count x top-k), `boxes` (4 per entry) and
// `counts`. `scratch` holds the prior buffers, the reserve and then
// SsdResultBufferSize bytes. Returns 0.
int SsdGetResult(SVP_SSD_PARAM_S* param, HI_S32* const* outputs, HI_S32* scores, HI_S32* boxes, HI_S32* counts,
                 HI_S32* scratch);

// Non-recursive quick sort of records [low, high] by descending score; the
// stack holds SSD_SORT_STACK_RANGES ranges. 0, or -1 when it would overflow.
int SsdArgQuickSort(HI_S32* records, HI_S32 low, HI_S32 high, HI_S32* stack);
// The same order for (score, prior index) pairs: what the candidates are
// before decoding, sorted without moving their unused box words.
int SsdScoreIndexQuickSort(HI_S32* pairs, HI_S32 low, HI_S32 high, HI_S32* stack);

// Marks as suppressed the lower-scoring record of every pair of unsuppressed
// records that overlap more than nms_thresh (Q12), the later one on equal
// scores. Returns 0.
int SsdNonMaxSuppression(HI_S32* records, HI_U32 count, HI_U32 nms_thresh);

// A signed 128-bit integer (two's complement in two halves). Areas of int32
// boxes reach 2^65 and their products with a Q12 threshold 2^97, beyond 64
// bits; 32-bit ARM has no 128-bit type, so the few operations are spelt out.
struct SsdWide {
    HI_S64 hi;
    HI_U64 lo;
};
SsdWide SsdWideFrom(HI_S64 v);
// a x b, exact for any two 64-bit values.
SsdWide SsdWideMul(HI_S64 a, HI_S64 b);
// a x k, exact while the result fits in 128 bits.
SsdWide SsdWideScale(SsdWide a, HI_U32 k);
SsdWide SsdWideAdd(SsdWide a, SsdWide b);
SsdWide SsdWideSub(SsdWide a, SsdWide b);
bool SsdWideLess(SsdWide a, SsdWide b);

// Union and intersection of two boxes with inclusive integer corners, exact
// for any int32 corners.
int SsdOverlap(HI_S32 ax1, HI_S32 ay1, HI_S32 ax2, HI_S32 ay2, HI_S32 bx1, HI_S32 by1, HI_S32 bx2, HI_S32 by2,
               SsdWide* union_area, SsdWide* inter_area);

// Softmax of n floats through QuickExp, the maximum starting at 0. Returns 0.
int SsdSoftMax(HI_FLOAT* values, HI_S32 n);
// SsdSoftMax on `rows` rows of n values that start two floats apart.
int SsdSoftMaxRows(HI_FLOAT* values, HI_S32 n, HI_U32 rows);

// With a nonzero minimum, drops the records scoring below it and moves the
// others, in order, to the front; *out_count is the number kept.
int SsdFilterLowScore(HI_S32* records, HI_U32 count, HI_S32 min_score, HI_U32* out_count);

// One anchor (x1, y1, x2, y2) per Q12 aspect ratio and Q12 scale, centred on
// the base box, ratio-major. Returns 0.
int SsdGenerateBaseAnchors(const HI_S32 base[4], const HI_U32* ratios, HI_U32 ratio_count, const HI_U32* scales,
                           HI_U32 scale_count, HI_S32* anchors);

// The base anchors at every cell of a feature map, cell-major, shifted by the
// cell position x 4096 / spatial_scale (Q12). Returns 0, or -1 for a zero scale.
int SsdSetAnchorInPixel(const HI_S32* base_anchors, HI_U32 anchor_count, HI_U32 feat_w, HI_U32 feat_h,
                        HI_U32 spatial_scale, HI_S32* anchors);

// Applies Q12 deltas (dx, dy, dw, dh) to an anchor with +1 sizes into a record
// (x1, y1, x2, y2, score x 4096, 0). Returns 0.
int SsdBboxTransform(const HI_S32 anchor[4], const HI_S32 deltas[4], HI_FLOAT score, HI_S32* record);
// The same with float deltas.
int SsdBboxTransformFloat(const HI_S32 anchor[4], const HI_FLOAT deltas[4], HI_FLOAT score, HI_S32* record);
// SsdBboxTransform over `count` anchors, deltas and scores.
int SsdBboxTransformAll(const HI_S32* anchors, const HI_S32* deltas, const HI_FLOAT* scores, HI_U32 count,
                        HI_S32* records);

// Clamps a record's corners to [0, width - 1] x [0, height - 1].
int SsdBboxClip(HI_S32* record, HI_S32 width, HI_S32 height);
int SsdBboxClipAll(HI_S32* records, HI_U32 count, HI_S32 width, HI_S32 height);

// Marks (flag 1) a record narrower or lower (+1 sizes) than the minimum.
int SsdBboxSmallSizeFilter(HI_S32* record, HI_S32 min_w, HI_S32 min_h);
int SsdBboxSmallSizeFilterAll(HI_S32* records, HI_U32 count, HI_S32 min_w, HI_S32 min_h);

// Copies up to max_out unmarked boxes as x1, y1, x2, y2 times 4096 into `out`;
// *out_count is how many. Returns 0.
int SsdGetRpnResult(const HI_S32* records, HI_U32 count, HI_U32 max_out, HI_S32* out, HI_U32* out_count);

#endif // DETECTION_COM_H
