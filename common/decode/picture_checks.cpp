// Checks on picture bytes before decoding (the decoder is in stb_impl.cpp).
#include <stb/stb_image.h>

#include "img_decode.h"
#include "jpeg_scan_check.h"
#include "picture_checks.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

bool IsBinaryPnm(const unsigned char* p, size_t n)
{
    return n >= 2 && p[0] == 'P' && (p[1] == '5' || p[1] == '6');
}

struct PnmHeader {
    bool numbers_fit = true;
    int64_t number[3] = {}; // width, height, largest value
    size_t pixels = 0;      // where the pixels start
};

// A binary PNM header as the decoder reads it: each number after blanks and
// comments, the byte that ends the last one taken too. False when the bytes
// are not a binary PNM; stops at the first number that does not fit an int.
bool ReadPnmHeader(const unsigned char* p, size_t n, PnmHeader* header)
{
    if (!IsBinaryPnm(p, n))
        return false;
    size_t i = 2;
    for (int64_t& value : header->number) {
        for (;;) {
            while (i < n && PnmSpace(p[i]))
                ++i;
            if (i >= n || p[i] != '#')
                break;
            while (i < n && p[i] != '\n' && p[i] != '\r')
                ++i; // a comment
        }
        for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
            value = value * 10 + (p[i] - '0');
            if (value > INT_MAX) {
                header->numbers_fit = false;
                return true;
            }
        }
    }
    header->pixels = std::min(i + 1, n);
    return true;
}

} // namespace

bool PnmHeaderNumbersFit(const unsigned char* p, size_t n)
{
    PnmHeader header;
    return !ReadPnmHeader(p, n, &header) || header.numbers_fit;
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

namespace {

// Sizes are multiplied and added in 64 bits, saturating: a header's numbers
// may describe more bytes than any file holds.
constexpr uint64_t kTooMany = UINT64_MAX;

uint64_t Mul(uint64_t a, uint64_t b)
{
    return a != 0 && b > kTooMany / a ? kTooMany : a * b;
}

uint64_t Add(uint64_t a, uint64_t b)
{
    return b > kTooMany - a ? kTooMany : a + b;
}

uint64_t CeilDiv(uint64_t a, uint64_t b)
{
    return a / b + (a % b != 0);
}

// Header fields as the decoder reads them: a byte past the end reads as 0.
unsigned Byte(const unsigned char* p, size_t n, size_t at)
{
    return at < n ? p[at] : 0;
}

unsigned Le16(const unsigned char* p, size_t n, size_t at)
{
    return Byte(p, n, at) | Byte(p, n, at + 1) << 8;
}

uint32_t Le32(const unsigned char* p, size_t n, size_t at)
{
    return uint32_t(Le16(p, n, at)) | uint32_t(Le16(p, n, at + 2)) << 16;
}

unsigned Be16(const unsigned char* p, size_t n, size_t at)
{
    return Byte(p, n, at) << 8 | Byte(p, n, at + 1);
}

uint32_t Be32(const unsigned char* p, size_t n, size_t at)
{
    return uint32_t(Be16(p, n, at)) << 16 | uint32_t(Be16(p, n, at + 2));
}

bool Starts(const unsigned char* p, size_t n, const char* text)
{
    const size_t length = std::strlen(text);
    return n >= length && std::memcmp(p, text, length) == 0;
}

// The formats the decoder reads, in the order it tries them: the first whose
// signature matches is the one it decodes.
enum class Format { kPng, kBmp, kGif, kPsd, kPic, kJpeg, kPnm, kHdr, kTga, kNone };

bool IsTga(const unsigned char* p, size_t n)
{
    const unsigned colour_map = Byte(p, n, 1), type = Byte(p, n, 2), bits = Byte(p, n, 16);
    if (colour_map > 1)
        return false;
    if (colour_map == 1) {
        const unsigned entry_bits = Byte(p, n, 7);
        if ((type != 1 && type != 9) || (entry_bits != 8 && entry_bits != 15 && entry_bits != 16 &&
                                         entry_bits != 24 && entry_bits != 32))
            return false;
        if (bits != 8 && bits != 16)
            return false;
    } else if (type != 2 && type != 3 && type != 10 && type != 11) {
        return false;
    }
    return Le16(p, n, 12) >= 1 && Le16(p, n, 14) >= 1 &&
           (bits == 8 || bits == 15 || bits == 16 || bits == 24 || bits == 32);
}

Format DecoderFormat(const unsigned char* p, size_t n)
{
    if (n >= sizeof kPngSignature && std::memcmp(p, kPngSignature, sizeof kPngSignature) == 0)
        return Format::kPng;
    const uint32_t bmp_header = Le32(p, n, 14);
    if (Starts(p, n, "BM") && (bmp_header == 12 || bmp_header == 40 || bmp_header == 56 || bmp_header == 108 ||
                               bmp_header == 124))
        return Format::kBmp;
    if (Starts(p, n, "GIF87a") || Starts(p, n, "GIF89a"))
        return Format::kGif;
    if (Starts(p, n, "8BPS"))
        return Format::kPsd;
    if (Starts(p, n, "\x53\x80\xF6\x34") && n >= 92 && std::memcmp(p + 88, "PICT", 4) == 0)
        return Format::kPic;
    const auto first_segment = [](unsigned char, size_t, size_t) { return kStopJpegWalk; };
    if (WalkJpegSegments(p, n, first_segment) != JpegWalkEnd::kNotJpeg)
        return Format::kJpeg;
    if (IsBinaryPnm(p, n))
        return Format::kPnm;
    if (Starts(p, n, "#?RADIANCE\n") || Starts(p, n, "#?RGBE\n"))
        return Format::kHdr;
    return IsTga(p, n) ? Format::kTga : Format::kNone;
}

// Whether the file holds `needed` bytes.
bool Holds(size_t n, uint64_t needed)
{
    return needed <= n;
}

bool PnmPixelsFit(const unsigned char* p, size_t n)
{
    PnmHeader h;
    if (!ReadPnmHeader(p, n, &h) || !h.numbers_fit || h.number[2] > 65535)
        return true; // refused elsewhere, or by the decoder
    const uint64_t samples = Mul(Mul(uint64_t(h.number[0]), uint64_t(h.number[1])), p[1] == '6' ? 3 : 1);
    return Holds(n, Add(h.pixels, Mul(samples, h.number[2] > 255 ? 2 : 1)));
}

// Rows of 4-byte-aligned strides from the pixel offset; the padding after the
// last row is never read, so it is not needed.
bool BmpPixelsFit(const unsigned char* p, size_t n)
{
    const uint32_t header = Le32(p, n, 14);
    const bool core = header == 12;
    const uint64_t width = core ? Le16(p, n, 18) : Le32(p, n, 18);
    // A negative height stores the rows top down.
    const int64_t signed_height = core ? int64_t(Le16(p, n, 20)) : int64_t(int32_t(Le32(p, n, 22)));
    const uint64_t height = uint64_t(signed_height < 0 ? -signed_height : signed_height);
    const unsigned bits = Le16(p, n, core ? 24 : 28);
    const int32_t offset = int32_t(Le32(p, n, 10));
    uint64_t row = 0;
    switch (bits) {
    case 1: row = CeilDiv(width, 8); break;
    case 4: row = CeilDiv(width, 2); break;
    case 8: row = width; break;
    case 16: row = 2 * width; break;
    case 24: row = 3 * width; break;
    default:
        if (bits < 16)
            return true; // the decoder refuses the depth
        row = 4 * width; // read as 32-bit pixels
    }
    if (offset < 0 || width == 0 || height == 0)
        return true; // the decoder refuses it, or there is nothing to read
    const uint64_t stride = (row + 3) & ~uint64_t(3);
    return Holds(n, Add(Add(uint64_t(offset), Mul(stride, height - 1)), row));
}

// The id field, the colour map and the pixels; a run-length packet (a count
// byte and one pixel, or literal pixels) makes at most 128 pixels.
bool TgaPixelsFit(const unsigned char* p, size_t n)
{
    if (n < 18)
        return false; // the header is cut
    const bool indexed = p[1] == 1, run_length = p[2] >= 8;
    const unsigned map_length = Le16(p, n, 5), entry_bits = p[7];
    const uint64_t pixels = uint64_t(Le16(p, n, 12)) * Le16(p, n, 14);
    const unsigned bits = p[16];
    // Bytes of a colour-map entry, or of a pixel when there is no map.
    const unsigned colour_bits = indexed ? entry_bits : bits;
    const unsigned colour_bytes = colour_bits == 15 || colour_bits == 16 ? 2 : colour_bits / 8;
    const unsigned pixel_bytes = indexed ? (bits == 8 ? 1 : 2) : colour_bytes;
    uint64_t needed = 18 + uint64_t(p[0]);
    if (indexed)
        needed += uint64_t(map_length) * colour_bytes; // entries from the first one on
    needed += run_length ? CeilDiv(pixels, 128) * (1 + pixel_bytes) : pixels * pixel_bytes;
    return Holds(n, needed);
}

// Three length-prefixed sections, then each channel the decoder reads (at
// most four) raw, or as byte runs after a table of row lengths; a run of two
// bytes makes at most 128 bytes.
bool PsdPixelsFit(const unsigned char* p, size_t n)
{
    constexpr size_t kHeader = 26;
    const unsigned channels = Be16(p, n, 12), depth = Be16(p, n, 22);
    const uint64_t height = Be32(p, n, 14), pixels = Mul(height, Be32(p, n, 18));
    uint64_t at = kHeader;
    for (int section = 0; section < 3; ++section) {
        if (!Holds(n, at + 4))
            return false;
        at += 4 + uint64_t(Be32(p, n, size_t(at)));
    }
    if (!Holds(n, at + 2))
        return false;
    const unsigned compression = Be16(p, n, size_t(at));
    at += 2;
    if (channels > 16 || (depth != 8 && depth != 16) || Be16(p, n, 24) != 3 || compression > 1)
        return true; // the decoder refuses it
    if (channels == 0)
        return false; // no picture data
    const uint64_t read = std::min(channels, 4u);
    if (compression == 0)
        return Holds(n, Add(at, Mul(Mul(read, pixels), depth / 8)));
    return Holds(n, Add(Add(at, Mul(height, 2 * channels)), Mul(read, 2 * CeilDiv(pixels, 128))));
}

// Reads bytes one at a time as the decoder does: zero past the end.
struct Cursor {
    const unsigned char* p;
    size_t n;
    size_t at;
    bool overrun;

    bool AtEnd() const { return at >= n; }
    unsigned Get()
    {
        if (at < n)
            return p[at++];
        overrun = true;
        return 0;
    }
};

// Values of a PIC packet, a byte per channel and pixel, each of which the
// decoder wants in the file before it reads it.
bool PicValues(Cursor& c, unsigned bytes)
{
    if (c.n - c.at < bytes)
        return false;
    c.at += bytes;
    return true;
}

// A 104-byte header and chained packet descriptors, then every row holds
// each packet's channels: raw, in runs of a count and a value, or mixed runs
// and raw spans; walked as the decoder reads them. The decoder fails on a
// file cut short, or on a bad count or packet, after it has the channel
// count, and then converts a null picture: so all of that is refused here.
bool PicPixelsFit(const unsigned char* p, size_t n)
{
    constexpr size_t kHeader = 104, kMaxPackets = 10;
    const unsigned width = Be16(p, n, 92), height = Be16(p, n, 94);
    struct Packet {
        unsigned type, channels;
    };
    std::vector<Packet> packets;
    unsigned carried = 0;
    Cursor c = {p, n, kHeader, false};
    for (bool chained = true; chained;) {
        if (packets.size() == kMaxPackets)
            return false;
        chained = c.Get() != 0;
        const unsigned size = c.Get(), type = c.Get(), channel = c.Get();
        if (c.AtEnd() || size != 8 || type > 2)
            return false;
        carried |= channel & 0xF0;
        packets.push_back({type, unsigned(__builtin_popcount(channel & 0xF0))});
    }
    if (carried == 0)
        return false; // no picture data
    for (unsigned y = 0; y < height; ++y) {
        for (const Packet& packet : packets) {
            if (packet.type == 0) {
                if (!PicValues(c, width * packet.channels))
                    return false;
                continue;
            }
            for (unsigned left = width; left > 0;) {
                const unsigned first = c.Get();
                if (c.AtEnd())
                    return false;
                unsigned count = first, values = 1; // pixels, and pixels whose values follow
                if (packet.type == 1) {
                    count = std::min(first, left); // a run
                } else if (first >= 128) { // a run
                    if (first == 128) {
                        const unsigned high = c.Get();
                        count = high << 8 | c.Get();
                    } else {
                        count = first - 127;
                    }
                } else {
                    values = count = first + 1; // pixels as they are
                }
                if (count > left || !PicValues(c, values * packet.channels))
                    return false;
                left -= count;
            }
        }
    }
    return true;
}

// Pixels that `codes` LZW codes can make: the k-th code after a clear makes
// at most k pixels, and no code more than 4096.
uint64_t LzwPixels(uint64_t codes)
{
    constexpr uint64_t kLongest = 4096;
    const uint64_t rising = std::min(codes, kLongest);
    return Add(rising * (rising + 1) / 2, Mul(codes - rising, kLongest));
}

// Walks to the first image descriptor as the decoder does. Its frame must
// hold pixels, and the LZW data left in the file (a code takes at least the
// initial code size in bits) must be able to make them all. The rest of the
// screen holds no data in any GIF: the decoder fills it (the screen's size
// is bounded by IMG_MAX_PIXELS alone).
bool GifFrameFits(const unsigned char* p, size_t n)
{
    constexpr size_t kScreen = 13; // signature, screen size, flags, background, aspect
    constexpr unsigned char kImage = 0x2C, kExtension = 0x21, kGraphicControl = 0xF9;
    constexpr unsigned kMaxCodeSize = 12;
    uint64_t at = kScreen;
    const unsigned flags = Byte(p, n, 10);
    if (flags & 0x80)
        at += 3u * (2u << (flags & 7));
    for (;;) {
        if (at >= n)
            return false; // no picture before the end
        const unsigned tag = p[at++];
        if (tag == kImage)
            break;
        if (tag != kExtension)
            return false; // the trailer, or what the decoder refuses
        if (Byte(p, n, size_t(at)) == kGraphicControl) {
            const unsigned length = Byte(p, n, size_t(at + 1));
            at += 2;
            if (length != 4) {
                at += length; // the decoder skips only this block
                continue;
            }
            at += 4;
        } else {
            ++at;
        }
        for (;;) { // sub-blocks up to an empty one
            if (at >= n)
                return false;
            const unsigned length = p[at++];
            if (length == 0)
                break;
            at += length;
        }
    }
    const uint64_t frame = uint64_t(Le16(p, n, size_t(at + 4))) * Le16(p, n, size_t(at + 6));
    const unsigned local = Byte(p, n, size_t(at + 8));
    at += 9;
    if (local & 0x80)
        at += 3u * (2u << (local & 7));
    if (at >= n)
        return false; // the frame ends before its data
    const unsigned code_size = p[at++];
    if (code_size > kMaxCodeSize)
        return true; // the decoder refuses it
    return frame > 0 && frame <= LzwPixels((n - at) * 8 / (code_size + 1));
}

// One header line; the decoder keeps at most 1023 bytes of it and drops the
// byte that ends the file.
std::string HdrLine(Cursor& c)
{
    constexpr size_t kLongest = 1023;
    std::string line;
    char ch = char(c.Get());
    while (!c.AtEnd() && ch != '\n') {
        line += ch;
        if (line.size() == kLongest) {
            while (!c.AtEnd() && c.Get() != '\n') {
            }
            break;
        }
        ch = char(c.Get());
    }
    return line;
}

// The header, then every scanline as the decoder reads it: flat pixels of
// four bytes, or per channel runs (a count above 128 and a value) and dumps (a
// count and that many bytes). The decoder would spin for ever on a run-length
// scanline cut short, reading zero counts past the end.
bool HdrScanlinesComplete(const unsigned char* p, size_t n)
{
    constexpr int kMaxDimension = 1 << 24, kRunLengthMin = 8, kRunLengthEnd = 32768;
    Cursor c = {p, n, 0, false};
    HdrLine(c); // the signature
    bool supported = false;
    for (;;) {
        const std::string line = HdrLine(c);
        if (line.c_str()[0] == 0)
            break;
        supported |= std::strcmp(line.c_str(), "FORMAT=32-bit_rle_rgbe") == 0;
    }
    const std::string size = HdrLine(c);
    const char* text = size.c_str();
    char* end = nullptr;
    if (!supported || std::strncmp(text, "-Y ", 3) != 0)
        return true; // the decoder refuses it
    const int height = int(std::strtol(text + 3, &end, 10));
    while (*end == ' ')
        ++end;
    if (std::strncmp(end, "+X ", 3) != 0)
        return true;
    const int width = int(std::strtol(end + 3, nullptr, 10));
    if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension)
        return true;
    const uint64_t flat = 4 * uint64_t(width) * uint64_t(height);
    if (width < kRunLengthMin || width >= kRunLengthEnd)
        return Holds(n - c.at, flat);
    for (int y = 0; y < height; ++y) {
        const size_t line = c.at;
        const unsigned c1 = c.Get(), c2 = c.Get(), high = c.Get();
        if (c1 != 2 || c2 != 2 || (high & 0x80))
            return Holds(n - line, flat); // the decoder reads all pixels flat from here
        if ((high << 8 | c.Get()) != unsigned(width))
            return !c.overrun; // a cut, or the decoder refuses it
        for (int channel = 0; channel < 4; ++channel) {
            for (unsigned left = unsigned(width); left > 0;) {
                const unsigned count = c.Get();
                if (c.overrun)
                    return false;
                const unsigned run = count > 128 ? count - 128 : count;
                if (run > left)
                    return true; // the decoder refuses it
                if (count > 128)
                    c.Get();
                else if (n - c.at >= count)
                    c.at += count;
                else
                    return false;
                left -= run;
            }
        }
        if (c.overrun)
            return false;
    }
    return true;
}

} // namespace

bool PictureDataFits(const unsigned char* bytes, size_t size)
{
    switch (DecoderFormat(bytes, size)) {
    case Format::kPnm: return PnmPixelsFit(bytes, size);
    case Format::kBmp: return BmpPixelsFit(bytes, size);
    case Format::kTga: return TgaPixelsFit(bytes, size);
    case Format::kPsd: return PsdPixelsFit(bytes, size);
    case Format::kPic: return PicPixelsFit(bytes, size);
    case Format::kGif: return GifFrameFits(bytes, size);
    case Format::kHdr: return HdrScanlinesComplete(bytes, size);
    case Format::kJpeg: return JpegScansComplete(bytes, size);
    case Format::kPng:
    case Format::kNone: break;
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
    // A BMP's height is signed: below zero its rows are stored top down, and
    // the decoder takes its magnitude.
    const int64_t rows = DecoderFormat(bytes, size) == Format::kBmp ? std::abs(int64_t(height)) : int64_t(height);
    return width > 0 && rows > 0 && int64_t(width) * rows <= int64_t(IMG_MAX_PIXELS) &&
           PictureDataFits(bytes, size);
}

} // namespace zv_decode
