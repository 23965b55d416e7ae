// Frame scaling through a video buffer block and the scaling engine.

#include "util.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hi_comm_video.h"
#include "ive_image.h"
#include "mpi_ive.h"
#include "mpi_sys.h"
#include "mpi_vb.h"
#include "mpi_vgs.h"

// Prints the calling function and line before the message; the do/while wrapper lets the macro
// stand as one statement after an unbraced if.
#define UTIL_PRINT(...)                                \
    do {                                               \
        std::printf("[%s]-%d: ", __func__, __LINE__);  \
        std::printf(__VA_ARGS__);                      \
    } while (0)

namespace {

// Both the input and the output image of the scale task are tagged with this module.
constexpr MOD_ID_E kFrameModule = 7; // the module the engine's frames are tagged with

} // namespace

int yuv_resize(Img_Frame const& frame, hiIVE_IMAGE_S* image)
{
    VGS_TASK_ATTR_S task;
    // Every task field not set below stays zero.
    std::memset(&task, 0, sizeof task);
    VIDEO_FRAME_S& in = task.stImgIn.stVFrame;
    in.u32Width = frame.u32Width;
    in.u32Height = frame.u32Height;
    // The input is always described as YVU semi-planar 4:2:0, whatever the frame itself carries.
    in.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    for (int i = 0; i < 3; ++i) {
        in.u32Stride[i] = frame.u32Stride[i];
        in.u64PhyAddr[i] = frame.u64PhyAddr[i];
        in.u64VirAddr[i] = frame.u64VirAddr[i];
    }
    in.s16OffsetTop = frame.s16OffsetTop;
    in.s16OffsetBottom = frame.s16OffsetBottom;
    in.s16OffsetLeft = frame.s16OffsetLeft;
    in.s16OffsetRight = frame.s16OffsetRight;
    in.u64PTS = frame.u64PTS;
    task.stImgIn.enModId = kFrameModule;
    // The input's pool is found from the physical address of its first plane.
    task.stImgIn.u32PoolId = HI_MPI_VB_Handle2PoolId(HI_MPI_VB_PhysAddr2Handle(frame.u64PhyAddr[0]));

    // The output row stride is the width rounded up to a multiple of 32, e.g. 300 gives 320 and
    // 416 stays 416. The mask keeps the addition of 31 inside 32 bits.
    const HI_U32 stride = ((image->u32Width & 0x1FFFFFFF) + 31) / 32 * 32;
    // The height is rounded up to even so that the chroma plane has exactly height2 / 2 rows, e.g.
    // 233 gives 234.
    const HI_U32 height2 = (image->u32Height + 1) / 2 * 2;
    // The product is taken in 64 bits, e.g. stride 320 and height 234 give 320 x 234 x 3 / 2 =
    // 112320 bytes for luma plus interleaved VU.
    const uint64_t length = static_cast<uint64_t>(stride) * height2 * 3 / 2;
    // A length beyond 32 bits never reaches GetBlock and takes the same failure path as a refused
    // block.
    const VB_BLK block = length > UINT32_MAX ? VB_INVALID_HANDLE : HI_MPI_VB_GetBlock(VB_INVALID_POOLID, length, nullptr);
    if (block == VB_INVALID_HANDLE) {
        UTIL_PRINT("HI_MPI_VB_GetBlock failed!\n");
        return -1;
    }
    // The length check above guarantees that this narrowing keeps the value.
    const HI_U32 n = static_cast<HI_U32>(length);
    const HI_U64 phys = HI_MPI_VB_Handle2PhysAddr(block);
    VIDEO_FRAME_S& out = task.stImgOut.stVFrame;
    out.u32Width = image->u32Width;
    out.u32Height = image->u32Height;
    out.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    task.stImgOut.enModId = kFrameModule;
    task.stImgOut.u32PoolId = HI_MPI_VB_Handle2PoolId(block);
    // The VU plane starts right after the luma plane, e.g. 320 x 234 = 74880 bytes in.
    const HI_U64 chroma = static_cast<HI_U64>(stride) * height2;
    for (int i = 0; i < 3; ++i) {
        out.u32Stride[i] = stride;
        // Planes 1 and 2 both point at the VU plane.
        out.u64PhyAddr[i] = i == 0 ? phys : phys + chroma;
    }
    // The block is mapped so the CPU can copy the engine's output out of it afterwards.
    uint8_t* mapped = static_cast<uint8_t*>(HI_MPI_SYS_Mmap(phys, n));
    if (mapped == nullptr) {
        HI_MPI_VB_ReleaseBlock(block);
        UTIL_PRINT("HI_MPI_SYS_Mmap failed!\n");
        return -1;
    }
    for (int i = 0; i < 3; ++i)
        out.u64VirAddr[i] = reinterpret_cast<uintptr_t>(mapped) + (i == 0 ? 0 : chroma);

    // Undoes the mapping and the block in that order; every failure from here on goes through it.
    auto release = [&]() {
        HI_MPI_SYS_Munmap(mapped, n);
        HI_MPI_VB_ReleaseBlock(block);
    };
    VGS_HANDLE job = 0;
    int ret = HI_MPI_VGS_BeginJob(&job);
    if (ret != HI_SUCCESS) {
        UTIL_PRINT("HI_MPI_VGS_BeginJob fail,Error(%#x)\n", ret);
        release();
        return ret;
    }
    ret = HI_MPI_VGS_AddScaleTask(job, &task, VGS_SCLCOEF_NORMAL);
    if (ret != HI_SUCCESS) {
        UTIL_PRINT("HI_MPI_VGS_AddScaleTask failed, Error(%#x)\n", ret);
        // A job that was begun but not completed is cancelled before the buffers go.
        HI_MPI_VGS_CancelJob(job);
        release();
        return ret;
    }
    ret = HI_MPI_VGS_EndJob(job);
    if (ret != HI_SUCCESS) {
        HI_MPI_VGS_CancelJob(job);
        UTIL_PRINT("HI_MPI_VGS_EndJob fail,Error(%#x)\n", ret);
        release();
        return ret;
    }

    // Row by row, so destinations whose stride differs from the block's
    // (the analytics image rounds to 16) get every row in its place.
    uint8_t* luma = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(image->au64VirAddr[0]));
    uint8_t* vu = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(image->au64VirAddr[1]));
    const HI_U32 width = image->u32Width;
    const HI_U32 chroma_bytes = (width + 1) / 2 * 2;
    // Copies luma rows of width bytes, then (height + 1) / 2 VU rows of width rounded up to even,
    // e.g. width 301 copies 302 bytes per chroma row.
    for (HI_U32 y = 0; y < image->u32Height; ++y)
        std::memcpy(luma + static_cast<size_t>(y) * image->au32Stride[0], mapped + static_cast<size_t>(y) * stride,
                    width);
    for (HI_U32 y = 0; y < (image->u32Height + 1) / 2; ++y)
        std::memcpy(vu + static_cast<size_t>(y) * image->au32Stride[1],
                    mapped + chroma + static_cast<size_t>(y) * stride, chroma_bytes);

    // The result of the unmap becomes the result of the function. The block is released even when
    // the unmap fails.
    ret = HI_MPI_SYS_Munmap(mapped, n);
    if (ret != HI_SUCCESS)
        UTIL_PRINT("HI_MPI_SYS_Munmap failed, s32Ret:0x%x\n", ret);
    HI_MPI_VB_ReleaseBlock(block);
    return ret;
}

// Lays a three-plane U8C3 image over the blob's memory, each plane stride x height bytes after the
// previous one, e.g. stride 416 and height 416 put the planes at 0, 173056 and 346112.
int yuv_to_rgb(hiIVE_IMAGE_S* image, hiSVP_BLOB_S* blob)
{
    IVE_IMAGE_S dst;
    std::memset(&dst, 0, sizeof dst);
    dst.enType = IVE_IMAGE_TYPE_U8C3_PLANAR;
    dst.u32Width = blob->unShape.stWhc.u32Width;
    dst.u32Height = blob->unShape.stWhc.u32Height;
    const HI_U64 plane = static_cast<HI_U64>(blob->u32Stride) * dst.u32Height;
    for (int i = 0; i < 3; ++i) {
        dst.au32Stride[i] = blob->u32Stride;
        dst.au64PhyAddr[i] = blob->u64PhyAddr + i * plane;
        dst.au64VirAddr[i] = blob->u64VirAddr + i * plane;
    }
    IVE_CSC_CTRL_S ctrl;
    ctrl.enMode = IVE_CSC_MODE_PIC_BT601_YUV2RGB;
    return TRANSFER_CSC(image, &dst, &ctrl);
}

int TRANSFER_CSC(hiIVE_IMAGE_S* src, hiIVE_IMAGE_S* dst, hiIVE_CSC_CTRL_S* ctrl)
{
    IVE_HANDLE handle = 0;
    // A refused task has no handle to wait for: its refusal is the result.
    const HI_S32 ret = HI_MPI_IVE_CSC(&handle, src, dst, ctrl, HI_TRUE);
    if (ret != HI_SUCCESS)
        return ret;
    // On success the outcome is whatever the wait reports for this handle.
    return ZvIveWaitTask(handle);
}

namespace {

// Writes `n` bytes to "<prefix>_<a>_<b>_<c>.<extension>"; 0, or -1 when
// the name does not fit or the file cannot be written whole.
int WriteDump(const uint8_t* data, size_t n, const char* prefix, unsigned a, unsigned b, unsigned c,
              const char* extension)
{
    char path[256];
    const int len = std::snprintf(path, sizeof path, "%s_%u_%u_%u.%s", prefix, a, b, c, extension);
    // A length of at least the buffer size means the name was truncated, so nothing is written.
    if (len < 0 || static_cast<size_t>(len) >= sizeof path)
        return -1;
    // The file is created or truncated.
    FILE* file = std::fopen(path, "wb+");
    if (file == nullptr)
        return -1;
    const bool whole = std::fwrite(data, 1, n, file) == n;
    // The close is checked as well as the write, because buffered bytes can still fail to reach
    // the file at close. The result is 0 only if both succeed.
    return std::fclose(file) == 0 && whole ? 0 : -1;
}

} // namespace

int save_blobToFile2(char* prefix, hiSVP_BLOB_S* blob, int)
{
    if (prefix == nullptr || blob == nullptr || blob->u64VirAddr == 0)
        return -1;
    const auto& s = blob->unShape.stWhc;
    return WriteDump(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(blob->u64VirAddr)),
                     static_cast<size_t>(blob->u32Stride) * s.u32Height * s.u32Chn, prefix, s.u32Width, s.u32Height,
                     blob->u32Stride, "rgb");
}

int save_yuv_to_file(char* prefix, Img_Frame const& frame)
{
    const uint64_t n = static_cast<uint64_t>(frame.u32Width) * frame.u32Height * 3 / 2;
    // Zero bytes and lengths beyond 32 bits are refused, since the mapping length is 32-bit.
    if (prefix == nullptr || n == 0 || n > UINT32_MAX)
        return -1;
    const HI_U32 length = static_cast<HI_U32>(n);
    auto* mapped = static_cast<uint8_t*>(HI_MPI_SYS_Mmap(frame.u64PhyAddr[0], length));
    if (mapped == nullptr)
        return -1;
    const int ret = WriteDump(mapped, length, prefix, frame.u32Width, frame.u32Height, frame.u32Stride[0], "yuv");
    // The mapping is undone whatever the write returned.
    HI_MPI_SYS_Munmap(mapped, length);
    return ret;
}
