/*
 * Turns the feature network's quantized output into a unit-length feature and records its squared
 * raw length, version and magic in the record's trailer words. CompareFeatures checks those
 * trailers before it scores, and ReadFeatureNorm reads the length back. Similarity is the dot
 * product of two unit features in percent, plus 25, clamped to 0..100.
 */
#include "feature_record.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <limits>
#include <vector>

#include "vector_kernels.h"

// The width gives the feature length n, and every row is dequantized into the same buffer. When
// u32Num is 0 the loop never runs, so neither feature nor *squared_length is written, yet 0 is
// still returned.
int SvpSampleGetResult(const hiSVP_BLOB_S* output, float* feature, float* squared_length) {
    const int n = static_cast<int>(output->unShape.stWhc.u32Width);
    const unsigned char* base = reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(output->u64VirAddr));
    // Each row is copied out: a blob row need not align its words.
    std::vector<int32_t> raw(static_cast<size_t>(n));
    for (uint32_t r = 0; r < output->u32Num; ++r) {
        if (!raw.empty()) {
            memcpy(raw.data(), base + static_cast<size_t>(r) * output->u32Stride, raw.size() * sizeof(int32_t));
        }
        const float sum = DequantizeQ12(raw.data(), feature, n);
        *squared_length = sum;
        // Scaling by the inverse square root of the sum makes the stored feature unit length, so
        // VecDot on two such features gives their cosine.
        VecScale(feature, n, InvSqrt(sum));
    }
    return 0;
}

int CompareFeatures(const FaceFeature* a, const FaceFeature* b) {
    if (a == nullptr || b == nullptr) {
        return -1; // nothing to compare, as for trailers that do not match
    }
    const uint32_t* ta = a->trailer;
    const uint32_t* tb = b->trailer;
    const bool same_kind = ta[7] == FEATURE_MAGIC && tb[7] == FEATURE_MAGIC && ta[6] == tb[6];
    // A record whose version slot holds FEATURE_VERSION_UNKNOWN is scored even when its magic or
    // the other record's magic differs.
    if (!same_kind && ta[6] != FEATURE_VERSION_UNKNOWN && tb[6] != FEATURE_VERSION_UNKNOWN) {
        printf("magic match failed:ex1=0x%x,ex2=0x%x,ver1:0x%x,ver2:0x%x\n", ta[7], tb[7], ta[6], tb[6]);
        return -1;
    }
    const float d = VecDot(a->feature, b->feature, FACE_FEATURE_DIM);
    const float pct = d * 100.0f;
    // A NaN feature (an all-zero raw output scales to NaN) scores 0 rather
    // than converting NaN to int; finite values are clamped before the
    // conversion for the same reason.
    if (!(pct > -1000.0f)) {
        return 0;
    }
    if (pct >= 1000.0f) {
        return 100;
    }
    // Worked cases: a dot of 0.6 gives 60 + 25 = 85. A dot of 0.8 gives 105, clamped to 100. A dot
    // of -0.3 gives -5, clamped to 0. The cast truncates, so 59.9 becomes 84.
    const int s = static_cast<int>(pct) + 25;
    return s > 100 ? 100 : (s < 0 ? 0 : s);
}

bool ReadFeatureNorm(const FaceFeature* f, float* out) {
    if (f == nullptr || out == nullptr || f->trailer[7] != FEATURE_MAGIC) {
        return false;
    }
    // Word 0 holds the float's raw bits, as WriteFeatureTrailer stores them.
    memcpy(out, &f->trailer[0], sizeof(float));
    return true;
}

void WriteFeatureTrailer(FaceFeature* f, float squared_length, uint32_t alg_version) {
    // Zeroing first leaves words 1..5 at 0.
    memset(f->trailer, 0, sizeof(f->trailer));
    memcpy(&f->trailer[0], &squared_length, sizeof(float));
    f->trailer[6] = alg_version != 0 ? alg_version : FEATURE_VERSION_UNKNOWN;
    f->trailer[7] = FEATURE_MAGIC;
}

void SetRecordNorm(FaceResult* face, float squared_length) {
    // Copied bytewise, so reserved1 + 4 needs no float alignment.
    memcpy(face->reserved1 + 4, &squared_length, sizeof(float));
}

// Returns the raw dot product, which is the cosine only for unit vectors. Two empty vectors give
// 0.
float getSimilarity(const std::vector<float>& lhs, const std::vector<float>& rhs) {
    if (lhs.size() != rhs.size()) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    float dot = 0.0f;
    for (size_t i = 0; i < lhs.size(); ++i) {
        dot += lhs[i] * rhs[i];
    }
    return dot;
}

float getNorm(const std::vector<float>& v) {
    float sum = 0.0f;
    for (float x : v) {
        sum += x * x;
    }
    return sqrtf(sum);
}
