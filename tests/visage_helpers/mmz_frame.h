/*
 * Wraps one media-memory allocation of stride * height * 3 / 2 bytes as an Img_Frame. Luma starts
 * the buffer and chroma follows stride * height bytes later; both planes share the stride and get
 * physical and virtual addresses, and the destructor frees the buffer. After a failed allocation
 * luma stays null and the frame stays zeroed, so callers check luma first. Copying is deleted so
 * the buffer is freed once.
 */
#ifndef VISAGE_HELPERS_MMZ_FRAME_H
#define VISAGE_HELPERS_MMZ_FRAME_H

// A YVU 4:2:0 semi-planar frame in media memory, as the host hands them over.

#include <cstdint>
#include <cstring>
#include <functional>

#include "img_types.h"
#include "mpi_sys.h"

struct MmzFrame {
    Img_Frame frame{};
    uint8_t* luma = nullptr;
    uint8_t* chroma = nullptr;
    HI_U64 phys = 0;

    MmzFrame(unsigned width, unsigned height, unsigned stride)
    {
        void* virt = nullptr;
        // A 64 x 32 frame with stride 80 takes 80 * 32 * 3 / 2 = 3840 bytes, with chroma starting
        // at byte 2560.
        const unsigned size = stride * height * 3 / 2;
        if (HI_MPI_SYS_MmzAlloc(&phys, &virt, "test_frame", nullptr, size) != 0)
            return;
        luma = static_cast<uint8_t*>(virt);
        chroma = luma + size_t(stride) * height;
        frame.u32Width = width;
        frame.u32Height = height;
        frame.enPixelFormat = 26;
        for (int i = 0; i < 2; ++i) {
            frame.u32Stride[i] = stride;
            frame.u64PhyAddr[i] = phys + (i == 0 ? 0 : uint64_t(stride) * height);
            frame.u64VirAddr[i] = reinterpret_cast<uintptr_t>(i == 0 ? luma : chroma);
        }
    }
    ~MmzFrame()
    {
        if (luma != nullptr)
            HI_MPI_SYS_MmzFree(phys, luma);
    }
    MmzFrame(const MmzFrame&) = delete;
    MmzFrame& operator=(const MmzFrame&) = delete;

    // Luma from f(x, y) over the whole stride (padding included), chroma V,U.
    void Fill(const std::function<uint8_t(unsigned, unsigned)>& f, uint8_t v, uint8_t u)
    {
        const unsigned stride = frame.u32Stride[0], h = frame.u32Height;
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < stride; ++x)
                luma[size_t(y) * stride + x] = f(x, y);
        for (unsigned i = 0; i < stride * h / 2; i += 2) {
            chroma[i] = v;
            chroma[i + 1] = u;
        }
    }
    uint8_t Y(unsigned x, unsigned y) const { return luma[size_t(y) * frame.u32Stride[0] + x]; }
};

#endif // VISAGE_HELPERS_MMZ_FRAME_H
