#ifndef SFD_DEBUG_H
#define SFD_DEBUG_H

// Debugging aids of the frame pipeline, called by nothing in it: network
// outputs as floats, blob planes into files, landmarks painted into a blob.

#include <cstddef>
#include <vector>

#include "nnie_sfd.h"

// The first four Q12 values of every image of a 32-bit output blob as
// floats, image n at n x stride x channels x height bytes (the detection
// network's layout). Returns the floats written, at most `capacity`; -1 for
// a blob of another type or with fewer than four values per image.
int ReadQ12Output(const hiSVP_BLOB_S* blob, float* out, size_t capacity);
// The same for the detection network's location and confidence outputs.
int ReadDetectionOutputs(const NNIE_SFD& sfd, std::vector<float>& loc, std::vector<float>& conf);

// Plane `plane` of image 0 of an 8-bit blob, rows packed, into
// "0625/<folder>/<name>_<w>x<h>_<plane>.y" (the folders are created).
int DumpBlobPlane(const hiSVP_BLOB_S* blob, int folder, const char* name, int plane);
// Image 0's memory as it lies (stride x height x channels bytes) into
// "<prefix><index>_<w>x<h>_<stride>.rgb".
int DumpBlobRgb(const hiSVP_BLOB_S* blob, const char* prefix, int index);
// Plane `plane` of image `image` of a batch blob, rows packed, into
// "0627/<folder>/<frame>_<w>x<h>_<image>_<plane>.y" (the folders are created).
int DumpBatchPlane(const hiSVP_BLOB_S* blob, int folder, int frame, int image, int plane);

// Paints the five landmarks of every face as white 3x3 squares into image 0
// of an 8-bit planar blob, printing them in blob and in box coordinates
// ("faces1:" and "faces2:" lines), then dumps each face's box as a crop
// under the prefix "faces_crop_". Returns the number of crops written.
int PaintFacePoints(hiSVP_BLOB_S* blob, const std::vector<FaceInfo>& faces);

#endif // SFD_DEBUG_H
