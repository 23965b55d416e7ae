// The image-engine operations against OpenCV's versions of the same
// operation, plus their argument checks and fault hooks.

#include "ive_fixture.h"
#include "mpi_ive.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace {

// An image of any type the engine addresses, planes in one media block,
// every plane at the same stride (in elements).
struct AnyImage {
    // The block's physical and virtual address and its size in bytes, kept for freeing and for
    // whole-block fills.
    IVE_IMAGE_S img{};
    HI_U64 phys = 0;
    void* virt = nullptr;
    uint32_t bytes = 0;

    AnyImage(IVE_IMAGE_TYPE_E type, uint32_t width, uint32_t height, uint32_t stride)
    {
        // elem is bytes per element and planes the plane count; types not listed get one byte per
        // element in one plane.
        unsigned elem = 1, planes = 1;
        uint64_t chroma_rows = 0;
        switch (type) {
        case IVE_IMAGE_TYPE_S16C1: elem = 2; break;
        case IVE_IMAGE_TYPE_U32C1: elem = 4; break;
        case IVE_IMAGE_TYPE_U64C1: elem = 8; break;
        case IVE_IMAGE_TYPE_U8C3_PACKAGE: elem = 3; break;
        case IVE_IMAGE_TYPE_U8C3_PLANAR: planes = 3; break;
        // Semi-planar 4:2:0 has a chroma plane of half the rows; 4:2:2 keeps all rows.
        case IVE_IMAGE_TYPE_YUV420SP: planes = 2; chroma_rows = height / 2; break;
        case IVE_IMAGE_TYPE_YUV422SP: planes = 2; chroma_rows = height; break;
        default: break;
        }
        // One full-height plane in bytes, with the stride counted in elements: S16C1 at stride 48
        // and height 21 takes 48 * 2 * 21 = 2016 bytes.
        const uint64_t plane = static_cast<uint64_t>(stride) * elem * height;
        // Two-plane types add chroma_rows rows: YUV420SP 64x32 at stride 64 takes 2048 + 64 * 16 =
        // 3072 bytes; other types take planes whole planes.
        bytes = static_cast<uint32_t>(planes == 2 ? plane + static_cast<uint64_t>(stride) * chroma_rows : plane * planes);
        EXPECT_EQ(HI_MPI_SYS_MmzAlloc(&phys, &virt, "ive_ops_test", nullptr, bytes), HI_SUCCESS);
        // Zeroing keeps padding and unwritten areas at 0, which the DMA test relies on.
        std::memset(virt, 0, bytes);
        img.enType = type;
        img.u32Width = width;
        img.u32Height = height;
        for (unsigned p = 0; p < planes; ++p) {
            // Plane p starts p whole planes in, so a chroma plane follows the luma plane directly.
            img.au64PhyAddr[p] = phys + plane * p;
            img.au64VirAddr[p] = reinterpret_cast<uintptr_t>(virt) + plane * p;
            img.au32Stride[p] = stride;
        }
    }
    ~AnyImage() { HI_MPI_SYS_MmzFree(phys, virt); }
    AnyImage(const AnyImage&) = delete;
    AnyImage& operator=(const AnyImage&) = delete;

    template <typename T = uint8_t>
    T* row(int p, uint32_t y) const
    {
        // The stride is applied in units of T, so T must match the element type: row<uint64_t> on
        // a U64C1 image at stride 64 steps 512 bytes per row.
        return reinterpret_cast<T*>(static_cast<uintptr_t>(img.au64VirAddr[p])) + static_cast<size_t>(y) * img.au32Stride[p];
    }
    // A view of a plane as OpenCV sees it, over the same bytes.
    cv::Mat View(int p, int cv_type, int rows) const
    {
        // The Mat shares the image's bytes without copying or owning them; its step is the stride
        // times the OpenCV element size, 48 * 2 = 96 bytes for CV_16SC1 at stride 48.
        return cv::Mat(rows, static_cast<int>(img.u32Width), cv_type, row<uint8_t>(p, 0),
                       static_cast<size_t>(img.au32Stride[p]) * CV_ELEM_SIZE(cv_type));
    }
};

// Writes only width_bytes per row, so the padding keeps the constructor's zeros; the seed makes
// each run repeat.
void FillRandom(const AnyImage& image, int plane, int rows, uint32_t width_bytes, unsigned seed)
{
    std::mt19937 rng(seed);
    for (int y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < width_bytes; ++x)
            image.row(plane, static_cast<uint32_t>(y))[x] = static_cast<uint8_t>(rng());
}

// A picture with structure (ramps and a bright square) rather than noise,
// so that gradients and edges mean something.
void FillScene(const AnyImage& image, unsigned seed)
{
    std::mt19937 rng(seed);
    const uint32_t w = image.img.u32Width, h = image.img.u32Height;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // A diagonal ramp: at x = 10, y = 5 it gives 40, wrapping to 0 every 200 steps.
            int v = static_cast<int>((x * 3 + y * 2) % 200);
            // A bright square inside the ramp; adding at most 7 noise keeps every value within
            // 237, inside a byte.
            if (x > w / 4 && x < w / 2 && y > h / 4 && y < h * 3 / 4)
                v = 230;
            image.row(0, y)[x] = static_cast<uint8_t>(v + static_cast<int>(rng() % 8));
        }
}

// The mask every Sobel and Canny call here uses; the Sobel test compares results with cv::Sobel at
// aperture 3.
const HI_S8 kSobelMask[25] = {0, 0, 0, 0, 0, 0, -1, 0, 1, 0, 0, -2, 0, 2, 0, 0, -1, 0, 1, 0, 0, 0, 0, 0, 0};

class IveOpsTest : public IveTest {};

TEST_F(IveOpsTest, SobelMatchesOpenCvWithRepeatedBorder)
{
    struct Case {
        uint32_t w, h, stride;
    } const cases[] = {{64, 48, 64}, {37, 21, 48}, {5, 3, 16}, {1, 1, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        AnyImage src(IVE_IMAGE_TYPE_U8C1, c.w, c.h, c.stride), gx(IVE_IMAGE_TYPE_S16C1, c.w, c.h, c.stride),
            gy(IVE_IMAGE_TYPE_S16C1, c.w, c.h, c.stride);
        FillRandom(src, 0, static_cast<int>(c.h), c.w, c.w * 7 + c.h);
        IVE_SOBEL_CTRL_S ctrl{};
        ctrl.enOutCtrl = IVE_SOBEL_OUT_CTRL_BOTH;
        std::memcpy(ctrl.as8Mask, kSobelMask, sizeof kSobelMask);
        IVE_HANDLE handle = -1;
        ASSERT_EQ(HI_MPI_IVE_Sobel(&handle, &src.img, &gx.img, &gy.img, &ctrl, HI_TRUE), HI_SUCCESS);
        HI_BOOL done = HI_FALSE;
        ASSERT_EQ(HI_MPI_IVE_Query(handle, &done, HI_TRUE), HI_SUCCESS);
        EXPECT_EQ(done, HI_TRUE);
        cv::Mat want_x, want_y;
        // BORDER_REPLICATE with scale 1 and delta 0 makes OpenCV repeat edge pixels with no
        // rescaling, which the engine must match.
        cv::Sobel(src.View(0, CV_8UC1, static_cast<int>(c.h)), want_x, CV_16S, 1, 0, 3, 1, 0, cv::BORDER_REPLICATE);
        cv::Sobel(src.View(0, CV_8UC1, static_cast<int>(c.h)), want_y, CV_16S, 0, 1, 3, 1, 0, cv::BORDER_REPLICATE);
        // An infinity norm of 0 means every element matches exactly.
        EXPECT_EQ(cv::norm(want_x, gx.View(0, CV_16SC1, static_cast<int>(c.h)), cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(want_y, gy.View(0, CV_16SC1, static_cast<int>(c.h)), cv::NORM_INF), 0.0);
    }
}

TEST_F(IveOpsTest, SobelSingleOutputLeavesTheOtherImageAlone)
{
    AnyImage src(IVE_IMAGE_TYPE_U8C1, 32, 16, 32), gx(IVE_IMAGE_TYPE_S16C1, 32, 16, 32);
    FillScene(src, 3);
    IVE_SOBEL_CTRL_S ctrl{};
    ctrl.enOutCtrl = IVE_SOBEL_OUT_CTRL_HOR;
    std::memcpy(ctrl.as8Mask, kSobelMask, sizeof kSobelMask);
    IVE_HANDLE handle = -1;
    // With HOR the second output may be null.
    EXPECT_EQ(HI_MPI_IVE_Sobel(&handle, &src.img, &gx.img, nullptr, &ctrl, HI_TRUE), HI_SUCCESS);
    ctrl.enOutCtrl = IVE_SOBEL_OUT_CTRL_VER;
    // VER needs the second output image, which is null here.
    EXPECT_EQ(HI_MPI_IVE_Sobel(&handle, &src.img, &gx.img, nullptr, &ctrl, HI_TRUE), HI_ERR_IVE_NULL_PTR);
    ctrl.enOutCtrl = IVE_SOBEL_OUT_CTRL_BUTT;
    // An out-of-range output control is refused even with both images given.
    EXPECT_EQ(HI_MPI_IVE_Sobel(&handle, &src.img, &gx.img, &gx.img, &ctrl, HI_TRUE), HI_ERR_IVE_ILLEGAL_PARAM);
}

TEST_F(IveOpsTest, IntegralImagesMatchOpenCvInEveryOutputForm)
{
    const uint32_t w = 45, h = 30;
    AnyImage src(IVE_IMAGE_TYPE_U8C1, w, h, 48);
    FillRandom(src, 0, h, w, 11);
    cv::Mat sum, sqsum;
    // OpenCV adds a leading row and column of zeros, hence the offset of one when reading.
    cv::integral(src.View(0, CV_8UC1, h), sum, sqsum, CV_64F, CV_64F);
    const struct {
        IVE_INTEG_OUT_CTRL_E out;
        IVE_IMAGE_TYPE_E type;
    } forms[] = {{IVE_INTEG_OUT_CTRL_SUM, IVE_IMAGE_TYPE_U32C1},
                 {IVE_INTEG_OUT_CTRL_SQSUM, IVE_IMAGE_TYPE_U64C1},
                 {IVE_INTEG_OUT_CTRL_COMBINE, IVE_IMAGE_TYPE_U64C1}};
    for (const auto& f : forms) {
        SCOPED_TRACE(f.out);
        AnyImage dst(f.type, w, h, 64);
        IVE_INTEG_CTRL_S ctrl{f.out};
        IVE_HANDLE handle = -1;
        ASSERT_EQ(HI_MPI_IVE_Integ(&handle, &src.img, &dst.img, &ctrl, HI_TRUE), HI_SUCCESS);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                // Our element (y, x) includes row y and column x: OpenCV's (y + 1, x + 1).
                const uint64_t s = static_cast<uint64_t>(sum.at<double>(y + 1, x + 1));
                const uint64_t q = static_cast<uint64_t>(sqsum.at<double>(y + 1, x + 1));
                if (f.out == IVE_INTEG_OUT_CTRL_SUM)
                    ASSERT_EQ(dst.row<uint32_t>(0, y)[x], s) << x << "," << y;
                else if (f.out == IVE_INTEG_OUT_CTRL_SQSUM)
                    ASSERT_EQ(dst.row<uint64_t>(0, y)[x], q) << x << "," << y;
                else
                    ASSERT_EQ(dst.row<uint64_t>(0, y)[x], (s & ((1u << 28) - 1)) | (q << 28)) << x << "," << y;
            }
    }
    // COMBINE needs 64-bit elements, so a U32C1 destination is refused.
    AnyImage wrong(IVE_IMAGE_TYPE_U32C1, w, h, 64);
    IVE_INTEG_CTRL_S combine{IVE_INTEG_OUT_CTRL_COMBINE};
    IVE_HANDLE handle = -1;
    EXPECT_EQ(HI_MPI_IVE_Integ(&handle, &src.img, &wrong.img, &combine, HI_TRUE), HI_ERR_IVE_ILLEGAL_PARAM);
}

TEST_F(IveOpsTest, HistogramMatchesOpenCv)
{
    const uint32_t w = 61, h = 17;
    AnyImage src(IVE_IMAGE_TYPE_U8C1, w, h, 64);
    FillRandom(src, 0, h, w, 5);
    // One 32-bit count per bin; the check reads 256 of them.
    MmzMem bins(IVE_HIST_NUM * 4);
    IVE_HANDLE handle = -1;
    ASSERT_EQ(HI_MPI_IVE_Hist(&handle, &src.img, &bins.mem, HI_TRUE), HI_SUCCESS);
    cv::Mat hist;
    const int size = 256;
    const float range[] = {0, 256};
    const float* ranges[] = {range};
    const int channel = 0;
    cv::Mat view = src.View(0, CV_8UC1, h);
    // One channel, 256 bins over [0, 256), no mask; OpenCV returns the counts as floats.
    cv::calcHist(&view, 1, &channel, cv::Mat(), hist, 1, &size, ranges);
    const uint32_t* got = static_cast<const uint32_t*>(bins.virt);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(got[i], static_cast<uint32_t>(hist.at<float>(i))) << "bin " << i;
    // 1020 bytes hold only 255 four-byte counts.
    MmzMem small(1020);
    EXPECT_EQ(HI_MPI_IVE_Hist(&handle, &src.img, &small.mem, HI_TRUE), HI_ERR_IVE_ILLEGAL_PARAM);
}

TEST_F(IveOpsTest, CorrelationSumsMatchOpenCvDotProducts)
{
    const uint32_t w = 80, h = 40;
    // Strides of 96 and 80 check that each image is read at its own stride.
    AnyImage a(IVE_IMAGE_TYPE_U8C1, w, h, 96), b(IVE_IMAGE_TYPE_U8C1, w, h, 80);
    FillRandom(a, 0, h, w, 1);
    FillRandom(b, 0, h, w, 2);
    MmzMem out(sizeof(IVE_NCC_DST_MEM_S));
    IVE_HANDLE handle = -1;
    ASSERT_EQ(HI_MPI_IVE_NCC(&handle, &a.img, &b.img, &out.mem, HI_FALSE), HI_SUCCESS);
    cv::Mat fa, fb;
    // The dot products are exact in doubles: the largest, 80 * 40 * 255 * 255 = 208080000, is far
    // below 2^53.
    a.View(0, CV_8UC1, h).convertTo(fa, CV_64F);
    b.View(0, CV_8UC1, h).convertTo(fb, CV_64F);
    IVE_NCC_DST_MEM_S sums;
    std::memcpy(&sums, out.virt, sizeof sums);
    // The numerator is the sum of products of matching pixels; each quad sum is one image's sum of
    // squares.
    EXPECT_EQ(sums.u64Numerator, static_cast<uint64_t>(fa.dot(fb)));
    EXPECT_EQ(sums.u64QuadSum1, static_cast<uint64_t>(fa.dot(fa)));
    EXPECT_EQ(sums.u64QuadSum2, static_cast<uint64_t>(fb.dot(fb)));

    // Two rows shorter than the first image, so the sizes no longer match.
    AnyImage other(IVE_IMAGE_TYPE_U8C1, w, h - 2, 96);
    EXPECT_EQ(HI_MPI_IVE_NCC(&handle, &a.img, &other.img, &out.mem, HI_FALSE), HI_ERR_IVE_ILLEGAL_PARAM);
}

IVE_DATA_S DataRun(const AnyImage& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    // Byte offset of pixel (x, y) in an 8-bit plane: at (30, 10) with stride 112 it is 10 * 112 +
    // 30 = 1150.
    const uint64_t offset = static_cast<uint64_t>(y) * image.img.au32Stride[0] + x;
    return IVE_DATA_S{image.img.au64PhyAddr[0] + offset, image.img.au64VirAddr[0] + offset, image.img.au32Stride[0], w, h,
                      0};
}

TEST_F(IveOpsTest, DmaCopiesARegionAtEachStrideAndFills)
{
    AnyImage src(IVE_IMAGE_TYPE_U8C1, 100, 60, 112), dst(IVE_IMAGE_TYPE_U8C1, 48, 32, 48);
    FillRandom(src, 0, 60, 112, 9);
    dst.row(0, 0)[0] = 0; // the buffer starts zeroed
    IVE_DATA_S from = DataRun(src, 30, 10, 40, 25), to = DataRun(dst, 0, 0, 48, 32);
    IVE_DMA_CTRL_S ctrl{IVE_DMA_MODE_DIRECT_COPY, 0, 0, 0, 0};
    IVE_HANDLE handle = -1;
    ASSERT_EQ(HI_MPI_IVE_DMA(&handle, &from, &to, &ctrl, HI_FALSE), HI_SUCCESS);
    // The 40x25 window at (30, 10) must land at the destination's top left, row by row at its
    // 48-byte stride.
    cv::Mat want = src.View(0, CV_8UC1, 60)(cv::Rect(30, 10, 40, 25));
    cv::Mat got = dst.View(0, CV_8UC1, 32)(cv::Rect(0, 0, 40, 25));
    EXPECT_EQ(cv::norm(want, got, cv::NORM_INF), 0.0);
    // Columns 40 to 47 keep the constructor's zeros, so any write past the copy shows.
    EXPECT_EQ(cv::countNonZero(dst.View(0, CV_8UC1, 32)(cv::Rect(40, 0, 8, 32))), 0) << "wrote past the copy";

    // The test expects the value's three low bytes written lowest first and repeated: EF CD AB EF
    // CD AB.
    ctrl = IVE_DMA_CTRL_S{IVE_DMA_MODE_SET_3BYTE, 0x00ABCDEFull, 0, 0, 0};
    // Only this run's 6x2 size matters to the fill, since the expected bytes come from the control
    // value.
    IVE_DATA_S size = DataRun(src, 0, 0, 6, 2);
    ASSERT_EQ(HI_MPI_IVE_DMA(&handle, &size, &to, &ctrl, HI_FALSE), HI_SUCCESS);
    const uint8_t pattern[] = {0xEF, 0xCD, 0xAB, 0xEF, 0xCD, 0xAB};
    // Row 1 is checked so the fill must follow the destination stride onto the second row.
    EXPECT_EQ(std::memcmp(dst.row(0, 1), pattern, 6), 0);

    ctrl = IVE_DMA_CTRL_S{IVE_DMA_MODE_INTERVAL_COPY, 0, 4, 1, 2};
    IVE_DATA_S grid = DataRun(src, 0, 0, 16, 8);
    // The expectation takes every fourth byte of every second row, turning the 16x8 grid into 4x4
    // at the destination's top left.
    ASSERT_EQ(HI_MPI_IVE_DMA(&handle, &grid, &to, &ctrl, HI_FALSE), HI_SUCCESS);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x)
            EXPECT_EQ(dst.row(0, y)[x], src.row(0, y * 2)[x * 4]) << x << "," << y;

    // A run that reaches past its media block is refused, not read.
    IVE_DATA_S past = DataRun(src, 100, 59, 40, 2);
    // Back to a plain copy, so only each run's position or size decides the refusal.
    ctrl = IVE_DMA_CTRL_S{IVE_DMA_MODE_DIRECT_COPY, 0, 0, 0, 0};
    // Row 59 starts at 59 * 112 + 100 = 6708, and 40 bytes from there run past the 6720-byte
    // block.
    EXPECT_EQ(HI_MPI_IVE_DMA(&handle, &past, &to, &ctrl, HI_FALSE), HI_ERR_IVE_ILLEGAL_PARAM);
    // 49 bytes per row is one more than the 48-wide destination run.
    IVE_DATA_S too_big = DataRun(src, 0, 0, 49, 2);
    EXPECT_EQ(HI_MPI_IVE_DMA(&handle, &too_big, &to, &ctrl, HI_FALSE), HI_ERR_IVE_ILLEGAL_PARAM);
}

// A semi-planar YVU picture with smooth colour, as a camera gives it.
void FillYvu(const AnyImage& image)
{
    const uint32_t w = image.img.u32Width, h = image.img.u32Height;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            image.row(0, y)[x] = static_cast<uint8_t>(20 + (x * 200) / w);
    // The 4:2:0 chroma plane has half the rows, each holding V then U for every pair of columns.
    for (uint32_t y = 0; y < h / 2; ++y)
        for (uint32_t x = 0; x < w; x += 2) {
            image.row(1, y)[x] = static_cast<uint8_t>(60 + (y * 2 * 140) / h);     // V
            image.row(1, y)[x + 1] = static_cast<uint8_t>(200 - (x * 140) / w);    // U
        }
}

TEST_F(IveOpsTest, CscToRgbMatchesOpenCvNv21)
{
    const uint32_t w = 64, h = 32;
    AnyImage src(IVE_IMAGE_TYPE_YUV420SP, w, h, 64), planar(IVE_IMAGE_TYPE_U8C3_PLANAR, w, h, 64),
        packed(IVE_IMAGE_TYPE_U8C3_PACKAGE, w, h, 64);
    FillYvu(src);
    // OpenCV's NV21 layout is our YUV420SP plane pair, one block at stride w.
    cv::Mat nv21(h * 3 / 2, w, CV_8UC1, src.row(0, 0)), want;
    cv::cvtColor(nv21, want, cv::COLOR_YUV2RGB_NV21);
    IVE_CSC_CTRL_S ctrl{IVE_CSC_MODE_VIDEO_BT601_YUV2RGB};
    IVE_HANDLE handle = -1;
    ASSERT_EQ(HI_MPI_IVE_CSC(&handle, &src.img, &planar.img, &ctrl, HI_TRUE), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_IVE_CSC(&handle, &src.img, &packed.img, &ctrl, HI_TRUE), HI_SUCCESS);
    cv::Mat got;
    cv::merge(std::vector<cv::Mat>{planar.View(0, CV_8UC1, h), planar.View(1, CV_8UC1, h), planar.View(2, CV_8UC1, h)},
              got);
    // Up to 2 per channel of difference from OpenCV is allowed.
    EXPECT_LE(cv::norm(want, got, cv::NORM_INF), 2.0);
    // Planar and packed output of the same conversion must agree exactly.
    EXPECT_EQ(cv::norm(got, packed.View(0, CV_8UC3, h), cv::NORM_INF), 0.0) << "planar and packed differ";
}

TEST_F(IveOpsTest, CscToLabMatchesOpenCvOnTheSameRgb)
{
    const uint32_t w = 32, h = 16;
    AnyImage src(IVE_IMAGE_TYPE_YUV420SP, w, h, 32), rgb(IVE_IMAGE_TYPE_U8C3_PACKAGE, w, h, 32),
        lab(IVE_IMAGE_TYPE_U8C3_PLANAR, w, h, 32);
    FillYvu(src);
    const struct {
        IVE_CSC_MODE_E rgb_mode, lab_mode;
    } pairs[] = {{IVE_CSC_MODE_PIC_BT601_YUV2RGB, IVE_CSC_MODE_PIC_BT601_YUV2LAB},
                 {IVE_CSC_MODE_PIC_BT709_YUV2RGB, IVE_CSC_MODE_PIC_BT709_YUV2LAB}};
    // The engine's own RGB output is fed to OpenCV, so only the step from RGB to Lab is compared.
    for (const auto& p : pairs) {
        IVE_HANDLE handle = -1;
        IVE_CSC_CTRL_S to_rgb{p.rgb_mode}, to_lab{p.lab_mode};
        ASSERT_EQ(HI_MPI_IVE_CSC(&handle, &src.img, &rgb.img, &to_rgb, HI_TRUE), HI_SUCCESS);
        ASSERT_EQ(HI_MPI_IVE_CSC(&handle, &src.img, &lab.img, &to_lab, HI_TRUE), HI_SUCCESS);
        cv::Mat want;
        cv::cvtColor(rgb.View(0, CV_8UC3, h), want, cv::COLOR_RGB2Lab);
        std::vector<cv::Mat> want_planes;
        cv::split(want, want_planes);
        for (int c = 0; c < 3; ++c)
            EXPECT_LE(cv::norm(want_planes[c], lab.View(c, CV_8UC1, h), cv::NORM_INF), 2.0) << "channel " << c;
    }
    IVE_HANDLE handle = -1;
    IVE_CSC_CTRL_S hsv{IVE_CSC_MODE_PIC_BT601_YUV2HSV};
    // HSV is reported as unsupported, not as a bad argument.
    EXPECT_EQ(HI_MPI_IVE_CSC(&handle, &src.img, &lab.img, &hsv, HI_TRUE), HI_ERR_IVE_NOT_SUPPORT);
    AnyImage gray(IVE_IMAGE_TYPE_U8C1, w, h, 32);
    IVE_CSC_CTRL_S ok{IVE_CSC_MODE_PIC_BT601_YUV2RGB};
    // A single-plane gray source is refused for a YUV conversion.
    EXPECT_EQ(HI_MPI_IVE_CSC(&handle, &gray.img, &lab.img, &ok, HI_TRUE), HI_ERR_IVE_ILLEGAL_PARAM);
}

TEST_F(IveOpsTest, CannyKeepsWeakEdgesOnlyWhereTheyJoinStrongOnes)
{
    const uint32_t w = 64, h = 48;
    AnyImage src(IVE_IMAGE_TYPE_U8C1, w, h, 64), edge(IVE_IMAGE_TYPE_U8C1, w, h, 64);
    // A bright square (strong edges) and a faint separate bar (weak edges only).
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Background 50, square 200, bar 62: with thresholds 30 and 150 the test expects the
            // square's step of 150 to give strong edges and the bar's step of 12 only weak ones.
            uint8_t v = 50;
            if (x >= 10 && x < 30 && y >= 10 && y < 30)
                v = 200;
            if (x >= 44 && x < 54 && y >= 10 && y < 40)
                v = 62;
            src.row(0, y)[x] = v;
        }
    // Room for the stack header plus one point per pixel.
    MmzMem stack(sizeof(IVE_CANNY_STACK_SIZE_S) + w * h * sizeof(IVE_POINT_U16_S));
    MmzMem work(w * h);
    IVE_CANNY_HYS_EDGE_CTRL_S ctrl{};
    ctrl.stMem = work.mem;
    ctrl.u16LowThr = 30;
    ctrl.u16HighThr = 150;
    std::memcpy(ctrl.as8Mask, kSobelMask, sizeof kSobelMask);
    IVE_HANDLE handle = -1;
    ASSERT_EQ(HI_MPI_IVE_CannyHysEdge(&handle, &src.img, &edge.img, &stack.mem, &ctrl, HI_TRUE), HI_SUCCESS);
    IVE_CANNY_STACK_SIZE_S head;
    std::memcpy(&head, stack.virt, sizeof head);
    // A non-empty stack shows strong edge points were recorded for the second stage.
    EXPECT_GT(head.u32StackSize, 0u);
    bool weak_seen = false;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 44; x < w; ++x)
            weak_seen |= edge.row(0, y)[x] == 1;
    EXPECT_TRUE(weak_seen) << "the faint bar should leave weak candidates";
    // The second stage works on the stack and edge image the first left, so the two must run in
    // this order.
    ASSERT_EQ(HI_MPI_IVE_CannyEdge(&edge.img, &stack.mem), HI_SUCCESS);
    int square = 0, bar = 0, inside = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t v = edge.row(0, y)[x];
            ASSERT_TRUE(v == 0 || v == 255) << x << "," << y;
            if (v == 0)
                continue;
            // The bar lies at x 44 to 53; the interior is taken two pixels in from the square's 10
            // to 29 extent, so outline pixels on either side count toward the square.
            if (x >= 40)
                ++bar;
            else if (x >= 12 && x < 28 && y >= 12 && y < 28)
                ++inside;
            else
                ++square;
        }
    // At least 18 pixels on each of four sides of the outline.
    EXPECT_GE(square, 4 * 18) << "the square's outline is an edge";
    EXPECT_EQ(bar, 0) << "weak edges that touch no strong edge are dropped";
    EXPECT_EQ(inside, 0) << "a flat area has no edge";

    // A low threshold of 200 over the high one of 150 is refused.
    ctrl.u16LowThr = 200;
    EXPECT_EQ(HI_MPI_IVE_CannyHysEdge(&handle, &src.img, &edge.img, &stack.mem, &ctrl, HI_TRUE),
              HI_ERR_IVE_ILLEGAL_PARAM);
    // 64 bytes is too small a stack for a 64x48 image.
    MmzMem short_stack(64);
    ctrl.u16LowThr = 30;
    EXPECT_EQ(HI_MPI_IVE_CannyHysEdge(&handle, &src.img, &edge.img, &short_stack.mem, &ctrl, HI_TRUE),
              HI_ERR_IVE_ILLEGAL_PARAM);
}

// Every operation: null arguments, an image outside media memory, and the
// fault hook, each answered with a code and no stray mapping.
TEST_F(IveOpsTest, EveryOperationRefusesBadInputAndHonoursTheFaultHook)
{
    AnyImage u8(IVE_IMAGE_TYPE_U8C1, 32, 32, 32), u8b(IVE_IMAGE_TYPE_U8C1, 32, 32, 32),
        s16(IVE_IMAGE_TYPE_S16C1, 32, 32, 32), s16b(IVE_IMAGE_TYPE_S16C1, 32, 32, 32),
        u64(IVE_IMAGE_TYPE_U64C1, 32, 32, 32), yuv(IVE_IMAGE_TYPE_YUV420SP, 32, 32, 32),
        rgb(IVE_IMAGE_TYPE_U8C3_PLANAR, 32, 32, 32);
    // One 4096-byte block serves as output for both Hist and NCC.
    MmzMem mem(4096), stack(sizeof(IVE_CANNY_STACK_SIZE_S) + 32 * 32 * 4), work(32 * 32);
    IVE_SOBEL_CTRL_S sobel{};
    std::memcpy(sobel.as8Mask, kSobelMask, sizeof kSobelMask);
    IVE_INTEG_CTRL_S integ{IVE_INTEG_OUT_CTRL_COMBINE};
    IVE_CSC_CTRL_S csc{IVE_CSC_MODE_PIC_BT601_YUV2RGB};
    IVE_DMA_CTRL_S dma{IVE_DMA_MODE_DIRECT_COPY, 0, 0, 0, 0};
    IVE_CANNY_HYS_EDGE_CTRL_S canny{};
    canny.stMem = work.mem;
    canny.u16LowThr = 10;
    canny.u16HighThr = 20;
    IVE_DATA_S from = DataRun(u8, 0, 0, 32, 32), to = DataRun(u8b, 0, 0, 32, 32);

    struct Op {
        const char* name;
        std::function<HI_S32(IVE_HANDLE*, IVE_IMAGE_S*)> call; // the image argument replaces the source
    };
    const std::vector<Op> ops = {
        {"Sobel", [&](IVE_HANDLE* h, IVE_IMAGE_S* s) { return HI_MPI_IVE_Sobel(h, s, &s16.img, &s16b.img, &sobel, HI_TRUE); }},
        {"Integ", [&](IVE_HANDLE* h, IVE_IMAGE_S* s) { return HI_MPI_IVE_Integ(h, s, &u64.img, &integ, HI_TRUE); }},
        {"Hist", [&](IVE_HANDLE* h, IVE_IMAGE_S* s) { return HI_MPI_IVE_Hist(h, s, &mem.mem, HI_TRUE); }},
        {"NCC", [&](IVE_HANDLE* h, IVE_IMAGE_S* s) { return HI_MPI_IVE_NCC(h, s, &u8b.img, &mem.mem, HI_TRUE); }},
        {"CSC",
         [&](IVE_HANDLE* h, IVE_IMAGE_S* s) {
             // u8 is no valid CSC source, so the YUV image is always passed and only another
             // image's physical address is taken over, which lets outside reach the media check.
             if (s == nullptr)
                 return HI_MPI_IVE_CSC(h, nullptr, &rgb.img, &csc, HI_TRUE);
             IVE_IMAGE_S src = yuv.img; // the valid source of this operation
             if (s != &u8.img)
                 src.au64PhyAddr[0] = s->au64PhyAddr[0];
             return HI_MPI_IVE_CSC(h, &src, &rgb.img, &csc, HI_TRUE);
         }},
        {"DMA",
         [&](IVE_HANDLE* h, IVE_IMAGE_S* s) {
             IVE_DATA_S f = from;
             // DMA takes a data run, so the image argument only supplies a null or a foreign
             // physical address.
             if (s != nullptr && s != &u8.img)
                 f.u64PhyAddr = s->au64PhyAddr[0];
             return HI_MPI_IVE_DMA(h, s == nullptr ? nullptr : &f, &to, &dma, HI_TRUE);
         }},
        {"CannyHysEdge",
         [&](IVE_HANDLE* h, IVE_IMAGE_S* s) { return HI_MPI_IVE_CannyHysEdge(h, s, &u8b.img, &stack.mem, &canny, HI_TRUE); }},
    };
    IVE_IMAGE_S outside = u8.img;
    outside.au64PhyAddr[0] = 0x10; // no media block there
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        IVE_HANDLE handle = -1;
        // Each operation first succeeds with valid arguments, so the refusals that follow come
        // from the spoiled argument alone.
        EXPECT_EQ(op.call(&handle, &u8.img), HI_SUCCESS);
        EXPECT_EQ(op.call(nullptr, &u8.img), HI_ERR_IVE_NULL_PTR);
        EXPECT_EQ(op.call(&handle, nullptr), HI_ERR_IVE_NULL_PTR);
        EXPECT_EQ(op.call(&handle, &outside), HI_ERR_IVE_ILLEGAL_PARAM);
        // The baseline already includes the four calls above, refused ones too.
        const unsigned before = ive_testing::CallCount(op.name);
        // Counting starts here, so the middle one of the next three calls is the second and fails.
        ive_testing::FailNthCall(2, HI_ERR_IVE_SYS_TIMEOUT, op.name);
        EXPECT_EQ(op.call(&handle, &u8.img), HI_SUCCESS);
        EXPECT_EQ(op.call(&handle, &u8.img), HI_ERR_IVE_SYS_TIMEOUT);
        EXPECT_EQ(op.call(&handle, &u8.img), HI_SUCCESS);
        EXPECT_EQ(ive_testing::CallCount(op.name), before + 3);
    }
    // The first CannyEdge call fails through the hook although its arguments are valid; the next
    // two are refused on their own arguments.
    ive_testing::FailNthCall(1, HI_ERR_IVE_NOT_SUPPORT, "CannyEdge");
    EXPECT_EQ(HI_MPI_IVE_CannyEdge(&u8b.img, &stack.mem), HI_ERR_IVE_NOT_SUPPORT);
    EXPECT_EQ(HI_MPI_IVE_CannyEdge(nullptr, &stack.mem), HI_ERR_IVE_NULL_PTR);
    EXPECT_EQ(HI_MPI_IVE_CannyEdge(&outside, &stack.mem), HI_ERR_IVE_ILLEGAL_PARAM);
}

} // namespace
