/*
 * Owning holders for engine images and memory records in media memory, plus the IveTest fixture
 * the engine tests derive from. MmzImage places one plane, or three for U8C3_PLANAR, back to back
 * in one block from HI_MPI_SYS_MmzAlloc. MmzMem wraps one block as an IVE_MEM_INFO_S. Both free
 * their block on destruction and refuse copies, so each block is freed once. IveTest resets the
 * engine hooks and media-memory statistics in SetUp and records the live block and mapping counts.
 * TearDown expects the same counts back and no bad frees, so a block or mapping an operation
 * leaves behind fails the test.
 */
#ifndef IVE_FIXTURE_H
#define IVE_FIXTURE_H

// Images and memory records in media memory for the image-engine tests, and a
// fixture that resets the engine's hooks and checks that nothing leaked.

#include "hi_comm_ive.h"
#include "ive_testing.h"
#include "mpi_sys.h"
#include "mpp_testing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

// An 8-bit image (U8C1 or U8C3_PLANAR) whose planes share one media block.
struct MmzImage {
    IVE_IMAGE_S img{};
    HI_U64 phys = 0;
    void* virt = nullptr;
    uint32_t bytes = 0;

    MmzImage(IVE_IMAGE_TYPE_E type, uint32_t width, uint32_t height, uint32_t stride)
    {
        const int planes = type == IVE_IMAGE_TYPE_U8C3_PLANAR ? 3 : 1;
        // Covers all planes at the full stride: a 33x21 U8C3_PLANAR image at stride 48 takes 48 *
        // 21 * 3 = 3024 bytes.
        bytes = stride * height * planes;
        EXPECT_EQ(HI_MPI_SYS_MmzAlloc(&phys, &virt, "ive_test", nullptr, bytes), HI_SUCCESS);
        img.enType = type;
        img.u32Width = width;
        img.u32Height = height;
        for (int p = 0; p < planes; ++p) {
            // Plane p starts p whole planes into the block.
            img.au64PhyAddr[p] = phys + static_cast<uint64_t>(p) * stride * height;
            img.au64VirAddr[p] = reinterpret_cast<uintptr_t>(virt) + static_cast<uint64_t>(p) * stride * height;
            img.au32Stride[p] = stride;
        }
    }
    ~MmzImage() { HI_MPI_SYS_MmzFree(phys, virt); }
    MmzImage(const MmzImage&) = delete;
    MmzImage& operator=(const MmzImage&) = delete;

    uint8_t* plane(int p) const { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(img.au64VirAddr[p])); }
    uint8_t& at(int p, uint32_t x, uint32_t y) const { return plane(p)[static_cast<size_t>(y) * img.au32Stride[p] + x]; }
    void Fill(uint8_t value) const { std::memset(virt, value, bytes); }
};

struct MmzMem {
    IVE_MEM_INFO_S mem{};
    void* virt = nullptr;
    explicit MmzMem(uint32_t size)
    {
        EXPECT_EQ(HI_MPI_SYS_MmzAlloc(&mem.u64PhyAddr, &virt, "ive_ctrl", nullptr, size), HI_SUCCESS);
        mem.u64VirAddr = reinterpret_cast<uintptr_t>(virt);
        mem.u32Size = size;
    }
    ~MmzMem() { HI_MPI_SYS_MmzFree(mem.u64PhyAddr, virt); }
    MmzMem(const MmzMem&) = delete;
    MmzMem& operator=(const MmzMem&) = delete;
};

class IveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ive_testing::Reset();
        mpp_testing::ResetMmzStats();
        live_blocks_ = mpp_testing::LiveBlockCount();
        live_maps_ = mpp_testing::LiveMapCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(mpp_testing::LiveMapCount(), live_maps_) << "an operation left a plane mapped";
        EXPECT_EQ(mpp_testing::LiveBlockCount(), live_blocks_) << mpp_testing::LeakReport();
        EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
        ive_testing::Reset();
    }
    // Baselines taken in SetUp; TearDown compares the live counts against them.
    size_t live_blocks_ = 0;
    size_t live_maps_ = 0;
};

#endif // IVE_FIXTURE_H
