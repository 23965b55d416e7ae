#ifndef ZYLNNIE_TEST_BLOB_FIXTURE_H
#define ZYLNNIE_TEST_BLOB_FIXTURE_H

// Blobs and frames for the support library's tests: 8-bit planar blobs in
// media memory, released by their owners.

#include "hi_comm_svp.h"
#include "img_types.h"
#include "mpi_sys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace zylnnie_test {

inline uint8_t* Bytes(uint64_t virt)
{
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(virt));
}

// A U8 blob whose media-memory block holds `bytes` (at least its shape),
// filled with `fill`.
class MediaBlob {
public:
    MediaBlob(uint32_t chn, uint32_t width, uint32_t height, uint32_t stride, uint32_t num = 1, size_t bytes = 0,
              uint8_t fill = 0)
    {
        if (bytes == 0)
            bytes = static_cast<size_t>(num) * chn * stride * height;
        size_ = bytes;
        void* virt = nullptr;
        EXPECT_EQ(HI_MPI_SYS_MmzAlloc(&phys_, &virt, "zylnnie_test", nullptr, static_cast<HI_U32>(bytes)), 0);
        virt_ = virt;
        std::memset(virt_, fill, size_);
        std::memset(&blob_, 0, sizeof blob_);
        blob_.enType = SVP_BLOB_TYPE_U8;
        blob_.u32Stride = stride;
        blob_.u64VirAddr = reinterpret_cast<uintptr_t>(virt_);
        blob_.u64PhyAddr = phys_;
        blob_.u32Num = num;
        blob_.unShape.stWhc.u32Width = width;
        blob_.unShape.stWhc.u32Height = height;
        blob_.unShape.stWhc.u32Chn = chn;
    }
    ~MediaBlob() { EXPECT_EQ(HI_MPI_SYS_MmzFree(phys_, virt_), 0); }
    MediaBlob(const MediaBlob&) = delete;
    MediaBlob& operator=(const MediaBlob&) = delete;

    hiSVP_BLOB_S* get() { return &blob_; }
    hiSVP_BLOB_S& operator*() { return blob_; }
    hiSVP_BLOB_S* operator->() { return &blob_; }
    uint8_t* data() { return static_cast<uint8_t*>(virt_); }
    size_t size() const { return size_; }
    std::vector<uint8_t> Snapshot() const
    {
        const uint8_t* p = static_cast<const uint8_t*>(virt_);
        return std::vector<uint8_t>(p, p + size_);
    }
    // Pixel (x, y) of plane c of image i, as the blob's current shape places it.
    uint8_t& At(uint32_t c, uint32_t x, uint32_t y, uint32_t i = 0)
    {
        const auto& s = blob_.unShape.stWhc;
        return data()[((static_cast<size_t>(i) * s.u32Chn + c) * s.u32Height + y) * blob_.u32Stride + x];
    }

private:
    HI_U64 phys_ = 0;
    void* virt_ = nullptr;
    size_t size_ = 0;
    hiSVP_BLOB_S blob_;
};

// A YVU 4:2:0 semi-planar frame in ordinary memory, planes sized exactly.
struct HostFrame {
    std::vector<uint8_t> luma, chroma;
    Img_Frame frame;

    HostFrame(uint32_t width, uint32_t height, uint32_t luma_stride, uint32_t chroma_stride)
        : luma(static_cast<size_t>(luma_stride) * height), chroma(static_cast<size_t>(chroma_stride) * ((height + 1) / 2))
    {
        std::memset(&frame, 0, sizeof frame);
        frame.u32Width = width;
        frame.u32Height = height;
        frame.enPixelFormat = IMG_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        frame.u32Stride[0] = luma_stride;
        frame.u32Stride[1] = chroma_stride;
        frame.u32Stride[2] = chroma_stride;
        frame.u64VirAddr[0] = reinterpret_cast<uintptr_t>(luma.data());
        frame.u64VirAddr[1] = reinterpret_cast<uintptr_t>(chroma.data());
        frame.u64VirAddr[2] = frame.u64VirAddr[1];
        frame.u64PhyAddr[0] = 0x1000;
        frame.u64PhyAddr[1] = 0x2000;
    }
    HostFrame(const HostFrame&) = delete; // the record points into the vectors
    HostFrame& operator=(const HostFrame&) = delete;
};

} // namespace zylnnie_test

#endif // ZYLNNIE_TEST_BLOB_FIXTURE_H
