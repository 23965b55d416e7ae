/*
 * Reads model files into media memory and builds the two kinds of parameter blocks that a network
 * runs from: the one-segment detection block and the general block, whose segments share one
 * temporary and one task buffer. Each set-up allocates the temporary buffer first, then the task
 * buffer, then the blobs, then fills the forward controls. On failure it releases what it took in
 * reverse order, so the caller gets 0 or a code with nothing new left allocated. The deinit
 * functions clamp counts read from the model record to the fixed array sizes. Forwards are
 * serialised by SvpNnieLock and waited on with SvpSampleQueryUntilDone.
 */
#include "SvpSampleNetCom.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "mpi_nnie.h"
#include "zylnnie.h"

namespace {

// Fixed source path printed in every report of this file, so the message does not depend on how
// the build names the file.
const char kReportPath[] = "common/hisi_svp/SvpSampleNetCom";

// Error report on standard error; `colon` selects "[Error]: " over "[Error] ".
__attribute__((format(printf, 3, 4))) void Report(int line, bool colon, const char* format, ...)
{
    std::fprintf(stderr, colon ? "[File]:%s, [Line]:%d, [Error]: " : "[File]:%s, [Line]:%d, [Error] ", kReportPath,
                 line);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}
// Captures the line of the call site rather than the line inside Report.
#define NET_REPORT(colon, ...) Report(__LINE__, colon, __VA_ARGS__)

constexpr bool kColon = true;
constexpr bool kNoColon = false;

// Turns the record's 64-bit virtual address into a usable pointer; it is only meaningful for a
// record that a successful allocation filled.
void* Virt(const hiSVP_MEM_INFO_S& mem)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(mem.u64VirAddr));
}

// kSample and kSized name the new block after the file path and insist on one whole read; kSized
// also takes its block size from the caller; kDefault uses the allocator's default name and does
// not check the read.
enum class ReadForm {
    kSample,  // SvpSampleReadWK
    kSized,   // SvpSampleReadWK_2
    kDefault, // SvpReadWK
};

// The model readers: the whole file into a new media-memory block.
int ReadModelFile(const char* path, hiSVP_MEM_INFO_S* buf, ReadForm form, int size)
{
    const bool sample = form != ReadForm::kDefault;
    // A null buffer returns the same illegal-parameter code as a null path; only the report
    // differs between forms.
    if (path == nullptr) {
        NET_REPORT(kColon, "Error(%#x): model file name is null", HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    }
    if (buf == nullptr) {
        if (sample)
            NET_REPORT(kColon, "Error(%#x): model buf is null", HI_ERR_SVP_NNIE_NULL_PTR);
        else
            NET_REPORT(kColon, "Error(%#x): model file name is null", HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    }
    FILE* file = SvpSampleOpenFile(path, "rb");
    if (file == nullptr) {
        // Only the sized form prints errno and pauses a second before the common report.
        if (form == ReadForm::kSized) {
            const int err = errno;
            std::printf("---read file:%s. at line:%d\n", path, __LINE__);
            std::printf("---error mesg:%s", std::strerror(err));
            sleep(1);
        }
        NET_REPORT(kColon, "Error(%#x): open model file(%s) failed", HI_ERR_SVP_NNIE_OPEN_FILE, path);
        return HI_ERR_SVP_NNIE_OPEN_FILE;
    }
    // The length comes from seeking to the end; a failed seek leaves -1, which the next check
    // refuses with no report.
    long length = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        length = std::ftell(file);
    // A length the record cannot hold, or a file longer than the buffer the
    // caller sized for it, would be cut or written past the block.
    if (length < 0 || uint64_t(length) > UINT32_MAX || std::fseek(file, 0, SEEK_SET) != 0 ||
        (form == ReadForm::kSized && (size < 0 || length > size))) {
        SvpSampleCloseFile(file);
        return HI_ERR_SVP_NNIE_READ_FILE;
    }
    // Example: the sized form with size 4096 and a 3000-byte file allocates 4096 bytes, sets
    // u32Size to 3000 and zeroes bytes 3000 to 4095; the other forms allocate exactly the file
    // length.
    const unsigned alloc = form == ReadForm::kSized ? unsigned(size) : unsigned(length);
    int ret = SvpSampleMallocMem(sample ? path : nullptr, nullptr, alloc, buf);
    if (ret != 0) {
        if (sample)
            NET_REPORT(kNoColon, "Error(%#x): Malloc model buf failed!", ret);
        else
            NET_REPORT(kColon, "Error(%#x): Malloc model buf failed!", ret);
        // Zeroing the record on allocation failure lets the callers' release find nothing to free.
        std::memset(buf, 0, sizeof *buf);
        SvpSampleCloseFile(file);
        return ret;
    }
    // SvpSampleMallocMem stored the allocation size; this overwrites it with the file length, so
    // for the sized form u32Size can be smaller than the block.
    buf->u32Size = static_cast<HI_U32>(length);
    auto* image = static_cast<unsigned char*>(Virt(*buf));
    // Bytes beyond the file are only ever written by patch records; start them at zero.
    if (alloc > unsigned(length))
        std::memset(image + length, 0, alloc - size_t(length));
    // The file is read as one block of `length` bytes, so a short read yields 0 blocks; an empty
    // file reads nothing and also yields 0.
    const size_t blocks = length > 0 ? std::fread(image, size_t(length), 1, file) : 0;
    SvpSampleCloseFile(file);
    // Here the record still holds its block.
    if (form != ReadForm::kDefault && blocks != 1)
        return -1;
    return 0;
}

// A block's temporary buffer; the record is zero after a failure.
int MallocTmpBuf(HI_U32 size, hiSVP_MEM_INFO_S* tmp)
{
    // The temporary buffer comes from the default block with the size the model record asks for.
    const int ret = SvpSampleMallocMem(nullptr, nullptr, size, tmp);
    if (ret != 0) {
        NET_REPORT(kColon, "Error(%#x): Malloc tmp buf failed!", ret);
        std::memset(tmp, 0, sizeof *tmp);
    }
    return ret;
}

// A block's task buffer; a failure leaves its record zero and releases the temporary buffer.
int MallocTaskBuf(HI_U32 size, hiSVP_MEM_INFO_S* task, hiSVP_MEM_INFO_S* tmp)
{
    const int ret = SvpSampleMallocMem(nullptr, nullptr, size, task);
    if (ret != 0) {
        NET_REPORT(kNoColon, "Error(%#x): Malloc task buf failed!", ret);
        std::memset(task, 0, sizeof *task);
        // Releasing the temporary buffer here means a set-up that fails at this step only has to
        // return.
        SvpSampleMemFree(tmp);
        std::memset(tmp, 0, sizeof *tmp);
    }
    return ret;
}

void FreeBlobs(hiSVP_BLOB_S* blobs, unsigned count)
{
    for (unsigned j = 0; j < count; ++j)
        SvpSampleFreeBlob(&blobs[j]);
}

} // namespace

// Zeroing after the free is what makes the release idempotent: a zeroed record has no addresses,
// so a later free does nothing.
void SvpSampleMemRelease(hiSVP_MEM_INFO_S* mem)
{
    SvpSampleMemFree(mem);
    std::memset(mem, 0, sizeof *mem);
}

int SvpSampleReadWK(char* path, hiSVP_MEM_INFO_S* buf)
{
    return ReadModelFile(path, buf, ReadForm::kSample, 0);
}

int SvpSampleReadWK_2(char* path, hiSVP_MEM_INFO_S* buf, int size)
{
    return ReadModelFile(path, buf, ReadForm::kSized, size);
}

int SvpReadWK(char const* path, hiSVP_MEM_INFO_S* buf)
{
    return ReadModelFile(path, buf, ReadForm::kDefault, 0);
}

int SvpSampleOneSegDetCnnInit_step2(hiSVP_NNIE_CFG_S* cfg, hiSVP_NNIE_ONE_SEG_DET_S* block, hiSVP_NNIE_ID_E core,
                                    hiSVP_SAMPLE_WK_DETECT_NET_TYPE_E /*net_type*/)
{
    // The temporary buffer is taken before the segment check, so every early exit below must
    // release it.
    block->u32TmpBufSize = block->stModel.u32TmpBufSize;
    int ret = MallocTmpBuf(block->u32TmpBufSize, &block->stTmpBuf);
    if (ret != 0)
        return ret;
    if (block->stModel.u32NetSegNum != 1) {
        NET_REPORT(kNoColon, "netSegNum should be 1");
        SvpSampleMemRelease(&block->stTmpBuf);
        return -1;
    }
    const SVP_NNIE_SEG_S& seg = block->stModel.astSeg[0];
    // The block has room for 16 blobs each way.
    if (seg.u16SrcNum > SVP_NNIE_MAX_INPUT_NUM || seg.u16DstNum > SVP_NNIE_MAX_OUTPUT_NUM) {
        SvpSampleMemRelease(&block->stTmpBuf);
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    }
    // One segment is sized, with the configured maximum input and ROI counts.
    ret = HI_MPI_SVP_NNIE_GetTskBufSize(cfg->u32MaxInputNum, cfg->u32MaxRoiNum, &block->stModel,
                                        &block->u32TaskBufSize, 1);
    if (ret != 0) {
        NET_REPORT(kNoColon, "Error(%#x): GetTaskSize failed!", ret);
        SvpSampleMemRelease(&block->stTmpBuf);
        return ret;
    }
    std::printf("---pstComfParam->u32TaskBufSize:%d,pstComfParam->stModel.u32NetSegNum:%d,at line_%d\n",
                block->u32TaskBufSize, block->stModel.u32NetSegNum, __LINE__);
    ret = MallocTaskBuf(block->u32TaskBufSize, &block->stTskBuf, &block->stTmpBuf);
    if (ret != 0)
        return ret;

    // Batch is min(1, u32MaxInputNum): 1 normally, 0 when the configuration allows no input.
    block->u32TotalImgNum = 1;
    const unsigned batch = std::min(block->u32TotalImgNum, cfg->u32MaxInputNum);
    unsigned src_done = 0, dst_done = 0;
    // The counter advances after a failing call as well, so the cleanup below also passes the
    // entry that failed to SvpSampleFreeBlob. A source failure skips the destination loop, leaving
    // dst_done at 0.
    for (; src_done < seg.u16SrcNum && ret == 0; ++src_done) {
        const SVP_NNIE_NODE_S& node = seg.astSrcNode[src_done];
        ret = SvpSampleMallocBlob(&block->astSrc[src_done], node.enType, batch, node.unShape.stWhc.u32Chn,
                                  node.unShape.stWhc.u32Width, node.unShape.stWhc.u32Height, 16, nullptr);
        if (ret != 0)
            NET_REPORT(kNoColon, "Error(%#x): Malloc src blob failed!", ret);
    }
    for (; dst_done < seg.u16DstNum && ret == 0; ++dst_done) {
        const SVP_NNIE_NODE_S& node = seg.astDstNode[dst_done];
        ret = SvpSampleMallocBlob(&block->astDst[dst_done], node.enType, batch, node.unShape.stWhc.u32Chn,
                                  node.unShape.stWhc.u32Width, node.unShape.stWhc.u32Height, 16, nullptr);
        if (ret != 0)
            NET_REPORT(kNoColon, "Error(%#x): Malloc dst blob failed!", ret);
    }
    if (ret != 0) {
        FreeBlobs(block->astSrc, src_done);
        FreeBlobs(block->astDst, dst_done);
        SvpSampleMemRelease(&block->stTskBuf);
        SvpSampleMemRelease(&block->stTmpBuf);
        return ret;
    }

    // The control gets copies of the two buffer records, so it must be refilled if the block's
    // buffers are replaced.
    SVP_NNIE_FORWARD_CTRL_S& ctrl = block->stForwardCtrl;
    ctrl.u32SrcNum = seg.u16SrcNum;
    ctrl.u32DstNum = seg.u16DstNum;
    ctrl.u32NetSegId = 0;
    ctrl.enNnieId = core;
    ctrl.stTmpBuf = block->stTmpBuf;
    ctrl.stTskBuf = block->stTskBuf;
    return 0;
}

void SvpSampleOneSegDetCnnDeinit(hiSVP_NNIE_ONE_SEG_DET_S* block)
{
    if (block == nullptr) {
        std::printf("pstComParma is NULL\n");
        return;
    }
    // Counts come from the model record and are clamped to the array sizes, so a zeroed block
    // frees nothing. Each segment frees the same leading entries; after the first pass those
    // records are zero.
    const HI_U32 segs = std::min<HI_U32>(block->stModel.u32NetSegNum, SVP_NNIE_MAX_NET_SEG_NUM);
    for (HI_U32 i = 0; i < segs; ++i) {
        const SVP_NNIE_SEG_S& seg = block->stModel.astSeg[i];
        FreeBlobs(block->astDst, std::min<unsigned>(seg.u16DstNum, SVP_NNIE_MAX_OUTPUT_NUM));
        FreeBlobs(block->astSrc, std::min<unsigned>(seg.u16SrcNum, SVP_NNIE_MAX_INPUT_NUM));
    }
    SvpSampleMemFree(&block->stTskBuf);
    SvpSampleMemFree(&block->stTmpBuf);
    // The model is unloaded before the buffer it was loaded from is freed.
    HI_MPI_SVP_NNIE_UnloadModel(&block->stModel);
    SvpSampleMemFree(&block->stModelBuf);
    // Zeroing the whole block sets u32NetSegNum to 0, so a second deinit frees nothing.
    std::memset(block, 0, sizeof *block);
}

namespace {

// Blob counts of a general block after its first `segs` segments.
struct BlobCounts {
    unsigned src = 0, dst = 0, rpn = 0;
};

// Whether the model's blobs fit the block's fixed arrays.
bool FitsGeneralBlock(const SVP_NNIE_MODEL_S& model, HI_U32 max_roi)
{
    // A model with no segments, or more than the control arrays hold, is refused.
    if (model.u32NetSegNum == 0 || model.u32NetSegNum > SVP_NNIE_MAX_NET_SEG_NUM)
        return false;
    BlobCounts n;
    for (HI_U32 k = 0; k < model.u32NetSegNum; ++k) {
        n.src += model.astSeg[k].u16SrcNum;
        n.dst += model.astSeg[k].u16DstNum;
        // ROI pooling blobs are counted only when ROIs are configured, matching WkSetUp, which
        // allocates them only then.
        if (max_roi != 0)
            n.rpn += model.astSeg[k].u16RoiPoolNum;
    }
    // The limit on max_roi keeps max_roi * 16 in the destination blob count from overflowing 32
    // bits; for example 300 ROIs give 4800 destination items.
    return n.src <= SVP_NNIE_MAX_INPUT_NUM && n.dst <= SVP_NNIE_MAX_OUTPUT_NUM && n.rpn <= SVP_NNIE_MAX_OUTPUT_NUM &&
           max_roi <= UINT32_MAX / 16;
}

void FreeGeneralBlobs(hiSVP_WK_PARAM_RUNONCE_S* block, const BlobCounts& n)
{
    FreeBlobs(block->astRPN, n.rpn);
    FreeBlobs(block->astDst, n.dst);
    FreeBlobs(block->astSrc, n.src);
}

// The set-up of a general block after its model is loaded; `announce`
// selects the progress lines of SvpSampleWkInit.
int WkSetUp(hiSVP_WK_CFG_S* cfg, hiSVP_WK_PARAM_RUNONCE_S* block, unsigned* src_align, unsigned* dst_align,
            _LSTMRunTimeCtx* ctx, hiSVP_NNIE_ID_E core, bool announce)
{
    block->u32TmpBufSize = block->stModel.u32TmpBufSize;
    int ret = MallocTmpBuf(block->u32TmpBufSize, &block->stTmpBuf);
    if (ret != 0)
        return ret;
    const SVP_NNIE_MODEL_S& model = block->stModel;
    if (!FitsGeneralBlock(model, cfg->u32MaxRoiNum)) {
        SvpSampleMemRelease(&block->stTmpBuf);
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    }
    ret = HI_MPI_SVP_NNIE_GetTskBufSize(cfg->u32MaxInputNum, cfg->u32MaxRoiNum, &block->stModel,
                                        block->au32TaskBufSize, model.u32NetSegNum);
    if (ret != 0) {
        NET_REPORT(kNoColon, "Error(%#x): GetTaskSize failed!", ret);
        SvpSampleMemRelease(&block->stTmpBuf);
        return ret;
    }
    // All segments share one task buffer, so it is sized to the largest segment's need.
    HI_U32 task_size = block->au32TaskBufSize[0];
    for (HI_U32 k = 1; k < model.u32NetSegNum; ++k) {
        task_size = std::max(task_size, block->au32TaskBufSize[k]);
        if (!announce)
            std::printf("---pstCommonParam->u32TaskBufSize:%d,pstCommonParam->stModel.u32NetSegNum:%d,at line%d\n",
                        block->au32TaskBufSize[k], model.u32NetSegNum, __LINE__);
    }
    if (announce)
        std::printf("---line_%d,u32MaxTaskSize:%d\n", __LINE__, task_size);
    else
        std::printf("---u32MaxTaskSize:%d,pstCommonParam->stModel.u32NetSegNum:%d\n", task_size, model.u32NetSegNum);
    ret = MallocTaskBuf(task_size, &block->stTskBuf, &block->stTmpBuf);
    if (ret != 0)
        return ret;
    if (announce)
        std::printf("---line_%d,pstTskBuf->u32Size:%d\n", __LINE__, block->stTskBuf.u32Size);

    // Counters are bumped before each allocation call, so on failure FreeGeneralBlobs also covers
    // the entry that failed.
    BlobCounts n;        // entries touched so far, freed on failure
    unsigned ctrls = 0, bbox_ctrls = 0;
    for (HI_U32 k = 0; k < model.u32NetSegNum && ret == 0; ++k) {
        const SVP_NNIE_SEG_S& seg = model.astSeg[k];
        if (seg.enNetType == SVP_NNIE_NET_TYPE_RECURRENT) {
            // A recurrent segment fails here before any of its blobs are allocated; a null context
            // gives -1 with no report.
            if (ctx == nullptr) {
                ret = -1; // a recurrent segment cannot be sized without its context
                break;
            }
            if (ctx->u32MaxStep > seg.u16MaxStep) {
                NET_REPORT(kNoColon, "Max frame per sentence should be smaller than %d!", seg.u16MaxStep);
                ret = -1;
                break;
            }
        }
        for (unsigned j = 0; j < seg.u16SrcNum && ret == 0; ++j) {
            const SVP_NNIE_NODE_S& node = seg.astSrcNode[j];
            ret = SvpSampleMallocBlob(&block->astSrc[n.src++], node.enType, 16, node.unShape.stWhc.u32Chn,
                                      node.unShape.stWhc.u32Width, node.unShape.stWhc.u32Height,
                                      src_align ? src_align[j] : 16, ctx);
            if (ret != 0)
                NET_REPORT(kNoColon, "Error(%#x): Malloc src blob failed!", ret);
        }
        // Segments with ROI pooling get u32MaxRoiNum * 16 destination items when ROIs are
        // configured; all others get 16, the same batch as the sources.
        const unsigned dst_num =
            (cfg->u32MaxRoiNum != 0 && seg.u16RoiPoolNum > 0) ? cfg->u32MaxRoiNum * 16 : 16;
        for (unsigned j = 0; j < seg.u16DstNum && ret == 0; ++j) {
            const SVP_NNIE_NODE_S& node = seg.astDstNode[j];
            ret = SvpSampleMallocBlob(&block->astDst[n.dst++], node.enType, dst_num, node.unShape.stWhc.u32Chn,
                                      node.unShape.stWhc.u32Width, node.unShape.stWhc.u32Height,
                                      dst_align ? dst_align[j] : 16, ctx);
            if (ret != 0)
                NET_REPORT(kNoColon, "Error(%#x): Malloc dst blob failed!", ret);
        }
        if (cfg->u32MaxRoiNum != 0) {
            for (unsigned j = 0; j < seg.u16RoiPoolNum && ret == 0; ++j) {
                // Each ROI pooling node gets a blob of u32MaxRoiNum rows.
                ret = SvpSampleMallocRPNBlob(&block->astRPN[n.rpn++], cfg->u32MaxRoiNum, 16);
                if (ret != 0)
                    NET_REPORT(kNoColon, "Error(%#x): Malloc rpn blob failed!", ret);
            }
        }
        if (ret != 0)
            break;
        // ROI segments fill the with-bbox control array and all others the plain one. Each array
        // is numbered from 0 in segment order, so a control's index can differ from its
        // u32NetSegId.
        if (seg.enNetType == SVP_NNIE_NET_TYPE_ROI) {
            SVP_NNIE_FORWARD_WITHBBOX_CTRL_S& ctrl = block->astForwardWithBboxCtrl[bbox_ctrls++];
            ctrl.u32SrcNum = seg.u16SrcNum;
            ctrl.u32DstNum = seg.u16DstNum;
            ctrl.u32ProposalNum = 1;
            ctrl.u32NetSegId = k;
            ctrl.enNnieId = core;
            ctrl.stTmpBuf = block->stTmpBuf;
            ctrl.stTskBuf = block->stTskBuf;
        } else {
            SVP_NNIE_FORWARD_CTRL_S& ctrl = block->astForwardCtrl[ctrls++];
            ctrl.u32SrcNum = seg.u16SrcNum;
            ctrl.u32DstNum = seg.u16DstNum;
            ctrl.u32NetSegId = k;
            ctrl.enNnieId = core;
            ctrl.stTmpBuf = block->stTmpBuf;
            ctrl.stTskBuf = block->stTskBuf;
        }
    }
    // Failure releases the blobs and both buffers but not the model, which stays the caller's.
    if (ret != 0) {
        FreeGeneralBlobs(block, n);
        SvpSampleMemRelease(&block->stTskBuf);
        SvpSampleMemRelease(&block->stTmpBuf);
        return ret;
    }
    return 0;
}

} // namespace

int SvpSampleWkInit_Onet(hiSVP_WK_CFG_S* cfg, hiSVP_WK_PARAM_RUNONCE_S* block, unsigned* src_align,
                         unsigned* dst_align, _LSTMRunTimeCtx* ctx, hiSVP_NNIE_ID_E core)
{
    // The model must already be loaded into block->stModel; no progress lines mark the task size.
    return WkSetUp(cfg, block, src_align, dst_align, ctx, core, false);
}

int SvpSampleWkInit(hiSVP_WK_CFG_S* cfg, hiSVP_WK_PARAM_RUNONCE_S* block, unsigned* src_align, unsigned* dst_align,
                    _LSTMRunTimeCtx* ctx, hiSVP_NNIE_ID_E core)
{
    // The model is read into a block under the default name, sized to the file.
    int ret = SvpReadWK(cfg->pszModelName, &block->stModelBuf);
    if (ret != 0) {
        NET_REPORT(kColon, "Error(%#x): read model file(%s) failed", ret, cfg->pszModelName);
        // The release covers records that the reader left filled as well as zeroed ones.
        SvpSampleMemRelease(&block->stModelBuf);
        return ret;
    }
    ret = HI_MPI_SVP_NNIE_LoadModel(&block->stModelBuf, &block->stModel);
    if (ret != 0) {
        NET_REPORT(kNoColon, "Error(%#x): LoadModel from %s failed!", ret, cfg->pszModelName);
        SvpSampleMemRelease(&block->stModelBuf);
        return ret;
    }
    ret = WkSetUp(cfg, block, src_align, dst_align, ctx, core, true);
    if (ret != 0) {
        // After a failed set-up the model is unloaded and its record and buffer are cleared, so
        // the block holds nothing from this call.
        HI_MPI_SVP_NNIE_UnloadModel(&block->stModel);
        std::memset(&block->stModel, 0, sizeof block->stModel);
        SvpSampleMemRelease(&block->stModelBuf);
    }
    return ret;
}

void SvpSampleWkDeinit(hiSVP_WK_PARAM_RUNONCE_S* block)
{
    if (block == nullptr)
        return;
    BlobCounts n;
    const HI_U32 segs = std::min<HI_U32>(block->stModel.u32NetSegNum, SVP_NNIE_MAX_NET_SEG_NUM);
    for (HI_U32 k = 0; k < segs; ++k) {
        n.src += block->stModel.astSeg[k].u16SrcNum;
        n.dst += block->stModel.astSeg[k].u16DstNum;
        // With no configuration at hand, ROI pooling counts are summed whether or not RPN blobs
        // were allocated; freeing untouched zero records finds nothing.
        n.rpn += block->stModel.astSeg[k].u16RoiPoolNum;
    }
    // Clamping keeps a corrupt or oversized model record from indexing past the fixed arrays.
    n.src = std::min<unsigned>(n.src, SVP_NNIE_MAX_INPUT_NUM);
    n.dst = std::min<unsigned>(n.dst, SVP_NNIE_MAX_OUTPUT_NUM);
    n.rpn = std::min<unsigned>(n.rpn, SVP_NNIE_MAX_OUTPUT_NUM);
    FreeGeneralBlobs(block, n);
    SvpSampleMemRelease(&block->stTskBuf);
    SvpSampleMemRelease(&block->stTmpBuf);
}

SvpNnieLock::SvpNnieLock()
{
    // The mutex is polled with trylock and a 100-microsecond sleep rather than a blocking lock.
    while (pthread_mutex_trylock(&nnie0_mutex) != 0)
        usleep(100);
}

SvpNnieLock::~SvpNnieLock()
{
    // Unlocks on scope exit, so every path out of a guarded forward releases the lock.
    pthread_mutex_unlock(&nnie0_mutex);
}

int SvpSampleQueryUntilDone(SVP_NNIE_ID_E core, SVP_NNIE_HANDLE handle, unsigned pause_us)
{
    // The deadline uses the steady clock, so changes to the wall clock do not stretch or cut the
    // budget.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SVP_SAMPLE_QUERY_BUDGET_MS);
    HI_BOOL finished = HI_FALSE;
    // The first query is always made; only the timeout code triggers repeats, and any other code,
    // success or error, returns at once.
    int ret = HI_MPI_SVP_NNIE_Query(core, handle, &finished, HI_TRUE);
    // With pause_us 1000 and the 200 ms budget, there are at most about 200 further queries, fewer
    // if each query itself blocks. When the budget runs out the timeout code is returned.
    while (ret == HI_ERR_SVP_NNIE_QUERY_TIMEOUT && std::chrono::steady_clock::now() < deadline) {
        usleep(pause_us);
        ret = HI_MPI_SVP_NNIE_Query(core, handle, &finished, HI_TRUE);
    }
    return ret;
}
