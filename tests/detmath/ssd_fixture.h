/*
 * Sets up a software SSD parameter block for a 320 x 180 input whose layers have strides 4, 8, 16
 * and so on, and owns the network outputs, result arrays and scratch that SsdGetResult needs. The
 * constructor fills param, sizes the arrays through Reallocate and points outputs at the location
 * and confidence buffers. A test plants scores and offsets at chosen priors with SetScore and
 * SetOffsets, calls Run, then reads class 1's entries with Score and Box. After changing the class
 * count or top-k a test must call Reallocate again before Run, because the output and scratch
 * sizes follow them.
 */
#ifndef SSD_FIXTURE_H
#define SSD_FIXTURE_H

// The face pipeline's software SSD configuration at 320x180 and buffers for
// synthetic network outputs.

#include "detectionCom.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct SsdFaceSetup {
    // For six layers the cell counts are 80x45 + 40x23 + 20x12 + 10x6 + 5x3 + 3x2 = 4841, one
    // prior per cell.
    static constexpr uint32_t kPriors = 4841;
    SVP_SSD_PARAM_S param{};
    // Four location words and two confidence words (classes 0 and 1) per prior, all zero until a
    // test sets them.
    std::vector<HI_S32> loc = std::vector<HI_S32>(kPriors * 4, 0);
    std::vector<HI_S32> conf = std::vector<HI_S32>(kPriors * 2, 0);
    std::vector<HI_S32> scores, boxes, counts, scratch;
    HI_S32* outputs[SSD_OUTPUT_NUM] = {};
    uint32_t layer_start[SSD_LAYER_NUM] = {}; // first prior index of each layer

    SsdFaceSetup()
    {
        const uint32_t w = 320, h = 180;
        param.u32InputWidth = w;
        param.u32InputHeight = h;
        param.u32MinSizeNum = 1;
        param.f32Offset = 0.5f;
        const HI_S32 var[4] = {409, 409, 819, 819};
        for (int i = 0; i < 4; ++i)
            param.as32Variance[i] = var[i];
        param.u32LayerNum = SSD_LAYER_NUM;
        param.u32ClassNum = 2;
        param.u32TopK = 400;
        param.u32KeepTopK = 150;
        param.u32NmsThresh = 1228;
        param.u32ConfThresh = 204;
        param.au32ConfChannelNum[0] = 2;
        uint32_t cells_total = 0;
        // Layer k has stride 4 << k and minimum size 16 << k. Cell counts round up, so 180 / 8
        // gives 23 rows, not 22.
        for (int k = 0; k < SSD_LAYER_NUM; ++k) {
            const uint32_t div = 1u << (k + 2);
            param.au32LayerWidth[k] = (w + div - 1) / div;
            param.au32LayerHeight[k] = (h + div - 1) / div;
            param.af32MinSize[k] = static_cast<float>(16 << k);
            param.af32StepWidth[k] = param.af32StepHeight[k] = static_cast<float>(4 << k);
            const uint32_t cells = param.au32LayerWidth[k] * param.au32LayerHeight[k];
            param.au32LocChannelNum[k] = cells * 4;
            // Entry 0 was set to 2 above, so layer k's count goes in entry k + 1.
            param.au32ConfChannelNum[k + 1] = cells * 2;
            layer_start[k] = cells_total;
            cells_total += cells;
        }
        param.u32ReserveWidth = 1;
        param.u32ReserveHeight = 2;
        param.u32ReserveChannel = cells_total;
        Reallocate();
        outputs[0] = loc.data();
        outputs[1] = conf.data();
    }

    // Output arrays and scratch for the current class count and top-k, the
    // outputs pre-filled so that unwritten entries show.
    void Reallocate()
    {
        const size_t entries = static_cast<size_t>(param.u32ClassNum) * param.u32TopK;
        // With 2 classes and top-k 400 there are 800 score slots. Pre-filling them with -7 makes
        // any entry SsdGetResult leaves unwritten show as -7.
        scores.assign(entries, -7);
        boxes.assign(entries * 4, -7);
        counts.assign(param.u32ClassNum, -7);
        size_t bytes = 0;
        for (HI_U32 k = 0; k < SSD_LAYER_NUM; ++k)
            bytes += static_cast<size_t>(SsdPriorBufferSize(&param, k));
        // The reserve area is 1 x 2 x 4841 words of 4 bytes each.
        bytes += static_cast<size_t>(param.u32ReserveWidth) * param.u32ReserveHeight * param.u32ReserveChannel * 4;
        bytes += static_cast<size_t>(SsdResultBufferSize(&param));
        scratch.assign(bytes / 4, 0);
    }

    int Run()
    {
        return SsdGetResult(&param, outputs, scores.data(), boxes.data(), counts.data(), scratch.data());
    }

    uint32_t Prior(int layer, uint32_t x, uint32_t y) const
    {
        // Priors are numbered layer by layer, row-major within each layer. For example, layer 1's
        // cell (3, 2) is 3600 + 2 * 40 + 3 = 3683.
        return layer_start[layer] + y * param.au32LayerWidth[layer] + x;
    }
    // Only the class-1 confidence is written; class 0 stays 0.
    void SetScore(uint32_t prior, HI_S32 score) { conf[prior * 2 + 1] = score; }
    void SetOffsets(uint32_t prior, HI_S32 dx, HI_S32 dy, HI_S32 dw, HI_S32 dh)
    {
        HI_S32* l = &loc[prior * 4];
        l[0] = dx;
        l[1] = dy;
        l[2] = dw;
        l[3] = dh;
    }
    // Class 1's entry i.
    HI_S32 Score(int i) const { return scores[param.u32TopK + i]; }
    std::vector<HI_S32> Box(int i) const
    {
        // Class 1's entries start after class 0's u32TopK entries, with four words per box.
        const size_t e = (param.u32TopK + i) * 4;
        return {boxes[e], boxes[e + 1], boxes[e + 2], boxes[e + 3]};
    }
};

#endif // SSD_FIXTURE_H
