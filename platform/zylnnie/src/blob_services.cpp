// The frame conversion and blob scalings the NNIE users call. Every entry
// point checks all of its inputs before it writes anything, so a refused
// call leaves the destination as it was.

#include "zylnnie.h"
#include "zylnnie_kernels.h"
#include "zylnnie_testing.h"

#include "mpi_sys.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Set only through SkipFrameRoomCheck and read only by yuv2rgb3, so scaling and cropping always
// keep their media-memory checks.
std::atomic<bool> g_skip_room_check{false};
// Counts a call only after its pixels are written; a refused call leaves it unchanged.
std::atomic<uint64_t> g_converted{0};

using zylnnie::ResizeArgs;
using zylnnie::ResizeAxis;

uint8_t* Pixels(HI_U64 virt)
{
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(virt));
}

// Whether [phys, phys + bytes) lies in one media-memory block and the blob's
// virtual address maps it in this process (the block's own mapping or a map
// of HI_MPI_SYS_Mmap). Asking the system module, rather than trusting a
// shape the callers rewrite frame by frame, is what bounds every write.
bool InMediaMemory(HI_U64 phys, HI_U64 virt, uint64_t bytes)
{
    // The Mmap size is a 32-bit HI_U32, so a range that needs more is refused here rather than
    // truncated into a smaller probe.
    if (phys == 0 || virt == 0 || bytes == 0 || bytes > UINT32_MAX)
        return false;
    const HI_U32 size = static_cast<HI_U32>(bytes);
    // The mapping only tests whether the system module accepts [phys, phys + size) as media
    // memory; it is released at once and never written through.
    void* mapped = HI_MPI_SYS_Mmap(phys, size);
    if (mapped == nullptr)
        return false;
    HI_MPI_SYS_Munmap(mapped, size);
    // A mapping is virtually and media memory physically contiguous: both ends suffice.
    if (virt > UINTPTR_MAX || bytes - 1 > UINTPTR_MAX - virt)
        return false;
    // Both ends must translate back to the matching physical bytes. If virt maps a different
    // block, or the range runs past the block's end, the check fails.
    SYS_VIRMEM_INFO_S first = {}, last = {};
    return HI_MPI_SYS_GetVirMemInfo(reinterpret_cast<void*>(static_cast<uintptr_t>(virt)), &first) == HI_SUCCESS &&
           first.u64PhyAddr == phys &&
           HI_MPI_SYS_GetVirMemInfo(reinterpret_cast<void*>(static_cast<uintptr_t>(virt + bytes - 1)), &last) ==
               HI_SUCCESS &&
           last.u64PhyAddr == phys + bytes - 1;
}

// An 8-bit planar blob whose first `images` images lie in its media memory.
int CheckPlanar(const hiSVP_BLOB_S* blob, uint64_t images)
{
    if (blob == nullptr || blob->u64VirAddr == 0 || blob->u64PhyAddr == 0)
        return ZYLNNIE_ERR_NULL_PTR;
    const auto& shape = blob->unShape.stWhc;
    // A stride shorter than the width would make rows overlap, so it is refused along with empty
    // dimensions.
    if (blob->enType != SVP_BLOB_TYPE_U8 || shape.u32Width == 0 || shape.u32Height == 0 || shape.u32Chn == 0 ||
        blob->u32Stride < shape.u32Width)
        return ZYLNNIE_ERR_ILLEGAL_PARAM;
    // For example, stride 320, height 240 and 3 planes give a plane of 76800 bytes and an image of
    // 230400. Plane, image and image times the image count must each stay within 32 bits.
    const uint64_t plane = static_cast<uint64_t>(blob->u32Stride) * shape.u32Height;
    if (plane > UINT32_MAX || shape.u32Chn > UINT32_MAX / plane)
        return ZYLNNIE_ERR_NOBUF;
    const uint64_t image = plane * shape.u32Chn;
    if (images > UINT32_MAX / image || !InMediaMemory(blob->u64PhyAddr, blob->u64VirAddr, image * images))
        return ZYLNNIE_ERR_NOBUF;
    return HI_SUCCESS;
}

// Matches the image size CheckPlanar verified, so image i starts at i * ImageBytes from the blob's
// virtual address.
size_t ImageBytes(const hiSVP_BLOB_S& blob)
{
    return static_cast<size_t>(blob.u32Stride) * blob.unShape.stWhc.u32Height * blob.unShape.stWhc.u32Chn;
}

// Sampling tables of one scaling, built before anything is written.
struct ScaleJob {
    const hiSVP_BLOB_S* src;
    uint8_t* dst;
    ResizeAxis xs;
    ResizeAxis ys;
};

// The axis tables are allocated here and may throw bad_alloc, which Scale catches.
ScaleJob MakeJob(const hiSVP_BLOB_S& src, const hiSVP_BLOB_S& dst, size_t image)
{
    const auto& s = src.unShape.stWhc;
    const auto& d = dst.unShape.stWhc;
    return ScaleJob{&src, Pixels(dst.u64VirAddr) + image * ImageBytes(dst), zylnnie::MakeResizeAxis(s.u32Width, d.u32Width),
                    zylnnie::MakeResizeAxis(s.u32Height, d.u32Height)};
}

// Each plane of the image reuses the same two tables, and one scratch row is shared by all planes
// and jobs.
void RunJob(const ScaleJob& job, const hiSVP_BLOB_S& dst, int16_t* row)
{
    const hiSVP_BLOB_S& src = *job.src;
    const auto& s = src.unShape.stWhc;
    const auto& d = dst.unShape.stWhc;
    const size_t src_plane = static_cast<size_t>(src.u32Stride) * s.u32Height;
    const size_t dst_plane = static_cast<size_t>(dst.u32Stride) * d.u32Height;
    for (uint32_t c = 0; c < s.u32Chn; ++c) {
        const ResizeArgs args{Pixels(src.u64VirAddr) + c * src_plane, src.u32Stride, s.u32Width, s.u32Height,
                              job.dst + c * dst_plane, dst.u32Stride, d.u32Width, d.u32Height};
        zylnnie::ResizePlaneFast(args, job.xs, job.ys, row);
    }
}

// Scales srcs[0..n) into images 0..n-1 of dst, all checked already.
int Scale(const hiSVP_BLOB_S* srcs, const hiSVP_BLOB_S& dst, int n)
{
    // All tables and the scratch row are allocated before the first RunJob. An allocation failure
    // therefore returns ZYLNNIE_ERR_NOMEM before any pixel of dst is written.
    try {
        std::vector<ScaleJob> jobs;
        jobs.reserve(n);
        uint32_t widest = 0;
        for (int i = 0; i < n; ++i) {
            jobs.push_back(MakeJob(srcs[i], dst, i));
            if (srcs[i].unShape.stWhc.u32Width > widest)
                widest = srcs[i].unShape.stWhc.u32Width;
        }
        // One entry more than the widest source: a source 640 wide gets 641 entries.
        std::vector<int16_t> row(static_cast<size_t>(widest) + 1);
        for (const ScaleJob& job : jobs)
            RunJob(job, dst, row.data());
    } catch (const std::bad_alloc&) {
        return ZYLNNIE_ERR_NOMEM;
    }
    return HI_SUCCESS;
}

} // namespace

extern "C" {

int yuv2rgb3(const Img_Frame* frame, hiSVP_BLOB_S* blob)
{
    // Every pointer is checked before any shape field is read, so a null input never reaches the
    // arithmetic below.
    if (frame == nullptr || blob == nullptr || blob->u64VirAddr == 0 || blob->u64PhyAddr == 0 ||
        frame->u64VirAddr[0] == 0 || frame->u64VirAddr[1] == 0)
        return ZYLNNIE_ERR_NULL_PTR;
    const uint32_t width = frame->u32Width;
    const uint32_t height = frame->u32Height;
    // The chroma row holds V,U pairs for each two columns, with the width rounded up to even:
    // width 7 gives 8 bytes, or 4 pairs.
    const uint64_t chroma_row = (static_cast<uint64_t>(width) + 1) / 2 * 2; // V, U pairs
    if (blob->enType != SVP_BLOB_TYPE_U8 || blob->unShape.stWhc.u32Chn != 3 || width == 0 || height == 0 ||
        frame->u32Stride[0] < width || frame->u32Stride[1] < chroma_row)
        return ZYLNNIE_ERR_ILLEGAL_PARAM;
    // The width rounded up to 16: 1000 becomes 1008, and 1920 stays 1920.
    const uint64_t stride = (static_cast<uint64_t>(width) + 15) / 16 * 16;
    const uint64_t plane = stride * height;
    // The room checked is three planes at the new stride and height, not the blob's current shape,
    // so a frame larger than the blob's last frame is accepted if the block holds it.
    if (plane > UINT32_MAX ||
        (!g_skip_room_check && !InMediaMemory(blob->u64PhyAddr, blob->u64VirAddr, plane * 3)))
        return ZYLNNIE_ERR_NOBUF;

    // Planes R, G and B follow one another, each plane bytes long.
    uint8_t* out = Pixels(blob->u64VirAddr);
    const zylnnie::YvuToRgbArgs args{Pixels(frame->u64VirAddr[0]),
                                     frame->u32Stride[0],
                                     Pixels(frame->u64VirAddr[1]),
                                     frame->u32Stride[1],
                                     {out, out + plane, out + 2 * plane},
                                     static_cast<size_t>(stride),
                                     width,
                                     height};
    zylnnie::YvuToRgbFast(args);
    ++g_converted;
    // The shape changes only after the write, so every refused call leaves stride, width and
    // height as they were.
    blob->u32Stride = static_cast<HI_U32>(stride);
    blob->unShape.stWhc.u32Width = width;
    blob->unShape.stWhc.u32Height = height;
    return HI_SUCCESS;
}

int resize_blob(const hiSVP_BLOB_S* src, hiSVP_BLOB_S* dst)
{
    // The source is checked first, and its error is the one returned if both blobs are bad.
    int rc = CheckPlanar(src, 1);
    if (rc == HI_SUCCESS)
        rc = CheckPlanar(dst, 1);
    if (rc != HI_SUCCESS)
        return rc;
    if (src->unShape.stWhc.u32Chn != dst->unShape.stWhc.u32Chn)
        return ZYLNNIE_ERR_ILLEGAL_PARAM;
    return Scale(src, *dst, 1);
}

int resize_blob3(const hiSVP_BLOB_S* srcs, hiSVP_BLOB_S* dst, int n)
{
    // A null dst is refused even when n is 0, but with n of 0 a null srcs is allowed.
    if (dst == nullptr || (n > 0 && srcs == nullptr))
        return ZYLNNIE_ERR_NULL_PTR;
    if (n < 0)
        return ZYLNNIE_ERR_ILLEGAL_PARAM;
    // Returns before dst's shape is checked, so an empty batch succeeds even with a dst whose
    // shape would be refused.
    if (n == 0)
        return HI_SUCCESS;
    // The destination must hold n whole images: with an image of 230400 bytes and n of 4, 921600
    // bytes must lie in its media memory.
    int rc = CheckPlanar(dst, static_cast<uint64_t>(n));
    // Stops at the first bad source, whose code is returned.
    for (int i = 0; i < n && rc == HI_SUCCESS; ++i) {
        rc = CheckPlanar(&srcs[i], 1);
        if (rc == HI_SUCCESS && srcs[i].unShape.stWhc.u32Chn != dst->unShape.stWhc.u32Chn)
            rc = ZYLNNIE_ERR_ILLEGAL_PARAM;
    }
    if (rc != HI_SUCCESS)
        return rc;
    return Scale(srcs, *dst, n);
}

int crop_from_blob(const hiSVP_BLOB_S* src, hiSVP_BLOB_S* dst, rect* area)
{
    if (area == nullptr)
        return ZYLNNIE_ERR_NULL_PTR;
    int rc = CheckPlanar(src, 1);
    if (rc == HI_SUCCESS)
        rc = CheckPlanar(dst, 1);
    if (rc != HI_SUCCESS)
        return rc;
    const auto& s = src->unShape.stWhc;
    const auto& d = dst->unShape.stWhc;
    if (s.u32Chn != d.u32Chn || area->width <= 0 || area->height <= 0 ||
        static_cast<uint32_t>(area->width) != d.u32Width || static_cast<uint32_t>(area->height) != d.u32Height)
        return ZYLNNIE_ERR_ILLEGAL_PARAM;
    // The sums are taken in 64 bits, so x near INT_MAX plus a width cannot wrap past the source's
    // width check.
    if (area->x < 0 || area->y < 0 || static_cast<int64_t>(area->x) + area->width > s.u32Width ||
        static_cast<int64_t>(area->y) + area->height > s.u32Height)
        return ZYLNNIE_ERR_ILLEGAL_PARAM;

    const size_t src_plane = static_cast<size_t>(src->u32Stride) * s.u32Height;
    const size_t dst_plane = static_cast<size_t>(dst->u32Stride) * d.u32Height;
    for (uint32_t c = 0; c < s.u32Chn; ++c) {
        // The first byte of plane c's rectangle is the plane's start, plus y rows of the source
        // stride, plus x.
        const uint8_t* from = Pixels(src->u64VirAddr) + c * src_plane +
                              static_cast<size_t>(area->y) * src->u32Stride + static_cast<size_t>(area->x);
        uint8_t* to = Pixels(dst->u64VirAddr) + c * dst_plane;
        // Copies exactly width bytes per row; the destination's stride padding is not touched.
        for (uint32_t r = 0; r < d.u32Height; ++r)
            std::memcpy(to + r * static_cast<size_t>(dst->u32Stride), from + r * static_cast<size_t>(src->u32Stride),
                        d.u32Width);
    }
    return HI_SUCCESS;
}

int IveMallocMem(hiIVE_MEM_INFO_S* mem, unsigned size)
{
    if (mem == nullptr)
        return ZYLNNIE_ERR_NULL_PTR;
    HI_U64 phys = 0;
    void* virt = nullptr;
    // mem is filled only after the allocator succeeds, so a failure leaves it as it was.
    const int rc = HI_MPI_SYS_MmzAlloc(&phys, &virt, nullptr, nullptr, size);
    if (rc != HI_SUCCESS)
        return rc;
    mem->u64PhyAddr = phys;
    mem->u64VirAddr = reinterpret_cast<uintptr_t>(virt);
    mem->u32Size = size;
    return HI_SUCCESS;
}

} // extern "C"

namespace zylnnie_testing {

void SkipFrameRoomCheck(bool skip)
{
    g_skip_room_check = skip;
}

uint64_t ConvertedFrames()
{
    return g_converted;
}

} // namespace zylnnie_testing
