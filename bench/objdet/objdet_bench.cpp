// The CPU side of a detection cycle: output decoding, suppression and class
// filters on the detector's two layers, and one tracker step.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "obj_result.h"
#include "sort_str.h"
#include "yolo.h"

namespace {

// The landscape layers with `objects` anchors above the threshold, spread
// over both layers, and random entries elsewhere below it.
struct Layers {
    explicit Layers(int objects)
    {
        layers.push_back(make_yolo_layer(1, 23, 13, 3, 6, 3, 736));
        layers.push_back(make_yolo_layer(1, 46, 26, 3, 6, 3, 736));
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> unit(0.f, 1.f), low(0.f, 0.2f), term(-1.f, 1.f);
        for (YOLOV3_LAYER& l : layers)
            for (unsigned i = 0; i < l.output_size; ++i)
                l.output[i] = low(rng);
        for (int k = 0; k < objects; ++k) {
            YOLOV3_LAYER& l = layers[static_cast<size_t>(k % 2)];
            const int plane = static_cast<int>(l.width * l.height);
            const int loc = static_cast<int>(rng() % (3u * static_cast<unsigned>(plane)));
            const float entries[8] = {unit(rng), unit(rng), term(rng), term(rng), 0.5f + unit(rng) / 2,
                                      unit(rng), unit(rng), unit(rng)};
            for (int e = 0; e < 8; ++e)
                l.output[entry_index(l, 0, loc, e)] = entries[e];
        }
    }
    ~Layers()
    {
        for (YOLOV3_LAYER& l : layers)
            free_yolo_layer(l);
    }
    std::vector<YOLOV3_LAYER> layers;
};

void BM_DecodeObjects(benchmark::State& state)
{
    Layers l(static_cast<int>(state.range(0)));
    size_t kept = 0;
    for (auto _ : state) {
        ImageResult r;
        decode_objects(l.layers, 1920, 1080, 736, 416, ObjLimits{}, r);
        kept = r.persons.size() + r.cars.size() + r.bikes.size();
        benchmark::DoNotOptimize(kept);
    }
    state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_DecodeObjects)->Arg(0)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);

// A step with `n` objects moving a little against as many live tracks.
void BM_TrackerStep(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    SORT_STR tracker;
    int shift = 0;
    auto result = [&]() {
        ImageResult r;
        for (int k = 0; k < n; ++k) {
            PersonResult p;
            p.x = (k % 10) * 180 + shift % 5;
            p.y = (k / 10) * 200;
            p.w = 60;
            p.h = 150;
            r.persons.push_back(p);
        }
        ++shift;
        return r;
    };
    ImageResult first = result();
    tracker.track(first);
    for (auto _ : state) {
        state.PauseTiming();
        ImageResult r = result();
        state.ResumeTiming();
        tracker.track(r);
        benchmark::DoNotOptimize(r.persons.data());
    }
}
BENCHMARK(BM_TrackerStep)->Arg(5)->Arg(30)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
