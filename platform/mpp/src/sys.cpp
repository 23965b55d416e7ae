// Media memory of the system module, simulated with heap blocks. Each block
// gets a distinct fake physical address so that physical-to-virtual lookups,
// double frees and unknown frees behave as on the camera, where they are
// errors the driver reports rather than crashes. The zone has a capacity, as
// the camera's does (mpi_sys.h): a request that does not fit fails at once
// instead of taking host memory lazily.

#include "hi_errno.h"
#include "mpi_sys.h"
#include "mpp_testing.h"
#include "sys_vb_internal.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

namespace {

constexpr uint64_t kPhysBase = 0x40000000ull;
constexpr uint64_t kPhysAlign = 4096;
constexpr size_t kVirtAlign = 64;

// Bytes of the zone a block of `len` bytes takes: whole pages.
uint64_t ZoneBytes(uint64_t len)
{
    return (len + kPhysAlign - 1) / kPhysAlign * kPhysAlign;
}

// ZV_MMZ_CAPACITY: bytes, decimal or 0x hexadecimal, optionally followed by
// K, M or G (binary multiples). Anything else, or 0, leaves the default.
uint64_t ConfiguredCapacity()
{
    const char* text = std::getenv("ZV_MMZ_CAPACITY");
    if (text == nullptr || *text == '\0' || *text == '-')
        return ZV_MMZ_DEFAULT_CAPACITY;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || value == 0)
        return ZV_MMZ_DEFAULT_CAPACITY;
    unsigned shift = 0;
    switch (*end) {
    case '\0': break;
    case 'K': shift = 10; ++end; break;
    case 'M': shift = 20; ++end; break;
    case 'G': shift = 30; ++end; break;
    default: return ZV_MMZ_DEFAULT_CAPACITY;
    }
    if (*end != '\0' || value > (UINT64_MAX >> shift))
        return ZV_MMZ_DEFAULT_CAPACITY;
    return uint64_t(value) << shift;
}

struct Block {
    void* virt;
    uint32_t size;
    std::string name;
    bool cached;
    uint64_t serial;
};

struct Mmz {
    std::mutex lock;
    std::map<uint64_t, Block> by_phys; // keyed by physical start
    std::map<void*, uint32_t> maps;    // live Mmap results
    uint64_t next_phys = kPhysBase;
    uint64_t serial = 0;
    uint64_t alloc_count = 0;
    size_t bad_frees = 0;
    unsigned fail_countdown = 0;
    int fail_code = 0;
    uint64_t capacity = ConfiguredCapacity();
    uint64_t in_use = 0; // zone bytes of the live blocks

    // Block containing [phys, phys + len), or null.
    Block* Find(uint64_t phys, uint64_t len, uint64_t* start)
    {
        auto it = by_phys.upper_bound(phys);
        if (it == by_phys.begin())
            return nullptr;
        --it;
        const uint64_t end = it->first + it->second.size;
        if (phys >= end || len > end - phys)
            return nullptr;
        *start = it->first;
        return &it->second;
    }
};

Mmz& State()
{
    static Mmz* mmz = new Mmz; // never destroyed: blocks may be freed during static teardown
    return *mmz;
}

HI_S32 Alloc(HI_U64* phys, HI_VOID** virt, const HI_CHAR* name, HI_U32 len, bool cached)
{
    if (phys == nullptr || virt == nullptr)
        return HI_ERR_SYS_NULL_PTR;
    if (len == 0)
        return HI_ERR_SYS_ILLEGAL_PARAM;
    Mmz& mmz = State();
    std::lock_guard<std::mutex> guard(mmz.lock);
    if (mmz.fail_countdown != 0 && --mmz.fail_countdown == 0)
        return mmz.fail_code;
    const uint64_t zone_bytes = ZoneBytes(len);
    if (mmz.in_use > mmz.capacity || zone_bytes > mmz.capacity - mmz.in_use)
        return HI_ERR_SYS_NOMEM;
    size_t rounded = (static_cast<size_t>(len) + kVirtAlign - 1) / kVirtAlign * kVirtAlign;
    void* block = std::aligned_alloc(kVirtAlign, rounded);
    if (block == nullptr)
        return HI_ERR_SYS_NOMEM;
    uint64_t start = mmz.next_phys;
    mmz.next_phys += zone_bytes + kPhysAlign;
    mmz.by_phys[start] = Block{block, len, name ? name : "", cached, ++mmz.serial};
    mmz.in_use += zone_bytes;
    ++mmz.alloc_count;
    *phys = start;
    *virt = block;
    return HI_SUCCESS;
}

} // namespace

extern "C" {

HI_S32 HI_MPI_SYS_Init(HI_VOID)
{
    return sys_vb_internal::StartSystem();
}

HI_S32 HI_MPI_SYS_Exit(HI_VOID)
{
    return sys_vb_internal::StopSystem();
}

HI_S32 HI_MPI_SYS_MmzAlloc(HI_U64* pu64PhyAddr, HI_VOID** ppVirAddr, const HI_CHAR* strMmb,
                           const HI_CHAR* /*strZone*/, HI_U32 u32Len)
{
    return Alloc(pu64PhyAddr, ppVirAddr, strMmb, u32Len, false);
}

HI_S32 HI_MPI_SYS_MmzAlloc_Cached(HI_U64* pu64PhyAddr, HI_VOID** ppVirAddr, const HI_CHAR* strMmb,
                                  const HI_CHAR* /*strZone*/, HI_U32 u32Len)
{
    return Alloc(pu64PhyAddr, ppVirAddr, strMmb, u32Len, true);
}

HI_S32 HI_MPI_SYS_MmzFree(HI_U64 u64PhyAddr, HI_VOID* pVirAddr)
{
    Mmz& mmz = State();
    std::lock_guard<std::mutex> guard(mmz.lock);
    auto it = mmz.by_phys.find(u64PhyAddr);
    if (it == mmz.by_phys.end() || it->second.virt != pVirAddr) {
        ++mmz.bad_frees;
        return HI_ERR_SYS_ILLEGAL_PARAM;
    }
    std::free(it->second.virt);
    mmz.in_use -= ZoneBytes(it->second.size);
    mmz.by_phys.erase(it);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_MmzFlushCache(HI_U64 u64PhyAddr, HI_VOID* pVirAddr, HI_U32 u32Size)
{
    if (u64PhyAddr == 0)
        return HI_SUCCESS; // whole cache
    Mmz& mmz = State();
    std::lock_guard<std::mutex> guard(mmz.lock);
    uint64_t start = 0;
    Block* block = mmz.Find(u64PhyAddr, u32Size, &start);
    if (block == nullptr)
        return HI_ERR_SYS_ILLEGAL_PARAM;
    if (pVirAddr != nullptr && pVirAddr != static_cast<char*>(block->virt) + (u64PhyAddr - start))
        return HI_ERR_SYS_ILLEGAL_PARAM;
    return HI_SUCCESS;
}

HI_VOID* HI_MPI_SYS_Mmap(HI_U64 u64PhyAddr, HI_U32 u32Size)
{
    if (u32Size == 0)
        return nullptr;
    Mmz& mmz = State();
    std::lock_guard<std::mutex> guard(mmz.lock);
    uint64_t start = 0;
    Block* block = mmz.Find(u64PhyAddr, u32Size, &start);
    if (block == nullptr)
        return nullptr;
    void* virt = static_cast<char*>(block->virt) + (u64PhyAddr - start);
    // The same range mapped twice gets the same address here; count it once
    // per map so that every map needs its unmap.
    mmz.maps[virt] += 1;
    return virt;
}

HI_S32 HI_MPI_SYS_Munmap(HI_VOID* pVirAddr, HI_U32 /*u32Size*/)
{
    Mmz& mmz = State();
    std::lock_guard<std::mutex> guard(mmz.lock);
    auto it = mmz.maps.find(pVirAddr);
    if (it == mmz.maps.end())
        return HI_ERR_SYS_ILLEGAL_PARAM;
    if (--it->second == 0)
        mmz.maps.erase(it);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_GetMmzBlock(HI_U64 u64PhyAddr, HI_U64* pu64BlockPhyAddr, HI_VOID** ppBlockVirAddr,
                              HI_U32* pu32BlockLen)
{
    if (pu64BlockPhyAddr == nullptr || ppBlockVirAddr == nullptr || pu32BlockLen == nullptr)
        return HI_ERR_SYS_NULL_PTR;
    Mmz& mmz = State();
    std::lock_guard<std::mutex> guard(mmz.lock);
    uint64_t start = 0;
    Block* block = mmz.Find(u64PhyAddr, 1, &start);
    if (block == nullptr)
        return HI_ERR_SYS_ILLEGAL_PARAM;
    *pu64BlockPhyAddr = start;
    *ppBlockVirAddr = block->virt;
    *pu32BlockLen = block->size;
    return HI_SUCCESS;
}

} // extern "C"

namespace mpp_testing {

std::vector<MmzBlock> LiveBlocks()
{
    Mmz& mmz = State();
    std::lock_guard<std::mutex> guard(mmz.lock);
    std::map<uint64_t, MmzBlock> by_serial;
    for (const auto& [phys, b] : mmz.by_phys)
        by_serial[b.serial] = MmzBlock{phys, b.virt, b.size, b.name, b.cached};
    std::vector<MmzBlock> out;
    for (auto& kv : by_serial)
        out.push_back(std::move(kv.second));
    return out;
}

size_t LiveBlockCount()
{
    Mmz& mmz = State();
    std::lock_guard<std::mutex> guard(mmz.lock);
    return mmz.by_phys.size();
}

size_t BadFreeCount()
{
    Mmz& mmz = State();
    std::lock_guard<std::mutex> guard(mmz.lock);
    return mmz.bad_frees;
}

size_t LiveMapCount()
{
    Mmz& mmz = State();
    std::lock_guard<std::mutex> guard(mmz.lock);
    size_t n = 0;
    for (const auto& kv : mmz.maps)
        n += kv.second;
    return n;
}

std::string LeakReport()
{
    std::ostringstream out;
    for (const MmzBlock& b : LiveBlocks())
        out << '"' << b.name << "\" " << b.size << " bytes at 0x" << std::hex << b.phys << std::dec << '\n';
    return out.str();
}

void ResetMmzStats()
{
    Mmz& mmz = State();
    std::lock_guard<std::mutex> guard(mmz.lock);
    mmz.bad_frees = 0;
    mmz.fail_countdown = 0;
    mmz.fail_code = 0;
    mmz.capacity = ConfiguredCapacity();
}

uint64_t SetMmzCapacity(uint64_t bytes)
{
    Mmz& mmz = State();
    std::lock_guard<std::mutex> guard(mmz.lock);
    const uint64_t before = mmz.capacity;
    mmz.capacity = bytes;
    return before;
}

uint64_t MmzCapacity()
{
    Mmz& mmz = State();
    std::lock_guard<std::mutex> guard(mmz.lock);
    return mmz.capacity;
}

uint64_t MmzBytesInUse()
{
    Mmz& mmz = State();
    std::lock_guard<std::mutex> guard(mmz.lock);
    return mmz.in_use;
}

void FailNthMmzAlloc(unsigned n, int code)
{
    Mmz& mmz = State();
    std::lock_guard<std::mutex> guard(mmz.lock);
    mmz.fail_countdown = n;
    mmz.fail_code = code;
}

uint64_t MmzAllocCount()
{
    Mmz& mmz = State();
    std::lock_guard<std::mutex> guard(mmz.lock);
    return mmz.alloc_count;
}

} // namespace mpp_testing
