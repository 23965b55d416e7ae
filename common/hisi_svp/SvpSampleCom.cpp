/*
 * Wraps media-memory allocation (cached and uncached), cache flushing and freeing, sizes and
 * allocates SVP blobs, checks that a two-plane frame's planes lie in mapped media memory, opens
 * only regular files, fills blobs from a list of image paths and prints detection boxes. A blob is
 * sized and allocated by SvpSampleMallocBlob or SvpSampleMallocRPNBlob.
 * SvpSampleImgReadFromImglist then fills it using the stride, count and shape stored there, and
 * SvpSampleFreeBlob releases it. Freeing skips zero addresses, and SvpSampleFreeBlob zeroes the
 * blob, so a second free of the same blob does nothing.
 */
#include "SvpSampleCom.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mpi_sys.h"

namespace {

// Tag passed to every SVP_SAMPLE_REPORT in this file.
const char kReportPath[] = "common/hisi_svp/SvpSampleCom";

// 64-bit alignment for sizes that may exceed 32 bits before they are checked.
uint64_t Align64(uint64_t size, uint64_t align)
{
    // Rounds up to a multiple of align, which must be non-zero: size 10, align 16 gives 10 + 6 =
    // 16, and size 32 gives 32 + 0.
    return size + (align - size % align) % align;
}

// Whether `bytes` at (phys, virt) are media memory mapped in this process
// at virt: the first byte maps phys and the last maps phys + bytes - 1. Media
// memory is physically and a mapping virtually contiguous, so the plane lies
// inside that memory, whichever mapping (the block's own, HI_MPI_SYS_Mmap or
// the host's) virt belongs to.
bool PlaneMapped(HI_U64 phys, HI_U64 virt, uint64_t bytes)
{
    if (phys == 0 || virt == 0 || bytes == 0)
        return false;
    // Keeps virt inside a pointer and keeps both virt + bytes - 1 and phys + bytes - 1 from
    // wrapping before they are computed below.
    if (virt > UINTPTR_MAX || bytes - 1 > UINTPTR_MAX - virt || bytes - 1 > UINT64_MAX - phys)
        return false;
    SYS_VIRMEM_INFO_S first = {}, last = {};
    // Both lookups must succeed, and each end must map exactly its physical offset; a plane that
    // crosses into other memory fails at the last byte.
    return HI_MPI_SYS_GetVirMemInfo(reinterpret_cast<const void*>(static_cast<uintptr_t>(virt)), &first) ==
               HI_SUCCESS &&
           first.u64PhyAddr == phys &&
           HI_MPI_SYS_GetVirMemInfo(reinterpret_cast<const void*>(static_cast<uintptr_t>(virt + bytes - 1)), &last) ==
               HI_SUCCESS &&
           last.u64PhyAddr == phys + bytes - 1;
}

} // namespace

unsigned SvpSampleAlign(unsigned size, unsigned align)
{
    // The same rounding as Align64 in 32 bits; align must be non-zero because it is the divisor.
    return size + (align - size % align) % align;
}

bool SvpSampleFrameFits(const Img_Frame* frame, HI_U64 room)
{
    if (frame == nullptr)
        return false;
    // Rounds the width up to a multiple of 16. Width 100, height 50 gives stride 112 and needs 112
    // * 50 * 3 = 16800 bytes of room.
    const HI_U64 stride = (HI_U64(frame->u32Width) + 15) / 16 * 16;
    return stride * frame->u32Height * 3 <= room; // 36 bits at most: no overflow
}

bool SvpSampleFrameReadable(const Img_Frame* frame, HI_U64 room)
{
    if (!SvpSampleFrameFits(frame, room))
        return false;
    const HI_U32 w = frame->u32Width, h = frame->u32Height;
    // The second plane has h / 2 rows, so odd sizes are refused. Each stride must hold a full row
    // of width bytes.
    if (w == 0 || h == 0 || w % 2 != 0 || h % 2 != 0 || frame->u32Stride[0] < w || frame->u32Stride[1] < w)
        return false;
    // The first plane spans stride[0] * h bytes and the second stride[1] * (h / 2); for h = 480
    // the second plane covers 240 rows.
    return PlaneMapped(frame->u64PhyAddr[0], frame->u64VirAddr[0], uint64_t(frame->u32Stride[0]) * h) &&
           PlaneMapped(frame->u64PhyAddr[1], frame->u64VirAddr[1], uint64_t(frame->u32Stride[1]) * (h / 2));
}

int SvpSampleMalloc(const char* name, const char* zone, HI_U64* phys, void** virt, unsigned size)
{
    // A null name falls back to a default; zone is passed through unchanged.
    return HI_MPI_SYS_MmzAlloc(phys, virt, name ? name : "ai_mem0", zone, size);
}

int SvpSampleMallocMem(const char* name, const char* zone, unsigned size, hiSVP_MEM_INFO_S* mem)
{
    void* virt = nullptr;
    int ret = HI_MPI_SYS_MmzAlloc(&mem->u64PhyAddr, &virt, name ? name : "ai_mem1", zone, size);
    // mem is written whatever ret is, so the caller must check ret before using the address.
    mem->u64VirAddr = reinterpret_cast<uintptr_t>(virt);
    mem->u32Size = size;
    return ret;
}

int SvpSampleMalloc_Cached(const char* name, const char* zone, HI_U64* phys, void** virt, unsigned size)
{
    return HI_MPI_SYS_MmzAlloc_Cached(phys, virt, name ? name : "ai_mem_cached", zone, size);
}

int SvpSampleMallocMemCached(const char* name, const char* zone, unsigned size, hiSVP_MEM_INFO_S* mem)
{
    void* virt = nullptr;
    int ret = HI_MPI_SYS_MmzAlloc_Cached(&mem->u64PhyAddr, &virt, name ? name : "ai_mem_cached", zone, size);
    mem->u64VirAddr = reinterpret_cast<uintptr_t>(virt);
    mem->u32Size = size;
    return ret;
}

int SvpSampleFlushCache(HI_U64 phys, void* virt, unsigned size)
{
    return HI_MPI_SYS_MmzFlushCache(phys, virt, size);
}

int SvpSampleFlushMemCache(hiSVP_MEM_INFO_S* mem, unsigned size)
{
    return HI_MPI_SYS_MmzFlushCache(mem->u64PhyAddr, reinterpret_cast<void*>(static_cast<uintptr_t>(mem->u64VirAddr)),
                                    size);
}

void SvpSampleFree(HI_U64 phys, void* virt)
{
    // Zero addresses make this a no-op, which lets a zeroed or already freed blob pass through
    // SvpSampleFreeBlob.
    if (phys != 0 && virt != nullptr)
        HI_MPI_SYS_MmzFree(phys, virt);
}

void SvpSampleMemFree(hiSVP_MEM_INFO_S* mem)
{
    SvpSampleFree(mem->u64PhyAddr, reinterpret_cast<void*>(static_cast<uintptr_t>(mem->u64VirAddr)));
}

FILE* SvpSampleOpenRegularFile(const char* path)
{
    // Opened without waiting and checked before any read: a FIFO in a
    // file's place would block the open for ever, and other kinds hold no
    // file's bytes.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    FILE* file = nullptr;
    // O_NONBLOCK is cleared once the file is known to be regular, so later reads wait normally.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
        file = fdopen(fd, "rb");
    if (file == nullptr) {
        // close may overwrite errno, so the failure's errno is restored for the caller.
        const int err = errno;
        close(fd);
        errno = err;
    }
    return file;
}

FILE* SvpSampleOpenFile(const char* path, const char* /*mode*/)
{
    // Gives a missing path its own message; EINVAL from SvpSampleOpenRegularFile marks a path that
    // exists but is not a regular file.
    if (access(path, F_OK) != 0) {
        std::printf("---file,%s, not exist.", path);
        return nullptr;
    }
    FILE* file = SvpSampleOpenRegularFile(path);
    if (file == nullptr) {
        int err = errno;
        if (err == EINVAL) {
            std::printf("---read file:%s is not a regular file.\n", path);
            return nullptr;
        }
        std::printf("---read file:%s. at line:%d\n", path, __LINE__);
        std::printf("---error mesg:%s", std::strerror(err));
        return nullptr;
    }
    return file;
}

void SvpSampleCloseFile(FILE* file)
{
    if (file != nullptr)
        std::fclose(file);
}

int SvpSampleMallocBlob(hiSVP_BLOB_S* blob, unsigned type, unsigned num, unsigned chn, unsigned width,
                        unsigned height, unsigned align, _LSTMRunTimeCtx* ctx)
{
    if (num == 0) {
        SVP_SAMPLE_REPORT(kReportPath, "u32Num(%d) must be greater than 0", num);
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    }
    if (width == 0) {
        SVP_SAMPLE_REPORT(kReportPath, "u32Width(%d) must be greater than 0", width);
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    }
    if (height == 0) {
        SVP_SAMPLE_REPORT(kReportPath, "u32Height(%d) must be greater than 0", height);
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    }
    if (align == 0)
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM; // the alignment divides

    // Type and count are written before the size checks, so a refused blob is left partly filled.
    blob->enType = type;
    blob->u32Num = num;

    // Sizes in 64 bits: the 32-bit products wrap for large shapes and would
    // under-allocate. A blob whose size does not fit 32 bits is refused.
    uint64_t stride = 0;
    uint64_t bytes = 0;
    switch (type) {
    case SVP_BLOB_TYPE_S32:
    case SVP_BLOB_TYPE_U8:
        if (chn == 0) {
            SVP_SAMPLE_REPORT(kReportPath, "u32Chn(%d) must be greater than 0", chn);
            return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
        }
        // Example: U8, width 100, align 16 gives stride 112. With num 2, chn 3 and height 50,
        // bytes = 2 * 3 * 112 * 50 = 33600.
        stride = Align64(uint64_t(width) * (type == SVP_BLOB_TYPE_S32 ? 4 : 1), align);
        bytes = uint64_t(num) * chn * stride * height;
        blob->unShape.stWhc.u32Chn = chn;
        break;
    case SVP_BLOB_TYPE_YVU420SP:
        stride = Align64(width, align);
        // Adds half the luma size for chroma: chn 1, width 64, align 16, height 32 gives 64 * 32 *
        // 3 / 2 = 3072 bytes.
        bytes = uint64_t(num) * chn * stride * height * 3 / 2;
        blob->unShape.stWhc.u32Chn = 3;
        break;
    case SVP_BLOB_TYPE_YVU422SP:
        stride = Align64(width, align);
        bytes = uint64_t(num) * chn * stride * height * 2;
        blob->unShape.stWhc.u32Chn = 3;
        break;
    case SVP_BLOB_TYPE_VEC_S32:
        stride = Align64(uint64_t(width) * 4, align);
        bytes = uint64_t(num) * chn * stride * height;
        blob->unShape.stWhc.u32Chn = 1;
        break;
    case SVP_BLOB_TYPE_SEQ_S32:
        if (ctx == nullptr)
            return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
        stride = Align64(uint64_t(width) * 4, align);
        // The sequence blob takes its count from ctx and spans ctx->u32TotalT steps; width becomes
        // the vector dimension.
        bytes = uint64_t(chn) * stride * height * ctx->u32TotalT;
        blob->u32Num = ctx->u32Num;
        blob->unShape.stSeq.u32Dim = width;
        // Sign-extends a negative step into the 64-bit field.
        blob->unShape.stSeq.u64VirAddrStep = static_cast<HI_U64>(static_cast<int64_t>(ctx->s32XtStep));
        break;
    default:
        SVP_SAMPLE_REPORT(kReportPath, "enType(%d) out of range [%d, %d)", type, 0, int(SVP_BLOB_TYPE_BUTT));
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    }
    // bytes == 0 also refuses a zero chn for the types that do not check it, and a zero u32TotalT.
    if (stride > UINT32_MAX || bytes > UINT32_MAX || bytes == 0)
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    // A sequence blob uses the stSeq member of the shape union, so the width and height fields are
    // left unwritten for it.
    if (type != SVP_BLOB_TYPE_SEQ_S32) {
        blob->unShape.stWhc.u32Width = width;
        blob->unShape.stWhc.u32Height = height;
    }
    blob->u32Stride = static_cast<HI_U32>(stride);

    void* virt = nullptr;
    // Allocated uncached with the default name; the cast is exact after the check above.
    int ret = SvpSampleMalloc(nullptr, nullptr, &blob->u64PhyAddr, &virt, static_cast<unsigned>(bytes));
    blob->u64VirAddr = reinterpret_cast<uintptr_t>(virt);
    if (ret != 0) {
        SVP_SAMPLE_REPORT(kReportPath, "malloc blob mem failed!");
        return ret;
    }
    return 0;
}

void SvpSampleFreeBlob(hiSVP_BLOB_S* blob)
{
    SvpSampleFree(blob->u64PhyAddr, reinterpret_cast<void*>(static_cast<uintptr_t>(blob->u64VirAddr)));
    // Zeroing after the free makes a repeated SvpSampleFreeBlob harmless.
    std::memset(blob, 0, sizeof *blob);
}

int SvpSampleMallocRPNBlob(hiSVP_BLOB_S* blob, unsigned count, unsigned align)
{
    // Each row is four S32 values, 16 bytes, and the limit keeps count * 16 within 32 bits.
    if (align == 0 || count == 0 || count > UINT32_MAX / 16)
        return HI_ERR_SVP_NNIE_ILLEGAL_PARAM;
    blob->enType = SVP_BLOB_TYPE_S32;
    blob->u32Num = 1;
    blob->unShape.stWhc.u32Chn = 1;
    blob->unShape.stWhc.u32Height = count;
    blob->unShape.stWhc.u32Width = 4;
    blob->u32Stride = SvpSampleAlign(16, align);
    void* virt = nullptr;
    int ret = SvpSampleMalloc(nullptr, nullptr, &blob->u64PhyAddr, &virt, count * 16);
    blob->u64VirAddr = reinterpret_cast<uintptr_t>(virt);
    if (ret != 0) {
        SVP_SAMPLE_REPORT(kReportPath, "malloc blob mem failed!");
        return ret;
    }
    return 0;
}

void SvpSampleFreeRPNBlob(hiSVP_BLOB_S* blob)
{
    SvpSampleFreeBlob(blob);
}

unsigned SvpSampleGetInputTypeSize(unsigned type)
{
    switch (type) {
    case SVP_BLOB_TYPE_S32:
    case SVP_BLOB_TYPE_VEC_S32:
    case SVP_BLOB_TYPE_SEQ_S32:
        // Four-byte element types; every other type reads one byte per element.
        return 4;
    default:
        return 1;
    }
}

int SvpSampleImgReadFromImglist(FILE* list, hiSVP_BLOB_S* blob)
{
    const unsigned elem = SvpSampleGetInputTypeSize(blob->enType);
    // Example: U8 width 100 reads 100 bytes into each 112-byte stride row, leaving the padding
    // untouched.
    const size_t row_bytes = size_t(blob->unShape.stWhc.u32Width) * elem;
    if (row_bytes > blob->u32Stride)
        return -1; // rows would run into each other and past the blob
    // Rewound so each call reads the list from its first path, one path per item of u32Num.
    std::rewind(list);
    auto* pos = reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(blob->u64VirAddr));
    for (unsigned n = 0; n < blob->u32Num; ++n) {
        char path[4096] = {};
        // A failed read leaves an empty path, which the open below then reports as an error.
        if (std::fscanf(list, "%4095s", path) != 1)
            path[0] = '\0';
        FILE* image = SvpSampleOpenFile(path, "rb");
        if (image == nullptr) {
            SVP_SAMPLE_REPORT(kReportPath, "open file(%s) failed!", path);
            return -1;
        }
        for (unsigned c = 0; c < blob->unShape.stWhc.u32Chn; ++c) {
            for (unsigned h = 0; h < blob->unShape.stWhc.u32Height; ++h) {
                // Rows are read in item, channel, row order, each at the next stride, so the file
                // must hold chn * height rows of exactly row_bytes each.
                if (std::fread(pos, 1, row_bytes, image) != row_bytes) {
                    SVP_SAMPLE_REPORT(kReportPath, "fread failed, (n,c,h)=(%d,%d,%d)!", n, c, h);
                    std::fclose(image);
                    return -1;
                }
                pos += blob->u32Stride;
            }
        }
        std::fclose(image);
    }
    return 0;
}

void SvpSampleDetectionPrint(hiSVP_SAMPLE_BOX_S* boxes, unsigned count)
{
    if (boxes == nullptr)
        return;
    for (unsigned i = 0; i < count; ++i) {
        const hiSVP_SAMPLE_BOX_S& b = boxes[i];
        std::printf("==== The %dth box's info====\n", i);
        // The centre is the minimum plus half the extent: xmin 10 and xmax 30 give centre 20 and
        // width 20.
        std::printf("centre_x : %0.2f\ncentre_y : %0.2f\nwidth    : %0.2f\nheight   : %0.2f\nprob     : %0.2f\n",
                    b.f32Xmin + (b.f32Xmax - b.f32Xmin) / 2, b.f32Ymin + (b.f32Ymax - b.f32Ymin) / 2,
                    b.f32Xmax - b.f32Xmin, b.f32Ymax - b.f32Ymin, b.f32ClsScore);
    }
}
