// Forwards on the accelerator stand-in: real networks with known weights,
// outputs checked element by element in Q12 with strides and batches, the
// checks of blobs against nodes, and the test hooks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "mpi_nnie.h"
#include "mpp_testing.h"
#include "nnie_models.h"
#include "nnie_testing.h"

namespace {

using namespace nnie_test;

// Four bytes of 0x7E, the fill byte TestBlob writes, so any 32-bit element the device did not
// write reads back as this value.
constexpr uint32_t kSentinel = 0x7E7E7E7E;

uint32_t Align16(uint32_t v)
{
    // Rounds up to the next multiple of 16: 20 gives 32, 12 gives 16, and a value already aligned
    // such as 16 is unchanged.
    return (v + 15) / 16 * 16;
}

// A blob of media memory pre-filled with sentinel bytes, so that bytes the
// device should not write show up.
struct TestBlob {
    // U8 blobs take one byte per element and every other type takes four, so the stride is the
    // row's byte width rounded up to 16: U8 width 5 gives 16 and S32 width 5 gives 32. The block
    // holds num*c*h such rows.
    TestBlob(uint32_t type, uint32_t num, uint32_t w, uint32_t h, uint32_t c)
    {
        const uint32_t elem = type == SVP_BLOB_TYPE_U8 ? 1 : 4;
        blob.enType = type;
        blob.u32Num = num;
        blob.u32Stride = Align16(w * elem);
        blob.unShape.stWhc.u32Width = w;
        blob.unShape.stWhc.u32Height = h;
        blob.unShape.stWhc.u32Chn = c;
        mem.reset(new MmzBuffer(size_t(num) * c * h * blob.u32Stride));
        // The whole block is filled, including row padding and any images past the batch, so a
        // write outside the expected elements shows up as a changed sentinel.
        std::memset(mem->data(), 0x7E, mem->mem.u32Size);
        blob.u64PhyAddr = mem->mem.u64PhyAddr;
        blob.u64VirAddr = mem->mem.u64VirAddr;
    }
    uint8_t* Row(uint32_t n, uint32_t c, uint32_t y) const
    {
        const auto& s = blob.unShape.stWhc;
        // Rows are laid out image, then channel, then row: ((n*C + c)*H + y)*stride. For the
        // 2-channel 4-row conv blob with stride 32, image 1 channel 0 row 2 starts at
        // ((1*2+0)*4+2)*32 = 320.
        return mem->data() + ((size_t(n) * s.u32Chn + c) * s.u32Height + y) * blob.u32Stride;
    }
    int32_t S32(uint32_t n, uint32_t c, uint32_t y, uint32_t x) const
    {
        int32_t v;
        // Reads element x as four bytes at byte 4*x of the row in native byte order; memcpy avoids
        // casting the byte pointer to int32_t.
        std::memcpy(&v, Row(n, c, y) + 4 * x, 4);
        return v;
    }

    // The blob's addresses point into this block, so a copy of the blob is usable only while this
    // TestBlob is alive.
    std::unique_ptr<MmzBuffer> mem;
    // Value-initialised so that fields the constructor does not set stay zero.
    SVP_BLOB_S blob{};
};

// A loaded model with the temporary and task buffers and the forward control of one segment.
struct Rig {
    // The temporary buffer is sized from the model spec and the task buffer from the chosen
    // segment, and the node counts in ctrl come from that segment. A failed load is reported
    // through EXPECT only, so the Rig is still built and later calls see the unloaded record.
    explicit Rig(const ModelSpec& spec, uint32_t seg_id = 0) : image(wkbuilder::BuildModelImage(spec))
    {
        EXPECT_EQ(HI_MPI_SVP_NNIE_LoadModel(&image.mem, &model), HI_SUCCESS);
        tmp.reset(new MmzBuffer(spec.tmp_buf_size));
        tsk.reset(new MmzBuffer(spec.segments[seg_id].task_buf_size));
        ctrl.u32SrcNum = uint32_t(spec.segments[seg_id].src.size());
        ctrl.u32DstNum = uint32_t(spec.segments[seg_id].dst.size());
        ctrl.u32NetSegId = seg_id;
        ctrl.enNnieId = SVP_NNIE_ID_0;
        ctrl.stTmpBuf = tmp->mem;
        ctrl.stTskBuf = tsk->mem;
    }
    // Every Rig unloads its model when it goes out of scope, so tests that build one need no
    // explicit unload.
    ~Rig() { HI_MPI_SVP_NNIE_UnloadModel(&model); }

    int Forward(const std::vector<SVP_BLOB_S>& src, const std::vector<SVP_BLOB_S>& dst, SVP_NNIE_HANDLE* handle)
    {
        // Passes HI_TRUE as the last argument for every forward; src and dst must hold at least as
        // many blobs as ctrl.u32SrcNum and ctrl.u32DstNum.
        return HI_MPI_SVP_NNIE_Forward(handle, src.data(), &model, dst.data(), &ctrl, HI_TRUE);
    }

    MmzBuffer image;
    SVP_NNIE_MODEL_S model{};
    std::unique_ptr<MmzBuffer> tmp, tsk;
    SVP_NNIE_FORWARD_CTRL_S ctrl{};
};

// Reference conversion to Q12 fixed point: scale by 4096 and round halves away from zero, so 1/3
// gives 1365.33 and then 1365, and 0.5/4096 gives 1. NaN maps to 0, and values beyond the int32_t
// range clamp to its ends.
int32_t Q12(double v)
{
    const double x = v * 4096.0;
    if (std::isnan(x))
        return 0;
    if (x >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (x <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return int32_t(std::round(x));
}

// A 3-channel 5x4 U8 input with preprocessing; outputs: a 3x3 convolution
// (S32 5x4x2), an inner product of it (vector of 3) and a 1x1 convolution
// whose large weights saturate (S32 5x4x1). Weights are multiples of 1/8 so
// that the float network and the double reference agree exactly.
struct KnownNet {
    static constexpr int W = 5, H = 4, C = 3;
    // One mean and one scale per input channel, applied as (pixel - mean) * scale.
    std::vector<float> mean{10.f, 20.f, 30.f}, scale{0.5f, 0.25f, 1.f};
    std::vector<float> conv_w, conv_b{0.5f, -0.25f}, ip_w, ip_b{1.f, -1.f, 0.125f};
    // With weights of 1e6, a preprocessed input of even 1 reaches 4096e6 in Q12, well past
    // INT32_MAX, so the sat output clamps high or low depending on the sign of the weighted
    // channel difference.
    std::vector<float> sat_w{1e6f, -1e6f, 0.f};
    ModelSpec spec;

    KnownNet()
    {
        // 2 outputs x 3 channels x 9 taps gives 54 weights, each (i*7)%11 - 5 over 8, so they
        // range from -5/8 to 5/8.
        for (int i = 0; i < 2 * C * 9; ++i)
            conv_w.push_back(float((i * 7) % 11 - 5) / 8.f);
        // 3 outputs x 2 channels x 5 x 4 gives 120 weights, each (i*5)%9 - 4 over 8.
        for (int i = 0; i < 3 * 2 * W * H; ++i)
            ip_w.push_back(float((i * 5) % 9 - 4) / 8.f);
        NetWriter net;
        const int in = net.Input(W, H, C);
        // The input feeds both the 3x3 convolution and the 1x1 saturating convolution, and the 3x3
        // result is split again so that it serves as an output and as the inner product's input.
        const std::vector<int> ins = net.Split(in, 2);
        const int conv = net.Convolution(ins[0], 2, 3, 1, 1, conv_w, conv_b);
        const std::vector<int> convs = net.Split(conv, 2);
        const int fc = net.InnerProduct(convs[1], 3, ip_w, ip_b);
        // A 1x1 kernel with padding 0 and no bias, which matches Sat's plain weighted sum over
        // channels.
        const int sat = net.Convolution(ins[1], 1, 1, 1, 0, sat_w, {});
        SegmentSpec seg;
        seg.src.push_back(Node(SVP_BLOB_TYPE_U8, W, H, C, in, "data"));
        seg.src[0].mean = mean;
        seg.src[0].scale = scale;
        seg.dst.push_back(Node(SVP_BLOB_TYPE_S32, W, H, 2, convs[0], "conv"));
        seg.dst.push_back(Node(SVP_BLOB_TYPE_VEC_S32, 3, 1, 1, fc, "fc"));
        seg.dst.push_back(Node(SVP_BLOB_TYPE_S32, W, H, 1, sat, "sat"));
        spec.segments.push_back(seg);
        spec.param = net.ParamBytes();
        // The param and weight bytes are taken after every layer has been added to the NetWriter.
        spec.weights = net.ModelBytes();
    }

    // A deterministic byte for each image, channel, row and column; images differ through the 37*n
    // term, so batch entries cannot be confused with one another.
    static uint8_t Pixel(int n, int c, int y, int x) { return uint8_t((37 * n + 71 * c + 29 * y + 13 * x) % 256); }

    void Fill(TestBlob& src, int num) const
    {
        for (int n = 0; n < num; ++n)
            for (int c = 0; c < C; ++c)
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x)
                        src.Row(n, c, y)[x] = Pixel(n, c, y, x);
    }

    double In(int n, int c, int y, int x) const
    {
        // Returning 0 outside the image gives the zero padding of the padded 3x3 convolution.
        if (y < 0 || y >= H || x < 0 || x >= W)
            return 0.0;
        return (double(Pixel(n, c, y, x)) - mean[c]) * scale[c];
    }
    double Conv(int n, int o, int y, int x) const
    {
        double sum = conv_b[o];
        for (int i = 0; i < C; ++i)
            for (int ky = 0; ky < 3; ++ky)
                for (int kx = 0; kx < 3; ++kx)
                    sum += conv_w[((o * C + i) * 3 + ky) * 3 + kx] * In(n, i, y + ky - 1, x + kx - 1);
        return sum;
    }
    double Fc(int n, int k) const
    {
        double sum = ip_b[k];
        for (int o = 0; o < 2; ++o)
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    sum += ip_w[k * 2 * W * H + (o * H + y) * W + x] * Conv(n, o, y, x);
        return sum;
    }
    double Sat(int n, int y, int x) const
    {
        double sum = 0.0;
        for (int i = 0; i < C; ++i)
            sum += double(sat_w[i]) * In(n, i, y, x);
        return sum;
    }
};

class NnieForwardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Faults set by one test are cleared before the next, and the live block count is taken as
        // the baseline for the leak check.
        nnie_testing::ResetNnieFaults();
        mpp_testing::ResetMmzStats();
        blocks_ = mpp_testing::LiveBlockCount();
    }
    void TearDown() override
    {
        nnie_testing::ResetNnieFaults();
        // Every media block allocated during the test, including those held by TestBlob and Rig,
        // must be freed by now, with no mapping left open and no free of an unknown block.
        EXPECT_EQ(mpp_testing::LiveBlockCount(), blocks_) << mpp_testing::LeakReport();
        EXPECT_EQ(mpp_testing::LiveMapCount(), 0u);
        EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
    }
    size_t blocks_ = 0;
};

TEST_F(NnieForwardTest, KnownNetworkInQ12AtStrideAndBatch)
{
    const KnownNet known;
    Rig rig(known.spec);
    const int num = 2;
    TestBlob src(SVP_BLOB_TYPE_U8, num, KnownNet::W, KnownNet::H, KnownNet::C);
    known.Fill(src, num);
    // Destinations have room for one image more than the batch: it must stay untouched.
    TestBlob conv(SVP_BLOB_TYPE_S32, num + 1, KnownNet::W, KnownNet::H, 2);
    // A vector of 3 S32 values: 12 bytes rounded up to a 16-byte stride.
    TestBlob fc(SVP_BLOB_TYPE_VEC_S32, num + 1, 3, 1, 1);
    TestBlob sat(SVP_BLOB_TYPE_S32, num + 1, KnownNet::W, KnownNet::H, 1);
    ASSERT_EQ(conv.blob.u32Stride, 32u); // 5 values, 3 of padding per row
    // 3 values take 12 bytes, and 4 more bytes of padding make the 16.
    ASSERT_EQ(fc.blob.u32Stride, 16u);

    SVP_NNIE_HANDLE handle = 0;
    ASSERT_EQ(rig.Forward({src.blob}, {conv.blob, fc.blob, sat.blob}, &handle), HI_SUCCESS);
    HI_BOOL finished = HI_FALSE;
    // A blocking query of a forward submitted with the instant flag must report it finished.
    EXPECT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, handle, &finished, HI_TRUE), HI_SUCCESS);
    EXPECT_EQ(finished, HI_TRUE);

    int saturated_high = 0, saturated_low = 0;
    // Runs to n == num, one image past the batch, to check that the spare image still holds the
    // sentinel.
    for (int n = 0; n <= num; ++n) {
        for (int y = 0; y < KnownNet::H; ++y) {
            // x runs over all 8 four-byte slots of the 32-byte stride, so padding columns 5 to 7
            // must still hold the sentinel.
            for (int x = 0; x < 8; ++x) {
                for (int o = 0; o < 2; ++o) {
                    const int32_t want = (n < num && x < KnownNet::W) ? Q12(known.Conv(n, o, y, x)) : int32_t(kSentinel);
                    ASSERT_EQ(conv.S32(n, o, y, x), want) << "conv n=" << n << " o=" << o << " y=" << y << " x=" << x;
                }
                const int32_t want = (n < num && x < KnownNet::W) ? Q12(known.Sat(n, y, x)) : int32_t(kSentinel);
                ASSERT_EQ(sat.S32(n, 0, y, x), want) << "sat n=" << n << " y=" << y << " x=" << x;
                saturated_high += want == std::numeric_limits<int32_t>::max();
                saturated_low += want == std::numeric_limits<int32_t>::min();
            }
        }
        // k runs over the 4 slots of the 16-byte stride; slot 3 is padding.
        for (int k = 0; k < 4; ++k) {
            const int32_t want = (n < num && k < 3) ? Q12(known.Fc(n, k)) : int32_t(kSentinel);
            ASSERT_EQ(fc.S32(n, 0, 0, k), want) << "fc n=" << n << " k=" << k;
        }
    }
    // The fixture reaches both ends of the range.
    EXPECT_GT(saturated_high, 0);
    EXPECT_GT(saturated_low, 0);
}

TEST_F(NnieForwardTest, MemoryDataReplaysItsTensorRoundedAndSaturated)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each value is paired by position with the Q12 result below: 0.5/4096 rounds away from zero
    // to 1, 1.25/4096 to 1, -1.75/4096 to -2, 3 to 12288, 1/3 to 1365, NaN to 0, and plus or minus
    // 1e10 clamp to the int32_t ends.
    const std::vector<float> data{0.5f / 4096, -0.5f / 4096, 1.25f / 4096, -1.75f / 4096, 1e10f, -1e10f,
                                  3.f,         -2.5f,        0.f,          1.f / 3,       nan,    2.5f};
    const std::vector<int32_t> want{1, -1, 1, -2, std::numeric_limits<int32_t>::max(),
                                    std::numeric_limits<int32_t>::min(), 12288, -10240, 0, 1365, 0, 10240};
    // The same 12 values are checked in the 3x2x2 tensor layout and in the 12-element vector
    // layout.
    for (uint32_t type : {uint32_t(SVP_BLOB_TYPE_S32), uint32_t(SVP_BLOB_TYPE_VEC_S32)}) {
        SCOPED_TRACE(type);
        Rig rig(ReplayModel(3, 2, 2, data, type));
        const int num = 3;
        TestBlob src(SVP_BLOB_TYPE_U8, num, 8, 8, 1);
        // The conditional chooses between two temporaries of the same type, so dst is built from
        // whichever layout matches type.
        TestBlob dst = type == SVP_BLOB_TYPE_VEC_S32 ? TestBlob(type, num, 12, 1, 1) : TestBlob(type, num, 3, 2, 2);
        SVP_NNIE_HANDLE handle = 0;
        ASSERT_EQ(rig.Forward({src.blob}, {dst.blob}, &handle), HI_SUCCESS);
        // Every image in the batch must hold the same 12 values, since the source bytes are never
        // written.
        for (int n = 0; n < num; ++n) {
            for (size_t i = 0; i < want.size(); ++i) {
                const int32_t got = type == SVP_BLOB_TYPE_VEC_S32
                                        ? dst.S32(n, 0, 0, uint32_t(i))
                                        : dst.S32(n, uint32_t(i / 6), uint32_t(i / 3 % 2), uint32_t(i % 3));
                EXPECT_EQ(got, want[i]) << "image " << n << " element " << i;
            }
        }
    }
}

TEST_F(NnieForwardTest, ClassifierStageOfConvPReLUPoolingAndSoftmax)
{
    // Input 4x4x1 -> 3x3 conv to 2 channels -> PReLU -> 2x2 max pooling ->
    // dropout -> inner product to 2 -> softmax, as in the stages of a cascade.
    const std::vector<float> conv_w{0.5f, -1.f, 0.25f, 1.f, 0.f, -0.5f, 0.75f, 0.25f, -0.25f,
                                    -0.5f, 0.5f, 1.f, -1.f, 0.25f, 0.5f, 0.f, -0.75f, 1.f};
    const std::vector<float> slopes{0.25f, 0.5f};
    std::vector<float> fc_w;
    // The 16 weights are 2 outputs x 2 channels x 2 x 2 pooled cells, each (i%5 - 2)/16.
    for (int i = 0; i < 16; ++i)
        fc_w.push_back(float(i % 5 - 2) / 16.f);
    NetWriter net;
    const int in = net.Input(4, 4, 1);
    int x = net.Convolution(in, 2, 3, 1, 1, conv_w, {0.125f, -0.125f});
    x = net.PReLU(x, slopes);
    // The reference below takes the maximum of each 2x2 window, which makes 4x4 into 2x2.
    x = net.Pooling(x, 0, 2, 2);
    x = net.Dropout(x);
    x = net.InnerProduct(x, 2, fc_w, {0.f, 0.5f});
    const int prob = net.Softmax(x);
    ModelSpec spec;
    SegmentSpec seg;
    seg.src.push_back(Node(SVP_BLOB_TYPE_U8, 4, 4, 1, in, "data"));
    seg.src[0].mean = {128.f};
    seg.src[0].scale = {1 / 64.f};
    seg.dst.push_back(Node(SVP_BLOB_TYPE_VEC_S32, 2, 1, 1, prob, "prob"));
    spec.segments.push_back(seg);
    spec.param = net.ParamBytes();
    spec.weights = net.ModelBytes();
    Rig rig(spec);

    TestBlob src(SVP_BLOB_TYPE_U8, 1, 4, 4, 1), dst(SVP_BLOB_TYPE_VEC_S32, 1, 2, 1, 1);
    // The double copy of the input applies the same mean of 128 and scale of 1/64 as the source
    // node.
    double input[4][4];
    for (int y = 0; y < 4; ++y)
        for (int xx = 0; xx < 4; ++xx) {
            // Row y of 4 runs from 40+50y to 79+50y, and the largest value, 229, still fits in a
            // byte.
            src.Row(0, 0, y)[xx] = uint8_t(40 + 50 * y + 13 * xx);
            input[y][xx] = (40 + 50 * y + 13 * xx - 128.0) / 64.0;
        }
    SVP_NNIE_HANDLE handle = 0;
    ASSERT_EQ(rig.Forward({src.blob}, {dst.blob}, &handle), HI_SUCCESS);

    double act[2][4][4];
    for (int o = 0; o < 2; ++o)
        for (int y = 0; y < 4; ++y)
            for (int xx = 0; xx < 4; ++xx) {
                // Each output starts from its convolution bias.
                double v = o == 0 ? 0.125 : -0.125;
                for (int ky = 0; ky < 3; ++ky)
                    for (int kx = 0; kx < 3; ++kx) {
                        const int iy = y + ky - 1, ix = xx + kx - 1;
                        // Taps outside the 4x4 image are skipped, which is the zero padding of the
                        // padded convolution.
                        if (iy >= 0 && iy < 4 && ix >= 0 && ix < 4)
                            v += conv_w[o * 9 + ky * 3 + kx] * input[iy][ix];
                    }
                // PReLU with one slope per channel: negative values are scaled by it and others
                // pass unchanged.
                act[o][y][xx] = v < 0 ? v * slopes[o] : v;
            }
    // The logits start from the inner product biases; dropout leaves values unchanged in this
    // reference.
    double logits[2] = {0.0, 0.5};
    for (int o = 0; o < 2; ++o)
        for (int py = 0; py < 2; ++py)
            for (int px = 0; px < 2; ++px) {
                double m = act[o][2 * py][2 * px];
                for (int k = 1; k < 4; ++k)
                    m = std::max(m, act[o][2 * py + k / 2][2 * px + k % 2]);
                for (int k = 0; k < 2; ++k)
                    logits[k] += fc_w[k * 8 + o * 4 + py * 2 + px] * m;
            }
    const double e0 = std::exp(logits[0]), e1 = std::exp(logits[1]);
    // Softmax goes through exp in float: allow one unit of the last place in Q12.
    EXPECT_NEAR(dst.S32(0, 0, 0, 0), Q12(e0 / (e0 + e1)), 1);
    EXPECT_NEAR(dst.S32(0, 0, 0, 1), Q12(e1 / (e0 + e1)), 1);
    // The two probabilities must differ, so a result that reads the same value for both outputs
    // fails.
    EXPECT_NE(dst.S32(0, 0, 0, 0), dst.S32(0, 0, 0, 1));
}

TEST_F(NnieForwardTest, BlobsAndControlsThatDoNotMatchAreRefused)
{
    const KnownNet known;
    Rig rig(known.spec);
    TestBlob src(SVP_BLOB_TYPE_U8, 2, KnownNet::W, KnownNet::H, KnownNet::C);
    TestBlob conv(SVP_BLOB_TYPE_S32, 2, KnownNet::W, KnownNet::H, 2);
    TestBlob fc(SVP_BLOB_TYPE_VEC_S32, 2, 3, 1, 1);
    TestBlob sat(SVP_BLOB_TYPE_S32, 2, KnownNet::W, KnownNet::H, 1);
    const std::vector<SVP_BLOB_S> good_src{src.blob};
    const std::vector<SVP_BLOB_S> good_dst{conv.blob, fc.blob, sat.blob};

    // Each case names the change, alters copies of the good blobs or the Rig's control in place,
    // and gives the code Forward must return.
    struct Case {
        const char* what;
        void (*change)(std::vector<SVP_BLOB_S>& src, std::vector<SVP_BLOB_S>& dst, SVP_NNIE_FORWARD_CTRL_S& ctrl);
        int code;
    };
    const Case cases[] = {
        {"source type", [](auto& s, auto&, auto&) { s[0].enType = SVP_BLOB_TYPE_S32; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
        {"source width", [](auto& s, auto&, auto&) { s[0].unShape.stWhc.u32Width = 6; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
        {"source height", [](auto& s, auto&, auto&) { s[0].unShape.stWhc.u32Height = 3; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
        {"source channels", [](auto& s, auto&, auto&) { s[0].unShape.stWhc.u32Chn = 1; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
        {"stride below the row", [](auto& s, auto&, auto&) { s[0].u32Stride = 4; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
        {"no images", [](auto& s, auto&, auto&) { s[0].u32Num = 0; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
        {"more images than the block holds",
         [](auto& s, auto& d, auto&) {
             // Source and destinations agree on 3 images, but each TestBlob was sized for 2, so
             // this refusal comes from the size of the memory and not from a count mismatch.
             s[0].u32Num = 3;
             for (auto& b : d)
                 b.u32Num = 3;
         },
         HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
        {"no source memory", [](auto& s, auto&, auto&) { s[0].u64PhyAddr = 0; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
        {"destination smaller than the batch", [](auto&, auto& d, auto&) { d[1].u32Num = 1; },
         HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
        {"destination type", [](auto&, auto& d, auto&) { d[0].enType = SVP_BLOB_TYPE_VEC_S32; },
         HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
        {"destination channels", [](auto&, auto& d, auto&) { d[2].unShape.stWhc.u32Chn = 2; },
         HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
        {"segment id", [](auto&, auto&, auto& c) { c.u32NetSegId = 1; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
        {"source count", [](auto&, auto&, auto& c) { c.u32SrcNum = 2; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
        {"destination count", [](auto&, auto&, auto& c) { c.u32DstNum = 2; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
        {"core", [](auto&, auto&, auto& c) { c.enNnieId = SVP_NNIE_ID_BUTT; }, HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
        {"temporary buffer too small", [](auto&, auto&, auto& c) { c.stTmpBuf.u32Size -= 1; },
         HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
        {"task buffer not media memory", [](auto&, auto&, auto& c) { c.stTskBuf.u64PhyAddr += 1u << 30; },
         HI_ERR_SVP_NNIE_ILLEGAL_PARAM},
    };
    // The forward count is taken before the cases, so a refused call that still ran the network
    // would show up as a change.
    const uint64_t before = nnie_testing::ForwardCount(&rig.model);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SVP_BLOB_S> s = good_src, d = good_dst;
        // The control is saved and restored around each case because cases change rig.ctrl itself
        // and not a copy.
        SVP_NNIE_FORWARD_CTRL_S saved = rig.ctrl;
        c.change(s, d, rig.ctrl);
        // -7 marks the handle so that a refused call writing it would be seen.
        SVP_NNIE_HANDLE handle = -7;
        EXPECT_EQ(rig.Forward(s, d, &handle), c.code);
        EXPECT_EQ(handle, -7);
        rig.ctrl = saved;
    }
    // Not one of the refused calls counted as a forward.
    EXPECT_EQ(nnie_testing::ForwardCount(&rig.model), before);
    EXPECT_EQ(uint32_t(conv.S32(0, 0, 0, 0)), kSentinel); // nothing was written

    SVP_NNIE_HANDLE handle = 0;
    // A null handle pointer and a null control are each refused before the model is looked at.
    EXPECT_EQ(HI_MPI_SVP_NNIE_Forward(nullptr, good_src.data(), &rig.model, good_dst.data(), &rig.ctrl, HI_TRUE),
              HI_ERR_SVP_NNIE_NULL_PTR);
    EXPECT_EQ(HI_MPI_SVP_NNIE_Forward(&handle, good_src.data(), &rig.model, good_dst.data(), nullptr, HI_TRUE),
              HI_ERR_SVP_NNIE_NULL_PTR);
    SVP_NNIE_MODEL_S unloaded{};
    // A zeroed record names no loaded model.
    EXPECT_EQ(HI_MPI_SVP_NNIE_Forward(&handle, good_src.data(), &unloaded, good_dst.data(), &rig.ctrl, HI_TRUE),
              HI_ERR_SVP_NNIE_UNEXIST);
    // The untouched blobs and the restored control still forward, which shows the cases left
    // nothing changed.
    EXPECT_EQ(rig.Forward(good_src, good_dst, &handle), HI_SUCCESS);
}

TEST_F(NnieForwardTest, SegmentsRunOnTheirOwnAndROISegmentsAreNotSupported)
{
    ModelSpec spec = ConvSegmentsModel(3);
    // Only segment 2 becomes ROI; segments 0 and 1 stay as built.
    spec.segments[2].net_type = SVP_NNIE_NET_TYPE_ROI;
    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        // A new Rig per segment, so each segment runs with its own task buffer size and control.
        Rig rig(spec, k);
        TestBlob src(SVP_BLOB_TYPE_U8, 1, 6, 4, 2);
        TestBlob dst(SVP_BLOB_TYPE_S32, 1, 6, 4, 2);
        SVP_NNIE_HANDLE handle = 0;
        EXPECT_EQ(rig.Forward({src.blob}, {dst.blob}, &handle),
                  k == 2 ? HI_ERR_SVP_NNIE_NOT_SUPPORT : HI_SUCCESS);
        // A refused ROI segment must not be counted as a forward.
        EXPECT_EQ(nnie_testing::ForwardCount(&rig.model), k == 2 ? 0u : 1u);
        // The task buffer must hold this segment's task.
        rig.ctrl.stTskBuf.u32Size = spec.segments[k].task_buf_size - 1;
        EXPECT_EQ(rig.Forward({src.blob}, {dst.blob}, &handle),
                  k == 2 ? HI_ERR_SVP_NNIE_NOT_SUPPORT : HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
    }
}

TEST_F(NnieForwardTest, OutputThatDoesNotFitItsNodeIsABadModel)
{
    ModelSpec spec = ReplayModel(3, 2, 2, std::vector<float>(12, 1.f));
    spec.segments[0].dst[0].width = 4; // the network gives 3
    Rig rig(spec);
    TestBlob src(SVP_BLOB_TYPE_U8, 1, 8, 8, 1);
    TestBlob dst(SVP_BLOB_TYPE_S32, 1, 4, 2, 2);
    SVP_NNIE_HANDLE handle = 0;
    // The model loaded, since Rig only EXPECTs the load, and the mismatch between the network's
    // output and its node shows up at the forward.
    EXPECT_EQ(rig.Forward({src.blob}, {dst.blob}, &handle), HI_ERR_SVP_NNIE_BAD_MODEL);
}

TEST_F(NnieForwardTest, HooksCountFailAndDelay)
{
    Rig rig(ReplayModel(3, 2, 2, std::vector<float>(12, 1.f)));
    TestBlob src(SVP_BLOB_TYPE_U8, 1, 8, 8, 1);
    TestBlob dst(SVP_BLOB_TYPE_S32, 1, 3, 2, 2);
    const uint64_t total = nnie_testing::TotalForwardCount();
    SVP_NNIE_HANDLE handle = 0;

    // Makes the second forward from now on return the given code.
    nnie_testing::FailNthForward(2, HI_ERR_SVP_NNIE_SYS_TIMEOUT);
    EXPECT_EQ(rig.Forward({src.blob}, {dst.blob}, &handle), HI_SUCCESS);
    const SVP_NNIE_HANDLE first = handle;
    EXPECT_EQ(rig.Forward({src.blob}, {dst.blob}, &handle), HI_ERR_SVP_NNIE_SYS_TIMEOUT);
    // A failed forward leaves the handle as it was.
    EXPECT_EQ(handle, first);
    EXPECT_EQ(rig.Forward({src.blob}, {dst.blob}, &handle), HI_SUCCESS);
    EXPECT_NE(handle, first);
    // The failed forward is not counted, either for this model or in the total.
    EXPECT_EQ(nnie_testing::ForwardCount(&rig.model), 2u);
    EXPECT_EQ(nnie_testing::TotalForwardCount(), total + 2);

    // Not finished twice, then finished; a finished task stays finished.
    nnie_testing::QueryNotFinished(2);
    HI_BOOL finished = HI_TRUE;
    // A query to the other core is refused and does not use up one of the two not-finished
    // replies, since both still follow.
    EXPECT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_1, handle, &finished, HI_TRUE), HI_ERR_SVP_NNIE_ILLEGAL_PARAM);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, handle, &finished, HI_TRUE), HI_ERR_SVP_NNIE_QUERY_TIMEOUT);
        EXPECT_EQ(finished, HI_FALSE);
    }
    EXPECT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, handle, &finished, HI_TRUE), HI_SUCCESS);
    EXPECT_EQ(finished, HI_TRUE);
    // A non-blocking query of a finished task succeeds, and so does one for the older handle.
    EXPECT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, handle, &finished, HI_FALSE), HI_SUCCESS);
    EXPECT_EQ(HI_MPI_SVP_NNIE_Query(SVP_NNIE_ID_0, first, &finished, HI_FALSE), HI_SUCCESS);

    // After the unload the record no longer names a model.
    SVP_NNIE_MODEL_S copy = rig.model;
    EXPECT_EQ(HI_MPI_SVP_NNIE_UnloadModel(&copy), HI_SUCCESS);
    // The count reads 0 for a model that is not loaded.
    EXPECT_EQ(nnie_testing::ForwardCount(&rig.model), 0u);
    EXPECT_EQ(rig.Forward({src.blob}, {dst.blob}, &handle), HI_ERR_SVP_NNIE_UNEXIST);
}

TEST_F(NnieForwardTest, ConcurrentForwardsOnOneModelAgree)
{
    const KnownNet known;
    Rig rig(known.spec);
    constexpr int kThreads = 4;
    // Each thread has its own source and destinations but shares the model and the control,
    // including its temporary and task buffers.
    std::vector<std::unique_ptr<TestBlob>> src, conv, fc, sat;
    for (int t = 0; t < kThreads; ++t) {
        src.emplace_back(new TestBlob(SVP_BLOB_TYPE_U8, 1, KnownNet::W, KnownNet::H, KnownNet::C));
        known.Fill(*src.back(), 1);
        conv.emplace_back(new TestBlob(SVP_BLOB_TYPE_S32, 1, KnownNet::W, KnownNet::H, 2));
        fc.emplace_back(new TestBlob(SVP_BLOB_TYPE_VEC_S32, 1, 3, 1, 1));
        sat.emplace_back(new TestBlob(SVP_BLOB_TYPE_S32, 1, KnownNet::W, KnownNet::H, 1));
    }
    std::vector<int> results(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The first pass always runs, and later passes run only while the previous forward
            // returned 0, so a thread stops at its first error and leaves that code in results.
            for (int i = 0; i < 20 && results[t] <= 0 && (i == 0 || results[t] == 0); ++i) {
                SVP_NNIE_HANDLE handle = 0;
                const SVP_BLOB_S s[] = {src[t]->blob};
                const SVP_BLOB_S d[] = {conv[t]->blob, fc[t]->blob, sat[t]->blob};
                results[t] = HI_MPI_SVP_NNIE_Forward(&handle, s, &rig.model, d, &rig.ctrl, HI_TRUE);
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        // Only the inner product outputs are compared, against the same reference as the
        // single-threaded test.
        ASSERT_EQ(results[t], HI_SUCCESS);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(fc[t]->S32(0, 0, 0, k), Q12(known.Fc(0, k))) << "thread " << t;
    }
    // 80 forwards in total, so every thread completed all 20 passes.
    EXPECT_EQ(nnie_testing::ForwardCount(&rig.model), uint64_t(kThreads) * 20);
}

} // namespace
