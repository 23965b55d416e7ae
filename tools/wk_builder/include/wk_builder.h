#ifndef WK_BUILDER_H
#define WK_BUILDER_H

// Model images of the accelerator stand-in (docs/nnie-model-image.md), the
// networks inside them (ncnn's binary param and weight form) and delta
// patches between two images. The builders write what they are given: tests
// use them to make bad images too.

#include <cstdint>
#include <string>
#include <vector>

namespace wkbuilder {

using Bytes = std::vector<uint8_t>;

// A network in ncnn's binary form, built layer by layer. Blobs are numbered
// in creation order; every layer writes new blobs.
class NetWriter {
public:
    int NewBlob() { return blob_count_++; }

    int Input(int w, int h, int c);
    // Output channels `outputs`, square kernel, weights in (out, in, ky, kx) order.
    int Convolution(int bottom, int outputs, int kernel, int stride, int pad, const std::vector<float>& weights,
                    const std::vector<float>& bias);
    int PReLU(int bottom, const std::vector<float>& slopes);
    // type 0 max, 1 average; `global` pools each channel to one value.
    int Pooling(int bottom, int type, int kernel, int stride, int pad = 0, bool global = false);
    int Dropout(int bottom);
    int InnerProduct(int bottom, int outputs, const std::vector<float>& weights, const std::vector<float>& bias);
    int Softmax(int bottom);
    // Replays `data` (c x h x w floats) whatever the inputs are.
    int MemoryData(int w, int h, int c, const std::vector<float>& data);
    // `copies` outputs that share the input.
    std::vector<int> Split(int bottom, int copies);

    // A parameter of a layer: id and an int or float value.
    struct Param {
        int id;
        bool is_float;
        int32_t i;
        float f;
    };
    static Param I(int id, int32_t v) { return Param{id, false, v, 0.f}; }
    static Param F(int id, float v) { return Param{id, true, 0, v}; }
    // Any layer: type index, bottoms, tops and parameters.
    void Layer(int type, const std::vector<int>& bottoms, const std::vector<int>& tops, const std::vector<Param>& params);
    // Weight arrays in layer order; `tagged` writes the 32-bit 0 tag of raw floats first.
    void Weights(const std::vector<float>& values, bool tagged);

    Bytes ParamBytes() const;
    const Bytes& ModelBytes() const { return model_; }
    int blob_count() const { return blob_count_; }

private:
    Bytes layers_;
    Bytes model_;
    int layer_count_ = 0;
    int blob_count_ = 0;
};

struct NodeSpec {
    uint32_t type = 1; // blob type (1 U8, 0 S32, 4 vector ...)
    uint32_t width = 0, height = 0, channels = 0;
    int32_t net_blob = 0;
    std::string name;
    std::vector<float> mean, scale; // per channel, source nodes only; empty for none
};

// A node of `c` planes of w x h bound to network blob `blob`.
NodeSpec MakeNode(uint32_t type, uint32_t w, uint32_t h, uint32_t c, int blob, const std::string& name);

struct SegmentSpec {
    uint32_t net_type = 0; // 0 CNN, 1 ROI, 2 recurrent
    uint16_t roi_pool_num = 0;
    uint16_t max_step = 0;
    uint32_t task_buf_size = 4096;
    std::vector<NodeSpec> src, dst;
};

struct ModelSpec {
    uint32_t tmp_buf_size = 4096;
    std::vector<SegmentSpec> segments;
    Bytes param, weights;
};

Bytes BuildModelImage(const ModelSpec& spec);

// One record of a delta patch: `bytes` written at `offset` of the model.
struct PatchRecord {
    uint32_t offset;
    Bytes bytes;
};

struct DeltaSpec {
    std::string src_name;
    int32_t src_len = 0;
    int32_t dst_len = 0;
    std::vector<PatchRecord> records;
};

// The delta file: 152-byte header, the records, then their bytes back to back.
Bytes BuildDelta(const DeltaSpec& spec);
// The delta that turns `from` into `to`: one record per differing run of bytes.
DeltaSpec DiffImages(const std::string& src_name, const Bytes& from, const Bytes& to);

} // namespace wkbuilder

#endif // WK_BUILDER_H
