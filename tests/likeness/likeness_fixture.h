#ifndef LIKENESS_FIXTURE_H
#define LIKENESS_FIXTURE_H

// Model directories for the feature extractor on the accelerator stand-in
// and extractors that are destroyed with the test.
//
// The feature network here averages each input plane and writes output i as
// the mean of plane i mod 3 scaled to 0..1, so a feature tells which colours
// reached which plane: for a uniform face of colour (a, b, c) in planes 0..2
// it is (a, b, c, a, b, c, ...) scaled to unit length.

#include <gtest/gtest.h>
#include <stdio.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IFaceMatcher.h"
#include "visage_models.h"
#include "wk_builder.h"

namespace likeness_test {

inline wkbuilder::Bytes FeatureModel() {
    wkbuilder::NetWriter net;
    const int in = net.Input(112, 112, 3);
    const int pooled = net.Pooling(in, 1, 112, 112, 0, true);
    std::vector<float> weights(512 * 3, 0.f);
    for (int i = 0; i < 512; ++i) {
        weights[i * 3 + i % 3] = 1.f;
    }
    const int out = net.InnerProduct(pooled, 512, weights, std::vector<float>(512, 0.f));
    wkbuilder::SegmentSpec seg;
    wkbuilder::NodeSpec src;
    src.type = 1;
    src.width = src.height = 112;
    src.channels = 3;
    src.net_blob = in;
    src.name = "data";
    src.mean.assign(3, 0.f);
    src.scale.assign(3, 1.f / 255);
    seg.src.push_back(src);
    wkbuilder::NodeSpec dst;
    dst.type = 4;
    dst.width = 512;
    dst.height = dst.channels = 1;
    dst.net_blob = out;
    dst.name = "fc1";
    seg.dst.push_back(dst);
    wkbuilder::ModelSpec spec;
    spec.segments.push_back(seg);
    spec.param = net.ParamBytes();
    spec.weights = net.ModelBytes();
    return wkbuilder::BuildModelImage(spec);
}

inline bool WriteFile(const std::string& path, const void* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

class ScratchDir {
public:
    ScratchDir() {
        char tmpl[] = "/tmp/likeness_test.XXXXXX";
        const char* made = mkdtemp(tmpl);
        path_ = made != nullptr ? made : "";
    }
    ~ScratchDir() {
        for (const std::string& f : files_) {
            remove((path_ + f).c_str());
        }
        rmdir(path_.c_str());
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    bool Add(const std::string& name, const void* data, size_t size) {
        files_.push_back("/" + name);
        return WriteFile(path_ + "/" + name, data, size);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// Both models; with an alg_config of "2a" when `config` is set.
inline std::unique_ptr<ScratchDir> MakeModelDir(bool config) {
    auto dir = std::make_unique<ScratchDir>();
    const wkbuilder::Bytes feature = FeatureModel();
    const wkbuilder::Bytes onet = visage_models::OnetModel();
    EXPECT_FALSE(onet.empty());
    EXPECT_TRUE(dir->Add("model-inplaced-r50-emore_3519av100_chip.wk", feature.data(), feature.size()));
    EXPECT_TRUE(dir->Add("det3_mark_48x48_col_3519av100_chip.wk", onet.data(), onet.size()));
    if (config) {
        EXPECT_TRUE(dir->Add("alg_config", "2a\nsecond line\n", 14));
    }
    return dir;
}

inline const std::string& ConfiguredDir() {
    static std::unique_ptr<ScratchDir> dir = MakeModelDir(true);
    return dir->path();
}

inline const std::string& UnconfiguredDir() {
    static std::unique_ptr<ScratchDir> dir = MakeModelDir(false);
    return dir->path();
}

struct MatcherDeleter {
    void operator()(IFaceMatcher* m) const {
        testing::internal::CaptureStdout();
        Destroy(m);
        testing::internal::GetCapturedStdout();
    }
};
using MatcherPtr = std::unique_ptr<IFaceMatcher, MatcherDeleter>;

inline IFaceMatcherEx* Ex(const MatcherPtr& m) { return static_cast<IFaceMatcherEx*>(m.get()); }

// An extractor initialised on the configured directory; its output is dropped.
inline MatcherPtr InitialisedMatcher(const std::string& dir = ConfiguredDir()) {
    MatcherPtr m(Create(IFaceMatcher::MODE_NNIE_DEFAULT));
    testing::internal::CaptureStdout();
    const int ret = Ex(m)->Init(nullptr, nullptr, dir.c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, 0);
    return m;
}

// A result buffer for `faces` entries, filled with `fill`.
inline std::vector<uint8_t> ResultBuffer(size_t faces, uint8_t fill = 0xEE) {
    return std::vector<uint8_t>(16 + 2180 * faces, fill);
}

// The vector's storage comes from operator new, aligned for any record; the
// entries sit 2180 bytes apart, a multiple of their alignment.
inline FeatureResult* AsResult(std::vector<uint8_t>& buf) { return static_cast<FeatureResult*>(static_cast<void*>(buf.data())); }

inline const FeatureEntry& Entry(const std::vector<uint8_t>& buf, size_t i) {
    return *static_cast<const FeatureEntry*>(static_cast<const void*>(buf.data() + 16 + 2180 * i));
}

// What `f` prints on standard output.
inline std::string Stdout(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// A face record with only its id and box set.
inline FaceResult FaceRecord(int id, int x, int y, int w, int h) {
    FaceResult r;
    memset(&r, 0, sizeof r);
    r.id = id;
    r.x = x;
    r.y = y;
    r.w = w;
    r.h = h;
    return r;
}

inline float RecordNorm(const FaceResult& r) {
    float v;
    memcpy(&v, r.reserved1 + 4, sizeof v);
    return v;
}

inline float TrailerNorm(const FaceFeature& f) {
    float v;
    memcpy(&v, &f.trailer[0], sizeof v);
    return v;
}

inline double Length(const FaceFeature& f) {
    double s = 0;
    for (float v : f.feature) {
        s += double(v) * v;
    }
    return sqrt(s);
}

} // namespace likeness_test

#endif // LIKENESS_FIXTURE_H
