#ifndef NNIE_MODELS_H
#define NNIE_MODELS_H

// Small real model images for the accelerator stand-in, and media-memory
// holders for them and for blobs, shared by the NNIE tests.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hi_comm_svp.h"
#include "mpi_sys.h"
#include "wk_builder.h"

namespace nnie_test {

using wkbuilder::Bytes;
using wkbuilder::ModelSpec;
using wkbuilder::NetWriter;
using wkbuilder::NodeSpec;
using wkbuilder::SegmentSpec;

// Little-endian field edits, for damaging images and deltas.
inline void PutU32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}
inline void PutU16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline uint32_t GetU32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

inline NodeSpec Node(uint32_t type, uint32_t w, uint32_t h, uint32_t c, int blob, const std::string& name)
{
    return wkbuilder::MakeNode(type, w, h, c, blob, name);
}

// A media-memory block holding `bytes` (plus `extra` zero bytes), freed at the end of the scope.
class MmzBuffer {
public:
    explicit MmzBuffer(const Bytes& bytes, size_t extra = 0) : MmzBuffer(bytes.size() + extra)
    {
        if (ok() && !bytes.empty())
            std::memcpy(data(), bytes.data(), bytes.size());
        mem.u32Size = static_cast<HI_U32>(bytes.size());
    }
    explicit MmzBuffer(size_t size)
    {
        void* virt = nullptr;
        if (HI_MPI_SYS_MmzAlloc(&mem.u64PhyAddr, &virt, "test", nullptr, static_cast<HI_U32>(size)) == 0) {
            mem.u64VirAddr = reinterpret_cast<uintptr_t>(virt);
            std::memset(virt, 0, size);
        }
        mem.u32Size = static_cast<HI_U32>(size);
    }
    ~MmzBuffer()
    {
        if (ok())
            HI_MPI_SYS_MmzFree(mem.u64PhyAddr, data());
    }
    MmzBuffer(const MmzBuffer&) = delete;
    MmzBuffer& operator=(const MmzBuffer&) = delete;

    bool ok() const { return mem.u64VirAddr != 0; }
    uint8_t* data() const { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(mem.u64VirAddr)); }

    hiSVP_MEM_INFO_S mem{};
};

// A one-segment model whose single network replays `data` (c x h x w) from a
// MemoryData layer into an S32 output node, whatever its U8 input holds.
inline ModelSpec ReplayModel(int w, int h, int c, const std::vector<float>& data, uint32_t out_type = 0)
{
    NetWriter net;
    const int in = net.Input(8, 8, 1);
    const int replay = net.MemoryData(w, h, c, data);
    ModelSpec spec;
    SegmentSpec seg;
    seg.src.push_back(Node(1, 8, 8, 1, in, "data"));
    if (out_type == 4)
        seg.dst.push_back(Node(4, uint32_t(w * h * c), 1, 1, replay, "replay"));
    else
        seg.dst.push_back(Node(out_type, uint32_t(w), uint32_t(h), uint32_t(c), replay, "replay"));
    spec.segments.push_back(seg);
    spec.param = net.ParamBytes();
    spec.weights = net.ModelBytes();
    return spec;
}

// A model of `segments` segments, each an independent 3x3 convolution of a U8
// input (w x h x 2) into an S32 output (w x h x 2), with its own task buffer size.
inline ModelSpec ConvSegmentsModel(int segments, int w = 6, int h = 4)
{
    NetWriter net;
    ModelSpec spec;
    for (int k = 0; k < segments; ++k) {
        const int in = net.Input(w, h, 2);
        std::vector<float> weights(2 * 2 * 9);
        for (size_t i = 0; i < weights.size(); ++i)
            weights[i] = float(int(i % 5) - 2) / 8.f;
        const int out = net.Convolution(in, 2, 3, 1, 1, weights, {0.5f, -0.25f});
        SegmentSpec seg;
        seg.task_buf_size = 1024u * (k + 1);
        seg.src.push_back(Node(1, uint32_t(w), uint32_t(h), 2, in, "in" + std::to_string(k)));
        seg.dst.push_back(Node(0, uint32_t(w), uint32_t(h), 2, out, "out" + std::to_string(k)));
        spec.segments.push_back(seg);
    }
    spec.tmp_buf_size = 2048;
    spec.param = net.ParamBytes();
    spec.weights = net.ModelBytes();
    return spec;
}

} // namespace nnie_test

#endif // NNIE_MODELS_H
