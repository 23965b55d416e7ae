// The face detector's per-frame cost through the accelerator stand-in (the
// networks run on the CPU here, so the figures say what the library's own
// work costs beside them) and the picture call on the CPU cascade.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "IFaceDetector.h"
#include "img_decode.h"
#include "mat.h"
#include "mtcnn.h"
#include "visage_models.h"

namespace {

using visage_models::NetFace;
using visage_models::YvuFrame;

// One detector for the whole run; the astronaut's face at the detection
// network's place for a 1920x1080 frame, plus three faces on grey ground.
struct Setup {
    Setup()
    {
        char tmpl[] = "/tmp/visage_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        dir = tmpl;
        const std::vector<NetFace> faces = {{775 / 6.f, 360 / 6.f, 875 / 6.f, 470 / 6.f, 0.99f},
                                            {20, 120, 40, 140, 0.9f},
                                            {60, 120, 80, 140, 0.85f},
                                            {100, 120, 120, 140, 0.8f}};
        if (!visage_models::WriteModelDir(dir, faces, {}).empty())
            return;
        detector = static_cast<IFaceDetectorEx*>(Create(IFaceDetector::MODE_NNIE_DEFAULT));
        if (detector != nullptr && detector->Init(nullptr, nullptr, dir.c_str()) != 0) {
            IFaceDetector* d = detector;
            Destroy(d);
            detector = nullptr;
        }
        photo = imread((std::string(ZV_SOURCE_DIR) + "/samples/data/astronaut.png").c_str());
    }
    ~Setup()
    {
        IFaceDetector* d = detector;
        Destroy(d);
        free_img(photo);
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string dir;
    IFaceDetectorEx* detector = nullptr;
    IMAGE_* photo = nullptr;
};

Setup& Shared()
{
    static Setup setup;
    return setup;
}

// Frames `gap_us` apart: 50 ms detects every frame, 40 ms reuses every other.
void BM_FrameCall(benchmark::State& state)
{
    Setup& s = Shared();
    if (s.detector == nullptr || s.photo == nullptr || s.photo->data == nullptr) {
        state.SkipWithError("set-up failed");
        return;
    }
    const int w = int(state.range(0)), h = int(state.range(1));
    const uint64_t gap = uint64_t(state.range(2));
    YvuFrame frame(w, h, 0);
    frame.Paint(s.photo->data, s.photo->width, s.photo->height, w * 600 / 1920, h * 300 / 1080);
    std::list<FaceResult> faces;
    uint64_t pts = 1000000000;
    for (auto _ : state) {
        frame.frame.u64PTS = pts += gap;
        benchmark::DoNotOptimize(s.detector->DoDetect(&frame.frame, 0, faces));
    }
    state.counters["faces"] = double(faces.size());
}
BENCHMARK(BM_FrameCall)
    ->Args({1920, 1080, 50000})
    ->Args({1920, 1080, 40000})
    ->Args({960, 540, 50000})
    ->Args({320, 180, 50000})
    ->Unit(benchmark::kMillisecond);

// The astronaut photograph scaled to the picture's height in the middle of a
// grey picture of w x h, as packed RGB.
std::vector<unsigned char> PackedPicture(const IMAGE_* photo, int w, int h)
{
    std::vector<unsigned char> picture(size_t(w) * h * 3, 128);
    const ncnn::Mat planes = ncnn::Mat::from_pixels(photo->data, ncnn::Mat::PIXEL_RGB, photo->width, photo->height);
    const int side = std::min(w, h);
    ncnn::Mat scaled;
    ncnn::resize_bilinear(planes, scaled, side, side);
    const int x0 = (w - side) / 2, y0 = (h - side) / 2;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            for (int q = 0; q < 3; ++q)
                picture[(size_t(y0 + y) * w + x0 + x) * 3 + q] =
                    static_cast<unsigned char>(std::lround(std::min(std::max(scaled.channel(q).row(y)[x], 0.f), 255.f)));
    return picture;
}

// The exported picture call (conversion of the packed picture, the cascade,
// the records) on a w x h picture; arg 0 x 0 is the 512x512 photograph itself.
void BM_PictureCall(benchmark::State& state)
{
    Setup& s = Shared();
    if (s.detector == nullptr || s.photo == nullptr || s.photo->data == nullptr) {
        state.SkipWithError("set-up failed");
        return;
    }
    const int w = state.range(0) > 0 ? int(state.range(0)) : s.photo->width;
    const int h = state.range(1) > 0 ? int(state.range(1)) : s.photo->height;
    std::vector<unsigned char> pixels =
        state.range(0) > 0 ? PackedPicture(s.photo, w, h) : std::vector<unsigned char>(s.photo->data, s.photo->data + size_t(w) * h * 3);
    Img_Packed packed = {IMG_PACKED_RGB, w, h, pixels.data()};
    std::list<FaceResult> faces;
    for (auto _ : state)
        benchmark::DoNotOptimize(s.detector->DoDetect(&packed, nullptr, faces));
    state.counters["faces"] = double(faces.size());
}
BENCHMARK(BM_PictureCall)->Args({0, 0})->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

// The cascade alone on the same picture already in planes, with the settings
// the picture call picks: what the call costs beyond its search.
void BM_PictureCascade(benchmark::State& state)
{
    Setup& s = Shared();
    if (s.photo == nullptr || s.photo->data == nullptr) {
        state.SkipWithError("set-up failed");
        return;
    }
    const int w = int(state.range(0)), h = int(state.range(1));
    const std::vector<unsigned char> pixels = PackedPicture(s.photo, w, h);
    const ncnn::Mat picture = ncnn::Mat::from_pixels(pixels.data(), ncnn::Mat::PIXEL_RGB, w, h);
    ncnn::Mat work = picture.clone();
    MTCNN mtcnn;
    mtcnn.UsePictureSettings(w, h);
    size_t found = 0;
    for (auto _ : state) {
        // The search blanks the faces it finds: start each run from the picture.
        state.PauseTiming();
        std::memcpy(work.data, picture.data, picture.total() * sizeof(float));
        std::vector<Bbox> faces;
        state.ResumeTiming();
        mtcnn.DetectByScale(work, faces);
        found = faces.size();
    }
    state.counters["faces"] = double(found);
}
BENCHMARK(BM_PictureCascade)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
