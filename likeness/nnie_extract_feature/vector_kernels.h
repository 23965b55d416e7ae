#ifndef LIKENESS_VECTOR_KERNELS_H
#define LIKENESS_VECTOR_KERNELS_H

// Kernels that turn the feature network's raw output into a unit-length
// feature and compare two features. The array kernels process the first
// 16 * (n / 16) elements and leave the rest untouched. Lane j of the four
// accumulators sums elements j, j + 4, ...; the lanes are added once at the
// end as ((a0 + a1) + a2) + a3, so every path gives the same bits.

#include <stdint.h>

// dst[i] = src[i] / 4096; returns the sum of the squares written.
float DequantizeQ12(const int32_t* src, float* dst, int n);
// 1 / sqrt(x): an estimate refined by two Newton-Raphson steps. 0 gives +inf.
float InvSqrt(float x);
void VecScale(float* v, int n, float factor);
float VecDot(const float* a, const float* b, int n);

// Scalar references with the same lane grouping, for tests and for
// processors without a vector unit.
float DequantizeQ12_C(const int32_t* src, float* dst, int n);
float InvSqrt_C(float x);
void VecScale_C(float* v, int n, float factor);
float VecDot_C(const float* a, const float* b, int n);

#endif // LIKENESS_VECTOR_KERNELS_H
