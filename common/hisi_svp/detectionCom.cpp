// Sizes, the top-level call, sort, suppression, overlap and the
// region-proposal helpers of the software SSD.

#include "detectionCom.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "share.h"

namespace {

// Prefix of the CHECK error lines printed by SsdSoftMaxRows and SsdBboxTransformAll.
const char kDetectionPath[] = "common/hisi_svp/detectionCom";

// Start of record i in a packed array of SSD_RECORD_WORDS-word records; the index is widened to
// size_t before scaling, so the offset is not computed in int.
HI_S32* Record(HI_S32* records, HI_S32 i)
{
    return records + static_cast<size_t>(i) * SSD_RECORD_WORDS;
}

// Round half away from zero.
HI_S32 RoundAway(double v)
{
    // std::round sends halfway values away from zero (2.5 gives 3, -2.5 gives -3) before
    // SvpSaturateInt converts to HI_S32.
    return SvpSaturateInt(std::round(v));
}

// Writes the record of a box decoded around an anchor with +1 sizes.
void WriteTransformed(const HI_S32 anchor[4], double dx, double dy, double scale_w, double scale_h, HI_FLOAT score,
                      HI_S32* record)
{
    // Anchor sizes count both corner pixels: anchor (0, 0, 15, 15) has w = h = 16 and centre (8,
    // 8).
    const double w = anchor[2] - anchor[0] + 1.0;
    const double h = anchor[3] - anchor[1] + 1.0;
    const double cx = anchor[0] + 0.5 * w;
    const double cy = anchor[1] + 0.5 * h;
    // The centre moves by dx and dy times the anchor size, and the size is multiplied by the
    // scales: dx = 0.25 with w = 16 moves cx from 8 to 12.
    const double pcx = dx * w + cx;
    const double pcy = dy * h + cy;
    const double pw = scale_w * w;
    const double ph = scale_h * h;
    // Corners lie half the predicted size either side of the centre with no -1, so anchor (0, 0,
    // 15, 15) with zero offsets and unit scales gives (0, 0, 16, 16).
    record[0] = SvpSaturateInt(pcx - 0.5 * pw);
    record[1] = SvpSaturateInt(pcy - 0.5 * ph);
    record[2] = SvpSaturateInt(pcx + 0.5 * pw);
    record[3] = SvpSaturateInt(pcy + 0.5 * ph);
    // The score is stored in Q12, so 0.5 becomes 2048.
    record[SSD_RECORD_SCORE] = SvpSaturateInt(static_cast<double>(score) * 4096);
    // Flag 0 means live; SsdNonMaxSuppression and SsdBboxSmallSizeFilter set it to 1, and
    // SsdGetRpnResult skips such records.
    record[SSD_RECORD_FLAG] = 0;
}

} // namespace

// Cells x (u32MinSizeNum + 2) x 16 bytes; a 19 x 19 layer with one min size gives 361 x 3 x 16 =
// 17328. `layer` indexes the per-layer arrays unchecked.
int SsdPriorBufferSize(const SVP_SSD_PARAM_S* param, HI_U32 layer)
{
    return static_cast<int>(param->au32LayerWidth[layer] * param->au32LayerHeight[layer] *
                            (param->u32MinSizeNum + 2) * 16);
}

// Every 4 location channels make one prior, at 64 bytes each, plus two HI_S32 per sort-stack
// range. Location channels of 16 and 24 give 4 + 6 = 10 priors, or 640 bytes before the stack.
int SsdResultBufferSize(const SVP_SSD_PARAM_S* param)
{
    HI_U32 priors = 0;
    for (HI_U32 l = 0; l < param->u32LayerNum && l < SSD_LAYER_NUM; ++l)
        priors += param->au32LocChannelNum[l] / 4;
    return static_cast<int>(priors * 64 + SSD_SORT_STACK_RANGES * 2 * sizeof(HI_S32));
}

// The scratch layout must be set before anything else. The prior buffers are placed back to back,
// then SsdPriorBox fills each one, and then the detection-out area is placed after the reserve.
// SsdDetectionOut reads the priors, so it runs last.
int SsdGetResult(SVP_SSD_PARAM_S* param, HI_S32* const* outputs, HI_S32* scores, HI_S32* boxes, HI_S32* counts,
                 HI_S32* scratch)
{
    param->aps32PriorBuffer[0] = scratch;
    // The loop also writes index SSD_LAYER_NUM, the end of the last layer's buffer, which later
    // anchors the reserve.
    for (int i = 1; i <= SSD_LAYER_NUM; ++i) {
        // Byte sizes are rounded down to whole words: 17328 bytes advance the pointer by 4332
        // HI_S32.
        const int bytes = SsdPriorBufferSize(param, i - 1) / 4 * 4;
        param->aps32PriorBuffer[i] = param->aps32PriorBuffer[i - 1] + bytes / sizeof(HI_S32);
    }
    // Priors are built for all SSD_LAYER_NUM layers, even when u32LayerNum is smaller.
    for (int i = 0; i < SSD_LAYER_NUM; ++i) {
        SsdPriorBox(param->au32LayerWidth[i], param->au32LayerHeight[i], param->u32InputWidth,
                    param->u32InputHeight, param->af32MinSize[i], param->u32MinSizeNum, param->af32MaxSize[i],
                    param->u32MaxSizeNum, param->u32Flip, param->u32Clip, param->au32AspectRatioNum[i],
                    param->af32AspectRatio[i], param->af32StepWidth[i], param->af32StepHeight[i], param->f32Offset,
                    param->as32Variance, param->aps32PriorBuffer[i]);
    }
    // Only outputs[0] (location) and outputs[1] (confidence) are read.
    param->ps32LocInput = outputs[0];
    param->ps32ConfInput = outputs[1];
    // The reserve is counted in HI_S32 words, because it is added to an HI_S32 pointer.
    const size_t reserve = static_cast<size_t>(param->u32ReserveWidth) * param->u32ReserveHeight *
                           param->u32ReserveChannel;
    param->ps32DetOutScratch = param->aps32PriorBuffer[SSD_LAYER_NUM] + reserve;
    // Only six layers have prior buffers.
    const HI_U32 layers = std::min<HI_U32>(param->u32LayerNum, SSD_LAYER_NUM);
    // The result of SsdDetectionOut is not checked; this function returns 0 in every case.
    SsdDetectionOut(layers, param->u32ConfThresh, param->u32ClassNum, param->u32TopK, param->u32KeepTopK,
                    param->u32NmsThresh, param->au32LocChannelNum, param->ps32LocInput, param->aps32PriorBuffer,
                    param->ps32ConfInput, param->ps32DetOutScratch, scores, boxes, counts);
    return 0;
}

namespace {

// Non-recursive quick sort by descending score of records of `Words` words
// with the score at `ScoreAt`. The pivot travels as a hole rather than by
// swaps; the order, equal scores included, is that of the swapping scheme.
template <int Words, int ScoreAt>
int QuickSortDescending(HI_S32* records, HI_S32 low, HI_S32 high, HI_S32* stack)
{
    // Records are addressed in whole records of `Words` words; `move` copies one record over
    // another.
    auto score = [records](HI_S32 i) { return records[static_cast<size_t>(i) * Words + ScoreAt]; };
    auto move = [records](HI_S32 to, HI_S32 from) {
        std::memcpy(records + static_cast<size_t>(to) * Words, records + static_cast<size_t>(from) * Words,
                    Words * sizeof(HI_S32));
    };
    // The pivot record is held aside, so its slot becomes the first hole.
    HI_S32 pivot_record[Words];
    // The stack holds (lo, hi) pairs and top counts them; it starts with the whole inclusive
    // range.
    HI_S32 top = 1;
    stack[0] = low;
    stack[1] = high;
    while (top > 0) {
        --top;
        const HI_S32 lo = stack[2 * top];
        const HI_S32 hi = stack[2 * top + 1];
        HI_S32 i = lo;
        HI_S32 j = hi;
        // Ranges of one record, or empty ones, need no work.
        if (i >= j)
            continue;
        std::memcpy(pivot_record, records + static_cast<size_t>(i) * Words, sizeof pivot_record);
        const HI_S32 pivot = pivot_record[ScoreAt];
        // The right scan stops at a score >= pivot and moves that record into the hole at i, and
        // the left scan stops at <= pivot and moves into j. Ties stop both scans. Scores [5, 9, 3,
        // 7] with pivot 5 become [7, 9, 3, 3], and the pivot lands at 2: [7, 9, 5, 3].
        while (i < j) {
            while (i < j && score(j) < pivot)
                --j;
            if (i < j)
                move(i++, j);
            while (i < j && score(i) > pivot)
                ++i;
            if (i < j)
                move(j--, i);
        }
        // The pivot fills the final hole. Records left of it score at least as high, and those
        // right of it score no higher.
        std::memcpy(records + static_cast<size_t>(i) * Words, pivot_record, sizeof pivot_record);
        // Each push checks capacity first; on overflow it returns -1 with the range only partly
        // sorted. The right part is pushed last, so it is popped next.
        if (lo < i - 1) {
            if (top >= SSD_SORT_STACK_RANGES)
                return -1;
            stack[2 * top] = lo;
            stack[2 * top + 1] = i - 1;
            ++top;
        }
        if (i + 1 < hi) {
            if (top >= SSD_SORT_STACK_RANGES)
                return -1;
            stack[2 * top] = i + 1;
            stack[2 * top + 1] = hi;
            ++top;
        }
    }
    return 0;
}

} // namespace

// Sorts records low..high, inclusive, by the word SSD_RECORD_SCORE.
int SsdArgQuickSort(HI_S32* records, HI_S32 low, HI_S32 high, HI_S32* stack)
{
    return QuickSortDescending<SSD_RECORD_WORDS, SSD_RECORD_SCORE>(records, low, high, stack);
}

// Two-word pairs with the score at word 0; the second word travels with its score.
int SsdScoreIndexQuickSort(HI_S32* pairs, HI_S32 low, HI_S32 high, HI_S32* stack)
{
    return QuickSortDescending<2, 0>(pairs, low, high, stack);
}

// Sign-extends into the high half: -1 becomes {-1, all ones}.
SsdWide SsdWideFrom(HI_S64 v)
{
    return SsdWide{v < 0 ? -1 : 0, static_cast<HI_U64>(v)};
}

// The unsigned low sum wraps below a.lo exactly when it carries. The high halves are added as
// unsigned, so they wrap instead of overflowing.
SsdWide SsdWideAdd(SsdWide a, SsdWide b)
{
    const HI_U64 lo = a.lo + b.lo;
    const HI_U64 carry = lo < a.lo ? 1 : 0;
    return SsdWide{static_cast<HI_S64>(static_cast<HI_U64>(a.hi) + static_cast<HI_U64>(b.hi) + carry), lo};
}

namespace {

SsdWide Negate(SsdWide a)
{
    // Two's complement: inverting both halves and adding 1 lets the carry ripple, so {0, 0}
    // returns to {0, 0}.
    return SsdWideAdd(SsdWide{static_cast<HI_S64>(~static_cast<HI_U64>(a.hi)), ~a.lo}, SsdWideFrom(1));
}

// Unsigned 64 x 64 -> 128 bits from 32-bit halves.
SsdWide MulUnsigned(HI_U64 a, HI_U64 b)
{
    // With 32-bit halves, every partial product fits in 64 bits.
    const HI_U64 a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const HI_U64 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    // At most three values below 2^32 are summed, so middle cannot overflow; its upper bits carry
    // into hi.
    const HI_U64 middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    const HI_U64 lo = (middle << 32) | (p00 & 0xFFFFFFFFu);
    const HI_U64 hi = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
    return SsdWide{static_cast<HI_S64>(hi), lo};
}

HI_U64 Magnitude(HI_S64 v)
{
    // Negating in unsigned gives 2^63 for INT64_MIN without signed overflow.
    return v < 0 ? 0 - static_cast<HI_U64>(v) : static_cast<HI_U64>(v);
}

} // namespace

SsdWide SsdWideSub(SsdWide a, SsdWide b)
{
    return SsdWideAdd(a, Negate(b));
}

bool SsdWideLess(SsdWide a, SsdWide b)
{
    // High halves compare signed and low halves unsigned.
    return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
}

SsdWide SsdWideMul(HI_S64 a, HI_S64 b)
{
    // Magnitudes are at most 2^63, so their product stays below 2^126 and the sign is applied
    // afterwards.
    const SsdWide m = MulUnsigned(Magnitude(a), Magnitude(b));
    return (a < 0) != (b < 0) ? Negate(m) : m;
}

// The scale is applied to the magnitude. lo x k is widened, and hi x k is added into the upper
// half, where anything beyond 128 bits is lost.
SsdWide SsdWideScale(SsdWide a, HI_U32 k)
{
    const bool negative = a.hi < 0;
    const SsdWide m = negative ? Negate(a) : a;
    SsdWide r = MulUnsigned(m.lo, k);
    r.hi = static_cast<HI_S64>(static_cast<HI_U64>(r.hi) + static_cast<HI_U64>(m.hi) * k);
    return negative ? Negate(r) : r;
}

int SsdOverlap(HI_S32 ax1, HI_S32 ay1, HI_S32 ax2, HI_S32 ay2, HI_S32 bx1, HI_S32 by1, HI_S32 bx2, HI_S32 by2,
               SsdWide* union_area, SsdWide* inter_area)
{
    // Every difference of two int32 values plus 1 fits in 64 bits.
    const HI_S64 iw = std::max<HI_S64>(static_cast<HI_S64>(std::min(ax2, bx2)) - std::max(ax1, bx1) + 1, 0);
    // A negative extent means no overlap and clamps to 0, so disjoint boxes give an intersection
    // of 0 and a union of area_a + area_b.
    const HI_S64 ih = std::max<HI_S64>(static_cast<HI_S64>(std::min(ay2, by2)) - std::max(ay1, by1) + 1, 0);
    const SsdWide inter = SsdWideMul(iw, ih);
    const SsdWide area_a =
        SsdWideMul(static_cast<HI_S64>(ax2) - ax1 + 1, static_cast<HI_S64>(ay2) - ay1 + 1);
    const SsdWide area_b =
        SsdWideMul(static_cast<HI_S64>(bx2) - bx1 + 1, static_cast<HI_S64>(by2) - by1 + 1);
    *inter_area = inter;
    *union_area = SsdWideSub(SsdWideAdd(area_a, area_b), inter);
    return 0;
}

// Overlap above nms_thresh / 4096 is tested as inter x 4096 > union x nms_thresh, which needs no
// division. Each live record is compared with every later live record, and only the lower scorer
// is flagged.
int SsdNonMaxSuppression(HI_S32* records, HI_U32 count, HI_U32 nms_thresh)
{
    for (HI_U32 i = 0; i < count; ++i) {
        HI_S32* a = Record(records, static_cast<HI_S32>(i));
        if (a[SSD_RECORD_FLAG] != 0)
            continue;
        for (HI_U32 j = i + 1; j < count; ++j) {
            HI_S32* b = Record(records, static_cast<HI_S32>(j));
            if (b[SSD_RECORD_FLAG] != 0)
                continue;
            SsdWide union_area{}, inter{};
            SsdOverlap(a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3], &union_area, &inter);
            // With nms_thresh 2867, inter 80 and union 100: 286700 < 327680, so one record is
            // flagged.
            if (SsdWideLess(SsdWideScale(union_area, nms_thresh), SsdWideScale(inter, 4096))) {
                if (a[SSD_RECORD_SCORE] < b[SSD_RECORD_SCORE])
                    a[SSD_RECORD_FLAG] = 1;
                else
                    b[SSD_RECORD_FLAG] = 1;
            }
        }
    }
    return 0;
}

int SsdSoftMax(HI_FLOAT* values, HI_S32 n)
{
    // A negative n becomes 0, so no values change.
    return SVP_NNIE_SoftMax(values, n > 0 ? static_cast<unsigned>(n) : 0u);
}

int SsdSoftMaxRows(HI_FLOAT* values, HI_S32 n, HI_U32 rows)
{
    for (HI_U32 r = 0; r < rows; ++r) {
        // Row r starts 2r floats in; the loop stops at the first nonzero result.
        const int ret = SsdSoftMax(values + static_cast<size_t>(r) * 2, n);
        if (ret != 0) {
            std::printf("%s %d CHECK error! cond = %d, do ret = %d\n", kDetectionPath, __LINE__, ret, -1);
            return -1;
        }
    }
    return 0;
}

int SsdFilterLowScore(HI_S32* records, HI_U32 count, HI_S32 min_score, HI_U32* out_count)
{
    // A zero minimum keeps every record unchecked, including those with negative scores.
    if (min_score == 0) {
        *out_count = count;
        return 0;
    }
    HI_U32 kept = 0;
    for (HI_U32 i = 0; i < count; ++i) {
        HI_S32* r = Record(records, static_cast<HI_S32>(i));
        if (r[SSD_RECORD_SCORE] < min_score)
            continue;
        // kept never exceeds i, so copying forward never overwrites a record not yet read; order
        // is kept.
        if (kept != i)
            std::memcpy(Record(records, static_cast<HI_S32>(kept)), r, SSD_RECORD_WORDS * sizeof(HI_S32));
        ++kept;
    }
    *out_count = kept;
    return 0;
}

int SsdGenerateBaseAnchors(const HI_S32 base[4], const HI_U32* ratios, HI_U32 ratio_count, const HI_U32* scales,
                           HI_U32 scale_count, HI_S32* anchors)
{
    // Base (0, 0, 15, 15) gives w = h = 16, area 256 and centre (7.5, 7.5).
    const double w = base[2] - base[0] + 1.0;
    const double h = base[3] - base[1] + 1.0;
    const double cx = base[0] + 0.5 * (w - 1);
    const double cy = base[1] + 0.5 * (h - 1);
    const double area = w * h;
    HI_S32* out = anchors;
    for (HI_U32 r = 0; r < ratio_count; ++r) {
        // Ratio 2048 (0.5) gives ws = round(sqrt(512)) = 23 and hs = round(11.5) = 12. Scale 32768
        // (8) then gives (-84, -40, 99, 55).
        const double ratio = ratios[r] / 4096.0;
        // A zero ratio would divide by zero, so it yields width and height 0.
        const HI_S32 ws = ratio > 0 ? RoundAway(std::sqrt(area / ratio)) : 0;
        const HI_S32 hs = RoundAway(ws * ratio);
        // out advances 4 words per anchor, ratio_count x scale_count anchors in all.
        for (HI_U32 s = 0; s < scale_count; ++s, out += 4) {
            const double scale = scales[s] / 4096.0;
            const double sw = ws * scale;
            const double sh = hs * scale;
            out[0] = RoundAway(cx - 0.5 * (sw - 1));
            out[1] = RoundAway(cy - 0.5 * (sh - 1));
            out[2] = RoundAway(cx + 0.5 * (sw - 1));
            out[3] = RoundAway(cy + 0.5 * (sh - 1));
        }
    }
    return 0;
}

int SsdSetAnchorInPixel(const HI_S32* base_anchors, HI_U32 anchor_count, HI_U32 feat_w, HI_U32 feat_h,
                        HI_U32 spatial_scale, HI_S32* anchors)
{
    if (spatial_scale == 0)
        return -1;
    HI_S32* out = anchors;
    for (HI_U32 y = 0; y < feat_h; ++y) {
        // spatial_scale 256 shifts 16 pixels per cell (y x 4096 / 256).
        const HI_S32 sy = SvpSaturateInt(static_cast<double>(y) * 4096 / spatial_scale);
        for (HI_U32 x = 0; x < feat_w; ++x) {
            const HI_S32 sx = SvpSaturateInt(static_cast<double>(x) * 4096 / spatial_scale);
            // Anchors vary fastest, then x, then y; the output holds feat_h x feat_w x
            // anchor_count boxes.
            for (HI_U32 a = 0; a < anchor_count; ++a, out += 4) {
                const HI_S32* b = base_anchors + static_cast<size_t>(a) * 4;
                out[0] = b[0] + sx;
                out[1] = b[1] + sy;
                out[2] = b[2] + sx;
                out[3] = b[3] + sy;
            }
        }
    }
    return 0;
}

int SsdBboxTransform(const HI_S32 anchor[4], const HI_S32 deltas[4], HI_FLOAT score, HI_S32* record)
{
    // dx and dy are Q12 fractions of the anchor size. dw and dh are Q12 exponents for QuickExp, so
    // dw = 0 keeps the width.
    WriteTransformed(anchor, deltas[0] / 4096.0, deltas[1] / 4096.0, QuickExp(deltas[2]), QuickExp(deltas[3]), score,
                     record);
    return 0;
}

int SsdBboxTransformFloat(const HI_S32 anchor[4], const HI_FLOAT deltas[4], HI_FLOAT score, HI_S32* record)
{
    // Float offsets are used directly and their scales come from std::exp, with no 4096 scaling.
    WriteTransformed(anchor, deltas[0], deltas[1], std::exp(static_cast<double>(deltas[2])),
                     std::exp(static_cast<double>(deltas[3])), score, record);
    return 0;
}

int SsdBboxTransformAll(const HI_S32* anchors, const HI_S32* deltas, const HI_FLOAT* scores, HI_U32 count,
                        HI_S32* records)
{
    for (HI_U32 i = 0; i < count; ++i) {
        // Anchor i, delta i and score i produce record i; the loop stops and prints at the first
        // nonzero return.
        const int ret = SsdBboxTransform(anchors + static_cast<size_t>(i) * 4, deltas + static_cast<size_t>(i) * 4,
                                         scores[i], Record(records, static_cast<HI_S32>(i)));
        if (ret != 0) {
            std::printf("%s %d CHECK error! cond = %d, do ret = %d\n", kDetectionPath, __LINE__, ret, -1);
            return -1;
        }
    }
    return 0;
}

int SsdBboxClip(HI_S32* record, HI_S32 width, HI_S32 height)
{
    // Each corner is clamped separately: x = -5 becomes 0, and 700 becomes 639 for width 640. With
    // width 0, every x becomes 0.
    record[0] = std::max(std::min(record[0], width - 1), 0);
    record[1] = std::max(std::min(record[1], height - 1), 0);
    record[2] = std::max(std::min(record[2], width - 1), 0);
    record[3] = std::max(std::min(record[3], height - 1), 0);
    return 0;
}

int SsdBboxClipAll(HI_S32* records, HI_U32 count, HI_S32 width, HI_S32 height)
{
    for (HI_U32 i = 0; i < count; ++i)
        SsdBboxClip(Record(records, static_cast<HI_S32>(i)), width, height);
    return 0;
}

int SsdBboxSmallSizeFilter(HI_S32* record, HI_S32 min_w, HI_S32 min_h)
{
    // Sizes are computed in 64 bits so extreme corners cannot overflow; x1 == x2 means width 1.
    const HI_S64 w = static_cast<HI_S64>(record[2]) - record[0] + 1;
    const HI_S64 h = static_cast<HI_S64>(record[3]) - record[1] + 1;
    // The flag is only ever set here, never cleared.
    if (w < min_w || h < min_h)
        record[SSD_RECORD_FLAG] = 1;
    return 0;
}

int SsdBboxSmallSizeFilterAll(HI_S32* records, HI_U32 count, HI_S32 min_w, HI_S32 min_h)
{
    for (HI_U32 i = 0; i < count; ++i)
        SsdBboxSmallSizeFilter(Record(records, static_cast<HI_S32>(i)), min_w, min_h);
    return 0;
}

int SsdGetRpnResult(const HI_S32* records, HI_U32 count, HI_U32 max_out, HI_S32* out, HI_U32* out_count)
{
    HI_U32 n = 0;
    // The scan ends once max_out boxes are written, even if live records remain.
    for (HI_U32 i = 0; i < count && n < max_out; ++i) {
        const HI_S32* r = records + static_cast<size_t>(i) * SSD_RECORD_WORDS;
        if (r[SSD_RECORD_FLAG] != 0)
            continue;
        for (int k = 0; k < 4; ++k)
            out[static_cast<size_t>(n) * 4 + k] = SvpSaturateInt(static_cast<double>(r[k]) * 4096);
        ++n;
    }
    *out_count = n;
    return 0;
}
