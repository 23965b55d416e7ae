// The feature kernels (vector path against the scalar reference) and the
// 112x112 alignment of both pixel layouts.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#if defined(ZV_BENCH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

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

// One face of a 240x240 picture, turned a little: the geometry of every
// alignment benchmark below.
const int kSrcSide = 240;

std::vector<unsigned char> SourcePixels() {
    std::mt19937 rng(9);
    std::vector<unsigned char> src(size_t(kSrcSide) * kSrcSide * 3);
    for (unsigned char& v : src) {
        v = static_cast<unsigned char>(rng());
    }
    return src;
}

void FacePoints(double* p) {
    for (int k = 0; k < 10; ++k) {
        p[k] = 8 + 2 * face_template_112[k] + (k == 0 ? 3 : 0);
    }
}

// Source-to-template matrix of that face.
void FaceMatrix(double* M) {
    double p[10];
    FacePoints(p);
    fitSimilarityTransform(p, face_template_112, M);
}

// The whole alignment: fit, invert, warp.
template <bool kPlanar>
void BM_Align(benchmark::State& state) {
    std::vector<unsigned char> src = SourcePixels(), dst(ALIGNED_FACE_BYTES);
    double pts[10];
    FacePoints(pts);
    for (auto _ : state) {
        double p[10];
        for (int k = 0; k < 10; ++k) {
            p[k] = pts[k];
        }
        if (kPlanar) {
            align_by_points2(p, src.data(), kSrcSide, kSrcSide, kSrcSide, dst.data());
        } else {
            align_by_points_ncnn(p, src.data(), kSrcSide, kSrcSide, kSrcSide * 3, dst.data());
        }
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK_TEMPLATE(BM_Align, true);
BENCHMARK_TEMPLATE(BM_Align, false);

// The warp alone (matrix given), fast form and scalar reference.
template <void (*Warp)(double*, unsigned char*, int, int, unsigned char*, int), bool kPlanar>
void BM_Warp(benchmark::State& state) {
    std::vector<unsigned char> src = SourcePixels(), dst(ALIGNED_FACE_BYTES);
    double M[6];
    FaceMatrix(M);
    for (auto _ : state) {
        double m[6] = {M[0], M[1], M[2], M[3], M[4], M[5]};
        Warp(m, dst.data(), kSrcSide, kSrcSide, src.data(), kPlanar ? kSrcSide : kSrcSide * 3);
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK_TEMPLATE(BM_Warp, warpFacePacked, false)->Name("BM_Warp/packed/fast");
BENCHMARK_TEMPLATE(BM_Warp, warpFacePacked_C, false)->Name("BM_Warp/packed/reference");
BENCHMARK_TEMPLATE(BM_Warp, warpFacePlanar, true)->Name("BM_Warp/planar/fast");
BENCHMARK_TEMPLATE(BM_Warp, warpFacePlanar_C, true)->Name("BM_Warp/planar/reference");

#if defined(ZV_BENCH_OPENCV)
// OpenCV's bilinear warpAffine on the same matrix, one thread: the packed
// picture as one 3-channel image, the planar one as three planes.
template <bool kPlanar>
void BM_OpenCvWarpAffine(benchmark::State& state) {
    cv::setNumThreads(1);
    std::vector<unsigned char> src = SourcePixels(), dst(ALIGNED_FACE_BYTES);
    double M[6];
    FaceMatrix(M);
    const cv::Mat m(2, 3, CV_64F, M);
    for (auto _ : state) {
        if (kPlanar) {
            for (int k = 0; k < 3; ++k) {
                const cv::Mat in(kSrcSide, kSrcSide, CV_8UC1, src.data() + k * kSrcSide * kSrcSide);
                cv::Mat out(ALIGNED_FACE_SIDE, ALIGNED_FACE_SIDE, CV_8UC1, dst.data() + k * 112 * 112);
                cv::warpAffine(in, out, m, out.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
            }
        } else {
            const cv::Mat in(kSrcSide, kSrcSide, CV_8UC3, src.data());
            cv::Mat out(ALIGNED_FACE_SIDE, ALIGNED_FACE_SIDE, CV_8UC3, dst.data());
            cv::warpAffine(in, out, m, out.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
        }
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK_TEMPLATE(BM_OpenCvWarpAffine, false)->Name("BM_OpenCvWarpAffine/packed");
BENCHMARK_TEMPLATE(BM_OpenCvWarpAffine, true)->Name("BM_OpenCvWarpAffine/planar");
#endif

} // namespace

BENCHMARK_MAIN();
