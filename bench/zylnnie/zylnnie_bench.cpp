// A 1920x1080 frame through the support library's conversion and scaling,
// each beside its scalar reference and beside OpenCV on one thread:
// cvtColor NV21 -> RGB plus a split into planes, and resize INTER_LINEAR of
// each plane to 320x180.

#include "mpi_sys.h"
#include "zylnnie.h"
#include "zylnnie_kernels.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <random>
#include <vector>

namespace {

// Times turning a random 1920x1080 NV21 frame into three planes of media memory, and scaling
// three-plane pictures down, through the library call, its scalar reference kernel and OpenCV.
// Frame holds the source bytes and the record the library reads; MediaPlanes allocates three
// planes back to back and fills the blob that describes them. Scaling builds source and
// destination planes from a benchmark's four arguments, and ScalingSizes gives the size sets that
// the library and OpenCV runs share. main limits OpenCV to one thread before running the
// registered benchmarks.
constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kNetWidth = 320;
constexpr uint32_t kNetHeight = 180;

// Media memory holding a blob of three planes.
struct MediaPlanes {
    HI_U64 phys = 0;
    void* virt = nullptr;
    hiSVP_BLOB_S blob{};

    MediaPlanes(uint32_t width, uint32_t height, uint32_t room_height)
    {
        // Rounds the width up to a multiple of 16: 1920 stays 1920, 60 becomes 64, and 48 stays
        // 48.
        const uint32_t stride = (width + 15) / 16 * 16;
        // Each plane takes stride times room_height bytes, so a room_height above the height
        // leaves spare rows after each plane; a failed allocation aborts the process instead of
        // timing an empty blob.
        if (HI_MPI_SYS_MmzAlloc(&phys, &virt, "bench", nullptr, 3 * stride * room_height) != 0)
            std::abort();
        blob.enType = SVP_BLOB_TYPE_U8;
        blob.u32Stride = stride;
        blob.u64VirAddr = reinterpret_cast<uintptr_t>(virt);
        blob.u64PhyAddr = phys;
        blob.u32Num = 1;
        blob.unShape.stWhc = {width, height, 3};
    }
    ~MediaPlanes() { HI_MPI_SYS_MmzFree(phys, virt); }
    void Randomise()
    {
        std::mt19937 rng(2);
        // Covers stride times height bytes per plane, padding included; where room_height equals
        // height, as in Scaling, that is the whole allocation.
        const size_t n = 3 * static_cast<size_t>(blob.u32Stride) * blob.unShape.stWhc.u32Height;
        for (size_t i = 0; i < n; ++i)
            static_cast<uint8_t*>(virt)[i] = static_cast<uint8_t>(rng());
    }
    // The offset uses the blob's height, which matches the allocation's layout only where
    // room_height equals height, as it does for every caller of plane() here.
    uint8_t* plane(int c) { return static_cast<uint8_t*>(virt) + static_cast<size_t>(c) * blob.u32Stride * blob.unShape.stWhc.u32Height; }
};

// The frame as one buffer: luma rows, then the V, U rows.
struct Frame {
    // NV21 is a full luma plane followed by interleaved V/U rows at half height, so 1920*1080*3/2
    // = 3110400 bytes.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kWidth * kHeight * 3 / 2);
    Img_Frame record{};

    Frame()
    {
        // A fixed seed gives every run the same frame; the planes use seed 2.
        std::mt19937 rng(1);
        for (uint8_t& b : bytes)
            b = static_cast<uint8_t>(rng());
        record.u32Width = kWidth;
        record.u32Height = kHeight;
        record.u32Stride[0] = record.u32Stride[1] = record.u32Stride[2] = kWidth;
        record.u64VirAddr[0] = reinterpret_cast<uintptr_t>(bytes.data());
        // Chroma starts right after the 1920*1080 luma bytes; only two address slots are set.
        record.u64VirAddr[1] = record.u64VirAddr[0] + kWidth * kHeight;
    }
};

void BM_yuv2rgb3(benchmark::State& state)
{
    Frame frame;
    // The library run's planes each have room for 1088 rows, 8 more than the 1080 described, while
    // the reference and OpenCV runs get exactly 1080.
    MediaPlanes blob(kWidth, kHeight, 1088);
    for (auto _ : state) {
        if (yuv2rgb3(&frame.record, &blob.blob) != 0)
            state.SkipWithError("yuv2rgb3 failed");
        // Keeps the compiler from dropping the output writes as unused.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_yuv2rgb3)->Unit(benchmark::kMicrosecond);

void BM_yuv2rgb3_reference(benchmark::State& state)
{
    Frame frame;
    MediaPlanes blob(kWidth, kHeight, kHeight);
    // The reference gets the luma and chroma pointers and strides directly, which are the same
    // bytes the library reads through the record.
    const zylnnie::YvuToRgbArgs args{frame.bytes.data(), kWidth, frame.bytes.data() + kWidth * kHeight, kWidth,
                                     {blob.plane(0), blob.plane(1), blob.plane(2)}, kWidth, kWidth, kHeight};
    for (auto _ : state) {
        zylnnie::YvuToRgbReference(args);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_yuv2rgb3_reference)->Unit(benchmark::kMicrosecond);

void BM_opencv_nv21_to_rgb_planes(benchmark::State& state)
{
    Frame frame;
    MediaPlanes blob(kWidth, kHeight, kHeight);
    // Views the NV21 buffer without copying, as one 1620-row single-channel Mat, the layout
    // cvtColor takes for NV21.
    cv::Mat yuv(kHeight * 3 / 2, kWidth, CV_8UC1, frame.bytes.data());
    cv::Mat rgb(kHeight, kWidth, CV_8UC3);
    std::vector<cv::Mat> planes;
    for (int c = 0; c < 3; ++c)
        planes.emplace_back(kHeight, kWidth, CV_8UC1, blob.plane(c));
    for (auto _ : state) {
        cv::cvtColor(yuv, rgb, cv::COLOR_YUV2RGB_NV21);
        cv::split(rgb, planes);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_opencv_nv21_to_rgb_planes)->Unit(benchmark::kMicrosecond);

// A random picture's planes and the smaller picture they are scaled into;
// benchmark args: source width and height, destination width and height.
// Besides the frame to the detection network, the sizes the callers scale:
// a quarter frame to the same input, a large face cut to its 192x192 crop and
// crops to the 48x48 face network, a picture to the object network.
struct Scaling {
    MediaPlanes src;
    MediaPlanes dst;
    explicit Scaling(const benchmark::State& state)
        : src(uint32_t(state.range(0)), uint32_t(state.range(1)), uint32_t(state.range(1))),
          dst(uint32_t(state.range(2)), uint32_t(state.range(3)), uint32_t(state.range(3)))
    {
        src.Randomise();
    }
    uint32_t sw() const { return src.blob.unShape.stWhc.u32Width; }
    uint32_t sh() const { return src.blob.unShape.stWhc.u32Height; }
    uint32_t dw() const { return dst.blob.unShape.stWhc.u32Width; }
    uint32_t dh() const { return dst.blob.unShape.stWhc.u32Height; }
};

// Each Args entry is source width, source height, destination width and destination height.
void ScalingSizes(benchmark::internal::Benchmark* b)
{
    b->Args({kWidth, kHeight, kNetWidth, kNetHeight})
        ->Args({960, 540, kNetWidth, kNetHeight})
        ->Args({800, 800, 192, 192})
        ->Args({192, 192, 48, 48})
        ->Args({60, 60, 48, 48})
        ->Args({kWidth, kHeight, 736, 416})
        ->Unit(benchmark::kMicrosecond);
}

void BM_resize_blob(benchmark::State& state)
{
    Scaling s(state);
    for (auto _ : state) {
        if (resize_blob(&s.src.blob, &s.dst.blob) != 0)
            state.SkipWithError("resize_blob failed");
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_resize_blob)->Apply(ScalingSizes);

void BM_resize_blob_reference(benchmark::State& state)
{
    Scaling s(state);
    // The axes are built once, outside the timed loop, so only the per-plane work is timed.
    const zylnnie::ResizeAxis xs = zylnnie::MakeResizeAxis(s.sw(), s.dw());
    const zylnnie::ResizeAxis ys = zylnnie::MakeResizeAxis(s.sh(), s.dh());
    for (auto _ : state) {
        for (int c = 0; c < 3; ++c) {
            const zylnnie::ResizeArgs args{s.src.plane(c), s.src.blob.u32Stride, s.sw(), s.sh(),
                                           s.dst.plane(c), s.dst.blob.u32Stride, s.dw(), s.dh()};
            zylnnie::ResizePlaneReference(args, xs, ys);
        }
        benchmark::ClobberMemory();
    }
}
// The reference runs only at the full frame to 320x180 size.
BENCHMARK(BM_resize_blob_reference)->Args({kWidth, kHeight, kNetWidth, kNetHeight})->Unit(benchmark::kMicrosecond);

void BM_opencv_resize_planes(benchmark::State& state)
{
    Scaling s(state);
    std::vector<cv::Mat> from, to;
    for (int c = 0; c < 3; ++c) {
        // The explicit step makes the Mats skip each row's stride padding.
        from.emplace_back(int(s.sh()), int(s.sw()), CV_8UC1, s.src.plane(c), s.src.blob.u32Stride);
        to.emplace_back(int(s.dh()), int(s.dw()), CV_8UC1, s.dst.plane(c), s.dst.blob.u32Stride);
    }
    for (auto _ : state) {
        for (int c = 0; c < 3; ++c)
            cv::resize(from[c], to[c], to[c].size(), 0, 0, cv::INTER_LINEAR);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_opencv_resize_planes)->Apply(ScalingSizes);

} // namespace

int main(int argc, char** argv)
{
    cv::setNumThreads(1);
    benchmark::Initialize(&argc, argv);
    // Unrecognised flags end the program with status 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
