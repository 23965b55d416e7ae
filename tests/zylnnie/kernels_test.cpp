// Pixel kernels: the fixed-point colour conversion against the float
// formula, and every fast path against its scalar reference, byte for byte.

#include "zylnnie_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace zylnnie;

// Every (Y, V, U): the integer result is the float formula's value, clamped,
// within 0.51 (rounding plus the Q16 coefficients' error).
TEST(YvuPixel, MatchesFloatFormulaEverywhere)
{
    const double cy = 255.0 / 219, s = 255.0 / 224, kr = 0.299, kb = 0.114, kg = 1 - kr - kb;
    const double crv = s * 2 * (1 - kr), cbu = s * 2 * (1 - kb);
    const double cgu = s * 2 * (1 - kb) * kb / kg, cgv = s * 2 * (1 - kr) * kr / kg;
    double worst[3] = {0, 0, 0};
    for (int y = 0; y < 256; ++y)
        for (int v = 0; v < 256; ++v)
            for (int u = 0; u < 256; ++u) {
                uint8_t rgb[3];
                YvuPixelToRgb(static_cast<uint8_t>(y), static_cast<uint8_t>(v), static_cast<uint8_t>(u), rgb);
                const double l = cy * (y - 16);
                const double want[3] = {l + crv * (v - 128), l - cgu * (u - 128) - cgv * (v - 128), l + cbu * (u - 128)};
                for (int c = 0; c < 3; ++c) {
                    const double err = std::fabs(rgb[c] - std::clamp(want[c], 0.0, 255.0));
                    if (err > worst[c]) {
                        worst[c] = err;
                        ASSERT_LE(err, 0.51) << "plane " << c << " at Y " << y << " V " << v << " U " << u;
                    }
                }
            }
}

// Buffers sized so the image ends at the end of its allocation (over-reads
// show under the address sanitizer), placed `shift` bytes past an aligned start.
struct Buffer {
    std::vector<uint8_t> bytes;
    size_t shift;
    Buffer(size_t size, size_t offset, uint8_t fill) : bytes(size + offset, fill), shift(offset) {}
    uint8_t* data() { return bytes.data() + shift; }
};

void Randomise(Buffer& b, std::mt19937& rng)
{
    for (size_t i = b.shift; i < b.bytes.size(); ++i)
        b.bytes[i] = static_cast<uint8_t>(rng());
}

// Every instruction set this machine runs, and the portable path.
std::vector<SimdLevel> Levels()
{
    std::vector<SimdLevel> levels = {SimdLevel::kPortable};
    const SimdLevel best = BestSimdLevel();
    if (best == SimdLevel::kSse2 || best == SimdLevel::kAvx2 || best == SimdLevel::kAvx512)
        levels.push_back(SimdLevel::kSse2);
    if (best == SimdLevel::kAvx512)
        levels.push_back(SimdLevel::kAvx2);
    if (best != SimdLevel::kPortable && best != SimdLevel::kSse2)
        levels.push_back(best);
    return levels;
}

// The camera's build must run the NEON paths, not fall back to portable code
// because the toolchain flags lost NEON.
TEST(SimdLevelChoice, ArmBuildRunsNeon)
{
#if defined(__arm__)
    EXPECT_EQ(BestSimdLevel(), SimdLevel::kNeon);
#elif defined(__x86_64__)
    EXPECT_NE(BestSimdLevel(), SimdLevel::kPortable);
#else
    GTEST_SKIP() << "no fast path for this processor";
#endif
}

struct Layout {
    uint32_t width, height;
    uint32_t luma_pad, chroma_pad, dst_pad;
    size_t shift;
};

// Widths around the vector widths and the 256-pixel pass, odd and even, with
// padded strides and unaligned planes.
const Layout kLayouts[] = {
    {1, 1, 0, 0, 0, 0},   {2, 1, 0, 0, 0, 1},     {3, 3, 1, 0, 0, 3},    {15, 2, 0, 2, 1, 0},
    {16, 4, 16, 0, 0, 1}, {17, 5, 3, 3, 7, 2},    {31, 7, 1, 1, 1, 5},   {255, 3, 0, 0, 1, 3},
    {256, 2, 0, 0, 0, 0}, {257, 3, 5, 1, 15, 1},  {513, 5, 0, 7, 0, 7},  {1921, 9, 31, 1, 15, 3},
    {1920, 4, 0, 0, 0, 0}, {64, 1, 0, 0, 0, 1},
};

TEST(YvuToRgb, FastMatchesReference)
{
    std::mt19937 rng(20261214);
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(testing::Message() << l.width << "x" << l.height << " shift " << l.shift);
        const size_t luma_stride = l.width + l.luma_pad;
        const size_t chroma_stride = (l.width + 1) / 2 * 2 + l.chroma_pad;
        const size_t dst_stride = l.width + l.dst_pad;
        const size_t chroma_rows = (l.height + 1) / 2;
        Buffer luma(luma_stride * (l.height - 1) + l.width, l.shift, 0);
        Buffer chroma(chroma_stride * (chroma_rows - 1) + (l.width + 1) / 2 * 2, l.shift, 0);
        Randomise(luma, rng);
        Randomise(chroma, rng);
        const size_t plane = dst_stride * l.height;
        Buffer ref(3 * plane, l.shift, 0x11);
        YvuToRgbArgs a{luma.data(), luma_stride, chroma.data(), chroma_stride,
                       {nullptr, nullptr, nullptr}, dst_stride, l.width, l.height};
        for (int c = 0; c < 3; ++c)
            a.planes[c] = ref.data() + c * plane;
        YvuToRgbReference(a);
        for (SimdLevel level : Levels()) {
            SCOPED_TRACE(testing::Message() << "level " << static_cast<int>(level));
            Buffer fast(3 * plane, l.shift, 0x22);
            for (int c = 0; c < 3; ++c)
                a.planes[c] = fast.data() + c * plane;
            YvuToRgbWith(level, a);
            for (size_t i = 0; i < 3 * plane; ++i) {
                const size_t x = i % dst_stride;
                if (x < l.width)
                    ASSERT_EQ(ref.data()[i], fast.data()[i]) << "plane " << i / plane << " at (" << x << ", "
                                                            << i % plane / dst_stride << ")";
                else
                    ASSERT_EQ(fast.data()[i], 0x22) << "padding written at byte " << i;
            }
        }
    }
}

struct Scaling {
    uint32_t sw, sh, dw, dh;
    uint32_t src_pad, dst_pad;
    size_t shift;
};

// The last rows: destination widths that leave every kind of partial step of
// sixteen, steps whose columns reach just under and just over 128 bytes (the
// AVX-512 path's reach, past which it hands over to the two-pass path), and
// a last step whose 128 bytes would run past the end of the source.
const Scaling kScalings[] = {
    {1920, 1080, 320, 180, 0, 0, 0}, {1920, 1080, 320, 180, 16, 3, 1}, {320, 180, 1920, 1080, 0, 0, 2},
    {1, 1, 7, 5, 0, 1, 3},           {7, 5, 1, 1, 3, 0, 1},            {33, 17, 48, 48, 15, 0, 5},
    {800, 801, 192, 192, 0, 16, 0},  {97, 13, 48, 48, 1, 1, 7},        {48, 48, 48, 48, 0, 0, 0},
    {2, 300, 301, 2, 2, 2, 2},       {1921, 7, 321, 5, 0, 0, 1},       {200, 50, 31, 9, 3, 1, 2},
    {1000, 20, 100, 5, 1, 0, 0},     {1344, 9, 160, 3, 0, 0, 3},       {1350, 4, 160, 3, 0, 0, 6},
    {130, 3, 17, 2, 0, 0, 0},
};

// Every level against the reference on one source plane.
void ExpectFastMatchesReference(const Scaling& s, const uint8_t* src, size_t src_stride)
{
    const size_t dst_stride = s.dw + s.dst_pad;
    Buffer ref(dst_stride * s.dh, s.shift, 0x11);
    const ResizeAxis xs = MakeResizeAxis(s.sw, s.dw);
    const ResizeAxis ys = MakeResizeAxis(s.sh, s.dh);
    ResizeArgs a{src, src_stride, s.sw, s.sh, ref.data(), dst_stride, s.dw, s.dh};
    ResizePlaneReference(a, xs, ys);
    for (SimdLevel level : Levels()) {
        SCOPED_TRACE(testing::Message() << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh << " shift "
                                        << s.shift << " level " << static_cast<int>(level));
        Buffer fast(dst_stride * s.dh, s.shift, 0x22);
        a.dst = fast.data();
        std::vector<int16_t> row(s.sw + 1);
        ResizePlaneWith(level, a, xs, ys, row.data());
        for (size_t i = 0; i < dst_stride * s.dh; ++i) {
            const size_t x = i % dst_stride;
            if (x < s.dw)
                ASSERT_EQ(ref.data()[i], fast.data()[i]) << "at (" << x << ", " << i / dst_stride << ")";
            else
                ASSERT_EQ(fast.data()[i], 0x22) << "padding written at byte " << i;
        }
    }
}

TEST(ResizePlane, FastMatchesReference)
{
    std::mt19937 rng(42);
    for (const Scaling& s : kScalings) {
        const size_t src_stride = s.sw + s.src_pad;
        Buffer src(src_stride * (s.sh - 1) + s.sw, s.shift, 0);
        Randomise(src, rng);
        ExpectFastMatchesReference(s, src.data(), src_stride);
    }
}

// The AVX-512 path loads 128 bytes a step under a mask, which the address
// sanitizer does not check: here the source ends where an inaccessible page
// begins, so a load not masked off past the last pixel faults.
TEST(ResizePlane, ReadsNothingPastTheSource)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    std::mt19937 rng(43);
    for (const Scaling& s : {Scaling{200, 50, 31, 9, 0, 0, 0}, Scaling{130, 3, 17, 2, 0, 0, 0},
                             Scaling{1921, 7, 321, 5, 0, 0, 0}, Scaling{40, 40, 16, 16, 0, 0, 0}}) {
        const size_t size = size_t(s.sw) * s.sh;
        const size_t room = (size + page - 1) / page * page;
        void* map = mmap(nullptr, room + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        uint8_t* guard = static_cast<uint8_t*>(map) + room;
        ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
        uint8_t* src = guard - size;
        for (size_t i = 0; i < size; ++i)
            src[i] = static_cast<uint8_t>(rng());
        ExpectFastMatchesReference(s, src, s.sw);
        munmap(map, room + page);
    }
}

// Positions and weights along one axis: centres aligned, held at both edges.
TEST(ResizeAxisTable, SamplesCentresAndHoldsEdges)
{
    const ResizeAxis down = MakeResizeAxis(1920, 320); // every 6th pixel pair, halfway
    for (uint32_t d = 0; d < 320; ++d) {
        ASSERT_EQ(down.index0[d], 6 * d + 2);
        ASSERT_EQ(down.index1[d], 6 * d + 3);
        ASSERT_EQ(down.weight0[d], kWeightOne / 2);
        ASSERT_EQ(down.weight1[d], kWeightOne / 2);
    }
    // -0.25, 0.25, 0.75, 1.25: both edges keep the pair (0, 1) and put the
    // whole weight on the pixel they are held at.
    const ResizeAxis up = MakeResizeAxis(2, 4);
    const int32_t w1[] = {0, 512, 1536, 2048};
    for (int d = 0; d < 4; ++d) {
        EXPECT_EQ(up.index0[d], 0u) << d;
        EXPECT_EQ(up.index1[d], 1u) << d;
        EXPECT_EQ(up.weight1[d], w1[d]) << d;
        EXPECT_EQ(up.weight0[d] + up.weight1[d], kWeightOne) << d;
        EXPECT_EQ(up.weight_pairs[d], static_cast<uint32_t>(up.weight0[d]) | static_cast<uint32_t>(w1[d]) << 16) << d;
    }
    const ResizeAxis single = MakeResizeAxis(1, 3);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(single.index0[d], 0u) << d;
        EXPECT_EQ(single.index1[d], 0u) << d;
        EXPECT_EQ(single.weight0[d], kWeightOne) << d;
    }
}

} // namespace
