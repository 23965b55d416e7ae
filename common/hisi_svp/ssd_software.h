#ifndef SSD_SOFTWARE_H
#define SSD_SOFTWARE_H

// Software SSD post-processing of the face detection network: prior boxes of
// six feature-map layers, decoding of the best candidates with the prior
// variances, overlap suppression and the confidence cut. Scores and
// thresholds are Q12 integers (value x 4096); box decoding is floating point.

#include "hi_type.h"

#define SSD_LAYER_NUM 6
#define SSD_OUTPUT_NUM 12
// Words of a candidate record: x1, y1, x2, y2, score, then the prior index
// while candidates are gathered and the suppressed flag from decoding on.
#define SSD_RECORD_WORDS 6
#define SSD_RECORD_SCORE 4
#define SSD_RECORD_FLAG 5
// Ranges the explicit sort stack holds (two words each).
#define SSD_SORT_STACK_RANGES 50000
// Candidates gathered must score above this (Q12).
#define SSD_CANDIDATE_MIN_SCORE 600

// The decoder's configuration and working pointers, owned by the face pipeline.
typedef struct hiSVP_SSD_PARAM_S {
    HI_U32 au32LayerWidth[SSD_LAYER_NUM];  // feature-map cells per row, finest layer first
    HI_U32 au32LayerHeight[SSD_LAYER_NUM];
    HI_U32 u32InputWidth;                  // network input in pixels, the clipping bounds
    HI_U32 u32InputHeight;
    HI_FLOAT af32MinSize[SSD_LAYER_NUM];   // side of each layer's square prior
    HI_U32 u32MinSizeNum;                  // priors per cell
    HI_FLOAT af32MaxSize[SSD_LAYER_NUM];   // not read
    HI_U32 u32MaxSizeNum;                  // not read
    HI_U32 u32Flip;                        // not read
    HI_U32 u32Clip;                        // nonzero clamps the priors to the input
    HI_U32 au32AspectRatioNum[SSD_LAYER_NUM];
    HI_FLOAT af32AspectRatio[SSD_LAYER_NUM][2];
    HI_FLOAT af32StepWidth[SSD_LAYER_NUM]; // pixels between cell centres
    HI_FLOAT af32StepHeight[SSD_LAYER_NUM];
    HI_FLOAT f32Offset;                    // centre inside a cell
    HI_S32 as32Variance[4];                // Q12
    HI_S32* aps32PriorBuffer[SSD_LAYER_NUM + 1]; // set by SsdGetResult; the last is the end
    HI_U32 au32ConfChannelNum[SSD_LAYER_NUM + 1]; // not read here
    HI_U32 u32LayerNum;
    HI_U32 u32ReserveWidth;                // reserve left between the priors and the scratch,
    HI_U32 u32ReserveHeight;               // width x height x channels x 4 bytes
    HI_U32 u32ReserveChannel;
    HI_S32* ps32ConfInput;                 // set by SsdGetResult
    HI_S32* aps32OutputAddr[SSD_OUTPUT_NUM]; // network outputs of the image; 0 and 1 are read
    HI_S32* ps32LocInput;                  // set by SsdGetResult
    HI_S32* ps32DetOutScratch;             // set by SsdGetResult
    HI_U32 au32LocChannelNum[SSD_LAYER_NUM]; // 4 per prior
    HI_U32 u32ConfThresh;                  // Q12
    HI_U32 u32ClassNum;
    HI_U32 u32TopK;
    HI_U32 u32KeepTopK;
    HI_U32 u32NmsThresh;                   // Q12
} SVP_SSD_PARAM_S;
typedef SVP_SSD_PARAM_S hiSVP_SSD_PARAM_S;

// One square prior of `min_size` per cell of a width x height feature map,
// truncated to int and clamped to the input when `clip` is set; then the four
// variances for each cell and each of `min_size_count` priors. Maximum sizes,
// flip and aspect ratios are not used. Returns 0.
int SsdPriorBox(HI_U32 width, HI_U32 height, HI_U32 input_w, HI_U32 input_h, HI_FLOAT min_size,
                HI_U32 min_size_count, HI_FLOAT max_size, HI_U32 max_size_count, HI_U32 flip, HI_U32 clip,
                HI_U32 ar_count, const HI_FLOAT* aspect_ratios, HI_FLOAT step_w, HI_FLOAT step_h, HI_FLOAT offset,
                const HI_S32* variances, HI_S32* out);

// Gathers, sorts, decodes, suppresses and writes the class-1 detections;
// `priors` are the layers' prior buffers. Returns 0, or -1 after a "CHECK"
// report when the sort overflows its stack.
int SsdDetectionOut(HI_U32 layer_count, HI_U32 conf_thresh, HI_U32 class_count, HI_U32 top_k, HI_U32 keep_top_k,
                    HI_U32 nms_thresh, const HI_U32* loc_channels, const HI_S32* loc, HI_S32* const* priors,
                    const HI_S32* conf, HI_S32* scratch, HI_S32* scores, HI_S32* boxes, HI_S32* counts);

// max(min(v, hi), lo).
HI_S32 SsdClamp(HI_S32 v, HI_S32 lo, HI_S32 hi);

// Does nothing; returns 0.
int SsdReserved(void);

// Prints a line of 78 '=' when `anything` is not null.
void SsdPrintSeparator(const void* anything);

// Reorders channel-major data (channels x height x width) into one row per
// position holding the channels, rows aligned to 16 bytes. Returns 0.
int SsdPermute(const HI_S32* src, HI_U32 channels, HI_U32 height, HI_U32 width, HI_S32* dst);

// L2 normalisation over the channels of each position of a Q12 layer, times
// the per-channel Q12 scale, then SsdPermute into `dst`. Returns 0, or -1
// when its working memory cannot be allocated.
int SsdNormalize(const HI_S32* src, HI_U32 channels, HI_U32 height, HI_U32 width, const HI_S32* scale, HI_S32* dst);

// Softmax of n Q12 values into Q12 results. Returns 0.
int SsdSoftMaxQ12(const HI_S32* src, HI_U32 n, HI_S32* dst);

// Softmax over consecutive groups of `group` Q12 values of each layer's
// input; the layers' results follow each other in `dst`. Returns 0.
int SsdSoftMaxLayers(HI_U32 layer_count, HI_S32* const* inputs, const HI_U32* value_counts, HI_U32 group,
                     HI_S32* dst);

// Text dumps of Q12 data, each value / 4096: pairs "%f %f\n" and single
// values "%f\n". 0, or -1 when the file cannot be written.
int SsdDumpPairs(const char* path, const HI_S32* data, HI_U32 pairs);
int SsdDumpValues(const char* path, const HI_S32* data, HI_U32 count);

#endif // SSD_SOFTWARE_H
