// The alignment's fast warps, on every instruction set this machine runs,
// against their scalar reference, byte for byte, and
// the argument checks that fail a face instead of reading outside the source.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <limits>
#include <random>
#include <vector>

#include "warpaffine.h"

namespace {

std::vector<unsigned char> RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> v(n);
    for (unsigned char& b : v) {
        b = static_cast<unsigned char>(rng());
    }
    return v;
}

// A forward map (source to template) of a rotation, scale and shift.
void Similarity(double deg, double scale, double tx, double ty, double* M) {
    const double a = deg * M_PI / 180.0;
    M[0] = scale * cos(a);
    M[1] = scale * sin(a);
    M[2] = tx;
    M[3] = -scale * sin(a);
    M[4] = scale * cos(a);
    M[5] = ty;
}

const char* IsaName(WarpIsa isa) {
    return isa == WARP_AVX2 ? "avx2" : isa == WARP_NEON ? "neon" : "portable";
}

std::vector<WarpIsa> Isas() {
    WarpIsa isas[WARP_ISA_COUNT];
    return std::vector<WarpIsa>(isas, isas + warpIsas(isas));
}

// One instruction set's warp and the reference on one matrix; the inverted
// matrices must agree too.
void ExpectSameBytes(WarpIsa isa, bool planar, const double* M, int w, int h, int stride, unsigned char* src,
                     const char* what) {
    std::vector<unsigned char> a(ALIGNED_FACE_BYTES, 0x11), b(ALIGNED_FACE_BYTES, 0x22);
    double m1[6], m2[6];
    memcpy(m1, M, sizeof m1);
    memcpy(m2, M, sizeof m2);
    if (planar) {
        warpFacePlanarWith(isa, m1, a.data(), w, h, src, stride);
        warpFacePlanar_C(m2, b.data(), w, h, src, stride);
    } else {
        warpFacePackedWith(isa, m1, a.data(), w, h, src, stride);
        warpFacePacked_C(m2, b.data(), w, h, src, stride);
    }
    EXPECT_EQ(0, memcmp(m1, m2, sizeof m1)) << IsaName(isa) << " " << what;
    size_t first = 0;
    while (first < a.size() && a[first] == b[first]) {
        ++first;
    }
    EXPECT_EQ(first, a.size()) << IsaName(isa) << " " << what << ": first difference at byte " << first << " ("
                               << int(a[first]) << " vs " << int(b[first]) << ")";
}

TEST(FastAlignment, EveryInstructionSetGivesTheReferenceBytes) {
    struct Source {
        int w, h, pad;
    } sources[] = {{240, 240, 0}, {97, 131, 7}, {2, 2, 0}, {3, 500, 1}, {1, 1, 0}, {1, 40, 3}, {40, 1, 0}};
    struct Geometry {
        double deg, scale, tx, ty;
    } geometries[] = {
        {0, 1, 0, 0},       {0, 0.5, -8, -8},      {7, 0.47, -10, -5},  {-13, 2.2, 30, 40},  // typical faces
        {90, 1, 100, 0},    {180, 0.3, 200, 150},  {3, 1, -60, -60},    {0, 0.25, 1e6, 1e6},  // turned, half outside, far
        {0, 1, 0.5, 0.5},   {45, 1e-3, 0, 0},      {1, 1e4, 0, 0},                              // half pixels, extremes
        // Column 0 maps to a subnormal x (negative: outside; positive: inside),
        // which a vector unit that flushes subnormals reads as 0.
        {0, 1, 1e-40, -0.5}, {0, 1, -1e-40, -0.5},
    };
    unsigned seed = 1;
    for (const Source& s : sources) {
        for (int planar = 0; planar < 2; ++planar) {
            const int stride = (planar ? s.w : 3 * s.w) + s.pad;
            std::vector<unsigned char> src = RandomBytes(static_cast<size_t>(stride) * s.h * (planar ? 3 : 1), seed++);
            for (const Geometry& g : geometries) {
                double M[6];
                Similarity(g.deg, g.scale, g.tx, g.ty, M);
                char what[128];
                snprintf(what, sizeof what, "%s %dx%d stride %d, %g deg x%g (%g,%g)", planar ? "planar" : "packed",
                         s.w, s.h, stride, g.deg, g.scale, g.tx, g.ty);
                for (WarpIsa isa : Isas()) {
                    ExpectSameBytes(isa, planar, M, s.w, s.h, stride, src.data(), what);
                }
            }
        }
    }
}

// Random similarity fits of random landmarks, and the matrices that cannot
// be fitted: a zero matrix, NaN and infinities.
TEST(FastAlignment, SameBytesOnRandomFitsAndBrokenMatrices) {
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> pos(-20, 180);
    const int w = 161, h = 143;
    std::vector<unsigned char> packed = RandomBytes(size_t(w) * h * 3, 5), planar = RandomBytes(size_t(w) * h * 3, 6);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const double broken[][6] = {{0, 0, 0, 0, 0, 0}, {nan, 0, 0, 0, 1, 0}, {1, 0, inf, 0, 1, 0}, {1, 0, 0, 0, 1, -inf}};
    for (WarpIsa isa : Isas()) {
        for (int trial = 0; trial < 200; ++trial) {
            double pts[10], M[6];
            for (double& p : pts) {
                p = pos(rng);
            }
            fitSimilarityTransform(pts, face_template_112, M);
            ExpectSameBytes(isa, false, M, w, h, w * 3, packed.data(), "random fit, packed");
            ExpectSameBytes(isa, true, M, w, h, w, planar.data(), "random fit, planar");
        }
        for (const auto& m : broken) {
            ExpectSameBytes(isa, false, m, w, h, w * 3, packed.data(), "broken matrix, packed");
            ExpectSameBytes(isa, true, m, w, h, w, planar.data(), "broken matrix, planar");
        }
    }
}

// Sources that end where a page without access begins: a warp whose taps
// reach the last row and column must not read a byte past the source (the
// vector loads take more than a pixel's bytes).
TEST(FastAlignment, TapsAtTheLastSourceByteStayInside) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct Source {
        int w, h;
    } sources[] = {{2, 2}, {3, 2}, {40, 30}, {113, 113}};
    for (const Source& s : sources) {
        for (int planar = 0; planar < 2; ++planar) {
            const int stride = planar ? s.w : 3 * s.w;
            const size_t size = static_cast<size_t>(stride) * s.h * (planar ? 3 : 1);
            const size_t room = (size + page - 1) / page * page;
            void* map = mmap(nullptr, room + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            ASSERT_NE(map, MAP_FAILED);
            unsigned char* guard = static_cast<unsigned char*>(map) + room;
            ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
            unsigned char* src = guard - size;
            const std::vector<unsigned char> bytes = RandomBytes(size, 9);
            memcpy(src, bytes.data(), size);
            // The output's bottom-right corner lands just inside the last
            // 2x2 neighbourhood; the rest of the face covers the source.
            const double scale = 111.0 / (s.w - 1 - 1e-3);
            double M[6];
            Similarity(0, scale, 0, 0, M);
            char what[96];
            snprintf(what, sizeof what, "%s %dx%d at a guard page", planar ? "planar" : "packed", s.w, s.h);
            for (WarpIsa isa : Isas()) {
                ExpectSameBytes(isa, planar, M, s.w, s.h, stride, src, what);
            }
            munmap(map, room + page);
        }
    }
}

// Every bad argument fails the call in every build, before anything is
// read or written; the sizes are those of a 64x64 picture the call is given.
TEST(AlignmentArguments, BadArgumentsFailTheFace) {
    std::vector<unsigned char> src(64 * 64 * 3, 90);
    double pts[10];
    for (int k = 0; k < 10; ++k) {
        pts[k] = 8 + face_template_112[k] / 2;
    }
    struct Case {
        const char* what;
        bool points, pixels, output;
        int w, h, packed_stride, planar_stride;
    } cases[] = {
        {"no points", false, true, true, 64, 64, 192, 64},
        {"no pixels", true, false, true, 64, 64, 192, 64},
        {"no output", true, true, false, 64, 64, 192, 64},
        {"width 0", true, true, true, 0, 64, 192, 64},
        {"negative height", true, true, true, 64, -1, 192, 64},
        {"stride 0", true, true, true, 64, 64, 0, 0},
        {"negative stride", true, true, true, 64, 64, -192, -64},
        {"rows shorter than the width", true, true, true, 64, 64, 191, 63},
        {"width past the int range in bytes", true, true, true, INT_MAX, 1, INT_MAX, INT_MAX - 1},
        {"source of 2 GiB or more", true, true, true, 64, INT_MAX / 64 + 1, 192, 64},
    };
    for (const Case& c : cases) {
        for (int planar = 0; planar < 2; ++planar) {
            std::vector<unsigned char> out(ALIGNED_FACE_BYTES, 0xAB);
            double p[10];
            memcpy(p, pts, sizeof p);
            const int stride = planar ? c.planar_stride : c.packed_stride;
            double* points = c.points ? p : nullptr;
            unsigned char* pixels = c.pixels ? src.data() : nullptr;
            unsigned char* dst = c.output ? out.data() : nullptr;
            const int ret = planar ? align_by_points2(points, pixels, c.w, c.h, stride, dst)
                                   : align_by_points_ncnn(points, pixels, c.w, c.h, stride, dst);
            EXPECT_EQ(ret, -1) << c.what << (planar ? " (planar)" : " (packed)");
            EXPECT_EQ(out, std::vector<unsigned char>(ALIGNED_FACE_BYTES, 0xAB)) << c.what;
        }
    }
    // The same call with good arguments aligns.
    std::vector<unsigned char> out(ALIGNED_FACE_BYTES, 0xAB);
    EXPECT_EQ(align_by_points_ncnn(pts, src.data(), 64, 64, 192, out.data()), 0);
    EXPECT_EQ(out[56 * 336 + 56 * 3], 90);
}

// Sources without a 2x2 neighbourhood are valid and give a black face
// without a read past their one row or column.
TEST(AlignmentArguments, SingleRowOrColumnGivesABlackFace) {
    double pts[10];
    for (int k = 0; k < 10; ++k) {
        pts[k] = face_template_112[k] / 8;
    }
    const struct {
        int w, h;
    } sizes[] = {{1, 1}, {14, 1}, {1, 14}};
    for (const auto& s : sizes) {
        std::vector<unsigned char> packed(size_t(s.w) * s.h * 3, 200), planar(size_t(s.w) * s.h * 3, 200);
        std::vector<unsigned char> a(ALIGNED_FACE_BYTES, 0xAB), b(ALIGNED_FACE_BYTES, 0xAB);
        double p[10];
        memcpy(p, pts, sizeof p);
        EXPECT_EQ(align_by_points_ncnn(p, packed.data(), s.w, s.h, s.w * 3, a.data()), 0);
        memcpy(p, pts, sizeof p);
        EXPECT_EQ(align_by_points2(p, planar.data(), s.w, s.h, s.w, b.data()), 0);
        EXPECT_EQ(a, std::vector<unsigned char>(ALIGNED_FACE_BYTES, 0)) << s.w << "x" << s.h;
        EXPECT_EQ(b, std::vector<unsigned char>(ALIGNED_FACE_BYTES, 0)) << s.w << "x" << s.h;
    }
}

} // namespace
