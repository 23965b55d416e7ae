#ifndef MPI_SYS_H
#define MPI_SYS_H

// The system module: start and stop of the media system, and media memory (MMZ).

#include "hi_type.h"

#ifdef __cplusplus
extern "C" {
#endif

// Starts the media system; video buffers must be initialised first
// (HI_ERR_SYS_NOT_PERM otherwise), HI_ERR_SYS_BUSY when already started.
// Media memory itself needs no start.
HI_S32 HI_MPI_SYS_Init(HI_VOID);
// Stops the media system; succeeds when it is not started.
HI_S32 HI_MPI_SYS_Exit(HI_VOID);

// The media-memory zone's capacity in bytes. A camera of this class carries
// 1 to 2 GB of memory, of which the boot configuration gives the media-memory
// zone a fixed share (video buffers, network models and their buffers all
// come from it) and the rest to Linux; 512 MiB is a common share. A host or a
// test sets another in the environment variable ZV_MMZ_CAPACITY: bytes,
// decimal or 0x hexadecimal, optionally followed by K, M or G (binary
// multiples), read when media memory is first used; a value that is not such
// a number, or 0, leaves the default.
#define ZV_MMZ_DEFAULT_CAPACITY (512ull * 1024 * 1024)

// Allocates u32Len bytes of media memory in block `strMmb` (may be null) of
// zone `strZone` (may be null); returns 0 and both addresses, or an error code:
// HI_ERR_SYS_NOMEM when the block, in whole 4 KiB pages, does not fit in what
// the live blocks leave of the zone's capacity.
HI_S32 HI_MPI_SYS_MmzAlloc(HI_U64* pu64PhyAddr, HI_VOID** ppVirAddr, const HI_CHAR* strMmb,
                           const HI_CHAR* strZone, HI_U32 u32Len);
// The same for cached memory; a cached block must be flushed before a device reads it.
HI_S32 HI_MPI_SYS_MmzAlloc_Cached(HI_U64* pu64PhyAddr, HI_VOID** ppVirAddr, const HI_CHAR* strMmb,
                                  const HI_CHAR* strZone, HI_U32 u32Len);
// Frees a block by the addresses its allocation returned.
HI_S32 HI_MPI_SYS_MmzFree(HI_U64 u64PhyAddr, HI_VOID* pVirAddr);
// Flushes [u64PhyAddr, u64PhyAddr + u32Size) of a block from the processor cache;
// a zero physical address flushes the whole cache.
HI_S32 HI_MPI_SYS_MmzFlushCache(HI_U64 u64PhyAddr, HI_VOID* pVirAddr, HI_U32 u32Size);
// Maps u32Size bytes of media memory from physical address u64PhyAddr, all
// inside one block, at an address of their own (not the block's own
// mapping: both show the same bytes); null on failure.
HI_VOID* HI_MPI_SYS_Mmap(HI_U64 u64PhyAddr, HI_U32 u32Size);
// Releases a mapping made by HI_MPI_SYS_Mmap.
HI_S32 HI_MPI_SYS_Munmap(HI_VOID* pVirAddr, HI_U32 u32Size);
// What HI_MPI_SYS_GetVirMemInfo reports of a virtual address.
typedef struct hiSYS_VIRMEM_INFO_S {
    HI_U64 u64PhyAddr; // the physical address it maps
    HI_BOOL bCached;   // whether the mapping goes through the processor cache
} SYS_VIRMEM_INFO_S;

// Where a virtual address of this process points: 0 and its physical address
// when it lies inside a live media-memory mapping (a block's own mapping from
// HI_MPI_SYS_MmzAlloc or _Cached, video-buffer blocks included, or a mapping
// of HI_MPI_SYS_Mmap whose block is still allocated); HI_ERR_SYS_NULL_PTR for
// a null output, HI_ERR_SYS_ILLEGAL_PARAM for any other address. Maps made by
// HI_MPI_SYS_Mmap are not cached.
HI_S32 HI_MPI_SYS_GetVirMemInfo(const HI_VOID* pVirAddr, SYS_VIRMEM_INFO_S* pstMemInfo);

#ifdef __cplusplus
}
#endif

#endif // MPI_SYS_H
