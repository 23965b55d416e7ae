// Prior boxes, detection-out and layer helpers of the software SSD.

#include "ssd_software.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "detectionCom.h"
#include "share.h"

namespace {

// Prefix of every CHECK report printed by ReportCheck.
const char kSsdPath[] = "common/hisi_svp/ssd_software";

// A decoded corner truncated toward zero; only what int32 cannot hold is
// limited (the conversion would be undefined), and NaN becomes 0.
HI_S32 ToCoord(float v)
{
    if (std::isnan(v))
        return 0;
    // 2147483648.0f is exactly 2^31, the first float above INT32_MAX, so this test catches every
    // value too large to convert; -2^31 itself is representable and falls through to the cast.
    if (v >= 2147483648.0f)
        return INT32_MAX;
    if (v < -2147483648.0f)
        return INT32_MIN;
    return static_cast<HI_S32>(v);
}

void ReportCheck(int line)
{
    // The condition and return value printed are always 0 and -1; only the caller's line varies.
    std::printf("%s %d CHECK error! cond = %d, do ret = %d\n", kSsdPath, line, 0, -1);
}

} // namespace

HI_S32 SsdClamp(HI_S32 v, HI_S32 lo, HI_S32 hi)
{
    // When lo exceeds hi the result is lo, because the max is taken last.
    return std::max(std::min(v, hi), lo);
}

int SsdPriorBox(HI_U32 width, HI_U32 height, HI_U32 input_w, HI_U32 input_h, HI_FLOAT min_size,
                HI_U32 min_size_count, HI_FLOAT /*max_size*/, HI_U32 /*max_size_count*/, HI_U32 /*flip*/,
                HI_U32 clip, HI_U32 /*ar_count*/, const HI_FLOAT* /*aspect_ratios*/, HI_FLOAT step_w,
                HI_FLOAT step_h, HI_FLOAT offset, const HI_S32* variances, HI_S32* out)
{
    // The box section holds one box per cell, row by row; the variances are written after it
    // through the same pointer.
    HI_S32* box = out;
    const float half = min_size / 2;
    for (HI_U32 y = 0; y < height; ++y) {
        for (HI_U32 x = 0; x < width; ++x) {
            const float cx = (x + offset) * step_w;
            const float cy = (y + offset) * step_h;
            // SvpSaturateInt truncates toward zero: with offset 0.5, step_w 8 and min_size 20,
            // cell x = 0 has cx = 4 and gives x1 = -6 and x2 = 14; with clip set, x1 becomes 0.
            box[0] = SvpSaturateInt(cx - half);
            box[1] = SvpSaturateInt(cy - half);
            box[2] = SvpSaturateInt(cx + half);
            box[3] = SvpSaturateInt(cy + half);
            if (clip != 0) {
                box[0] = SsdClamp(box[0], 0, static_cast<HI_S32>(input_w));
                box[1] = SsdClamp(box[1], 0, static_cast<HI_S32>(input_h));
                box[2] = SsdClamp(box[2], 0, static_cast<HI_S32>(input_w));
                box[3] = SsdClamp(box[3], 0, static_cast<HI_S32>(input_h));
            }
            box += 4;
        }
    }
    // The variance section has width x height x min_size_count entries of four words, so the
    // buffer must hold that many plus the width x height boxes.
    const size_t priors = static_cast<size_t>(width) * height * min_size_count;
    for (size_t i = 0; i < priors; ++i, box += 4)
        std::memcpy(box, variances, 4 * sizeof(HI_S32));
    return 0;
}

int SsdDetectionOut(HI_U32 layer_count, HI_U32 conf_thresh, HI_U32 class_count, HI_U32 top_k, HI_U32 keep_top_k,
                    HI_U32 nms_thresh, const HI_U32* loc_channels, const HI_S32* loc, HI_S32* const* priors,
                    const HI_S32* conf, HI_S32* scratch, HI_S32* scores, HI_S32* boxes, HI_S32* counts)
{
    HI_U32 n = 0;
    // n is the total prior count over all layers, four location words per prior.
    for (HI_U32 l = 0; l < layer_count; ++l)
        n += loc_channels[l] / 4;
    // Scratch layout: n x 4 words not touched here, then n candidate records, then n kept records,
    // then the sort stack.
    HI_S32* candidates = scratch + static_cast<size_t>(n) * 4;
    HI_S32* kept = candidates + static_cast<size_t>(n) * SSD_RECORD_WORDS;
    HI_S32* stack = kept + static_cast<size_t>(n) * SSD_RECORD_WORDS;

    // Counts are cleared before the early return, so a call with too few classes reports zero
    // detections for every class.
    for (HI_U32 c = 0; c < class_count; ++c)
        counts[c] = 0;
    // Only class 1, the face, is decoded: without it there is nothing to do.
    if (class_count < 2 || top_k == 0)
        return 0;

    // Candidates are gathered as (score, prior index) pairs in the keep-top-k
    // area, sorted, and the best top-k decoded into full records.
    HI_S32* pairs = kept;
    HI_U32 gathered = 0;
    for (HI_U32 k = 0; k < n; ++k) {
        // conf holds class_count scores per prior, and the face score is at offset 1.
        const HI_S32 score = conf[static_cast<size_t>(k) * class_count + 1];
        if (score > SSD_CANDIDATE_MIN_SCORE) {
            pairs[2 * gathered] = score;
            pairs[2 * gathered + 1] = static_cast<HI_S32>(k);
            ++gathered;
        }
    }
    (void)SsdScoreIndexQuickSort(pairs, 0, static_cast<HI_S32>(gathered) - 1, stack);
    // Only the first top_k pairs of the sorted list are decoded; for example, 300 gathered with
    // top_k 200 gives 200 records.
    const HI_U32 count = std::min(gathered, top_k);

    for (HI_U32 i = 0; i < count; ++i) {
        HI_S32* r = candidates + static_cast<size_t>(i) * SSD_RECORD_WORDS;
        r[SSD_RECORD_SCORE] = pairs[2 * i];
        HI_U32 index = static_cast<HI_U32>(pairs[2 * i + 1]);
        HI_U32 layer = 0;
        size_t layer_start = 0;
        // This loop maps the global prior index to its layer: with loc_channels {16, 8} (4 and 2
        // priors), index 5 becomes layer 1, index 1, layer_start 16. The last layer takes any
        // index that is left.
        while (layer + 1 < layer_count && index >= loc_channels[layer] / 4) {
            index -= loc_channels[layer] / 4;
            layer_start += loc_channels[layer];
            ++layer;
        }
        const HI_U32 layer_priors = loc_channels[layer] / 4;
        const HI_S32* prior = priors[layer] + static_cast<size_t>(index) * 4;
        // In each layer's prior buffer the variances follow its layer_priors boxes, matching the
        // SsdPriorBox layout.
        const HI_S32* var = priors[layer] + static_cast<size_t>(layer_priors) * 4 + static_cast<size_t>(index) * 4;
        const HI_S32* offs = loc + layer_start + static_cast<size_t>(index) * 4;

        const HI_S32 pw = prior[2] - prior[0];
        const HI_S32 ph = prior[3] - prior[1];
        const double pcx = (static_cast<double>(prior[0]) + prior[2]) / 2;
        const double pcy = (static_cast<double>(prior[1]) + prior[3]) / 2;
        // Variance and offset are both Q12: var 410 (about 0.1), offset 4096 (1.0) and a prior
        // width of 20 shift the centre by about 2 pixels. The size is scaled by the exponential of
        // the same product.
        const float cx = static_cast<float>(var[0] / 4096.0 * (offs[0] / 4096.0) * pw + pcx);
        const float cy = static_cast<float>(var[1] / 4096.0 * (offs[1] / 4096.0) * ph + pcy);
        const float w = static_cast<float>(std::exp(var[2] / 4096.0 * (offs[2] / 4096.0))) * static_cast<float>(pw);
        const float h = static_cast<float>(std::exp(var[3] / 4096.0 * (offs[3] / 4096.0))) * static_cast<float>(ph);
        r[0] = ToCoord(cx - w / 2);
        r[1] = ToCoord(cy - h / 2);
        r[2] = ToCoord(cx + w / 2);
        r[3] = ToCoord(cy + h / 2);
        // The flag word held nothing meaningful while candidates were gathered; it is cleared so
        // the suppression can mark records.
        r[SSD_RECORD_FLAG] = 0;
    }

    if (SsdNonMaxSuppression(candidates, count, nms_thresh) != 0) {
        ReportCheck(__LINE__);
        return -1;
    }

    HI_U32 written = 0;
    // Class c's results start at entry c x top_k of scores and boxes; the face class therefore
    // starts at top_k.
    const size_t base = top_k; // class 1
    for (HI_U32 i = 0; i < count; ++i) {
        const HI_S32* r = candidates + static_cast<size_t>(i) * SSD_RECORD_WORDS;
        // Suppressed records are skipped, and a score must be strictly above conf_thresh to be
        // written.
        if (r[SSD_RECORD_FLAG] != 0 || r[SSD_RECORD_SCORE] <= static_cast<HI_S32>(conf_thresh))
            continue;
        scores[base + written] = r[SSD_RECORD_SCORE];
        std::memcpy(boxes + (base + written) * 4, r, 4 * sizeof(HI_S32));
        ++written;
    }
    counts[1] = static_cast<HI_S32>(written);

    // Keep-top-k across classes: the best entries of every class, rewritten
    // class by class in descending score.
    HI_U32 total = 0;
    for (HI_U32 c = 0; c < class_count; ++c)
        total += static_cast<HI_U32>(counts[c]);
    // Re-ranking runs only when more than keep_top_k results exist. The kept area is reused, with
    // the flag word now holding the class.
    if (total > keep_top_k) {
        HI_U32 m = 0;
        for (HI_U32 c = 0; c < class_count; ++c) {
            for (HI_S32 i = 0; i < counts[c]; ++i, ++m) {
                const size_t e = static_cast<size_t>(c) * top_k + i;
                HI_S32* r = kept + static_cast<size_t>(m) * SSD_RECORD_WORDS;
                std::memcpy(r, boxes + e * 4, 4 * sizeof(HI_S32));
                r[SSD_RECORD_SCORE] = scores[e];
                r[SSD_RECORD_FLAG] = static_cast<HI_S32>(c);
            }
        }
        if (SsdArgQuickSort(kept, 0, static_cast<HI_S32>(m) - 1, stack) != 0) {
            ReportCheck(__LINE__);
            return -1;
        }
        for (HI_U32 c = 0; c < class_count; ++c)
            counts[c] = 0;
        // After the sort, the first keep_top_k records are written back, each class refilling from
        // the start of its own section.
        for (HI_U32 i = 0; i < keep_top_k; ++i) {
            const HI_S32* r = kept + static_cast<size_t>(i) * SSD_RECORD_WORDS;
            const HI_U32 c = static_cast<HI_U32>(r[SSD_RECORD_FLAG]);
            const size_t e = static_cast<size_t>(c) * top_k + counts[c]++;
            scores[e] = r[SSD_RECORD_SCORE];
            std::memcpy(boxes + e * 4, r, 4 * sizeof(HI_S32));
        }
    }
    return 0;
}

int SsdReserved(void)
{
    return 0;
}

void SsdPrintSeparator(const void* anything)
{
    // Only the pointer is tested; what it points to is never read.
    if (anything != nullptr)
        std::printf("%s\n", std::string(78, '=').c_str());
}

int SsdPermute(const HI_S32* src, HI_U32 channels, HI_U32 height, HI_U32 width, HI_S32* dst)
{
    // Channels are rounded up to a multiple of four words: 6 channels give rows of 8. The padding
    // words of dst are left unwritten.
    const size_t row = (static_cast<size_t>(channels) + 3) / 4 * 4; // 16 bytes
    const size_t plane = static_cast<size_t>(height) * width;
    for (size_t pos = 0; pos < plane; ++pos)
        for (HI_U32 c = 0; c < channels; ++c)
            dst[pos * row + c] = src[c * plane + pos];
    return 0;
}

int SsdNormalize(const HI_S32* src, HI_U32 channels, HI_U32 height, HI_U32 width, const HI_S32* scale, HI_S32* dst)
{
    const size_t plane = static_cast<size_t>(height) * width;
    // The normalised values are kept channel-major in this buffer so that SsdPermute can reorder
    // them into dst.
    std::vector<HI_S32> work;
    try {
        work.resize(plane * channels);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    for (size_t pos = 0; pos < plane; ++pos) {
        double sum = 0;
        for (HI_U32 c = 0; c < channels; ++c) {
            const double v = src[c * plane + pos] / 4096.0;
            sum += v * v;
        }
        // The 1e-6 keeps the divisor nonzero; an all-zero position gets a norm of 0.001 and stays
        // 0.
        const double norm = std::sqrt(sum + 1e-6);
        for (HI_U32 c = 0; c < channels; ++c)
            work[c * plane + pos] = SvpSaturateInt(src[c * plane + pos] / norm * (scale[c] / 4096.0));
    }
    return SsdPermute(work.data(), channels, height, width, dst);
}

int SsdSoftMaxQ12(const HI_S32* src, HI_U32 n, HI_S32* dst)
{
    if (n == 0)
        return 0;
    // Subtracting the maximum keeps every exponential at or below 1, so none can overflow.
    const HI_S32 max = *std::max_element(src, src + n);
    double sum = 0;
    std::vector<double> e(n);
    for (HI_U32 i = 0; i < n; ++i) {
        e[i] = std::exp((static_cast<double>(src[i]) - max) / 4096.0);
        sum += e[i];
    }
    for (HI_U32 i = 0; i < n; ++i)
        dst[i] = SvpSaturateInt(e[i] / sum * 4096);
    return 0;
}

int SsdSoftMaxLayers(HI_U32 layer_count, HI_S32* const* inputs, const HI_U32* value_counts, HI_U32 group,
                     HI_S32* dst)
{
    // A group of 0 returns before anything is written.
    if (group == 0)
        return 0;
    for (HI_U32 l = 0; l < layer_count; ++l) {
        // A trailing run shorter than group is skipped and its dst entries stay unwritten. With 5
        // values and a group of 2, groups start at 0 and 2, and value 4 is untouched.
        for (HI_U32 i = 0; i + group <= value_counts[l]; i += group)
            SsdSoftMaxQ12(inputs[l] + i, group, dst + i);
        // dst advances by the layer's full count, so each layer's results start where its values
        // would.
        dst += value_counts[l];
    }
    return 0;
}

namespace {

int Dump(const char* path, const HI_S32* data, HI_U32 count, HI_U32 per_line)
{
    // A null path returns -1 without opening anything.
    FILE* file = path != nullptr ? std::fopen(path, "w") : nullptr;
    if (file == nullptr)
        return -1;
    bool ok = true;
    for (HI_U32 i = 0; i < count && ok; ++i) {
        if (per_line == 2)
            ok = std::fprintf(file, "%f %f\n", data[2 * i] / 4096.0, data[2 * i + 1] / 4096.0) > 0;
        else
            ok = std::fprintf(file, "%f\n", data[i] / 4096.0) > 0;
    }
    // fclose always runs, and its failure also gives -1. Writing stops at the first failed
    // fprintf.
    ok = std::fclose(file) == 0 && ok;
    return ok ? 0 : -1;
}

} // namespace

int SsdDumpPairs(const char* path, const HI_S32* data, HI_U32 pairs)
{
    return Dump(path, data, pairs, 2);
}

int SsdDumpValues(const char* path, const HI_S32* data, HI_U32 count)
{
    return Dump(path, data, count, 1);
}
