// The scaling engine on the CPU: YVU 4:2:0 semi-planar bilinear scaling
// with pixel-centre alignment from the input's cropped picture to the
// output's, planes found by physical address through the media-memory
// mapping as the engine's DMA would find them. Jobs run when
// they end, so EndJob returning 0 means the output is written.

#include "hi_comm_vgs.h"
#include "mpi_sys.h"
#include "mpi_vgs.h"
#include "vb_vgs_internal.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace {

using vb_vgs_testing::Op;

struct VgsState {
    std::mutex lock;
    std::map<VGS_HANDLE, std::vector<VGS_TASK_ATTR_S>> jobs;
    VGS_HANDLE next = 1;
};

VgsState& State()
{
    static VgsState* state = new VgsState;
    return *state;
}

constexpr int kFracBits = 11;
constexpr int kOne = 1 << kFracBits;

// For each destination index, the two source indices and the weight of the
// second, in kFracBits fixed point, sampling at pixel centres.
struct Taps {
    std::vector<int> i0, i1, w1;
};

Taps MakeTaps(uint32_t src, uint32_t dst)
{
    Taps t;
    t.i0.resize(dst);
    t.i1.resize(dst);
    t.w1.resize(dst);
    const double ratio = static_cast<double>(src) / dst;
    for (uint32_t d = 0; d < dst; ++d) {
        double s = (d + 0.5) * ratio - 0.5;
        if (s < 0)
            s = 0;
        int i = static_cast<int>(s);
        if (i >= static_cast<int>(src) - 1) {
            t.i0[d] = t.i1[d] = static_cast<int>(src) - 1;
            t.w1[d] = 0;
            continue;
        }
        t.i0[d] = i;
        t.i1[d] = i + 1;
        t.w1[d] = static_cast<int>((s - i) * kOne + 0.5);
    }
    return t;
}

// Scales a plane of `comps` interleaved components per sample.
void ScalePlane(const uint8_t* src, uint32_t src_stride, uint32_t sw, uint32_t sh, uint8_t* dst,
                uint32_t dst_stride, uint32_t dw, uint32_t dh, int comps)
{
    const Taps tx = MakeTaps(sw, dw);
    const Taps ty = MakeTaps(sh, dh);
    std::vector<int> row(static_cast<size_t>(dw) * comps);
    for (uint32_t y = 0; y < dh; ++y) {
        const uint8_t* r0 = src + static_cast<size_t>(ty.i0[y]) * src_stride;
        const uint8_t* r1 = src + static_cast<size_t>(ty.i1[y]) * src_stride;
        const int wy = ty.w1[y];
        uint8_t* out = dst + static_cast<size_t>(y) * dst_stride;
        for (uint32_t x = 0; x < dw; ++x) {
            const int wx = tx.w1[x];
            for (int c = 0; c < comps; ++c) {
                const int a = r0[tx.i0[x] * comps + c], b = r0[tx.i1[x] * comps + c];
                const int p = r1[tx.i0[x] * comps + c], q = r1[tx.i1[x] * comps + c];
                const int top = a * kOne + (b - a) * wx;
                const int bottom = p * kOne + (q - p) * wx;
                const int64_t v = static_cast<int64_t>(top) * kOne + static_cast<int64_t>(bottom - top) * wy;
                out[x * comps + c] = static_cast<uint8_t>((v + (int64_t{1} << (2 * kFracBits - 1))) >> (2 * kFracBits));
            }
        }
    }
}

// The picture of a frame: the frame less its crop offsets, which count the
// rows and columns cut at each edge. Chroma is shared by 2x2 pixels, so the
// offsets must be even.
struct Picture {
    uint32_t left = 0, top = 0, width = 0, height = 0;
};

bool CropOf(const VIDEO_FRAME_S& f, Picture* p)
{
    const int l = f.s16OffsetLeft, r = f.s16OffsetRight, t = f.s16OffsetTop, b = f.s16OffsetBottom;
    if (l < 0 || r < 0 || t < 0 || b < 0 || ((l | r | t | b) & 1) != 0)
        return false;
    const int64_t w = int64_t{f.u32Width} - l - r, h = int64_t{f.u32Height} - t - b;
    if (w < VGS_MIN_IMAGE_SIZE || h < VGS_MIN_IMAGE_SIZE)
        return false;
    *p = Picture{static_cast<uint32_t>(l), static_cast<uint32_t>(t), static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    return true;
}

bool FrameValid(const VIDEO_FRAME_S& f)
{
    Picture p;
    return f.enPixelFormat == PIXEL_FORMAT_YVU_SEMIPLANAR_420 && f.u32Width >= VGS_MIN_IMAGE_SIZE &&
           f.u32Height >= VGS_MIN_IMAGE_SIZE && f.u32Width <= VGS_MAX_IMAGE_WIDTH &&
           f.u32Height <= VGS_MAX_IMAGE_HEIGHT && f.u32Stride[0] >= f.u32Width &&
           f.u32Stride[1] >= (f.u32Width + 1) / 2 * 2 && f.u64PhyAddr[0] != 0 && f.u64PhyAddr[1] != 0 &&
           CropOf(f, &p);
}

// Maps the two planes of a frame; false when either range is not media memory.
struct MappedFrame {
    uint8_t* luma = nullptr;
    uint8_t* chroma = nullptr;
    HI_U32 luma_len = 0, chroma_len = 0;

    bool Map(const VIDEO_FRAME_S& f)
    {
        const uint32_t ch = (f.u32Height + 1) / 2;
        luma_len = f.u32Stride[0] * (f.u32Height - 1) + f.u32Width;
        chroma_len = f.u32Stride[1] * (ch - 1) + (f.u32Width + 1) / 2 * 2;
        luma = static_cast<uint8_t*>(HI_MPI_SYS_Mmap(f.u64PhyAddr[0], luma_len));
        chroma = static_cast<uint8_t*>(HI_MPI_SYS_Mmap(f.u64PhyAddr[1], chroma_len));
        return luma != nullptr && chroma != nullptr;
    }
    ~MappedFrame()
    {
        if (luma != nullptr)
            HI_MPI_SYS_Munmap(luma, luma_len);
        if (chroma != nullptr)
            HI_MPI_SYS_Munmap(chroma, chroma_len);
    }
};

// The first luma byte and the first chroma pair of a frame's picture.
uint8_t* LumaAt(const MappedFrame& m, const VIDEO_FRAME_S& f, const Picture& p)
{
    return m.luma + static_cast<size_t>(p.top) * f.u32Stride[0] + p.left;
}

uint8_t* ChromaAt(const MappedFrame& m, const VIDEO_FRAME_S& f, const Picture& p)
{
    return m.chroma + static_cast<size_t>(p.top / 2) * f.u32Stride[1] + p.left;
}

// Scales the input's picture onto the output's picture; what lies outside
// the output's picture is not written.
HI_S32 RunTask(const VGS_TASK_ATTR_S& task)
{
    const VIDEO_FRAME_S& in = task.stImgIn.stVFrame;
    const VIDEO_FRAME_S& out = task.stImgOut.stVFrame;
    Picture pi, po;
    MappedFrame src, dst;
    if (!CropOf(in, &pi) || !CropOf(out, &po) || !src.Map(in) || !dst.Map(out))
        return HI_ERR_VGS_ILLEGAL_PARAM;
    ScalePlane(LumaAt(src, in, pi), in.u32Stride[0], pi.width, pi.height, LumaAt(dst, out, po), out.u32Stride[0],
               po.width, po.height, 1);
    ScalePlane(ChromaAt(src, in, pi), in.u32Stride[1], (pi.width + 1) / 2, (pi.height + 1) / 2,
               ChromaAt(dst, out, po), out.u32Stride[1], (po.width + 1) / 2, (po.height + 1) / 2, 2);
    return HI_SUCCESS;
}

} // namespace

extern "C" {

HI_S32 HI_MPI_VGS_BeginJob(VGS_HANDLE* phHandle)
{
    int fault = 0;
    if (vb_vgs_internal::Enter(Op::BeginJob, &fault))
        return fault;
    if (phHandle == nullptr)
        return HI_ERR_VGS_NULL_PTR;
    VgsState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.jobs.size() >= VGS_MAX_JOBS)
        return HI_ERR_VGS_NOBUF;
    VGS_HANDLE h = s.next;
    while (s.jobs.count(h) != 0 || h <= 0)
        h = h <= 0 ? 1 : h + 1;
    s.next = h + 1;
    s.jobs[h];
    *phHandle = h;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VGS_AddScaleTask(VGS_HANDLE hHandle, const VGS_TASK_ATTR_S* pstTask,
                               VGS_SCLCOEF_MODE_E enScaleCoefMode)
{
    int fault = 0;
    if (vb_vgs_internal::Enter(Op::AddScaleTask, &fault))
        return fault;
    if (pstTask == nullptr)
        return HI_ERR_VGS_NULL_PTR;
    if (enScaleCoefMode < VGS_SCLCOEF_NORMAL || enScaleCoefMode >= VGS_SCLCOEF_BUTT)
        return HI_ERR_VGS_ILLEGAL_PARAM;
    if (!FrameValid(pstTask->stImgIn.stVFrame) || !FrameValid(pstTask->stImgOut.stVFrame))
        return HI_ERR_VGS_ILLEGAL_PARAM;
    VgsState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.jobs.find(hHandle);
    if (it == s.jobs.end())
        return HI_ERR_VGS_UNEXIST;
    if (it->second.size() >= VGS_MAX_TASKS_PER_JOB)
        return HI_ERR_VGS_NOBUF;
    it->second.push_back(*pstTask);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VGS_EndJob(VGS_HANDLE hHandle)
{
    int fault = 0;
    if (vb_vgs_internal::Enter(Op::EndJob, &fault))
        return fault;
    std::vector<VGS_TASK_ATTR_S> tasks;
    {
        VgsState& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        auto it = s.jobs.find(hHandle);
        if (it == s.jobs.end())
            return HI_ERR_VGS_UNEXIST;
        if (it->second.empty())
            return HI_ERR_VGS_NOT_PERM; // a job without tasks stays open to be cancelled
        tasks = it->second;
    }
    // The work runs outside the lock so that the jobs of other channels proceed.
    for (const VGS_TASK_ATTR_S& t : tasks)
        if (HI_S32 code = RunTask(t))
            return code;
    VgsState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.jobs.erase(hHandle);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VGS_CancelJob(VGS_HANDLE hHandle)
{
    int fault = 0;
    if (vb_vgs_internal::Enter(Op::CancelJob, &fault))
        return fault;
    VgsState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.jobs.erase(hHandle) == 1 ? HI_SUCCESS : HI_ERR_VGS_UNEXIST;
}

} // extern "C"

namespace vb_vgs_testing {

size_t OpenJobCount()
{
    VgsState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.jobs.size();
}

} // namespace vb_vgs_testing
