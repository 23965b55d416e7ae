#ifndef NNIE_IMAGE_FORMAT_H
#define NNIE_IMAGE_FORMAT_H

// The model image the accelerator stand-in loads (the bytes of a .wk file on
// this machine); docs/nnie-model-image.md describes it. All fields are
// little-endian and unaligned; sizes are in bytes.

#include <cstdint>

namespace nnie_image {

constexpr uint32_t kMagic = 0x4B57565Au; // "ZVWK"
constexpr uint32_t kVersion = 1;

// Header: magic, version, image size, temporary buffer size, segment count,
// then offset and size of the network's param and weight sections.
constexpr uint32_t kHeaderSize = 36;
// Segment: net type, source count (u16), destination count (u16), ROI-pooling
// count (u16), maximum step (u16), task buffer size.
constexpr uint32_t kSegmentSize = 16;
// Node: blob type, width, height, channels, network blob index (s32), name,
// preprocessing count; then that many (mean, scale) float pairs.
constexpr uint32_t kNameSize = 32;
constexpr uint32_t kNodeSize = 20 + kNameSize + 4;
constexpr uint32_t kPrepEntrySize = 8;

// Format limits.
constexpr uint32_t kMaxSegments = 8;
constexpr uint32_t kMaxNodes = 16;       // per direction and segment
constexpr uint32_t kMaxRoiPool = 16;     // per segment
constexpr uint64_t kMaxNodeBytes = 1u << 30; // width x height x channels x 4
// Temporary buffer, and each segment's task buffer: the accelerator's working
// memory for one forward. The largest networks a camera of this class runs
// need tens of megabytes; a larger figure is damage, and could not fit the
// media-memory zone beside the video buffers anyway.
constexpr uint32_t kMaxWorkBufBytes = 256u << 20;

// Magic of the network's param section (binary form of the ncnn subset).
constexpr int32_t kParamMagic = 7767517;

} // namespace nnie_image

#endif // NNIE_IMAGE_FORMAT_H
