#ifndef IMG_DECODE_H
#define IMG_DECODE_H

// Picture files for the host's convenience: read, copy, write as JPEG, free,
// and draw into a picture. Every record these functions return belongs to the
// caller and is released with free_img. libVisage.so exports all six
// functions, libLikeness.so only the two drawing ones: a host that reads
// pictures links Visage.

#include "zyl_export.h"

// 16 bytes on the camera: pixels are height rows of width x channels bytes,
// channels interleaved, no row padding.
typedef struct IMAGE_ {
    unsigned char* data;
    int height;
    int width;
    int channels; // 1 grey, 2 grey + alpha, 3 colour, 4 colour + alpha
} IMAGE_;

// Largest picture imread decodes, in pixels (width x height), and largest
// file it reads, in bytes. A picture file is outside input: its header is
// read first, and these give no pixels, as a missing file does:
// - a larger picture, or a file the decoder cannot read;
// - a file too short for the picture it declares (refused before any
//   decoding, so a file of a few bytes never costs a full-size buffer), or
//   whose picture data ends before the picture is complete, or that has none;
// - a PNM header whose numbers do not fit an int;
// - a PNG whose compressed data copies from a distance the format does not
//   define (distance codes 30 and 31);
// - a JPEG whose Huffman tables declare more codes than the format allows,
//   whose scans end before the whole picture is coded (or that has none), use
//   a table it never defines or leave out a restart marker;
// - a JPEG of more than 40 scans (refused before any is decoded), or a
//   sequential one that codes a component twice: each scan costs a pass over
//   the picture's blocks however few its bytes. Encoders write at most 18 (a
//   progressive four-component picture), and 40 scans of nothing but
//   end-of-band runs cost at most about twice what a real progressive
//   photograph of that size does.
//
// Every pixel returned comes from the file, but for these, which no file
// defines:
// - a PNG or BMP pixel whose index lies past the palette or colour table the
//   file carries is opaque black (0, 0, 0, and alpha 255 where the picture
//   has alpha); a TGA pixel outside its colour map takes the map's first
//   entry; a GIF pixel past its colour table is transparent black (0, 0, 0, 0);
// - a GIF's picture is its whole screen: the first frame where it lies, and
//   around it the background colour, or transparent black (0, 0, 0, 0) when
//   that is colour 0 or the frame leaves a pixel transparent. Later frames
//   are not read. So a GIF of a few hundred bytes may declare a screen of up
//   to IMG_MAX_PIXELS pixels: 4 bytes a pixel returned, and 9 a pixel while
//   it decodes (150 MB at the cap).
#define IMG_MAX_PIXELS (4096 * 4096)
#define IMG_MAX_FILE_BYTES (256 * 1024 * 1024)

// Always returns a record; its data is null when the file cannot be read or
// is refused (above). Colour pixels come in the file's order, R, G, B: an
// Img_Packed of them is IMG_PACKED_RGB. Likeness wants BGR pictures: swap
// bytes 0 and 2 of each pixel and hand IMG_PACKED_BGR (IFaceMatcher.h).
ZYL_EXPORT IMAGE_* imread(char const* path);
// Deep copy; the copy's data is null when the source holds no pixels.
ZYL_EXPORT IMAGE_* imcopy_deep(IMAGE_* image);
// JPEG at quality 100 whatever the file name; nonzero on success, 0 when
// the file cannot be written or the record holds no pixels, sizes that do not
// fit or more than 4 channels.
ZYL_EXPORT int imwrite(char const* path, IMAGE_* image);
ZYL_EXPORT void free_img(IMAGE_* image);

// colour: bytes lowest first go to channels 0..3 of a pixel. Only pixels inside
// the picture are written; nothing for a null record or one without pixels.
// The outline of the box with corners (x1, y1) and (x2, y2), both painted,
// each first clamped to 0..width and 0..height. Every band grows right or
// down from its edge: the top and left bands lie inside the box, the bottom
// and right ones outside it. A thickness of 0 or less paints nothing.
ZYL_EXPORT void img_draw_box(IMAGE_* image, int x1, int y1, int x2, int y2, int colour, int thickness);
// A filled disc: the pixels closer than `radius` to (x, y). Radius 0 or less
// paints nothing, 1 the pixel (x, y) alone, 2 the 3 x 3 square around it; a
// radius above the picture's smaller side counts as that side.
ZYL_EXPORT void img_draw_point(IMAGE_* image, int x, int y, int radius, int colour);

#endif // IMG_DECODE_H
