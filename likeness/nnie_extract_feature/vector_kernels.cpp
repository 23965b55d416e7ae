/*
 * Turns the feature network's Q12 integers into floats while summing their squares, gives 1/sqrt
 * for normalising, and scales and dot-multiplies feature arrays. One of a NEON, an SSE2 or a
 * scalar build is chosen at compile time. Every build keeps four lanes where lane j takes elements
 * j, j+4, …, so the results match bit for bit. InvSqrt has no vector form and is scalar on every
 * target.
 */
#include "vector_kernels.h"

#include <math.h>

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>
#define LIKENESS_NEON 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#define LIKENESS_SSE 1
#endif

namespace {

// Q12 keeps 12 fraction bits: a raw 8192 becomes 2.0f and a raw 1 becomes 1/4096.
const float kQ12Scale = 1.0f / 4096.0f;

// Rounds down to whole blocks of 16: n = 40 gives 32, and any n below 16 gives 0, so nothing is
// written and the sums are 0.
int BlockedLength(int n) { return n < 16 ? 0 : n / 16 * 16; }

float SumLanes(const float acc[4]) { return ((acc[0] + acc[1]) + acc[2]) + acc[3]; }

// (3 - a * b) / 2 where 0 * inf counts as 0, as the vector unit's step
// instruction does; that keeps InvSqrt(0) at +inf instead of NaN.
float RsqrtStep(float a, float b) {
    if ((a == 0.0f && isinf(b)) || (b == 0.0f && isinf(a))) {
        return 1.5f;
    }
    return (3.0f - a * b) * 0.5f;
}

// Each step computes e * (3 - x * e * e) / 2. For x = 4 and e = 0.5, x * e * e = 1, so the factor
// is 1 and e stays 0.5. For x = 0 the start is +inf, and RsqrtStep returns 1.5, so e stays +inf.
float RefineInvSqrt(float x, float e) {
    e = e * RsqrtStep(x, e * e);
    e = e * RsqrtStep(x, e * e);
    return e;
}

} // namespace

float DequantizeQ12_C(const int32_t* src, float* dst, int n) {
    float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const int end = BlockedLength(n);
    // Lane i & 3 is the lane the 4-wide builds fill for element i. Element 6, for example, lands
    // in lane 2, as in the vector load at i = 4.
    for (int i = 0; i < end; ++i) {
        const float v = static_cast<float>(src[i]) * kQ12Scale;
        dst[i] = v;
        const float sq = v * v;
        acc[i & 3] = acc[i & 3] + sq;
    }
    return SumLanes(acc);
}

// The refinement starts from sqrtf's correctly rounded result, so all targets start from the same
// value.
float InvSqrt_C(float x) { return RefineInvSqrt(x, 1.0f / sqrtf(x)); }

// Once per feature, and the same on every target from a correctly rounded
// start: the vector units' estimates differ between ARM and x86 (and between
// x86 makers), and two refining steps leave about one value in five a bit
// apart, so a gallery enrolled on a PC would not hold the camera's bits.
float InvSqrt(float x) { return InvSqrt_C(x); }

void VecScale_C(float* v, int n, float factor) {
    const int end = BlockedLength(n);
    for (int i = 0; i < end; ++i) {
        v[i] = v[i] * factor;
    }
}

float VecDot_C(const float* a, const float* b, int n) {
    float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const int end = BlockedLength(n);
    for (int i = 0; i < end; ++i) {
        const float p = a[i] * b[i];
        acc[i & 3] = acc[i & 3] + p;
    }
    return SumLanes(acc);
}

#if defined(LIKENESS_NEON)

float DequantizeQ12(const int32_t* src, float* dst, int n) {
    const int end = BlockedLength(n);
    const float32x4_t scale = vdupq_n_f32(kQ12Scale);
    float32x4_t acc = vdupq_n_f32(0.0f);
    // Stepping by 4 up to a multiple of 16 never reads or writes past end.
    for (int i = 0; i < end; i += 4) {
        const float32x4_t v = vmulq_f32(vcvtq_f32_s32(vld1q_s32(src + i)), scale);
        vst1q_f32(dst + i, v);
        acc = vaddq_f32(acc, vmulq_f32(v, v));
    }
    float lanes[4];
    vst1q_f32(lanes, acc);
    return SumLanes(lanes);
}

void VecScale(float* v, int n, float factor) {
    const int end = BlockedLength(n);
    const float32x4_t f = vdupq_n_f32(factor);
    for (int i = 0; i < end; i += 4) {
        vst1q_f32(v + i, vmulq_f32(vld1q_f32(v + i), f));
    }
}

float VecDot(const float* a, const float* b, int n) {
    const int end = BlockedLength(n);
    float32x4_t acc = vdupq_n_f32(0.0f);
    for (int i = 0; i < end; i += 4) {
        acc = vaddq_f32(acc, vmulq_f32(vld1q_f32(a + i), vld1q_f32(b + i)));
    }
    float lanes[4];
    vst1q_f32(lanes, acc);
    return SumLanes(lanes);
}

#elif defined(LIKENESS_SSE)

float DequantizeQ12(const int32_t* src, float* dst, int n) {
    const int end = BlockedLength(n);
    const __m128 scale = _mm_set1_ps(kQ12Scale);
    __m128 acc = _mm_setzero_ps();
    for (int i = 0; i < end; i += 4) {
        // Unaligned loads and stores, so src and dst need no 16-byte alignment.
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i_u*>(src + i));
        const __m128 v = _mm_mul_ps(_mm_cvtepi32_ps(raw), scale);
        _mm_storeu_ps(dst + i, v);
        acc = _mm_add_ps(acc, _mm_mul_ps(v, v));
    }
    float lanes[4];
    _mm_storeu_ps(lanes, acc);
    return SumLanes(lanes);
}

void VecScale(float* v, int n, float factor) {
    const int end = BlockedLength(n);
    const __m128 f = _mm_set1_ps(factor);
    for (int i = 0; i < end; i += 4) {
        _mm_storeu_ps(v + i, _mm_mul_ps(_mm_loadu_ps(v + i), f));
    }
}

float VecDot(const float* a, const float* b, int n) {
    const int end = BlockedLength(n);
    __m128 acc = _mm_setzero_ps();
    for (int i = 0; i < end; i += 4) {
        acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
    }
    float lanes[4];
    _mm_storeu_ps(lanes, acc);
    return SumLanes(lanes);
}

#else

// With neither vector unit, the scalar references serve directly, with the same grouping and
// results.
float DequantizeQ12(const int32_t* src, float* dst, int n) { return DequantizeQ12_C(src, dst, n); }
void VecScale(float* v, int n, float factor) { VecScale_C(v, n, factor); }
float VecDot(const float* a, const float* b, int n) { return VecDot_C(a, b, n); }

#endif
