#ifndef ZV_DECODE_JPEG_SCAN_CHECK_H
#define ZV_DECODE_JPEG_SCAN_CHECK_H

// A JPEG's marker segments, followed the way the decoder follows them: what
// its tables, frame and scan headers make it do is told from the file before
// it runs. The scans' entropy-coded data is left to the decoder, which fails
// a scan that ends before the picture does (stb_fixes.cmake).

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zv_decode {

// How a walk over a JPEG's marker segments ended.
enum class JpegWalkEnd {
    kNotJpeg,   // no start marker (behind any 0xFF fill): not a JPEG to the decoder
    kEndMarker, // at the end-of-image marker
    kCut,       // the file ends first, or a segment is shorter than its own length field
    kStopped,   // the visitor stopped it
};

// What a visitor returns to stop a walk.
constexpr size_t kStopJpegWalk = SIZE_MAX;

// Calls visit(marker, at, length) for every marker segment of a JPEG in file
// order, `at` being the offset of the segment's two length bytes and `length`
// their value (2 or more). visit returns the offset from which the next
// marker is looked for (at + length, or the end of a scan's entropy-coded
// data) or kStopJpegWalk. Until that marker, bytes that are not 0xFF are
// skipped, and so are 0xFF fill bytes, stuffed 0xFF 0x00 pairs and restart
// markers: a scan's data needs no visitor to be stepped over.
template <typename Visit>
JpegWalkEnd WalkJpegSegments(const unsigned char* p, size_t n, Visit&& visit)
{
    constexpr unsigned char kMarker = 0xFF, kStart = 0xD8, kEnd = 0xD9;
    // The decoder takes any run of 0xFF before the start marker as fill, so
    // FF FF FF D8 is a JPEG to it and must be one here too.
    if (n < 2 || p[0] != kMarker)
        return JpegWalkEnd::kNotJpeg;
    size_t i = 1;
    while (i < n && p[i] == kMarker)
        ++i;
    if (i >= n || p[i] != kStart)
        return JpegWalkEnd::kNotJpeg;
    ++i;
    for (;;) {
        const void* marker = i < n ? std::memchr(p + i, kMarker, n - i) : nullptr;
        i = marker ? size_t(static_cast<const unsigned char*>(marker) - p) : n; // entropy-coded data of a scan
        while (i < n && p[i] == kMarker)
            ++i; // fill bytes
        if (i >= n)
            return JpegWalkEnd::kCut;
        const unsigned char m = p[i++];
        if (m == kEnd)
            return JpegWalkEnd::kEndMarker;
        if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7))
            continue; // a stuffed 0xFF of the data, TEM or a restart: no length
        if (n - i < 2)
            return JpegWalkEnd::kCut;
        const size_t length = size_t(p[i]) << 8 | p[i + 1];
        if (length < 2)
            return JpegWalkEnd::kCut; // the decoder refuses the segment
        i = visit(m, i, length);
        if (i == kStopJpegWalk)
            return JpegWalkEnd::kStopped;
    }
}

// Most scans a JPEG may have. Encoders write at most 18 (a progressive
// picture of four components; 10 of three, 6 of one). Each scan costs the
// decoder a pass over its blocks whatever its bytes (10 to 20 ms for a scan
// of end-of-band runs over a 4096x4096 picture): 40 such scans cost imread
// 1.2 to 2 times what a real 4096x4096 grey progressive photograph does.
constexpr int kMaxJpegScans = 40;

// Whether a JPEG's segments describe a whole picture: the tables a scan uses
// are defined, and each component is coded by a scan (a progressive one: its
// first DC scan) before the end-of-image marker. A file that ends before it,
// or whose segments the decoder would refuse on the way, fails too, and so
// does one of more than kMaxJpegScans scans or whose sequential scans code a
// component twice. Bytes that are not a JPEG pass. Whether each scan's data
// holds all the bits the decoder reads is told by the decoder itself.
bool JpegScansComplete(const unsigned char* bytes, size_t size);

} // namespace zv_decode

#endif // ZV_DECODE_JPEG_SCAN_CHECK_H
