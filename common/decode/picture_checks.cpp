// Checks on picture bytes before decoding (the decoder is in stb_impl.cpp).
#include <stb/stb_image.h>

#include "img_decode.h"
#include "jpeg_scan_check.h"
#include "picture_checks.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace zv_decode {

namespace {

constexpr unsigned char kDht = 0xC4;
// Codes a JPEG Huffman table may hold: one per 8-bit symbol.
constexpr unsigned kMaxHuffmanCodes = 256;

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kPngChunkHeader = 8, kPngCrc = 4; // length and type; CRC after the data

// The tables of the DHT segment whose `length` - 2 bytes start at p[at]. The
// decoder reads tables while the segment has bytes left, each a class and id
// byte, 16 code counts and the symbols, whether or not they end inside the
// segment, and a byte past the file reads as 0; so do we.
bool DhtFits(const unsigned char* p, size_t n, size_t at, size_t length)
{
    int64_t left = int64_t(length) - 2;
    while (left > 0) {
        unsigned codes = 0;
        for (size_t k = 1; k <= 16; ++k)
            codes += at + k < n ? p[at + k] : 0;
        if (codes > kMaxHuffmanCodes)
            return false;
        at += 17 + codes;
        left -= 17 + int64_t(codes);
    }
    return true;
}

bool PnmSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

bool PnmHeaderNumbersFit(const unsigned char* p, size_t n)
{
    if (n < 2 || p[0] != 'P' || (p[1] != '5' && p[1] != '6'))
        return true;
    size_t i = 2;
    for (int number = 0; number < 3; ++number) { // width, height, largest value
        for (;;) {
            while (i < n && PnmSpace(p[i]))
                ++i;
            if (i >= n || p[i] != '#')
                break;
            while (i < n && p[i] != '\n' && p[i] != '\r')
                ++i; // a comment
        }
        int64_t value = 0;
        for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
            value = value * 10 + (p[i] - '0');
            if (value > INT_MAX)
                return false;
        }
    }
    return true;
}

bool JpegHuffmanTablesFit(const unsigned char* p, size_t n)
{
    // Every DHT segment, also those between scans and those the decoder would
    // never reach: this check runs before any header is trusted.
    return WalkJpegSegments(p, n, [p, n](unsigned char marker, size_t at, size_t length) {
               return marker != kDht || DhtFits(p, n, at + 2, length) ? at + length : kStopJpegWalk;
           }) != JpegWalkEnd::kStopped;
}

bool PngChunksFit(const unsigned char* p, size_t n)
{
    if (n < sizeof kPngSignature || std::memcmp(p, kPngSignature, sizeof kPngSignature) != 0)
        return true;
    size_t i = sizeof kPngSignature;
    while (n - i >= kPngChunkHeader) {
        const uint64_t length = uint64_t(p[i]) << 24 | uint64_t(p[i + 1]) << 16 | uint64_t(p[i + 2]) << 8 | p[i + 3];
        const bool end = std::memcmp(p + i + 4, "IEND", 4) == 0;
        i += kPngChunkHeader;
        if (length + kPngCrc > n - i)
            return false;
        if (end)
            return true; // the decoder reads nothing after IEND
        i += size_t(length) + kPngCrc;
    }
    return true;
}

bool PictureAcceptable(const unsigned char* bytes, size_t size)
{
    // The decoder reads the headers to tell the size, so what would make it
    // misbehave on them is checked first.
    if (size > size_t(INT_MAX) || !PnmHeaderNumbersFit(bytes, size) || !JpegHuffmanTablesFit(bytes, size) ||
        !PngChunksFit(bytes, size))
        return false;
    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_memory(bytes, int(size), &width, &height, &channels))
        return false; // no size to check, so no decoding either
    return width > 0 && height > 0 && int64_t(width) * height <= int64_t(IMG_MAX_PIXELS) &&
           JpegScansComplete(bytes, size);
}

} // namespace zv_decode
