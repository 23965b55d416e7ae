/*
 * Turns the detector's raw output into boxes. make_yolo_layer allocates a zeroed float buffer and
 * picks the layer's anchors by its grid width, and CopyDataBlob2Layer fills the buffer from a Q12
 * blob. forward_yolo_layer then applies the logistic to the offset, objectness and class planes.
 * get_network_boxes counts and decodes the cells above a threshold into video-pixel boxes, and
 * do_nms suppresses overlaps class by class. Each layer holds its values as, per anchor, class_num
 * + 5 consecutive width x height planes: x, y, w, h, objectness, then classes.
 */
#include "yolo.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "share.h"

namespace {

// Nine and six (width, height) pairs in network pixels.
const float kAnchors9[] = {10, 13, 16, 30, 33, 23, 30, 61, 62, 45, 59, 119, 116, 90, 156, 198, 373, 326};
const float kAnchors6[] = {10, 14, 23, 27, 37, 58, 81, 82, 135, 169, 344, 319};

template <typename T>
T* alloc_zeroed(size_t count)
{
    // A count of zero still allocates one element. The memory comes back zeroed.
    return static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T)));
}

} // namespace

YOLOV3_LAYER make_yolo_layer(unsigned batch, unsigned w, unsigned h, unsigned anchor_num, unsigned anchor_total,
                             unsigned class_num, unsigned net_w)
{
    YOLOV3_LAYER l;
    std::memset(&l, 0, sizeof l);
    l.batch = batch;
    l.anchor_total = anchor_total;
    l.anchor_num = anchor_num;
    l.class_num = class_num;
    // For example, 3 anchors and 80 classes give 255 channels, and a 13 x 13 grid then holds 43095
    // values.
    l.channels = anchor_num * (class_num + 5);
    l.height = h;
    l.width = w;
    l.out_channels = l.channels;
    l.out_height = h;
    l.out_width = w;
    l.output_size = h * w * l.channels;
    l.input_size = l.output_size;

    l.anchors = alloc_zeroed<float>(size_t{anchor_total} * 2);
    const bool nine = anchor_total == 9;
    // Any total other than 9 takes the six-pair table.
    const float* table = nine ? kAnchors9 : kAnchors6;
    // A table larger than the known one keeps zero pairs past its end.
    const size_t table_values = nine ? sizeof kAnchors9 / sizeof(float) : sizeof kAnchors6 / sizeof(float);
    std::copy(table, table + std::min<size_t>(size_t{anchor_total} * 2, table_values), l.anchors);

    l.mask = alloc_zeroed<int>(anchor_num);
    int start = -1;
    // The grid width relative to the network width picks the anchors, e.g. with net_w 416 a width
    // of 13 starts at pair 6 (nine) or 3 (six), 26 at 3 or 0, and 52 at 0 for nine only. Any other
    // width leaves every mask entry at zero, that is pair 0.
    if (w == net_w / 32)
        start = nine ? 6 : 3;
    else if (w == net_w / 16)
        start = nine ? 3 : 0;
    else if (nine && w == net_w / 8)
        start = 0;
    if (start >= 0)
        for (unsigned i = 0; i < anchor_num; ++i)
            l.mask[i] = start + static_cast<int>(i);

    l.output = alloc_zeroed<float>(size_t{batch} * l.output_size);
    return l;
}

// The layer is taken by value, so the caller's copy keeps pointers that must not be used
// afterwards.
void free_yolo_layer(YOLOV3_LAYER layer)
{
    std::free(layer.anchors);
    std::free(layer.mask);
    std::free(layer.output);
}

// The location is anchor x plane + cell. For example, on a 13 x 13 grid with 85 entries, location
// 174 and entry 4 give n 1, loc 5 and 1 x 169 x 85 + 4 x 169 + 5 = 15046.
int entry_index(YOLOV3_LAYER const& l, int batch, int location, int entry)
{
    const int plane = static_cast<int>(l.width * l.height);
    const int n = location / plane;
    const int loc = location % plane;
    return batch * static_cast<int>(l.output_size) + n * plane * static_cast<int>(l.class_num + 5) + entry * plane +
           loc;
}

// The blob holds consecutive channel planes of blob_h rows, each stride bytes long. Each int32 is
// divided by 4096, so 8192 becomes 2.0.
void CopyDataBlob2Layer(hiSVP_BLOB_S* blob, YOLOV3_LAYER* layer, int first_channel)
{
    if (blob == nullptr || layer == nullptr || layer->output == nullptr || blob->u64VirAddr == 0 || first_channel < 0)
        return;
    const uint32_t blob_w = blob->unShape.stWhc.u32Width;
    const uint32_t blob_h = blob->unShape.stWhc.u32Height;
    const uint32_t blob_c = blob->unShape.stWhc.u32Chn;
    const uint32_t stride = blob->u32Stride;
    // The blob is only read where both it and the layer have the cell.
    const uint32_t rows = std::min(layer->height, blob_h);
    // Columns are also bounded by stride / 4 so that no read runs past a row.
    const uint32_t cols = std::min({layer->width, blob_w, stride / uint32_t{sizeof(int32_t)}});
    const uint32_t first = static_cast<uint32_t>(first_channel);
    // A first channel at or beyond the layer's count copies nothing. Otherwise at most the
    // channels left from `first` are copied.
    const uint32_t chans = first >= layer->channels ? 0 : std::min(blob_c, layer->channels - first);
    const size_t plane = size_t{layer->height} * layer->width;
    const auto* base = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(blob->u64VirAddr));
    for (uint32_t c = 0; c < chans; ++c) {
        // Destination planes use the layer's own dimensions. Cells the blob does not cover keep
        // their previous values.
        float* dst = layer->output + (first + c) * plane;
        for (uint32_t r = 0; r < rows; ++r) {
            const uint8_t* src = base + (size_t{c} * blob_h + r) * stride;
            for (uint32_t x = 0; x < cols; ++x) {
                int32_t v; // copied out: a blob row need not align its words
                std::memcpy(&v, src + size_t{x} * sizeof v, sizeof v);
                dst[size_t{r} * layer->width + x] = static_cast<float>(v) * (1.0f / 4096.0f);
            }
        }
    }
}

// Counts cells of batch 0 whose objectness plane (entry 4) exceeds thresh, over all anchors.
int yolo_num_detections(YOLOV3_LAYER const& l, float thresh)
{
    const int plane = static_cast<int>(l.width * l.height);
    int count = 0;
    for (int a = 0; a < static_cast<int>(l.anchor_num); ++a) {
        const float* obj = l.output + entry_index(l, 0, a * plane, 4);
        for (int i = 0; i < plane; ++i)
            if (obj[i] > thresh)
                ++count;
    }
    return count;
}

int num_detections(std::vector<YOLOV3_LAYER> const& layers, float thresh)
{
    int count = 0;
    for (const YOLOV3_LAYER& l : layers)
        count += yolo_num_detections(l, thresh);
    return count;
}

void get_yolo_box(YOLOV3_LAYER const& l, int n, int index, int column, int row, int video_w, int video_h,
                  int net_w, int net_h, detection& out)
{
    const int plane = static_cast<int>(l.width * l.height);
    const float* o = l.output;
    const float aw = l.anchors[2 * l.mask[n]];
    const float ah = l.anchors[2 * l.mask[n] + 1];
    // The offset planes sit one plane apart from index: x at 0, y at +plane, w at +2 planes, h at
    // +3 planes. For example, column 5 with offset 0.5 on width 13 and video 1920 gives a centre
    // of 5.5 / 13 x 1920 ≈ 812.
    const float cx = (column + o[index]) / l.width * video_w;
    const float cy = (row + o[index + plane]) / l.height * video_h;
    const float bw = std::exp(o[index + 2 * plane]) * aw / net_w * video_w;
    const float bh = std::exp(o[index + 3 * plane]) * ah / net_h * video_h;
    // A huge width term overflows to infinity; the box then spans the frame.
    int x = SvpSaturateInt(cx - bw / 2);
    int y = SvpSaturateInt(cy - bh / 2);
    int w = SvpSaturateInt(bw);
    int h = SvpSaturateInt(bh);
    // The corner is clamped into the frame, then the size is cut so the box ends inside it, e.g.
    // video_w 1920, x 1800 and w 200 give w 119. The sums are 64-bit because w may be saturated.
    x = std::max(std::min(x, video_w - 1), 0);
    y = std::max(std::min(y, video_h - 1), 0);
    if (int64_t{x} + w >= video_w)
        w = video_w - 1 - x;
    if (int64_t{y} + h >= video_h)
        h = video_h - 1 - y;
    out.x = x;
    out.y = y;
    out.w = w;
    out.h = h;
}

void get_yolo_detections(YOLOV3_LAYER const& l, int video_w, int video_h, int net_w, int net_h, float thresh,
                         std::vector<detection>& out)
{
    const int plane = static_cast<int>(l.width * l.height);
    for (int i = 0; i < plane; ++i) {
        const int row = i / static_cast<int>(l.width);
        const int column = i % static_cast<int>(l.width);
        for (int a = 0; a < static_cast<int>(l.anchor_num); ++a) {
            const float obj = l.output[entry_index(l, 0, a * plane + i, 4)];
            // The negated comparison also skips a NaN objectness.
            if (!(obj > thresh))
                continue;
            if (l.mask[a] < 0 || static_cast<unsigned>(l.mask[a]) >= l.anchor_total)
                continue; // no anchor to size the box with
            detection d;
            get_yolo_box(l, a, entry_index(l, 0, a * plane + i, 0), column, row, video_w, video_h, net_w, net_h, d);
            d.prob.assign(l.class_num, 0.0f);
            for (unsigned k = 0; k < l.class_num; ++k) {
                // A class score is objectness times the class value; scores not above thresh
                // become 0.
                const float p = obj * l.output[entry_index(l, 0, a * plane + i, 5 + static_cast<int>(k))];
                d.prob[k] = p > thresh ? p : 0.0f;
            }
            d.obj_score = obj;
            d.label = static_cast<int32_t>(l.class_num);
            out.push_back(std::move(d));
        }
    }
}

void fill_network_boxes(std::vector<detection>& out, std::vector<YOLOV3_LAYER> const& layers, int video_w,
                        int video_h, int net_w, int net_h, float thresh)
{
    for (const YOLOV3_LAYER& l : layers)
        get_yolo_detections(l, video_w, video_h, net_w, net_h, thresh, out);
}

void get_network_boxes(std::vector<detection>& out, std::vector<YOLOV3_LAYER> const& layers, int video_w,
                       int video_h, int net_w, int net_h, float thresh, int& count)
{
    // The count sizes the reservation. It is then replaced by the number actually appended, since
    // cells whose mask has no anchor are counted but never appended.
    count = num_detections(layers, thresh);
    if (count == 0)
        return;
    const size_t before = out.size();
    out.reserve(before + static_cast<size_t>(count));
    fill_network_boxes(out, layers, video_w, video_h, net_w, net_h, thresh);
    count = static_cast<int>(out.size() - before);
}

float overlap(float x1, float w1, float x2, float w2)
{
    // The result is negative when the spans do not meet.
    return std::min(x1 + w1, x2 + w2) - std::max(x1, x2);
}

float box_intersection(box a, box b)
{
    const float w = overlap(static_cast<float>(a.x), static_cast<float>(a.w), static_cast<float>(b.x),
                            static_cast<float>(b.w));
    const float h = overlap(static_cast<float>(a.y), static_cast<float>(a.h), static_cast<float>(b.y),
                            static_cast<float>(b.h));
    if (w < 0 || h < 0)
        return 0;
    return w * h;
}

float box_union(box a, box b)
{
    // The areas are summed in 64 bits so that large boxes do not overflow int.
    const int64_t areas = int64_t{a.w} * a.h + int64_t{b.w} * b.h;
    return static_cast<float>(areas) - box_intersection(a, b);
}

float box_iou(box a, box b)
{
    const float u = box_union(a, b);
    // Two empty boxes share nothing.
    if (!(u > 0))
        return 0;
    return box_intersection(a, b) / u;
}

bool nms_comparator(detection const& a, detection const& b)
{
    // Sorts in descending order. Both sides read b's index, since do_nms gives every box the same
    // one.
    return a.prob[static_cast<size_t>(b.sort_index)] > b.prob[static_cast<size_t>(b.sort_index)];
}

void do_nms(std::vector<detection>& dets, int total, int classes, float thresh)
{
    // Detections with zero objectness are swapped to the end of the range, and the swapped-in one
    // is rechecked through --i. For example, objectness values [a, 0, b] become [a, b, 0] and
    // total becomes 2; entries past total are never touched.
    total = std::min(total, static_cast<int>(dets.size()));
    int k = total - 1;
    for (int i = 0; i <= k; ++i) {
        if (dets[static_cast<size_t>(i)].obj_score == 0) {
            std::swap(dets[static_cast<size_t>(i)], dets[static_cast<size_t>(k)]);
            --k;
            --i;
        }
    }
    total = k + 1;
    const auto end = dets.begin() + total;
    for (int c = 0; c < classes; ++c) {
        for (auto it = dets.begin(); it != end; ++it)
            it->sort_index = c;
        std::sort(dets.begin(), end, nms_comparator);
        // Greedy per class: each box still scoring this class zeroes the class in every later,
        // lower-ranked box whose IoU with it exceeds thresh.
        for (int i = 0; i < total; ++i) {
            detection& a = dets[static_cast<size_t>(i)];
            if (a.prob[static_cast<size_t>(c)] == 0)
                continue;
            for (int j = i + 1; j < total; ++j) {
                detection& b = dets[static_cast<size_t>(j)];
                if (box_iou(a.as_box(), b.as_box()) > thresh)
                    b.prob[static_cast<size_t>(c)] = 0;
            }
        }
    }
}

void activate_array(float* values, unsigned n)
{
    for (unsigned i = 0; i < n; ++i)
        values[i] = 1.0f / (1.0f + QuickExp(SvpSaturateInt(-(values[i] * 4096.0f))));
}

void forward_yolo_layer(YOLOV3_LAYER& l)
{
    const int plane = static_cast<int>(l.width * l.height);
    for (int b = 0; b < static_cast<int>(l.batch); ++b) {
        for (int a = 0; a < static_cast<int>(l.anchor_num); ++a) {
            // Activates planes 0–1 (x, y) and then planes 4 onward (objectness and classes) as
            // contiguous runs. Planes 2–3 stay raw because get_yolo_box exponentiates them.
            activate_array(l.output + entry_index(l, b, a * plane, 0), 2u * static_cast<unsigned>(plane));
            activate_array(l.output + entry_index(l, b, a * plane, 4),
                           (1u + l.class_num) * static_cast<unsigned>(plane));
        }
    }
}
