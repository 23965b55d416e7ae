// Convolution, pooling and inner product layers at the shapes of the MTCNN
// cascade, and the cascade's networks end to end (single thread).
#include "kernels.h"
#include "kernels_mobile.h"
#include "mat.h"
#include "net.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

namespace k = ncnn::kernel;

// One convolution case; stride defaults to 1, so only the entries that give a seventh value run at
// another stride.
struct ConvShape {
    const char* name;
    int w, h, inch, outch, kernel;
    int stride = 1;
};

// P-Net layers at the first scale of a 640x480 picture (0.3: 192x144), R-Net and O-Net layers.
const ConvShape kShapes[] = {
    {"pnet_conv1", 192, 144, 3, 10, 3}, {"pnet_conv2", 95, 71, 10, 16, 3}, {"pnet_conv3", 93, 69, 16, 32, 3},
    {"pnet_conv4_1", 91, 67, 32, 2, 1}, {"rnet_conv1", 24, 24, 3, 28, 3},  {"rnet_conv2", 11, 11, 28, 48, 3},
    {"rnet_conv3", 4, 4, 48, 64, 2},    {"onet_conv1", 48, 48, 3, 32, 3},  {"onet_conv2", 23, 23, 32, 64, 3},
    {"onet_conv3", 10, 10, 64, 64, 3},  {"onet_conv4", 4, 4, 64, 128, 2},
    // MobileFaceNet's first layer on its input padded after (TFLite's SAME).
    {"mfn_conv1", 113, 113, 3, 64, 3, 2},
    // Its last layers: 1x1 on the one pixel the global depthwise leaves.
    {"mfn_tail", 1, 1, 512, 512, 1},
};

// Fills every channel through m.channel(q), one w*h plane at a time, with values in [-1, 1).
void fill(ncnn::Mat& m, std::mt19937& rng)
{
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    for (int q = 0; q < m.c; q++)
        for (int i = 0; i < m.w * m.h; i++)
            m.channel(q)[i] = d(rng);
}

// path selects the kernel: 0 fast on the active instruction set, 1 fast with the set forced to
// kGeneric, 2 reference, 3 Winograd, 4 fast with the PReLU slopes passed in, 5 fast followed by a
// separate prelu_inplace pass.
void BM_Conv(benchmark::State& state, ConvShape s, int path)
{
    // A fixed seed gives every path the same input, so their timings compare like with like.
    std::mt19937 rng(1);
    ncnn::Mat in(s.w, s.h, s.inch);
    fill(in, rng);
    const int per_output = s.inch * s.kernel * s.kernel;
    // Weights are a constant 0.01 laid out as outch rows of inch*kernel*kernel values; for
    // pnet_conv1 that is 10 rows of 27.
    std::vector<float> weight(static_cast<size_t>(s.outch) * per_output, 0.01f);
    std::vector<float> bias(s.outch, 0.f);
    const k::ConvGeometry g{s.outch, s.kernel, 1, s.stride, 0};
    // Path 3 alone takes Winograd-transformed weights; every other fast path takes the packed
    // layout, and the reference path reads the raw vector.
    const auto packed = path == 3 ? k::winograd_transform_weights(weight.data(), s.outch, s.inch)
                                  : k::pack_conv_weights(weight.data(), s.outch, per_output);
    // As the convolution layer passes them.
    const auto lanes = s.kernel > 1 ? k::transpose_conv_weights(weight.data(), s.outch, per_output)
                                    : k::LaneWeights{};
    // A 1x1 layer gets no transposed lanes, so it passes nullptr.
    const float* lanes_data = lanes.empty() ? nullptr : lanes.data();
    // The instruction set is process-wide; saving it here and restoring it after the loop keeps
    // the kGeneric choice of path 1 from leaking into the benchmarks that run later.
    const k::Isa saved = k::active_isa();
    if (path == 1)
        k::set_isa(k::Isa::kGeneric);
    const std::vector<float> slope(s.outch, 0.25f);
    ncnn::Mat out;
    // Only the kernel call is timed; the packing and transposing above run once.
    for (auto _ : state) {
        if (path == 2) {
            k::convolution_ref(in, out, weight.data(), bias.data(), g);
        } else if (path == 3) {
            k::convolution_winograd(in, out, packed.data(), bias.data(), g);
        } else if (path == 4) {
            k::convolution_fast(in, out, packed.data(), bias.data(), g, slope.data(), s.outch, false, {}, lanes_data);
        } else {
            k::convolution_fast(in, out, packed.data(), bias.data(), g, nullptr, 0, false, {}, lanes_data);
            if (path == 5)
                k::prelu_inplace(out, slope.data(), s.outch);
        }
        // Keeps the compiler from dropping the convolution as dead code.
        benchmark::DoNotOptimize(out.data);
    }
    k::set_isa(saved);
    // One multiply and one add per weight per output pixel; out is read after the loop because its
    // size is only known once the kernel has run.
    const double flops = 2.0 * out.w * out.h * s.outch * per_output;
    // kIsIterationInvariantRate multiplies the per-iteration figure by the iteration count and
    // divides by elapsed time, so the counter is a rate in GFLOPS.
    state.counters["GFLOPS"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

// The depthwise layers of MobileFaceNet (Likeness's feature network): 3x3
// with TFLite's SAME padding at stride 1 and 2, and the global 7x7.
struct DepthwiseShape {
    const char* name;
    int side, channels, kernel, stride;
};

const DepthwiseShape kDepthwiseShapes[] = {
    {"56x56x64_s1", 56, 64, 3, 1},   {"56x56x128_s2", 56, 128, 3, 2}, {"28x28x128_s1", 28, 128, 3, 1},
    {"14x14x256_s1", 14, 256, 3, 1}, {"7x7x256_s1", 7, 256, 3, 1},    {"7x7x512_global", 7, 512, 7, 1},
    {"28x28x256_s2", 28, 256, 3, 2}, {"14x14x512_s2", 14, 512, 3, 2},
};

// path: 0 fast, 1 reference, 2 fast with the PReLU that follows each 3x3 layer.
void BM_Depthwise(benchmark::State& state, DepthwiseShape s, int path)
{
    std::mt19937 rng(2);
    ncnn::Mat in(s.side, s.side, s.channels);
    fill(in, rng);
    std::vector<float> weight(static_cast<size_t>(s.channels) * s.kernel * s.kernel, 0.01f);
    std::vector<float> bias(s.channels, 0.f);
    // SAME at stride 2 on an even side puts the one padding pixel after; 7x7 is unpadded.
    const int before = s.kernel == 3 && s.stride == 1 ? 1 : 0, after = s.kernel == 3 ? 1 : 0;
    const k::DepthwiseGeometry g{s.kernel, s.stride, before, before, after, after};
    const std::vector<float> slope(s.channels, 0.25f);
    ncnn::Mat out;
    for (auto _ : state) {
        if (path == 0)
            k::depthwise_fast(in, out, weight.data(), bias.data(), g);
        else if (path == 2)
            k::depthwise_fast(in, out, weight.data(), bias.data(), g, slope.data(), s.channels);
        else
            k::depthwise_ref(in, out, weight.data(), bias.data(), g);
        benchmark::DoNotOptimize(out.data);
    }
    // A depthwise layer applies kernel*kernel weights per output pixel per channel, with no sum
    // across channels.
    const double flops = 2.0 * out.w * out.h * s.channels * s.kernel * s.kernel;
    state.counters["GFLOPS"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

// O-Net's max pooling layers (3x3 and 2x2 at stride 2, partial last
// windows) and its 1152 -> 256 inner product.
struct PoolShape {
    const char* name;
    int side, channels, kernel;
};

const PoolShape kPoolShapes[] = {
    {"onet_pool1", 46, 32, 3}, {"onet_pool2", 21, 64, 3}, {"onet_pool3", 8, 64, 2}, {"rnet_pool1", 22, 28, 3}};

void BM_Pool(benchmark::State& state, PoolShape s, bool fast)
{
    std::mt19937 rng(4);
    ncnn::Mat in(s.side, s.side, s.channels);
    fill(in, rng);
    const k::PoolGeometry g{k::kPoolMax, s.kernel, 2, 0};
    ncnn::Mat out;
    for (auto _ : state) {
        if (fast)
            k::pooling_fast(in, out, g);
        else
            k::pooling_ref(in, out, g);
        // No GFLOPS counter here; pooling reports time only.
        benchmark::DoNotOptimize(out.data);
    }
}

// Weights as floats or as halves (the default storage).
void BM_InnerProduct(benchmark::State& state, int inputs, int outputs, bool halves)
{
    std::mt19937 rng(5);
    ncnn::Mat in(inputs);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    for (int i = 0; i < inputs; i++)
        in[i] = d(rng);
    std::vector<float> weight(static_cast<size_t>(inputs) * outputs, 0.01f);
    // The half-precision copy is built once, outside the timed loop, so conversion cost never
    // enters the fp16 figure.
    std::vector<uint16_t> half_weight(weight.size());
    for (size_t i = 0; i < weight.size(); i++)
        k::half_from_float(weight[i], half_weight[i]);
    std::vector<float> bias(outputs, 0.f);
    ncnn::Mat out;
    for (auto _ : state) {
        // The overload is chosen by the weight pointer type: uint16_t halves or float.
        if (halves)
            k::innerproduct_fast(in, out, half_weight.data(), bias.data(), outputs);
        else
            k::innerproduct_fast(in, out, weight.data(), bias.data(), outputs);
        benchmark::DoNotOptimize(out.data);
    }
}

std::vector<unsigned char> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    // A missing file yields an empty vector rather than an exception.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A whole network: P-Net over the scale pyramid of a 640x480 picture with
// minimum face 40, or R-Net / O-Net on one crop.
void BM_Network(benchmark::State& state, const char* name, bool fast)
{
    const std::string base = std::string(ZV_SOURCE_DIR) + "/visage/mtcnn_models/" + name;
    const auto param = read_file(base + ".param.bin");
    const auto model = read_file(base + ".bin");
    ncnn::Net net;
    net.opt.use_fast_path = fast;
    // Both loaders report failure as a negative result, and then the benchmark is marked skipped
    // instead of timing a half-loaded net.
    if (net.load_param(param.data(), param.size()) < 0 || net.load_model(model.data(), model.size()) < 0) {
        state.SkipWithError("cannot load the network");
        return;
    }
    std::mt19937 rng(3);
    std::vector<ncnn::Mat> inputs;
    std::vector<int> outputs;
    if (std::string(name) == "pnet") {
        // With the +0.999 rounding the pyramid holds 8 levels: m runs 0.3, 0.213, 0.151, 0.107,
        // 0.076, 0.054, 0.038, 0.027 (480*m about 13.0), and the next step, 9.2, stops it; the
        // first level is 192x144 and the second 137x103.
        for (float m = 0.3f; 480 * m > 12; m *= 0.709f) {
            ncnn::Mat in(int(640 * m + 0.999f), int(480 * m + 0.999f), 3);
            fill(in, rng);
            inputs.push_back(in);
        }
        // Fixed blob indices in each model's graph; every one listed is extracted each iteration.
        outputs = {12, 11};
    } else {
        const int side = std::string(name) == "rnet" ? 24 : 48;
        ncnn::Mat in(side, side, 3);
        fill(in, rng);
        inputs.push_back(in);
        outputs = side == 24 ? std::vector<int>{15, 14} : std::vector<int>{21, 19, 20};
    }
    for (auto _ : state) {
        for (const ncnn::Mat& in : inputs) {
            // A fresh extractor for each input, so no blob computed for one pyramid level is
            // reused for the next; light mode frees intermediate blobs once they are consumed.
            ncnn::Extractor ex = net.create_extractor();
            ex.set_light_mode(true);
            ex.input(0, in);
            for (int blob : outputs) {
                ncnn::Mat out;
                ex.extract(blob, out);
                benchmark::DoNotOptimize(out.data);
            }
        }
    }
}

void register_all()
{
    for (const ConvShape& s : kShapes) {
        benchmark::RegisterBenchmark((std::string("conv/") + s.name + "/fast").c_str(), BM_Conv, s, 0);
        // The generic variant is registered only when the list is non-empty and its last entry is
        // not kGeneric.
        if (!k::available_isas().empty() && k::available_isas().back() != k::Isa::kGeneric)
            benchmark::RegisterBenchmark((std::string("conv/") + s.name + "/generic").c_str(), BM_Conv, s, 1);
        benchmark::RegisterBenchmark((std::string("conv/") + s.name + "/reference").c_str(), BM_Conv, s, 2);
        // With the PReLU that follows every cascade convolution: applied as
        // the tiles are stored, and as a pass of its own.
        benchmark::RegisterBenchmark((std::string("conv/") + s.name + "/fast_prelu").c_str(), BM_Conv, s, 4);
        benchmark::RegisterBenchmark((std::string("conv/") + s.name + "/fast_then_prelu").c_str(), BM_Conv, s, 5);
        // Winograd is registered only for 3x3 at stride 1; winograd_transform_weights takes no
        // kernel size or stride.
        if (s.kernel == 3 && s.stride == 1)
            benchmark::RegisterBenchmark((std::string("conv/") + s.name + "/winograd").c_str(), BM_Conv, s, 3);
    }
    for (const DepthwiseShape& s : kDepthwiseShapes) {
        benchmark::RegisterBenchmark((std::string("depthwise/") + s.name + "/fast").c_str(), BM_Depthwise, s, 0);
        benchmark::RegisterBenchmark((std::string("depthwise/") + s.name + "/reference").c_str(), BM_Depthwise, s, 1);
        // The PReLU variant is registered only for the 3x3 shapes; the global 7x7 gets none.
        if (s.kernel == 3)
            benchmark::RegisterBenchmark((std::string("depthwise/") + s.name + "/fast_prelu").c_str(), BM_Depthwise,
                                         s, 2);
    }
    for (const PoolShape& s : kPoolShapes) {
        benchmark::RegisterBenchmark((std::string("pool/") + s.name + "/fast").c_str(), BM_Pool, s, true);
        benchmark::RegisterBenchmark((std::string("pool/") + s.name + "/reference").c_str(), BM_Pool, s, false);
    }
    benchmark::RegisterBenchmark("innerproduct/onet_1152x256/fast", BM_InnerProduct, 1152, 256, false);
    benchmark::RegisterBenchmark("innerproduct/onet_1152x256/fast_fp16", BM_InnerProduct, 1152, 256, true);
    for (const char* n : {"pnet", "rnet", "onet"}) {
        benchmark::RegisterBenchmark((std::string("net/") + n + "/fast").c_str(), BM_Network, n, true);
        benchmark::RegisterBenchmark((std::string("net/") + n + "/reference").c_str(), BM_Network, n, false);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Everything is registered before RunSpecifiedBenchmarks, so the command-line filter parsed by
    // Initialize sees all of it.
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
