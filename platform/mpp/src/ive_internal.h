#ifndef IVE_INTERNAL_H
#define IVE_INTERNAL_H

// What every operation of the image-engine stand-in shares: the call gate with
// its test hooks, the handle of a finished task, and access to image planes in
// media memory. An operation lives in its own ive_<op>.cpp and looks like:
//
//   HI_S32 HI_MPI_IVE_Foo(IVE_HANDLE* h, IVE_SRC_IMAGE_S* src, ..., HI_BOOL bInstant)
//   {
//       if (HI_S32 fault = ive_internal::BeginCall("Foo")) return fault;
//       ... check arguments, MapImage() the images, compute ...
//       return ive_internal::Submit(h);
//   }

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hi_comm_ive.h"

namespace ive_internal {

// Counts a call of operation `op` (a string literal) and returns the code of a
// fault a test injected for it, or 0 to go on.
HI_S32 BeginCall(const char* op);

// Hands out the handle of a task that has run to completion; returns 0, or
// HI_ERR_IVE_NULL_PTR when `handle` is null.
HI_S32 Submit(IVE_HANDLE* handle);

// Bytes per element of an image type, 0 for a type the engine cannot address.
unsigned ElementSize(IVE_IMAGE_TYPE_E type);

// One image's planes resolved from their physical addresses. A plane is mapped
// only when the whole of it, every row at the image's stride, lies inside one
// block of media memory; the mappings are released with the object.
class MappedImage {
public:
    MappedImage() = default;
    ~MappedImage();
    MappedImage(const MappedImage&) = delete;
    MappedImage& operator=(const MappedImage&) = delete;

    // Checks the image record (type, nonzero size, stride >= width, planes)
    // and maps its planes. Returns 0, HI_ERR_IVE_NULL_PTR, HI_ERR_IVE_NOT_SUPPORT
    // for a type without a plane layout, or HI_ERR_IVE_ILLEGAL_PARAM.
    HI_S32 Map(const IVE_IMAGE_S* image);

    int planes() const { return planes_; }
    uint8_t* row(int plane, uint32_t y) const { return data_[plane] + static_cast<size_t>(y) * pitch_[plane]; }
    uint8_t* data(int plane) const { return data_[plane]; }
    // Distance of two rows of a plane in bytes.
    size_t pitch(int plane) const { return pitch_[plane]; }

private:
    void Release();

    int planes_ = 0;
    uint8_t* data_[3] = {nullptr, nullptr, nullptr};
    size_t pitch_[3] = {0, 0, 0};
    uint32_t span_[3] = {0, 0, 0};
};

// Maps `size` bytes of media memory at `phys` for the lifetime of the object;
// ok() is false when the range does not lie inside one block.
class MappedMem {
public:
    MappedMem(uint64_t phys, uint32_t size);
    ~MappedMem();
    MappedMem(const MappedMem&) = delete;
    MappedMem& operator=(const MappedMem&) = delete;
    bool ok() const { return data_ != nullptr; }
    uint8_t* data() const { return data_; }

private:
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
};

// Element x of a plane row or buffer of wider elements. A caller's physical
// address and stride need not keep such elements aligned, and ARM can fault
// on a misaligned wide access, so these go through memcpy (plain loads and
// stores where the target allows).
template <typename T>
inline T LoadAt(const uint8_t* base, size_t x)
{
    T v;
    std::memcpy(&v, base + x * sizeof(T), sizeof v);
    return v;
}

template <typename T>
inline void StoreAt(uint8_t* base, size_t x, const T& v)
{
    std::memcpy(base + x * sizeof(T), &v, sizeof v);
}

} // namespace ive_internal

#endif // IVE_INTERNAL_H
