// Media memory of the system module. Each block gets a distinct fake
// physical address so that physical-to-virtual lookups, double frees and
// unknown frees behave as on the camera, where they are errors the driver
// reports rather than crashes. The zone has a capacity, as the camera's does
// (mpi_sys.h): a request that does not fit fails at once instead of taking
// host memory lazily. The bytes live in one memory file, so that
// HI_MPI_SYS_Mmap maps a block's pages a second time at another address, as
// the camera's driver does; every mapping sits between inaccessible pages.

#include "hi_errno.h"
#include "mpi_sys.h"
#include "mpp_testing.h"
#include "sys_vb_internal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__)
#define ZV_MMZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZV_MMZ_ASAN 1
#endif
#endif
#ifdef ZV_MMZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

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

size_t PageSize()
{
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return page;
}

uint64_t RoundUp(uint64_t n, uint64_t to)
{
    return (n + to - 1) / to * to;
}

// Bytes [from, to) of a mapping: unreadable to the address sanitizer, or readable again.
void Poison(char* from, char* to, bool poison)
{
#ifdef ZV_MMZ_ASAN
    if (poison)
        ASAN_POISON_MEMORY_REGION(from, size_t(to - from));
    else
        ASAN_UNPOISON_MEMORY_REGION(from, size_t(to - from));
#else
    (void)from;
    (void)to;
    (void)poison;
#endif
}

// Pages of the zone file mapped at an address of their own, with an
// inaccessible page on either side so that a read past them faults.
struct Pages {
    char* start = nullptr; // first mapped page
    size_t len = 0;        // whole pages

    bool Map(int fd, uint64_t offset, size_t bytes)
    {
        const size_t page = PageSize();
        len = size_t(RoundUp(bytes, page));
        void* area = mmap(nullptr, len + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (area == MAP_FAILED)
            return false;
        start = static_cast<char*>(area) + page;
        if (mmap64(start, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, off64_t(offset)) == MAP_FAILED) {
            munmap(area, len + 2 * page);
            start = nullptr;
            return false;
        }
        return true;
    }
    void Unmap()
    {
        Poison(start, start + len, false);
        munmap(start - PageSize(), len + 2 * PageSize());
    }
};

struct Block {
    void* virt;
    uint32_t size;
    std::string name;
    bool cached;
    uint64_t serial;
    uint64_t offset; // in the zone file
    Pages pages;     // the block's own mapping
};

// A virtual range of this process that maps media memory: a block's own
// mapping or one made by HI_MPI_SYS_Mmap.
struct Mapping {
    uint32_t size;
    uint64_t phys; // of the first byte
    bool own;
    bool cached;
    Pages pages;
};

struct Mmz {
    std::mutex lock;
    std::map<uint64_t, Block> by_phys; // keyed by physical start
    std::map<uintptr_t, Mapping> by_virt; // every live mapping, keyed by its first byte
    size_t maps = 0;                      // of them made by HI_MPI_SYS_Mmap
    int file = -1;                        // the zone's memory file
    uint64_t file_end = 0;
    std::map<uint64_t, uint64_t> holes; // free ranges of the file: offset -> length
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

    // A page-aligned range of the zone file for `len` bytes; false when the
    // file cannot be made or grown. Freed ranges are reused first, so the
    // file stays near the zone's size (a 32-bit process maps offsets below 4 GiB).
    bool TakeRange(uint64_t len, uint64_t* offset)
    {
        len = RoundUp(len, PageSize());
        for (auto it = holes.begin(); it != holes.end(); ++it) {
            if (it->second < len)
                continue;
            *offset = it->first;
            if (it->second > len)
                holes[it->first + len] = it->second - len;
            holes.erase(it);
            return true;
        }
        if (file < 0)
            file = memfd_create("mmz", MFD_CLOEXEC);
        if (file < 0 || ftruncate64(file, off64_t(file_end + len)) != 0)
            return false;
        *offset = file_end;
        file_end += len;
        return true;
    }
    // Gives a range back, its pages to the host.
    void GiveRange(uint64_t offset, uint64_t len)
    {
        len = RoundUp(len, PageSize());
        fallocate64(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off64_t(offset), off64_t(len));
        auto next = holes.lower_bound(offset);
        if (next != holes.end() && offset + len == next->first) {
            len += next->second;
            next = holes.erase(next);
        }
        if (next != holes.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second == offset) {
                prev->second += len;
                return;
            }
        }
        holes[offset] = len;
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
    uint64_t offset = 0;
    if (!mmz.TakeRange(len, &offset))
        return HI_ERR_SYS_NOMEM;
    Pages pages;
    if (!pages.Map(mmz.file, offset, len)) {
        mmz.GiveRange(offset, len);
        return HI_ERR_SYS_NOMEM;
    }
    // Readable up to the next multiple of 64 bytes, as an aligned heap block would be.
    const size_t rounded = (static_cast<size_t>(len) + kVirtAlign - 1) / kVirtAlign * kVirtAlign;
    Poison(pages.start + rounded, pages.start + pages.len, true);
    void* block = pages.start;
    uint64_t start = mmz.next_phys;
    mmz.next_phys += zone_bytes + kPhysAlign;
    mmz.by_phys[start] = Block{block, len, name ? name : "", cached, ++mmz.serial, offset, pages};
    mmz.by_virt[reinterpret_cast<uintptr_t>(block)] = Mapping{len, start, true, cached, pages};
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
    it->second.pages.Unmap();
    mmz.GiveRange(it->second.offset, it->second.size);
    mmz.by_virt.erase(reinterpret_cast<uintptr_t>(pVirAddr));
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
    const uint64_t offset = block->offset + (u64PhyAddr - start);
    const uint64_t skip = offset % PageSize();
    Pages pages;
    if (!pages.Map(mmz.file, offset - skip, size_t(skip + u32Size)))
        return nullptr;
    // Past the block's end, as a heap block would be.
    const uint64_t readable = block->offset + RoundUp(block->size, kVirtAlign) - (offset - skip);
    if (readable < pages.len)
        Poison(pages.start + readable, pages.start + pages.len, true);
    char* virt = pages.start + skip;
    mmz.by_virt[reinterpret_cast<uintptr_t>(virt)] = Mapping{u32Size, u64PhyAddr, false, false, pages};
    ++mmz.maps;
    return virt;
}

HI_S32 HI_MPI_SYS_Munmap(HI_VOID* pVirAddr, HI_U32 /*u32Size*/)
{
    Mmz& mmz = State();
    std::lock_guard<std::mutex> guard(mmz.lock);
    auto it = mmz.by_virt.find(reinterpret_cast<uintptr_t>(pVirAddr));
    if (it == mmz.by_virt.end() || it->second.own)
        return HI_ERR_SYS_ILLEGAL_PARAM;
    it->second.pages.Unmap();
    mmz.by_virt.erase(it);
    --mmz.maps;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_GetVirMemInfo(const HI_VOID* pVirAddr, SYS_VIRMEM_INFO_S* pstMemInfo)
{
    if (pstMemInfo == nullptr)
        return HI_ERR_SYS_NULL_PTR;
    Mmz& mmz = State();
    std::lock_guard<std::mutex> guard(mmz.lock);
    const uintptr_t addr = reinterpret_cast<uintptr_t>(pVirAddr);
    auto it = mmz.by_virt.upper_bound(addr);
    if (it == mmz.by_virt.begin())
        return HI_ERR_SYS_ILLEGAL_PARAM;
    --it;
    const Mapping& m = it->second;
    if (addr - it->first >= m.size)
        return HI_ERR_SYS_ILLEGAL_PARAM;
    const uint64_t phys = m.phys + (addr - it->first);
    uint64_t start = 0;
    if (!m.own && mmz.Find(phys, 1, &start) == nullptr)
        return HI_ERR_SYS_ILLEGAL_PARAM; // a map whose block was freed maps no media memory
    pstMemInfo->u64PhyAddr = phys;
    pstMemInfo->bCached = m.cached ? HI_TRUE : HI_FALSE;
    return HI_SUCCESS;
}

} // extern "C"

namespace sys_vb_internal {

bool MapsMediaMemory(HI_U64 virt, HI_U64 phys, HI_U64 bytes)
{
    if (bytes == 0 || virt > UINTPTR_MAX)
        return false;
    Mmz& mmz = State();
    std::lock_guard<std::mutex> guard(mmz.lock);
    auto it = mmz.by_virt.upper_bound(uintptr_t(virt));
    if (it == mmz.by_virt.begin())
        return false;
    --it;
    const uint64_t skip = virt - it->first;
    uint64_t start = 0;
    return skip < it->second.size && bytes <= it->second.size - skip && it->second.phys + skip == phys &&
           (it->second.own || mmz.Find(phys, bytes, &start) != nullptr);
}

} // namespace sys_vb_internal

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
    return mmz.maps;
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
