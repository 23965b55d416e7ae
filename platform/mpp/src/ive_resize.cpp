// Resize of the image-engine stand-in: bilinear scaling of 8-bit planes with
// pixel centres aligned (source = (d + 0.5) x scale - 0.5, clamped to the edge
// pixels), weights in 11 fraction bits, rounded to nearest.

#include "ive_internal.h"
#include "mpi_ive.h"

#include <memory>
#include <vector>

namespace {

// Weights are fixed point with 11 fraction bits, so kOne = 2048 stands for a weight of 1.0.
constexpr int kFracBits = 11;
constexpr uint32_t kOne = 1u << kFracBits;

// One output coordinate's two source neighbours and the weight between them; the same vector
// serves every row (x taps) or every column (y taps).
struct Tap {
    uint32_t i0, i1; // neighbouring source indices
    uint32_t w1;     // weight of i1 in kFracBits; i0 gets kOne - w1
};

// Worked case, 4 source pixels to 2: the scale is 2. d = 0 maps to s = 0.5, giving i0 0, i1 1 and
// w1 1024. d = 1 maps to s = 2.5, giving i0 2, i1 3 and w1 1024.
void ComputeTaps(uint32_t src, uint32_t dst, std::vector<Tap>* taps)
{
    taps->resize(dst);
    const double scale = static_cast<double>(src) / dst;
    for (uint32_t d = 0; d < dst; ++d) {
        double s = (d + 0.5) * scale - 0.5;
        // When enlarging, the first outputs map before pixel 0 and are held at the left edge.
        if (s < 0)
            s = 0;
        uint32_t i0 = static_cast<uint32_t>(s);
        double frac = s - i0;
        // At or past the last pixel, both neighbours are the last pixel with weight 0; with a
        // 1-pixel source every output copies pixel 0.
        if (i0 >= src - 1) {
            i0 = src - 1;
            frac = 0;
        }
        // A fraction close to 1 can round to 2048, which leaves i0 a weight of 0.
        uint32_t w1 = static_cast<uint32_t>(frac * kOne + 0.5);
        (*taps)[d] = Tap{i0, i0 + 1 < src ? i0 + 1 : i0, w1};
    }
}

void ResizePlane(const uint8_t* src, size_t src_pitch, const std::vector<Tap>& xs, const std::vector<Tap>& ys,
                 uint8_t* dst, size_t dst_pitch)
{
    const size_t width = xs.size();
    for (size_t y = 0; y < ys.size(); ++y) {
        const uint8_t* top = src + ys[y].i0 * src_pitch;
        const uint8_t* bottom = src + ys[y].i1 * src_pitch;
        const uint32_t wy1 = ys[y].w1;
        const uint32_t wy0 = kOne - wy1;
        uint8_t* out = dst + y * dst_pitch;
        for (size_t x = 0; x < width; ++x) {
            const Tap& t = xs[x];
            const uint32_t wx0 = kOne - t.w1;
            const uint32_t upper = top[t.i0] * wx0 + top[t.i1] * t.w1;
            const uint32_t lower = bottom[t.i0] * wx0 + bottom[t.i1] * t.w1;
            // upper is at most 255 * 2048, and multiplying by a weight up to 2048 stays under
            // 2^32. Adding 2^21 before the 22-bit shift rounds to nearest.
            out[x] = static_cast<uint8_t>((upper * wy0 + lower * wy1 + (1u << (2 * kFracBits - 1))) >> (2 * kFracBits));
        }
    }
}

bool SizeOk(const IVE_IMAGE_S& image)
{
    // Each side must lie between 1 and IVE_RESIZE_MAX_SIDE.
    return image.u32Width >= 1 && image.u32Height >= 1 && image.u32Width <= IVE_RESIZE_MAX_SIDE &&
           image.u32Height <= IVE_RESIZE_MAX_SIDE;
}

} // namespace

extern "C" HI_S32 HI_MPI_IVE_Resize(IVE_HANDLE* pIveHandle, IVE_SRC_IMAGE_S astSrc[], IVE_DST_IMAGE_S astDst[],
                                    IVE_RESIZE_CTRL_S* pstResizeCtrl, HI_BOOL /*bInstant*/)
{
    if (HI_S32 fault = ive_internal::BeginCall("Resize"))
        return fault;
    if (pIveHandle == nullptr || astSrc == nullptr || astDst == nullptr || pstResizeCtrl == nullptr)
        return HI_ERR_IVE_NULL_PTR;
    const IVE_RESIZE_CTRL_S& ctrl = *pstResizeCtrl;
    if (ctrl.enMode != IVE_RESIZE_MODE_LINEAR || ctrl.u16Num == 0)
        return HI_ERR_IVE_ILLEGAL_PARAM;
    // The work memory must hold IVE_RESIZE_CTRL_MEM_PER_IMAGE bytes per image and lie inside one
    // media-memory block.
    if (ctrl.stMem.u32Size < ctrl.u16Num * IVE_RESIZE_CTRL_MEM_PER_IMAGE)
        return HI_ERR_IVE_ILLEGAL_PARAM;
    ive_internal::MappedMem work(ctrl.stMem.u64PhyAddr, ctrl.stMem.u32Size);
    if (!work.ok())
        return HI_ERR_IVE_ILLEGAL_PARAM;

    // Every pair is checked and mapped before anything is written.
    const unsigned num = ctrl.u16Num;
    // The arrays keep every mapping alive until the function returns. Because a failure in any
    // pair returns before the second loop, no output is written unless all pairs are valid.
    std::unique_ptr<ive_internal::MappedImage[]> src(new ive_internal::MappedImage[num]);
    std::unique_ptr<ive_internal::MappedImage[]> dst(new ive_internal::MappedImage[num]);
    for (unsigned i = 0; i < num; ++i) {
        const IVE_IMAGE_S& s = astSrc[i];
        const IVE_IMAGE_S& d = astDst[i];
        // Matching types give source and destination the same plane count, which the plane loop
        // below relies on.
        if (s.enType != d.enType)
            return HI_ERR_IVE_ILLEGAL_PARAM;
        if (s.enType != IVE_IMAGE_TYPE_U8C1 && s.enType != IVE_IMAGE_TYPE_U8C3_PLANAR)
            return HI_ERR_IVE_NOT_SUPPORT;
        if (!SizeOk(s) || !SizeOk(d))
            return HI_ERR_IVE_ILLEGAL_PARAM;
        if (HI_S32 ret = src[i].Map(&s))
            return ret;
        if (HI_S32 ret = dst[i].Map(&d))
            return ret;
    }

    std::vector<Tap> xs, ys;
    for (unsigned i = 0; i < num; ++i) {
        // Taps are computed again for each pair; the two vectors are reused to avoid fresh
        // allocations.
        ComputeTaps(astSrc[i].u32Width, astDst[i].u32Width, &xs);
        ComputeTaps(astSrc[i].u32Height, astDst[i].u32Height, &ys);
        // All three planes of a U8C3_PLANAR image are scaled with the same taps.
        for (int p = 0; p < src[i].planes(); ++p)
            ResizePlane(src[i].data(p), src[i].pitch(p), xs, ys, dst[i].data(p), dst[i].pitch(p));
    }
    return ive_internal::Submit(pIveHandle);
}
