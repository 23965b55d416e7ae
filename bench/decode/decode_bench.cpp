// What the checks before decoding cost next to the decoding itself: the JPEG
// scan walk and the decoder on the same files (compare the two lines of a file).
#include "jpeg_scan_check.h"

#include <stb/stb_image.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const char* const kFiles[] = {
    "samples/data/grace_hopper.jpg",          // 512x600 baseline 4:2:0
    "tests/data/jpeg/progressive_420.jpg",    // 61x45, ten scans
    "tests/data/jpeg/baseline_422_restart.jpg",
};

std::vector<unsigned char> File(int index)
{
    std::ifstream in(std::string(ZV_SOURCE_DIR) + "/" + kFiles[index], std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_JpegScanWalk(benchmark::State& state)
{
    const std::vector<unsigned char> bytes = File(int(state.range(0)));
    for (auto _ : state) {
        bool complete = zv_decode::JpegScansComplete(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(complete);
        if (!complete)
            state.SkipWithError("refused");
    }
    state.SetLabel(kFiles[state.range(0)]);
}
BENCHMARK(BM_JpegScanWalk)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_JpegDecode(benchmark::State& state)
{
    const std::vector<unsigned char> bytes = File(int(state.range(0)));
    for (auto _ : state) {
        int w = 0, h = 0, c = 0;
        unsigned char* pixels = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &c, 0);
        if (!pixels)
            state.SkipWithError("not decoded");
        stbi_image_free(pixels);
    }
    state.SetLabel(kFiles[state.range(0)]);
}
BENCHMARK(BM_JpegDecode)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
