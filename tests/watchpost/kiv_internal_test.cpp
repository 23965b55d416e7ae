// Internals of the analytics engine: geometry, target conversion, the IVE
// allocation helpers, thresholds, the measures and the object watcher.

#include "EventAnalysis.h"
#include "avd.h"
#include "common.h"
#include "kiv_handle.h"
#include "mpi_ive.h"
#include "mpp_testing.h"
#include "ive_testing.h"
#include "kiv_fixture.h"
#include "hi_comm_vgs.h"
#include "mpi_sys.h"
#include "mpi_vb.h"
#include "util.h"
#include "vb_vgs_testing.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>

namespace {

class KivInternalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ive_testing::Reset();
        mpp_testing::ResetMmzStats();
        live_ = mpp_testing::LiveBlockCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(mpp_testing::LiveBlockCount(), live_) << mpp_testing::LeakReport();
        EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
        ive_testing::Reset();
        mpp_testing::ResetMmzStats();
    }
    size_t live_ = 0;
};

// Builds a polygon from a brace list. The value-initialised struct leaves every unused point at
// zero. Callers in this file pass at most four points, well inside the point array.
KIV_Polygon Poly(std::initializer_list<KIV_Point> pts)
{
    KIV_Polygon p{};
    p.s32PointNum = static_cast<int32_t>(pts.size());
    int i = 0;
    for (KIV_Point q : pts)
        p.astPoint[i++] = q;
    return p;
}

// Each case pairs segment a-b with segment c-d, and the expected value is 1 when they share at
// least one point. In the first int16 case the vertical segment at x=300 ends at (300,300), which
// lies on the full diagonal y=x. Differences of 65535 there give cross products near 4.3e9, beyond
// any 32-bit int.
TEST(Geometry, SegmentsMeetWhenTheyCrossOrTouch)
{
    const struct {
        CPoint a, b, c, d;
        int want;
    } cases[] = {
        {{0, 0}, {10, 10}, {0, 10}, {10, 0}, 1},   // crossing
        {{0, 0}, {10, 0}, {10, 0}, {20, 5}, 1},    // touching at an end
        {{0, 0}, {10, 0}, {5, 0}, {20, 0}, 1},     // collinear overlap
        {{0, 0}, {10, 0}, {11, 0}, {20, 0}, 0},    // collinear apart
        {{0, 0}, {10, 0}, {5, 1}, {5, 10}, 0},     // stops short
        {{0, 0}, {10, 10}, {0, 1}, {9, 10}, 0},    // parallel
        // Lines across the whole int16 range, whose cross products overflow 32 bits.
        {{300, 0}, {300, 300}, {-32768, -32768}, {32767, 32767}, 1},
        {{0, 0}, {60000, 60000}, {-32768, 32767}, {32767, -32768}, 0},
    };
    // On failure it prints the first segment and the start of the second, which is enough to tell
    // the cases apart.
    for (const auto& c : cases)
        EXPECT_EQ(intersect(c.a, c.b, c.c, c.d), c.want)
            << c.a.x << "," << c.a.y << "-" << c.b.x << "," << c.b.y << " vs " << c.c.x << "," << c.c.y;
}

// The corner (10,10) and the edge points (20,15) and (15,10) must count as inside. The outside
// cases sit one pixel past an edge, or in line with the left edge but below the square.
TEST(Geometry, PointInPolygonCountsTheBoundaryAsInside)
{
    const KIV_Polygon square = Poly({{10, 10}, {20, 10}, {20, 20}, {10, 20}});
    const struct {
        CPoint p;
        int want;
    } cases[] = {{{15, 15}, 1}, {{10, 10}, 1}, {{20, 15}, 1}, {{15, 10}, 1}, {{5, 15}, 0},
                 {{25, 15}, 0}, {{15, 9}, 0},  {{15, 21}, 0}, {{10, 5}, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(PtInPolygon(c.p, square), c.want) << c.p.x << "," << c.p.y;
    // A polygon with zero points contains nothing, not even the origin where its unused points
    // lie.
    EXPECT_EQ(PtInPolygon(CPoint{0, 0}, KIV_Polygon{}), 0);
    // The hypotenuse is x+y=20. (5,5) sums to 10 and lies inside, while (15,15) sums to 30 and
    // lies outside.
    const KIV_Polygon triangle = Poly({{0, 0}, {20, 0}, {0, 20}});
    EXPECT_EQ(PtInPolygon(CPoint{5, 5}, triangle), 1);
    EXPECT_EQ(PtInPolygon(CPoint{15, 15}, triangle), 0);
    // The half of the int16 plane where y is at least x: the crossing x
    // of its diagonal edge needs more than 32 bits on the way.
    const KIV_Polygon huge = Poly({{32767, 32767}, {-32768, -32768}, {-32768, 32767}});
    // (100,200) has y above x and lies in the half-plane; (200,100) does not.
    EXPECT_EQ(PtInPolygon(CPoint{100, 200}, huge), 1);
    EXPECT_EQ(PtInPolygon(CPoint{200, 100}, huge), 0);
}

// The first argument is the target and the second the area. `inside` meets the area only by
// containment and `around` only by enclosing it, with no edges crossing. `across` straddles the
// left edge x=100, and `apart` lies wholly beyond it.
TEST(Geometry, PolygonsTouchByEdgesOrContainment)
{
    KIV_Polygon area = Poly({{100, 100}, {200, 100}, {200, 200}, {100, 200}});
    KIV_Polygon inside = Poly({{120, 120}, {130, 120}, {130, 130}, {120, 130}});
    KIV_Polygon around = Poly({{50, 50}, {250, 50}, {250, 250}, {50, 250}});
    KIV_Polygon across = Poly({{90, 150}, {110, 150}, {110, 160}, {90, 160}});
    KIV_Polygon apart = Poly({{0, 0}, {10, 0}, {10, 10}, {0, 10}});
    KIV_Polygon empty{};
    EXPECT_EQ(PolygonIntersec(&inside, &area), 1);
    EXPECT_EQ(PolygonIntersec(&around, &area), 1);
    EXPECT_EQ(PolygonIntersec(&across, &area), 1);
    EXPECT_EQ(PolygonIntersec(&apart, &area), 0);
    EXPECT_EQ(PolygonIntersec(&apart, &empty), 1) << "an area without vertices touches every target";
}

// a(100,90) to b(100,110) moves down across the horizontal line from (50,100) to (300,100), giving
// 1. The reverse move gives 0, and equal points give -1.
TEST(Geometry, DirectionAndDistance)
{
    CPoint a{100, 90}, b{100, 110}, c{50, 100}, d{300, 100};
    EXPECT_EQ(DirectionAnalysisCenter(&a, &b, &c, &d), 1) << "downwards over a left-to-right line";
    EXPECT_EQ(DirectionAnalysisCenter(&b, &a, &c, &d), 0);
    EXPECT_EQ(DirectionAnalysisCenter(&a, &a, &c, &d), -1) << "no movement";
    CPoint p{0, 0}, q34{3, 4}, q51{5, 1};
    // The distance from (0,0) to (3,4) is exactly 5 and gives 0, while sqrt(26), about 5.10, gives
    // 1. A distance must exceed the limit strictly to count.
    EXPECT_EQ(DistanceJudgementCenter(&p, &q34, 5.0f), 0);
    EXPECT_EQ(DistanceJudgementCenter(&p, &q51, 5.0f), 1);
    // Regions read as area, left, right, top, bottom. `now` is `before` moved 10 right and 10
    // down. `empty` has left equal to right, a box of zero width, and with it both outputs come
    // back -1.
    hiIVE_REGION_S now{0, 20, 40, 20, 40}, before{0, 10, 30, 10, 30}, empty{0, 10, 10, 10, 30};
    CPoint start{0, 0}, end{100, 0};
    int pos = 0, neg = 0;
    DirectionAnalysis(&now, &before, &start, &end, &pos, &neg);
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(neg, 0);
    DirectionAnalysis(&now, &empty, &start, &end, &pos, &neg);
    EXPECT_EQ(pos, -1);
    EXPECT_EQ(neg, -1);
}

// With a 704x576 video every coordinate is halved and truncated. The first person's x 100 and
// right edge 150 become 50 and 75, and y 60 and bottom 100 become 30 and 50. Its old box x of 80
// becomes 40.
TEST(Targets, ConversionScalesTruncatesAndKeepsOrder)
{
    ImageResult r;
    PersonResult p;
    p.x = 100, p.y = 60, p.w = 50, p.h = 40, p.score = 77, p.track_id = 12;
    p.old_box = BoxResult{80, 50, 50, 40, 0};
    r.persons.push_back(p);
    p.x = -30;
    p.track_id = 0;
    p.old_box = BoxResult{};
    r.persons.push_back(p);
    CarResult car;
    car.x = 703, car.y = 575, car.w = 1, car.h = 1;
    r.cars.push_back(car);
    BikeResult bike; // a box whose right edge lies past the int range
    bike.x = 2147483000, bike.w = 2184, bike.y = 10, bike.h = 10;
    r.bikes.push_back(bike);
    std::vector<BlobProperty_S> table(100);
    // Entry 50 is set beforehand so that the call is seen to clear the whole table, not just the
    // first count entries.
    table[50].s32TrackId = 99;
    unsigned count = 0;
    ASSERT_EQ(copy_CNN_results_to_blobBuffer(r, table.data(), &count, 704, 576), 0);
    // Two persons, then the car, then the bike: the table keeps the class order of the results.
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(table[0].stRegion.u16Left, 50);
    EXPECT_EQ(table[0].stRegion.u16Right, 75);
    EXPECT_EQ(table[0].stRegion.u16Top, 30);
    EXPECT_EQ(table[0].stRegion.u16Bottom, 50);
    EXPECT_EQ(table[0].stOldRegion.u16Left, 40);
    EXPECT_EQ(table[0].s32Confidence, 77);
    EXPECT_EQ(table[0].s32TrackId, 12);
    EXPECT_EQ(table[1].stRegion.u16Left, 0) << "a negative x clamps to 0";
    EXPECT_EQ(table[1].stRegion.u16Right, 10);
    EXPECT_EQ(table[2].s32Class, KIV_CLASS_CAR);
    // 703 x 0.5 = 351.5 truncates to 351, and the right edge 704 x 0.5 gives 352, so a 1-pixel box
    // stays 1 wide.
    EXPECT_EQ(table[2].stRegion.u16Left, 351);
    EXPECT_EQ(table[2].stRegion.u16Right, 352);
    // (x + w) x 0.5 is 2^30 + 768: no wrap into a negative edge, and the
    // edge keeps its low 16 bits.
    EXPECT_EQ(table[3].stRegion.u16Right, 768);
    EXPECT_EQ(table[50].s32TrackId, 0) << "the whole table is cleared";
    // An empty result writes a count of zero.
    ASSERT_EQ(copy_CNN_results_to_blobBuffer(ImageResult{}, table.data(), &count, 704, 576), 0);
    EXPECT_EQ(count, 0u);
}

// The stride rounds the width up to a multiple of 16: 100 becomes 112, while 112 stays. The byte
// counts follow for 10 rows: YUV420SP is 1120 + 560 = 1680, with plane 1 at 1120. Packed U8C3 puts
// planes 1 and 2 one and two bytes after plane 0, and planar U8C3 puts them at 1120 and 2240.
TEST_F(KivInternalTest, CreateImageLaysOutEachTypeAndRefusesTheRest)
{
    EXPECT_EQ(COMM_IVE_CalcStride(100, 16), 112u);
    EXPECT_EQ(COMM_IVE_CalcStride(112, 16), 112u);
    const struct {
        IVE_IMAGE_TYPE_E type;
        uint32_t bytes;             // for 100 x 10 (stride 112)
        int64_t plane1, plane2;     // offsets of planes 1 and 2, -1 when unset
    } cases[] = {
        {IVE_IMAGE_TYPE_U8C1, 1120, -1, -1},         {IVE_IMAGE_TYPE_S8C1, 1120, -1, -1},
        {IVE_IMAGE_TYPE_YUV420SP, 1680, 1120, -1},   {IVE_IMAGE_TYPE_S16C1, 2240, -1, -1},
        {IVE_IMAGE_TYPE_U8C3_PACKAGE, 3360, 1, 2},   {IVE_IMAGE_TYPE_U8C3_PLANAR, 3360, 1120, 2240},
        {IVE_IMAGE_TYPE_U32C1, 4480, -1, -1},        {IVE_IMAGE_TYPE_U64C1, 8960, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        hiIVE_IMAGE_S img{};
        ASSERT_EQ(COMM_IVE_CreateImage(&img, c.type, 100, 10, "test_img"), 0);
        EXPECT_EQ(img.au32Stride[0], 112u);
        ASSERT_FALSE(mpp_testing::LiveBlocks().empty());
        EXPECT_EQ(mpp_testing::LiveBlocks().back().size, c.bytes);
        EXPECT_EQ(mpp_testing::LiveBlocks().back().name, "test_img");
        // Plane 1 is checked by its physical address and plane 2 by its virtual one, so both
        // address arrays are covered.
        EXPECT_EQ(img.au64PhyAddr[1], c.plane1 < 0 ? 0u : img.au64PhyAddr[0] + c.plane1);
        EXPECT_EQ(img.au64VirAddr[2], c.plane2 < 0 ? 0u : img.au64VirAddr[0] + c.plane2);
        // Freeing zeroes the physical address, which is what makes the second free a no-op.
        COMM_IVE_FreeImage(&img);
        EXPECT_EQ(img.au64PhyAddr[0], 0u);
        COMM_IVE_FreeImage(&img); // a second release frees nothing
    }
    hiIVE_IMAGE_S odd{};
    // With 3 rows the chroma takes (3+1)/2 = 2 rows of 16: 48 + 32 bytes.
    ASSERT_EQ(COMM_IVE_CreateImage(&odd, IVE_IMAGE_TYPE_YUV420SP, 16, 3, "odd"), 0);
    EXPECT_EQ(mpp_testing::LiveBlocks().back().size, 16u * 3 + 16u * 2) << "the chroma of an odd last row";
    COMM_IVE_FreeImage(&odd);
    // Each refused type returns -1 and leaves the image without an address, so the caller has
    // nothing to free.
    for (IVE_IMAGE_TYPE_E t : {IVE_IMAGE_TYPE_YUV422SP, IVE_IMAGE_TYPE_YUV420P, IVE_IMAGE_TYPE_S8C2_PLANAR,
                               static_cast<IVE_IMAGE_TYPE_E>(16)}) {
        hiIVE_IMAGE_S img{};
        EXPECT_EQ(COMM_IVE_CreateImage(&img, t, 100, 10, "x"), -1) << t;
        EXPECT_EQ(img.au64PhyAddr[0], 0u);
    }
    EXPECT_EQ(COMM_IVE_CreateImage(nullptr, IVE_IMAGE_TYPE_U8C1, 1, 1, "x"), -1);
    hiIVE_IMAGE_S img{};
    // The first media-memory allocation fails with the given code. CreateImage passes that code
    // back, while CreateMemInfo always reports -1.
    mpp_testing::FailNthMmzAlloc(1, HI_ERR_SYS_NOMEM);
    EXPECT_EQ(COMM_IVE_CreateImage(&img, IVE_IMAGE_TYPE_U8C1, 100, 10, "x"), HI_ERR_SYS_NOMEM);
    hiIVE_MEM_INFO_S mem{};
    mpp_testing::FailNthMmzAlloc(1, HI_ERR_SYS_NOMEM);
    EXPECT_EQ(COMM_IVE_CreateMemInfo(&mem, 32, "x"), -1) << "whatever the platform's code";
    EXPECT_EQ(COMM_IVE_CreateMemInfo(nullptr, 32, "x"), -1);
    // The cached variant must mark its block as cached. It is then freed with the same FreeImage.
    ASSERT_EQ(COMM_IVE_CreateImageByCached(&img, IVE_IMAGE_TYPE_U8C1, 100, 10, "cached"), 0);
    EXPECT_TRUE(mpp_testing::LiveBlocks().back().cached);
    COMM_IVE_FreeImage(&img);
}

// Levels 0 and 101 lie outside 1..100 and give the same thresholds as 50. Levels 20 and 21 sit on
// either side of a change in the formula. Clarity, for example, falls 1/19 per level from 10 at
// level 1 to 9 at level 20, then 0.05 per level to 5 at level 100.
TEST_F(KivInternalTest, AlarmLevelsGiveTheTableThresholds)
{
    KIVHandle h;
    const struct {
        int level;
        float scene, clarity, cast;
    } cases[] = {
        {1, 0.3f, 10.0f, 15.0f},
        // The formula at 50: 0.25f - (0.005f * 30 rounded) is the float just above 0.1.
        {50, 0.100000009f, 7.5f, 1.0f},
        {0, 0.100000009f, 7.5f, 1.0f},
        {101, 0.100000009f, 7.5f, 1.0f},
        {20, 0.25f, 9.0f, 1.500001f}, // 15 - 0.7105263 x 19 in float
        {21, 0.245f, 8.95f, 1.4833333f},
        {100, 0.015f, 5.0f, 0.2f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        // Every case enables scene change and leaves colour cast off, as the two enable checks
        // below confirm after each call.
        KIV_AVD_PARA_S para{1, c.level, 0, 1, c.level, 0, 0, c.level};
        ASSERT_EQ(KIV_AVD_SetConfigParam(&h, &para), 0);
        EXPECT_FLOAT_EQ(h.thr_scene, c.scene);
        EXPECT_FLOAT_EQ(h.thr_clarity, c.clarity);
        EXPECT_FLOAT_EQ(h.thr_cast, c.cast);
        EXPECT_EQ(h.enables.scene_change, 1);
        EXPECT_EQ(h.enables.color_cast, 0);
    }
    // Comparing raw bits instead of using EXPECT_FLOAT_EQ, which allows 4 ULPs, pins the exact
    // rounding of the level-50 scene threshold.
    KIV_AVD_PARA_S half{1, 50, 0, 1, 50, 0, 1, 50};
    ASSERT_EQ(KIV_AVD_SetConfigParam(&h, &half), 0);
    uint32_t bits;
    std::memcpy(&bits, &h.thr_scene, sizeof bits);
    EXPECT_EQ(bits, 0x3DCCCCCEu) << "single-precision product, rounded before the add";
    EXPECT_EQ(KIV_AVD_SetConfigParam(&h, nullptr), -1);
}

// An analysis-size YVU image with a pattern, packed (stride = width).
std::vector<uint8_t> Packed(unsigned w, unsigned h, const std::function<uint8_t(unsigned, unsigned)>& luma,
                            uint8_t v = 128, uint8_t u = 128)
{
    // 1.5 bytes per pixel: w*h luma followed by w*h/2 chroma. For 320x240 that is 76800 + 38400
    // bytes.
    std::vector<uint8_t> data(w * h * 3 / 2);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            data[y * w + x] = luma(x, y);
    // The chroma is interleaved V then U, one pair for each 2x2 block.
    for (unsigned i = w * h; i < data.size(); i += 2) {
        data[i] = v;
        data[i + 1] = u;
    }
    return data;
}

// The third field of the enable set switches the blur measure, as `blur_off` below shows. A flat
// picture has no edges, so blur reads 100, flat ratio 1 and cast 0.
TEST_F(KivInternalTest, MeasuresOfFlatStepAndRepeatedPictures)
{
    KIV_AVD_IVE_S state;
    ASSERT_EQ(IVE_AVD_Init(&state, 320, 240), 0);
    KIV_AVD_FUNC_ENABLED_S on{1, 0, 1, 1};
    SceneProperty sp;

    std::vector<uint8_t> flat = Packed(320, 240, [](unsigned, unsigned) { return uint8_t{90}; });
    ASSERT_EQ(IVE_AvdProc(&state, flat.data(), static_cast<int>(flat.size()), 320, 240, &on, &sp), 0);
    EXPECT_EQ(sp.blur_value, 100.0f);
    EXPECT_EQ(sp.flat_ratio, 1.0f);
    EXPECT_EQ(sp.cast_factor, 0.0f);
    EXPECT_EQ(sp.change_score, 0.0f) << "the first run has no reference";
    // The same picture a second time correlates fully with the stored reference, so the change is
    // zero up to float error.
    ASSERT_EQ(IVE_AvdProc(&state, flat.data(), static_cast<int>(flat.size()), 320, 240, &on, &sp), 0);
    EXPECT_NEAR(sp.change_score, 0.0f, 1e-6f);

    // A ramp 6 pixels wide across every sample row: the edge width is the ramp.
    std::vector<uint8_t> ramp = Packed(320, 240, [](unsigned x, unsigned) {
        // The ramp runs 20 at x=149, then 56, 92, 128, 164 and 200 for x=150..154, reaching 240 at
        // x=155. It spans seven columns, 149 to 155, which is the blur width of 7.
        return static_cast<uint8_t>(x < 150 ? 20 : x >= 155 ? 240 : 20 + (x - 149) * 36);
    });
    ASSERT_EQ(IVE_AvdProc(&state, ramp.data(), static_cast<int>(ramp.size()), 320, 240, &on, &sp), 0);
    EXPECT_FLOAT_EQ(sp.blur_value, 7.0f);
    EXPECT_GT(sp.change_score, 0.0f);

    // With blur off, blur_value reads 0 and blur_off_mark carries the value 10000 instead.
    KIV_AVD_FUNC_ENABLED_S blur_off{1, 0, 0, 1};
    ASSERT_EQ(IVE_AvdProc(&state, ramp.data(), static_cast<int>(ramp.size()), 320, 240, &blur_off, &sp), 0);
    EXPECT_EQ(sp.blur_off_mark, 10000.0f);
    EXPECT_EQ(sp.blur_value, 0.0f);

    // Refusals: short buffer, wrong size, sizes outside the range.
    EXPECT_EQ(IVE_AvdProc(&state, ramp.data(), static_cast<int>(ramp.size()) - 1, 320, 240, &on, &sp), -1);
    // The buffer size is right for 240 rows, so 238 rows make the size check fail.
    EXPECT_EQ(IVE_AvdProc(&state, ramp.data(), static_cast<int>(ramp.size()), 320, 238, &on, &sp), -1);
    std::vector<uint8_t> big(1920 * 1088 * 3 / 2);
    // The measures refuse 1920x1088 as too large and 63x63 as too small, whatever the buffer size.
    EXPECT_EQ(IVE_AvdProc(&state, big.data(), static_cast<int>(big.size()), 1920, 1088, &on, &sp), -1);
    EXPECT_EQ(IVE_AvdProc(&state, big.data(), static_cast<int>(big.size()), 63, 63, &on, &sp), -1);
    EXPECT_EQ(IVE_AvdProc(&state, nullptr, 0, 320, 240, &on, &sp), -1);
    IVE_AVD_Uninit(&state);
    // Uninit must tolerate a second call; the teardown's bad-free count would catch a double
    // release.
    IVE_AVD_Uninit(&state); // released twice: nothing is freed again
}

// The step lies between columns 9 and 10 of a 20-wide image with stride 24. The padding columns
// stay 0 and are never read. Each measure is normalised by its column count: w-2 inner columns for
// measures 1 and 3, and w-1 neighbour pairs for measure 2. 65025 is 255 squared.
TEST(UnusedMeasures, SharpnessSumsOfAStep)
{
    const int w = 20, h = 10, stride = 24;
    std::vector<unsigned char> flat(stride * h, 77), step(stride * h, 0);
    for (int r = 0; r < h; ++r)
        for (int c = 10; c < w; ++c)
            step[r * stride + c] = 255;
    EXPECT_EQ(blur_detect1(flat.data(), w, h, stride), 0.0f);
    EXPECT_EQ(blur_detect2(flat.data(), w, h, stride), 0.0f);
    EXPECT_EQ(blur_detect3(flat.data(), w, h, stride), 0.0f);
    // Inner pixels on either side of the step see one direct and two diagonal neighbours across it.
    EXPECT_NEAR(blur_detect1(step.data(), w, h, stride), 2 * (255 + 0.707 * 510) / (w - 2), 1e-3);
    EXPECT_NEAR(blur_detect2(step.data(), w, h, stride), 65025.0 / (w - 1), 1e-3);
    EXPECT_NEAR(blur_detect3(step.data(), w, h, stride), 2 * 65025.0 / (w - 2), 1e-3);
}

TEST(UnusedMeasures, LinearClassifierKeepsPointsLeftOfEverySegment)
{
    hiPOINT_S line[3] = {{0, 0}, {10, 0}, {10, 10}};
    hiPOINT_S points[4] = {{5, 5}, {5, -5}, {5, 0}, {15, 5}};
    // The last argument counts polyline points. With 2 points, only the segment (0,0)-(10,0) is
    // used and (5,-5) alone is dropped. With 3 points, (15,5) also falls on the wrong side of the
    // second segment. A single point forms no segment and keeps none.
    EXPECT_EQ(IVE_Linear2DClassifer(points, 4, line, 2), 3);
    EXPECT_EQ(IVE_Linear2DClassifer(points, 4, line, 3), 2);
    EXPECT_EQ(IVE_Linear2DClassifer(points, 4, line, 1), 0);
}

TEST_F(KivInternalTest, CannyEdgeWidthOfARamp)
{
    KIV_AVD_IVE_S state;
    ASSERT_EQ(IVE_AVD_Init(&state, 320, 240), 0);
    KIV_AVD_FUNC_ENABLED_S off{0, 0, 0, 0};
    SceneProperty sp;
    std::vector<uint8_t> ramp = Packed(320, 240, [](unsigned x, unsigned) {
        return static_cast<uint8_t>(x < 150 ? 20 : x >= 155 ? 240 : 20 + (x - 149) * 36);
    });
    // All measures are off, so the pass only loads the picture into the state for blur_detect5.
    ASSERT_EQ(IVE_AvdProc(&state, ramp.data(), static_cast<int>(ramp.size()), 320, 240, &off, &sp), 0);
    float width = 0;
    ASSERT_EQ(blur_detect5(&state, &width), 0);
    EXPECT_FLOAT_EQ(width, 7.0f) << "every edge pixel lies on the 7-pixel ramp";
    std::vector<uint8_t> flat = Packed(320, 240, [](unsigned, unsigned) { return uint8_t{60}; });
    ASSERT_EQ(IVE_AvdProc(&state, flat.data(), static_cast<int>(flat.size()), 320, 240, &off, &sp), 0);
    ASSERT_EQ(blur_detect5(&state, &width), 0);
    // A picture without edges gives the same 100 as the flat case of the blur measure.
    EXPECT_EQ(width, 100.0f);
    // An injected Canny timeout is returned unchanged to the caller.
    ive_testing::FailNthCall(1, HI_ERR_IVE_SYS_TIMEOUT, "CannyEdge");
    EXPECT_EQ(blur_detect5(&state, &width), HI_ERR_IVE_SYS_TIMEOUT);
    IVE_AVD_Uninit(&state);
}

// yuv_resize at the same size is a copy, so every row of both planes must
// land at the image's own stride, which need not be the engine's.
TEST_F(KivInternalTest, ResizeFillsBothPlanesAtTheImageStrideOrLeavesItAlone)
{
    // The test needs its own pools for the scaling path; the file's fixture starts none.
    vb_test::CommonPools pools;
    ASSERT_EQ(pools.Start({{352 * 208 * 3 / 2, 2}}), HI_SUCCESS);
    // 336 is already a multiple of 16, so the image keeps stride 336. Rows written at the engine's
    // 352 would then misplace every row after the first.
    const uint32_t w = 336, h = 200; // the engine's rows are 352 apart, the image's 336
    VB_BLK block = HI_MPI_VB_GetBlock(VB_INVALID_POOLID, w * h * 3 / 2, nullptr);
    ASSERT_NE(block, VB_INVALID_HANDLE);
    const HI_U64 phys = HI_MPI_VB_Handle2PhysAddr(block);
    uint8_t* data = static_cast<uint8_t*>(HI_MPI_SYS_Mmap(phys, w * h * 3 / 2));
    // Luma is x + 3y and chroma is i * 7, so a row or column shift changes the values and is
    // caught.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            data[y * w + x] = static_cast<uint8_t>(x + 3 * y);
    for (uint32_t i = 0; i < w * h / 2; ++i)
        data[w * h + i] = static_cast<uint8_t>(i * 7);
    Img_Frame frame{};
    frame.u32Width = w;
    frame.u32Height = h;
    for (int i = 0; i < 3; ++i) {
        frame.u32Stride[i] = w;
        frame.u64PhyAddr[i] = phys + (i ? w * h : 0);
        frame.u64VirAddr[i] = reinterpret_cast<uintptr_t>(data) + (i ? w * h : 0);
    }
    hiIVE_IMAGE_S image{};
    ASSERT_EQ(COMM_IVE_CreateImage(&image, IVE_IMAGE_TYPE_YUV420SP, w, h, "resize"), 0);
    ASSERT_EQ(image.au32Stride[0], 336u);
    uint8_t* luma = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(image.au64VirAddr[0]));
    uint8_t* vu = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(image.au64VirAddr[1]));

    using vb_vgs_testing::Op;
    // A failed block fetch gives -1, while scaling-job failures pass the platform's code back.
    const struct {
        Op op;
        int code, want;
    } faults[] = {{Op::GetBlock, 0, -1}, {Op::BeginJob, HI_ERR_VGS_NOBUF, HI_ERR_VGS_NOBUF},
                  {Op::AddScaleTask, HI_ERR_VGS_ILLEGAL_PARAM, HI_ERR_VGS_ILLEGAL_PARAM},
                  {Op::EndJob, HI_ERR_VGS_NOT_PERM, HI_ERR_VGS_NOT_PERM}};
    for (const auto& f : faults) {
        // The fill spans luma and chroma together, which relies on the chroma plane following the
        // luma rows directly.
        std::memset(luma, 0xEE, image.au32Stride[0] * h * 3 / 2);
        vb_vgs_testing::FailNth(f.op, 1, f.code);
        EXPECT_EQ(yuv_resize(frame, &image), f.want);
        // After every failure the frame's own block must be the only one still taken, and no job
        // may be left open.
        EXPECT_EQ(luma[0], 0xEE) << "a failure leaves the image as it was";
        EXPECT_EQ(vb_vgs_testing::TakenBlockCount(), 1u) << "only the frame's block stays taken";
        EXPECT_EQ(vb_vgs_testing::OpenJobCount(), 0u);
    }
    vb_vgs_testing::Reset();
    ASSERT_EQ(yuv_resize(frame, &image), 0);
    // Rows are read at the image's stride and compared with the frame's packed rows.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            ASSERT_EQ(luma[y * image.au32Stride[0] + x], data[y * w + x]) << x << "," << y;
    for (uint32_t y = 0; y < h / 2; ++y)
        for (uint32_t x = 0; x < w; ++x)
            ASSERT_EQ(vu[y * image.au32Stride[1] + x], data[w * h + y * w + x]) << x << "," << y;

    // The frame's crop offsets reach the engine: a picture of the image's
    // size is copied from inside the frame.
    frame.s16OffsetLeft = 12;
    // Left 12 plus right 20 trims 32 columns, and top 8 plus bottom 12 trims 20 rows. This matches
    // the 304x180 inner image, so no scaling happens. Chroma starts 4 rows down, half the top
    // offset of 8.
    frame.s16OffsetRight = 20;
    frame.s16OffsetTop = 8;
    frame.s16OffsetBottom = 12;
    hiIVE_IMAGE_S inner{};
    ASSERT_EQ(COMM_IVE_CreateImage(&inner, IVE_IMAGE_TYPE_YUV420SP, w - 32, h - 20, "crop"), 0);
    ASSERT_EQ(yuv_resize(frame, &inner), 0);
    const uint8_t* inner_luma = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(inner.au64VirAddr[0]));
    const uint8_t* inner_vu = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(inner.au64VirAddr[1]));
    for (uint32_t y = 0; y < h - 20; ++y)
        for (uint32_t x = 0; x < w - 32; ++x)
            ASSERT_EQ(inner_luma[y * inner.au32Stride[0] + x], data[(y + 8) * w + x + 12]) << x << "," << y;
    for (uint32_t y = 0; y < (h - 20) / 2; ++y)
        for (uint32_t x = 0; x < w - 32; ++x)
            ASSERT_EQ(inner_vu[y * inner.au32Stride[1] + x], data[w * h + (y + 4) * w + x + 12]) << x << "," << y;
    // Images are freed first, then the mapping is undone before the block is released, and the
    // pools are stopped last.
    COMM_IVE_FreeImage(&inner);
    COMM_IVE_FreeImage(&image);
    HI_MPI_SYS_Munmap(data, w * h * 3 / 2);
    EXPECT_EQ(HI_MPI_VB_ReleaseBlock(block), HI_SUCCESS);
    EXPECT_EQ(pools.Stop(), HI_SUCCESS);
}

// A handle for 352x288 with stride 352. The caller must pass it to KIV_Destory.
KIVHandle* NewHandle()
{
    return static_cast<KIVHandle*>(KIV_Create(352, 288, 352));
}

// A fresh handle has frame counter 0, first due 1, thresholds 0.12, 32 and 1, and no targets. An
// AVD rule's interval is taken at 60 and 130, while 0, -3 and 131 leave the last value in place.
TEST_F(KivInternalTest, ANewHandleStartsFromItsDefaultsAndKeepsTheInterval)
{
    KIVHandle* h = NewHandle();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->frame_counter, 0);
    EXPECT_EQ(h->due, 1);
    EXPECT_EQ(h->thr_scene, 0.12f);
    EXPECT_EQ(h->thr_clarity, 32.0f);
    EXPECT_EQ(h->thr_cast, 1.0f);
    EXPECT_EQ(h->target_count, 0u);
    for (const auto& m : h->pts_maps)
        EXPECT_TRUE(m.empty());
    _KIV_Rule avd = kiv_test::BaseRule(5, KIV_RULE_AVD);
    avd.unPart.stAvd.s32Interval = 60;
    ASSERT_EQ(KIV_AddRule(h, &avd), 0);
    EXPECT_EQ(h->interval, 60);
    for (int kept : {0, 131, -3}) {
        avd.unPart.stAvd.s32Interval = kept;
        ASSERT_EQ(KIV_UpdateRule(h, 5, &avd), 0);
        EXPECT_EQ(h->interval, 60) << kept;
    }
    avd.unPart.stAvd.s32Interval = 130;
    ASSERT_EQ(KIV_UpdateRule(h, 5, &avd), 0);
    EXPECT_EQ(h->interval, 130);
    ASSERT_EQ(KIV_DelRule(h, 5), 0);
    EXPECT_EQ(h->interval, 130) << "deleting the rule keeps what it set";
    KIV_Destory(h);
}

// A rule with event bits 0x10 covers the whole 352x288 frame. The watcher result is written
// directly, so only the decision is tested: a change must exceed 0.01 strictly, since 0.01 itself
// raises nothing.
TEST_F(KivInternalTest, ChangeAndColourCastDecisionsAtTheirLimits)
{
    KIVHandle* h = NewHandle();
    ASSERT_NE(h, nullptr);
    _KIV_Rule area = kiv_test::Rect(1, 0x10, 0, 0, 351, 287);
    ASSERT_EQ(KIV_AddRule(h, &area), 0);
    h->watcher_slot = 0;
    _KIV_EventFilter_Config filter{};
    const struct {
        float change;
        bool event;
    } changes[] = {{0.0100001f, true}, {0.01f, false}, {0.0f, false}};
    for (const auto& c : changes) {
        h->watcher.change_value = c.change;
        EventList list = AOIDetect(h, &filter);
        EXPECT_EQ(list.head != nullptr, c.event) << c.change;
        FreeEventList(&list);
    }

    _KIV_Rule avd = kiv_test::BaseRule(2, KIV_RULE_AVD);
    avd.unPart.stAvd.s32FuncBits = KIV_AVD_COLOR_CAST;
    ASSERT_EQ(KIV_AddRule(h, &avd), 0);
    // Each case writes the threshold and both cast factors, then marks both measures valid. The
    // first pair stays below a threshold of 1 on both sides and raises nothing.
    const struct {
        float threshold, before, now;
        bool event;
    } casts[] = {{1.0f, 0.9f, 0.4f, false}, {0.8f, 0.95f, 0.4f, true}, {1.0f, 0.2f, 1.0f, true}};
    for (const auto& c : casts) {
        h->thr_cast = c.threshold;
        h->sp_prev.cast_factor = c.before;
        h->sp_cur.cast_factor = c.now;
        h->sp_prev_valid = h->sp_cur_valid = true;
        EventList list = SceneChangeDetect(h);
        EXPECT_EQ(list.head != nullptr, c.event) << c.before << " -> " << c.now;
        if (list.head != nullptr) {
            int32_t code;
            // The first word of the rule part holds the event code.
            std::memcpy(&code, list.head->event.au8RulePart, sizeof code);
            EXPECT_EQ(code, KIV_EVENT_COLOR_CAST);
        }
        FreeEventList(&list);
    }
    // Without a finished earlier run there is nothing to compare with.
    h->sp_prev_valid = false;
    // These are the same numbers that raised an event in the second case. Only the missing earlier
    // run makes the difference.
    h->sp_prev.cast_factor = 0.95f;
    h->sp_cur.cast_factor = 0.4f;
    h->thr_cast = 0.8f;
    EventList list = SceneChangeDetect(h);
    EXPECT_EQ(list.head, nullptr);
    FreeEventList(&list);
    // 0x10 is not a function bit the detector acts on, so even extreme cast and blur values raise
    // nothing.
    avd.unPart.stAvd.s32FuncBits = 0x10;
    h->sp_cur.cast_factor = 5.0f;
    h->sp_cur.blur_value = 100.0f;
    ASSERT_EQ(KIV_UpdateRule(h, 2, &avd), 0);
    h->sp_cur_valid = true;
    list = SceneChangeDetect(h);
    EXPECT_EQ(list.head, nullptr) << "bit 0x10 raises nothing";
    FreeEventList(&list);
    KIV_Destory(h);
}

// When both energies are 0 the change is 0; when just one is, it is 1. 50 against energies of 100
// and 100 gives 0.5.
TEST(Correlation, BlackPicturesHaveADefinedChange)
{
    EXPECT_EQ(ChangeFromCorrelation(0, 0, 0), 0.0f);
    EXPECT_EQ(ChangeFromCorrelation(0, 0, 500), 1.0f);
    EXPECT_EQ(ChangeFromCorrelation(0, 500, 0), 1.0f);
    EXPECT_NEAR(ChangeFromCorrelation(100, 100, 100), 0.0f, 1e-7f);
    EXPECT_NEAR(ChangeFromCorrelation(50, 100, 100), 0.5f, 1e-7f);
}

// Owns a 352x288 image painted as an 8-pixel checkerboard and points the watcher at its luma. The
// destructor uninits the watcher before freeing the image it reads.
struct Watcher {
    hiIVE_IMAGE_S image{};
    ObjectWatcher w;
    Watcher()
    {
        EXPECT_EQ(COMM_IVE_CreateImage(&image, IVE_IMAGE_TYPE_YUV420SP, 352, 288, "frame"), 0);
        Paint(0);
        EXPECT_EQ(KIV_Object_Watcher_Init(&w, 352, 288, image.au64VirAddr[0], image.au64PhyAddr[0]), 0);
    }
    ~Watcher()
    {
        KIV_Object_Watcher_Uninit(&w);
        COMM_IVE_FreeImage(&image);
    }
    // A shift of 8 moves the pattern by one whole cell, which inverts every pixel.
    void Paint(int shift)
    {
        uint8_t* y = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(image.au64VirAddr[0]));
        for (unsigned r = 0; r < 288; ++r)
            for (unsigned c = 0; c < 352; ++c)
                y[r * image.au32Stride[0] + c] = static_cast<uint8_t>(((c + shift) / 8 + r / 8) % 2 ? 30 : 200);
    }
};

// A region must be at least 32 wide, and 330 + 40 = 370 passes the 352-pixel width. The first run
// only stores a copy, an unchanged picture then correlates fully, and the inverted picture must
// exceed 0.01.
TEST_F(KivInternalTest, WatcherComparesEachRunWithThePreviousCopy)
{
    Watcher wt;
    KIV_Object_Watcher_SetRoi(&wt.w, 10, 10, 31, 64);
    EXPECT_EQ(KIV_Object_Watcher_Process(&wt.w), -1) << "31 wide is too small";
    KIV_Object_Watcher_SetRoi(&wt.w, 330, 10, 40, 40);
    EXPECT_EQ(KIV_Object_Watcher_Process(&wt.w), -1) << "past the right edge of the image";
    KIV_Object_Watcher_SetRoi(&wt.w, 10, 10, 32, 32);
    ASSERT_EQ(KIV_Object_Watcher_Process(&wt.w), 0);
    EXPECT_EQ(wt.w.change_value, 0.0f) << "the first run only copies";
    ASSERT_EQ(KIV_Object_Watcher_Process(&wt.w), 0);
    EXPECT_NEAR(wt.w.change_value, 0.0f, 1e-6f);
    wt.Paint(8);
    ASSERT_EQ(KIV_Object_Watcher_Process(&wt.w), 0);
    EXPECT_GT(wt.w.change_value, 0.01f);

    // A failed correlation: no comparison, the images still switch.
    const HI_U32 index = wt.w.cur_index;
    ive_testing::FailNthCall(1, HI_ERR_IVE_SYS_TIMEOUT, "NCC");
    ASSERT_EQ(KIV_Object_Watcher_Process(&wt.w), 0);
    EXPECT_EQ(wt.w.change_value, 0.0f);
    EXPECT_EQ(wt.w.cur_index, 1 - index);
    // A failed copy is returned and keeps the index.
    ive_testing::FailNthCall(1, HI_ERR_IVE_SYS_TIMEOUT, "DMA");
    EXPECT_EQ(KIV_Object_Watcher_Process(&wt.w), HI_ERR_IVE_SYS_TIMEOUT);
    EXPECT_EQ(wt.w.cur_index, 1 - index);

    // The area as the engine's space gives it: scaled and kept inside.
    KIV_Polygon poly{};
    // Fewer than three points is refused.
    poly.s32PointNum = 2;
    EXPECT_EQ(UpdateRoiOfObjWatcher(&wt.w, &poly), -1);
    poly.s32PointNum = 3;
    poly.astPoint[0] = {300, 250};
    poly.astPoint[1] = {400, 250};
    poly.astPoint[2] = {300, 300};
    ASSERT_EQ(UpdateRoiOfObjWatcher(&wt.w, &poly), 0);
    // The box 300..400 by 250..300, clipped to the 352x288 image, gives 52 by 38.
    EXPECT_EQ(wt.w.roi_x, 300u);
    EXPECT_EQ(wt.w.roi_w, 52u);
    EXPECT_EQ(wt.w.roi_h, 38u);
    EXPECT_EQ(wt.w.first_run, 1u) << "a moved area starts afresh";
    ASSERT_EQ(KIV_Object_Watcher_Process(&wt.w), 0);
}

TEST_F(KivInternalTest, WatcherSetUpFailuresFreeWhatWasMade)
{
    // Failing allocation 1, 2 or 3 of the set-up must free the earlier ones, keeping the live
    // count at the baseline.
    for (unsigned n = 1; n <= 3; ++n) {
        ObjectWatcher w;
        mpp_testing::FailNthMmzAlloc(n, HI_ERR_SYS_NOMEM);
        EXPECT_NE(KIV_Object_Watcher_Init(&w, 352, 288, 0x1000, 0x1000), 0) << n;
        EXPECT_EQ(mpp_testing::LiveBlockCount(), live_);
        KIV_Object_Watcher_Uninit(&w); // after a failed set-up: nothing left to free
    }
    // Called with zero so that no allocation failure remains armed for the teardown.
    mpp_testing::FailNthMmzAlloc(0, 0);
}

// Uses the shared fixture with video buffer pools, which KIV_Process needs for its frames and
// scaling jobs.
class KivHandleFrames : public kiv_test::KivTest {};

// A channel at 25 frames per second passes 2^31 calls after about 2.7 years;
// the counter must not wrap back into "first frame", which makes every frame due.
TEST_F(KivHandleFrames, TheFrameCounterStopsAtItsTopInsteadOfWrapping)
{
    kiv_test::Handle handle;
    KIVHandle* h = static_cast<KIVHandle*>(handle.h);
    _KIV_Rule avd = kiv_test::Avd(1, KIV_AVD_CLARITY);
    // Whatever the engine prints while processing is captured and discarded.
    testing::internal::CaptureStdout();
    ASSERT_EQ(KIV_AddRule(h, &avd), 0);
    kiv_test::Frame f(352, 288);
    kiv_test::PaintChecker(f, 8);
    ASSERT_EQ(KIV_Process(h, f.At(0), ImageResult{}), 0);
    // Frame pts 0 was processed first. With the counter placed two below the top, the next 30
    // frames must stop it at INT_MAX. Those frames are 40000 apart, 25 per second, and they must
    // start exactly one scaling job.
    h->frame_counter = INT_MAX - 2;
    const size_t jobs = vb_vgs_testing::CallCount(vb_vgs_testing::Op::EndJob);
    for (uint64_t pts = 40000; pts <= 1200000; pts += 40000)
        ASSERT_EQ(KIV_Process(h, f.At(pts), ImageResult{}), 0) << pts;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(h->frame_counter, INT_MAX);
    EXPECT_EQ(vb_vgs_testing::CallCount(vb_vgs_testing::Op::EndJob) - jobs, 1u) << "one due frame in 1.2 seconds";
}

} // namespace
