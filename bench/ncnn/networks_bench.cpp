// Each network's forward at the sizes the libraries run it, one thread: P-Net
// at three pyramid levels of a 1080p and a 640x480 picture, R-Net and O-Net
// on their crops, and Likeness's feature network (MobileFaceNet) on a
// 112x112 face. The figures to hold against another engine on the same work.
#include "kernels.h"
#include "mat.h"
#include "net.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

struct NetCase {
    const char* name;  // benchmark name
    const char* file;  // model path below the source tree, without ".param.bin" / ".bin"
    int w, h;
    std::vector<int> outputs;  // blob indices; empty: the last blob
};

const NetCase kCases[] = {
    {"pnet/576x324", "visage/mtcnn_models/pnet", 576, 324, {12, 11}},
    {"pnet/192x144", "visage/mtcnn_models/pnet", 192, 144, {12, 11}},
    {"pnet/64x48", "visage/mtcnn_models/pnet", 64, 48, {12, 11}},
    {"rnet/24x24", "visage/mtcnn_models/rnet", 24, 24, {15, 14}},
    {"onet/48x48", "visage/mtcnn_models/onet", 48, 48, {21, 19, 20}},
    {"mobilefacenet/112x112", "likeness/models/mobilefacenet", 112, 112, {}},
};

std::vector<unsigned char> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

const char* isa_name(ncnn::kernel::Isa isa)
{
    switch (isa) {
    case ncnn::kernel::Isa::kAvx2: return "avx2";
    case ncnn::kernel::Isa::kAvx512: return "avx512";
    case ncnn::kernel::Isa::kNeon: return "neon";
    default: return "generic";
    }
}

// fast: the fast paths on `isa`; otherwise the reference layers.
void BM_Forward(benchmark::State& state, const NetCase* c, bool fast, ncnn::kernel::Isa isa)
{
    const ncnn::kernel::Isa saved = ncnn::kernel::active_isa();
    ncnn::kernel::set_isa(isa);
    const std::string base = std::string(ZV_SOURCE_DIR) + "/" + c->file;
    const std::vector<unsigned char> param = read_file(base + ".param.bin"), model = read_file(base + ".bin");
    ncnn::Net net;
    net.opt.use_fast_path = fast;
    if (param.empty() || net.load_param(param.data(), param.size()) != int(param.size()) ||
        net.load_model(model.data(), model.size()) != int(model.size())) {
        state.SkipWithError("cannot load the network");
        return;
    }
    std::vector<int> outputs = c->outputs;
    if (outputs.empty())
        outputs.push_back(int(net.blob_count()) - 1);
    // Normalised pixels: the inputs the libraries feed.
    ncnn::Mat in(c->w, c->h, 3);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    for (int q = 0; q < 3; q++)
        for (int i = 0; i < c->w * c->h; i++)
            in.channel(q)[i] = d(rng);
    for (auto _ : state) {
        ncnn::Extractor ex = net.create_extractor();
        ex.set_light_mode(true);
        ex.input(0, in);
        for (int blob : outputs) {
            ncnn::Mat out;
            if (ex.extract(blob, out) != 0)
                state.SkipWithError("forward failed");
            benchmark::DoNotOptimize(out.data);
        }
    }
    ncnn::kernel::set_isa(saved);
}

void register_all()
{
    // The best instruction set first: "forward/<net>/<size>/fast" is what the libraries run.
    const std::vector<ncnn::kernel::Isa> isas = ncnn::kernel::available_isas();
    const ncnn::kernel::Isa best = ncnn::kernel::active_isa();
    for (const NetCase& c : kCases) {
        const std::string base = std::string("forward/") + c.name;
        benchmark::RegisterBenchmark((base + "/fast").c_str(), BM_Forward, &c, true, best)
            ->Unit(benchmark::kMicrosecond);
        for (ncnn::kernel::Isa isa : isas)
            if (isa != best)
                benchmark::RegisterBenchmark((base + "/fast_" + isa_name(isa)).c_str(), BM_Forward, &c, true, isa)
                    ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((base + "/reference").c_str(), BM_Forward, &c, false, best)
            ->Unit(benchmark::kMicrosecond);
    }
}

} // namespace

int main(int argc, char** argv)
{
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
