#include "warpaffine.h"
#include "warpaffine_rows.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <climits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

const double face_template_112[10] = {38.2946, 73.5318, 56.0252, 41.5493, 70.7299,
                                      51.6963, 51.5014, 71.7366, 92.3655, 92.2041};

namespace {

const int kSide = ALIGNED_FACE_SIDE;
const int kMaxRounds = 200;

void MapPoints(const double* S, double c, double n, double s, double* W) {
    for (int k = 0; k < 5; ++k) {
        W[k] = (S[k] * c + S[k + 5] * n) * s;
        W[k + 5] = (-S[k] * n + S[k + 5] * c) * s;
    }
}

void Translation(const double* T, const double* W, double* tx, double* ty) {
    double sx = 0.0, sy = 0.0;
    for (int k = 0; k < 5; ++k) {
        sx += (T[k] - W[k]) / 5;
        sy += (T[k + 5] - W[k + 5]) / 5;
    }
    *tx = sx;
    *ty = sy;
}

double FitError(const double* T, const double* W, double tx, double ty) {
    double e = 0.0;
    for (int k = 0; k < 5; ++k) {
        const double dx = tx + W[k] - T[k];
        const double dy = ty + W[k + 5] - T[k + 5];
        e += dx * dx + dy * dy;
    }
    return e;
}

// Eye midpoint to mouth midpoint.
void FaceAxis(const double* P, double* vx, double* vy) {
    *vx = (P[3] + P[4] - P[0] - P[1]) / 2;
    *vy = (P[8] + P[9] - P[5] - P[6]) / 2;
}

void InvertAffine(double* M) {
    double d = M[0] * M[4] - M[1] * M[3];
    d = d != 0.0 ? 1.0 / d : 0.0;
    const double a11 = M[4] * d;
    const double a22 = M[0] * d;
    M[0] = a11;
    M[1] = -M[1] * d;
    M[3] = -M[3] * d;
    M[4] = a22;
    const double b1 = -M[0] * M[2] - M[1] * M[5];
    const double b2 = -M[3] * M[2] - M[4] * M[5];
    M[2] = b1;
    M[5] = b2;
}

// (1 - frac) in 11 fraction bits, rounded half away from zero and clamped
// to int16. The product is a float, so adding 0.5 in double is exact and
// the truncation rounds like round() without a library call per pixel.
int16_t Q11Weight(float frac) {
    const double w = static_cast<double>((1.0f - frac) * 2048.0f);
    if (w >= 32767.0) {
        return 32767;
    }
    if (w <= -32768.0) {
        return -32768;
    }
    return static_cast<int16_t>(w >= 0.0 ? static_cast<int>(w + 0.5) : -static_cast<int>(-w + 0.5));
}

// Source position of one output pixel and its bilinear weights. False when
// the 2x2 neighbourhood is not wholly inside the source. The range test
// comes before any float-to-int conversion, so far or NaN positions are safe.
struct Tap {
    int ix, iy;
    int32_t wx0, wx1, wy0, wy1;
};

bool SourceTap(const double* Mi, int x, int y, int width, int height, Tap* t) {
    const float X = static_cast<float>(Mi[0] * x + Mi[1] * y + Mi[2]);
    const float Y = static_cast<float>(Mi[3] * x + Mi[4] * y + Mi[5]);
    if (!(Y >= 0.0f && Y < static_cast<float>(height - 1)) || !(X >= 0.0f && X < static_cast<float>(width - 1))) {
        return false;
    }
    t->iy = static_cast<int>(Y);
    t->ix = static_cast<int>(X);
    t->wy0 = Q11Weight(Y - static_cast<float>(t->iy));
    t->wy1 = 2048 - t->wy0;
    t->wx0 = Q11Weight(X - static_cast<float>(t->ix));
    t->wx1 = 2048 - t->wx0;
    return true;
}

// p points at the top-left sample; `right` and `down` are the steps to the
// neighbours in this layout.
unsigned char Blend(const unsigned char* p, int right, int down, const Tap& t) {
    const int32_t sum = p[0] * t.wy0 * t.wx0 + p[down] * t.wy1 * t.wx0 + p[right] * t.wy0 * t.wx1 +
                        p[down + right] * t.wy1 * t.wx1;
    return static_cast<unsigned char>(sum >> 22);
}

} // namespace

void fitSimilarityTransform(const double* src, const double* dst, double* M) {
    double S[10], T[10], W[10];
    memcpy(S, src, sizeof(S));
    memcpy(T, dst, sizeof(T));

    double mx = 0.0, my = 0.0;
    for (int k = 0; k < 5; ++k) {
        mx += S[k];
        my += S[k + 5];
    }
    mx /= 5;
    my /= 5;
    for (int k = 0; k < 5; ++k) {
        S[k] -= mx;
        T[k] -= mx;
        S[k + 5] -= my;
        T[k + 5] -= my;
    }

    double vxs, vys, vxt, vyt;
    FaceAxis(S, &vxs, &vys);
    FaceAxis(T, &vxt, &vyt);
    const double a = atan2(vxt, vyt) - atan2(vxs, vys);
    double s = sqrt(vxt * vxt + vyt * vyt) / sqrt(vxs * vxs + vys * vys);
    double c = cos(a), n = sin(a);

    MapPoints(S, c, n, s, W);
    double tx, ty;
    Translation(T, W, &tx, &ty);
    double err = FitError(T, W, tx, ty);
    double q = 0.0;
    for (int k = 0; k < 10; ++k) {
        q += S[k] * S[k];
    }

    for (int round = 0; round < kMaxRounds; ++round) {
        double C = 0.0, D = 0.0;
        for (int k = 0; k < 5; ++k) {
            C += (tx - T[k]) * S[k] + (ty - T[k + 5]) * S[k + 5];
            D += (tx - T[k]) * S[k + 5] - (ty - T[k + 5]) * S[k];
        }
        // Keep the rotation's cosine non-negative.
        if (C < 0) {
            C = -C;
            D = -D;
        }
        const double r = sqrt(D * D + C * C);
        c = C / r;
        n = D / r;
        MapPoints(S, c, n, s, W);
        double s_new = 0.0;
        for (int k = 0; k < 5; ++k) {
            s_new += (T[k] - tx) * W[k] + (T[k + 5] - ty) * W[k + 5];
        }
        s_new /= q * s;
        for (int k = 0; k < 10; ++k) {
            W[k] *= s_new / s;
        }
        s = s_new;
        Translation(T, W, &tx, &ty);
        const double err_new = FitError(T, W, tx, ty);
        if (fabs(err_new - err) < 0.01) {
            break;
        }
        err = err_new;
    }

    M[0] = c * s;
    M[1] = n * s;
    M[2] = tx + mx - (mx * c + my * n) * s;
    M[3] = -n * s;
    M[4] = c * s;
    M[5] = ty + my - (-mx * n + my * c) * s;
}

void warpFacePacked_C(double* M, unsigned char* dst, int width, int height, unsigned char* src, int stride) {
    InvertAffine(M);
    for (int y = 0; y < kSide; ++y) {
        unsigned char* row = dst + y * kSide * 3;
        for (int x = 0; x < kSide; ++x) {
            unsigned char* out = row + 3 * x;
            Tap t;
            if (!SourceTap(M, x, y, width, height, &t)) {
                out[0] = out[1] = out[2] = 0;
                continue;
            }
            const unsigned char* p = src + static_cast<size_t>(t.iy) * stride + 3 * static_cast<size_t>(t.ix);
            for (int k = 0; k < 3; ++k) {
                out[k] = Blend(p + k, 3, stride, t);
            }
        }
    }
}

void warpFacePlanar_C(double* M, unsigned char* dst, int width, int height, unsigned char* src, int stride) {
    InvertAffine(M);
    const size_t src_plane = static_cast<size_t>(height) * stride;
    const size_t dst_plane = static_cast<size_t>(kSide) * kSide;
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const size_t o = static_cast<size_t>(y) * kSide + x;
            Tap t;
            if (!SourceTap(M, x, y, width, height, &t)) {
                dst[o] = dst[o + dst_plane] = dst[o + 2 * dst_plane] = 0;
                continue;
            }
            const unsigned char* p = src + static_cast<size_t>(t.iy) * stride + t.ix;
            for (int k = 0; k < 3; ++k) {
                dst[o + k * dst_plane] = Blend(p + k * src_plane, 1, stride, t);
            }
        }
    }
}

namespace {

// The fast warps compute exactly what SourceTap and Blend compute. The
// mapping uses the same double products and sums in the same order (column
// products shared by every row, row products by every column); Q11Weight is
// rounded without a double; the blend's integer sum is regrouped, which
// changes nothing. Offsets are ints, so sources of 2 GiB or more take the
// reference.

typedef void (*WarpFn)(double*, unsigned char*, int, int, unsigned char*, int);

// The cases the fast warps leave to others: sources too large for int
// offsets go to the reference; otherwise M is inverted, and sources without
// a 2x2 neighbourhood (every point outside) give a black face. True when
// the warp is done.
bool WarpedAside(WarpFn reference, int step, double* M, unsigned char* dst, int width, int height,
                 unsigned char* src, int stride) {
    if (static_cast<int64_t>(height) * stride + static_cast<int64_t>(step) * width + 8 > INT_MAX) {
        reference(M, dst, width, height, src, stride);
        return true;
    }
    InvertAffine(M);
    if (width < 2 || height < 2) {
        memset(dst, 0, ALIGNED_FACE_BYTES);
        return true;
    }
    return false;
}

using warp_rows::ColumnProducts;
using warp_rows::ColumnTerms;

// Q11Weight for frac in [0, 1), where (1 - frac) * 2048 lies in (0, 2048]:
// no clamps, and the half is added exactly in float (the whole part and the
// remainder of a float below 2^23 are exact), so the result is the double
// rounding's.
inline int RoundQ11(float frac) {
    const float w = (1.0f - frac) * 2048.0f;
    const int whole = static_cast<int>(w);
    return whole + (w - static_cast<float>(whole) >= 0.5f);
}

inline float MaskFloat(float v, int32_t mask) {
    int32_t bits;
    memcpy(&bits, &v, sizeof bits);
    bits &= mask;
    memcpy(&v, &bits, sizeof v);
    return v;
}

// Source offsets and weights of one output row; outside points get offset
// 0 and zero weights, so they blend to 0 from a real sample.
struct RowTaps {
    int32_t offset[kSide];
    int32_t wx0[kSide], wx1[kSide], wy0[kSide], wy1[kSide];
};

// `step` is the bytes from one source column to the next (3 packed, 1
// planar). Branch-free so that it vectorises; built twice on x86-64
// (baseline and AVX2, chosen when loaded).
// Not under ThreadSanitizer: the loader runs the clone resolver before the
// sanitizer runtime is up, and the program dies at start.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void MapRow(const double* Mi, const ColumnProducts& c, int y, int width, int height, int stride, int step,
            RowTaps* t) {
    const double ry = Mi[1] * y, ryy = Mi[4] * y;
    const float xmax = static_cast<float>(width - 1), ymax = static_cast<float>(height - 1);
    for (int x = 0; x < kSide; ++x) {
        const float X = static_cast<float>(c.x[x] + ry + Mi[2]);
        const float Y = static_cast<float>(c.y[x] + ryy + Mi[5]);
        // & rather than &&: no branch; NaN compares false.
        const int inside = (Y >= 0.0f) & (Y < ymax) & (X >= 0.0f) & (X < xmax);
        const int32_t keep = -inside;
        // Outside points become 0 (their bits masked) before the conversion to int.
        const float Xs = MaskFloat(X, keep), Ys = MaskFloat(Y, keep);
        const int ix = static_cast<int>(Xs), iy = static_cast<int>(Ys);
        const int wx = RoundQ11(Xs - static_cast<float>(ix));
        const int wy = RoundQ11(Ys - static_cast<float>(iy));
        t->offset[x] = (iy * stride + ix * step) & keep;
        t->wx0[x] = wx & keep;
        t->wx1[x] = (2048 - wx) & keep;
        t->wy0[x] = wy & keep;
        t->wy1[x] = (2048 - wy) & keep;
    }
}

inline unsigned char BlendTaps(const unsigned char* p, int right, int down, int32_t wx0, int32_t wx1, int32_t wy0,
                               int32_t wy1) {
    const int32_t left = p[0] * wy0 + p[down] * wy1;
    const int32_t right_col = p[right] * wy0 + p[down + right] * wy1;
    return static_cast<unsigned char>((left * wx0 + right_col * wx1) >> 22);
}

void WarpPackedRows(const double* Mi, unsigned char* dst, int width, int height, const unsigned char* src,
                    int stride) {
    ColumnProducts c;
    ColumnTerms(Mi, &c);
    RowTaps t;
    for (int y = 0; y < kSide; ++y) {
        MapRow(Mi, c, y, width, height, stride, 3, &t);
        unsigned char* row = dst + y * kSide * 3;
        for (int x = 0; x < kSide; ++x) {
            const unsigned char* p = src + t.offset[x];
            for (int k = 0; k < 3; ++k) {
                row[3 * x + k] = BlendTaps(p + k, 3, stride, t.wx0[x], t.wx1[x], t.wy0[x], t.wy1[x]);
            }
        }
    }
}

void WarpPlanarRows(const double* Mi, unsigned char* dst, int width, int height, const unsigned char* src,
                    int stride) {
    ColumnProducts c;
    ColumnTerms(Mi, &c);
    RowTaps t;
    const size_t src_plane = static_cast<size_t>(height) * stride;
    const size_t dst_plane = static_cast<size_t>(kSide) * kSide;
    for (int y = 0; y < kSide; ++y) {
        MapRow(Mi, c, y, width, height, stride, 1, &t);
        for (int k = 0; k < 3; ++k) {
            const unsigned char* plane = src + k * src_plane;
            unsigned char* row = dst + k * dst_plane + static_cast<size_t>(y) * kSide;
            for (int x = 0; x < kSide; ++x) {
                row[x] = BlendTaps(plane + t.offset[x], 1, stride, t.wx0[x], t.wx1[x], t.wy0[x], t.wy1[x]);
            }
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define ZV_WARP_AVX2 1

// The words at `offset` (pixels 0-7) and two bytes on, as 4-byte gathers
// would give them, from one plain 8-byte load per pixel (gathers are slow
// on many cores): the pixels are placed as 0, 1, 4, 5 and 2, 3, 6, 7 so
// that each 128-bit lane takes its four back in order.
__attribute__((target("avx2"))) inline void LoadRows(const unsigned char* src, __m256i offset, __m256i* at,
                                                     __m256i* on2) {
    alignas(32) int32_t o[8];
    memcpy(o, &offset, sizeof o);
    long long w[8];
    for (int i = 0; i < 8; ++i) {
        memcpy(&w[i], src + o[i], 8);
    }
    const __m256i a = _mm256_setr_epi64x(w[0], w[1], w[4], w[5]);
    const __m256i b = _mm256_setr_epi64x(w[2], w[3], w[6], w[7]);
    // Dword 0 of each 8-byte word: bytes 0-3; after a 2-byte shift: bytes 2-5.
    *at = _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0x88));
    *on2 = _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(_mm256_srli_epi64(a, 16)),
                                                 _mm256_castsi256_ps(_mm256_srli_epi64(b, 16)), 0x88));
}

// Eight packed output pixels per step, mapping and blend in registers.
// Each pixel's 2x2 neighbourhood is two gathered words per source row, at
// its offset (R G B of the left column, R of the right) and two bytes on
// (B of the left, R G B of the right): nothing outside the neighbourhood
// is read. Per channel, byte shuffles make (top, bottom) 16-bit pairs, one
// multiply-add gives the column sums L and R, and
// wx0 L + wx1 R = wx0 (L - R) + 2048 R with wx1 = 2048 - wx0.
__attribute__((target("avx2"))) void WarpPackedAvx2(const double* Mi, unsigned char* dst, int width, int height,
                                                     const unsigned char* src, int stride) {
    ColumnProducts c;
    ColumnTerms(Mi, &c);
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), q11 = _mm256_set1_ps(2048.0f);
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 xmax = _mm256_set1_ps(static_cast<float>(width - 1));
    const __m256 ymax = _mm256_set1_ps(static_cast<float>(height - 1));
    const __m256i full = _mm256_set1_epi32(2048), vstride = _mm256_set1_epi32(stride);
    const __m256d m2 = _mm256_set1_pd(Mi[2]), m5 = _mm256_set1_pd(Mi[5]);
    // (top, bottom) pair of byte j of the gathered word: from the low unpack
    // into dwords 0-1 of each lane, from the high one into dwords 2-3.
    __m256i pair_lo[4], pair_hi[4];
    for (int j = 0; j < 4; ++j) {
        const char a = static_cast<char>(2 * j), b = static_cast<char>(2 * j + 1);
        const char e = static_cast<char>(8 + 2 * j), f = static_cast<char>(9 + 2 * j), z = static_cast<char>(0x80);
        pair_lo[j] = _mm256_setr_epi8(a, z, b, z, e, z, f, z, z, z, z, z, z, z, z, z, a, z, b, z, e, z, f, z, z, z, z,
                                      z, z, z, z, z);
        pair_hi[j] = _mm256_setr_epi8(z, z, z, z, z, z, z, z, a, z, b, z, e, z, f, z, z, z, z, z, z, z, z, z, a, z, b,
                                      z, e, z, f, z);
    }
    const char z = static_cast<char>(0x80);
    const __m256i compact = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, z, z, z, z, 0, 1, 2, 4, 5, 6, 8,
                                             9, 10, 12, 13, 14, z, z, z, z);
    // The gathers take byte offsets (scale 1): their base needs no alignment.
    const int* base = static_cast<const int*>(static_cast<const void*>(src));
    const __m256i eight = _mm256_set1_epi32(8);
    // Bytes of the source: its last row holds only its pixels.
    const __m256i source_bytes = _mm256_set1_epi32((height - 1) * stride + 3 * width);
    for (int y = 0; y < kSide; ++y) {
        const __m256d ry = _mm256_set1_pd(Mi[1] * y), ryy = _mm256_set1_pd(Mi[4] * y);
        unsigned char* row = dst + y * kSide * 3;
        for (int x = 0; x < kSide; x += 8) {
            const __m128 X0 = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(c.x + x), ry), m2));
            const __m128 X1 = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(c.x + x + 4), ry), m2));
            const __m128 Y0 = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(c.y + x), ryy), m5));
            const __m128 Y1 = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(c.y + x + 4), ryy), m5));
            const __m256 X = _mm256_set_m128(X1, X0), Y = _mm256_set_m128(Y1, Y0);
            const __m256 inside = _mm256_and_ps(
                _mm256_and_ps(_mm256_cmp_ps(Y, zero, _CMP_GE_OQ), _mm256_cmp_ps(Y, ymax, _CMP_LT_OQ)),
                _mm256_and_ps(_mm256_cmp_ps(X, zero, _CMP_GE_OQ), _mm256_cmp_ps(X, xmax, _CMP_LT_OQ)));
            const __m256i keep = _mm256_castps_si256(inside);
            const __m256 Xs = _mm256_and_ps(X, inside), Ys = _mm256_and_ps(Y, inside);
            const __m256i ix = _mm256_cvttps_epi32(Xs), iy = _mm256_cvttps_epi32(Ys);
            const __m256 wxf = _mm256_mul_ps(_mm256_sub_ps(one, _mm256_sub_ps(Xs, _mm256_cvtepi32_ps(ix))), q11);
            const __m256 wyf = _mm256_mul_ps(_mm256_sub_ps(one, _mm256_sub_ps(Ys, _mm256_cvtepi32_ps(iy))), q11);
            // For w in (0, 2048], w + 0.5 in float truncates like the double sum:
            // below 2048 it is exact, and from 2048 up a rounding stays below 2048.5.
            const __m256i wx0 = _mm256_cvttps_epi32(_mm256_add_ps(wxf, half));
            const __m256i wy0 = _mm256_cvttps_epi32(_mm256_add_ps(wyf, half));
            // Outside points: offset 0 and zero row weights, so L = R = 0.
            const __m256i wy_pair =
                _mm256_and_si256(_mm256_or_si256(wy0, _mm256_slli_epi32(_mm256_sub_epi32(full, wy0), 16)), keep);
            const __m256i offset = _mm256_and_si256(
                _mm256_add_epi32(_mm256_mullo_epi32(iy, vstride), _mm256_add_epi32(ix, _mm256_add_epi32(ix, ix))),
                keep);
            const __m256i bottom_offset = _mm256_add_epi32(offset, vstride);
            __m256i t0, t2, b0, b2;
            if (_mm256_movemask_ps(_mm256_castsi256_ps(
                    _mm256_cmpgt_epi32(_mm256_add_epi32(bottom_offset, eight), source_bytes))) == 0) {
                // One 8-byte word per row and pixel (two bytes past the
                // neighbourhood, still inside the source).
                LoadRows(src, offset, &t0, &t2);
                LoadRows(src, bottom_offset, &b0, &b2);
            } else {
                const __m256i two = _mm256_set1_epi32(2);
                t0 = _mm256_i32gather_epi32(base, offset, 1);
                t2 = _mm256_i32gather_epi32(base, _mm256_add_epi32(offset, two), 1);
                b0 = _mm256_i32gather_epi32(base, bottom_offset, 1);
                b2 = _mm256_i32gather_epi32(base, _mm256_add_epi32(bottom_offset, two), 1);
            }
            const __m256i u0l = _mm256_unpacklo_epi8(t0, b0), u0h = _mm256_unpackhi_epi8(t0, b0);
            const __m256i u2l = _mm256_unpacklo_epi8(t2, b2), u2h = _mm256_unpackhi_epi8(t2, b2);
            // Byte j of the word at the offset is channel j of the left column
            // (j = 3: R of the right); of the word two bytes on, 2 and 3 are G
            // and B of the right column.
            const __m256i* lo = pair_lo;
            const __m256i* hi = pair_hi;
            __m256i out = _mm256_setzero_si256();
            for (int k = 0; k < 3; ++k) {
                const __m256i left_pairs =
                    _mm256_or_si256(_mm256_shuffle_epi8(u0l, lo[k]), _mm256_shuffle_epi8(u0h, hi[k]));
                const __m256i right_pairs =
                    k == 0 ? _mm256_or_si256(_mm256_shuffle_epi8(u0l, lo[3]), _mm256_shuffle_epi8(u0h, hi[3]))
                           : _mm256_or_si256(_mm256_shuffle_epi8(u2l, lo[k + 1]), _mm256_shuffle_epi8(u2h, hi[k + 1]));
                const __m256i L = _mm256_madd_epi16(left_pairs, wy_pair);
                const __m256i R = _mm256_madd_epi16(right_pairs, wy_pair);
                const __m256i sum =
                    _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(L, R), wx0), _mm256_slli_epi32(R, 11));
                out = _mm256_or_si256(out, _mm256_slli_epi32(_mm256_srli_epi32(sum, 22), 8 * k));
            }
            const __m256i packed = _mm256_shuffle_epi8(out, compact); // 12 bytes per lane
            unsigned char* o = row + 3 * x;
            _mm_storeu_si128(reinterpret_cast<__m128i_u*>(o), _mm256_castsi256_si128(packed));
            if (y < kSide - 1 || x < kSide - 8) {
                // Its last four bytes are the next step's, written after this one.
                _mm_storeu_si128(reinterpret_cast<__m128i_u*>(o + 12), _mm256_extracti128_si256(packed, 1));
            } else {
                unsigned char tail[16];
                _mm_storeu_si128(reinterpret_cast<__m128i_u*>(tail), _mm256_extracti128_si256(packed, 1));
                memcpy(o + 12, tail, 12);
            }
        }
    }
}

bool HaveAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

} // namespace

int warpIsas(WarpIsa isas[WARP_ISA_COUNT]) {
    int n = 0;
    isas[n++] = WARP_PORTABLE;
#if defined(ZV_WARP_AVX2)
    if (HaveAvx2()) {
        isas[n++] = WARP_AVX2;
    }
#endif
#if defined(ZV_WARP_NEON)
    isas[n++] = WARP_NEON;
#endif
    return n;
}

namespace {

WarpIsa BestWarpIsa() {
    WarpIsa isas[WARP_ISA_COUNT];
    return isas[warpIsas(isas) - 1];
}

} // namespace

void warpFacePackedWith(WarpIsa isa, double* M, unsigned char* dst, int width, int height, unsigned char* src,
                        int stride) {
    if (WarpedAside(warpFacePacked_C, 3, M, dst, width, height, src, stride)) {
        return;
    }
#if defined(ZV_WARP_AVX2)
    if (isa == WARP_AVX2 && HaveAvx2()) {
        WarpPackedAvx2(M, dst, width, height, src, stride);
        return;
    }
#endif
#if defined(ZV_WARP_NEON)
    if (isa == WARP_NEON) {
        warp_rows::WarpPackedNeon(M, dst, width, height, src, stride);
        return;
    }
#endif
    (void)isa;
    WarpPackedRows(M, dst, width, height, src, stride);
}

void warpFacePlanarWith(WarpIsa isa, double* M, unsigned char* dst, int width, int height, unsigned char* src,
                        int stride) {
    if (WarpedAside(warpFacePlanar_C, 1, M, dst, width, height, src, stride)) {
        return;
    }
#if defined(ZV_WARP_NEON)
    if (isa == WARP_NEON) {
        warp_rows::WarpPlanarNeon(M, dst, width, height, src, stride);
        return;
    }
#endif
    (void)isa;
    WarpPlanarRows(M, dst, width, height, src, stride);
}

void warpFacePacked(double* M, unsigned char* dst, int width, int height, unsigned char* src, int stride) {
    warpFacePackedWith(BestWarpIsa(), M, dst, width, height, src, stride);
}

void warpFacePlanar(double* M, unsigned char* dst, int width, int height, unsigned char* src, int stride) {
    warpFacePlanarWith(BestWarpIsa(), M, dst, width, height, src, stride);
}

namespace {

// Points, pixels and an output, a source whose rows hold width x
// `bytes_per_pixel` bytes, and offsets within the source that fit an int.
bool AlignArgsValid(const double* src_pts, const unsigned char* src_imgdata, int src_imgWidth, int src_imgHeight,
                    int src_imgStride, int bytes_per_pixel, const unsigned char* dst) {
    if (src_pts == NULL || src_imgdata == NULL || dst == NULL || src_imgWidth <= 0 || src_imgHeight <= 0 ||
        src_imgStride <= 0) {
        return false;
    }
    return static_cast<int64_t>(src_imgWidth) * bytes_per_pixel <= src_imgStride &&
           static_cast<int64_t>(src_imgStride) * src_imgHeight <= INT_MAX;
}

int AlignByPoints(WarpFn warp, int bytes_per_pixel, double* src_pts, unsigned char* src_imgdata, int src_imgWidth,
                  int src_imgHeight, int src_imgStride, unsigned char* dst) {
    if (!AlignArgsValid(src_pts, src_imgdata, src_imgWidth, src_imgHeight, src_imgStride, bytes_per_pixel, dst)) {
        return -1;
    }
    double tmpl[10];
    memcpy(tmpl, face_template_112, sizeof(tmpl));
    double M[6] = {0, 0, 0, 0, 0, 0};
    fitSimilarityTransform(src_pts, tmpl, M);
    warp(M, dst, src_imgWidth, src_imgHeight, src_imgdata, src_imgStride);
    return 0;
}

} // namespace

int align_by_points_ncnn(double* src_pts, unsigned char* src_imgdata, int src_imgWidth, int src_imgHeight,
                         int src_imgStride, unsigned char* dst) {
    return AlignByPoints(warpFacePacked, 3, src_pts, src_imgdata, src_imgWidth, src_imgHeight, src_imgStride, dst);
}

int align_by_points2(double* src_pts, unsigned char* src_imgdata, int src_imgWidth, int src_imgHeight,
                     int src_imgStride, unsigned char* dst) {
    return AlignByPoints(warpFacePlanar, 1, src_pts, src_imgdata, src_imgWidth, src_imgHeight, src_imgStride, dst);
}
