#ifndef LIKENESS_WARPAFFINE_H
#define LIKENESS_WARPAFFINE_H

// Alignment of a face by its five landmarks to the 112x112 template: a
// similarity fit, then fixed-point bilinear resampling into 112x112x3.
// Points are ten doubles: five x values, then five y values.

enum { ALIGNED_FACE_SIDE = 112, ALIGNED_FACE_BYTES = 112 * 112 * 3 };

extern const double face_template_112[10];

// Packed 3-byte pixels in and out (output rows of 336 bytes).
// Both return 0, or -1 without touching `dst` when an argument is bad (a
// null pointer, a size below 1, rows shorter than the width, a source of
// 2 GiB or more): the caller fails that face.
int align_by_points_ncnn(double* src_pts, unsigned char* src_imgdata, int src_imgWidth, int src_imgHeight,
                         int src_imgStride, unsigned char* dst);
// Three planes of height x stride in; three 112x112 planes out.
int align_by_points2(double* src_pts, unsigned char* src_imgdata, int src_imgWidth, int src_imgHeight,
                     int src_imgStride, unsigned char* dst);

// M maps a source point to the template: x' = M0 x + M1 y + M2, y' = M3 x + M4 y + M5.
void fitSimilarityTransform(const double* src, const double* dst, double* M);
// Invert M in place and resample the 112x112 output from the source.
void warpFacePacked(double* M, unsigned char* dst, int width, int height, unsigned char* src, int stride);
void warpFacePlanar(double* M, unsigned char* dst, int width, int height, unsigned char* src, int stride);
// The scalar reference of both warps: one source tap and one blend per
// pixel. The fast forms above give the same bytes.
void warpFacePacked_C(double* M, unsigned char* dst, int width, int height, unsigned char* src, int stride);
void warpFacePlanar_C(double* M, unsigned char* dst, int width, int height, unsigned char* src, int stride);

// Instruction sets of the fast warps. The portable rows are built
// everywhere; AVX2 (packed only) on x86-64, NEON on ARM builds with it. A
// set without a path for a layout, or that the processor lacks, runs the
// portable rows.
enum WarpIsa { WARP_PORTABLE, WARP_AVX2, WARP_NEON, WARP_ISA_COUNT };
// The sets this build and processor run, portable first; the fast forms
// above use the last. Returns how many were written.
int warpIsas(WarpIsa isas[WARP_ISA_COUNT]);
void warpFacePackedWith(WarpIsa isa, double* M, unsigned char* dst, int width, int height, unsigned char* src,
                        int stride);
void warpFacePlanarWith(WarpIsa isa, double* M, unsigned char* dst, int width, int height, unsigned char* src,
                        int stride);

#endif // LIKENESS_WARPAFFINE_H
