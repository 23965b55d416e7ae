/*
 * Tests the simulated media memory zone through its public calls and the mpp_testing hooks:
 * allocation and free, leak reports, injected failures, maps of physical addresses, cache flushes,
 * a capacity counted in whole pages and read from the environment, and the lookup of the physical
 * address behind a virtual one. The fixture resets the zone statistics before each test and, at
 * the end, checks that the live block count is back where it started. Each test must therefore
 * free everything it allocates, even after a failed call. Capacity changes are undone by the reset
 * that follows, which reads ZV_MMZ_CAPACITY again.
 */
#include "hi_errno.h"
#include "mpi_sys.h"
#include "mpp_testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace {

class MmzTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mpp_testing::ResetMmzStats();
        base_live_ = mpp_testing::LiveBlockCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(mpp_testing::LiveBlockCount(), base_live_) << mpp_testing::LeakReport();
        // Resetting again clears what a test changed, such as the capacity, before the next test
        // starts.
        mpp_testing::ResetMmzStats();
    }
    size_t base_live_ = 0;
};

TEST_F(MmzTest, BlocksAreDistinctWritableAndNamed)
{
    HI_U64 phys[3];
    void* virt[3];
    // Named, unnamed and cached blocks of 100, 4096 and 1 bytes must each get their own non-zero
    // physical address.
    ASSERT_EQ(HI_MPI_SYS_MmzAlloc(&phys[0], &virt[0], "ai_mem0", nullptr, 100), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_SYS_MmzAlloc(&phys[1], &virt[1], nullptr, nullptr, 4096), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_SYS_MmzAlloc_Cached(&phys[2], &virt[2], "ai_mem_cached", nullptr, 1), HI_SUCCESS);
    std::set<HI_U64> distinct(phys, phys + 3);
    EXPECT_EQ(distinct.size(), 3u);
    for (HI_U64 p : phys)
        EXPECT_NE(p, 0u);
    std::memset(virt[1], 0x5A, 4096);

    // LiveBlocks lists blocks in allocation order, so the last three are the ones just made; a
    // null name is recorded as "".
    auto live = mpp_testing::LiveBlocks();
    ASSERT_GE(live.size(), 3u);
    auto last = live.end() - 3;
    EXPECT_EQ(last[0].name, "ai_mem0");
    EXPECT_EQ(last[0].size, 100u);
    EXPECT_FALSE(last[0].cached);
    EXPECT_EQ(last[1].name, "");
    EXPECT_TRUE(last[2].cached);

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(HI_MPI_SYS_MmzFree(phys[i], virt[i]), HI_SUCCESS);
}

TEST_F(MmzTest, RefusesBadArguments)
{
    HI_U64 phys = 0;
    void* virt = nullptr;
    // A zero length is an illegal parameter, while a null address output is a null pointer error.
    EXPECT_EQ(HI_MPI_SYS_MmzAlloc(&phys, &virt, "x", nullptr, 0), HI_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_SYS_MmzAlloc(nullptr, &virt, "x", nullptr, 8), HI_ERR_SYS_NULL_PTR);
    EXPECT_EQ(HI_MPI_SYS_MmzAlloc(&phys, nullptr, "x", nullptr, 8), HI_ERR_SYS_NULL_PTR);
}

TEST_F(MmzTest, DoubleAndUnknownFreesAreCountedNotFatal)
{
    HI_U64 phys = 0;
    void* virt = nullptr;
    ASSERT_EQ(HI_MPI_SYS_MmzAlloc(&phys, &virt, "once", nullptr, 64), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SYS_MmzFree(phys, virt), HI_SUCCESS);
    // The second free of the same block and a free of an address never allocated each return
    // ILLEGAL_PARAM and each raise BadFreeCount, which makes it 2.
    EXPECT_EQ(HI_MPI_SYS_MmzFree(phys, virt), HI_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_SYS_MmzFree(0x1234, &phys), HI_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(mpp_testing::BadFreeCount(), 2u);
}

TEST_F(MmzTest, FreeNeedsTheMatchingVirtualAddress)
{
    HI_U64 phys = 0;
    void* virt = nullptr;
    ASSERT_EQ(HI_MPI_SYS_MmzAlloc(&phys, &virt, "pair", nullptr, 64), HI_SUCCESS);
    // A virtual address one byte off is refused, and the block stays live, as the leak report
    // still shows.
    EXPECT_EQ(HI_MPI_SYS_MmzFree(phys, static_cast<char*>(virt) + 1), HI_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(mpp_testing::LeakReport().find("\"pair\" 64 bytes") != std::string::npos, true);
    EXPECT_EQ(HI_MPI_SYS_MmzFree(phys, virt), HI_SUCCESS);
}

TEST_F(MmzTest, LeakReportNamesLiveBlocks)
{
    HI_U64 phys = 0;
    void* virt = nullptr;
    ASSERT_EQ(HI_MPI_SYS_MmzAlloc(&phys, &virt, "leaky", nullptr, 10), HI_SUCCESS);
    EXPECT_NE(mpp_testing::LeakReport().find("\"leaky\" 10 bytes"), std::string::npos);
    HI_MPI_SYS_MmzFree(phys, virt);
    // After the free, the block no longer appears in the report.
    EXPECT_EQ(mpp_testing::LeakReport().find("leaky"), std::string::npos);
}

TEST_F(MmzTest, InjectedFailureHitsTheNthAllocationOnly)
{
    // Armed to fail the second allocation only; the failed call still counts, leaves virt[1] null,
    // and the third call succeeds.
    mpp_testing::FailNthMmzAlloc(2, HI_ERR_SYS_NOMEM);
    HI_U64 phys[3] = {};
    void* virt[3] = {};
    EXPECT_EQ(HI_MPI_SYS_MmzAlloc(&phys[0], &virt[0], "a", nullptr, 8), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SYS_MmzAlloc(&phys[1], &virt[1], "b", nullptr, 8), HI_ERR_SYS_NOMEM);
    EXPECT_EQ(virt[1], nullptr);
    EXPECT_EQ(HI_MPI_SYS_MmzAlloc(&phys[2], &virt[2], "c", nullptr, 8), HI_SUCCESS);
    HI_MPI_SYS_MmzFree(phys[0], virt[0]);
    HI_MPI_SYS_MmzFree(phys[2], virt[2]);
}

TEST_F(MmzTest, MmapResolvesPhysicalAddressesInsideBlocks)
{
    HI_U64 phys = 0;
    void* virt = nullptr;
    ASSERT_EQ(HI_MPI_SYS_MmzAlloc(&phys, &virt, "map", nullptr, 1000), HI_SUCCESS);
    auto* base = static_cast<unsigned char*>(virt);
    base[600] = 0x77;

    // A map of 400 bytes from offset 600 ends exactly at the block's last byte, 999.
    auto* mapped = static_cast<unsigned char*>(HI_MPI_SYS_Mmap(phys + 600, 400));
    ASSERT_NE(mapped, nullptr);
    EXPECT_NE(mapped, base + 600) << "a map has an address of its own, as on the camera";
    EXPECT_EQ(mapped[0], 0x77);
    mapped[399] = 0x66;
    EXPECT_EQ(base[999], 0x66) << "both addresses show the same bytes";
    // A second map of the same range gets an address of its own and is counted separately.
    auto* again = static_cast<unsigned char*>(HI_MPI_SYS_Mmap(phys + 600, 400));
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, mapped);
    EXPECT_EQ(again[399], 0x66);
    EXPECT_EQ(mpp_testing::LiveMapCount(), 2u);
    EXPECT_EQ(HI_MPI_SYS_Munmap(again, 400), HI_SUCCESS);
    // Only addresses returned by Mmap can be unmapped, and each only once.
    EXPECT_EQ(HI_MPI_SYS_Munmap(virt, 1000), HI_ERR_SYS_ILLEGAL_PARAM) << "a block's own mapping is no map";
    EXPECT_EQ(mpp_testing::LiveMapCount(), 1u);
    EXPECT_EQ(HI_MPI_SYS_Munmap(mapped, 400), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SYS_Munmap(mapped, 400), HI_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(mpp_testing::LiveMapCount(), 0u);

    // 600 + 401 = 1001 bytes runs one byte past the 1000-byte block; offset 1000 starts past it,
    // and phys - 1 starts before it.
    EXPECT_EQ(HI_MPI_SYS_Mmap(phys + 600, 401), nullptr) << "range past the block";
    EXPECT_EQ(HI_MPI_SYS_Mmap(phys + 1000, 1), nullptr);
    EXPECT_EQ(HI_MPI_SYS_Mmap(phys - 1, 1), nullptr);

    // A flush needs a physical and a virtual address at the same offset in one live block, and
    // must end within it: 10 + 990 = 1000 fits, 1001 does not, and phys + 10 paired with virt at
    // offset 0 is refused.
    EXPECT_EQ(HI_MPI_SYS_MmzFlushCache(phys, virt, 1000), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SYS_MmzFlushCache(phys + 10, base + 10, 990), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SYS_MmzFlushCache(phys, virt, 1001), HI_ERR_SYS_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_SYS_MmzFlushCache(phys + 10, virt, 10), HI_ERR_SYS_ILLEGAL_PARAM);
    HI_MPI_SYS_MmzFree(phys, virt);
    EXPECT_EQ(HI_MPI_SYS_MmzFlushCache(phys, virt, 1), HI_ERR_SYS_ILLEGAL_PARAM) << "freed block";
}

// The zone holds what its capacity allows, in whole pages; what does not fit
// fails at once with the out-of-memory code and takes nothing.
TEST_F(MmzTest, ZoneCapacityRefusesWhatDoesNotFit)
{
    // The default of 512 MiB is checked only when the environment does not set a capacity.
    if (std::getenv("ZV_MMZ_CAPACITY") == nullptr) {
        EXPECT_EQ(mpp_testing::MmzCapacity(), 512ull << 20);
    }
    const uint64_t used = mpp_testing::MmzBytesInUse();
    // This leaves room for exactly three more pages above what is already in use.
    mpp_testing::SetMmzCapacity(used + 3 * 4096);
    HI_U64 phys[4] = {};
    void* virt[4] = {};
    ASSERT_EQ(HI_MPI_SYS_MmzAlloc(&phys[0], &virt[0], "a", nullptr, 1), HI_SUCCESS);
    EXPECT_EQ(mpp_testing::MmzBytesInUse(), used + 4096) << "one byte takes a page";
    // 8192 bytes take the last two pages, so the zone is now full.
    ASSERT_EQ(HI_MPI_SYS_MmzAlloc_Cached(&phys[1], &virt[1], "b", nullptr, 8192), HI_SUCCESS);
    const size_t live = mpp_testing::LiveBlockCount();
    const uint64_t allocs = mpp_testing::MmzAllocCount();
    struct Case {
        HI_U32 len;
        bool cached;
    } const too_big[] = {{1, false}, {1, true}, {4096, false}, {0xFFFFFFF0u, false}, {0xFFFFFFFFu, true}};
    for (const Case& c : too_big) {
        SCOPED_TRACE(c.len);
        const HI_S32 ret = c.cached ? HI_MPI_SYS_MmzAlloc_Cached(&phys[2], &virt[2], "c", nullptr, c.len)
                                    : HI_MPI_SYS_MmzAlloc(&phys[2], &virt[2], "c", nullptr, c.len);
        EXPECT_EQ(ret, HI_ERR_SYS_NOMEM);
    }
    EXPECT_EQ(mpp_testing::LiveBlockCount(), live);
    // A refused allocation takes no block and does not raise the allocation count.
    EXPECT_EQ(mpp_testing::MmzAllocCount(), allocs);
    // Freed pages are free again.
    EXPECT_EQ(HI_MPI_SYS_MmzFree(phys[0], virt[0]), HI_SUCCESS);
    // Freeing the one-page block makes room for exactly one page again.
    ASSERT_EQ(HI_MPI_SYS_MmzAlloc(&phys[2], &virt[2], "c", nullptr, 4096), HI_SUCCESS);
    // A capacity below what is in use lets nothing through until enough is freed.
    mpp_testing::SetMmzCapacity(used + 4096);
    EXPECT_EQ(HI_MPI_SYS_MmzAlloc(&phys[3], &virt[3], "d", nullptr, 1), HI_ERR_SYS_NOMEM);
    EXPECT_EQ(HI_MPI_SYS_MmzFree(phys[1], virt[1]), HI_SUCCESS);
    // Freeing b's two pages still leaves c's page in use, which fills the lowered capacity.
    EXPECT_EQ(HI_MPI_SYS_MmzAlloc(&phys[3], &virt[3], "d", nullptr, 1), HI_ERR_SYS_NOMEM);
    EXPECT_EQ(HI_MPI_SYS_MmzFree(phys[2], virt[2]), HI_SUCCESS);
    // With c freed too, none of this test's blocks is in use, and one page fits.
    ASSERT_EQ(HI_MPI_SYS_MmzAlloc(&phys[3], &virt[3], "d", nullptr, 4096), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SYS_MmzFree(phys[3], virt[3]), HI_SUCCESS);
    EXPECT_EQ(mpp_testing::MmzBytesInUse(), used);
    // Resetting restores the capacity for the tests that follow.
    mpp_testing::ResetMmzStats();
}

// ZV_MMZ_CAPACITY sets the capacity; the test hooks read it again on reset.
TEST_F(MmzTest, CapacityFromTheEnvironment)
{
    // K, M and G scale by 2^10, 2^20 and 2^30, and decimal or 0x hex is read as bytes. Zero,
    // empty, negative, unknown or two-letter suffixes, junk and numbers past 64 bits fall back to
    // 512 MiB; 17179869184 is 2^34, so with G it gives 2^64, one past the largest 64-bit value.
    const uint64_t fallback = 512ull << 20;
    struct Case {
        const char* text;
        uint64_t capacity;
    } const cases[] = {
        {"64M", 64ull << 20}, {"1G", 1ull << 30},      {"12K", 12ull << 10}, {"4096", 4096},
        {"0x2000", 0x2000},   {"0", fallback},         {"", fallback},       {"-5", fallback},
        {"12X", fallback},    {"64MB", fallback},      {"junk", fallback},   {"99999999999999999999", fallback},
        {"17179869184G", fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(setenv("ZV_MMZ_CAPACITY", c.text, 1), 0);
        // The capacity is read only on reset, so each case resets after its setenv.
        mpp_testing::ResetMmzStats();
        EXPECT_EQ(mpp_testing::MmzCapacity(), c.capacity);
    }
    ASSERT_EQ(setenv("ZV_MMZ_CAPACITY", "8K", 1), 0);
    mpp_testing::ResetMmzStats();
    HI_U64 phys = 0;
    void* virt = nullptr;
    // 8K is two pages, and 8193 bytes round up to three.
    EXPECT_EQ(HI_MPI_SYS_MmzAlloc(&phys, &virt, "e", nullptr, 8193), HI_ERR_SYS_NOMEM) << "three pages";
    // Unsetting and resetting leaves the default in place for later tests.
    unsetenv("ZV_MMZ_CAPACITY");
    mpp_testing::ResetMmzStats();
    EXPECT_EQ(mpp_testing::MmzCapacity(), fallback);
}

TEST_F(MmzTest, GetVirMemInfoNamesThePhysicalAddressBehindAMapping)
{
    HI_U64 phys[3];
    void* virt[3];
    ASSERT_EQ(HI_MPI_SYS_MmzAlloc(&phys[0], &virt[0], "first", nullptr, 1000), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_SYS_MmzAlloc_Cached(&phys[1], &virt[1], "cached", nullptr, 64), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_SYS_MmzAlloc(&phys[2], &virt[2], "freed", nullptr, 100), HI_SUCCESS);
    // Only the address value of the freed block is kept; it is never read through.
    auto* const freed = static_cast<char*>(virt[2]);
    ASSERT_EQ(HI_MPI_SYS_MmzFree(phys[2], virt[2]), HI_SUCCESS);
    // The map starts at offset 100, so map byte 499 resolves to phys[0] + 599.
    auto* const mapped = static_cast<char*>(HI_MPI_SYS_Mmap(phys[0] + 100, 500));
    ASSERT_NE(mapped, nullptr);
    auto* const first = static_cast<char*>(virt[0]);
    auto* const cached = static_cast<char*>(virt[1]);
    const std::vector<char> plain(16);
    struct Case {
        const char* name;
        const void* addr;
        HI_U64 phys; // 0: not media memory
        bool cached;
    } cases[] = {
        {"block start", first, phys[0], false},
        {"block middle", first + 500, phys[0] + 500, false},
        {"block's last byte", first + 999, phys[0] + 999, false},
        {"one past the block", first + 1000, 0, false},
        {"before the block", first - 1, 0, false},
        {"freed block", freed, 0, false},
        {"map start", mapped, phys[0] + 100, false},
        {"map's last byte", mapped + 499, phys[0] + 599, false},
        {"one past the map", mapped + 500, 0, false},
        {"cached block", cached + 63, phys[1] + 63, true},
        {"heap", plain.data(), 0, false},
        {"null", nullptr, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from junk, with bCached set to true, shows that a success writes both fields.
        SYS_VIRMEM_INFO_S info = {7, HI_TRUE};
        const HI_S32 ret = HI_MPI_SYS_GetVirMemInfo(c.addr, &info);
        // A phys of 0 marks an address that is not media memory, which must be refused.
        if (c.phys == 0) {
            EXPECT_EQ(ret, HI_ERR_SYS_ILLEGAL_PARAM);
            continue;
        }
        EXPECT_EQ(ret, HI_SUCCESS);
        EXPECT_EQ(info.u64PhyAddr, c.phys);
        EXPECT_EQ(info.bCached, c.cached ? HI_TRUE : HI_FALSE);
    }
    // A null info pointer is a null pointer error even for a valid address.
    EXPECT_EQ(HI_MPI_SYS_GetVirMemInfo(first, nullptr), HI_ERR_SYS_NULL_PTR);

    SYS_VIRMEM_INFO_S info = {};
    EXPECT_EQ(HI_MPI_SYS_Munmap(mapped, 500), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SYS_GetVirMemInfo(mapped, &info), HI_ERR_SYS_ILLEGAL_PARAM) << "unmapped";
    // A map of a block that is made before the block itself is freed.
    auto* const stale = static_cast<char*>(HI_MPI_SYS_Mmap(phys[1], 64));
    ASSERT_NE(stale, nullptr);
    HI_MPI_SYS_MmzFree(phys[1], virt[1]);
    // Once its block is freed, the map no longer resolves, yet it can still be unmapped.
    EXPECT_EQ(HI_MPI_SYS_GetVirMemInfo(stale, &info), HI_ERR_SYS_ILLEGAL_PARAM) << "a map of a freed block";
    EXPECT_EQ(HI_MPI_SYS_Munmap(stale, 64), HI_SUCCESS);
    HI_MPI_SYS_MmzFree(phys[0], virt[0]);
    EXPECT_EQ(HI_MPI_SYS_GetVirMemInfo(first, &info), HI_ERR_SYS_ILLEGAL_PARAM) << "freed since";
}

} // namespace
