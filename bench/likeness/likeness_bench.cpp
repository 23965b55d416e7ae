// The feature kernels (vector path against the scalar reference) and the
// 112x112 alignment of both pixel layouts.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "vector_kernels.h"
#include "warpaffine.h"

namespace {

const int kDim = 512;

std::vector<int32_t> RawFeature() {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int32_t> dist(-8192, 8192);
    std::vector<int32_t> raw(kDim);
    for (int32_t& v : raw) {
        v = dist(rng);
    }
    return raw;
}

template <float (*Dequantize)(const int32_t*, float*, int), float (*Inv)(float), void (*Scale)(float*, int, float)>
void BM_Normalise(benchmark::State& state) {
    const std::vector<int32_t> raw = RawFeature();
    std::vector<float> f(kDim);
    for (auto _ : state) {
        const float sumsq = Dequantize(raw.data(), f.data(), kDim);
        Scale(f.data(), kDim, Inv(sumsq));
        benchmark::DoNotOptimize(f.data());
    }
}
BENCHMARK_TEMPLATE(BM_Normalise, DequantizeQ12, InvSqrt, VecScale);
BENCHMARK_TEMPLATE(BM_Normalise, DequantizeQ12_C, InvSqrt_C, VecScale_C);

template <float (*Dot)(const float*, const float*, int)>
void BM_Compare(benchmark::State& state) {
    std::vector<float> a(kDim, 0.04f), b(kDim, 0.03f);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Dot(a.data(), b.data(), kDim));
    }
}
BENCHMARK_TEMPLATE(BM_Compare, VecDot);
BENCHMARK_TEMPLATE(BM_Compare, VecDot_C);

template <bool kPlanar>
void BM_Align(benchmark::State& state) {
    const int w = 240, h = 240;
    std::vector<unsigned char> src(size_t(w) * h * 3, 100), dst(ALIGNED_FACE_BYTES);
    double pts[10];
    for (int k = 0; k < 10; ++k) {
        pts[k] = 8 + 2 * face_template_112[k] + (k == 0 ? 3 : 0); // a slight turn
    }
    for (auto _ : state) {
        double p[10];
        for (int k = 0; k < 10; ++k) {
            p[k] = pts[k];
        }
        if (kPlanar) {
            align_by_points2(p, src.data(), w, h, w, dst.data());
        } else {
            align_by_points_ncnn(p, src.data(), w, h, w * 3, dst.data());
        }
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK_TEMPLATE(BM_Align, true);
BENCHMARK_TEMPLATE(BM_Align, false);

} // namespace

BENCHMARK_MAIN();
