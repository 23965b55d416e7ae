// The detector's frame tools: IVE images without block names, the picture
// buffer size, the luma painters, frame scaling and the scene change.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "frame_tools.h"
#include "hi_errno.h"
#include "ive_image.h"
#include "ive_testing.h"
#include "mmz_frame.h"
#include "mpi_vb.h"
#include "mpp_testing.h"
#include "vb_pools.h"
#include "vb_vgs_testing.h"

namespace {

// Block counts are sampled only after the fakes are reset, so blocks that exist before a test are
// not taken for leaks. TearDown then requires every block, mapping, pool block and scale job to be
// given back with no bad free, and it disarms faults so none carries into the next test.
class FrameToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mpp_testing::ResetMmzStats();
        ive_testing::Reset();
        vb_vgs_testing::Reset();
        base_blocks_ = mpp_testing::LiveBlockCount();
    }
    void TearDown() override
    {
        // Stopping the pools first gives back the blocks MakePool put into them, which would
        // otherwise still count as live in the comparison below.
        EXPECT_EQ(pools_.Stop(), HI_SUCCESS);
        EXPECT_EQ(mpp_testing::LiveBlockCount(), base_blocks_) << mpp_testing::LeakReport();
        EXPECT_EQ(mpp_testing::LiveMapCount(), 0u);
        EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
        EXPECT_EQ(vb_vgs_testing::TakenBlockCount(), 0u);
        EXPECT_EQ(vb_vgs_testing::OpenJobCount(), 0u);
        mpp_testing::FailNthMmzAlloc(0, 0);
        ive_testing::Reset();
        vb_vgs_testing::Reset();
    }
    // A common pool whose blocks hold a scaled picture of width x height.
    void MakePool(unsigned width, unsigned height, unsigned blocks = 2)
    {
        // For 32 x 16 each block is 32 * 16 * 3 / 2 = 768 bytes, room for the scaled copy that
        // frame_resize_to_yuv takes as a video-buffer block.
        ASSERT_EQ(pools_.Start({{GetPicBufferSize(width, height, PIXEL_FORMAT_YVU_SEMIPLANAR_420, 32), blocks}}),
                  HI_SUCCESS);
    }

    size_t base_blocks_ = 0;
    vb_test::CommonPools pools_;
};

// Left half dark, right half bright.
uint8_t LeftRight(unsigned x, unsigned, unsigned width)
{
    // The split follows the width, not the stride: for width 64, columns 0..31 give 50 and columns
    // 32 onward, padding included, give 200.
    return x < width / 2 ? 50 : 200;
}

// The scaling source of the resize tests: halves of 50 and 200, chroma V 90, U 160.
void FillLeftRight(MmzFrame& f)
{
    ASSERT_NE(f.luma, nullptr);
    f.Fill([&](unsigned x, unsigned) { return LeftRight(x, 0, f.frame.u32Width); }, 90, 160);
}

// Width 100 rounds up to stride 112, so one 10-row plane is 1120 bytes. 4:2:0 adds half a plane
// (1680), 4:2:2 a whole one (2240) and three-plane RGB two more (3360), with plane 1 starting
// right after plane 0.
TEST_F(FrameToolsTest, CreateImageServesYuv422AndAllocatesWithoutName)
{
    const struct {
        IVE_IMAGE_TYPE_E type;
        uint32_t bytes;  // for 100 x 10, stride 112
        int64_t plane1;  // offset of plane 1, -1 when unset
    } cases[] = {
        {IVE_IMAGE_TYPE_U8C1, 1120, -1},
        {IVE_IMAGE_TYPE_YUV420SP, 1680, 1120},
        {IVE_IMAGE_TYPE_YUV422SP, 2240, 1120},
        {IVE_IMAGE_TYPE_U8C3_PLANAR, 3360, 1120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        hiIVE_IMAGE_S img{};
        ASSERT_EQ(COMM_IVE_CreateImage(&img, c.type, 100, 10), 0);
        const auto blocks = mpp_testing::LiveBlocks();
        ASSERT_FALSE(blocks.empty());
        EXPECT_EQ(blocks.back().size, c.bytes);
        EXPECT_EQ(blocks.back().name, "");
        EXPECT_EQ(img.au32Stride[0], 112u);
        EXPECT_EQ(img.au64PhyAddr[1], c.plane1 < 0 ? 0u : img.au64PhyAddr[0] + c.plane1);
        EXPECT_EQ(img.au32Stride[1], c.plane1 < 0 ? 0u : 112u);
        ZvIveFreeImage(&img);
    }
    for (IVE_IMAGE_TYPE_E t : {IVE_IMAGE_TYPE_YUV420P, IVE_IMAGE_TYPE_YUV422P, IVE_IMAGE_TYPE_S8C2_PACKAGE}) {
        hiIVE_IMAGE_S img{};
        EXPECT_EQ(COMM_IVE_CreateImage(&img, t, 100, 10), -1) << t;
        EXPECT_EQ(img.au64PhyAddr[0], 0u);
    }
    EXPECT_EQ(COMM_IVE_CreateImage(nullptr, IVE_IMAGE_TYPE_U8C1, 4, 4), -1);

    hiIVE_MEM_INFO_S mem{};
    ASSERT_EQ(COMM_IVE_CreateMemInfo(&mem, 32), 0);
    EXPECT_EQ(mpp_testing::LiveBlocks().back().size, 32u);
    EXPECT_EQ(mpp_testing::LiveBlocks().back().name, "");
    ZvIveFreeMemInfo(&mem);
    mpp_testing::FailNthMmzAlloc(1, 0x12345);
    EXPECT_EQ(COMM_IVE_CreateMemInfo(&mem, 32), -1) << "whatever the platform's code";
    EXPECT_EQ(COMM_IVE_CreateMemInfo(nullptr, 32), -1);
}

// Width rounds up to the alignment (0 meaning 16) and height up to even, then the product is
// multiplied by 3 / 2. For example, 100 x 11 at 16 gives 112 * 12 * 3 / 2 = 2016, 33 x 2 at 32
// gives 64 * 2 * 3 / 2 = 192, and 65536 squared gives 6442450944, which does not fit in 32 bits.
TEST(PicBufferSize, RoundsRowsAndHeight)
{
    const struct {
        HI_U32 w, h, align;
        HI_U64 bytes;
    } cases[] = {
        {1920, 1080, 32, 1920ull * 1080 * 3 / 2},
        {100, 11, 16, 112ull * 12 * 3 / 2},
        {100, 11, 0, 112ull * 12 * 3 / 2}, // 16 by default
        {33, 2, 32, 64ull * 2 * 3 / 2},
        {65536, 65536, 64, 65536ull * 65536 * 3 / 2}, // beyond 32 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetPicBufferSize(c.w, c.h, PIXEL_FORMAT_YVU_SEMIPLANAR_420, c.align), c.bytes) << c.w << "x" << c.h;
    EXPECT_EQ(GetPicBufferSize(64, 64, PIXEL_FORMAT_E(27), 16), 0u) << "a format without a rule";
}

// The stride is 80 for 64 columns, so check also proves that the 16 padding columns keep 200 and
// the chroma still alternates V 90, U 160: the painters write luma inside the width only.
TEST_F(FrameToolsTest, LumaPaintersStayInsideThePlane)
{
    MmzFrame f(64, 32, 80);
    ASSERT_NE(f.luma, nullptr);
    std::set<std::pair<unsigned, unsigned>> zero;
    auto check = [&](const char* what) {
        SCOPED_TRACE(what);
        for (unsigned y = 0; y < 32; ++y)
            for (unsigned x = 0; x < 80; ++x)
                ASSERT_EQ(f.Y(x, y), zero.count({x, y}) ? 0 : 200) << x << "," << y;
        for (unsigned i = 0; i < 80 * 16; ++i)
            ASSERT_EQ(f.chroma[i], i % 2 ? 160 : 90) << "chroma " << i;
    };
    f.Fill([](unsigned, unsigned) { return uint8_t(200); }, 90, 160);

    const struct {
        int x, y, w, h;
    } rects[] = {{-2, -2, 5, 5}, {60, 30, 10, 10}, {10, 4, 3, 2}, {100, 5, 4, 4}, {5, -10, 4, 4}, {7, 7, 0, 5},
                 {-2147483647, 8, 2147483647, 1}};
    for (const auto& r : rects) {
        ASSERT_EQ(BlankLumaRect(&f.frame, r.x, r.y, r.w, r.h), 0);
        // Expected pixels are each rectangle clipped to 64 x 32, computed in 64 bits so x + w
        // cannot overflow. {-2, -2, 5, 5} blanks rows and columns 0..2, while the rectangles
        // wholly outside, the zero width and the last one, which ends at x 0, blank nothing.
        for (int64_t y = std::max(r.y, 0); y < std::min<int64_t>(int64_t(r.y) + r.h, 32); ++y)
            for (int64_t x = std::max(r.x, 0); x < std::min<int64_t>(int64_t(r.x) + r.w, 64); ++x)
                zero.insert({unsigned(x), unsigned(y)});
    }
    check("rectangles, clipped to the 64 columns and 32 rows");

    FaceResult face{};
    // Each landmark blanks its 3 x 3 square clipped to the plane: (0, 0) and (63, 31) leave 2 x 2
    // corners, and (-5, 40) blanks nothing.
    const int marks[5][2] = {{20, 10}, {30, 10}, {0, 0}, {63, 31}, {-5, 40}};
    std::memcpy(face.landmarks, marks, sizeof marks);
    ASSERT_EQ(BlankLandmarks(&f.frame, {face}), 0);
    for (const auto& m : marks)
        for (int y = m[1] - 1; y <= m[1] + 1; ++y)
            for (int x = m[0] - 1; x <= m[0] + 1; ++x)
                if (x >= 0 && x < 64 && y >= 0 && y < 32)
                    zero.insert({unsigned(x), unsigned(y)});
    check("3x3 squares on the landmarks");

    Img_Frame bad = f.frame;
    bad.u32Stride[0] = 63; // rows would overlap
    EXPECT_EQ(BlankLumaRect(&bad, 0, 0, 4, 4), -1);
    bad = f.frame;
    bad.u64PhyAddr[0] = 0x10; // not media memory
    EXPECT_EQ(BlankLandmarks(&bad, {face}), -1);
    EXPECT_EQ(BlankLumaRect(nullptr, 0, 0, 4, 4), -1);
    check("refused frames are not written");
}

// The left half of the 64 x 32 source lands in about columns 0..14 of the 30-wide picture. Scaling
// blends columns 12..17 around the edge, so only 0..11 and 18..29 are checked.
TEST_F(FrameToolsTest, ResizeScalesBothPlanesIntoThePicture)
{
    MakePool(32, 16);
    MmzFrame f(64, 32, 64);
    FillLeftRight(f);
    hiIVE_IMAGE_S pic{};
    ASSERT_EQ(COMM_IVE_CreateImage(&pic, IVE_IMAGE_TYPE_YUV420SP, 30, 16), 0); // stride 32
    ASSERT_EQ(frame_resize_to_yuv(&f.frame, &pic), 0);
    const uint8_t* y = reinterpret_cast<uint8_t*>(uintptr_t(pic.au64VirAddr[0]));
    const uint8_t* vu = reinterpret_cast<uint8_t*>(uintptr_t(pic.au64VirAddr[1]));
    for (unsigned row = 0; row < 16; ++row) {
        for (unsigned x = 0; x < 12; ++x)
            ASSERT_NEAR(y[row * 32 + x], 50, 2) << x << "," << row;
        for (unsigned x = 18; x < 30; ++x)
            ASSERT_NEAR(y[row * 32 + x], 200, 2) << x << "," << row;
    }
    for (unsigned row = 0; row < 8; ++row)
        for (unsigned x = 0; x < 30; x += 2) {
            ASSERT_NEAR(vu[row * 32 + x], 90, 1);
            ASSERT_NEAR(vu[row * 32 + x + 1], 160, 1);
        }
    ZvIveFreeImage(&pic);
}

// A fault before the copy leaves the 7s in the picture, but after a failed or slow query the copy
// may already be done, so those cases do not check it. Either way the block, the scale job and the
// mapping must be given back, and a query that answers not finished three times is waited out.
TEST_F(FrameToolsTest, ResizeFailuresGiveBackBlockMapAndJob)
{
    MakePool(32, 16);
    MmzFrame f(64, 32, 64);
    FillLeftRight(f);
    hiIVE_IMAGE_S pic{};
    ASSERT_EQ(COMM_IVE_CreateImage(&pic, IVE_IMAGE_TYPE_YUV420SP, 32, 16), 0);
    uint8_t* y = reinterpret_cast<uint8_t*>(uintptr_t(pic.au64VirAddr[0]));
    using vb_vgs_testing::Op;
    const int kCode = 0xA0128000 | 12;
    const struct {
        const char* name;
        std::function<void()> arm;
        int expected;
        const char* message;
        bool picture_kept;
    } cases[] = {
        {"no block", [] { vb_vgs_testing::FailNth(Op::GetBlock, 1, 0); }, -1, "HI_MPI_VB_GetBlock failed!", true},
        {"begin", [&] { vb_vgs_testing::FailNth(Op::BeginJob, 1, kCode); }, kCode, "HI_MPI_VGS_BeginJob fail,Error",
         true},
        {"add", [&] { vb_vgs_testing::FailNth(Op::AddScaleTask, 1, kCode); }, kCode,
         "HI_MPI_VGS_AddScaleTask failed, Error", true},
        {"end", [&] { vb_vgs_testing::FailNth(Op::EndJob, 1, kCode); }, kCode, "HI_MPI_VGS_EndJob fail,Error", true},
        {"dma", [&] { ive_testing::FailNthCall(1, kCode, "DMA"); }, kCode, "HI_MPI_IVE_DMA fail,Error", true},
        {"query", [&] { ive_testing::FailNthCall(1, kCode, "Query"); }, kCode, "HI_MPI_IVE_Query fail,Error", false},
        {"slow query", [] { ive_testing::QueryNotFinished(3); }, 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(y, 7, 32 * 16);
        c.arm();
        testing::internal::CaptureStdout();
        EXPECT_EQ(frame_resize_to_yuv(&f.frame, &pic), c.expected);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // The tag opens the log exactly when the call failed; on success the expected message is
        // empty, which find always matches.
        EXPECT_EQ(out.find("[frame_resize_to_yuv]-") == 0, c.expected != 0) << out;
        if (c.picture_kept) {
            EXPECT_EQ(y[0], 7);
        }
        if (c.expected == 0) {
            EXPECT_NEAR(y[0], 50, 2);
        }
        EXPECT_EQ(vb_vgs_testing::TakenBlockCount(), 0u);
        EXPECT_EQ(vb_vgs_testing::OpenJobCount(), 0u);
        EXPECT_EQ(mpp_testing::LiveMapCount(), 0u);
        vb_vgs_testing::Reset();
        ive_testing::Reset();
    }
    // CallCount counts only since the last case's Reset, so 0 shows that these refusals came
    // before any block was requested.
    hiIVE_IMAGE_S luma = pic;
    luma.enType = IVE_IMAGE_TYPE_U8C1;
    EXPECT_EQ(frame_resize_to_yuv(&f.frame, &luma), -1) << "only 4:2:0 semi-planar pictures";
    EXPECT_EQ(frame_resize_to_yuv(nullptr, &pic), -1);
    EXPECT_EQ(vb_vgs_testing::CallCount(Op::GetBlock), 0u) << "refused before taking a block";
    ZvIveFreeImage(&pic);
}

// Media-memory blocks of private video-buffer pools.
size_t PoolBlocks()
{
    size_t n = 0;
    for (const mpp_testing::MmzBlock& b : mpp_testing::LiveBlocks())
        n += b.name == "vb_pool" ? 1 : 0;
    return n;
}

// A 32 x 16 Init creates a private pool of 768-byte blocks and gives it back before returning,
// keeping three allocations: the picture, the previous luma and the sums. The second Release must
// free nothing, which TearDown's bad-free count would catch.
TEST_F(FrameToolsTest, SceneChangeSetUpGivesThePoolBackAndFreesOnFailure)
{
    SCENE_CHANGE_CTX_S ctx;
    testing::internal::CaptureStdout();
    ASSERT_EQ(SCENE_CHANGE_Init(&ctx, 32, 16), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Pool]create vb pool "), std::string::npos) << out;
    EXPECT_NE(out.find(", size:768\n"), std::string::npos) << out;
    EXPECT_EQ(ctx.pool, VB_INVALID_POOLID);
    EXPECT_EQ(PoolBlocks(), 0u) << "no pool left behind";
    EXPECT_EQ(mpp_testing::LiveBlockCount(), base_blocks_ + 3);
    EXPECT_EQ(ctx.run_count, 0u);
    SCENE_CHANGE_Release(&ctx);
    SCENE_CHANGE_Release(&ctx);
    EXPECT_EQ(mpp_testing::LiveBlockCount(), base_blocks_);

    const struct {
        unsigned failing_alloc;
        const char* message;
    } cases[] = {
        // The pool takes one allocation per block, then the picture, the previous luma, the sums.
        {1, "HI_MPI_VB_CreatePool failed!"},
        {SCENE_CHANGE_POOL_BLOCKS + 1, "COMM_IVE_CreateImage fail"},
        {SCENE_CHANGE_POOL_BLOCKS + 2, "COMM_IVE_CreateImage fail"},
        {SCENE_CHANGE_POOL_BLOCKS + 3, "COMM_IVE_CreateMemInfo fail"},
    };
    // Each failure must unwind everything Init took so far, the pool included, and leave a context
    // that Release accepts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing_alloc);
        mpp_testing::FailNthMmzAlloc(c.failing_alloc, HI_ERR_SYS_NOMEM);
        testing::internal::CaptureStdout();
        EXPECT_NE(SCENE_CHANGE_Init(&ctx, 32, 16), 0);
        const std::string text = testing::internal::GetCapturedStdout();
        EXPECT_NE(text.find(std::string("[SCENE_CHANGE_Init]-")), std::string::npos) << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_EQ(mpp_testing::LiveBlockCount(), base_blocks_) << mpp_testing::LeakReport();
        EXPECT_EQ(PoolBlocks(), 0u);
        SCENE_CHANGE_Release(&ctx);
    }
}

// a is split left and right, b top and bottom. The kept luma is b's 32 x 16 scaled copy, whose row
// 0 is dark and row 15 bright.
TEST_F(FrameToolsTest, SceneChangeScoresOnlyOnceTheRunCounterIsRaised)
{
    MakePool(32, 16);
    SCENE_CHANGE_CTX_S ctx;
    ASSERT_EQ(SCENE_CHANGE_Init(&ctx, 32, 16), 0);
    MmzFrame a(64, 32, 64), b(64, 32, 64);
    a.Fill([](unsigned x, unsigned) { return LeftRight(x, 0, 64); }, 128, 128);
    b.Fill([](unsigned, unsigned y) { return uint8_t(y < 16 ? 50 : 200); }, 128, 128);

    ASSERT_EQ(SCENE_CHANGE_PROCESS(&ctx, &a.frame), 0);
    ASSERT_EQ(SCENE_CHANGE_PROCESS(&ctx, &b.frame), 0);
    EXPECT_EQ(ctx.score, 0.f) << "the routines never raise the counter themselves";
    EXPECT_EQ(ctx.run_count, 0u);
    const uint8_t* prev = reinterpret_cast<uint8_t*>(uintptr_t(ctx.prev_luma.au64VirAddr[0]));
    EXPECT_NEAR(prev[0], 50, 2);
    EXPECT_NEAR(prev[15 * 32], 200, 2) << "the last frame's luma is kept";

    ctx.run_count = 1;
    ASSERT_EQ(SCENE_CHANGE_PROCESS(&ctx, &b.frame), 0);
    EXPECT_NEAR(ctx.score, 0.f, 1e-4f);
    EXPECT_EQ(ctx.changed, 0);
    // Against the kept b, a's quadrants pair 50 with 50, 200 with 50, 50 with 200 and 200 with
    // 200. The mean product is 62500 / 4 = 15625 and each mean square is (2500 + 40000) / 2 =
    // 21250, so the score is about 0.265.
    ASSERT_EQ(SCENE_CHANGE_PROCESS(&ctx, &a.frame), 0);
    // Halves across against halves down: 1 - 15625 / 21250.
    EXPECT_NEAR(ctx.score, 1.f - 15625.f / 21250.f, 0.02f);
    EXPECT_EQ(ctx.changed, 1);

    // A failed NCC passes the injected code back and resets the score to 0 rather than keeping the
    // last one.
    ive_testing::FailNthCall(1, 0xA01D8003, "NCC");
    testing::internal::CaptureStdout();
    EXPECT_EQ(SCENE_CHANGE_PROCESS(&ctx, &b.frame), int(0xA01D8003));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("HI_MPI_IVE_NCC fail"), std::string::npos);
    EXPECT_EQ(ctx.score, 0.f);
    SCENE_CHANGE_Release(&ctx);
    EXPECT_EQ(SCENE_CHANGE_PROCESS(&ctx, &a.frame), -1) << "released";
}

} // namespace
