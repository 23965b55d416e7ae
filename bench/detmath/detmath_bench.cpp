// Software SSD decode of the 320x180 face network and the tracker's
// assignment, on synthetic inputs.

#include "max_cost_assignment.h"
#include "sort.h"
#include "ssd_fixture.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

// Every prior a candidate with random scores and offsets: top-k, the sort
// and a full 400-candidate suppression all run.
void BM_SsdGetResult(benchmark::State& state)
{
    SsdFaceSetup s;
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> score(601, 4095), offset(-4096, 4096);
    const int candidates = static_cast<int>(state.range(0));
    for (int k = 0; k < static_cast<int>(SsdFaceSetup::kPriors); ++k) {
        s.SetScore(static_cast<uint32_t>(k), k % (SsdFaceSetup::kPriors / candidates) == 0 ? score(rng) : 100);
        s.SetOffsets(static_cast<uint32_t>(k), offset(rng), offset(rng), offset(rng), offset(rng));
    }
    for (auto _ : state) {
        s.Run();
        benchmark::DoNotOptimize(s.counts.data());
    }
    state.counters["kept"] = s.counts[1];
}
BENCHMARK(BM_SsdGetResult)->Arg(50)->Arg(1000)->Arg(4841)->Unit(benchmark::kMicrosecond);

void BM_MaxCostAssignment(benchmark::State& state)
{
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> value(0, 100);
    Matrix<int> m(n, n);
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t j = 0; j < n; ++j)
            m(i, j) = value(rng);
    for (auto _ : state)
        benchmark::DoNotOptimize(Util::max_cost_assignment(m));
}
BENCHMARK(BM_MaxCostAssignment)->Arg(5)->Arg(30)->Unit(benchmark::kMicrosecond);

// Tracker-shaped scores: each detection close to one track, zero elsewhere.
void BM_MaxCostAssignmentTracker(benchmark::State& state)
{
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    Matrix<int> m(n, n);
    for (uint32_t i = 0; i < n; ++i)
        m(i, (i * 7) % n) = 90 - static_cast<int>(i % 20);
    for (auto _ : state)
        benchmark::DoNotOptimize(Util::max_cost_assignment(m));
}
BENCHMARK(BM_MaxCostAssignmentTracker)->Arg(30)->Unit(benchmark::kMicrosecond);

// One face-tracker frame with 30 faces against 30 live tracks.
void BM_TrackFaces30(benchmark::State& state)
{
    SORT sort;
    std::list<FaceResult> faces;
    for (int i = 0; i < 30; ++i) {
        FaceResult f{};
        f.x = (i % 6) * 300;
        f.y = (i / 6) * 200;
        f.w = f.h = 80;
        faces.push_back(f);
    }
    for (auto _ : state) {
        std::list<FaceResult> frame = faces;
        sort.track_faces(frame);
        benchmark::DoNotOptimize(frame.front().id);
    }
}
BENCHMARK(BM_TrackFaces30)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
