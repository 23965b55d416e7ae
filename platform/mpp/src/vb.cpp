// Video buffer pools over media memory. Every block is a media-memory block
// of its own, so HI_MPI_SYS_Mmap maps it and physical addresses resolve to
// it; a handle packs the pool id and the block index so stale or forged
// handles are recognised rather than dereferenced.

#include "hi_comm_vb.h"
#include "mpi_sys.h"
#include "mpi_vb.h"
#include "vb_vgs_internal.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <vector>

namespace {

using vb_vgs_testing::Op;

constexpr size_t kOps = static_cast<size_t>(Op::CancelJob) + 1;
constexpr HI_U32 kMaxBlocksPerPool = 0xFFFF;

struct Block {
    HI_U64 phys = 0;
    void* virt = nullptr;
    bool taken = false;
};

struct Pool {
    HI_U64 block_size = 0;
    std::vector<Block> blocks;
};

struct Hook {
    unsigned countdown = 0;
    int code = 0;
    size_t calls = 0;
};

struct VbState {
    std::mutex lock;
    std::map<VB_POOL, Pool> pools;
    VB_POOL next_pool = 0;
    std::array<Hook, kOps> hooks;
};

VbState& State()
{
    static VbState* state = new VbState; // outlives static teardown of users
    return *state;
}

VB_BLK MakeHandle(VB_POOL pool, size_t index)
{
    return (pool << 16) | static_cast<VB_BLK>(index);
}

// The block a handle names, or null. Caller holds the lock.
Block* Lookup(VbState& s, VB_BLK handle, VB_POOL* pool_id)
{
    if (handle == VB_INVALID_HANDLE)
        return nullptr;
    auto it = s.pools.find(handle >> 16);
    if (it == s.pools.end())
        return nullptr;
    const size_t index = handle & 0xFFFF;
    if (index >= it->second.blocks.size())
        return nullptr;
    if (pool_id != nullptr)
        *pool_id = it->first;
    return &it->second.blocks[index];
}

void FreeBlocks(Pool& pool)
{
    for (Block& b : pool.blocks)
        if (b.phys != 0)
            HI_MPI_SYS_MmzFree(b.phys, b.virt);
    pool.blocks.clear();
}

} // namespace

namespace vb_vgs_internal {

bool Enter(Op op, int* code)
{
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    Hook& h = s.hooks[static_cast<size_t>(op)];
    ++h.calls;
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
    s.hooks = {};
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

VB_POOL HI_MPI_VB_CreatePool(VB_POOL_CONFIG_S* pstVbPoolCfg)
{
    if (pstVbPoolCfg == nullptr || pstVbPoolCfg->u64BlkSize == 0 || pstVbPoolCfg->u64BlkSize > 0xFFFFFFFFull ||
        pstVbPoolCfg->u32BlkCnt == 0 || pstVbPoolCfg->u32BlkCnt > kMaxBlocksPerPool)
        return VB_INVALID_POOLID;
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.pools.size() >= VB_MAX_POOLS)
        return VB_INVALID_POOLID;
    VB_POOL id = s.next_pool;
    while (s.pools.count(id) != 0 || id >= VB_MAX_POOLS)
        id = (id + 1) % VB_MAX_POOLS;
    Pool pool;
    pool.block_size = pstVbPoolCfg->u64BlkSize;
    pool.blocks.resize(pstVbPoolCfg->u32BlkCnt);
    for (Block& b : pool.blocks) {
        if (HI_MPI_SYS_MmzAlloc(&b.phys, &b.virt, "vb_pool", nullptr,
                                static_cast<HI_U32>(pool.block_size)) != HI_SUCCESS) {
            b.phys = 0;
            FreeBlocks(pool);
            return VB_INVALID_POOLID;
        }
    }
    s.pools.emplace(id, std::move(pool));
    s.next_pool = (id + 1) % VB_MAX_POOLS;
    return id;
}

HI_S32 HI_MPI_VB_DestroyPool(VB_POOL Pool)
{
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.pools.find(Pool);
    if (it == s.pools.end())
        return HI_ERR_VB_UNEXIST;
    for (const Block& b : it->second.blocks)
        if (b.taken)
            return HI_ERR_VB_BUSY;
    FreeBlocks(it->second);
    s.pools.erase(it);
    return HI_SUCCESS;
}

VB_BLK HI_MPI_VB_GetBlock(VB_POOL Pool, HI_U64 u64BlkSize, const HI_CHAR* /*pcMmzName*/)
{
    int fault = 0;
    if (vb_vgs_internal::Enter(Op::GetBlock, &fault))
        return VB_INVALID_HANDLE;
    VbState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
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
    if (Pool != VB_INVALID_POOLID) {
        auto it = s.pools.find(Pool);
        return it == s.pools.end() ? VB_INVALID_HANDLE : take(it);
    }
    // Any pool: the smallest blocks that fit, so large blocks stay for large frames.
    std::vector<std::map<VB_POOL, ::Pool>::iterator> order;
    for (auto it = s.pools.begin(); it != s.pools.end(); ++it)
        if (it->second.block_size >= u64BlkSize)
            order.push_back(it);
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
