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

// Whether the file can hold the picture its header declares, judged for the
// format the decoder would read it as, before any pixel buffer exists (from
// memory the decoder takes bytes past the end for zeros, and may loop on
// them). Each rule is a least size that no complete file falls short of:
// - binary PNM: the header, then width x height x channels samples of one
//   byte, two when the largest value is above 255;
// - BMP: the rows from the pixel offset, each padded to 4 bytes but the last;
// - TGA: the header, the id field, the colour map, then the pixels, raw, or
//   run-length packets of a count byte and at least one pixel for at most 128
//   pixels each;
// - PSD: three length-prefixed sections that lie in the file, at least one
//   channel, and the channels the decoder reads (four at most) raw, or after
//   the row-length table as byte runs of two bytes for at most 128 bytes;
// - PIC: at least one channel, and the packets and rows walked as the
//   decoder reads them, on which it may not fail (it then converts a null
//   picture);
// - GIF: the blocks up to the first image descriptor, a frame of at least a
//   pixel, and no more pixels in it than the LZW data left can make (the
//   k-th code after a clear at most k pixels, none more than 4096, a code at
//   least the initial code size); the screen around the frame holds no data;
// - HDR: every scanline, flat or run-length, walked as the decoder reads it;
// - JPEG: its segments describe the whole picture (JpegScansComplete); the
//   decoder fails a scan whose data ends first.
// PNG's chunks are checked by PngChunksFit; other bytes pass.
bool PictureDataFits(const unsigned char* bytes, size_t size);

// Whether the picture may be decoded: its header's numbers can be read, give
// a size of at most IMG_MAX_PIXELS pixels, a JPEG's tables fit, a PNG's
// chunks lie inside the file and the file can hold the picture's data.
bool PictureAcceptable(const unsigned char* bytes, size_t size);

} // namespace zv_decode

#endif // ZV_DECODE_PICTURE_CHECKS_H
