// Video buffer pools over media memory. Every block is a media-memory block
// of its own, so HI_MPI_SYS_Mmap maps it and physical addresses resolve to
// it; a handle packs the pool id and the block index so stale or forged
// handles are recognised rather than dereferenced. Common pools come from the
// host's configuration and serve requests for any pool; private pools serve
// only requests that name them.

#include "hi_comm_vb.h"
#include "mpi_sys.h"
#include "mpi_vb.h"
#include "sys_vb_internal.h"
#include "vb_vgs_internal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using vb_vgs_testing::Op;

// One hook slot for each Op value from 0 through CancelJob, so hooks is indexed by the Op's value.
constexpr size_t kOps = static_cast<size_t>(Op::CancelJob) + 1;
// A block index fills the low 16 bits of a handle, so with at most 0xFFFF blocks the largest index
// is 0xFFFE.
constexpr HI_U32 kMaxBlocksPerPool = 0xFFFF;

// A phys of 0 marks a block with no media memory, and FreeBlocks skips it; taken is set by
// HI_MPI_VB_GetBlock and cleared by HI_MPI_VB_ReleaseBlock.
struct Block {
    HI_U64 phys = 0;
    void* virt = nullptr;
    bool taken = false;
};

// zone is compared by HI_MPI_VB_GetBlock when no pool is named; common pools are made only by
// HI_MPI_VB_Init and removed only by DropCommonPools.
struct Pool {
    HI_U64 block_size = 0;
    std::vector<Block> blocks;
    bool common = false;
    std::string zone;
};

// A countdown of n makes the nth next call of the op fail with code, and 0 means no failure is
// armed; calls counts every Enter, whether it fails or not.
struct Hook {
    unsigned countdown = 0;
    int code = 0;
    size_t calls = 0;
};

// Every field is read and written only under lock. next_pool is where the search for a free pool
// id starts, so a just-freed id is not handed out again at once.
struct VbState {
    std::mutex lock;
    std::map<VB_POOL, Pool> pools;
    VB_POOL next_pool = 0;
    std::array<Hook, kOps> hooks;
    bool configured = false;
    bool vb_ready = false;  // HI_MPI_VB_Init done
    bool sys_ready = false; // HI_MPI_SYS_Init done
    VB_CONFIG_S config{};
};

VbState& State()
{
    static VbState* state = new VbState; // outlives static teardown of users
    return *state;
}

VB_BLK MakeHandle(VB_POOL pool, size_t index)
{
    // The pool id goes in the high bits and the block index in the low 16: pool 3, block 5 gives
    // 0x30005.
    return (pool << 16) | static_cast<VB_BLK>(index);
}

// The block a handle names, or null. Caller holds the lock.
Block* Lookup(VbState& s, VB_BLK handle, VB_POOL* pool_id)
{
    if (handle == VB_INVALID_HANDLE)
        return nullptr;
    // The high bits select the pool; a handle whose pool is gone finds nothing.
    auto it = s.pools.find(handle >> 16);
    if (it == s.pools.end())
        return nullptr;
    const size_t index = handle & 0xFFFF;
    // Rejects an index past the pool's block count, so a forged low half cannot reach outside the
    // vector.
    if (index >= it->second.blocks.size())
        return nullptr;
    if (pool_id != nullptr)
        *pool_id = it->first;
    return &it->second.blocks[index];
}

void FreeBlocks(Pool& pool)
{
    // Blocks whose allocation failed or never ran still hold phys 0 and are not freed.
    for (Block& b : pool.blocks)
        if (b.phys != 0)
            HI_MPI_SYS_MmzFree(b.phys, b.virt);
    pool.blocks.clear();
}

// A zone name must end inside its field.
bool ZoneName(const VB_POOL_CONFIG_S& cfg, std::string* zone)
{
    // The search is bounded by the field, so a name without a terminator is never read past its
    // array.
    const void* end = std::memchr(cfg.acMmzName, '\0', sizeof cfg.acMmzName);
    if (end == nullptr)
        return false;
    *zone = cfg.acMmzName;
    return true;
}

bool ValidPoolConfig(const VB_POOL_CONFIG_S& cfg)
{
    std::string zone;
    // The size limit matches the HI_U32 that MakePool passes to HI_MPI_SYS_MmzAlloc, and the count
    // limit keeps every index within a handle's 16 bits.
    return cfg.u64BlkSize != 0 && cfg.u64BlkSize <= 0xFFFFFFFFull && cfg.u32BlkCnt != 0 &&
           cfg.u32BlkCnt <= kMaxBlocksPerPool && ZoneName(cfg, &zone);
}

// Makes a pool and its blocks; VB_INVALID_POOLID, with nothing left behind,
// when the pool table is full or media memory runs out. Caller holds the lock.
VB_POOL MakePool(VbState& s, const VB_POOL_CONFIG_S& cfg, bool common)
{
    // Before HI_MPI_VB_Init only VB_MAX_POOLS bounds the table; after it, the configured
    // u32MaxPoolCnt does. SetConfig keeps that value at or below VB_MAX_POOLS.
    const size_t limit = s.vb_ready ? s.config.u32MaxPoolCnt : VB_MAX_POOLS;
    if (s.pools.size() >= limit)
        return VB_INVALID_POOLID;
    VB_POOL id = s.next_pool;
    // Probes upward from next_pool, wrapping, past ids in use. With ids 2 and 3 taken and
    // next_pool 2, the result is 4. A free id exists because the check above keeps the table below
    // VB_MAX_POOLS.
    while (s.pools.count(id) != 0 || id >= VB_MAX_POOLS)
        id = (id + 1) % VB_MAX_POOLS;
    Pool pool;
    pool.block_size = cfg.u64BlkSize;
    pool.common = common;
    // Both callers have already validated cfg, so the zone name is known to be terminated.
    ZoneName(cfg, &pool.zone);
    pool.blocks.resize(cfg.u32BlkCnt);
    for (Block& b : pool.blocks) {
        // Each block is a separate media-memory allocation, so mapping and physical-address lookup
        // work on each block alone.
        if (HI_MPI_SYS_MmzAlloc(&b.phys, &b.virt, common ? "vb_common" : "vb_pool", nullptr,
                                static_cast<HI_U32>(pool.block_size)) != HI_SUCCESS) {
            // The failed call may have written phys; zeroing it keeps FreeBlocks from freeing
            // memory that was never allocated.
            b.phys = 0;
            FreeBlocks(pool);
            return VB_INVALID_POOLID;
        }
    }
    // The pool enters the table only after every block is allocated, so a failure leaves the table
    // unchanged.
    s.pools.emplace(id, std::move(pool));
    s.next_pool = (id + 1) % VB_MAX_POOLS;
    return id;
}

// Destroys every common pool. Caller holds the lock.
void DropCommonPools(VbState& s)
{
    for (auto it = s.pools.begin(); it != s.pools.end();) {
        if (it->second.common) {
            FreeBlocks(it->second);
            // erase returns the next iterator, so the walk continues without touching an erased
            // entry.
            it = s.pools.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

namespace vb_vgs_internal {

bool Enter(Op op, int* code)
{
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    Hook& h = s.hooks[static_cast<size_t>(op)];
    ++h.calls;
    // With countdown 3, the first two calls pass and the third fails. The countdown then stays at
    // 0, so later calls pass again.
    if (h.countdown != 0 && --h.countdown == 0) {
        *code = h.code;
        return true;
    }
    return false;
}

} // namespace vb_vgs_internal

namespace vb_vgs_testing {

void FailNth(Op op, unsigned n, int code)
{
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Leaves calls untouched; n = 0 disarms the op.
    s.hooks[static_cast<size_t>(op)].countdown = n;
    s.hooks[static_cast<size_t>(op)].code = code;
}

size_t CallCount(Op op)
{
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.hooks[static_cast<size_t>(op)].calls;
}

void Reset()
{
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Clears the countdowns, codes and call counts of all ops, but not pools or configuration.
    s.hooks = {};
}

bool ForgetConfig()
{
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Refused while initialised, because the common pools were built from this configuration.
    if (s.vb_ready)
        return false;
    s.configured = false;
    s.config = {};
    return true;
}

size_t TakenBlockCount()
{
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    size_t n = 0;
    for (const auto& kv : s.pools)
        for (const Block& b : kv.second.blocks)
            n += b.taken ? 1 : 0;
    return n;
}

} // namespace vb_vgs_testing

extern "C" {

HI_S32 HI_MPI_VB_SetConfig(const VB_CONFIG_S* pstVbConfig)
{
    if (pstVbConfig == nullptr)
        return HI_ERR_VB_NULL_PTR;
    if (pstVbConfig->u32MaxPoolCnt == 0 || pstVbConfig->u32MaxPoolCnt > VB_MAX_POOLS)
        return HI_ERR_VB_ILLEGAL_PARAM;
    HI_U32 used = 0;
    for (const VB_POOL_CONFIG_S& pool : pstVbConfig->astCommPool) {
        // Entries with no blocks are unused slots; they are skipped before validation, so their
        // other fields may hold anything.
        if (pool.u32BlkCnt == 0)
            continue;
        if (!ValidPoolConfig(pool))
            return HI_ERR_VB_ILLEGAL_PARAM;
        ++used;
    }
    if (used > pstVbConfig->u32MaxPoolCnt)
        return HI_ERR_VB_ILLEGAL_PARAM;
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // The configuration may be replaced any number of times, but only while HI_MPI_VB_Init has not
    // run or after HI_MPI_VB_Exit.
    if (s.vb_ready)
        return HI_ERR_VB_BUSY;
    s.config = *pstVbConfig;
    s.configured = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VB_GetConfig(VB_CONFIG_S* pstVbConfig)
{
    if (pstVbConfig == nullptr)
        return HI_ERR_VB_NULL_PTR;
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.configured)
        return HI_ERR_VB_NOT_PERM;
    *pstVbConfig = s.config;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VB_Init(HI_VOID)
{
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.configured)
        return HI_ERR_VB_NOT_PERM;
    if (s.vb_ready)
        return HI_ERR_VB_BUSY;
    // Private pools made before count against the limit from now on.
    size_t wanted = s.pools.size();
    for (const VB_POOL_CONFIG_S& pool : s.config.astCommPool)
        wanted += pool.u32BlkCnt != 0 ? 1 : 0;
    if (wanted > s.config.u32MaxPoolCnt)
        return HI_ERR_VB_NOMEM;
    // This must be set before MakePool runs, so that MakePool checks against u32MaxPoolCnt.
    s.vb_ready = true;
    for (const VB_POOL_CONFIG_S& pool : s.config.astCommPool) {
        if (pool.u32BlkCnt != 0 && MakePool(s, pool, true) == VB_INVALID_POOLID) {
            // Undoes only the common pools made so far; private pools stay, and the state returns
            // to uninitialised.
            DropCommonPools(s);
            s.vb_ready = false;
            return HI_ERR_VB_NOMEM;
        }
    }
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VB_Exit(HI_VOID)
{
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Calling Exit without Init, or calling it twice, succeeds and does nothing.
    if (!s.vb_ready)
        return HI_SUCCESS;
    if (s.sys_ready)
        return HI_ERR_VB_BUSY;
    // Only taken common blocks block Exit; private pools and their taken blocks survive it.
    for (const auto& kv : s.pools)
        for (const Block& b : kv.second.blocks)
            if (kv.second.common && b.taken)
                return HI_ERR_VB_BUSY;
    DropCommonPools(s);
    s.vb_ready = false;
    return HI_SUCCESS;
}

VB_POOL HI_MPI_VB_CreatePool(VB_POOL_CONFIG_S* pstVbPoolCfg)
{
    // Works before HI_MPI_VB_Init as well, bounded only by VB_MAX_POOLS.
    if (pstVbPoolCfg == nullptr || !ValidPoolConfig(*pstVbPoolCfg))
        return VB_INVALID_POOLID;
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return MakePool(s, *pstVbPoolCfg, false);
}

HI_S32 HI_MPI_VB_DestroyPool(VB_POOL Pool)
{
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.pools.find(Pool);
    if (it == s.pools.end())
        return HI_ERR_VB_UNEXIST;
    // Common pools go away only through HI_MPI_VB_Exit.
    if (it->second.common)
        return HI_ERR_VB_NOT_PERM;
    for (const Block& b : it->second.blocks)
        if (b.taken)
            return HI_ERR_VB_BUSY;
    FreeBlocks(it->second);
    s.pools.erase(it);
    return HI_SUCCESS;
}

VB_BLK HI_MPI_VB_GetBlock(VB_POOL Pool, HI_U64 u64BlkSize, const HI_CHAR* pcMmzName)
{
    int fault = 0;
    // The failure code is dropped because this call returns a handle, not a status.
    if (vb_vgs_internal::Enter(Op::GetBlock, &fault))
        return VB_INVALID_HANDLE;
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Hands out the free block with the lowest index; a pool whose blocks are too small yields no
    // handle.
    auto take = [&](std::map<VB_POOL, ::Pool>::iterator it) -> VB_BLK {
        if (it->second.block_size < u64BlkSize)
            return VB_INVALID_HANDLE;
        for (size_t i = 0; i < it->second.blocks.size(); ++i) {
            if (!it->second.blocks[i].taken) {
                it->second.blocks[i].taken = true;
                return MakeHandle(it->first, i);
            }
        }
        return VB_INVALID_HANDLE;
    };
    // A named pool may be common or private, and its zone is not checked.
    if (Pool != VB_INVALID_POOLID) {
        auto it = s.pools.find(Pool);
        return it == s.pools.end() ? VB_INVALID_HANDLE : take(it);
    }
    // Any common pool of the zone: the smallest blocks that fit, so large
    // blocks stay for large frames.
    const std::string zone = pcMmzName != nullptr ? pcMmzName : "";
    std::vector<std::map<VB_POOL, ::Pool>::iterator> order;
    for (auto it = s.pools.begin(); it != s.pools.end(); ++it)
        if (it->second.common && it->second.zone == zone && it->second.block_size >= u64BlkSize)
            order.push_back(it);
    // The map gives ascending ids and the sort is stable. For a 1000-byte request with pools 0
    // (1024), 1 (4096) and 2 (1024), the order tried is 0, 2, 1.
    std::stable_sort(order.begin(), order.end(),
                     [](auto a, auto b) { return a->second.block_size < b->second.block_size; });
    for (auto it : order) {
        VB_BLK h = take(it);
        if (h != VB_INVALID_HANDLE)
            return h;
    }
    return VB_INVALID_HANDLE;
}

HI_S32 HI_MPI_VB_ReleaseBlock(VB_BLK Block)
{
    int fault = 0;
    if (vb_vgs_internal::Enter(Op::ReleaseBlock, &fault))
        return fault;
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    ::Block* b = Lookup(s, Block, nullptr);
    if (b == nullptr)
        return HI_ERR_VB_ILLEGAL_PARAM;
    // A second release of the same handle is refused and changes nothing.
    if (!b->taken)
        return HI_ERR_VB_NOT_PERM; // released twice
    b->taken = false;
    return HI_SUCCESS;
}

VB_BLK HI_MPI_VB_PhysAddr2Handle(HI_U64 u64PhyAddr)
{
    int fault = 0;
    if (vb_vgs_internal::Enter(Op::PhysAddr2Handle, &fault))
        return VB_INVALID_HANDLE;
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto& kv : s.pools) {
        for (size_t i = 0; i < kv.second.blocks.size(); ++i) {
            const ::Block& b = kv.second.blocks[i];
            // Matches any address inside a block, whether or not the block is taken. With phys
            // 0x1000 and size 0x800, address 0x1400 gives offset 0x400, which selects that block.
            // The comparison before the subtraction keeps it from wrapping.
            if (u64PhyAddr >= b.phys && u64PhyAddr - b.phys < kv.second.block_size)
                return MakeHandle(kv.first, i);
        }
    }
    return VB_INVALID_HANDLE;
}

HI_U64 HI_MPI_VB_Handle2PhysAddr(VB_BLK Block)
{
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    ::Block* b = Lookup(s, Block, nullptr);
    // An unknown handle gives physical address 0.
    return b == nullptr ? 0 : b->phys;
}

VB_POOL HI_MPI_VB_Handle2PoolId(VB_BLK Block)
{
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    VB_POOL pool = VB_INVALID_POOLID;
    return Lookup(s, Block, &pool) == nullptr ? VB_INVALID_POOLID : pool;
}

} // extern "C"

namespace sys_vb_internal {

HI_S32 StartSystem()
{
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // The system can start only after HI_MPI_VB_Init, and only once until it is stopped.
    if (!s.vb_ready)
        return HI_ERR_SYS_NOT_PERM;
    if (s.sys_ready)
        return HI_ERR_SYS_BUSY;
    s.sys_ready = true;
    return HI_SUCCESS;
}

HI_S32 StopSystem()
{
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Clears the flag unconditionally, so stopping a system that never started still succeeds.
    s.sys_ready = false;
    return HI_SUCCESS;
}

} // namespace sys_vb_internal
