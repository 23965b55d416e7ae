#ifndef ZV_DECODE_PICTURE_CHECKS_H
#define ZV_DECODE_PICTURE_CHECKS_H

// Checks on a picture file's bytes before the decoder sees them: picture
// files are outside input, and the decoder trusts what their headers say.

#include <cstddef>

namespace zv_decode {

// Whether every Huffman table of a JPEG declares at most 256 codes, the
// format's limit (the decoder writes the codes into tables of that size).
// Bytes that are not a JPEG pass; a truncated one passes as far as it goes,
// the decoder refusing the rest.
bool JpegHuffmanTablesFit(const unsigned char* bytes, size_t size);

// Whether the width, height and largest value in a binary PNM header are
// numbers that fit an int (the decoder's reader overflows on longer ones).
// Bytes that are not a binary PNM pass.
bool PnmHeaderNumbersFit(const unsigned char* bytes, size_t size);

// Whether every PNG chunk up to IEND claims no more bytes (its data and its
// CRC) than the file has left after the chunk's length and type (the decoder
// reserves what an IDAT claims before reading it). Bytes that are not a PNG
// pass; a file that ends inside a chunk's length or type passes, the decoder
// refusing it.
bool PngChunksFit(const unsigned char* bytes, size_t size);

// Whether the picture may be decoded: its header's numbers can be read, give
// a size of at most IMG_MAX_PIXELS pixels, a JPEG's tables fit and its scans
// code the whole picture within their data (jpeg_scan_check.h), and a PNG's
// chunks lie inside the file.
bool PictureAcceptable(const unsigned char* bytes, size_t size);

} // namespace zv_decode

#endif // ZV_DECODE_PICTURE_CHECKS_H
