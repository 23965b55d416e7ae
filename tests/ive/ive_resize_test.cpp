// Resize against a floating-point bilinear reference, and its refusals.

#include "ive_fixture.h"
#include "mpi_ive.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <ostream>
#include <string>

namespace {

// Bilinear with pixel centres aligned and edge pixels repeated, in doubles.
double Reference(const MmzImage& src, int plane, uint32_t dst_w, uint32_t dst_h, uint32_t x, uint32_t y)
{
    // Maps destination index d to a source coordinate with pixel centres aligned: for 1920 to 320,
    // d = 0 gives s = 0.5 * 6 - 0.5 = 2.5, so pixels 2 and 3 mix half and half.
    auto coord = [](uint32_t d, uint32_t s_len, uint32_t d_len, uint32_t* i0, uint32_t* i1, double* f) {
        double s = (d + 0.5) * s_len / d_len - 0.5;
        // Clamping repeats the edge pixels: upscaling 1 to 5 gives s = -0.4 for d = 0, clamped to
        // 0, and i1 is held at 0 too, so every output equals the single source pixel.
        s = std::clamp(s, 0.0, static_cast<double>(s_len - 1));
        *i0 = static_cast<uint32_t>(std::floor(s));
        *i1 = std::min(*i0 + 1, s_len - 1);
        *f = s - *i0;
    };
    uint32_t x0, x1, y0, y1;
    double fx, fy;
    coord(x, src.img.u32Width, dst_w, &x0, &x1, &fx);
    coord(y, src.img.u32Height, dst_h, &y0, &y1, &fy);
    // Interpolates along x in rows y0 and y1, then along y between the two results.
    const double top = src.at(plane, x0, y0) * (1 - fx) + src.at(plane, x1, y0) * fx;
    const double bottom = src.at(plane, x0, y1) * (1 - fx) + src.at(plane, x1, y1) * fx;
    return top * (1 - fy) + bottom * fy;
}

// Fills every byte of the block, padding included, from a fixed seed so failures repeat.
void FillRandom(const MmzImage& image, uint32_t seed)
{
    std::mt19937 rng(seed);
    auto* bytes = static_cast<uint8_t*>(image.virt);
    for (uint32_t i = 0; i < image.bytes; ++i)
        bytes[i] = static_cast<uint8_t>(rng());
}

struct SizeCase {
    const char* name;
    IVE_IMAGE_TYPE_E type;
    // Source width, height and stride, then destination width, height and stride, in pixels.
    uint32_t sw, sh, sstride, dw, dh, dstride;
};

void PrintTo(const SizeCase& c, std::ostream* os)
{
    *os << c.name;
}

class IveResizeTest : public IveTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(IveResizeTest, MatchesFloatReference)
{
    const SizeCase& c = GetParam();
    MmzImage src(c.type, c.sw, c.sh, c.sstride);
    MmzImage dst(c.type, c.dw, c.dh, c.dstride);
    MmzMem work(IVE_RESIZE_CTRL_MEM_PER_IMAGE);
    // The seed differs per case, for instance 1920 * 31 + 180 = 59700 for FullHdToNetInput.
    FillRandom(src, c.sw * 31 + c.dh);
    // 0xEE marks untouched bytes so writes into row padding are caught below.
    dst.Fill(0xEE);
    IVE_RESIZE_CTRL_S ctrl{IVE_RESIZE_MODE_LINEAR, work.mem, 1};
    IVE_HANDLE handle = -1;
    ASSERT_EQ(HI_MPI_IVE_Resize(&handle, &src.img, &dst.img, &ctrl, HI_TRUE), HI_SUCCESS);
    HI_BOOL finished = HI_FALSE;
    ASSERT_EQ(HI_MPI_IVE_Query(handle, &finished, HI_TRUE), HI_SUCCESS);
    ASSERT_EQ(finished, HI_TRUE);

    const int planes = c.type == IVE_IMAGE_TYPE_U8C3_PLANAR ? 3 : 1;
    // At the same size s = (x + 0.5) - 0.5 = x, so each output pixel maps onto exactly one source
    // pixel and the reference is exact.
    const bool same_size = c.sw == c.dw && c.sh == c.dh;
    for (int p = 0; p < planes; ++p) {
        for (uint32_t y = 0; y < c.dh; ++y) {
            for (uint32_t x = 0; x < c.dw; ++x) {
                const double want = Reference(src, p, c.dw, c.dh, x, y);
                const int got = dst.at(p, x, y);
                // Same size is a copy; otherwise the fixed-point weights may
                // round the other way.
                ASSERT_LE(std::fabs(got - want), same_size ? 0.0 : 1.0)
                    << "plane " << p << " at (" << x << ", " << y << ")";
            }
            // Bytes between the width and the stride must keep the 0xEE fill.
            for (uint32_t x = c.dw; x < c.dstride; ++x)
                ASSERT_EQ(dst.at(p, x, y), 0xEE) << "padding written at row " << y;
        }
    }
}

// UpscaleOddPadded and CropToONet have strides wider than the width; ToSinglePixel samples source
// (4, 3) exactly, since 0.5 * 9 - 0.5 = 4 and 0.5 * 7 - 0.5 = 3.
INSTANTIATE_TEST_SUITE_P(
    Sizes, IveResizeTest,
    ::testing::Values(SizeCase{"FullHdToNetInput", IVE_IMAGE_TYPE_U8C3_PLANAR, 1920, 1080, 1920, 320, 180, 320},
                      SizeCase{"UpscaleOddPadded", IVE_IMAGE_TYPE_U8C1, 17, 9, 32, 40, 23, 48},
                      SizeCase{"SinglePixel", IVE_IMAGE_TYPE_U8C1, 1, 1, 16, 5, 3, 16},
                      SizeCase{"ToSinglePixel", IVE_IMAGE_TYPE_U8C1, 9, 7, 16, 1, 1, 16},
                      SizeCase{"SameSize", IVE_IMAGE_TYPE_U8C3_PLANAR, 33, 21, 48, 33, 21, 48},
                      SizeCase{"CropToONet", IVE_IMAGE_TYPE_U8C3_PLANAR, 123, 131, 128, 48, 48, 48}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// One task carries two image pairs of different source shapes, and each must reach its own
// destination.
TEST_F(IveTest, ResizesEveryImageOfATask)
{
    MmzImage src0(IVE_IMAGE_TYPE_U8C3_PLANAR, 64, 40, 64), src1(IVE_IMAGE_TYPE_U8C3_PLANAR, 30, 90, 32);
    MmzImage dst0(IVE_IMAGE_TYPE_U8C3_PLANAR, 48, 48, 48), dst1(IVE_IMAGE_TYPE_U8C3_PLANAR, 48, 48, 48);
    src0.Fill(10);
    src1.Fill(250);
    // Work memory is sized per image, so two images need twice the block.
    MmzMem work(2 * IVE_RESIZE_CTRL_MEM_PER_IMAGE);
    IVE_IMAGE_S srcs[2] = {src0.img, src1.img};
    IVE_IMAGE_S dsts[2] = {dst0.img, dst1.img};
    IVE_RESIZE_CTRL_S ctrl{IVE_RESIZE_MODE_LINEAR, work.mem, 2};
    IVE_HANDLE handle = -1;
    ASSERT_EQ(HI_MPI_IVE_Resize(&handle, srcs, dsts, &ctrl, HI_TRUE), HI_SUCCESS);
    for (int p = 0; p < 3; ++p) {
        // Constant sources resize to the same constant, so one pixel of each plane shows which
        // source reached which destination.
        EXPECT_EQ(dst0.at(p, 47, 47), 10);
        EXPECT_EQ(dst1.at(p, 0, 0), 250);
    }
}

// One refused call: `mutate` spoils an otherwise valid call.
struct BadCase {
    const char* name;
    HI_S32 code;
    // Receives the four arguments as references to pointers, so a case can null a pointer or edit
    // the copy it points at.
    std::function<void(IVE_HANDLE*&, IVE_IMAGE_S*&, IVE_IMAGE_S*&, IVE_RESIZE_CTRL_S*&)> mutate;
};

void PrintTo(const BadCase& c, std::ostream* os)
{
    *os << c.name;
}

class IveResizeRefusalTest : public IveTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(IveResizeRefusalTest, RefusesAndWritesNothing)
{
    MmzImage src(IVE_IMAGE_TYPE_U8C1, 64, 32, 64);
    MmzImage dst(IVE_IMAGE_TYPE_U8C1, 16, 8, 16);
    MmzMem work(IVE_RESIZE_CTRL_MEM_PER_IMAGE);
    src.Fill(99);
    dst.Fill(1);
    IVE_HANDLE handle_value = 777;
    // Mutations act on these descriptor copies, while the checks read the holders' blocks.
    IVE_IMAGE_S src_img = src.img, dst_img = dst.img;
    IVE_RESIZE_CTRL_S ctrl_value{IVE_RESIZE_MODE_LINEAR, work.mem, 1};
    IVE_HANDLE* handle = &handle_value;
    IVE_IMAGE_S* src_ptr = &src_img;
    IVE_IMAGE_S* dst_ptr = &dst_img;
    IVE_RESIZE_CTRL_S* ctrl = &ctrl_value;
    GetParam().mutate(handle, src_ptr, dst_ptr, ctrl);
    EXPECT_EQ(HI_MPI_IVE_Resize(handle, src_ptr, dst_ptr, ctrl, HI_TRUE), GetParam().code);
    // A refused call must leave the handle untouched.
    EXPECT_EQ(handle_value, 777);
    // All 16 x 8 destination pixels must still hold the fill of 1.
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            ASSERT_EQ(dst.at(0, x, y), 1);
    EXPECT_EQ(ive_testing::TaskCount(), 0u);
}

using H = IVE_HANDLE*&;
using I = IVE_IMAGE_S*&;
using C = IVE_RESIZE_CTRL_S*&;

// StrideBelowWidth puts a 48 stride under the 64 width; SourceBeyondItsBlock needs 33 * 64 = 2112
// bytes from a 2048-byte block; DestinationBeyondItsBlock moves a 128-byte image 8 bytes past its
// block's end; SixteenBitImages keeps matching types and expects NOT_SUPPORT, not ILLEGAL_PARAM.
INSTANTIATE_TEST_SUITE_P(
    Arguments, IveResizeRefusalTest,
    ::testing::Values(
        BadCase{"NullHandle", HI_ERR_IVE_NULL_PTR, [](H h, I, I, C) { h = nullptr; }},
        BadCase{"NullSource", HI_ERR_IVE_NULL_PTR, [](H, I s, I, C) { s = nullptr; }},
        BadCase{"NullDestination", HI_ERR_IVE_NULL_PTR, [](H, I, I d, C) { d = nullptr; }},
        BadCase{"NullControl", HI_ERR_IVE_NULL_PTR, [](H, I, I, C c) { c = nullptr; }},
        BadCase{"UnknownMode", HI_ERR_IVE_ILLEGAL_PARAM, [](H, I, I, C c) { c->enMode = IVE_RESIZE_MODE_BUTT; }},
        BadCase{"NoImages", HI_ERR_IVE_ILLEGAL_PARAM, [](H, I, I, C c) { c->u16Num = 0; }},
        BadCase{"ControlMemoryTooSmall", HI_ERR_IVE_ILLEGAL_PARAM, [](H, I, I, C c) { c->stMem.u32Size = 79; }},
        BadCase{"ControlMemoryTooSmallForTwo", HI_ERR_IVE_ILLEGAL_PARAM, [](H, I, I, C c) { c->u16Num = 2; }},
        BadCase{"ControlMemoryNotMedia", HI_ERR_IVE_ILLEGAL_PARAM, [](H, I, I, C c) { c->stMem.u64PhyAddr = 0x1000; }},
        BadCase{"TypesDiffer", HI_ERR_IVE_ILLEGAL_PARAM,
                [](H, I, I d, C) { d->enType = IVE_IMAGE_TYPE_U8C3_PLANAR; }},
        BadCase{"SixteenBitImages", HI_ERR_IVE_NOT_SUPPORT,
                [](H, I s, I d, C) { s->enType = d->enType = IVE_IMAGE_TYPE_S16C1; }},
        BadCase{"ZeroWidth", HI_ERR_IVE_ILLEGAL_PARAM, [](H, I s, I, C) { s->u32Width = 0; }},
        BadCase{"ZeroHeight", HI_ERR_IVE_ILLEGAL_PARAM, [](H, I, I d, C) { d->u32Height = 0; }},
        BadCase{"TooWide", HI_ERR_IVE_ILLEGAL_PARAM, [](H, I, I d, C) { d->u32Width = IVE_RESIZE_MAX_SIDE + 1; }},
        BadCase{"StrideBelowWidth", HI_ERR_IVE_ILLEGAL_PARAM, [](H, I s, I, C) { s->au32Stride[0] = 48; }},
        BadCase{"SourceBeyondItsBlock", HI_ERR_IVE_ILLEGAL_PARAM, [](H, I s, I, C) { s->u32Height = 33; }},
        BadCase{"DestinationBeyondItsBlock", HI_ERR_IVE_ILLEGAL_PARAM, [](H, I, I d, C) { d->au64PhyAddr[0] += 8; }},
        BadCase{"PlaneNotInMediaMemory", HI_ERR_IVE_ILLEGAL_PARAM, [](H, I, I d, C) { d->au64PhyAddr[0] = 0x10; }}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

} // namespace
