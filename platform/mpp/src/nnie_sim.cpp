// The accelerator stand-in: models are registered by the image buffer they
// were loaded from, forwards run synchronously on the CPU and write their
// outputs as the hardware does (32-bit integers with 12 fraction bits, rows
// at the blob's stride, batches of u32Num images).

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "mpi_nnie.h"
#include "mpi_sys.h"
#include "nnie_image.h"
#include "nnie_net.h"
#include "nnie_testing.h"
#include "sys_vb_internal.h"

namespace {

using nnie_sim::Node;
using nnie_sim::Segment;
using nnie_sim::Tensor;

// What a registered model keeps: the parsed segments and buffer sizes for checking forwards, the
// buffer it was loaded from (matched again by FindLocked), and the built network.
struct LoadedModel {
    std::vector<Segment> segments;
    uint32_t tmp_buf_size = 0;
    SVP_MEM_INFO_S base{};
    std::shared_ptr<const nnie_sim::Network> net;
    uint64_t forwards = 0; // guarded by State::lock
};

// Cap on handles kept for Query; past it, the entry with the smallest handle is dropped.
constexpr size_t kMaxRunning = 4096;

// Process-wide registry, counters and fault hooks; every field is read and written only under
// lock.
struct State {
    std::mutex lock;
    std::map<uint64_t, std::shared_ptr<LoadedModel>> models; // by the image's physical address
    // Handles run from 1 to INT32_MAX, then wrap back to 1.
    SVP_NNIE_HANDLE last_handle = 0;
    std::map<SVP_NNIE_HANDLE, SVP_NNIE_ID_E> running; // submitted, not yet reported finished
    uint64_t total_forwards = 0;
    // Number of upcoming Query calls that report not finished.
    unsigned not_finished = 0;
    // Counts down over forwards that pass validation; the forward that brings it to zero returns
    // fail_code instead of running.
    unsigned fail_countdown = 0;
    int fail_code = 0;
};

State& GetState()
{
    static State* state = new State; // never destroyed: models may be unloaded during static teardown
    return *state;
}

// Caller holds st.lock. A record matches only when both its physical and virtual base equal those
// of the buffer the model was loaded from.
std::shared_ptr<LoadedModel> FindLocked(State& st, const SVP_NNIE_MODEL_S* model)
{
    auto it = st.models.find(model->stBase.u64PhyAddr);
    if (it == st.models.end() || it->second->base.u64VirAddr != model->stBase.u64VirAddr)
        return nullptr;
    return it->second;
}

// A range of media memory seen through its physical address, as the device sees it.
class DeviceView {
public:
    // Maps nothing, leaving get() null, for address 0, size 0 or a size over 32 bits;
    // HI_MPI_SYS_Mmap also returns null unless the whole range lies inside one live block.
    DeviceView(HI_U64 phys, uint64_t size)
    {
        if (phys != 0 && size != 0 && size <= UINT32_MAX) {
            size_ = static_cast<HI_U32>(size);
            ptr_ = static_cast<uint8_t*>(HI_MPI_SYS_Mmap(phys, size_));
        }
    }
    ~DeviceView()
    {
        if (ptr_ != nullptr)
            HI_MPI_SYS_Munmap(ptr_, size_);
    }
    DeviceView(const DeviceView&) = delete;
    DeviceView& operator=(const DeviceView&) = delete;
    uint8_t* get() const { return ptr_; }

private:
    uint8_t* ptr_ = nullptr;
    HI_U32 size_ = 0;
};

// U8 elements take 1 byte; every other type handled here takes 4.
unsigned ElementSize(uint32_t type)
{
    return type == SVP_BLOB_TYPE_U8 ? 1 : 4;
}

// Bytes of one image of a blob shaped like `node` with `stride`.
uint64_t ImageBytes(const Node& node, uint32_t stride)
{
    return uint64_t(node.channels) * node.height * stride;
}

// The checks a blob must pass against its node before the device touches it.
int CheckBlob(const SVP_BLOB_S& blob, const Node& node)
{
    // Shape and type must equal the node's, and each row's payload must fit its stride: a 5-wide
    // S32 node needs a stride of at least 20 bytes, a 5-wide U8 node at least 5.
    if (blob.enType != node.type || blob.unShape.stWhc.u32Width != node.width ||
        blob.unShape.stWhc.u32Height != node.height || blob.unShape.stWhc.u32Chn != node.channels ||
        blob.u32Num == 0 || blob.u64PhyAddr == 0 || uint64_t(node.width) * ElementSize(node.type) > blob.u32Stride)
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    return 0;
}

// Types the CPU path converts: U8 or S32 for sources, S32 or VEC_S32 for destinations.
bool Runnable(uint32_t type, bool source)
{
    if (source)
        return type == SVP_BLOB_TYPE_U8 || type == SVP_BLOB_TYPE_S32;
    return type == SVP_BLOB_TYPE_S32 || type == SVP_BLOB_TYPE_VEC_S32;
}

// Value x 4096, rounded half away from zero and saturated; NaN gives 0.
int32_t ToQ12(float v)
{
    // Worked: 1.5 gives 6144; -1/8192 gives -0.5, which rounds to -1; 524288 reaches 2^31 and
    // saturates to INT32_MAX.
    const double x = double(v) * 4096.0;
    if (!(x == x))
        return 0;
    if (x >= 2147483647.0)
        return INT32_MAX;
    if (x <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(std::round(x));
}

// Converts one image of a source blob to floats, normalising each channel: a U8 pixel 200 with
// mean 128 and scale 0.5 becomes 36; an S32 value is first read as Q12, so 8192 is 2.0.
void ReadInput(const uint8_t* image, uint32_t stride, const Node& node, Tensor* t)
{
    t->w = int(node.width);
    t->h = int(node.height);
    t->c = int(node.channels);
    t->data.resize(size_t(node.width) * node.height * node.channels);
    float* out = t->data.data();
    for (uint32_t c = 0; c < node.channels; ++c) {
        // Mean and scale, when present, are indexed by channel; absent ones leave values
        // unchanged.
        const float mean = node.mean.empty() ? 0.f : node.mean[c];
        const float scale = node.scale.empty() ? 1.f : node.scale[c];
        for (uint32_t y = 0; y < node.height; ++y) {
            // Rows of all channels follow one another at the blob's stride; bytes past a row's
            // payload are ignored.
            const uint8_t* row = image + (size_t(c) * node.height + y) * stride;
            if (node.type == SVP_BLOB_TYPE_U8) {
                for (uint32_t x = 0; x < node.width; ++x)
                    *out++ = (float(row[x]) - mean) * scale;
            } else {
                for (uint32_t x = 0; x < node.width; ++x) {
                    int32_t q;
                    // memcpy reads the S32 value without assuming the row is 4-byte aligned.
                    std::memcpy(&q, row + size_t(x) * 4, 4);
                    *out++ = (float(q) / 4096.f - mean) * scale;
                }
            }
        }
    }
}

// Checks the network output's shape against the destination node, then writes channels*height rows
// of width Q12 integers; bytes between a row's end and its stride stay as they were.
int WriteOutput(const Tensor& t, const Node& node, uint32_t stride, uint8_t* image)
{
    const size_t count = t.data.size();
    if (node.type == SVP_BLOB_TYPE_VEC_S32) {
        // A vector node takes the whole output flattened, one row per image.
        if (count != node.width)
            return HI_ERR_SVP_NNIE_BAD_MODEL;
    } else if (uint32_t(t.w) != node.width || uint32_t(t.h) != node.height || uint32_t(t.c) != node.channels) {
        return HI_ERR_SVP_NNIE_BAD_MODEL;
    }
    const float* in = t.data.data();
    for (uint32_t row = 0; row < node.channels * node.height; ++row) {
        uint8_t* out = image + size_t(row) * stride;
        for (uint32_t x = 0; x < node.width; ++x) {
            const int32_t q = ToQ12(*in++);
            std::memcpy(out + size_t(x) * 4, &q, 4);
        }
    }
    return 0;
}

// Checks that a caller buffer covers needed bytes and that those bytes lie in one block of media
// memory, by mapping them once; the view unmaps on return.
int CheckBuffer(const SVP_MEM_INFO_S& buf, uint32_t needed)
{
    if (buf.u64PhyAddr == 0 || buf.u64VirAddr == 0 || buf.u32Size < needed)
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    DeviceView view(buf.u64PhyAddr, needed);
    return view.get() != nullptr ? 0 : HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
}

// Runs a validated segment over a batch: each blob is mapped once for all its images, then the
// network runs once per image, reading image n of every source and writing image n of every
// destination.
int RunSegment(const LoadedModel& model, const Segment& seg, const SVP_BLOB_S* src, const SVP_BLOB_S* dst)
{
    // Forward has checked that every source carries this count and every destination at least as
    // many.
    const uint32_t num = src[0].u32Num;
    std::vector<std::unique_ptr<DeviceView>> src_views, dst_views;
    // Every image of every blob must lie in the blob's block of media memory.
    auto map = [num](const SVP_BLOB_S& blob, const Node& node, std::vector<std::unique_ptr<DeviceView>>* views) {
        const uint64_t image = ImageBytes(node, blob.u32Stride); // below 2^60 by the node limits
        // The mapped span image*num must fit 32 bits: an image of 2^20 bytes allows at most 4095
        // images.
        if (image > UINT32_MAX || num > UINT32_MAX / image)
            return false;
        views->emplace_back(new DeviceView(blob.u64PhyAddr, image * num));
        return views->back()->get() != nullptr;
    };
    for (size_t j = 0; j < seg.src.size(); ++j)
        if (!map(src[j], seg.src[j], &src_views))
            return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    for (size_t j = 0; j < seg.dst.size(); ++j)
        if (!map(dst[j], seg.dst[j], &dst_views))
            return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    std::vector<int> in_blobs, out_blobs;
    for (const Node& node : seg.src)
        in_blobs.push_back(node.net_blob);
    for (const Node& node : seg.dst)
        out_blobs.push_back(node.net_blob);
    std::vector<Tensor> inputs(seg.src.size()), outputs;
    // inputs and outputs are reused across images; ReadInput and RunNetwork resize them each time.
    for (uint32_t n = 0; n < num; ++n) {
        for (size_t j = 0; j < seg.src.size(); ++j) {
            // Image n starts n whole images in: with 3 channels, height 2 and stride 16, image 2
            // starts at byte 192.
            const uint64_t offset = ImageBytes(seg.src[j], src[j].u32Stride) * n;
            ReadInput(src_views[j]->get() + offset, src[j].u32Stride, seg.src[j], &inputs[j]);
        }
        // A failure here or in WriteOutput leaves the outputs of earlier images already written.
        int ret = nnie_sim::RunNetwork(*model.net, in_blobs, inputs, out_blobs, &outputs);
        if (ret != 0)
            return ret;
        for (size_t j = 0; j < seg.dst.size(); ++j) {
            const uint64_t offset = ImageBytes(seg.dst[j], dst[j].u32Stride) * n;
            ret = WriteOutput(outputs[j], seg.dst[j], dst[j].u32Stride, dst_views[j]->get() + offset);
            if (ret != 0)
                return ret;
        }
    }
    return 0;
}

} // namespace

extern "C" {

// Validates and maps the caller's buffer, parses the image and builds its network before taking
// the lock, then registers the model by physical address and fills the SDK record.
HI_S32 HI_MPI_SVP_NNIE_LoadModel(const SVP_MEM_INFO_S* pstModelBuf, SVP_NNIE_MODEL_S* pstModel)
{
    if (pstModelBuf == nullptr || pstModel == nullptr)
        return HI_ERR_SVP_NNIE_NULL_PTR;
    // Cleared first, so any failure below leaves a record with a zero base, which no registered
    // model has.
    std::memset(pstModel, 0, sizeof *pstModel);
    if (pstModelBuf->u64PhyAddr == 0 || pstModelBuf->u64VirAddr == 0 || pstModelBuf->u32Size == 0)
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    // The device reads the image through its physical address: the whole
    // u32Size bytes must lie in one block of media memory, and the virtual
    // address must map that memory in this process.
    DeviceView view(pstModelBuf->u64PhyAddr, pstModelBuf->u32Size);
    if (view.get() == nullptr ||
        !sys_vb_internal::MapsMediaMemory(pstModelBuf->u64VirAddr, pstModelBuf->u64PhyAddr, pstModelBuf->u32Size))
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;

    nnie_sim::Image image;
    int ret = nnie_sim::ParseImage(view.get(), pstModelBuf->u32Size, &image);
    if (ret != 0)
        return ret;
    auto model = std::make_shared<LoadedModel>();
    // image.param and image.weights point into view, which unmaps when this function returns; the
    // model keeps only the built network and copies of the parsed fields.
    ret = nnie_sim::LoadNetwork(image.param, image.param_size, image.weights, image.weights_size, &model->net);
    if (ret != 0)
        return ret;
    model->segments = image.segments;
    model->tmp_buf_size = image.tmp_buf_size;
    model->base = *pstModelBuf;

    State& st = GetState();
    std::lock_guard<std::mutex> guard(st.lock);
    // A buffer holds at most one model; loading it again fails here, leaves the registered model
    // untouched and discards the network just built.
    if (st.models.count(pstModelBuf->u64PhyAddr) != 0)
        return HI_ERR_SVP_NNIE_EXIST;
    st.models[pstModelBuf->u64PhyAddr] = model;
    nnie_sim::FillModelRecord(image, pstModel);
    // FindLocked later matches both addresses of this base.
    pstModel->stBase = *pstModelBuf;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SVP_NNIE_UnloadModel(SVP_NNIE_MODEL_S* pstModel)
{
    if (pstModel == nullptr)
        return HI_ERR_SVP_NNIE_NULL_PTR;
    State& st = GetState();
    std::lock_guard<std::mutex> guard(st.lock);
    if (FindLocked(st, pstModel) == nullptr)
        return HI_ERR_SVP_NNIE_UNEXIST;
    // A forward still running holds its own reference to the model.
    st.models.erase(pstModel->stBase.u64PhyAddr);
    return HI_SUCCESS;
}

// Returns each segment's task buffer size as parsed from the image; u32MaxInputNum must be nonzero
// but does not change the sizes, and the array must hold one entry per segment.
HI_S32 HI_MPI_SVP_NNIE_GetTskBufSize(HI_U32 u32MaxInputNum, HI_U32 /*u32MaxBboxNum*/, const SVP_NNIE_MODEL_S* pstModel,
                                     HI_U32 au32TskBufSize[], HI_U32 u32NetSegNum)
{
    if (pstModel == nullptr || au32TskBufSize == nullptr)
        return HI_ERR_SVP_NNIE_NULL_PTR;
    State& st = GetState();
    std::lock_guard<std::mutex> guard(st.lock);
    std::shared_ptr<LoadedModel> model = FindLocked(st, pstModel);
    if (model == nullptr)
        return HI_ERR_SVP_NNIE_UNEXIST;
    if (u32MaxInputNum == 0 || u32NetSegNum != model->segments.size())
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    for (HI_U32 k = 0; k < u32NetSegNum; ++k)
        au32TskBufSize[k] = model->segments[k].task_buf_size;
    return HI_SUCCESS;
}

// Validates everything, then runs the segment synchronously on the caller's thread; the handle it
// returns is already finished, and Query only reports that.
HI_S32 HI_MPI_SVP_NNIE_Forward(SVP_NNIE_HANDLE* phSvpNnieHandle, const SVP_BLOB_S astSrc[],
                               const SVP_NNIE_MODEL_S* pstModel, const SVP_BLOB_S astDst[],
                               const SVP_NNIE_FORWARD_CTRL_S* pstForwardCtrl, HI_BOOL /*bInstant*/)
{
    if (phSvpNnieHandle == nullptr || astSrc == nullptr || pstModel == nullptr || astDst == nullptr ||
        pstForwardCtrl == nullptr)
        return HI_ERR_SVP_NNIE_NULL_PTR;
    const SVP_NNIE_FORWARD_CTRL_S& ctrl = *pstForwardCtrl;
    // The unsigned cast also rejects negative ids.
    if (static_cast<unsigned>(ctrl.enNnieId) >= SVP_NNIE_ID_BUTT)
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;

    State& st = GetState();
    std::shared_ptr<LoadedModel> model;
    {
        std::lock_guard<std::mutex> guard(st.lock);
        // The lock is released right after the lookup; the copied pointer is what keeps the model
        // alive for the rest of the call.
        model = FindLocked(st, pstModel);
    }
    if (model == nullptr)
        return HI_ERR_SVP_NNIE_UNEXIST;
    if (ctrl.u32NetSegId >= model->segments.size())
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    const Segment& seg = model->segments[ctrl.u32NetSegId];
    if (ctrl.u32SrcNum != seg.src.size() || ctrl.u32DstNum != seg.dst.size())
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    if (seg.net_type != SVP_NNIE_NET_TYPE_CNN)
        return HI_ERR_SVP_NNIE_NOT_SUPPORT;
    // The temporary buffer is sized per model, the task buffer per segment.
    int ret = CheckBuffer(ctrl.stTmpBuf, model->tmp_buf_size);
    if (ret == 0)
        ret = CheckBuffer(ctrl.stTskBuf, seg.task_buf_size);
    if (ret != 0)
        return ret;
    // Batch size comes from the first source; all sources must match it, destinations may hold
    // more.
    const uint32_t num = astSrc[0].u32Num;
    for (size_t j = 0; j < seg.src.size(); ++j) {
        if ((ret = CheckBlob(astSrc[j], seg.src[j])) != 0)
            return ret;
        if (astSrc[j].u32Num != num)
            return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
        if (!Runnable(seg.src[j].type, true))
            return HI_ERR_SVP_NNIE_NOT_SUPPORT;
    }
    for (size_t j = 0; j < seg.dst.size(); ++j) {
        if ((ret = CheckBlob(astDst[j], seg.dst[j])) != 0)
            return ret;
        if (astDst[j].u32Num < num)
            return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
        if (!Runnable(seg.dst[j].type, false))
            return HI_ERR_SVP_NNIE_NOT_SUPPORT;
    }
    {
        std::lock_guard<std::mutex> guard(st.lock);
        // Only forwards that pass every check count: with n=3, the third such call returns
        // fail_code without running or issuing a handle, and the hook is then off.
        if (st.fail_countdown != 0 && --st.fail_countdown == 0)
            return st.fail_code;
    }

    // Runs without the lock, so forwards on different threads proceed in parallel.
    ret = RunSegment(*model, seg, astSrc, astDst);
    if (ret != 0)
        return ret;

    std::lock_guard<std::mutex> guard(st.lock);
    ++model->forwards;
    ++st.total_forwards;
    st.last_handle = st.last_handle == INT32_MAX ? 1 : st.last_handle + 1;
    st.running[st.last_handle] = ctrl.enNnieId;
    // A caller that never queries must not grow the table without end; the
    // oldest task is long finished anyway.
    if (st.running.size() > kMaxRunning)
        st.running.erase(st.running.begin());
    *phSvpNnieHandle = st.last_handle;
    return HI_SUCCESS;
}

// Forwards finish before returning, so a query succeeds unless the not_finished hook holds it
// back; bBlock has no effect.
HI_S32 HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_E enNnieId, SVP_NNIE_HANDLE hSvpNnieHandle, HI_BOOL* pbFinish,
                             HI_BOOL /*bBlock*/)
{
    if (pbFinish == nullptr)
        return HI_ERR_SVP_NNIE_NULL_PTR;
    if (static_cast<unsigned>(enNnieId) >= SVP_NNIE_ID_BUTT)
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    State& st = GetState();
    std::lock_guard<std::mutex> guard(st.lock);
    // Only handles from 1 to the last one issued are accepted.
    if (hSvpNnieHandle <= 0 || hSvpNnieHandle > st.last_handle)
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    auto it = st.running.find(hSvpNnieHandle);
    if (it != st.running.end() && it->second != enNnieId)
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM; // the task runs on the other core
    // The hook uses up one count per call and keeps the entry, so a later query still finds it.
    if (st.not_finished != 0) {
        --st.not_finished;
        *pbFinish = HI_FALSE;
        return HI_ERR_SVP_NNIE_QUERY_TIMEOUT;
    }
    // An in-range handle with no entry, such as one already reported or dropped by the cap, is
    // reported finished too.
    if (it != st.running.end())
        st.running.erase(it);
    *pbFinish = HI_TRUE;
    return HI_SUCCESS;
}

} // extern "C"

namespace nnie_testing {

// Successful forwards of a loaded model; 0 once it is unloaded or when the record matches no
// model.
uint64_t ForwardCount(const SVP_NNIE_MODEL_S* model)
{
    State& st = GetState();
    std::lock_guard<std::mutex> guard(st.lock);
    std::shared_ptr<LoadedModel> loaded = FindLocked(st, model);
    return loaded ? loaded->forwards : 0;
}

// Successful forwards of all models, including those since unloaded.
uint64_t TotalForwardCount()
{
    State& st = GetState();
    std::lock_guard<std::mutex> guard(st.lock);
    return st.total_forwards;
}

size_t LoadedModelCount()
{
    State& st = GetState();
    std::lock_guard<std::mutex> guard(st.lock);
    return st.models.size();
}

// The next k queries, of any handle, report not finished.
void QueryNotFinished(unsigned k)
{
    State& st = GetState();
    std::lock_guard<std::mutex> guard(st.lock);
    st.not_finished = k;
}

// n counts forwards that pass validation; 0 turns the hook off.
void FailNthForward(unsigned n, int code)
{
    State& st = GetState();
    std::lock_guard<std::mutex> guard(st.lock);
    st.fail_countdown = n;
    st.fail_code = code;
}

// Clears both fault hooks; forward counts, models and handles are kept.
void ResetNnieFaults()
{
    State& st = GetState();
    std::lock_guard<std::mutex> guard(st.lock);
    st.not_finished = 0;
    st.fail_countdown = 0;
    st.fail_code = 0;
}

} // namespace nnie_testing
