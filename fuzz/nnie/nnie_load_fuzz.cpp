// Arbitrary bytes as a model image: LoadModel must refuse or accept them
// without touching memory outside the image, and an accepted model with small
// nodes is run once.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "mpi_nnie.h"
#include "nnie_models.h"

namespace {

using nnie_test::MmzBuffer;

// Blobs for every node of segment 0 when they are small; empty otherwise.
bool MakeBlobs(const SVP_NNIE_NODE_S* nodes, unsigned count, std::vector<std::unique_ptr<MmzBuffer>>& mems,
               std::vector<SVP_BLOB_S>& blobs)
{
    for (unsigned j = 0; j < count; ++j) {
        const SVP_NNIE_NODE_S& node = nodes[j];
        const uint64_t stride = (uint64_t(node.unShape.stWhc.u32Width) * 4 + 15) / 16 * 16;
        const uint64_t bytes = stride * node.unShape.stWhc.u32Height * node.unShape.stWhc.u32Chn;
        if (bytes > (1u << 16))
            return false;
        mems.emplace_back(new MmzBuffer(size_t(bytes)));
        SVP_BLOB_S blob{};
        blob.enType = node.enType;
        blob.u32Stride = uint32_t(stride);
        blob.u32Num = 1;
        blob.unShape.stWhc.u32Width = node.unShape.stWhc.u32Width;
        blob.unShape.stWhc.u32Height = node.unShape.stWhc.u32Height;
        blob.unShape.stWhc.u32Chn = node.unShape.stWhc.u32Chn;
        blob.u64PhyAddr = mems.back()->mem.u64PhyAddr;
        blob.u64VirAddr = mems.back()->mem.u64VirAddr;
        blobs.push_back(blob);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20))
        return 0;
    // The image fills its block exactly, so that any read past it is caught.
    MmzBuffer image(nnie_test::Bytes(data, data + size));
    SVP_NNIE_MODEL_S model{};
    if (HI_MPI_SVP_NNIE_LoadModel(&image.mem, &model) != 0)
        return 0;
    const SVP_NNIE_SEG_S& seg = model.astSeg[0];
    std::vector<std::unique_ptr<MmzBuffer>> mems;
    std::vector<SVP_BLOB_S> src, dst;
    if (model.u32TmpBufSize <= (1u << 20) && MakeBlobs(seg.astSrcNode, seg.u16SrcNum, mems, src) &&
        MakeBlobs(seg.astDstNode, seg.u16DstNum, mems, dst)) {
        MmzBuffer tmp(model.u32TmpBufSize == 0 ? 1 : model.u32TmpBufSize);
        HI_U32 task_sizes[SVP_NNIE_MAX_NET_SEG_NUM] = {};
        HI_MPI_SVP_NNIE_GetTskBufSize(1, 0, &model, task_sizes, model.u32NetSegNum);
        if (task_sizes[0] <= (1u << 20)) {
            MmzBuffer tsk(task_sizes[0] == 0 ? 1 : task_sizes[0]);
            SVP_NNIE_FORWARD_CTRL_S ctrl{seg.u16SrcNum, seg.u16DstNum, 0, SVP_NNIE_ID_0, tmp.mem, tsk.mem};
            SVP_NNIE_HANDLE handle = 0;
            HI_MPI_SVP_NNIE_Forward(&handle, src.data(), &model, dst.data(), &ctrl, HI_TRUE);
        }
    }
    HI_MPI_SVP_NNIE_UnloadModel(&model);
    return 0;
}
