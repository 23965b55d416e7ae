// The face detector's per-frame cost through the accelerator stand-in (the
// networks run on the CPU here, so the figures say what the library's own
// work costs beside them) and the picture call on the CPU cascade.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>

#include "IFaceDetector.h"
#include "img_decode.h"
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

void BM_PictureCall(benchmark::State& state)
{
    Setup& s = Shared();
    if (s.detector == nullptr || s.photo == nullptr || s.photo->data == nullptr) {
        state.SkipWithError("set-up failed");
        return;
    }
    Img_Packed packed = {IMG_PACKED_RGB, s.photo->width, s.photo->height, s.photo->data};
    std::list<FaceResult> faces;
    for (auto _ : state)
        benchmark::DoNotOptimize(s.detector->DoDetect(&packed, nullptr, faces));
    state.counters["faces"] = double(faces.size());
}
BENCHMARK(BM_PictureCall)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
