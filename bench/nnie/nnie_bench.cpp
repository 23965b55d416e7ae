// A forward of a 320x180 three-channel input through a small convolutional
// network on the NNIE simulator, and the same network run on ncnn directly:
// the difference is what the simulator adds (blob reading, preprocessing,
// Q12 output).

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "mpi_nnie.h"
#include "net.h"
#include "nnie_models.h"

namespace {

using namespace nnie_test;

// The input size both benchmarks share.
constexpr int kW = 320, kH = 180;

// Deterministic weights in [-6/64, 6/64]: i=0 gives -6/64, i=1 gives 1/64, i=2 gives -5/64,
// repeating every 13 entries.
std::vector<float> Weights(size_t n)
{
    std::vector<float> w(n);
    for (size_t i = 0; i < n; ++i)
        w[i] = float(int(i * 7 % 13) - 6) / 64.f;
    return w;
}

// conv 3->8 /2, PReLU, conv 8->16 /2, PReLU, conv 16->16, PReLU, conv 16->4 1x1: 80x45x4 out.
struct SmallNet {
    // in and out hold the graph's input and output blob indices, used both as the simulator's node
    // ids and as the ncnn extractor's blob ids.
    NetWriter net;
    int in = 0, out = 0;
    // Traced sizes: 320x180 goes to 160x90 after the first stride-2 convolution with padding 1,
    // then to 80x45; the last two layers keep that size.
    SmallNet()
    {
        in = net.Input(kW, kH, 3);
        int x = net.Convolution(in, 8, 3, 2, 1, Weights(8 * 3 * 9), Weights(8));
        x = net.PReLU(x, Weights(8));
        x = net.Convolution(x, 16, 3, 2, 1, Weights(16 * 8 * 9), Weights(16));
        x = net.PReLU(x, Weights(16));
        x = net.Convolution(x, 16, 3, 1, 1, Weights(16 * 16 * 9), Weights(16));
        x = net.PReLU(x, Weights(16));
        out = net.Convolution(x, 4, 1, 1, 0, Weights(4 * 16), Weights(4));
    }
};

struct Blob {
    Blob(uint32_t type, uint32_t w, uint32_t h, uint32_t c)
    {
        const uint32_t elem = type == SVP_BLOB_TYPE_U8 ? 1 : 4;
        blob.enType = type;
        blob.u32Num = 1;
        // Row stride is rounded up to 16 bytes: a U8 row of 320 gives 320, and an S32 row of 80
        // gives 80*4 = 320.
        blob.u32Stride = (w * elem + 15) / 16 * 16;
        blob.unShape.stWhc = {w, h, c};
        mem.reset(new MmzBuffer(size_t(c) * h * blob.u32Stride));
        // Every byte of the buffer, padding included, gets a repeating pattern so the input is not
        // all zero.
        for (uint32_t i = 0; i < mem->mem.u32Size; ++i)
            mem->data()[i] = uint8_t(i * 31);
        blob.u64PhyAddr = mem->mem.u64PhyAddr;
        blob.u64VirAddr = mem->mem.u64VirAddr;
    }
    std::unique_ptr<MmzBuffer> mem;
    SVP_BLOB_S blob{};
};

void BM_SimulatorForward(benchmark::State& state)
{
    SmallNet small;
    ModelSpec spec;
    SegmentSpec seg;
    seg.src.push_back(Node(SVP_BLOB_TYPE_U8, kW, kH, 3, small.in, "data"));
    seg.src[0].mean = {104.f, 117.f, 123.f};
    seg.src[0].scale = {1 / 128.f, 1 / 128.f, 1 / 128.f};
    // (kH + 3) / 4 rounds 180/4 up; here it is exactly 45, which matches the ncnn output height.
    seg.dst.push_back(Node(SVP_BLOB_TYPE_S32, kW / 4, (kH + 3) / 4, 4, small.out, "out"));
    spec.segments.push_back(seg);
    spec.param = small.net.ParamBytes();
    spec.weights = small.net.ModelBytes();
    MmzBuffer image(wkbuilder::BuildModelImage(spec));
    SVP_NNIE_MODEL_S model{};
    if (HI_MPI_SVP_NNIE_LoadModel(&image.mem, &model) != 0) {
        state.SkipWithError("LoadModel failed");
        return;
    }
    // Both scratch buffers take the sizes the model spec and segment spec carry.
    MmzBuffer tmp(spec.tmp_buf_size), tsk(seg.task_buf_size);
    SVP_NNIE_FORWARD_CTRL_S ctrl{1, 1, 0, SVP_NNIE_ID_0, tmp.mem, tsk.mem};
    Blob src(SVP_BLOB_TYPE_U8, kW, kH, 3), dst(SVP_BLOB_TYPE_S32, kW / 4, (kH + 3) / 4, 4);
    for (auto _ : state) {
        SVP_NNIE_HANDLE handle = 0;
        if (HI_MPI_SVP_NNIE_Forward(&handle, &src.blob, &model, &dst.blob, &ctrl, HI_TRUE) != 0) {
            state.SkipWithError("Forward failed");
            break;
        }
        HI_BOOL done = HI_FALSE;
        // The completion query sits inside the timed loop, so each iteration covers submission
        // through completion.
        HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, handle, &done, HI_TRUE);
    }
    // Also reached after the break on a failed forward, so a loaded model is always unloaded.
    HI_MPI_SVP_NNIE_UnloadModel(&model);
}
BENCHMARK(BM_SimulatorForward)->Unit(benchmark::kMillisecond);

void BM_NcnnDirect(benchmark::State& state)
{
    SmallNet small;
    const Bytes param = small.net.ParamBytes();
    ncnn::Net net;
    net.load_param(param.data(), param.size());
    net.load_model(small.net.ModelBytes().data(), small.net.ModelBytes().size());
    ncnn::Mat in(kW, kH, 3);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < kW * kH; ++i)
            in.channel(c)[i] = float(i % 255) / 128.f;
    for (auto _ : state) {
        ncnn::Extractor ex = net.create_extractor();
        ex.input(small.in, in);
        ncnn::Mat out;
        ex.extract(small.out, out);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_NcnnDirect)->Unit(benchmark::kMillisecond);

} // namespace

// The BENCHMARK registrations above are run by the library's own main.
BENCHMARK_MAIN();
