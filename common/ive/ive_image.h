#ifndef ZV_IVE_IMAGE_H
#define ZV_IVE_IMAGE_H

// Allocation of IVE images and memory records in media memory, and the wait
// for an IVE task: the common body of each library's COMM_IVE_* helpers.
// Messages start with "[caller]-line: ".

#include "hi_comm_ive.h"

enum ZvIveImageFlags : unsigned {
    ZV_IVE_CACHED = 1u,   // cached media memory
    ZV_IVE_YUV422SP = 2u, // also serve YUV422SP (plane 1 at plane 0 + S x H)
};

// `width` rounded up to a multiple of `align`.
unsigned int ZvIveCalcStride(unsigned int width, unsigned int align);

// Stores type, size and the first stride (width rounded up to 16), then
// allocates and lays out the planes. 0, the platform's allocation code, or
// -1 for a null record, a type without a layout or a size beyond 4 GiB.
int ZvIveCreateImage(hiIVE_IMAGE_S* image, IVE_IMAGE_TYPE_E type, unsigned int width, unsigned int height,
                     char const* name, unsigned flags, char const* caller);
// `size` bytes under `name`; 0, or -1 for a null record or a failed allocation.
int ZvIveCreateMemInfo(hiIVE_MEM_INFO_S* mem, unsigned int size, char const* name, char const* caller);

// Free what the helpers above allocated and clear the addresses, so a
// second release is harmless.
void ZvIveFreeImage(hiIVE_IMAGE_S* image);
void ZvIveFreeMemInfo(hiIVE_MEM_INFO_S* mem);

// Waits for an IVE task: a blocking query, repeated after a short sleep
// while the engine answers "not finished". Returns the last answer.
int ZvIveWaitTask(IVE_HANDLE handle);

#endif // ZV_IVE_IMAGE_H
