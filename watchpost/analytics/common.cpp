// Conversion of the detector's results into the engine's target table, and
// the IVE allocation helpers.

#include "common.h"

#include <unistd.h>

#include <cstring>

#include "mpi_ive.h"
#include "mpi_sys.h"

namespace {

// Scaled edge of a box: the integer sum first, then the float product,
// truncated; negative products clamp to 0 and the result is kept in 16 bits.
HI_U16 ScaleEdge(int edge, float scale)
{
    const float v = static_cast<float>(edge) * scale;
    if (!(v > 0.0f))
        return 0;
    if (v >= 4294967296.0f)
        return 0xFFFF; // beyond any video size; keeps the conversion defined
    return static_cast<HI_U16>(static_cast<unsigned int>(v));
}

void ScaleBox(int x, int y, int w, int h, float sx, float sy, hiIVE_REGION_S* region)
{
    region->u16Left = ScaleEdge(x, sx);
    region->u16Right = ScaleEdge(x + w, sx);
    region->u16Top = ScaleEdge(y, sy);
    region->u16Bottom = ScaleEdge(y + h, sy);
}

template <typename Result>
void Take(std::vector<Result> const& results, int cls, float sx, float sy, BlobProperty_S* table, unsigned* n)
{
    for (const DetResult& r : results) {
        if (*n >= 100)
            return;
        BlobProperty_S& b = table[(*n)++];
        b.s32TrackId = r.track_id;
        b.s32Confidence = r.score;
        b.s32Class = cls;
        ScaleBox(r.x, r.y, r.w, r.h, sx, sy, &b.stRegion);
        ScaleBox(r.old_box.x, r.old_box.y, r.old_box.w, r.old_box.h, sx, sy, &b.stOldRegion);
    }
}

// Allocates `size` bytes for plane 0 of an image; the caller lays out the
// rest. Messages carry the caller's name.
int AllocatePlanes(hiIVE_IMAGE_S* image, uint64_t size, char const* name, bool cached, char const* caller)
{
    if (size == 0 || size > 0xFFFFFFFFull) {
        std::printf("[%s]-%d: Image size %ux%u cannot be allocated\n", caller, __LINE__, image->u32Width,
                    image->u32Height);
        return -1;
    }
    HI_U64 phys = 0;
    void* virt = nullptr;
    const HI_U32 len = static_cast<HI_U32>(size);
    const int ret = cached ? HI_MPI_SYS_MmzAlloc_Cached(&phys, &virt, name, nullptr, len)
                           : HI_MPI_SYS_MmzAlloc(&phys, &virt, name, nullptr, len);
    if (ret != HI_SUCCESS) {
        std::printf("[%s]-%d: Mmz Alloc fail,Error(%#x)\n", caller, __LINE__, ret);
        return ret;
    }
    image->au64PhyAddr[0] = phys;
    image->au64VirAddr[0] = reinterpret_cast<uintptr_t>(virt);
    return 0;
}

} // namespace

int copy_CNN_results_to_blobBuffer(ImageResult const& result, BlobProperty_S* table, unsigned int* count,
                                   int frameWidth, int frameHeight)
{
    std::memset(table, 0, sizeof(BlobProperty_S) * 100);
    const float sx = static_cast<float>(KIV_SPACE_WIDTH) / static_cast<float>(frameWidth);
    const float sy = static_cast<float>(KIV_SPACE_HEIGHT) / static_cast<float>(frameHeight);
    unsigned n = 0;
    Take(result.persons, KIV_CLASS_PERSON, sx, sy, table, &n);
    Take(result.cars, KIV_CLASS_CAR, sx, sy, table, &n);
    Take(result.bikes, KIV_CLASS_BIKE, sx, sy, table, &n);
    *count = n;
    return 0;
}

unsigned int COMM_IVE_CalcStride(unsigned int width, unsigned int align)
{
    return width + (align - width % align) % align;
}

int COMM_IVE_CreateImage(hiIVE_IMAGE_S* image, IVE_IMAGE_TYPE_E type, unsigned int width, unsigned int height,
                         char const* name)
{
    if (image == nullptr) {
        KIV_PRINT("pstImg is null\n");
        return -1;
    }
    image->enType = type;
    image->u32Width = width;
    image->u32Height = height;
    const unsigned int stride = COMM_IVE_CalcStride(width, 16);
    image->au32Stride[0] = stride;
    const uint64_t plane = static_cast<uint64_t>(stride) * height;
    uint64_t size = 0;
    switch (type) {
    case IVE_IMAGE_TYPE_U8C1:
    case IVE_IMAGE_TYPE_S8C1:
        size = plane;
        break;
    case IVE_IMAGE_TYPE_YUV420SP:
        // An odd height still needs a chroma row for its last luma row.
        size = plane + static_cast<uint64_t>(stride) * ((height + 1) / 2);
        break;
    case IVE_IMAGE_TYPE_S16C1:
    case IVE_IMAGE_TYPE_U16C1:
        size = plane * 2;
        break;
    case IVE_IMAGE_TYPE_U8C3_PACKAGE:
    case IVE_IMAGE_TYPE_U8C3_PLANAR:
        size = plane * 3;
        break;
    case IVE_IMAGE_TYPE_S32C1:
    case IVE_IMAGE_TYPE_U32C1:
        size = plane * 4;
        break;
    case IVE_IMAGE_TYPE_S64C1:
    case IVE_IMAGE_TYPE_U64C1:
        size = plane * 8;
        break;
    default:
        // Returning 0 here would hand back an image without planes.
        KIV_PRINT("Image type %d cannot be allocated\n", static_cast<int>(type));
        return -1;
    }
    if (const int ret = AllocatePlanes(image, size, name, false, __func__))
        return ret;
    const uint64_t phys = image->au64PhyAddr[0], v = image->au64VirAddr[0];
    if (type == IVE_IMAGE_TYPE_YUV420SP) {
        image->au64PhyAddr[1] = phys + plane;
        image->au64VirAddr[1] = v + plane;
        image->au32Stride[1] = stride;
    } else if (type == IVE_IMAGE_TYPE_U8C3_PACKAGE) {
        for (int i = 1; i < 3; ++i) {
            image->au64PhyAddr[i] = phys + i;
            image->au64VirAddr[i] = v + i;
            image->au32Stride[i] = stride;
        }
    } else if (type == IVE_IMAGE_TYPE_U8C3_PLANAR) {
        for (int i = 1; i < 3; ++i) {
            image->au64PhyAddr[i] = phys + plane * i;
            image->au64VirAddr[i] = v + plane * i;
            image->au32Stride[i] = stride;
        }
    }
    return 0;
}

int COMM_IVE_CreateMemInfo(hiIVE_MEM_INFO_S* mem, unsigned int size, char const* name)
{
    if (mem == nullptr) {
        KIV_PRINT("pstMemInfo is null\n");
        return -1;
    }
    mem->u32Size = size;
    HI_U64 phys = 0;
    void* virt = nullptr;
    const int ret = HI_MPI_SYS_MmzAlloc(&phys, &virt, name, nullptr, size);
    if (ret != HI_SUCCESS) {
        KIV_PRINT("Mmz Alloc fail,Error(%#x)\n", ret);
        return -1;
    }
    mem->u64PhyAddr = phys;
    mem->u64VirAddr = reinterpret_cast<uintptr_t>(virt);
    return 0;
}

int COMM_IVE_CreateImageByCached(hiIVE_IMAGE_S* image, IVE_IMAGE_TYPE_E type, unsigned int width,
                                 unsigned int height, char const* name)
{
    if (image == nullptr) {
        KIV_PRINT("pstImg is null\n");
        return -1;
    }
    image->enType = type;
    image->u32Width = width;
    image->u32Height = height;
    image->au32Stride[0] = COMM_IVE_CalcStride(width, 16);
    if (type != IVE_IMAGE_TYPE_U8C1 && type != IVE_IMAGE_TYPE_S8C1) {
        KIV_PRINT("Image type %d cannot be allocated\n", static_cast<int>(type));
        return -1;
    }
    return AllocatePlanes(image, static_cast<uint64_t>(image->au32Stride[0]) * height, name, true, __func__);
}

void COMM_IVE_FreeImage(hiIVE_IMAGE_S* image)
{
    if (image->au64PhyAddr[0] != 0 && image->au64VirAddr[0] != 0)
        HI_MPI_SYS_MmzFree(image->au64PhyAddr[0], reinterpret_cast<void*>(static_cast<uintptr_t>(image->au64VirAddr[0])));
    std::memset(image->au64PhyAddr, 0, sizeof image->au64PhyAddr);
    std::memset(image->au64VirAddr, 0, sizeof image->au64VirAddr);
}

void COMM_IVE_FreeMemInfo(hiIVE_MEM_INFO_S* mem)
{
    if (mem->u64PhyAddr != 0 && mem->u64VirAddr != 0)
        HI_MPI_SYS_MmzFree(mem->u64PhyAddr, reinterpret_cast<void*>(static_cast<uintptr_t>(mem->u64VirAddr)));
    mem->u64PhyAddr = 0;
    mem->u64VirAddr = 0;
}

int COMM_IVE_WaitTask(IVE_HANDLE handle)
{
    HI_BOOL finished = HI_FALSE;
    int ret = HI_MPI_IVE_Query(handle, &finished, HI_TRUE);
    while (ret == HI_ERR_IVE_QUERY_TIMEOUT) {
        usleep(100);
        ret = HI_MPI_IVE_Query(handle, &finished, HI_TRUE);
    }
    return ret;
}
