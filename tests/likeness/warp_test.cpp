/*
 * Checks the face alignment routines from warpaffine.h against expectations worked out by hand.
 * fitSimilarityTransform gets source points built by inverting a known similarity, so the test
 * knows the matrix it should recover. The warp functions get random pictures whose 112x112 output
 * can be computed directly from the source pixels. Each picture is held twice, as three padded
 * planes and as interleaved rows, so the planar and packed entry points can be compared on the
 * same pixels. Outputs start filled with 0xAB, so a byte the warp never writes cannot pass as
 * black or as a copied pixel.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "warpaffine.h"

namespace {

// Side of the aligned face; kPlane is the number of bytes one channel takes in the planar output.
const int kOut = 112;
const int kPlane = kOut * kOut;

// Planar and packed copies of one random three-channel picture.
struct Picture {
    int width, height, stride;
    std::vector<unsigned char> planar, packed;

    // The stride is five bytes wider than a row, and those padding bytes stay zero, so a warp that
    // ignored the stride would read padding instead of pixels.
    Picture(int w, int h, unsigned seed) : width(w), height(h), stride(w + 5) {
        std::mt19937 rng(seed);
        planar.assign(static_cast<size_t>(3) * h * stride, 0);
        packed.assign(static_cast<size_t>(h) * w * 3, 0);
        for (int k = 0; k < 3; ++k) {
            for (int r = 0; r < h; ++r) {
                for (int c = 0; c < w; ++c) {
                    // One generator draw feeds both layouts, so planar (k, r, c) and packed (r, c,
                    // k) always hold the same value.
                    const unsigned char v = static_cast<unsigned char>(rng());
                    planar[static_cast<size_t>(k) * h * stride + r * stride + c] = v;
                    packed[static_cast<size_t>(r) * w * 3 + 3 * c + k] = v;
                }
            }
        }
    }
    unsigned char At(int r, int c, int k) const { return planar[static_cast<size_t>(k) * height * stride + r * stride + c]; }
};

// Source points that a similarity (rotation `deg`, scale, shift) maps onto the template.
std::vector<double> PointsFor(double deg, double scale, double dx, double dy) {
    // Degrees become radians. For example, with deg 0, scale 2 and no shift, each source point is
    // half its template point, and the fit should return M[0] = 2 and M[1] = 0.
    const double a = deg * M_PI / 180.0, c = cos(a), s = sin(a);
    std::vector<double> p(10);
    for (int k = 0; k < 5; ++k) {
        // The template keeps its five x coordinates at indices 0..4 and its y coordinates at 5..9;
        // the shift is removed before the rotation and scale are undone.
        const double x = face_template_112[k] - dx, y = face_template_112[k + 5] - dy;
        // Inverse of x' = scale (c x + s y) + d, y' = scale (-s x + c y) + d.
        p[k] = (c * x - s * y) / scale;
        p[k + 5] = (s * x + c * y) / scale;
    }
    return p;
}

std::vector<unsigned char> AlignPlanar(std::vector<double> pts, Picture& pic) {
    // The packed variant below passes width * 3 as its row stride, because packed rows carry no
    // padding.
    std::vector<unsigned char> out(ALIGNED_FACE_BYTES, 0xAB);
    align_by_points2(pts.data(), pic.planar.data(), pic.width, pic.height, pic.stride, out.data());
    return out;
}

std::vector<unsigned char> AlignPacked(std::vector<double> pts, Picture& pic) {
    std::vector<unsigned char> out(ALIGNED_FACE_BYTES, 0xAB);
    align_by_points_ncnn(pts.data(), pic.packed.data(), pic.width, pic.height, pic.width * 3, out.data());
    return out;
}

TEST(FaceAlignment, FitRecoversASimilarity) {
    struct Case {
        double deg, scale, dx, dy;
    } cases[] = {{0, 1, 0, 0}, {20, 1.5, 10, -7}, {-35, 0.4, -3, 12}, {89, 2.0, 0, 0},
                 // The fit keeps its cosine non-negative; past 90 degrees the
                 // scale turns negative and the transform is still right.
                 {150, 1.0, 5, 5}, {-120, 0.7, 0, 0}};
    for (const Case& t : cases) {
        SCOPED_TRACE(t.deg);
        const std::vector<double> src = PointsFor(t.deg, t.scale, t.dx, t.dy);
        double M[6];
        // M is read as a 2x3 row-major matrix that maps source points onto the template: M[0],
        // M[1], M[2] form the x row and M[3], M[4], M[5] the y row.
        fitSimilarityTransform(src.data(), face_template_112, M);
        const double a = t.deg * M_PI / 180.0;
        EXPECT_NEAR(M[0], t.scale * cos(a), 1e-6);
        EXPECT_NEAR(M[1], t.scale * sin(a), 1e-6);
        EXPECT_NEAR(M[2], t.dx, 1e-4);
        EXPECT_NEAR(M[5], t.dy, 1e-4);
        // A similarity has no shear, so the second row must repeat the first rotation terms, with
        // the sine negated.
        EXPECT_DOUBLE_EQ(M[3], -M[1]);
        EXPECT_DOUBLE_EQ(M[4], M[0]);
    }
}

TEST(FaceAlignment, TemplatePointsCopyTheTopLeftBlock) {
    // The picture is larger than 112 on both sides, so no output pixel's neighbourhood reaches the
    // last source row or column, and the identity transform copies pixels exactly.
    Picture pic(130, 120, 1);
    const std::vector<double> pts(face_template_112, face_template_112 + 10);
    const std::vector<unsigned char> out = AlignPlanar(pts, pic);
    int differing = 0;
    for (int k = 0; k < 3; ++k) {
        for (int y = 0; y < kOut; ++y) {
            for (int x = 0; x < kOut; ++x) {
                differing += out[k * kPlane + y * kOut + x] != pic.At(y, x, k);
            }
        }
    }
    EXPECT_EQ(differing, 0);
}

TEST(FaceAlignment, PackedAndPlanarLayoutsGiveTheSameFace) {
    Picture pic(200, 160, 2);
    const std::vector<double> pts = PointsFor(12, 0.8, -20, -15);
    const std::vector<unsigned char> planar = AlignPlanar(pts, pic);
    const std::vector<unsigned char> packed = AlignPacked(pts, pic);
    int nonzero = 0;
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < kPlane; ++i) {
            // The planar output is channel-major, while the packed output interleaves the three
            // channels of each pixel.
            ASSERT_EQ(planar[k * kPlane + i], packed[3 * i + k]) << "channel " << k << " pixel " << i;
            nonzero += planar[k * kPlane + i] != 0;
        }
    }
    // Requiring more than one plane's worth of nonzero bytes rules out both outputs agreeing only
    // because both came out black.
    EXPECT_GT(nonzero, kPlane);
}

TEST(FaceAlignment, PositionsOutsideTheLastRowAndColumnAreBlack) {
    // Output (x, y) maps to source (x - 49.5, y + 20.5), halfway between four
    // samples: columns below 50 fall left of the source, and rows whose
    // neighbourhood reaches the last source row fall outside too.
    Picture pic(150, 100, 3);
    std::vector<double> pts(face_template_112, face_template_112 + 10);
    for (int k = 0; k < 5; ++k) {
        pts[k] -= 49.5;
        pts[k + 5] += 20.5;
    }
    const std::vector<unsigned char> out = AlignPlanar(pts, pic);
    int inside_count = 0;
    for (int k = 0; k < 3; ++k) {
        for (int y = 0; y < kOut; ++y) {
            for (int x = 0; x < kOut; ++x) {
                // Worked example: output (50, 0) samples source (0.5, 20.5), so sx is 0 and sy is
                // 20. Output x = 49 gives -0.5, so sx is -1 and the pixel is black. With height
                // 100, y = 78 is the last row inside; at y = 79, sy is 99, the last source row.
                const int sx = x - 50, sy = y + 20;
                const bool inside = sx >= 0 && sy < pic.height - 1;
                // Equal weights; the shift by 22 truncates.
                const int expect = inside ? (pic.At(sy, sx, k) + pic.At(sy, sx + 1, k) + pic.At(sy + 1, sx, k) +
                                             pic.At(sy + 1, sx + 1, k)) / 4
                                          : 0;
                inside_count += inside;
                ASSERT_EQ(out[k * kPlane + y * kOut + x], expect) << k << " " << y << " " << x;
            }
        }
    }
    EXPECT_GT(inside_count, 0);
}

TEST(FaceAlignment, HalfPixelShiftAveragesWithoutRounding) {
    // A 2x2 checker of 1 and 2: half a pixel right averages to 1.5, which the
    // shift truncates to 1.
    Picture pic(130, 120, 4);
    for (int k = 0; k < 3; ++k) {
        for (int r = 0; r < pic.height; ++r) {
            for (int c = 0; c < pic.width; ++c) {
                pic.planar[static_cast<size_t>(k) * pic.height * pic.stride + r * pic.stride + c] = 1 + (c & 1);
            }
        }
    }
    std::vector<double> pts(face_template_112, face_template_112 + 10);
    for (int k = 0; k < 5; ++k) {
        pts[k] += 0.5;
    }
    const std::vector<unsigned char> out = AlignPlanar(pts, pic);
    // Channel 0 at (10, 10) samples x = 10.5, between column 10 (value 1) and column 11 (value 2).
    EXPECT_EQ(out[10 * kOut + 10], 1);
    // Channel 1 at column 61, row 60 samples between column 61 (value 2) and column 62 (value 1),
    // the other order, and still gives 1.
    EXPECT_EQ(out[kPlane + 60 * kOut + 61], 1);
}

TEST(FaceAlignment, DegenerateTransformTakesTheTopLeftPixel) {
    Picture pic(64, 64, 5);
    // An all-zero matrix sends every output position to source (0, 0).
    double M[6] = {0, 0, 0, 0, 0, 0};
    std::vector<unsigned char> out(ALIGNED_FACE_BYTES, 0xAB);
    warpFacePlanar(M, out.data(), pic.width, pic.height, pic.planar.data(), pic.stride);
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < kPlane; ++i) {
            ASSERT_EQ(out[k * kPlane + i], pic.At(0, 0, k));
        }
    }
}

TEST(FaceAlignment, CoincidentOrFarLandmarksGiveABlackFace) {
    Picture pic(64, 64, 6);
    struct Case {
        const char* name;
        double x, y;
    } cases[] = {{"all points equal", 0, 0}, {"far outside", 1e12, -1e12}};
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        std::vector<double> pts(10);
        for (int k = 0; k < 5; ++k) {
            // The cases are told apart by the first letter of their name: 'a' stacks all five
            // points at (30, 30), and the other case moves the whole template by 1e12.
            pts[k] = t.name[0] == 'a' ? 30.0 : face_template_112[k] + t.x;
            pts[k + 5] = t.name[0] == 'a' ? 30.0 : face_template_112[k + 5] + t.y;
        }
        const std::vector<unsigned char> out = AlignPacked(pts, pic);
        for (unsigned char v : out) {
            // Every byte must be zero, so no byte may be left at the 0xAB fill.
            ASSERT_EQ(v, 0);
        }
    }
}

} // namespace
