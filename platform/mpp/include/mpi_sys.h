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

// Allocates u32Len bytes of media memory in block `strMmb` (may be null) of
// zone `strZone` (may be null); returns 0 and both addresses, or an error code.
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
// Maps u32Size bytes of media memory from physical address u64PhyAddr; null on failure.
HI_VOID* HI_MPI_SYS_Mmap(HI_U64 u64PhyAddr, HI_U32 u32Size);
// Releases a mapping made by HI_MPI_SYS_Mmap.
HI_S32 HI_MPI_SYS_Munmap(HI_VOID* pVirAddr, HI_U32 u32Size);
// The media-memory block that holds physical address u64PhyAddr anywhere
// inside it (video-buffer blocks are media memory too): its physical start,
// its address in this process and its length. 0, HI_ERR_SYS_NULL_PTR for a
// null output, HI_ERR_SYS_ILLEGAL_PARAM when no live block holds the address.
// Lets a library check that memory a host names lies inside one block.
HI_S32 HI_MPI_SYS_GetMmzBlock(HI_U64 u64PhyAddr, HI_U64* pu64BlockPhyAddr, HI_VOID** ppBlockVirAddr,
                              HI_U32* pu32BlockLen);

#ifdef __cplusplus
}
#endif

#endif // MPI_SYS_H
