/*
 * Builds three kinds of byte stream, all little-endian: a network's param and weight streams
 * through NetWriter, a model image that wraps those streams with segment and node tables, and a
 * delta patch between two images. Each NetWriter layer method first takes new blob numbers, then
 * appends the layer record and, in the same call, its weight arrays, so the weight stream follows
 * the layer order. ParamBytes reads the layer and blob counts when it is called, so it belongs
 * after the last layer. BuildModelImage writes placeholder words and fills them in once the
 * offsets and total size are known.
 */
#include "wk_builder.h"

#include <algorithm>
#include <cstring>

#include "layer_type.h"
#include "nnie_image_format.h"

namespace wkbuilder {
namespace {

namespace LayerType = ncnn::LayerType;
// Written after each layer's parameter pairs to close its list.
constexpr int32_t kParamEnd = -233;

// Least significant byte first: 0x01020304 goes out as 04 03 02 01.
void PutU32(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}
void PutS32(Bytes& out, int32_t v) { PutU32(out, static_cast<uint32_t>(v)); }
void PutU16(Bytes& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
// memcpy takes the float's bit pattern without an aliasing cast, so the float goes out as those 32
// bits.
void PutF32(Bytes& out, float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    PutU32(out, bits);
}
// Overwrites four bytes that already exist; the caller must have reserved them, since there is no
// bounds check.
void SetU32(Bytes& out, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = uint8_t(v >> (8 * i));
}

// A node record holds five 32-bit fields, then a zero-padded name of kNameSize bytes, then a count
// and (mean, scale) pairs. The name is cut to kNameSize - 1 bytes, so a zero always ends it.
// Missing scales are written as 1, and scales beyond the mean count are dropped.
void PutNode(Bytes& out, const NodeSpec& node)
{
    PutU32(out, node.type);
    PutU32(out, node.width);
    PutU32(out, node.height);
    PutU32(out, node.channels);
    PutS32(out, node.net_blob);
    char name[nnie_image::kNameSize] = {};
    std::memcpy(name, node.name.data(), std::min(node.name.size(), sizeof name - 1));
    out.insert(out.end(), name, name + sizeof name);
    PutU32(out, static_cast<uint32_t>(node.mean.size()));
    for (size_t c = 0; c < node.mean.size(); ++c) {
        PutF32(out, node.mean[c]);
        PutF32(out, c < node.scale.size() ? node.scale[c] : 1.f);
    }
}

} // namespace

// Layer record: type, bottom count, top count, the blob numbers, then id/value pairs. It also
// counts the layer for ParamBytes.
void NetWriter::Layer(int type, const std::vector<int>& bottoms, const std::vector<int>& tops,
                      const std::vector<Param>& params)
{
    PutS32(layers_, type);
    PutS32(layers_, static_cast<int32_t>(bottoms.size()));
    PutS32(layers_, static_cast<int32_t>(tops.size()));
    for (int b : bottoms)
        PutS32(layers_, b);
    for (int t : tops)
        PutS32(layers_, t);
    for (const Param& p : params) {
        PutS32(layers_, p.id);
        if (p.is_float)
            PutF32(layers_, p.f);
        else
            PutS32(layers_, p.i);
    }
    PutS32(layers_, kParamEnd);
    ++layer_count_;
}

// Convolution and InnerProduct weights are tagged; bias, PReLU slopes and MemoryData are written
// untagged.
void NetWriter::Weights(const std::vector<float>& values, bool tagged)
{
    if (tagged)
        PutU32(model_, 0);
    for (float v : values)
        PutF32(model_, v);
}

Bytes NetWriter::ParamBytes() const
{
    Bytes out;
    PutS32(out, nnie_image::kParamMagic);
    PutS32(out, layer_count_);
    PutS32(out, blob_count_);
    out.insert(out.end(), layers_.begin(), layers_.end());
    return out;
}

int NetWriter::Input(int w, int h, int c)
{
    const int top = NewBlob();
    Layer(LayerType::Input, {}, {top}, {I(0, w), I(1, h), I(2, c)});
    return top;
}

int NetWriter::Convolution(int bottom, int outputs, int kernel, int stride, int pad, const std::vector<float>& weights,
                           const std::vector<float>& bias)
{
    const int top = NewBlob();
    // Parameter 6 is the length of `weights` as given, and nothing checks it against the layer's
    // shape.
    Layer(LayerType::Convolution, {bottom}, {top},
          {I(0, outputs), I(1, kernel), I(2, 1), I(3, stride), I(4, pad), I(5, bias.empty() ? 0 : 1),
           I(6, static_cast<int32_t>(weights.size()))});
    Weights(weights, true);
    if (!bias.empty())
        Weights(bias, false);
    return top;
}

int NetWriter::PReLU(int bottom, const std::vector<float>& slopes)
{
    const int top = NewBlob();
    Layer(LayerType::PReLU, {bottom}, {top}, {I(0, static_cast<int32_t>(slopes.size()))});
    Weights(slopes, false);
    return top;
}

int NetWriter::Pooling(int bottom, int type, int kernel, int stride, int pad, bool global)
{
    const int top = NewBlob();
    Layer(LayerType::Pooling, {bottom}, {top}, {I(0, type), I(1, kernel), I(2, stride), I(3, pad), I(4, global ? 1 : 0)});
    return top;
}

int NetWriter::Dropout(int bottom)
{
    const int top = NewBlob();
    Layer(LayerType::Dropout, {bottom}, {top}, {});
    return top;
}

int NetWriter::InnerProduct(int bottom, int outputs, const std::vector<float>& weights, const std::vector<float>& bias)
{
    const int top = NewBlob();
    Layer(LayerType::InnerProduct, {bottom}, {top},
          {I(0, outputs), I(1, bias.empty() ? 0 : 1), I(2, static_cast<int32_t>(weights.size()))});
    Weights(weights, true);
    if (!bias.empty())
        Weights(bias, false);
    return top;
}

int NetWriter::Softmax(int bottom)
{
    const int top = NewBlob();
    Layer(LayerType::Softmax, {bottom}, {top}, {I(0, 0)});
    return top;
}

int NetWriter::MemoryData(int w, int h, int c, const std::vector<float>& data)
{
    const int top = NewBlob();
    Layer(LayerType::MemoryData, {}, {top}, {I(0, w), I(1, h), I(2, c)});
    Weights(data, false);
    return top;
}

// All tops are numbered before the layer is written, so the copies get consecutive blob numbers.
std::vector<int> NetWriter::Split(int bottom, int copies)
{
    std::vector<int> tops;
    for (int i = 0; i < copies; ++i)
        tops.push_back(NewBlob());
    Layer(LayerType::Split, {bottom}, tops, {});
    return tops;
}

// Layout: magic, version, image size, tmp buffer size, segment count, then four section words,
// then each segment's header and nodes. The param and weight bytes follow; their offsets count
// from the image start.
Bytes BuildModelImage(const ModelSpec& spec)
{
    Bytes out;
    PutU32(out, nnie_image::kMagic);
    PutU32(out, nnie_image::kVersion);
    const size_t at_size = out.size();
    PutU32(out, 0); // image size
    PutU32(out, spec.tmp_buf_size);
    PutU32(out, static_cast<uint32_t>(spec.segments.size()));
    const size_t at_sections = out.size();
    for (int i = 0; i < 4; ++i)
        PutU32(out, 0); // param offset and size, weights offset and size
    for (const SegmentSpec& seg : spec.segments) {
        PutU32(out, seg.net_type);
        PutU16(out, static_cast<uint16_t>(seg.src.size()));
        PutU16(out, static_cast<uint16_t>(seg.dst.size()));
        PutU16(out, seg.roi_pool_num);
        PutU16(out, seg.max_step);
        PutU32(out, seg.task_buf_size);
        for (const NodeSpec& node : seg.src)
            PutNode(out, node);
        for (const NodeSpec& node : seg.dst)
            PutNode(out, node);
    }
    // The param stream starts right after the last segment's nodes.
    SetU32(out, at_sections, static_cast<uint32_t>(out.size()));
    SetU32(out, at_sections + 4, static_cast<uint32_t>(spec.param.size()));
    out.insert(out.end(), spec.param.begin(), spec.param.end());
    SetU32(out, at_sections + 8, static_cast<uint32_t>(out.size()));
    SetU32(out, at_sections + 12, static_cast<uint32_t>(spec.weights.size()));
    out.insert(out.end(), spec.weights.begin(), spec.weights.end());
    // Written last, once every section has been appended.
    SetU32(out, at_size, static_cast<uint32_t>(out.size()));
    return out;
}

NodeSpec MakeNode(uint32_t type, uint32_t w, uint32_t h, uint32_t c, int blob, const std::string& name)
{
    NodeSpec n;
    n.type = type;
    n.width = w;
    n.height = h;
    n.channels = c;
    n.net_blob = blob;
    n.name = name;
    return n;
}

// Header fields: source name at 0 (at most 63 bytes, leaving a zero), source and target lengths at
// 64 and 68, record count at 140 and data length at 148; the rest stays zero. Two records of 3 and
// 5 bytes give 152 + 16 + 8 = 176 bytes, with data length 8.
Bytes BuildDelta(const DeltaSpec& spec)
{
    Bytes out(152, 0);
    std::memcpy(out.data(), spec.src_name.data(), std::min<size_t>(spec.src_name.size(), 63));
    SetU32(out, 64, static_cast<uint32_t>(spec.src_len));
    SetU32(out, 68, static_cast<uint32_t>(spec.dst_len));
    SetU32(out, 140, static_cast<uint32_t>(spec.records.size()));
    uint32_t data_len = 0;
    // Each record takes 8 bytes (offset, length), appended after the header.
    for (const PatchRecord& r : spec.records) {
        PutU32(out, r.offset);
        PutU32(out, static_cast<uint32_t>(r.bytes.size()));
        data_len += static_cast<uint32_t>(r.bytes.size());
    }
    SetU32(out, 148, data_len);
    for (const PatchRecord& r : spec.records)
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    return out;
}

// Walks `to` byte by byte. Bytes past the end of `from` always count as different, so a longer
// `to` ends with one record for its tail, while a shorter one is shown only by dst_len. from
// "abcd", to "aXYdZ" gives {1,"XY"} and {4,"Z"}.
DeltaSpec DiffImages(const std::string& src_name, const Bytes& from, const Bytes& to)
{
    DeltaSpec spec;
    spec.src_name = src_name;
    spec.src_len = static_cast<int32_t>(from.size());
    spec.dst_len = static_cast<int32_t>(to.size());
    size_t i = 0;
    while (i < to.size()) {
        if (i < from.size() && from[i] == to[i]) {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < to.size() && !(i < from.size() && from[i] == to[i]))
            ++i;
        spec.records.push_back(PatchRecord{static_cast<uint32_t>(start), Bytes(to.begin() + start, to.begin() + i)});
    }
    return spec;
}

} // namespace wkbuilder
