#ifndef ZV_DECODE_IMAGE_GEOMETRY_H
#define ZV_DECODE_IMAGE_GEOMETRY_H

#include "img_decode.h"

#include <cstddef>
#include <cstdint>

namespace zv_decode {

// Bytes of the picture's pixels; false when a dimension is not positive or
// the product does not fit in memory.
inline bool PixelBytes(const IMAGE_& image, size_t* bytes)
{
    if (image.width <= 0 || image.height <= 0 || image.channels <= 0)
        return false;
    const uint64_t pixels = uint64_t(image.width) * uint64_t(image.height); // < 2^62
    if (pixels > SIZE_MAX / uint64_t(image.channels))
        return false;
    *bytes = size_t(pixels * uint64_t(image.channels));
    return true;
}

} // namespace zv_decode

#endif // ZV_DECODE_IMAGE_GEOMETRY_H
