/*
 * Reads a little-endian model image into an Image and copies it into an SVP_NNIE_MODEL_S.
 * ParseImage reads a fixed header and then the param section's header to learn the blob count. It
 * next reads the segment table, using ReadNode for each node record. Only once the table's end is
 * known does it check that the param and weights sections lie after the table and inside the
 * image. The Image's param and weights pointers point into the caller's buffer, so that buffer
 * must outlive it. FillModelRecord then writes one record per parsed segment and node.
 */
#include "nnie_image.h"

#include <cmath>
#include <cstring>

#include "nnie_image_format.h"

namespace nnie_sim {
namespace {

// Bounds-checked little-endian reader; after the first failure every read fails.
class Reader {
public:
    // The reader borrows the buffer and does not copy it.
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Skip(size_t n)
    {
        // The test n > size_ - pos_ cannot overflow, unlike pos_ + n. Setting ok_ to false makes
        // every later read fail too.
        if (!ok_ || n > size_ - pos_)
            return ok_ = false;
        pos_ += n;
        return true;
    }
    uint32_t U32()
    {
        // Zeroed so that a failed read yields 0 rather than stack garbage.
        uint8_t b[4] = {};
        Bytes(b, 4);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    uint16_t U16()
    {
        uint8_t b[2] = {};
        Bytes(b, 2);
        return uint16_t(b[0] | b[1] << 8);
    }
    int32_t S32() { return static_cast<int32_t>(U32()); }
    float F32()
    {
        uint32_t bits = U32();
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    void Bytes(void* dst, size_t n)
    {
        // On failure dst is left untouched, so callers should zero it first.
        if (Skip(n))
            std::memcpy(dst, data_ + pos_ - n, n);
    }
    bool ok() const { return ok_; }
    size_t pos() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

bool ValidShape(const Node& node)
{
    // Node size is checked in 64 bits at 4 bytes per element, so a large width times height cannot
    // wrap.
    if (node.width == 0 || node.height == 0 || node.channels == 0)
        return false;
    if (uint64_t(node.width) * node.height * node.channels * 4 > nnie_image::kMaxNodeBytes)
        return false;
    switch (node.type) {
    // Vector blobs must be 1 high with 1 channel, and YVU blobs must have 3 channels; any other
    // type only has to be below SVP_BLOB_TYPE_BUTT.
    case SVP_BLOB_TYPE_VEC_S32:
        return node.height == 1 && node.channels == 1;
    case SVP_BLOB_TYPE_YVU420SP:
    case SVP_BLOB_TYPE_YVU422SP:
        return node.channels == 3;
    default:
        return node.type < SVP_BLOB_TYPE_BUTT;
    }
}

// A node record is, in order: type, width, height, channels, blob index (signed), a fixed-size
// name, a count of preprocessing entries, and then that many mean/scale float pairs.
bool ReadNode(Reader& in, bool source, int32_t blob_count, Node* node)
{
    node->type = in.U32();
    node->width = in.U32();
    node->height = in.U32();
    node->channels = in.U32();
    node->net_blob = in.S32();
    char name[nnie_image::kNameSize] = {};
    in.Bytes(name, sizeof name);
    const uint32_t prep = in.U32();
    // The reader's state is checked before any field is trusted; the blob index must lie in
    // 0..blob_count-1.
    if (!in.ok() || !ValidShape(*node) || node->net_blob < 0 || node->net_blob >= blob_count)
        return false;
    // The name field must contain a terminator, so the std::string never reads past the field.
    if (std::memchr(name, 0, sizeof name) == nullptr)
        return false;
    node->name = name;
    if (prep == 0)
        return true;
    // Only source nodes may carry preprocessing, and then exactly one mean/scale pair per channel.
    if (!source || prep != node->channels)
        return false;
    // The remaining bytes are checked before the vectors are sized, so a huge count fails without
    // allocating.
    if (uint64_t(prep) * nnie_image::kPrepEntrySize > in.remaining())
        return false;
    node->mean.resize(prep);
    node->scale.resize(prep);
    for (uint32_t c = 0; c < prep; ++c) {
        node->mean[c] = in.F32();
        node->scale[c] = in.F32();
        // Any NaN or infinite mean or scale rejects the node.
        if (!std::isfinite(node->mean[c]) || !std::isfinite(node->scale[c]))
            return false;
    }
    return in.ok();
}

// A declared working buffer is allocated by whoever runs the model: it must
// be one the accelerator could need.
bool WorkBufSizeValid(uint32_t size)
{
    // A size of 0 cannot be allocated, and a size above kMaxWorkBufBytes is refused.
    return size != 0 && size <= nnie_image::kMaxWorkBufBytes;
}

bool InImage(uint32_t offset, uint32_t size, uint32_t image_size, size_t table_end)
{
    // A section may not start inside the header and segment table; its end is computed in 64 bits.
    return offset >= table_end && uint64_t(offset) + size <= image_size;
}

} // namespace

int ParseImage(const uint8_t* data, size_t size, Image* out)
{
    const int bad = HI_ERR_SVP_NNIE_BAD_MODEL;
    *out = Image();
    Reader in(data, size);
    // Checking in.ok() also rejects a buffer too short to hold these two words.
    if (in.U32() != nnie_image::kMagic || in.U32() != nnie_image::kVersion || !in.ok())
        return bad;
    const uint32_t image_size = in.U32();
    out->tmp_buf_size = in.U32();
    const uint32_t seg_num = in.U32();
    const uint32_t param_offset = in.U32();
    out->param_size = in.U32();
    const uint32_t weights_offset = in.U32();
    out->weights_size = in.U32();
    // A temporary buffer of 0 bytes cannot be allocated: such a model could never run.
    if (!in.ok() || image_size > size || !WorkBufSizeValid(out->tmp_buf_size) || seg_num == 0 ||
        seg_num > nnie_image::kMaxSegments)
        return bad;
    // The param section's header gives the blob count that node bindings are checked against.
    if (out->param_size < 12 || uint64_t(param_offset) + out->param_size > image_size)
        return bad;
    Reader param(data + param_offset, out->param_size);
    if (param.S32() != nnie_image::kParamMagic || param.S32() <= 0)
        return bad;
    out->blob_count = param.S32();
    if (out->blob_count <= 0)
        return bad;

    out->segments.resize(seg_num);
    // Each segment record is: net type, source and destination node counts (16-bit), ROI pool
    // count, max step, and task buffer size, followed by its node records.
    for (Segment& seg : out->segments) {
        seg.net_type = in.U32();
        const uint16_t src_num = in.U16();
        const uint16_t dst_num = in.U16();
        seg.roi_pool_num = in.U16();
        seg.max_step = in.U16();
        seg.task_buf_size = in.U32();
        // Both node counts must be 1..kMaxNodes, the ROI pool count at most kMaxRoiPool, and the
        // task buffer a valid work-buffer size.
        if (!in.ok() || seg.net_type >= SVP_NNIE_NET_TYPE_BUTT || src_num == 0 || dst_num == 0 ||
            src_num > nnie_image::kMaxNodes || dst_num > nnie_image::kMaxNodes ||
            seg.roi_pool_num > nnie_image::kMaxRoiPool || !WorkBufSizeValid(seg.task_buf_size))
            return bad;
        seg.src.resize(src_num);
        seg.dst.resize(dst_num);
        for (Node& node : seg.src)
            if (!ReadNode(in, true, out->blob_count, &node))
                return bad;
        for (Node& node : seg.dst)
            if (!ReadNode(in, false, out->blob_count, &node))
                return bad;
    }
    // The table ends wherever the reader stopped, which depends on each source node's
    // preprocessing count.
    const size_t table_end = in.pos();
    if (!InImage(param_offset, out->param_size, image_size, table_end) ||
        !InImage(weights_offset, out->weights_size, image_size, table_end))
        return bad;
    out->param = data + param_offset;
    out->weights = data + weights_offset;
    return 0;
}

void FillModelRecord(const Image& image, SVP_NNIE_MODEL_S* model)
{
    // The record is zeroed first, so segment and node slots beyond the parsed counts read as zero.
    std::memset(model, 0, sizeof *model);
    model->u32TmpBufSize = image.tmp_buf_size;
    model->u32NetSegNum = static_cast<HI_U32>(image.segments.size());
    for (size_t k = 0; k < image.segments.size(); ++k) {
        const Segment& seg = image.segments[k];
        SVP_NNIE_SEG_S& rec = model->astSeg[k];
        rec.enNetType = static_cast<SVP_NNIE_NET_TYPE_E>(seg.net_type);
        rec.u16SrcNum = static_cast<HI_U16>(seg.src.size());
        rec.u16DstNum = static_cast<HI_U16>(seg.dst.size());
        rec.u16RoiPoolNum = seg.roi_pool_num;
        rec.u16MaxStep = seg.max_step;
        auto fill = [](const Node& node, SVP_NNIE_NODE_S* out) {
            out->enType = static_cast<SVP_BLOB_TYPE_E>(node.type);
            out->unShape.stWhc.u32Width = node.width;
            out->unShape.stWhc.u32Height = node.height;
            out->unShape.stWhc.u32Chn = node.channels;
            out->u32NodeId = static_cast<HI_U32>(node.net_blob);
            // The copy includes the terminator; ParseImage kept each name shorter than kNameSize
            // bytes.
            std::memcpy(out->szName, node.name.c_str(), node.name.size() + 1);
        };
        for (size_t j = 0; j < seg.src.size(); ++j)
            fill(seg.src[j], &rec.astSrcNode[j]);
        for (size_t j = 0; j < seg.dst.size(); ++j)
            fill(seg.dst[j], &rec.astDstNode[j]);
    }
}

} // namespace nnie_sim
