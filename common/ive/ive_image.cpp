/*
 * Allocates and frees IVE images and memory blocks in media memory, and waits for engine tasks.
 * ZvIveCreateImage aligns the stride to 16 and sizes one block by image type through ImageBytes.
 * It allocates the block cached or uncached by flag and points the extra planes into it.
 * ZvIveFreeImage and ZvIveFreeMemInfo free the block and zero the addresses. ZvIveWaitTask polls
 * the engine until a query stops timing out.
 */
#include "ive_image.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "mpi_ive.h"
#include "mpi_sys.h"

// __LINE__ expands where the macro is used, so each message shows the caller's name and the line
// in this file.
#define IVE_PRINT(caller, ...)                              \
    do {                                                    \
        std::printf("[%s]-%d: ", caller, __LINE__);         \
        std::printf(__VA_ARGS__);                           \
    } while (0)

namespace {

// Bytes of an image of `type`; false for a type without a layout.
bool ImageBytes(IVE_IMAGE_TYPE_E type, unsigned stride, unsigned height, unsigned flags, uint64_t* size)
{
    // The product is 64-bit so that large images cannot wrap before the 32-bit size check.
    const uint64_t plane = static_cast<uint64_t>(stride) * height;
    switch (type) {
    case IVE_IMAGE_TYPE_U8C1:
    case IVE_IMAGE_TYPE_S8C1:
        *size = plane;
        return true;
    case IVE_IMAGE_TYPE_YUV420SP:
        // An odd height still needs a chroma row for its last luma row.
        *size = plane + static_cast<uint64_t>(stride) * ((height + 1) / 2);
        return true;
    case IVE_IMAGE_TYPE_YUV422SP:
        *size = plane * 2;
        // The size is set, but the type is refused unless the ZV_IVE_YUV422SP flag is given.
        return (flags & ZV_IVE_YUV422SP) != 0;
    case IVE_IMAGE_TYPE_S16C1:
    case IVE_IMAGE_TYPE_U16C1:
        *size = plane * 2;
        return true;
    case IVE_IMAGE_TYPE_U8C3_PACKAGE:
    case IVE_IMAGE_TYPE_U8C3_PLANAR:
        *size = plane * 3;
        return true;
    case IVE_IMAGE_TYPE_S32C1:
    case IVE_IMAGE_TYPE_U32C1:
        *size = plane * 4;
        return true;
    case IVE_IMAGE_TYPE_S64C1:
    case IVE_IMAGE_TYPE_U64C1:
        *size = plane * 8;
        return true;
    default:
        return false;
    }
}

} // namespace

unsigned int ZvIveCalcStride(unsigned int width, unsigned int align)
{
    // Rounds up to the next multiple: width 100, align 16 gives 112; width 96 stays 96.
    return width + (align - width % align) % align;
}

int ZvIveCreateImage(hiIVE_IMAGE_S* image, IVE_IMAGE_TYPE_E type, unsigned int width, unsigned int height,
                     char const* name, unsigned flags, char const* caller)
{
    if (image == nullptr) {
        IVE_PRINT(caller, "pstImg is null\n");
        return -1;
    }
    // These fields are set before any check, so a failed call leaves the image partly filled.
    image->enType = type;
    image->u32Width = width;
    image->u32Height = height;
    const unsigned int stride = ZvIveCalcStride(width, 16);
    image->au32Stride[0] = stride;
    const uint64_t plane = static_cast<uint64_t>(stride) * height;
    uint64_t size = 0;
    if (!ImageBytes(type, stride, height, flags, &size)) {
        // Returning 0 here would hand back an image without planes.
        IVE_PRINT(caller, "Image type %d cannot be allocated\n", static_cast<int>(type));
        return -1;
    }
    // Zero comes from a zero width or height; sizes above 32 bits cannot be passed to the
    // allocator's HI_U32 length.
    if (size == 0 || size > 0xFFFFFFFFull) {
        IVE_PRINT(caller, "Image size %ux%u cannot be allocated\n", width, height);
        return -1;
    }
    HI_U64 phys = 0;
    void* virt = nullptr;
    const HI_U32 len = static_cast<HI_U32>(size);
    const int ret = (flags & ZV_IVE_CACHED) ? HI_MPI_SYS_MmzAlloc_Cached(&phys, &virt, name, nullptr, len)
                                            : HI_MPI_SYS_MmzAlloc(&phys, &virt, name, nullptr, len);
    if (ret != HI_SUCCESS) {
        IVE_PRINT(caller, "Mmz Alloc fail,Error(%#x)\n", ret);
        // The allocator's own code is returned here, while ZvIveCreateMemInfo returns -1 for the
        // same failure.
        return ret;
    }
    const uint64_t v = reinterpret_cast<uintptr_t>(virt);
    image->au64PhyAddr[0] = phys;
    image->au64VirAddr[0] = v;
    if (type == IVE_IMAGE_TYPE_YUV420SP || type == IVE_IMAGE_TYPE_YUV422SP) {
        // The chroma plane starts right after the luma plane, in the same block.
        image->au64PhyAddr[1] = phys + plane;
        image->au64VirAddr[1] = v + plane;
        image->au32Stride[1] = stride;
    } else if (type == IVE_IMAGE_TYPE_U8C3_PACKAGE || type == IVE_IMAGE_TYPE_U8C3_PLANAR) {
        // Interleaved planes start one byte apart, planar ones one plane apart.
        const uint64_t step = type == IVE_IMAGE_TYPE_U8C3_PACKAGE ? 1 : plane;
        for (int i = 1; i < 3; ++i) {
            // Packed planes 1 and 2 start at +1 and +2 bytes; planar ones start at one and two
            // planes.
            image->au64PhyAddr[i] = phys + step * i;
            image->au64VirAddr[i] = v + step * i;
            image->au32Stride[i] = stride;
        }
    }
    return 0;
}

int ZvIveCreateMemInfo(hiIVE_MEM_INFO_S* mem, unsigned int size, char const* name, char const* caller)
{
    if (mem == nullptr) {
        IVE_PRINT(caller, "pstMemInfo is null\n");
        return -1;
    }
    mem->u32Size = size;
    HI_U64 phys = 0;
    void* virt = nullptr;
    const int ret = HI_MPI_SYS_MmzAlloc(&phys, &virt, name, nullptr, size);
    if (ret != HI_SUCCESS) {
        IVE_PRINT(caller, "Mmz Alloc fail,Error(%#x)\n", ret);
        return -1;
    }
    mem->u64PhyAddr = phys;
    mem->u64VirAddr = reinterpret_cast<uintptr_t>(virt);
    return 0;
}

void ZvIveFreeImage(hiIVE_IMAGE_S* image)
{
    // The image must be non-null. The block is freed only when both plane-0 addresses are set;
    // zeroing them afterwards makes a second call do nothing.
    if (image->au64PhyAddr[0] != 0 && image->au64VirAddr[0] != 0)
        HI_MPI_SYS_MmzFree(image->au64PhyAddr[0], reinterpret_cast<void*>(static_cast<uintptr_t>(image->au64VirAddr[0])));
    // All plane addresses are cleared, since the others point into the same freed block.
    std::memset(image->au64PhyAddr, 0, sizeof image->au64PhyAddr);
    std::memset(image->au64VirAddr, 0, sizeof image->au64VirAddr);
}

void ZvIveFreeMemInfo(hiIVE_MEM_INFO_S* mem)
{
    if (mem->u64PhyAddr != 0 && mem->u64VirAddr != 0)
        HI_MPI_SYS_MmzFree(mem->u64PhyAddr, reinterpret_cast<void*>(static_cast<uintptr_t>(mem->u64VirAddr)));
    mem->u64PhyAddr = 0;
    mem->u64VirAddr = 0;
}

int ZvIveWaitTask(IVE_HANDLE handle)
{
    HI_BOOL finished = HI_FALSE;
    int ret = HI_MPI_IVE_Query(handle, &finished, HI_TRUE);
    // Each query blocks. Only a timeout is retried, every 100 microseconds, and any other code,
    // success included, is returned; the finished flag is not examined.
    while (ret == HI_ERR_IVE_QUERY_TIMEOUT) {
        usleep(100);
        ret = HI_MPI_IVE_Query(handle, &finished, HI_TRUE);
    }
    return ret;
}
