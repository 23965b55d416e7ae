// The feature kernels (vector path against the scalar reference) and the
// 112x112 alignment of both pixel layouts.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#if defined(ZV_BENCH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

#include "mat.h"
#include "net.h"
#include "vector_kernels.h"
#include "warpaffine.h"

namespace {

// Feature length for every kernel benchmark. BM_FaceEndToEnd also reads this many network outputs,
// one per channel.
const int kDim = 512;

// The fixed seed gives the same raw feature on every run and to both BM_Normalise instances, so
// vector and reference work on identical input.
std::vector<int32_t> RawFeature() {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int32_t> dist(-8192, 8192);
    std::vector<int32_t> raw(kDim);
    for (int32_t& v : raw) {
        v = dist(rng);
    }
    return raw;
}

// The three steps are template parameters so the vector kernels and their _C references run
// through one identical loop. Dequantize fills f and returns its sum of squares, Inv turns that
// into the scale factor, and Scale applies it in place. f is fully rewritten each iteration, so
// nothing builds up between runs.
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
// The scalar reference versions, for comparison with the instance above.
BENCHMARK_TEMPLATE(BM_Normalise, DequantizeQ12_C, InvSqrt_C, VecScale_C);

template <float (*Dot)(const float*, const float*, int)>
void BM_Compare(benchmark::State& state) {
    // Constant inputs give a known result: 512 × 0.04 × 0.03 = 0.6144 for every Dot.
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

// Seed 9 fills 240 × 240 × 3 = 172800 bytes. Planar benchmarks read them as three 240x240 planes;
// packed ones read them as interleaved rows of 720 bytes.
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
        // Each template coordinate t becomes 8 + 2t, so the face is doubled in size and shifted.
        // The first coordinate moves 3 more, which breaks the pure scaling so the fitted matrix
        // turns a little.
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
        // A fresh copy of the points each iteration means every run starts from the same input,
        // whatever the call does to its argument.
        double p[10];
        for (int k = 0; k < 10; ++k) {
            p[k] = pts[k];
        }
        if (kPlanar) {
            // The planar call gets a row stride of 240 (one plane); the packed call below gets 720
            // (three bytes a pixel).
            align_by_points2(p, src.data(), kSrcSide, kSrcSide, kSrcSide, dst.data());
        } else {
            align_by_points_ncnn(p, src.data(), kSrcSide, kSrcSide, kSrcSide * 3, dst.data());
        }
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK_TEMPLATE(BM_Align, true);
BENCHMARK_TEMPLATE(BM_Align, false);

// The warp alone (matrix given): fast form, portable rows and scalar reference.
template <void (*Warp)(double*, unsigned char*, int, int, unsigned char*, int), bool kPlanar>
void BM_Warp(benchmark::State& state) {
    std::vector<unsigned char> src = SourcePixels(), dst(ALIGNED_FACE_BYTES);
    double M[6];
    FaceMatrix(M);
    for (auto _ : state) {
        // The warp inverts its matrix in place, so each iteration passes a new copy of M.
        double m[6] = {M[0], M[1], M[2], M[3], M[4], M[5]};
        Warp(m, dst.data(), kSrcSide, kSrcSide, src.data(), kPlanar ? kSrcSide : kSrcSide * 3);
        benchmark::DoNotOptimize(dst.data());
    }
}
// The portable rows, which the fast form (AVX2 or NEON) replaces where the
// processor has it.
void WarpPackedPortable(double* M, unsigned char* dst, int width, int height, unsigned char* src, int stride) {
    warpFacePackedWith(WARP_PORTABLE, M, dst, width, height, src, stride);
}
void WarpPlanarPortable(double* M, unsigned char* dst, int width, int height, unsigned char* src, int stride) {
    warpFacePlanarWith(WARP_PORTABLE, M, dst, width, height, src, stride);
}
// Explicit names group the fast, portable and reference forms under packed/ and planar/ in the
// output.
BENCHMARK_TEMPLATE(BM_Warp, warpFacePacked, false)->Name("BM_Warp/packed/fast");
BENCHMARK_TEMPLATE(BM_Warp, WarpPackedPortable, false)->Name("BM_Warp/packed/portable");
BENCHMARK_TEMPLATE(BM_Warp, warpFacePacked_C, false)->Name("BM_Warp/packed/reference");
BENCHMARK_TEMPLATE(BM_Warp, warpFacePlanar, true)->Name("BM_Warp/planar/fast");
BENCHMARK_TEMPLATE(BM_Warp, WarpPlanarPortable, true)->Name("BM_Warp/planar/portable");
BENCHMARK_TEMPLATE(BM_Warp, warpFacePlanar_C, true)->Name("BM_Warp/planar/reference");

#if defined(ZV_BENCH_OPENCV)
// OpenCV's bilinear warpAffine on the same matrix, one thread: the packed
// picture as one 3-channel image, the planar one as three planes.
template <bool kPlanar>
void BM_OpenCvWarpAffine(benchmark::State& state) {
    // Limits OpenCV to one thread so it is timed like the single-threaded warps above.
    cv::setNumThreads(1);
    std::vector<unsigned char> src = SourcePixels(), dst(ALIGNED_FACE_BYTES);
    double M[6];
    FaceMatrix(M);
    // Wraps M without copying; OpenCV reads it as the 2x3 forward matrix.
    const cv::Mat m(2, 3, CV_64F, M);
    for (auto _ : state) {
        if (kPlanar) {
            // Each plane is warped on its own, at offset k·240·240 in src and k·112·112 in dst.
            for (int k = 0; k < 3; ++k) {
                const cv::Mat in(kSrcSide, kSrcSide, CV_8UC1, src.data() + k * kSrcSide * kSrcSide);
                cv::Mat out(ALIGNED_FACE_SIDE, ALIGNED_FACE_SIDE, CV_8UC1, dst.data() + k * 112 * 112);
                // With BORDER_CONSTANT and an empty Scalar, pixels mapped from outside the source
                // become zero.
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

// The shipped feature network (MobileFaceNet in likeness/models) on the
// CPU through the ncnn subset, one thread.
struct FeatureNet {
    ncnn::Net net;
    bool ok = false;
    int output = 0;
    FeatureNet() {
        const std::string dir = std::string(ZV_SOURCE_DIR) + "/likeness/models/mobilefacenet";
        const std::vector<unsigned char> param = Read(dir + ".param.bin"), model = Read(dir + ".bin");
        // ok is true only if both loaders report consuming their whole buffer. An empty param file
        // stops the check before any load is tried.
        ok = !param.empty() && net.load_param(param.data(), param.size()) == int(param.size()) &&
             net.load_model(model.data(), model.size()) == int(model.size());
        // The last blob is taken as the feature output.
        output = int(net.blob_count()) - 1;
    }
    // A file that cannot be opened gives an empty vector, which makes ok false.
    static std::vector<unsigned char> Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

// The network is loaded once, on first use, and shared by both network benchmarks.
FeatureNet& SharedNet() {
    static FeatureNet net;
    return net;
}

// The forward alone, on a normalised 112x112 face.
void BM_FeatureForward(benchmark::State& state) {
    FeatureNet& f = SharedNet();
    if (!f.ok) {
        state.SkipWithError("the feature network cannot be loaded");
        return;
    }
    // Arg(1) runs with the fast path and Arg(0) without it. The flag is set back to true
    // afterwards because BM_FaceEndToEnd uses the same net.
    f.net.opt.use_fast_path = state.range(0) != 0;
    std::vector<unsigned char> src = SourcePixels();
    // Only the first 112 × 112 × 3 bytes of the random picture are read, as packed RGB.
    ncnn::Mat in = ncnn::Mat::from_pixels(src.data(), ncnn::Mat::PIXEL_RGB, 112, 112);
    const float mean[3] = {127.5f, 127.5f, 127.5f}, norm[3] = {1 / 128.f, 1 / 128.f, 1 / 128.f};
    // Computes (x − 127.5) / 128, which maps 0…255 to about −0.996…0.996.
    in.substract_mean_normalize(mean, norm);
    for (auto _ : state) {
        // A new extractor each iteration keeps blobs from the previous run from being reused, so
        // every run does the whole forward.
        ncnn::Extractor ex = f.net.create_extractor();
        ex.input(0, in);
        ncnn::Mat out;
        ex.extract(f.output, out);
        benchmark::DoNotOptimize(out.data);
    }
    f.net.opt.use_fast_path = true;
}
BENCHMARK(BM_FeatureForward)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// One face end to end as the library does it, without the accelerator's
// bookkeeping: alignment of the packed picture, the planar input with the
// model's preprocessing, the forward, the 12-bit fixed-point output and the
// normalisation to unit length.
void BM_FaceEndToEnd(benchmark::State& state) {
    FeatureNet& f = SharedNet();
    if (!f.ok) {
        state.SkipWithError("the feature network cannot be loaded");
        return;
    }
    std::vector<unsigned char> src = SourcePixels(), aligned(ALIGNED_FACE_BYTES);
    double pts[10];
    FacePoints(pts);
    const float mean[3] = {127.5f, 127.5f, 127.5f}, norm[3] = {1 / 128.f, 1 / 128.f, 1 / 128.f};
    std::vector<int32_t> q12(kDim);
    std::vector<float> feature(kDim);
    for (auto _ : state) {
        double p[10];
        for (int k = 0; k < 10; ++k) {
            p[k] = pts[k];
        }
        align_by_points_ncnn(p, src.data(), kSrcSide, kSrcSide, kSrcSide * 3, aligned.data());
        ncnn::Mat in = ncnn::Mat::from_pixels(aligned.data(), ncnn::Mat::PIXEL_RGB, 112, 112);
        in.substract_mean_normalize(mean, norm);
        ncnn::Extractor ex = f.net.create_extractor();
        ex.input(0, in);
        ncnn::Mat out;
        ex.extract(f.output, out);
        for (int i = 0; i < kDim; ++i) {
            // Each channel holds one output value, scaled by 4096 and rounded; for example, 0.5
            // becomes 2048.
            q12[i] = static_cast<int32_t>(std::lround(out.channel(i)[0] * 4096.0f));
        }
        // The same normalisation as the vector instance of BM_Normalise, run on the network's own
        // output.
        const float sumsq = DequantizeQ12(q12.data(), feature.data(), kDim);
        VecScale(feature.data(), kDim, InvSqrt(sumsq));
        benchmark::DoNotOptimize(feature.data());
    }
}
BENCHMARK(BM_FaceEndToEnd)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
