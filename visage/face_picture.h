#ifndef VISAGE_FACE_PICTURE_H
#define VISAGE_FACE_PICTURE_H

// The picture calls' conversion of packed pixels into float planes, per
// instruction set, so that each fast path is tested against the plain one.

#include <cstddef>

#include "mat.h"

// kPlain is built everywhere; kSse2 is the x86 baseline and kAvx2 is built
// beside it and picked at run time; on ARM, kNeon comes with the target flags.
enum class PlanesKernel { kPlain, kSse2, kAvx2, kNeon };
PlanesKernel BestPlanesKernel();

// PackedToPlanes with the given kernel, which the processor must support.
void PackedToPlanesWith(PlanesKernel kernel, const unsigned char* pixels, size_t stride, bool swap_rb, int w, int h,
                        ncnn::Mat& mat);

#endif // VISAGE_FACE_PICTURE_H
