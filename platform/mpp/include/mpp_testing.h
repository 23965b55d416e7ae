#ifndef MPP_TESTING_H
#define MPP_TESTING_H

// Test hooks of the media-platform stand-in: what a test may ask of the
// simulated media memory, and the faults it may inject. Not part of the
// platform's interface; the camera libraries never call these.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mpp_testing {

struct MmzBlock {
    uint64_t phys;
    void* virt;
    uint32_t size;
    std::string name;
    bool cached;
};

// Blocks currently allocated, in allocation order.
std::vector<MmzBlock> LiveBlocks();
size_t LiveBlockCount();
// Frees of an address pair that is not a live block (double or unknown frees)
// since the last ResetMmzStats().
size_t BadFreeCount();
// Maps made by HI_MPI_SYS_Mmap and not yet released.
size_t LiveMapCount();
// One line per live block ("name size bytes at phys"), empty when none.
std::string LeakReport();
// Clears the bad-free counter and any pending fault, and sets the zone's
// capacity back to the configured one (ZV_MMZ_CAPACITY, read again, or the
// default; see mpi_sys.h); live blocks stay.
void ResetMmzStats();
// The n-th allocation from now (1 = the next one) fails with `code`; n = 0 clears.
void FailNthMmzAlloc(unsigned n, int code);
// Number of successful allocations since the process started.
uint64_t MmzAllocCount();
// The zone's capacity in bytes: an allocation that would take the zone bytes
// in use past it fails with HI_ERR_SYS_NOMEM. Setting it below the bytes in
// use lets no allocation through until enough is freed. Returns the previous one.
uint64_t SetMmzCapacity(uint64_t bytes);
uint64_t MmzCapacity();
// Zone bytes taken by the live blocks: each block's length rounded up to whole 4 KiB pages.
uint64_t MmzBytesInUse();

} // namespace mpp_testing

#endif // MPP_TESTING_H
