// One channel's per-frame work of the analytics engine, KIV_Process and the
// two queries, with 1, 4 and 16 channels on their own threads, on frames
// that are due (image work) and frames that are not (events only). CPU time
// per frame should stay flat as channels are added.

#include "KIVlib.h"
#include "mpi_sys.h"
#include "mpi_vb.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;

void MakePools()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A frame per channel, and the scaling blocks the due frames take.
        VB_CONFIG_S config{};
        config.u32MaxPoolCnt = 2;
        config.astCommPool[0] = {kWidth * kHeight * 3 / 2, 16, ""};
        config.astCommPool[1] = {352 * 288 * 3 / 2, 32, ""};
        HI_MPI_VB_SetConfig(&config);
        HI_MPI_VB_Init();
        HI_MPI_SYS_Init();
    });
}

// One channel: its handle with a realistic rule set, a textured frame and
// twelve tracked detections that walk across the rules.
class Channel {
public:
    Channel()
    {
        handle_ = KIV_Create(352, 288, 352);
        const HI_U32 bytes = kWidth * kHeight * 3 / 2;
        block_ = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, bytes, nullptr);
        const HI_U64 phys = HI_MPI_VB_Handle2PhysAddr(block_);
        data_ = static_cast<uint8_t*>(HI_MPI_SYS_Mmap(phys, bytes));
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x)
                data_[y * kWidth + x] = static_cast<uint8_t>(((x / 13 + y / 11) % 2) ? 200 : 40);
        std::memset(data_ + kWidth * kHeight, 128, kWidth * kHeight / 2);
        std::memset(&frame_, 0, sizeof frame_);
        frame_.u32Width = kWidth;
        frame_.u32Height = kHeight;
        for (int i = 0; i < 3; ++i) {
            frame_.u32Stride[i] = kWidth;
            frame_.u64PhyAddr[i] = phys + (i ? kWidth * kHeight : 0);
            frame_.u64VirAddr[i] = reinterpret_cast<uintptr_t>(data_) + (i ? kWidth * kHeight : 0);
        }
        AddRules();
        events_.resize(KIV_MAX_EVENTS);
        targets_.resize(KIV_MAX_TARGETS);
    }
    ~Channel()
    {
        KIV_Destory(handle_);
        HI_MPI_SYS_Munmap(data_, kWidth * kHeight * 3 / 2);
        HI_MPI_VB_ReleaseBlock(block_);
    }
    bool ok() const { return handle_ != nullptr && data_ != nullptr; }

    void Frame(uint64_t pts, int step)
    {
        result_.persons.clear();
        result_.cars.clear();
        for (int i = 0; i < 12; ++i) {
            PersonResult p;
            const int x = 100 + i * 140, y = (step * 7 + i * 60) % 900;
            p.x = x, p.y = y, p.w = 80, p.h = 160, p.score = 80, p.track_id = i + 1;
            p.old_box = BoxResult{x, y > 30 ? y - 30 : 0, 80, 160, 0};
            if (i % 3 == 0)
                result_.cars.push_back(CarResult{static_cast<const DetResult&>(p)});
            else
                result_.persons.push_back(p);
        }
        frame_.u64PTS = pts;
        KIV_Process(handle_, frame_, result_);
        int count = 0;
        KIV_GetTarget_EXT(handle_, &count, targets_.data(), nullptr);
        _KIV_EventFilter_Config filter{};
        KIV_GetEvent_EXT(handle_, &count, events_.data(), &filter);
        benchmark::DoNotOptimize(count);
    }

private:
    void AddRules()
    {
        auto base = [](int id, int type) {
            _KIV_Rule r;
            std::memset(&r, 0, sizeof r);
            r.s32Enable = 1;
            r.s32RuleId = id;
            r.s32RuleType = type;
            return r;
        };
        for (int i = 0; i < 2; ++i) {
            _KIV_Rule w = base(1 + i, KIV_RULE_TRIPWIRE);
            w.unPart.stTripwire = KIV_TripwirePart{10, static_cast<int16_t>(100 + 80 * i), 340,
                                                   static_cast<int16_t>(110 + 80 * i), 0, 0, 1, {}};
            KIV_AddRule(handle_, &w);
        }
        const int bits[2] = {KIV_AOI_ENTER | KIV_AOI_LEAVE | 0x04, KIV_AOI_PRESENCE | KIV_AOI_MOVE};
        for (int i = 0; i < 2; ++i) {
            _KIV_Rule a = base(10 + i, KIV_RULE_AOI);
            a.unPart.stAoi.s32EventBits = bits[i];
            a.unPart.stAoi.s32Duration = 3;
            KIV_Polygon& p = a.unPart.stAoi.stPolygon;
            p.s32PointNum = 5;
            const int16_t x0 = static_cast<int16_t>(40 + 150 * i);
            const KIV_Point pts[5] = {{x0, 60}, {static_cast<int16_t>(x0 + 100), 50},
                                      {static_cast<int16_t>(x0 + 120), 200}, {static_cast<int16_t>(x0 + 40), 250},
                                      {x0, 180}};
            std::memcpy(p.astPoint, pts, sizeof pts);
            KIV_AddRule(handle_, &a);
        }
        _KIV_Rule v = base(20, KIV_RULE_AVD);
        v.unPart.stAvd.s32FuncBits = KIV_AVD_SCENE_CHANGE | KIV_AVD_CLARITY | KIV_AVD_COLOR_CAST;
        v.unPart.stAvd.stPara = KIV_AVD_PARA_S{1, 50, 0, 1, 50, 0, 1, 50};
        KIV_AddRule(handle_, &v);
    }

    void* handle_ = nullptr;
    VB_BLK block_ = VB_INVALID_HANDLE;
    uint8_t* data_ = nullptr;
    Img_Frame frame_;
    ImageResult result_;
    std::vector<_KIV_Event> events_;
    std::vector<_KIV_Target> targets_;
};

// Arg 0: microseconds of presentation time between frames: 1,000,000 makes
// every frame due, 40,000 is 25 frames per second (one due frame in 25), 1
// keeps every frame after the first not due. Times are per thread, so a
// flat CPU column means a channel costs the same however many run beside it.
void BM_ChannelFrame(benchmark::State& state)
{
    MakePools();
    Channel channel;
    if (!channel.ok()) {
        state.SkipWithError("channel set-up failed");
        return;
    }
    const uint64_t step = static_cast<uint64_t>(state.range(0));
    uint64_t pts = 0;
    int n = 0;
    // A channel's first frame is always due; taken before the timing, so the
    // runs with few iterations per thread measure the steady state.
    channel.Frame(pts, n++);
    for (auto _ : state)
        channel.Frame(pts += step, n++);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_ChannelFrame)->ArgName("pts_step_us")->Arg(1000000)->Arg(40000)->Arg(1)->Threads(1)->Threads(4)->Threads(16)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
