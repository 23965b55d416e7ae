// Set-up and release of the one-segment and general network blocks on real
// model images, with a failure injected at every allocation.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "model_files.h"
#include "mpi_nnie.h"
#include "mpp_testing.h"
#include "nnie_model.h"
#include "nnie_models.h"
#include "nnie_testing.h"

namespace {

using namespace nnie_test;
using model_test::ScratchDir;

// A model file loaded into a holder record, as a camera library holds it.
struct HeldModel {
    // Builds a model image from `spec`, writes it to the folder and loads it into `rec`. `dir` is
    // declared first, so it exists before the write and, being destroyed last, is removed only
    // after the destructor body has unloaded the model.
    explicit HeldModel(const ModelSpec& spec)
    {
        path = dir.Write("net.wk", wkbuilder::BuildModelImage(spec));
        EXPECT_EQ(zyl_load_NNIE_MODEL(&path[0], &rec, SVP_NNIE_ID_0, SVP_SAMPLE_WK_DETECT_NET_CNN, 0), 0);
    }
    // The unload succeeds only while the model is still loaded. A one-segment release through a
    // copy of `stModel` has already unloaded it and freed the model buffer, so releasing the
    // buffer only on success keeps it from being freed twice, which TearDown checks through
    // BadFreeCount.
    ~HeldModel()
    {
        // Unless a one-segment release has already ended it through its copy.
        if (HI_MPI_SVP_NNIE_UnloadModel(&rec.stModel) == HI_SUCCESS)
            SvpSampleMemRelease(&rec.stModelBuf);
    }
    ScratchDir dir;
    std::string path;
    // Value-initialised, so a failed load leaves the record all zero.
    ZYL_NNIE_MODEL_S rec{};
};

// Two inputs (U8 6x4x2 and U8 5x3x1), a 3x3 convolution of the first (S32)
// and an inner product of the second (vector of 4); all weights 1/8.
ModelSpec TwoNodeModel()
{
    // Input and the layer calls return net blob indices, and the Node entries below bind each
    // source and destination to one of them.
    NetWriter net;
    const int a = net.Input(6, 4, 2);
    const int b = net.Input(5, 3, 1);
    // The 36 weights are 2 output channels × 2 input channels × 3×3, and the 60 are 4 outputs ×
    // 5×3×1 inputs.
    const int conv = net.Convolution(a, 2, 3, 1, 1, std::vector<float>(36, 0.125f), {0.f, 0.f});
    const int fc = net.InnerProduct(b, 4, std::vector<float>(60, 0.125f), {});
    ModelSpec spec;
    SegmentSpec seg;
    // These sizes come back unchanged in the one-segment block's u32TaskBufSize and u32TmpBufSize.
    seg.task_buf_size = 5000;
    seg.src = {Node(SVP_BLOB_TYPE_U8, 6, 4, 2, a, "a"), Node(SVP_BLOB_TYPE_U8, 5, 3, 1, b, "b")};
    seg.dst = {Node(SVP_BLOB_TYPE_S32, 6, 4, 2, conv, "conv"), Node(SVP_BLOB_TYPE_VEC_S32, 4, 1, 1, fc, "fc")};
    spec.segments.push_back(seg);
    spec.tmp_buf_size = 3000;
    spec.param = net.ParamBytes();
    spec.weights = net.ModelBytes();
    return spec;
}

// `segments` segments of `inputs` U8 4x4 inputs each; the output is bound to the first input.
ModelSpec ManyInputsModel(int segments, int inputs)
{
    // Each Input call adds a new net blob. No layers or weights are added, so each segment's
    // output is simply its first input blob.
    NetWriter net;
    ModelSpec spec;
    for (int k = 0; k < segments; ++k) {
        SegmentSpec seg;
        for (int j = 0; j < inputs; ++j)
            seg.src.push_back(Node(SVP_BLOB_TYPE_U8, 4, 4, 1, net.Input(4, 4, 1), "in"));
        seg.dst.push_back(Node(SVP_BLOB_TYPE_S32, 4, 4, 1, seg.src[0].net_blob, "out"));
        spec.segments.push_back(seg);
    }
    spec.param = net.ParamBytes();
    return spec;
}

// Zeroes the whole block and copies in only the loaded model and its buffer, as an owner hands a
// block to set-up. The block then shares the one loaded model with `m`, which is why only one
// unload of it can succeed.
template <typename Block>
void CopyModel(const HeldModel& m, Block* block)
{
    std::memset(block, 0, sizeof *block);
    block->stModel = m.rec.stModel;
    block->stModelBuf = m.rec.stModelBuf;
}

// Formats a code the way the error log prints it: "%#x" adds a 0x prefix, so 255 becomes "0xff";
// 16 chars hold "0x", eight hex digits and the terminator.
std::string Hex(int code)
{
    char text[16];
    std::snprintf(text, sizeof text, "%#x", unsigned(code));
    return text;
}

// Compares the record byte by byte with a value-initialised static copy, whose padding is zero
// too, so a record passes only if every byte, padding included, is zero.
template <typename T>
bool AllZero(const T& record)
{
    static const T zero{};
    return std::memcmp(&record, &zero, sizeof record) == 0;
}

// SetUp resets the zone statistics and notes how many blocks and models are live. TearDown first
// clears any injected allocation failure, then expects the same counts and no bad free, so every
// test must release what it sets up.
class NetSetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mpp_testing::ResetMmzStats();
        blocks_ = mpp_testing::LiveBlockCount();
        models_ = nnie_testing::LoadedModelCount();
    }
    void TearDown() override
    {
        mpp_testing::FailNthMmzAlloc(0, 0);
        EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks_) << mpp_testing::LeakReport();
        EXPECT_EQ(nnie_testing::LoadedModelCount(), models_);
        EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
    }
    size_t blocks_ = 0, models_ = 0;
};

TEST_F(NetSetupTest, OneSegmentBlockIsSetUpRunAndReleased)
{
    HeldModel m(TwoNodeModel());
    // Taken after the load, so it counts the model buffer among the live blocks.
    const size_t base = mpp_testing::LiveBlockCount();
    hiSVP_NNIE_ONE_SEG_DET_S block;
    CopyModel(m, &block);
    hiSVP_NNIE_CFG_S cfg{};
    cfg.u32MaxInputNum = 10;
    // The core id and net type differ from the load's; the control block takes the core id given
    // here.
    ASSERT_EQ(SvpSampleOneSegDetCnnInit_step2(&cfg, &block, SVP_NNIE_ID_1, SVP_SAMPLE_WK_DETECT_NET_SSD), 0);

    EXPECT_EQ(block.u32TotalImgNum, 1u);
    EXPECT_EQ(block.u32TmpBufSize, 3000u);
    EXPECT_EQ(block.stTmpBuf.u32Size, 3000u);
    EXPECT_EQ(block.u32TaskBufSize, 5000u);
    EXPECT_EQ(block.stTskBuf.u32Size, 5000u);
    struct Want {
        const SVP_BLOB_S& blob;
        uint32_t type, stride, w, h, c;
    };
    // Strides are row bytes rounded up to a multiple of 16: 6 U8 bytes give 16, 6 S32 values are
    // 24 bytes and give 32, and 4 S32 values are 16 bytes and stay 16.
    const Want wants[] = {
        {block.astSrc[0], SVP_BLOB_TYPE_U8, 16, 6, 4, 2},
        {block.astSrc[1], SVP_BLOB_TYPE_U8, 16, 5, 3, 1},
        {block.astDst[0], SVP_BLOB_TYPE_S32, 32, 6, 4, 2},
        {block.astDst[1], SVP_BLOB_TYPE_VEC_S32, 16, 4, 1, 1},
    };
    for (const Want& w : wants) {
        EXPECT_EQ(w.blob.enType, w.type);
        EXPECT_EQ(w.blob.u32Num, 1u); // one image whatever u32MaxInputNum says
        EXPECT_EQ(w.blob.u32Stride, w.stride);
        EXPECT_EQ(w.blob.unShape.stWhc.u32Width, w.w);
        EXPECT_EQ(w.blob.unShape.stWhc.u32Height, w.h);
        EXPECT_EQ(w.blob.unShape.stWhc.u32Chn, w.c);
        EXPECT_NE(w.blob.u64PhyAddr, 0u);
    }
    // Source slots past the model's two inputs are left zero.
    EXPECT_TRUE(AllZero(block.astSrc[2]));
    const SVP_NNIE_FORWARD_CTRL_S& ctrl = block.stForwardCtrl;
    EXPECT_EQ(ctrl.u32SrcNum, 2u);
    EXPECT_EQ(ctrl.u32DstNum, 2u);
    EXPECT_EQ(ctrl.u32NetSegId, 0u);
    EXPECT_EQ(ctrl.enNnieId, SVP_NNIE_ID_1);
    EXPECT_EQ(ctrl.stTmpBuf.u64PhyAddr, block.stTmpBuf.u64PhyAddr);
    EXPECT_EQ(ctrl.stTskBuf.u64PhyAddr, block.stTskBuf.u64PhyAddr);
    // Six blocks: the temporary and task buffers, two source blobs and two destination blobs.
    EXPECT_EQ(mpp_testing::LiveBlockCount(), base + 6);

    // The block runs as its owners run it.
    for (int j = 0; j < 2; ++j) {
        const SVP_BLOB_S& b = block.astSrc[j];
        std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(b.u64VirAddr)), 8,
                    size_t(b.u32Stride) * b.unShape.stWhc.u32Height * b.unShape.stWhc.u32Chn);
    }
    // The forward call and the query below both name core 0.
    block.stForwardCtrl.enNnieId = SVP_NNIE_ID_0;
    SVP_NNIE_HANDLE handle = 0;
    ASSERT_EQ(HI_MPI_SVP_NNIE_Forward(&handle, block.astSrc, &block.stModel, block.astDst, &block.stForwardCtrl,
                                      HI_TRUE),
              HI_SUCCESS);
    HI_BOOL finished = HI_FALSE;
    // With HI_TRUE, the query blocks until the task has finished.
    ASSERT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, handle, &finished, HI_TRUE), HI_SUCCESS);
    const auto* fc = reinterpret_cast<const int32_t*>(static_cast<uintptr_t>(block.astDst[1].u64VirAddr));
    // Here 15 is the 5×3 inputs, 8 is the value each was filled with, and the final /8 is the 1/8
    // weight.
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(fc[k], 15 * 8 * 4096 / 8);
    const auto* conv = reinterpret_cast<const int32_t*>(static_cast<uintptr_t>(block.astDst[0].u64VirAddr));
    // A row of 6 S32 values has a 32-byte stride, so a row holds 8 values, and row 1, column 1 is
    // index 8+1; its 3×3 window over 2 channels covers 2×9 inputs.
    EXPECT_EQ(conv[8 + 1], 2 * 9 * 8 * 4096 / 8); // row 1, column 1: a full window

    // The one-segment release frees the six blobs and the model buffer, unloads the shared model
    // and zeroes the block, hence base - 1.
    SvpSampleOneSegDetCnnDeinit(&block);
    EXPECT_TRUE(AllZero(block));
    EXPECT_EQ(nnie_testing::LoadedModelCount(), models_); // the release ends the shared model
    EXPECT_EQ(mpp_testing::LiveBlockCount(), base - 1);
    // A second release of the zeroed block and a release of null are both accepted, with nothing
    // freed twice.
    SvpSampleOneSegDetCnnDeinit(&block);
    SvpSampleOneSegDetCnnDeinit(nullptr);
}

TEST_F(NetSetupTest, OneSegmentSetUpRefusesWhatItCannotHold)
{
    // Two segments cannot go in a one-segment block: set-up returns -1 before any allocation and
    // leaves the temporary buffer untouched.
    HeldModel two(ConvSegmentsModel(2));
    const size_t base = mpp_testing::LiveBlockCount();
    hiSVP_NNIE_CFG_S cfg{};
    cfg.u32MaxInputNum = 10;

    hiSVP_NNIE_ONE_SEG_DET_S block;
    CopyModel(two, &block);
    EXPECT_EQ(SvpSampleOneSegDetCnnInit_step2(&cfg, &block, SVP_NNIE_ID_0, SVP_SAMPLE_WK_DETECT_NET_CNN), -1);
    EXPECT_EQ(mpp_testing::LiveBlockCount(), base);
    EXPECT_TRUE(AllZero(block.stTmpBuf));
    EXPECT_EQ(nnie_testing::LoadedModelCount(), models_ + 1); // still loaded

    // A record that is still zero (a failed load).
    hiSVP_NNIE_ONE_SEG_DET_S zero{};
    EXPECT_NE(SvpSampleOneSegDetCnnInit_step2(&cfg, &zero, SVP_NNIE_ID_0, SVP_SAMPLE_WK_DETECT_NET_CNN), 0);
    EXPECT_EQ(mpp_testing::LiveBlockCount(), base);
    // Releasing a zero record frees nothing.
    SvpSampleOneSegDetCnnDeinit(&zero);

    // The owner's release after the failed set-up ends the model once.
    SvpSampleOneSegDetCnnDeinit(&block);
    // The model is now unloaded, so HeldModel's destructor skips its buffer release.
    EXPECT_EQ(nnie_testing::LoadedModelCount(), models_);
}

// Each round loads a fresh model, because the one-segment release ends it.
TEST_F(NetSetupTest, OneSegmentSetUpFailingAtEveryAllocationLeavesNothing)
{
    int failures = 0;
    for (unsigned n = 1;; ++n) {
        HeldModel m(TwoNodeModel());
        const size_t base = mpp_testing::LiveBlockCount();
        hiSVP_NNIE_ONE_SEG_DET_S block;
        CopyModel(m, &block);
        hiSVP_NNIE_CFG_S cfg{};
        cfg.u32MaxInputNum = 10;
        // Armed only around set-up, so the n-th allocation counts from here, and neither the
        // release nor the next round's load is hit.
        mpp_testing::FailNthMmzAlloc(n, HI_ERR_SYS_NOMEM);
        const int ret = SvpSampleOneSegDetCnnInit_step2(&cfg, &block, SVP_NNIE_ID_0, SVP_SAMPLE_WK_DETECT_NET_CNN);
        mpp_testing::FailNthMmzAlloc(0, 0);
        // Once n is past the last allocation, set-up succeeds and the loop ends, so the count of
        // failed rounds equals the number of allocations set-up makes.
        if (ret == 0) {
            SvpSampleOneSegDetCnnDeinit(&block);
            break;
        }
        SCOPED_TRACE(n);
        // The failing allocation's error code comes back unchanged.
        EXPECT_EQ(ret, HI_ERR_SYS_NOMEM);
        EXPECT_EQ(mpp_testing::LiveBlockCount(), base) << mpp_testing::LeakReport();
        // The owner releases the block all the same: nothing is freed twice.
        SvpSampleOneSegDetCnnDeinit(&block);
        EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
        ++failures;
    }
    EXPECT_EQ(failures, 6); // temporary, task, two source and two destination blobs
}

TEST_F(NetSetupTest, GeneralBlockOfTwoSegments)
{
    // The general release leaves this model loaded, unlike the one-segment release.
    HeldModel m(ConvSegmentsModel(2));
    const size_t base = mpp_testing::LiveBlockCount();
    hiSVP_WK_PARAM_RUNONCE_S block;
    CopyModel(m, &block);
    // The third field becomes each blob's image count (16 below); the fourth, u32MaxRoiNum, is 0
    // here.
    hiSVP_WK_CFG_S cfg{nullptr, 0, 16, 0};
    ASSERT_EQ(SvpSampleWkInit_Onet(&cfg, &block, nullptr, nullptr, nullptr, SVP_NNIE_ID_0), 0);

    EXPECT_EQ(block.au32TaskBufSize[0], 1024u);
    EXPECT_EQ(block.au32TaskBufSize[1], 2048u);
    EXPECT_EQ(block.stTskBuf.u32Size, 2048u); // one buffer of the larger size, shared
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(block.astSrc[k].u32Num, 16u);
        EXPECT_EQ(block.astSrc[k].enType, SVP_BLOB_TYPE_U8);
        EXPECT_EQ(block.astDst[k].u32Num, 16u);
        EXPECT_EQ(block.astDst[k].u32Stride, 32u);
        EXPECT_EQ(block.astForwardCtrl[k].u32NetSegId, uint32_t(k));
        EXPECT_EQ(block.astForwardCtrl[k].u32SrcNum, 1u);
        EXPECT_EQ(block.astForwardCtrl[k].stTskBuf.u64PhyAddr, block.stTskBuf.u64PhyAddr);
    }
    // With two single-input segments, slot 2 stays zero, and with no ROI segment, no bbox control
    // is filled.
    EXPECT_TRUE(AllZero(block.astSrc[2]));
    EXPECT_TRUE(AllZero(block.astForwardWithBboxCtrl[0]));
    // The temporary buffer, the shared task buffer, and one source and one destination blob for
    // each of the two segments.
    EXPECT_EQ(mpp_testing::LiveBlockCount(), base + 6);

    // Segment 1 runs on its own blobs and control.
    SVP_NNIE_HANDLE handle = 0;
    EXPECT_EQ(HI_MPI_SVP_NNIE_Forward(&handle, &block.astSrc[1], &block.stModel, &block.astDst[1],
                                      &block.astForwardCtrl[1], HI_TRUE),
              HI_SUCCESS);

    // The release frees all six blocks and zeroes the blob and buffer fields; the second release
    // below then frees nothing.
    SvpSampleWkDeinit(&block);
    EXPECT_EQ(mpp_testing::LiveBlockCount(), base);
    EXPECT_TRUE(AllZero(block.astSrc[0]) && AllZero(block.astDst[1]) && AllZero(block.stTskBuf));
    EXPECT_EQ(nnie_testing::LoadedModelCount(), models_ + 1); // the model stays loaded
    SvpSampleWkDeinit(&block);
}

TEST_F(NetSetupTest, GeneralBlockWithRoiAndRecurrentSegments)
{
    ModelSpec spec = ConvSegmentsModel(2);
    spec.segments[1].net_type = SVP_NNIE_NET_TYPE_ROI;
    spec.segments[1].roi_pool_num = 2;
    HeldModel roi(spec);
    const size_t base = mpp_testing::LiveBlockCount();
    hiSVP_WK_PARAM_RUNONCE_S block;
    CopyModel(roi, &block);
    // A u32MaxRoiNum of 3 makes the ROI segment's destination image count 16 × 3 = 48.
    hiSVP_WK_CFG_S cfg{nullptr, 0, 16, 3};
    ASSERT_EQ(SvpSampleWkInit_Onet(&cfg, &block, nullptr, nullptr, nullptr, SVP_NNIE_ID_1), 0);
    EXPECT_EQ(block.astDst[0].u32Num, 16u);
    EXPECT_EQ(block.astDst[1].u32Num, 48u); // three ROIs per image
    for (int j = 0; j < 2; ++j) {
        // Each of the two RPN blobs has height 3, matching u32MaxRoiNum, and width 4.
        EXPECT_EQ(block.astRPN[j].unShape.stWhc.u32Height, 3u);
        EXPECT_EQ(block.astRPN[j].unShape.stWhc.u32Width, 4u);
        EXPECT_NE(block.astRPN[j].u64PhyAddr, 0u);
    }
    EXPECT_EQ(block.astForwardCtrl[0].u32NetSegId, 0u);
    // The ROI segment runs through the bbox control, so its plain control slot stays zero.
    EXPECT_TRUE(AllZero(block.astForwardCtrl[1]));
    EXPECT_EQ(block.astForwardWithBboxCtrl[0].u32NetSegId, 1u);
    EXPECT_EQ(block.astForwardWithBboxCtrl[0].u32ProposalNum, 1u);
    EXPECT_EQ(block.astForwardWithBboxCtrl[0].enNnieId, SVP_NNIE_ID_1);
    // The two RPN blobs come on top of the six of the plain two-segment block.
    EXPECT_EQ(mpp_testing::LiveBlockCount(), base + 8);
    SvpSampleWkDeinit(&block);
    EXPECT_EQ(mpp_testing::LiveBlockCount(), base);

    // The same spec, now with a recurrent second segment of at most 5 steps.
    spec.segments[1].net_type = SVP_NNIE_NET_TYPE_RECURRENT;
    spec.segments[1].roi_pool_num = 0;
    spec.segments[1].max_step = 5;
    HeldModel rnn(spec);
    const size_t rnn_base = mpp_testing::LiveBlockCount();
    cfg.u32MaxRoiNum = 0;
    // The two contexts differ only in the third field: 6 exceeds the segment's max_step of 5,
    // while 5 fits. A null context is refused as well.
    _LSTMRunTimeCtx too_long{0, 1, 6, 1}, fits{0, 1, 5, 1};
    for (_LSTMRunTimeCtx* ctx : {static_cast<_LSTMRunTimeCtx*>(nullptr), &too_long}) {
        // The block is copied again each round, so each set-up starts from the owner's state.
        CopyModel(rnn, &block);
        EXPECT_EQ(SvpSampleWkInit_Onet(&cfg, &block, nullptr, nullptr, ctx, SVP_NNIE_ID_0), -1);
        EXPECT_EQ(mpp_testing::LiveBlockCount(), rnn_base) << mpp_testing::LeakReport();
    }
    CopyModel(rnn, &block);
    EXPECT_EQ(SvpSampleWkInit_Onet(&cfg, &block, nullptr, nullptr, &fits, SVP_NNIE_ID_0), 0);
    SvpSampleWkDeinit(&block);
}

TEST_F(NetSetupTest, GeneralBlockRefusesModelsThatOverflowItsArrays)
{
    HeldModel m(ManyInputsModel(2, 9)); // 18 source blobs, the block has 16
    const size_t base = mpp_testing::LiveBlockCount();
    hiSVP_WK_PARAM_RUNONCE_S block;
    CopyModel(m, &block);
    hiSVP_WK_CFG_S cfg{nullptr, 0, 16, 0};
    // Refused with ILLEGAL_PARAM before any allocation.
    EXPECT_EQ(SvpSampleWkInit_Onet(&cfg, &block, nullptr, nullptr, nullptr, SVP_NNIE_ID_0),
              HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
    EXPECT_EQ(mpp_testing::LiveBlockCount(), base);
    SvpSampleWkDeinit(&block);

    // 2 × 8 = 16 sources fill the array exactly, the last one at slot 15.
    HeldModel fits(ManyInputsModel(2, 8));
    CopyModel(fits, &block);
    EXPECT_EQ(SvpSampleWkInit_Onet(&cfg, &block, nullptr, nullptr, nullptr, SVP_NNIE_ID_0), 0);
    EXPECT_EQ(block.astSrc[15].u32Num, 16u);
    SvpSampleWkDeinit(&block);
}

TEST_F(NetSetupTest, GeneralSetUpOnARecordThatIsStillZeroLeavesNothing)
{
    // A failed load leaves the owner's record zero: the set-up stops at the
    // temporary buffer of size 0, and the owner's release after it is harmless.
    hiSVP_WK_PARAM_RUNONCE_S block{};
    hiSVP_WK_CFG_S cfg{nullptr, 0, 16, 0};
    testing::internal::CaptureStderr();
    const int ret = SvpSampleWkInit_Onet(&cfg, &block, nullptr, nullptr, nullptr, SVP_NNIE_ID_0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(ret, 0);
    // The log line embeds the returned code in the Hex form.
    EXPECT_NE(err.find("[Error]: Error(" + Hex(ret) + "): Malloc tmp buf failed!\n"), std::string::npos) << err;
    // Compared with blocks_ because no model was loaded here.
    EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks_) << mpp_testing::LeakReport();
    EXPECT_TRUE(AllZero(block));
    SvpSampleWkDeinit(&block);
    EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
}

TEST_F(NetSetupTest, GeneralSetUpFailingAtEveryAllocationLeavesNothing)
{
    // One model serves every round, since the general release leaves it loaded.
    HeldModel m(ConvSegmentsModel(2));
    const size_t base = mpp_testing::LiveBlockCount();
    int failures = 0;
    for (unsigned n = 1;; ++n) {
        hiSVP_WK_PARAM_RUNONCE_S block;
        CopyModel(m, &block);
        hiSVP_WK_CFG_S cfg{nullptr, 0, 16, 0};
        mpp_testing::FailNthMmzAlloc(n, HI_ERR_SYS_NOMEM);
        const int ret = SvpSampleWkInit_Onet(&cfg, &block, nullptr, nullptr, nullptr, SVP_NNIE_ID_0);
        mpp_testing::FailNthMmzAlloc(0, 0);
        SvpSampleWkDeinit(&block); // also after a failure
        EXPECT_EQ(mpp_testing::LiveBlockCount(), base) << mpp_testing::LeakReport();
        EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
        if (ret == 0)
            break;
        EXPECT_EQ(ret, HI_ERR_SYS_NOMEM) << n;
        ++failures;
    }
    // Six allocations, as counted for the two-segment block above.
    EXPECT_EQ(failures, 6);
    // The model is unloaded only when `m` goes out of scope.
    EXPECT_EQ(nnie_testing::LoadedModelCount(), models_ + 1);
}

TEST_F(NetSetupTest, GeneralSetUpThatLoadsItsOwnModel)
{
    ScratchDir dir;
    // SvpSampleWkInit loads the model named in cfg itself before setting up the block.
    const std::string good = dir.Write("good.wk", wkbuilder::BuildModelImage(ConvSegmentsModel(2)));
    // Sixty-four bytes that do not form a model image.
    const std::string bad = dir.Write("bad.wk", Bytes(64, 0x11));
    const std::string missing = dir.path() + "/missing.wk";
    struct Case {
        const std::string& path;
        unsigned fail_alloc;
        int code;
    };
    // fail_alloc counts from the injection: the first allocation is the model buffer, the second
    // the temporary buffer; 0 injects nothing.
    const Case cases[] = {
        {missing, 0, HI_ERR_SVP_NNIE_OPEN_FILE},
        {bad, 0, HI_ERR_SVP_NNIE_BAD_MODEL},
        {good, 1, HI_ERR_SYS_NOMEM}, // the model buffer
        {good, 2, HI_ERR_SYS_NOMEM}, // the temporary buffer, after the load
        {good, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.fail_alloc));
        hiSVP_WK_PARAM_RUNONCE_S block{};
        hiSVP_WK_CFG_S cfg{c.path.c_str(), 0, 16, 0};
        mpp_testing::FailNthMmzAlloc(c.fail_alloc, HI_ERR_SYS_NOMEM);
        EXPECT_EQ(SvpSampleWkInit(&cfg, &block, nullptr, nullptr, nullptr, SVP_NNIE_ID_0), c.code);
        mpp_testing::FailNthMmzAlloc(0, 0);
        // After any failure, nothing stays loaded or allocated, not even a model whose load had
        // succeeded.
        if (c.code != 0) {
            EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks_) << mpp_testing::LeakReport();
            EXPECT_EQ(nnie_testing::LoadedModelCount(), models_);
            continue;
        }
        EXPECT_EQ(block.astForwardCtrl[1].u32NetSegId, 1u);
        // The general release leaves the model loaded, so the test unloads it and frees its buffer
        // itself.
        SvpSampleWkDeinit(&block);
        EXPECT_EQ(HI_MPI_SVP_NNIE_UnloadModel(&block.stModel), HI_SUCCESS);
        SvpSampleMemRelease(&block.stModelBuf);
    }
}

} // namespace
