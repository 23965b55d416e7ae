// Video buffer pools and the scaling engine: block bookkeeping, the scaling
// against OpenCV's bilinear resize, job life cycle and fault hooks.

#include "mpi_sys.h"
#include "mpi_vb.h"
#include "mpi_vgs.h"
#include "mpp_testing.h"
#include "vb_pools.h"
#include "vb_vgs_testing.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace {

using vb_vgs_testing::Op;

// Each test starts from cleared hook state and MMZ statistics. The test body's locals, including
// every Frame, are destroyed before TearDown runs, so TearDown sees all blocks, jobs and maps as
// given back.
class VbVgsTest : public ::testing::Test {
protected:
    // The live-block count is read after the reset, so TearDown can compare against it and report
    // any block a test left allocated.
    void SetUp() override
    {
        vb_vgs_testing::Reset();
        mpp_testing::ResetMmzStats();
        live_blocks_ = mpp_testing::LiveBlockCount();
    }
    void TearDown() override
    {
        // Stop runs first, so the pools are gone before the live-block count is compared with the
        // count taken in SetUp.
        EXPECT_EQ(common_.Stop(), HI_SUCCESS) << "every common block given back";
        EXPECT_EQ(vb_vgs_testing::TakenBlockCount(), 0u);
        EXPECT_EQ(vb_vgs_testing::OpenJobCount(), 0u);
        EXPECT_EQ(mpp_testing::LiveMapCount(), 0u);
        EXPECT_EQ(mpp_testing::LiveBlockCount(), live_blocks_) << mpp_testing::LeakReport();
        EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
        vb_vgs_testing::Reset();
    }
    // Each pair is a block size and a block count. For example, {1000, 2} makes two 1000-byte
    // blocks.
    void Pools(std::initializer_list<std::pair<HI_U64, HI_U32>> pools)
    {
        ASSERT_EQ(common_.Start(pools), HI_SUCCESS);
    }
    vb_test::CommonPools common_;
    size_t live_blocks_ = 0;
};

// Pools are 100000 bytes × 1 block and 1000 bytes × 2 blocks. The first two 900-byte requests take
// both small blocks, and the third has to fall back to the large pool. After that, every request
// fails because all three blocks are taken.
TEST_F(VbVgsTest, BlocksComeFromTheSmallestPoolThatFitsAndResolveByAddress)
{
    Pools({{100000, 1}, {1000, 2}});
    const VB_BLK a = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 900, nullptr);
    const VB_BLK b = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 900, nullptr);
    const VB_BLK c = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 900, nullptr);
    ASSERT_NE(a, VB_INVALID_HANDLE);
    ASSERT_NE(b, VB_INVALID_HANDLE);
    ASSERT_NE(c, VB_INVALID_HANDLE);
    const VB_POOL small = HI_MPI_VB_Handle2PoolId(a);
    EXPECT_NE(small, VB_INVALID_POOLID);
    EXPECT_EQ(HI_MPI_VB_Handle2PoolId(b), small);
    EXPECT_NE(HI_MPI_VB_Handle2PoolId(c), small) << "the small pool is used up";
    // Address c + 99999 resolves to c only if c's block spans 100000 bytes, which shows c came
    // from the large pool.
    EXPECT_EQ(HI_MPI_VB_PhysAddr2Handle(HI_MPI_VB_Handle2PhysAddr(c) + 99999), c) << "c is a large block";
    EXPECT_EQ(HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 10, nullptr), VB_INVALID_HANDLE) << "every block is taken";
    EXPECT_EQ(HI_MPI_VB_GetBlock(small, 1001, nullptr), VB_INVALID_HANDLE) << "too large for the pool";
    EXPECT_EQ(vb_vgs_testing::TakenBlockCount(), 3u);

    const HI_U64 phys = HI_MPI_VB_Handle2PhysAddr(b);
    ASSERT_NE(phys, 0u);
    EXPECT_EQ(HI_MPI_VB_PhysAddr2Handle(phys), b);
    // Both the first and the last byte of a 1000-byte block resolve to that block. An address in
    // no pool resolves to the invalid handle.
    EXPECT_EQ(HI_MPI_VB_PhysAddr2Handle(phys + 999), b) << "an address inside the block";
    EXPECT_EQ(HI_MPI_VB_PhysAddr2Handle(0x1234), VB_INVALID_HANDLE);
    // The map must be undone before TearDown, which expects no live maps.
    void* mapped = HI_MPI_SYS_Mmap(phys, 1000);
    ASSERT_NE(mapped, nullptr) << "a block is media memory";
    std::memset(mapped, 7, 1000);
    EXPECT_EQ(HI_MPI_SYS_Munmap(mapped, 1000), HI_SUCCESS);

    EXPECT_EQ(HI_MPI_VB_Exit(), HI_ERR_VB_BUSY) << "the system runs";
    HI_MPI_SYS_Exit();
    // Even after the system exits, the pools stay until all three blocks are released.
    EXPECT_EQ(HI_MPI_VB_Exit(), HI_ERR_VB_BUSY) << "a taken block keeps its pool";
    for (VB_BLK blk : {a, b, c})
        EXPECT_EQ(HI_MPI_VB_ReleaseBlock(blk), HI_SUCCESS);
    // The handle is still known to the pool but is no longer taken, which gives NOT_PERM. An
    // unknown handle gives ILLEGAL_PARAM instead.
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(a), HI_ERR_VB_NOT_PERM) << "released twice";
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(0xDEADBEEF), HI_ERR_VB_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_VB_Handle2PhysAddr(0xDEADBEEF), 0u);
    EXPECT_EQ(HI_MPI_VB_Handle2PoolId(VB_INVALID_HANDLE), VB_INVALID_POOLID);
    EXPECT_EQ(HI_MPI_VB_DestroyPool(0xFFFF), HI_ERR_VB_UNEXIST);
}

// Pools is not called here, so Stop in TearDown has no pools to give back.
TEST_F(VbVgsTest, PoolCreationRefusesBadConfigurationsAndLeaksNothingWhenMemoryRunsOut)
{
    VB_POOL_CONFIG_S cfg{};
    EXPECT_EQ(HI_MPI_VB_CreatePool(nullptr), VB_INVALID_POOLID);
    cfg.u64BlkSize = 0;
    cfg.u32BlkCnt = 1;
    EXPECT_EQ(HI_MPI_VB_CreatePool(&cfg), VB_INVALID_POOLID);
    cfg.u64BlkSize = 64;
    cfg.u32BlkCnt = 0;
    EXPECT_EQ(HI_MPI_VB_CreatePool(&cfg), VB_INVALID_POOLID);
    cfg.u32BlkCnt = 3;
    // The third MMZ allocation fails, so creating a three-block pool fails after two blocks
    // already exist.
    mpp_testing::FailNthMmzAlloc(3, HI_ERR_SYS_NOMEM);
    EXPECT_EQ(HI_MPI_VB_CreatePool(&cfg), VB_INVALID_POOLID);
    EXPECT_EQ(mpp_testing::LiveBlockCount(), live_blocks_) << "the two blocks made are given back";
}

// A YVU 4:2:0 frame in a video buffer block.
struct Frame {
    VB_BLK block = VB_INVALID_HANDLE;
    VIDEO_FRAME_INFO_S info{};
    uint8_t* luma = nullptr;
    uint8_t* chroma = nullptr;
    HI_U32 bytes = 0;

    // Luma rows come first, then (h+1)/2 rows of interleaved VU pairs, all at the same stride. For
    // example, 1920x1080 at stride 1920 needs 1920*1080 + 1920*540 = 3110400 bytes.
    Frame(uint32_t w, uint32_t h, uint32_t stride)
    {
        const uint32_t ch = (h + 1) / 2;
        bytes = stride * h + stride * ch;
        // The request names no pool, so the block comes from the smallest pool that fits.
        block = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, bytes, nullptr);
        EXPECT_NE(block, VB_INVALID_HANDLE);
        const HI_U64 phys = HI_MPI_VB_Handle2PhysAddr(block);
        luma = static_cast<uint8_t*>(HI_MPI_SYS_Mmap(phys, bytes));
        chroma = luma + static_cast<size_t>(stride) * h;
        VIDEO_FRAME_S& f = info.stVFrame;
        f.u32Width = w;
        f.u32Height = h;
        f.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        f.u32Stride[0] = f.u32Stride[1] = f.u32Stride[2] = stride;
        f.u64PhyAddr[0] = phys;
        // Planes 1 and 2 both point at the single interleaved chroma plane, which starts stride*h
        // bytes into the block.
        f.u64PhyAddr[1] = f.u64PhyAddr[2] = phys + static_cast<HI_U64>(stride) * h;
        info.u32PoolId = HI_MPI_VB_Handle2PoolId(block);
    }
    // The map is undone before the block is released.
    ~Frame()
    {
        HI_MPI_SYS_Munmap(luma, bytes);
        HI_MPI_VB_ReleaseBlock(block);
    }
    // The Mat wraps the mapped block without owning it, so writes through it change the frame that
    // the engine reads.
    cv::Mat Luma() const
    {
        return cv::Mat(static_cast<int>(info.stVFrame.u32Height), static_cast<int>(info.stVFrame.u32Width), CV_8UC1,
                       luma, info.stVFrame.u32Stride[0]);
    }
    // Each two-channel element is one VU pair, so the Mat has (w+1)/2 columns at the same byte
    // stride as luma.
    cv::Mat Chroma() const
    {
        return cv::Mat(static_cast<int>((info.stVFrame.u32Height + 1) / 2),
                       static_cast<int>((info.stVFrame.u32Width + 1) / 2), CV_8UC2, chroma, info.stVFrame.u32Stride[1]);
    }
};

// Builds a job with a single scale task. If adding or ending fails, the job is cancelled so none
// stays open for TearDown. A failed BeginJob returns at once because there is no job to cancel.
HI_S32 Scale(const Frame& in, const Frame& out)
{
    VGS_TASK_ATTR_S task{};
    task.stImgIn = in.info;
    task.stImgOut = out.info;
    VGS_HANDLE job = 0;
    if (HI_S32 r = HI_MPI_VGS_BeginJob(&job))
        return r;
    HI_S32 r = HI_MPI_VGS_AddScaleTask(job, &task, VGS_SCLCOEF_NORMAL);
    if (r == HI_SUCCESS)
        r = HI_MPI_VGS_EndJob(job);
    if (r != HI_SUCCESS)
        HI_MPI_VGS_CancelJob(job);
    return r;
}

TEST_F(VbVgsTest, ScalingMatchesOpenCvBilinearOnBothPlanes)
{
    cv::setNumThreads(1); // the reference on this thread: its pool is not built for the thread checker
    // Each case takes one block per frame. For example, 640x360 → 736x416 uses both small blocks,
    // and the 736x416 output (459264 bytes) fills one exactly.
    Pools({{1920 * 1088 * 3 / 2, 2}, {736 * 416 * 3 / 2, 2}});
    struct Case {
        uint32_t sw, sh, ss, dw, dh, ds;
    } const cases[] = {
        {1920, 1080, 1920, 352, 288, 352}, // down, unequal ratios
        {640, 360, 640, 736, 416, 736},    // up
        {100, 50, 128, 100, 50, 112},      // same size, different strides
        {354, 290, 368, 178, 146, 192},
    };
    // A fixed seed makes the content, and so any failure, reproducible.
    std::mt19937 rng(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
        Frame src(c.sw, c.sh, c.ss), dst(c.dw, c.dh, c.ds);
        // Smooth content plus noise: bilinear sampling shows its phase on both.
        cv::Mat luma = src.Luma(), chroma = src.Chroma();
        // This is a horizontal ramp plus noise from 0 to 31. Sums above 255 wrap through & 0xFF,
        // for example 254 + 31 becomes 29.
        for (int y = 0; y < luma.rows; ++y)
            for (int x = 0; x < luma.cols; ++x)
                luma.at<uint8_t>(y, x) = static_cast<uint8_t>((x * 255 / luma.cols + (rng() % 32)) & 0xFF);
        // The first byte of each pair ramps down the rows and the second byte is random.
        for (int y = 0; y < chroma.rows; ++y)
            for (int x = 0; x < chroma.cols; ++x)
                chroma.at<cv::Vec2b>(y, x) = cv::Vec2b(static_cast<uint8_t>(y * 255 / chroma.rows),
                                                       static_cast<uint8_t>(rng() % 256));
        ASSERT_EQ(Scale(src, dst), HI_SUCCESS);
        cv::Mat want_luma, want_chroma;
        cv::resize(src.Luma(), want_luma, cv::Size(static_cast<int>(c.dw), static_cast<int>(c.dh)), 0, 0,
                   cv::INTER_LINEAR);
        // The reference chroma is resized to the output's chroma size, with both channels scaled
        // independently.
        cv::resize(src.Chroma(), want_chroma, dst.Chroma().size(), 0, 0, cv::INTER_LINEAR);
        // NORM_INF is the largest absolute difference of any sample, so each sample may be off by
        // at most 1.
        EXPECT_LE(cv::norm(want_luma, dst.Luma(), cv::NORM_INF), 1.0);
        EXPECT_LE(cv::norm(want_chroma, dst.Chroma(), cv::NORM_INF), 1.0);
    }
}

// The crop offsets count the rows and columns cut at each edge: the input's
// picture is scaled onto the output's picture, and nothing outside the
// output's picture is written.
TEST_F(VbVgsTest, CropOffsetsChooseThePicturesOfBothFrames)
{
    // One 7680-byte block fits the source (64 × 72 = 4608 bytes) and another fits the output at
    // stride 80 (80 × 72 = 5760 bytes).
    Pools({{64 * 80 * 3 / 2, 2}});
    Frame src(64, 48, 64), dst(64, 48, 80);
    cv::setRNGSeed(7);
    cv::randu(src.Luma(), 0, 256);
    cv::randu(src.Chroma(), 0, 256);
    VIDEO_FRAME_S& in = src.info.stVFrame;
    in.s16OffsetLeft = 6;
    in.s16OffsetRight = 10;
    in.s16OffsetTop = 4;
    in.s16OffsetBottom = 8;
    // The input picture is 64-6-10 = 48 by 48-4-8 = 36 at (6,4). Chroma halves every number.
    const cv::Rect luma_in(6, 4, 48, 36), chroma_in(3, 2, 24, 18);
    const struct {
        int16_t left, right, top, bottom;
        double tolerance;
    } outs[] = {
        {0, 16, 0, 12, 0}, // the input's picture size: a copy
        {8, 8, 6, 6, 0},   // the same size, inside the output
        {2, 38, 2, 28, 1}, // 24 x 18: scaled down
    };
    for (const auto& o : outs) {
        SCOPED_TRACE(testing::Message() << o.left << "," << o.right << "," << o.top << "," << o.bottom);
        // Filling the output with 0xEE makes any write outside the picture detectable.
        dst.Luma().setTo(0xEE);
        dst.Chroma().setTo(cv::Scalar(0xEE, 0xEE));
        VIDEO_FRAME_S& out = dst.info.stVFrame;
        out.s16OffsetLeft = o.left;
        out.s16OffsetRight = o.right;
        out.s16OffsetTop = o.top;
        out.s16OffsetBottom = o.bottom;
        ASSERT_EQ(Scale(src, dst), HI_SUCCESS);
        const cv::Rect luma_out(o.left, o.top, 64 - o.left - o.right, 48 - o.top - o.bottom);
        // In the third case, luma (2,2,24,18) gives chroma (1,1,12,9).
        const cv::Rect chroma_out(luma_out.x / 2, luma_out.y / 2, luma_out.width / 2, luma_out.height / 2);
        cv::Mat want_luma, want_chroma;
        cv::resize(src.Luma()(luma_in), want_luma, luma_out.size(), 0, 0, cv::INTER_LINEAR);
        cv::resize(src.Chroma()(chroma_in), want_chroma, chroma_out.size(), 0, 0, cv::INTER_LINEAR);
        EXPECT_LE(cv::norm(want_luma, dst.Luma()(luma_out), cv::NORM_INF), o.tolerance);
        EXPECT_LE(cv::norm(want_chroma, dst.Chroma()(chroma_out), cv::NORM_INF), o.tolerance);
        // Painting the picture area back to 0xEE leaves only the bytes written outside it, which
        // must be none.
        cv::Mat luma = dst.Luma().clone(), chroma = dst.Chroma().clone();
        luma(luma_out).setTo(0xEE);
        chroma(chroma_out).setTo(cv::Scalar(0xEE, 0xEE));
        EXPECT_EQ(cv::countNonZero(luma != 0xEE), 0) << "luma written outside the output's picture";
        // reshape(1) turns the two-channel mask into a single-channel one, which countNonZero
        // accepts.
        EXPECT_EQ(cv::countNonZero(chroma.reshape(1) != 0xEE), 0) << "chroma written outside the output's picture";
    }

    // Offsets that split a chroma sample, point outside, or leave no picture.
    for (const auto& bad : {std::array<int16_t, 4>{5, 0, 0, 0}, std::array<int16_t, 4>{0, 0, 0, 3},
                            std::array<int16_t, 4>{-2, 0, 0, 0}, std::array<int16_t, 4>{0, 0, 24, 24},
                            std::array<int16_t, 4>{40, 40, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << bad[0] << "," << bad[1] << "," << bad[2] << "," << bad[3]);
        Frame& f = src;
        // The good crop is restored after each bad one, so each iteration bends only its own
        // offsets.
        const VIDEO_FRAME_S keep = f.info.stVFrame;
        f.info.stVFrame.s16OffsetLeft = bad[0];
        f.info.stVFrame.s16OffsetRight = bad[1];
        f.info.stVFrame.s16OffsetTop = bad[2];
        f.info.stVFrame.s16OffsetBottom = bad[3];
        EXPECT_EQ(Scale(src, dst), HI_ERR_VGS_ILLEGAL_PARAM);
        f.info.stVFrame = keep;
    }
}

// The 64x64 input exactly fills a 6144-byte block, and the 32x32 output takes the second block.
TEST_F(VbVgsTest, JobsFollowTheirLifeCycle)
{
    Pools({{64 * 64 * 3 / 2, 2}});
    Frame a(64, 64, 64), b(32, 32, 32);
    VGS_TASK_ATTR_S task{};
    task.stImgIn = a.info;
    task.stImgOut = b.info;
    VGS_HANDLE job = 0;
    EXPECT_EQ(HI_MPI_VGS_BeginJob(nullptr), HI_ERR_VGS_NULL_PTR);
    ASSERT_EQ(HI_MPI_VGS_BeginJob(&job), HI_SUCCESS);
    // The refused job stays open, so the CancelJob below succeeds. A second cancel then finds no
    // job.
    EXPECT_EQ(HI_MPI_VGS_EndJob(job), HI_ERR_VGS_NOT_PERM) << "a job without tasks";
    EXPECT_EQ(HI_MPI_VGS_AddScaleTask(job, nullptr, VGS_SCLCOEF_NORMAL), HI_ERR_VGS_NULL_PTR);
    EXPECT_EQ(HI_MPI_VGS_AddScaleTask(job, &task, VGS_SCLCOEF_BUTT), HI_ERR_VGS_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_VGS_AddScaleTask(job + 1000, &task, VGS_SCLCOEF_NORMAL), HI_ERR_VGS_UNEXIST);
    EXPECT_EQ(HI_MPI_VGS_CancelJob(job), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_VGS_CancelJob(job), HI_ERR_VGS_UNEXIST);

    // Frames the engine cannot take: wrong format, short stride, 1 pixel, outside media memory.
    auto refused = [&](auto change) {
        VGS_TASK_ATTR_S bad = task;
        change(bad.stImgIn.stVFrame);
        VGS_HANDLE j = 0;
        EXPECT_EQ(HI_MPI_VGS_BeginJob(&j), HI_SUCCESS);
        const HI_S32 add = HI_MPI_VGS_AddScaleTask(j, &bad, VGS_SCLCOEF_NORMAL);
        const HI_S32 end = add == HI_SUCCESS ? HI_MPI_VGS_EndJob(j) : add;
        if (end != HI_SUCCESS)
            HI_MPI_VGS_CancelJob(j);
        return end;
    };
    EXPECT_EQ(refused([](VIDEO_FRAME_S& f) { f.enPixelFormat = static_cast<PIXEL_FORMAT_E>(27); }),
              HI_ERR_VGS_ILLEGAL_PARAM);
    // A stride of 32 is shorter than the 64-pixel width.
    EXPECT_EQ(refused([](VIDEO_FRAME_S& f) { f.u32Stride[0] = 32; }), HI_ERR_VGS_ILLEGAL_PARAM);
    EXPECT_EQ(refused([](VIDEO_FRAME_S& f) { f.u32Width = 1; }), HI_ERR_VGS_ILLEGAL_PARAM);
    EXPECT_EQ(refused([](VIDEO_FRAME_S& f) { f.u64PhyAddr[0] = 0x100; }), HI_ERR_VGS_ILLEGAL_PARAM);
    // A height of 200 at stride 64 needs 64 × 300 = 19200 bytes, more than the 6144-byte block.
    EXPECT_EQ(refused([](VIDEO_FRAME_S& f) { f.u32Height = 200; }), HI_ERR_VGS_ILLEGAL_PARAM)
        << "rows past the frame's block";
}

// The counts show that FailNth counts calls from when it is set. In each case, the second Scale
// fails with the chosen code while the ones before and after succeed.
TEST_F(VbVgsTest, FaultHooksFailTheChosenCallOnly)
{
    Pools({{64 * 64 * 3 / 2, 2}});
    Frame a(64, 64, 64), b(32, 32, 32);
    const struct {
        Op op;
        HI_S32 code;
    } cases[] = {{Op::BeginJob, HI_ERR_VGS_NOBUF}, {Op::AddScaleTask, HI_ERR_VGS_ILLEGAL_PARAM},
                 {Op::EndJob, HI_ERR_VGS_NOT_PERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        vb_vgs_testing::FailNth(c.op, 2, c.code);
        EXPECT_EQ(Scale(a, b), HI_SUCCESS);
        EXPECT_EQ(Scale(a, b), c.code);
        EXPECT_EQ(Scale(a, b), HI_SUCCESS);
    }
    // The count is three cases times three Scale calls, and the failed BeginJob counts too.
    EXPECT_EQ(vb_vgs_testing::CallCount(Op::BeginJob), 9u);
    ASSERT_EQ(HI_MPI_VB_ReleaseBlock(b.block), HI_SUCCESS);
    // The next GetBlock fails even though b's released block is free. The one after that succeeds,
    // and b.block takes it so the Frame destructor releases it.
    vb_vgs_testing::FailNth(Op::GetBlock, 1, 0);
    EXPECT_EQ(HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 16, nullptr), VB_INVALID_HANDLE) << "a block is free";
    b.block = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, 16, nullptr);
    EXPECT_NE(b.block, VB_INVALID_HANDLE);
    vb_vgs_testing::FailNth(Op::PhysAddr2Handle, 1, 0);
    // The hook fails only the first lookup; the same address resolves on the next call.
    EXPECT_EQ(HI_MPI_VB_PhysAddr2Handle(a.info.stVFrame.u64PhyAddr[0]), VB_INVALID_HANDLE);
    EXPECT_EQ(HI_MPI_VB_PhysAddr2Handle(a.info.stVFrame.u64PhyAddr[0]), a.block);
}

} // namespace
