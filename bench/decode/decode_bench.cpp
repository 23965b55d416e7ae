// What imread costs next to the decoder alone on the same JPEG files: the
// scan walk, the decoder (from memory), and imread (read, checks, decode).
// Besides the project's own JPEGs, every *.jpg in the build folder's
// bench_pictures, where make_pictures.sh writes large photographs. Compare imread with the decoder of the same
// file, from one run on one pinned core, e.g.
//   taskset -c 2 decode_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//                             --benchmark_report_aggregates_only=true
#include "jpeg_scan_check.h"

#include "img_decode.h"

#include <stb/stb_image.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Picture {
    std::string path, label;
};

std::vector<Picture> Pictures()
{
    const std::string source = ZV_SOURCE_DIR;
    std::vector<Picture> pictures = {
        {source + "/samples/data/grace_hopper.jpg", "grace_hopper.jpg 512x600 baseline 4:2:0"},
        {source + "/tests/data/jpeg/progressive_420.jpg", "progressive_420.jpg 61x45, ten scans"},
        {source + "/tests/data/jpeg/baseline_422_restart.jpg", "baseline_422_restart.jpg 61x45"},
    };
    std::vector<std::string> made;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(ZV_BENCH_PICTURES, error))
        if (entry.path().extension() == ".jpg")
            made.push_back(entry.path().string());
    std::sort(made.begin(), made.end());
    for (const std::string& path : made)
        pictures.push_back({path, std::filesystem::path(path).filename().string()});
    return pictures;
}

std::vector<unsigned char> Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ScanWalk(benchmark::State& state, const Picture& picture)
{
    const std::vector<unsigned char> bytes = Bytes(picture.path);
    for (auto _ : state) {
        bool complete = zv_decode::JpegScansComplete(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(complete);
        if (!complete)
            state.SkipWithError("refused");
    }
    state.SetLabel(picture.label);
}

void Decode(benchmark::State& state, const Picture& picture)
{
    const std::vector<unsigned char> bytes = Bytes(picture.path);
    for (auto _ : state) {
        int w = 0, h = 0, c = 0;
        unsigned char* pixels = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &c, 0);
        if (!pixels)
            state.SkipWithError("not decoded");
        stbi_image_free(pixels);
    }
    state.SetLabel(picture.label);
}

void Imread(benchmark::State& state, const Picture& picture)
{
    for (auto _ : state) {
        IMAGE_* image = imread(picture.path.c_str());
        if (!image->data)
            state.SkipWithError("refused");
        free_img(image);
    }
    state.SetLabel(picture.label);
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<Picture> pictures = Pictures();
    for (size_t i = 0; i < pictures.size(); ++i) {
        const std::string n = std::to_string(i);
        benchmark::RegisterBenchmark(("walk/" + n).c_str(), ScanWalk, pictures[i])->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("decode/" + n).c_str(), Decode, pictures[i])->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("imread/" + n).c_str(), Imread, pictures[i])->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
