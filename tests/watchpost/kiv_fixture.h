#ifndef KIV_FIXTURE_H
#define KIV_FIXTURE_H

// What the analytics tests share: frames in video buffers as a host makes
// them, rule and detection builders, and a fixture that checks that nothing
// leaked in media memory, video buffers or scaling jobs.

#include "KIVlib.h"
#include "ive_testing.h"
#include "mpi_sys.h"
#include "hi_comm_ive.h"
#include "hi_comm_vgs.h"
#include "mpi_vb.h"
#include "mpp_testing.h"
#include "vb_pools.h"
#include "vb_vgs_testing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace kiv_test {

// A YVU 4:2:0 frame in a video buffer block, as the host hands it over.
class Frame {
public:
    Frame(uint32_t width, uint32_t height) : width_(width), height_(height), stride_((width + 15) / 16 * 16)
    {
        bytes_ = stride_ * height + stride_ * ((height + 1) / 2);
        block_ = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, bytes_, nullptr);
        EXPECT_NE(block_, VB_INVALID_HANDLE);
        const HI_U64 phys = HI_MPI_VB_Handle2PhysAddr(block_);
        data_ = static_cast<uint8_t*>(HI_MPI_SYS_Mmap(phys, bytes_));
        std::memset(&frame_, 0, sizeof frame_);
        frame_.u32Width = width;
        frame_.u32Height = height;
        frame_.enPixelFormat = IMG_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        for (int i = 0; i < 3; ++i) {
            frame_.u32Stride[i] = stride_;
            const HI_U64 off = i == 0 ? 0 : static_cast<HI_U64>(stride_) * height;
            frame_.u64PhyAddr[i] = phys + off;
            frame_.u64VirAddr[i] = reinterpret_cast<uintptr_t>(data_) + off;
        }
    }
    ~Frame()
    {
        HI_MPI_SYS_Munmap(data_, bytes_);
        HI_MPI_VB_ReleaseBlock(block_);
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    const Img_Frame& At(uint64_t pts)
    {
        frame_.u64PTS = pts;
        return frame_;
    }
    uint8_t& Y(uint32_t x, uint32_t y) { return data_[static_cast<size_t>(y) * stride_ + x]; }
    // V of the 2x2 block holding (x, y); its U follows it.
    uint8_t& V(uint32_t x, uint32_t y) { return data_[static_cast<size_t>(stride_) * height_ + (y / 2) * stride_ + (x & ~1u)]; }

    // Paints every pixel: luma from f(x, y), chroma from g(x, y) -> {v, u}.
    void Paint(const std::function<uint8_t(uint32_t, uint32_t)>& luma,
               const std::function<std::pair<uint8_t, uint8_t>(uint32_t, uint32_t)>& chroma)
    {
        for (uint32_t y = 0; y < height_; ++y)
            for (uint32_t x = 0; x < width_; ++x)
                Y(x, y) = luma(x, y);
        for (uint32_t y = 0; y < height_; y += 2)
            for (uint32_t x = 0; x < width_; x += 2) {
                const auto vu = chroma(x, y);
                V(x, y) = vu.first;
                *(&V(x, y) + 1) = vu.second;
            }
    }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

private:
    uint32_t width_, height_, stride_;
    HI_U32 bytes_ = 0;
    VB_BLK block_ = VB_INVALID_HANDLE;
    uint8_t* data_ = nullptr;
    Img_Frame frame_;
};

inline std::pair<uint8_t, uint8_t> Neutral(uint32_t, uint32_t)
{
    return {128, 128};
}

// A sharp checkerboard of `cell` pixels, colourful but balanced around grey.
inline void PaintChecker(Frame& f, uint32_t cell, bool inverted = false)
{
    f.Paint([&](uint32_t x, uint32_t y) {
                const bool on = ((x / cell) + (y / cell)) % 2 == 0;
                return static_cast<uint8_t>((on != inverted) ? 220 : 40);
            },
            [&](uint32_t x, uint32_t y) -> std::pair<uint8_t, uint8_t> {
                const uint32_t k = (x / cell + 2 * (y / cell)) % 4;
                return {static_cast<uint8_t>(k < 2 ? 100 : 156), static_cast<uint8_t>(k % 2 ? 100 : 156)};
            });
}

// An enabled rule of a type, everything else zero.
inline _KIV_Rule BaseRule(int id, int type)
{
    _KIV_Rule r;
    std::memset(&r, 0, sizeof r);
    r.s32Enable = 1;
    r.s32RuleId = id;
    r.s32RuleType = type;
    return r;
}

inline _KIV_Rule Tripwire(int id, int16_t x0, int16_t y0, int16_t x1, int16_t y1, int mode, int direction)
{
    _KIV_Rule r = BaseRule(id, KIV_RULE_TRIPWIRE);
    r.unPart.stTripwire.s16StartX = x0;
    r.unPart.stTripwire.s16StartY = y0;
    r.unPart.stTripwire.s16EndX = x1;
    r.unPart.stTripwire.s16EndY = y1;
    r.unPart.stTripwire.s32Mode = mode;
    r.unPart.stTripwire.s32Direction = direction;
    return r;
}

inline _KIV_Rule Area(int id, int bits, std::vector<KIV_Point> points, int duration = 0)
{
    _KIV_Rule r = BaseRule(id, KIV_RULE_AOI);
    r.unPart.stAoi.s32EventBits = bits;
    r.unPart.stAoi.s32Duration = duration;
    r.unPart.stAoi.stPolygon.s32PointNum = static_cast<int32_t>(points.size());
    for (size_t i = 0; i < points.size() && i < KIV_MAX_POLYGON_POINTS; ++i)
        r.unPart.stAoi.stPolygon.astPoint[i] = points[i];
    return r;
}

inline _KIV_Rule Rect(int id, int bits, int16_t l, int16_t t, int16_t r, int16_t b, int duration = 0)
{
    return Area(id, bits, {{l, t}, {r, t}, {r, b}, {l, b}}, duration);
}

inline _KIV_Rule Avd(int id, int bits, int level = 50)
{
    _KIV_Rule r = BaseRule(id, KIV_RULE_AVD);
    r.unPart.stAvd.s32FuncBits = bits;
    KIV_AVD_PARA_S& p = r.unPart.stAvd.stPara;
    p.s32SceneChangeEnable = p.s32ClarityEnable = p.s32ColorCastEnable = 1;
    p.s32SceneChangeLevel = p.s32ClarityLevel = p.s32ColorCastLevel = level;
    return r;
}

// A detection in video pixels with an optional earlier box of its track.
inline PersonResult Person(int id, int x, int y, int w, int h, int ox = 0, int oy = 0, int score = 90)
{
    PersonResult p;
    p.x = x;
    p.y = y;
    p.w = w;
    p.h = h;
    p.score = score;
    p.track_id = id;
    if (id != 0) {
        p.old_box.x = ox;
        p.old_box.y = oy;
        p.old_box.w = w;
        p.old_box.h = h;
    }
    return p;
}

struct Events {
    int rc = 0;
    std::vector<_KIV_Event> list;
};

inline Events GetEvents(void* handle, _KIV_EventFilter_Config filter = {})
{
    Events e;
    e.list.resize(KIV_MAX_EVENTS);
    int count = -1;
    e.rc = KIV_GetEvent_EXT(handle, &count, e.list.data(), &filter);
    e.list.resize(count < 0 ? 0 : static_cast<size_t>(count));
    return e;
}

inline int32_t RulePartWord(const _KIV_Event& e, size_t offset)
{
    int32_t v;
    std::memcpy(&v, e.au8RulePart + offset, sizeof v);
    return v;
}

// Pools for frames up to 1920x1088 and for the scaled images, then checks
// that every block, mapping, job and media block came back.
class KivTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vb_vgs_testing::Reset();
        ive_testing::Reset();
        mpp_testing::ResetMmzStats();
        base_blocks_ = mpp_testing::LiveBlockCount();
        live_maps_ = mpp_testing::LiveMapCount();
        ASSERT_EQ(pools_.Start({{1920 * 1088 * 3 / 2, 4}, {736 * 736 * 3 / 2, 8}}), HI_SUCCESS);
        live_blocks_ = mpp_testing::LiveBlockCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(vb_vgs_testing::TakenBlockCount(), 0u);
        EXPECT_EQ(vb_vgs_testing::OpenJobCount(), 0u);
        EXPECT_EQ(mpp_testing::LiveBlockCount(), live_blocks_) << mpp_testing::LeakReport();
        EXPECT_EQ(pools_.Stop(), HI_SUCCESS);
        EXPECT_EQ(mpp_testing::LiveMapCount(), live_maps_);
        EXPECT_EQ(mpp_testing::LiveBlockCount(), base_blocks_) << mpp_testing::LeakReport();
        EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
        vb_vgs_testing::Reset();
        ive_testing::Reset();
        mpp_testing::ResetMmzStats();
    }
    vb_test::CommonPools pools_;
    size_t base_blocks_ = 0; // before the pools
    size_t live_blocks_ = 0; // with the pools
    size_t live_maps_ = 0;
};

// A handle released at the end of the scope.
struct Handle {
    void* h;
    Handle(int w = 352, int hh = 288) : h(KIV_Create(w, hh, w)) { EXPECT_NE(h, nullptr); }
    ~Handle() { KIV_Destory(h); }
    operator void*() const { return h; }
};

} // namespace kiv_test

#endif // KIV_FIXTURE_H
