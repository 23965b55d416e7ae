#ifndef LIKENESS_FEATURE_RECORD_H
#define LIKENESS_FEATURE_RECORD_H

// Making and reading the FaceFeature records handed to the host.

#include <vector>

#include "IFaceMatcher.h"
#include "hi_comm_svp.h"

// Unit-length feature of the network's Q12 output rows (the last row wins)
// and the squared length of the raw output. Always 0.
int SvpSampleGetResult(const hiSVP_BLOB_S* output, float* feature, float* squared_length);

// Similarity 0..100 of two features, or -1 when either is null or their
// trailers differ in magic or version (a version of FEATURE_VERSION_UNKNOWN
// matches any).
int CompareFeatures(const FaceFeature* a, const FaceFeature* b);

// The squared raw length stored in a feature; false without the magic (or
// without a feature or an output).
bool ReadFeatureNorm(const FaceFeature* f, float* out);

// Trailer of a new feature: squared length, version (unknown when 0), magic.
void WriteFeatureTrailer(FaceFeature* f, float squared_length, uint32_t alg_version);

// Entry i of a result buffer (the host sizes the buffer for all of them).
inline FeatureEntry* FeatureResultEntry(FeatureResult* r, unsigned i) {
    // The entries start at their own offset in a FeatureResult, so they are as
    // aligned as the result itself.
    return static_cast<FeatureEntry*>(static_cast<void*>(reinterpret_cast<unsigned char*>(r) +
                                                         offsetof(FeatureResult, entries))) + i;
}

// The squared raw length in bytes 72..75 of an entry's face record.
void SetRecordNorm(FaceResult* face, float squared_length);

// Plain dot product of two vectors; NaN when their sizes differ. Not used by
// the extractor.
float getSimilarity(const std::vector<float>& lhs, const std::vector<float>& rhs);
// Euclidean length of a vector (square root of its sum of squares).
float getNorm(const std::vector<float>& v);

#endif // LIKENESS_FEATURE_RECORD_H
