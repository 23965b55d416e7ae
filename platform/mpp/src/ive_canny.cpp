// Canny edges in the engine's two steps: gradients, non-maximum suppression
// and double threshold on the engine (CannyHysEdge), then growing the strong
// edges through the weak candidates from the stack (CannyEdge).

#include "ive_internal.h"
#include "mpi_ive.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Edge-map values between the two steps: strong is final, and weak becomes strong only if
// CannyEdge reaches it from a strong neighbour.
constexpr uint8_t kStrong = 255;
constexpr uint8_t kWeak = 1;

// Points that fit after the IVE_CANNY_STACK_SIZE_S head; 0 when the memory is smaller than the
// head.
uint32_t StackCapacity(uint32_t mem_size)
{
    return mem_size < sizeof(IVE_CANNY_STACK_SIZE_S)
               ? 0
               : (mem_size - static_cast<uint32_t>(sizeof(IVE_CANNY_STACK_SIZE_S))) / sizeof(IVE_POINT_U16_S);
}

} // namespace

extern "C" HI_S32 HI_MPI_IVE_CannyHysEdge(IVE_HANDLE* pIveHandle, IVE_SRC_IMAGE_S* pstSrc, IVE_DST_IMAGE_S* pstEdge,
                                          IVE_DST_MEM_INFO_S* pstStack,
                                          IVE_CANNY_HYS_EDGE_CTRL_S* pstCannyHysEdgeCtrl, HI_BOOL bInstant)
{
    (void)bInstant;
    // The fault hook runs before any check, so injected faults fire even with null arguments.
    if (HI_S32 fault = ive_internal::BeginCall("CannyHysEdge"))
        return fault;
    if (pIveHandle == nullptr || pstSrc == nullptr || pstEdge == nullptr || pstStack == nullptr ||
        pstCannyHysEdgeCtrl == nullptr)
        return HI_ERR_IVE_NULL_PTR;
    const IVE_CANNY_HYS_EDGE_CTRL_S& ctrl = *pstCannyHysEdgeCtrl;
    // The 0xFFFF limits keep coordinates within the u16 point fields and keep w * h within 32
    // bits.
    if (pstSrc->enType != IVE_IMAGE_TYPE_U8C1 || pstEdge->enType != IVE_IMAGE_TYPE_U8C1 ||
        pstEdge->u32Width != pstSrc->u32Width || pstEdge->u32Height != pstSrc->u32Height ||
        ctrl.u16LowThr > ctrl.u16HighThr || pstSrc->u32Width > 0xFFFF || pstSrc->u32Height > 0xFFFF)
        return HI_ERR_IVE_ILLEGAL_PARAM;
    const uint32_t w = pstSrc->u32Width, h = pstSrc->u32Height;
    // Every pixel may be strong, so a stack of w * h points can never overflow below.
    if (ctrl.stMem.u32Size < w * h || StackCapacity(pstStack->u32Size) < w * h)
        return HI_ERR_IVE_ILLEGAL_PARAM;
    ive_internal::MappedImage src, edge;
    if (HI_S32 code = src.Map(pstSrc))
        return code;
    if (HI_S32 code = edge.Map(pstEdge))
        return code;
    ive_internal::MappedMem stack(pstStack->u64PhyAddr, pstStack->u32Size);
    ive_internal::MappedMem work(ctrl.stMem.u64PhyAddr, ctrl.stMem.u32Size);
    if (!stack.ok() || !work.ok())
        return HI_ERR_IVE_ILLEGAL_PARAM;

    // Gradients with the mask (repeated border), L1 magnitude.
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<int> gx(n), gy(n), mag(n);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            int sx = 0, sy = 0;
            for (int r = 0; r < 5; ++r) {
                // Clamping repeats the border: at x = 0, columns x - 2 and x - 1 read column 0.
                const uint32_t yy = static_cast<uint32_t>(std::min<int>(h - 1, std::max<int>(0, static_cast<int>(y) + r - 2)));
                const uint8_t* row = src.row(0, yy);
                for (int c = 0; c < 5; ++c) {
                    const uint32_t xx =
                        static_cast<uint32_t>(std::min<int>(w - 1, std::max<int>(0, static_cast<int>(x) + c - 2)));
                    sx += ctrl.as8Mask[r * 5 + c] * row[xx];
                    // The transposed mask gives the vertical gradient.
                    sy += ctrl.as8Mask[c * 5 + r] * row[xx];
                }
            }
            const size_t i = static_cast<size_t>(y) * w + x;
            gx[i] = sx;
            gy[i] = sy;
            mag[i] = std::abs(sx) + std::abs(sy);
        }

    IVE_CANNY_STACK_SIZE_S head = {};
    uint8_t* points = stack.data() + sizeof head;
    // Outside the image counts as magnitude 0.
    auto at = [&](int x, int y) { return (x < 0 || y < 0 || x >= int(w) || y >= int(h)) ? 0 : mag[size_t(y) * w + x]; };
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* out = edge.row(0, y);
        for (uint32_t x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * w + x;
            const int m = mag[i];
            out[x] = 0;
            // With equal thresholds no pixel can be weak.
            if (m <= ctrl.u16LowThr)
                continue;
            // Direction quantised to 0, 45, 90 and 135 degrees (tan 22.5 ~ 0.4142 as 53/128).
            const int ax = std::abs(gx[i]) * 128, ay = std::abs(gy[i]) * 128;
            int dx, dy;
            // A near-horizontal gradient compares left and right, a near-vertical one up and down;
            // otherwise a diagonal is picked by the signs of gx and gy.
            if (ay <= std::abs(gx[i]) * 53) {
                dx = 1, dy = 0;
            } else if (ax <= std::abs(gy[i]) * 53) {
                dx = 0, dy = 1;
            } else {
                dx = 1, dy = (gx[i] > 0) == (gy[i] > 0) ? 1 : -1;
            }
            const int xi = static_cast<int>(x), yi = static_cast<int>(y);
            // The uneven comparisons keep one pixel per plateau: magnitudes 3, 7, 7, 3 along a row
            // drop x = 1 and keep x = 2.
            if (m < at(xi - dx, yi - dy) || m <= at(xi + dx, yi + dy))
                continue;
            if (m > ctrl.u16HighThr) {
                out[x] = kStrong;
                // Only strong pixels are stacked; they seed CannyEdge's growth.
                ive_internal::StoreAt(points, head.u32StackSize++,
                                      IVE_POINT_U16_S{static_cast<HI_U16>(x), static_cast<HI_U16>(y)});
            } else {
                out[x] = kWeak;
            }
        }
    }
    // The head, holding the strong count, is written once after the scan.
    std::memcpy(stack.data(), &head, sizeof head);
    // The work is done before the handle exists, so the task has finished when Query is asked.
    return ive_internal::Submit(pIveHandle);
}

extern "C" HI_S32 HI_MPI_IVE_CannyEdge(IVE_IMAGE_S* pstEdge, IVE_MEM_INFO_S* pstStack)
{
    // Counted and fault-checked like the engine operations, though it returns no handle.
    if (HI_S32 fault = ive_internal::BeginCall("CannyEdge"))
        return fault;
    if (pstEdge == nullptr || pstStack == nullptr)
        return HI_ERR_IVE_NULL_PTR;
    if (pstEdge->enType != IVE_IMAGE_TYPE_U8C1 || pstStack->u32Size < sizeof(IVE_CANNY_STACK_SIZE_S))
        return HI_ERR_IVE_ILLEGAL_PARAM;
    ive_internal::MappedImage edge;
    if (HI_S32 code = edge.Map(pstEdge))
        return code;
    ive_internal::MappedMem stack(pstStack->u64PhyAddr, pstStack->u32Size);
    if (!stack.ok())
        return HI_ERR_IVE_ILLEGAL_PARAM;
    IVE_CANNY_STACK_SIZE_S head;
    std::memcpy(&head, stack.data(), sizeof head);
    const uint32_t capacity = StackCapacity(pstStack->u32Size);
    // A head count past what the memory holds is refused before any point is read.
    if (head.u32StackSize > capacity)
        return HI_ERR_IVE_ILLEGAL_PARAM;
    uint8_t* points = stack.data() + sizeof head;
    const int w = static_cast<int>(pstEdge->u32Width), h = static_cast<int>(pstEdge->u32Height);
    uint32_t top = head.u32StackSize;
    while (top > 0) {
        // Pops the newest point; top is a count, so it is decremented before indexing.
        const IVE_POINT_U16_S p = ive_internal::LoadAt<IVE_POINT_U16_S>(points, --top);
        // Each point is checked against this image's size before its neighbours are touched.
        if (p.u16X >= w || p.u16Y >= h)
            return HI_ERR_IVE_ILLEGAL_PARAM;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int x = p.u16X + dx, y = p.u16Y + dy;
                if (x < 0 || y < 0 || x >= w || y >= h)
                    continue;
                uint8_t* px = edge.row(0, static_cast<uint32_t>(y)) + x;
                // A promoted pixel becomes strong at once, so it is never pushed twice; once the
                // stack is full, further weak neighbours stay weak and are cleared below.
                if (*px == kWeak && top < capacity) {
                    *px = kStrong;
                    ive_internal::StoreAt(points, top++, IVE_POINT_U16_S{static_cast<HI_U16>(x), static_cast<HI_U16>(y)});
                }
            }
    }
    // Weak pixels that no strong chain reached, and any other value but 255, become 0.
    for (int y = 0; y < h; ++y) {
        uint8_t* row = edge.row(0, static_cast<uint32_t>(y));
        for (int x = 0; x < w; ++x)
            if (row[x] != kStrong)
                row[x] = 0;
    }
    // The head is stored with count 0, leaving the stack empty.
    head.u32StackSize = 0;
    std::memcpy(stack.data(), &head, sizeof head);
    return HI_SUCCESS;
}
