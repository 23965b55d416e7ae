#ifndef LIKENESS_WARPAFFINE_ROWS_H
#define LIKENESS_WARPAFFINE_ROWS_H

// Pieces the fast warps share across their sources. Each warp takes the
// inverted matrix and a source of at least 2x2 pixels whose byte offsets
// fit an int, and gives the scalar reference's bytes.

#include "warpaffine.h"

namespace warp_rows {

// Mi0 * x and Mi3 * x: the column products every output row shares.
struct ColumnProducts {
    double x[ALIGNED_FACE_SIDE], y[ALIGNED_FACE_SIDE];
};

inline void ColumnTerms(const double* Mi, ColumnProducts* c) {
    for (int x = 0; x < ALIGNED_FACE_SIDE; ++x) {
        c->x[x] = Mi[0] * x;
        c->y[x] = Mi[3] * x;
    }
}

#if defined(__ARM_NEON)
#define ZV_WARP_NEON 1
void WarpPackedNeon(const double* Mi, unsigned char* dst, int width, int height, const unsigned char* src,
                    int stride);
void WarpPlanarNeon(const double* Mi, unsigned char* dst, int width, int height, const unsigned char* src,
                    int stride);
#endif

} // namespace warp_rows

#endif // LIKENESS_WARPAFFINE_ROWS_H
