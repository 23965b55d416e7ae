#include "warpaffine.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <climits>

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

// The fast warp computes exactly what SourceTap and Blend compute, in two
// passes per output row. Pass one maps the 112 points with the same double
// products and sums in the same order (the column products are shared by
// every row, the row products by every column), turns them into source
// offsets and Q11 weights without branches, and is left to the vectoriser.
// Pass two blends: integer sums regrouped, so the bytes are the same.
struct RowTaps {
    int32_t offset[kSide]; // of the top-left sample; 0 for outside points
    int32_t wx0[kSide], wx1[kSide], wy0[kSide], wy1[kSide]; // all 0 outside
};

struct ColumnProducts {
    double x[kSide], y[kSide]; // Mi0 * x and Mi3 * x
};

void ColumnTerms(const double* Mi, ColumnProducts* c) {
    for (int x = 0; x < kSide; ++x) {
        c->x[x] = Mi[0] * x;
        c->y[x] = Mi[3] * x;
    }
}

inline float MaskFloat(float v, int32_t mask) {
    int32_t bits;
    memcpy(&bits, &v, sizeof bits);
    bits &= mask;
    memcpy(&v, &bits, sizeof v);
    return v;
}

// `step` is the bytes from one source column to the next (3 packed, 1 planar).
void MapRow(const double* Mi, const ColumnProducts& c, int y, int width, int height, int stride, int step,
            RowTaps* t) {
    const double ry = Mi[1] * y, ryy = Mi[4] * y;
    const float xmax = static_cast<float>(width - 1), ymax = static_cast<float>(height - 1);
    for (int x = 0; x < kSide; ++x) {
        const float X = static_cast<float>(c.x[x] + ry + Mi[2]);
        const float Y = static_cast<float>(c.y[x] + ryy + Mi[5]);
        // & rather than &&: no branch, so the loop vectorises; NaN compares false.
        const int inside = (Y >= 0.0f) & (Y < ymax) & (X >= 0.0f) & (X < xmax);
        // Outside points become 0 (their bits masked) before the conversion to int.
        const int32_t keep = -inside;
        const float Xs = MaskFloat(X, keep), Ys = MaskFloat(Y, keep);
        const int ix = static_cast<int>(Xs), iy = static_cast<int>(Ys);
        // (1 - frac) * 2048 lies in (0, 2048] here: Q11Weight without its clamps.
        const int wx = static_cast<int>(static_cast<double>((1.0f - (Xs - static_cast<float>(ix))) * 2048.0f) + 0.5);
        const int wy = static_cast<int>(static_cast<double>((1.0f - (Ys - static_cast<float>(iy))) * 2048.0f) + 0.5);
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

} // namespace

void warpFacePacked(double* M, unsigned char* dst, int width, int height, unsigned char* src, int stride) {
    InvertAffine(M);
    if (width < 2 || height < 2) {
        memset(dst, 0, ALIGNED_FACE_BYTES); // no 2x2 neighbourhood anywhere: every point is outside
        return;
    }
    ColumnProducts c;
    ColumnTerms(M, &c);
    RowTaps t;
    for (int y = 0; y < kSide; ++y) {
        MapRow(M, c, y, width, height, stride, 3, &t);
        unsigned char* row = dst + y * kSide * 3;
        for (int x = 0; x < kSide; ++x) {
            // Outside points have zero weights on a real sample: they blend to 0.
            const unsigned char* p = src + t.offset[x];
            for (int k = 0; k < 3; ++k) {
                row[3 * x + k] = BlendTaps(p + k, 3, stride, t.wx0[x], t.wx1[x], t.wy0[x], t.wy1[x]);
            }
        }
    }
}

void warpFacePlanar(double* M, unsigned char* dst, int width, int height, unsigned char* src, int stride) {
    InvertAffine(M);
    if (width < 2 || height < 2) {
        memset(dst, 0, ALIGNED_FACE_BYTES);
        return;
    }
    ColumnProducts c;
    ColumnTerms(M, &c);
    RowTaps t;
    const size_t src_plane = static_cast<size_t>(height) * stride;
    const size_t dst_plane = static_cast<size_t>(kSide) * kSide;
    for (int y = 0; y < kSide; ++y) {
        MapRow(M, c, y, width, height, stride, 1, &t);
        for (int k = 0; k < 3; ++k) {
            const unsigned char* plane = src + k * src_plane;
            unsigned char* row = dst + k * dst_plane + static_cast<size_t>(y) * kSide;
            for (int x = 0; x < kSide; ++x) {
                row[x] = BlendTaps(plane + t.offset[x], 1, stride, t.wx0[x], t.wx1[x], t.wy0[x], t.wy1[x]);
            }
        }
    }
}

namespace {

typedef void (*WarpFn)(double*, unsigned char*, int, int, unsigned char*, int);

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
