/*
 * Media-platform helpers for frames: they size YVU 4:2:0 buffers, blank rectangles in a frame's
 * luma plane through a temporary mapping, and scale a frame into an IVE YUV420SP picture. The
 * scaling runs through a scaling job into a temporary buffer block, and the image engine then
 * copies each plane into the picture. Scene-change detection builds on that. SCENE_CHANGE_Init
 * creates the picture, a previous-luma image and the correlation memory; each SCENE_CHANGE_PROCESS
 * scales the frame and correlates its luma with the stored one, then stores it;
 * SCENE_CHANGE_Release frees them all.
 */
#include "frame_tools.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ive_image.h"
#include "mpi_ive.h"
#include "mpi_sys.h"
#include "mpi_vb.h"
#include "mpi_vgs.h"
#include "nnie_face_detector.h"

// The do-while makes the two prints one statement, so the macro is safe in an unbraced if.
#define TOOL_PRINT(...)                                    \
    do {                                                   \
        std::printf("[%s]-%d: ", __func__, __LINE__);      \
        std::printf(__VA_ARGS__);                          \
    } while (0)

namespace {

// The correlation memory is created with sizeof this struct, and SCENE_CHANGE_PROCESS reads it
// through a pointer of this type.
static_assert(sizeof(IVE_NCC_DST_MEM_S) == 32, "the correlation sums fill a 32-byte memory");

// Row alignment of the scaling engine's output blocks.
constexpr HI_U32 kBlockAlign = 32;
// Module id set on both the input and the output of the scaling task.
constexpr MOD_ID_E kFrameModule = 7;

// Turns the platform's 64-bit address fields into pointers through uintptr_t.
template <typename T>
T* Virt(HI_U64 address)
{
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// A byte copy between two runs of media memory on the image engine, waited for.
int DmaCopy(HI_U64 src_phys, HI_U32 src_stride, HI_U64 dst_phys, HI_U32 dst_stride, HI_U32 width, HI_U32 height,
            const char* caller)
{
    // Direct-copy mode with width x height bytes at each stride. The first failing code is
    // returned, and `caller` names the function in the log.
    IVE_DATA_S src = {src_phys, 0, src_stride, width, height, 0};
    IVE_DST_DATA_S dst = {dst_phys, 0, dst_stride, width, height, 0};
    IVE_DMA_CTRL_S ctrl = {};
    ctrl.enMode = IVE_DMA_MODE_DIRECT_COPY;
    IVE_HANDLE handle = 0;
    int ret = HI_MPI_IVE_DMA(&handle, &src, &dst, &ctrl, HI_TRUE);
    if (ret != HI_SUCCESS) {
        std::printf("[%s]-%d: HI_MPI_IVE_DMA fail,Error(%#x)\n", caller, __LINE__, ret);
        return ret;
    }
    ret = ZvIveWaitTask(handle);
    if (ret != HI_SUCCESS)
        std::printf("[%s]-%d: HI_MPI_IVE_Query fail,Error(%#x)\n", caller, __LINE__, ret);
    return ret;
}

// The frame's luma plane, mapped for writing; null when the frame has none.
class MappedLuma {
public:
    // Refuses a frame with no size, a stride below the width, or a luma plane (stride x height)
    // over 32 bits; a failed mmap also leaves ok() false.
    explicit MappedLuma(const Img_Frame* frame)
    {
        if (frame == nullptr || frame->u32Width == 0 || frame->u32Height == 0 ||
            frame->u32Stride[0] < frame->u32Width)
            return;
        const uint64_t len = uint64_t(frame->u32Stride[0]) * frame->u32Height;
        if (len > UINT32_MAX)
            return;
        len_ = HI_U32(len);
        data_ = static_cast<uint8_t*>(HI_MPI_SYS_Mmap(frame->u64PhyAddr[0], len_));
        width_ = int(frame->u32Width);
        height_ = int(frame->u32Height);
        stride_ = frame->u32Stride[0];
    }
    // Unmaps only what was mapped, so a failed constructor needs no cleanup.
    ~MappedLuma()
    {
        if (data_ == nullptr)
            return;
        const int ret = HI_MPI_SYS_Munmap(data_, len_);
        if (ret != HI_SUCCESS)
            std::printf("HI_MPI_SYS_Munmap failed, s32Ret:0x%x\n", ret);
    }
    MappedLuma(const MappedLuma&) = delete;
    MappedLuma& operator=(const MappedLuma&) = delete;

    bool ok() const { return data_ != nullptr; }

    // Rectangles are clipped: a landmark near the border or a box from
    // another frame size must not write outside the plane.
    void Blank(int x, int y, int w, int h)
    {
        // The sums are taken in 64 bits so x + w cannot overflow. For x = -1, w = 3 this gives
        // columns 0..1; a rectangle wholly outside the plane writes nothing.
        const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
        const int64_t x1 = std::min<int64_t>(int64_t(x) + w, width_);
        const int64_t y1 = std::min<int64_t>(int64_t(y) + h, height_);
        if (x1 <= x0)
            return;
        for (int64_t row = y0; row < y1; ++row)
            std::memset(data_ + size_t(row) * stride_ + size_t(x0), 0, size_t(x1 - x0));
    }

private:
    uint8_t* data_ = nullptr;
    HI_U32 len_ = 0;
    HI_U32 stride_ = 0;
    int width_ = 0;
    int height_ = 0;
};

} // namespace

int COMM_IVE_CreateImage(hiIVE_IMAGE_S* image, IVE_IMAGE_TYPE_E type, unsigned int width, unsigned int height)
{
    return ZvIveCreateImage(image, type, width, height, nullptr, ZV_IVE_YUV422SP, __func__);
}

int COMM_IVE_CreateMemInfo(hiIVE_MEM_INFO_S* mem, unsigned int size)
{
    return ZvIveCreateMemInfo(mem, size, nullptr, __func__);
}

// Only YVU420SP is sized; other formats give 0. Rows are rounded up to `align` (16 when 0) and the
// height to even, then halved chroma is added. For 100x75 at align 32: 128 x 76 x 3 / 2 = 14592.
HI_U64 GetPicBufferSize(HI_U32 width, HI_U32 height, PIXEL_FORMAT_E format, HI_U32 align)
{
    if (format != PIXEL_FORMAT_YVU_SEMIPLANAR_420)
        return 0;
    if (align == 0)
        align = 16;
    const HI_U64 stride = (HI_U64(width) + align - 1) / align * align;
    const HI_U64 rows = (HI_U64(height) + 1) / 2 * 2;
    return stride * rows * 3 / 2;
}

// Returns -1 when the luma plane cannot be mapped, 0 otherwise.
int BlankLumaRect(const Img_Frame* frame, int x, int y, int w, int h)
{
    MappedLuma luma(frame);
    if (!luma.ok())
        return -1;
    luma.Blank(x, y, w, h);
    return 0;
}

int BlankLandmarks(const Img_Frame* frame, const std::list<FaceResult>& faces)
{
    MappedLuma luma(frame);
    if (!luma.ok())
        return -1;
    // Blanks a 3x3 square centred on each of the five landmarks of every face.
    for (const FaceResult& face : faces) {
        for (int k = 0; k < 5; ++k)
            luma.Blank(face.landmarks[k][0] - 1, face.landmarks[k][1] - 1, 3, 3);
    }
    return 0;
}

// The picture must be a created YUV420SP image with both planes and strides wide enough for its
// width. The chroma stride has to hold the width rounded up to even, since V and U come in pairs.
int frame_resize_to_yuv(const Img_Frame* frame, hiIVE_IMAGE_S* picture)
{
    if (frame == nullptr || picture == nullptr || picture->enType != IVE_IMAGE_TYPE_YUV420SP ||
        picture->au64PhyAddr[0] == 0 || picture->au64PhyAddr[1] == 0 || picture->u32Width == 0 ||
        picture->u32Height == 0 || picture->au32Stride[0] < picture->u32Width ||
        picture->au32Stride[1] < (picture->u32Width + 1) / 2 * 2)
        return -1;
    const HI_U32 width = picture->u32Width, height = picture->u32Height;
    const HI_U64 length = GetPicBufferSize(width, height, PIXEL_FORMAT_YVU_SEMIPLANAR_420, kBlockAlign);
    // A length over 32 bits is treated as a failed allocation, so the later HI_U32 cast keeps the
    // full length.
    const VB_BLK block = length > UINT32_MAX ? VB_INVALID_HANDLE : HI_MPI_VB_GetBlock(VB_INVALID_POOLID, length, nullptr);
    if (block == VB_INVALID_HANDLE) {
        TOOL_PRINT("HI_MPI_VB_GetBlock failed!\n");
        return -1;
    }
    const HI_U32 n = HI_U32(length);
    const HI_U32 stride = (width + kBlockAlign - 1) / kBlockAlign * kBlockAlign;
    // Chroma starts after stride x even-height luma rows, as GetPicBufferSize lays it out: 100x75
    // puts it at 128 x 76 = 9728 of 14592.
    const HI_U64 chroma = HI_U64(stride) * ((height + 1) / 2 * 2);
    const HI_U64 phys = HI_MPI_VB_Handle2PhysAddr(block);
    void* mapped = HI_MPI_SYS_Mmap(phys, n);
    if (mapped == nullptr) {
        HI_MPI_VB_ReleaseBlock(block);
        TOOL_PRINT("HI_MPI_SYS_Mmap failed!\n");
        return -1;
    }

    VGS_TASK_ATTR_S task;
    std::memset(&task, 0, sizeof task);
    FrameToVideoFrame(frame, &task.stImgIn);
    task.stImgIn.stVFrame.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420; // every frame is taken as such
    task.stImgIn.enModId = kFrameModule;
    // The input's pool is found from the frame's own luma address.
    task.stImgIn.u32PoolId = HI_MPI_VB_Handle2PoolId(HI_MPI_VB_PhysAddr2Handle(frame->u64PhyAddr[0]));
    VIDEO_FRAME_S& out = task.stImgOut.stVFrame;
    out.u32Width = width;
    out.u32Height = height;
    out.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    // Planes 1 and 2 point at the same interleaved VU plane.
    for (int i = 0; i < 3; ++i) {
        out.u32Stride[i] = stride;
        out.u64PhyAddr[i] = phys + (i == 0 ? 0 : chroma);
        out.u64VirAddr[i] = reinterpret_cast<uintptr_t>(mapped) + (i == 0 ? 0 : chroma);
    }
    task.stImgOut.enModId = kFrameModule;
    task.stImgOut.u32PoolId = HI_MPI_VB_Handle2PoolId(block);

    VGS_HANDLE job = 0;
    // Each step runs only if the one before succeeded. Once a job has begun, a failure cancels it,
    // and the copies happen only after EndJob succeeds.
    int ret = HI_MPI_VGS_BeginJob(&job);
    if (ret != HI_SUCCESS) {
        TOOL_PRINT("HI_MPI_VGS_BeginJob fail,Error(%#x)\n", ret);
    } else if ((ret = HI_MPI_VGS_AddScaleTask(job, &task, VGS_SCLCOEF_NORMAL)) != HI_SUCCESS) {
        TOOL_PRINT("HI_MPI_VGS_AddScaleTask failed, Error(%#x)\n", ret);
        HI_MPI_VGS_CancelJob(job);
    } else if ((ret = HI_MPI_VGS_EndJob(job)) != HI_SUCCESS) {
        HI_MPI_VGS_CancelJob(job);
        TOOL_PRINT("HI_MPI_VGS_EndJob fail,Error(%#x)\n", ret);
    } else {
        // Plane by plane: the block's rows are 32-byte aligned, the picture's 16.
        ret = DmaCopy(phys, stride, picture->au64PhyAddr[0], picture->au32Stride[0], width, height, __func__);
        if (ret == HI_SUCCESS)
            ret = DmaCopy(phys + chroma, stride, picture->au64PhyAddr[1], picture->au32Stride[1],
                          (width + 1) / 2 * 2, (height + 1) / 2, __func__);
    }
    // Runs on every path after the mapping. A scaling or copy error is reported before an unmap
    // error.
    const int unmapped = HI_MPI_SYS_Munmap(mapped, n);
    if (unmapped != HI_SUCCESS)
        TOOL_PRINT("HI_MPI_SYS_Munmap failed, s32Ret:0x%x\n", unmapped);
    HI_MPI_VB_ReleaseBlock(block);
    return ret != HI_SUCCESS ? ret : unmapped;
}

// ctx is zeroed first, so Release can be called on a partly built context.
int SCENE_CHANGE_Init(SCENE_CHANGE_CTX_S* ctx, unsigned int width, unsigned int height)
{
    if (ctx == nullptr)
        return -1;
    std::memset(ctx, 0, sizeof *ctx);
    ctx->pool = VB_INVALID_POOLID;
    VB_POOL_CONFIG_S config;
    std::memset(&config, 0, sizeof config);
    config.u64BlkSize = GetPicBufferSize(width, height, PIXEL_FORMAT_YVU_SEMIPLANAR_420, kBlockAlign);
    // Blocks of the size one scaled picture needs.
    config.u32BlkCnt = SCENE_CHANGE_POOL_BLOCKS;
    ctx->pool = HI_MPI_VB_CreatePool(&config);
    if (ctx->pool == VB_INVALID_POOLID) {
        TOOL_PRINT("HI_MPI_VB_CreatePool failed!\n");
        return -1;
    }
    std::printf("[Pool]create vb pool %u, size:%llu\n", ctx->pool, static_cast<unsigned long long>(config.u64BlkSize));
    int ret = COMM_IVE_CreateImage(&ctx->picture, IVE_IMAGE_TYPE_YUV420SP, width, height);
    // The three resources are created in order, and each one after the first only when the ones
    // before succeeded.
    if (ret == 0) {
        ret = COMM_IVE_CreateImage(&ctx->prev_luma, IVE_IMAGE_TYPE_U8C1, width, height);
        if (ret != 0)
            TOOL_PRINT("COMM_IVE_CreateImage fail\n");
    } else {
        TOOL_PRINT("COMM_IVE_CreateImage fail\n");
    }
    if (ret == 0) {
        ret = COMM_IVE_CreateMemInfo(&ctx->ncc, sizeof(IVE_NCC_DST_MEM_S));
        if (ret != 0)
            TOOL_PRINT("COMM_IVE_CreateMemInfo fail\n");
        else
            std::memset(Virt<void>(ctx->ncc.u64VirAddr), 0, ctx->ncc.u32Size);
    }
    // The pool is given back in every case: nothing here takes its blocks.
    const HI_S32 destroyed = HI_MPI_VB_DestroyPool(ctx->pool);
    if (destroyed != HI_SUCCESS)
        TOOL_PRINT("HI_MPI_VB_DestroyPool %d fail!\n", ctx->pool);
    else
        ctx->pool = VB_INVALID_POOLID;
    if (ret != 0)
        SCENE_CHANGE_Release(ctx);
    return ret;
}

// Needs a context from a successful SCENE_CHANGE_Init. score and changed are reset first, so a
// failure leaves them at 0.
int SCENE_CHANGE_PROCESS(SCENE_CHANGE_CTX_S* ctx, const Img_Frame* frame)
{
    if (ctx == nullptr || ctx->picture.au64PhyAddr[0] == 0 || ctx->prev_luma.au64PhyAddr[0] == 0 ||
        ctx->ncc.u64PhyAddr == 0)
        return -1;
    ctx->score = 0;
    ctx->changed = 0;
    int ret = frame_resize_to_yuv(frame, &ctx->picture);
    if (ret != HI_SUCCESS)
        return ret;
    // A single-channel view of the picture's luma plane, sharing its memory.
    IVE_SRC_IMAGE_S luma = ctx->picture;
    luma.enType = IVE_IMAGE_TYPE_U8C1;
    luma.au64PhyAddr[1] = luma.au64VirAddr[1] = 0;
    luma.au32Stride[1] = 0;
    // The correlation runs only when run_count is non-zero; otherwise the frame's luma is only
    // stored.
    if (ctx->run_count != 0) {
        IVE_HANDLE handle = 0;
        ret = HI_MPI_IVE_NCC(&handle, &luma, &ctx->prev_luma, &ctx->ncc, HI_TRUE);
        if (ret != HI_SUCCESS) {
            TOOL_PRINT("HI_MPI_IVE_NCC fail,Error(%#x)\n", ret);
            return ret;
        }
        ret = ZvIveWaitTask(handle);
        if (ret != HI_SUCCESS) {
            TOOL_PRINT("HI_MPI_IVE_Query fail,Error(%#x)\n", ret);
            return ret;
        }
        const IVE_NCC_DST_MEM_S* sums = Virt<IVE_NCC_DST_MEM_S>(ctx->ncc.u64VirAddr);
        // Each sum's square root is taken separately. Identical frames give correlation 1 and
        // score 0. A numerator of 0.9 times the denominator gives a score of 0.1, which sets
        // changed if it reaches SCENE_CHANGE_THRESHOLD.
        const double denominator = std::sqrt(double(sums->u64QuadSum1)) * std::sqrt(double(sums->u64QuadSum2));
        // Two black frames are alike; a black frame and any other are not.
        const double correlation = denominator > 0 ? double(sums->u64Numerator) / denominator
                                                   : (sums->u64QuadSum1 == sums->u64QuadSum2 ? 1.0 : 0.0);
        ctx->score = float(1.0 - correlation);
        ctx->changed = ctx->score >= SCENE_CHANGE_THRESHOLD ? 1 : 0;
    }
    // Stores this frame's luma for the next call; an earlier error returns before this, keeping
    // the older frame.
    return DmaCopy(luma.au64PhyAddr[0], luma.au32Stride[0], ctx->prev_luma.au64PhyAddr[0],
                   ctx->prev_luma.au32Stride[0], luma.u32Width, luma.u32Height, __func__);
}

// Frees the images and the correlation memory. The pool is destroyed only if Init could not
// destroy it, and its handle is then marked invalid so it is not destroyed twice.
void SCENE_CHANGE_Release(SCENE_CHANGE_CTX_S* ctx)
{
    if (ctx == nullptr)
        return;
    ZvIveFreeImage(&ctx->picture);
    ZvIveFreeImage(&ctx->prev_luma);
    ZvIveFreeMemInfo(&ctx->ncc);
    if (ctx->pool != VB_INVALID_POOLID) {
        if (HI_MPI_VB_DestroyPool(ctx->pool) != HI_SUCCESS)
            TOOL_PRINT("HI_MPI_VB_DestroyPool %d fail!\n", ctx->pool);
        else
            ctx->pool = VB_INVALID_POOLID;
    }
}
