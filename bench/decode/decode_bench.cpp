// What imread costs next to the decoder alone on the same JPEG files: the
// segment checks, the decoder (from memory), and imread (read, checks, decode).
// Besides the project's own JPEGs, every *.jpg in the build folder's
// bench_pictures, where make_pictures.sh writes large photographs, and
// pictures of many scans that the bench makes (one past the scan limit: how
// soon imread refuses it). Compare imread with the decoder of the same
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
#include <malloc.h>
#include <string>
#include <vector>

namespace {

struct Picture {
    std::string path, label;
    bool refused = false; // by imread
};

// A 4096x4096 grey progressive JPEG of `scans` scans: a first DC scan of
// category 0 in every block, then AC refinement scans that each hold only
// end-of-band runs (the scans that cost the decoder most for their bytes).
std::vector<unsigned char> ManyScans(int scans)
{
    std::vector<unsigned char> jpeg = {0xFF, 0xD8};
    auto segment = [&jpeg](unsigned char marker, std::vector<unsigned char> payload) {
        const size_t length = payload.size() + 2;
        jpeg.insert(jpeg.end(), {0xFF, marker, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)});
        jpeg.insert(jpeg.end(), payload.begin(), payload.end());
    };
    std::vector<unsigned char> quant(65, 1);
    quant[0] = 0;
    segment(0xDB, quant);
    // DC: one 1-bit code, category 0. AC: one 1-bit code, a run of 2^14
    // blocks and 14 more bits.
    segment(0xC4, {0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00,
                   0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0});
    segment(0xC2, {8, 0x10, 0x00, 0x10, 0x00, 1, 1, 0x11, 0});
    constexpr int kBlocks = 512 * 512;
    segment(0xDA, {1, 1, 0x00, 0, 0, 0x00});
    jpeg.insert(jpeg.end(), kBlocks / 8, 0x00); // a 0 bit a block
    for (int s = 1; s < scans; ++s) {
        segment(0xDA, {1, 1, 0x00, 1, 63, 0x10});
        jpeg.insert(jpeg.end(), kBlocks / 16384 * 15 / 8, 0x00); // 16 runs of 2^14 blocks, 15 zero bits each
    }
    jpeg.insert(jpeg.end(), {0xFF, 0xD9});
    return jpeg;
}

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
    // At the scan limit, and past it as a file of 1801 scans that cost 18 s
    // before the limit.
    for (const int scans : {zv_decode::kMaxJpegScans, 1801}) {
        const std::string name = "scans_" + std::to_string(scans) + ".jpg";
        const std::vector<unsigned char> bytes = ManyScans(scans);
        std::ofstream(std::string(ZV_BENCH_WORK) + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        pictures.push_back({std::string(ZV_BENCH_WORK) + "/" + name,
                            name + " 4096x4096 grey, end-of-band refinement scans", scans > zv_decode::kMaxJpegScans});
    }
    return pictures;
}

std::vector<unsigned char> Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void SegmentChecks(benchmark::State& state, const Picture& picture)
{
    const std::vector<unsigned char> bytes = Bytes(picture.path);
    for (auto _ : state) {
        bool complete = zv_decode::JpegScansComplete(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(complete);
        if (complete == picture.refused)
            state.SkipWithError(complete ? "accepted" : "refused");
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
        if ((image->data == nullptr) != picture.refused)
            state.SkipWithError(image->data ? "accepted" : "refused");
        free_img(image);
    }
    state.SetLabel(picture.label);
}

} // namespace

int main(int argc, char** argv)
{
    // Every run from the same allocator state: no block is mapped or handed
    // back alone. Otherwise the allocator's moving threshold makes a call
    // fault its pages in again or not depending on the calls before it,
    // which moved a 3840x2160 decoding between 180 and 440 ms.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    const std::vector<Picture> pictures = Pictures();
    for (size_t i = 0; i < pictures.size(); ++i) {
        const std::string n = std::to_string(i);
        benchmark::RegisterBenchmark(("segments/" + n).c_str(), SegmentChecks, pictures[i])->Unit(benchmark::kMillisecond);
        if (!pictures[i].refused) // the decoder alone takes 29 s on it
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
