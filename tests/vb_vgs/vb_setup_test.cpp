// The host's set-up of the media system: the common-pool configuration,
// video buffer and system start and stop in their order, and which pools
// serve a request for any block.

#include "hi_comm_vb.h"
#include "mpi_sys.h"
#include "mpi_vb.h"
#include "mpp_testing.h"
#include "vb_pools.h"
#include "vb_vgs_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// Builds a configuration with the given {block size, block count} entries in order and the given
// pool limit; entries past the list stay zeroed, and a {0, 0} entry is kept as written.
VB_CONFIG_S Config(std::initializer_list<std::pair<HI_U64, HI_U32>> pools, HI_U32 max_pools = 16)
{
    VB_CONFIG_S config{};
    config.u32MaxPoolCnt = max_pools;
    HI_U32 n = 0;
    for (const auto& [size, count] : pools) {
        config.astCommPool[n].u64BlkSize = size;
        config.astCommPool[n].u32BlkCnt = count;
        ++n;
    }
    return config;
}

// Counts live media-memory blocks named "vb_common"; one per block of each common pool is expected
// after HI_MPI_VB_Init, none before it or after HI_MPI_VB_Exit.
size_t CommonBlocks()
{
    size_t n = 0;
    for (const mpp_testing::MmzBlock& b : mpp_testing::LiveBlocks())
        n += b.name == "vb_common" ? 1 : 0;
    return n;
}

class VbSetupTest : public ::testing::Test {
protected:
    // The system is stopped before video buffers, since HI_MPI_VB_Exit refuses while it runs; the
    // stored configuration is then dropped and the live block count kept as the baseline for
    // TearDown's leak check.
    void SetUp() override
    {
        HI_MPI_SYS_Exit();
        ASSERT_EQ(HI_MPI_VB_Exit(), HI_SUCCESS);
        ASSERT_TRUE(vb_vgs_testing::ForgetConfig());
        vb_vgs_testing::Reset();
        mpp_testing::ResetMmzStats();
        live_blocks_ = mpp_testing::LiveBlockCount();
    }
    void TearDown() override
    {
        // Stops in the same order, then checks that no block is still taken, nothing leaked
        // against the baseline and no free went wrong.
        EXPECT_EQ(HI_MPI_SYS_Exit(), HI_SUCCESS);
        EXPECT_EQ(HI_MPI_VB_Exit(), HI_SUCCESS);
        EXPECT_EQ(vb_vgs_testing::TakenBlockCount(), 0u);
        EXPECT_EQ(mpp_testing::LiveBlockCount(), live_blocks_) << mpp_testing::LeakReport();
        EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
        mpp_testing::ResetMmzStats();
    }
    size_t live_blocks_ = 0;
};

TEST_F(VbSetupTest, TheHostStartsVideoBuffersThenTheSystemAndStopsThemTheOtherWayRound)
{
    VB_CONFIG_S got{};
    // Before any configuration, reading it, starting video buffers and starting the system are all
    // refused.
    EXPECT_EQ(HI_MPI_VB_GetConfig(&got), HI_ERR_VB_NOT_PERM) << "nothing configured yet";
    EXPECT_EQ(HI_MPI_VB_Init(), HI_ERR_VB_NOT_PERM) << "no configuration";
    EXPECT_EQ(HI_MPI_SYS_Init(), HI_ERR_SYS_NOT_PERM) << "video buffers first";

    // Three frame blocks of 1920 x 1080 x 3 / 2 = 3110400 bytes, an empty entry, and two blocks of
    // 352 x 288 x 3 / 2 = 152064 bytes: five blocks in all.
    const VB_CONFIG_S config = Config({{1920 * 1080 * 3 / 2, 3}, {0, 0}, {352 * 288 * 3 / 2, 2}});
    ASSERT_EQ(HI_MPI_VB_SetConfig(&config), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VB_GetConfig(&got), HI_SUCCESS);
    EXPECT_EQ(std::memcmp(&got, &config, sizeof got), 0);
    EXPECT_EQ(CommonBlocks(), 0u) << "the pools are made by HI_MPI_VB_Init";
    ASSERT_EQ(HI_MPI_VB_Init(), HI_SUCCESS);
    EXPECT_EQ(CommonBlocks(), 5u) << "the unused entry makes no pool";
    // While running, a second start and a new configuration are refused.
    EXPECT_EQ(HI_MPI_VB_Init(), HI_ERR_VB_BUSY);
    EXPECT_EQ(HI_MPI_VB_SetConfig(&config), HI_ERR_VB_BUSY) << "no new configuration while initialised";
    ASSERT_EQ(HI_MPI_SYS_Init(), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SYS_Init(), HI_ERR_SYS_BUSY);

    // A frame-sized request takes a frame block, a small one the smaller blocks.
    const VB_BLK frame = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 1920 * 1080 * 3 / 2, nullptr);
    const VB_BLK small = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 100, nullptr);
    ASSERT_NE(frame, VB_INVALID_HANDLE);
    ASSERT_NE(small, VB_INVALID_HANDLE);
    EXPECT_NE(HI_MPI_VB_Handle2PoolId(frame), HI_MPI_VB_Handle2PoolId(small));
    // An address 1920 x 1080 bytes into the frame block maps back to that block's handle.
    EXPECT_EQ(HI_MPI_VB_PhysAddr2Handle(HI_MPI_VB_Handle2PhysAddr(frame) + 1920 * 1080), frame);
    EXPECT_EQ(HI_MPI_VB_DestroyPool(HI_MPI_VB_Handle2PoolId(small)), HI_ERR_VB_NOT_PERM)
        << "common pools go with HI_MPI_VB_Exit only";

    // Stopping runs backwards: the system first, then video buffers once every common block is
    // released.
    EXPECT_EQ(HI_MPI_VB_Exit(), HI_ERR_VB_BUSY) << "the system still runs";
    EXPECT_EQ(HI_MPI_SYS_Exit(), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VB_Exit(), HI_ERR_VB_BUSY) << "a common block is still taken";
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(frame), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(small), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VB_Exit(), HI_SUCCESS);
    EXPECT_EQ(CommonBlocks(), 0u);
    EXPECT_EQ(HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 100, nullptr), VB_INVALID_HANDLE);
    EXPECT_EQ(HI_MPI_VB_Exit(), HI_SUCCESS) << "stopping twice is harmless";
    EXPECT_EQ(HI_MPI_SYS_Exit(), HI_SUCCESS);

    // The configuration stays for the next start.
    ASSERT_EQ(HI_MPI_VB_Init(), HI_SUCCESS);
    EXPECT_EQ(CommonBlocks(), 5u);
}

TEST_F(VbSetupTest, BadConfigurationsAreRefusedAndKeepTheStoredOne)
{
    // Each case damages a valid one-pool configuration in one way; each must be refused with the
    // illegal-parameter code and leave the earlier good configuration stored byte for byte.
    const VB_CONFIG_S good = Config({{4096, 2}});
    ASSERT_EQ(HI_MPI_VB_SetConfig(&good), HI_SUCCESS);
    const struct {
        const char* what;
        std::function<void(VB_CONFIG_S&)> damage;
    } cases[] = {
        {"no pools allowed", [](VB_CONFIG_S& c) { c.u32MaxPoolCnt = 0; }},
        {"more pools than the platform has", [](VB_CONFIG_S& c) { c.u32MaxPoolCnt = VB_MAX_POOLS + 1; }},
        {"blocks of no size", [](VB_CONFIG_S& c) { c.astCommPool[1] = {0, 4, ""}; }},
        {"blocks over 4 GiB", [](VB_CONFIG_S& c) { c.astCommPool[1] = {0x100000000ull, 1, ""}; }},
        {"too many blocks", [](VB_CONFIG_S& c) { c.astCommPool[1] = {64, 0x10000, ""}; }},
        {"unterminated zone name", [](VB_CONFIG_S& c) {
             c.astCommPool[1] = {64, 1, ""};
             // The name fills all MAX_MMZ_NAME_LEN bytes, leaving no terminator.
             std::memset(c.astCommPool[1].acMmzName, 'z', MAX_MMZ_NAME_LEN);
         }},
        {"more common pools than allowed", [](VB_CONFIG_S& c) {
             c.u32MaxPoolCnt = 2;
             for (int i = 0; i < 3; ++i)
                 c.astCommPool[i] = {64, 1, ""};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VB_CONFIG_S bad = Config({{64, 1}});
        c.damage(bad);
        EXPECT_EQ(HI_MPI_VB_SetConfig(&bad), HI_ERR_VB_ILLEGAL_PARAM);
        VB_CONFIG_S got{};
        ASSERT_EQ(HI_MPI_VB_GetConfig(&got), HI_SUCCESS);
        EXPECT_EQ(std::memcmp(&got, &good, sizeof got), 0);
    }
    EXPECT_EQ(HI_MPI_VB_SetConfig(nullptr), HI_ERR_VB_NULL_PTR);
    EXPECT_EQ(HI_MPI_VB_GetConfig(nullptr), HI_ERR_VB_NULL_PTR);
}

TEST_F(VbSetupTest, AStartThatRunsOutOfMediaMemoryLeavesNothingAndCanBeRetried)
{
    const VB_CONFIG_S config = Config({{4096, 2}, {8192, 2}});
    ASSERT_EQ(HI_MPI_VB_SetConfig(&config), HI_SUCCESS);
    // Allocations 1 and 2 are the first pool's blocks, so failing the third stops the start
    // partway; the blocks already made must be freed, back to the baseline count.
    mpp_testing::FailNthMmzAlloc(3, HI_ERR_SYS_NOMEM); // the first block of the second pool
    EXPECT_EQ(HI_MPI_VB_Init(), HI_ERR_VB_NOMEM);
    EXPECT_EQ(mpp_testing::LiveBlockCount(), live_blocks_) << mpp_testing::LeakReport();
    EXPECT_EQ(HI_MPI_SYS_Init(), HI_ERR_SYS_NOT_PERM) << "video buffers are not up";
    EXPECT_EQ(HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 64, nullptr), VB_INVALID_HANDLE);
    // The same configuration then starts cleanly with all four blocks.
    ASSERT_EQ(HI_MPI_VB_Init(), HI_SUCCESS);
    EXPECT_EQ(CommonBlocks(), 4u);
}

TEST_F(VbSetupTest, PrivatePoolsServeOnlyByTheirIdAndCountAgainstThePoolLimit)
{
    VB_POOL_CONFIG_S own{};
    own.u64BlkSize = 4096;
    own.u32BlkCnt = 1;
    // A private pool made before any configuration takes a slot in the pool table.
    const VB_POOL early = HI_MPI_VB_CreatePool(&own);
    ASSERT_NE(early, VB_INVALID_POOLID);
    EXPECT_EQ(HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 64, nullptr), VB_INVALID_HANDLE)
        << "a private pool does not serve requests for any pool";

    // Two pools at most: the private one and one common pool.
    VB_CONFIG_S config = Config({{4096, 1}, {4096, 1}}, 2);
    ASSERT_EQ(HI_MPI_VB_SetConfig(&config), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VB_Init(), HI_ERR_VB_NOMEM) << "three pools do not fit in two";
    EXPECT_EQ(CommonBlocks(), 0u);
    config = Config({{4096, 1}}, 2);
    ASSERT_EQ(HI_MPI_VB_SetConfig(&config), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VB_Init(), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VB_CreatePool(&own), VB_INVALID_POOLID) << "the pool table is full";

    // The common pool has one 4096-byte block; the private pool serves only when named by its id.
    const VB_BLK common = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 64, nullptr);
    const VB_BLK mine = HI_MPI_VB_GetBlock(early, 64, nullptr);
    ASSERT_NE(common, VB_INVALID_HANDLE);
    ASSERT_NE(mine, VB_INVALID_HANDLE);
    EXPECT_NE(HI_MPI_VB_Handle2PoolId(common), early);
    EXPECT_EQ(HI_MPI_VB_Handle2PoolId(mine), early);
    EXPECT_EQ(HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 64, nullptr), VB_INVALID_HANDLE) << "the common block is taken";
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(common), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(mine), HI_SUCCESS);

    // Private pools outlive the common ones; their creator destroys them.
    EXPECT_EQ(HI_MPI_VB_Exit(), HI_SUCCESS);
    const VB_BLK later = HI_MPI_VB_GetBlock(early, 64, nullptr);
    EXPECT_EQ(HI_MPI_VB_Handle2PoolId(later), early);
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(later), HI_SUCCESS);
    // Destroying the private pool here lets TearDown find no leaked blocks.
    EXPECT_EQ(HI_MPI_VB_DestroyPool(early), HI_SUCCESS);
}

TEST_F(VbSetupTest, RequestsForAnyPoolStayInTheirZone)
{
    VB_CONFIG_S config = Config({{4096, 1}, {1 << 20, 1}});
    // The second pool lives in zone "ddr1"; a request without a zone name looks only at
    // default-zone pools, whose 4096-byte blocks are too small for 8192.
    std::strcpy(config.astCommPool[1].acMmzName, "ddr1");
    ASSERT_EQ(HI_MPI_VB_SetConfig(&config), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VB_Init(), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 8192, nullptr), VB_INVALID_HANDLE)
        << "the large blocks are in another zone";
    const VB_BLK far = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 8192, "ddr1");
    const VB_BLK near = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 64, "");
    EXPECT_NE(far, VB_INVALID_HANDLE);
    EXPECT_NE(near, VB_INVALID_HANDLE) << "an empty name is the default zone";
    EXPECT_EQ(HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 64, "ddr1"), VB_INVALID_HANDLE) << "its one block is taken";
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(far), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(near), HI_SUCCESS);
}

} // namespace
