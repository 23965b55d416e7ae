// Software SSD: exponential, overlap, suppression, sort and the whole decode
// on synthetic outputs of the 320x180 face network.

#include "detectionCom.h"
#include "share.h"
#include "ssd_fixture.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <cstdint>
#include <vector>

namespace {

// One QuickExp input, in units of 1/4096 (the cases map 4096 to e), with its name for the test
// label and the expected value as a double.
struct ExpCase {
    const char* name;
    int x;
    double expected;
};

// gtest uses this overload to label each case by its name rather than printing the struct's bytes.
void PrintTo(const ExpCase& c, std::ostream* os)
{
    *os << c.name;
}

class QuickExpTable : public ::testing::TestWithParam<ExpCase> {};

TEST_P(QuickExpTable, MatchesExponential)
{
    const ExpCase& c = GetParam();
    const float got = QuickExp(c.x);
    // An expected 0 cannot be divided into, so the underflow case is checked by exact equality.
    // The others compare relative error within 2e-5, since the results span from about 1e-42 to
    // 5e34.
    if (c.expected == 0) {
        EXPECT_EQ(got, 0.0f);
    } else {
        EXPECT_NEAR(got / c.expected, 1.0, 2e-5) << "QuickExp(" << c.x << ") = " << got;
    }
}

// Each group of four bits of the 20-bit magnitude is tested alone, then all groups together, both
// signs, and the clamps. The HighBits cases expect only the low 20 bits of the magnitude to count,
// with the sign applied apart: -((1<<24)+4096) still gives exp(-1). INT_MIN's magnitude 2^31 has
// none of those bits set, so the result is 1.0. 0x60000 is 96.0 yet expects exp(80). -0x60000
// expects a denormal near exp(-96), and -0x70000 flushes to zero.
INSTANTIATE_TEST_SUITE_P(
    Values, QuickExpTable,
    ::testing::Values(ExpCase{"Zero", 0, 1.0}, ExpCase{"PlusOne", 4096, std::exp(1.0)},
                      ExpCase{"MinusOne", -4096, std::exp(-1.0)},
                      ExpCase{"Bits0to3", 9, std::exp(9 / 4096.0)},
                      ExpCase{"Bits4to7", 0xA0, std::exp(0xA0 / 4096.0)},
                      ExpCase{"Bits8to11", -0xB00, std::exp(-0xB00 / 4096.0)},
                      ExpCase{"Bits12to15", 0x3000, std::exp(3.0)},
                      ExpCase{"Bits16to19", 0x20000, std::exp(32.0)},
                      ExpCase{"AllGroups", 0x12345, std::exp(0x12345 / 4096.0)},
                      ExpCase{"AllGroupsNegative", -0x12345, std::exp(-0x12345 / 4096.0)},
                      // exp(80) is the largest entry; larger top groups keep it.
                      ExpCase{"PositiveClamp", 0x60000, 5.54062e34},
                      ExpCase{"NegativeDenormal", -0x60000, 2.03048e-42},
                      ExpCase{"NegativeClampToZero", -0x70000, 0.0},
                      ExpCase{"HighBitsIgnored", (1 << 20) + 4096, std::exp(1.0)},
                      ExpCase{"HighBitsIgnoredNegative", -((1 << 24) + 4096), std::exp(-1.0)},
                      ExpCase{"IntMinHasNoLowBits", INT_MIN, 1.0}),
    [](const ::testing::TestParamInfo<ExpCase>& info) { return std::string(info.param.name); });

// These use exact float equality, so they pin the table to its six-digit literals rather than to
// correctly rounded exp. For example, 54.5981f is e^4 written to six significant digits.
TEST(QuickExp, TableEntriesAsWritten)
{
    EXPECT_EQ(QuickExp(4 * 4096), 54.5981f);
    EXPECT_EQ(QuickExp(4096), 2.71828f);
    EXPECT_EQ(QuickExp(-4096), 0.367879f);
}

// 128-bit values as (hi, lo) pairs for comparison.
std::pair<HI_S64, HI_U64> Parts(SsdWide v)
{
    // A pair compares and prints under gtest, so a mismatch shows both words.
    return {v.hi, v.lo};
}

// Corners are inclusive: (10,20)-(49,39) spans 40 x 20 = 800. Union and intersection come back
// through the pointers, u then i. Two disjoint 10x10 boxes give intersection 0 and union 200.
// Offset by 5, they overlap in 5x5 = 25, and the union is 100 + 100 - 25 = 175.
TEST(SsdOverlap, SelfDisjointAndPartial)
{
    SsdWide u{}, i{};
    SsdOverlap(10, 20, 49, 39, 10, 20, 49, 39, &u, &i);
    EXPECT_EQ(Parts(i), Parts(SsdWideFrom(40 * 20)));
    EXPECT_EQ(Parts(u), Parts(SsdWideFrom(40 * 20)));
    SsdOverlap(0, 0, 9, 9, 10, 0, 19, 9, &u, &i);
    EXPECT_EQ(Parts(i), Parts(SsdWideFrom(0)));
    EXPECT_EQ(Parts(u), Parts(SsdWideFrom(200)));
    SsdOverlap(0, 0, 9, 9, 5, 5, 14, 14, &u, &i);
    EXPECT_EQ(Parts(i), Parts(SsdWideFrom(25)));
    EXPECT_EQ(Parts(u), Parts(SsdWideFrom(175)));
    // The whole int32 plane: each side is 2^32 wide, the areas 2^64 (beyond 64 bits).
    SsdOverlap(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, &u, &i);
    // hi 1 with lo 0 is 2^64, that is 2^32 x 2^32, one past what HI_U64 holds.
    EXPECT_EQ(Parts(i), std::make_pair(HI_S64(1), HI_U64(0)));
    EXPECT_EQ(Parts(u), std::make_pair(HI_S64(1), HI_U64(0)));
    // Two half planes that share one column of 2^32 rows: areas 2^63 + 2^32
    // and 2^63, union 2^64.
    SsdOverlap(INT32_MIN, INT32_MIN, 0, INT32_MAX, 0, INT32_MIN, INT32_MAX, INT32_MAX, &u, &i);
    // The shared column x = 0 is 1 wide and 2^32 tall. The union is (2^63 + 2^32) + 2^63 - 2^32 =
    // 2^64.
    EXPECT_EQ(Parts(i), Parts(SsdWideFrom(HI_S64(1) << 32)));
    EXPECT_EQ(Parts(u), std::make_pair(HI_S64(1), HI_U64(0)));
}

TEST(SsdWide, ArithmeticMatchesNativeWideIntegers)
{
#ifdef __SIZEOF_INT128__
    // The 128-bit value is rebuilt from the signed high word shifted left by 64, ORed with the
    // unsigned low word.
    auto native = [](SsdWide v) {
        return static_cast<__int128>(static_cast<unsigned __int128>(static_cast<HI_U64>(v.hi)) << 64 | v.lo);
    };
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<HI_S64> any(INT64_MIN, INT64_MAX);
    // Odd rounds draw from the full int64 range, where products need all 128 bits. Even rounds
    // draw box-sized values within 2^33, whose products reach 2^66. Add, subtract, compare and
    // scale run on products of box values, so even scaled by a 32-bit k they stay near 2^98,
    // inside 128 bits.
    std::uniform_int_distribution<HI_S64> box(-(HI_S64(1) << 33), HI_S64(1) << 33);
    std::uniform_int_distribution<HI_U32> q12(0, UINT32_MAX);
    for (int round = 0; round < 20000; ++round) {
        const HI_S64 a = round % 2 ? any(rng) : box(rng), b = round % 2 ? any(rng) : box(rng);
        const SsdWide p = SsdWideMul(a, b);
        ASSERT_TRUE(native(p) == static_cast<__int128>(a) * b) << a << " x " << b;
        const SsdWide pa = SsdWideMul(box(rng), box(rng)), pb = SsdWideMul(box(rng), box(rng));
        ASSERT_TRUE(native(SsdWideAdd(pa, pb)) == native(pa) + native(pb));
        ASSERT_TRUE(native(SsdWideSub(pa, pb)) == native(pa) - native(pb));
        ASSERT_EQ(SsdWideLess(pa, pb), native(pa) < native(pb));
        const HI_U32 k = q12(rng);
        ASSERT_TRUE(native(SsdWideScale(pa, k)) == native(pa) * k) << k;
    }
#else
    GTEST_SKIP() << "no native 128-bit integer on this target";
#endif
}

// Each box and score is followed by a zero flag word in one flat array. The tests index that array
// with SSD_RECORD_WORDS and SSD_RECORD_FLAG, so this layout has to agree with those constants.
std::vector<HI_S32> Records(const std::vector<std::vector<HI_S32>>& boxes_and_scores)
{
    std::vector<HI_S32> r;
    for (const auto& b : boxes_and_scores) {
        r.insert(r.end(), b.begin(), b.end());
        r.push_back(0); // flag
    }
    return r;
}

struct NmsCase {
    const char* name;
    std::vector<std::vector<HI_S32>> records; // x1, y1, x2, y2, score
    HI_U32 nms_thresh;
    std::vector<HI_S32> suppressed;
};

void PrintTo(const NmsCase& c, std::ostream* os)
{
    *os << c.name;
}

class SsdNms : public ::testing::TestWithParam<NmsCase> {};

TEST_P(SsdNms, SuppressesTheExpectedRecords)
{
    std::vector<HI_S32> r = Records(GetParam().records);
    const HI_U32 n = static_cast<HI_U32>(GetParam().records.size());
    // Suppression works in place on the flat records and returns 0. It marks a suppressed record
    // by setting its flag word to 1, and the loop below collects one flag per record.
    ASSERT_EQ(SsdNonMaxSuppression(r.data(), n, GetParam().nms_thresh), 0);
    std::vector<HI_S32> flags;
    for (HI_U32 i = 0; i < n; ++i)
        flags.push_back(r[i * SSD_RECORD_WORDS + SSD_RECORD_FLAG]);
    EXPECT_EQ(flags, GetParam().suppressed);
}

// Thresholds are Q12 (4096 is 1.0) and the test is strict: intersection over union must exceed
// thresh/4096. The lower score loses wherever it sits, and on equal scores the later record loses.
INSTANTIATE_TEST_SUITE_P(
    Cases, SsdNms,
    ::testing::Values(
        NmsCase{"SelfOverlapLaterSuppressedOnEqualScores", {{0, 0, 9, 9, 900}, {0, 0, 9, 9, 900}}, 1228, {0, 1}},
        NmsCase{"LowerScoreSuppressedEvenIfFirst", {{0, 0, 9, 9, 700}, {0, 0, 9, 9, 900}}, 1228, {1, 0}},
        // inter / union is exactly 0.5: not above the threshold.
        NmsCase{"ExactlyAtThresholdKept", {{0, 0, 9, 9, 900}, {0, 0, 9, 4, 800}}, 2048, {0, 0}},
        NmsCase{"JustAboveThresholdSuppressed", {{0, 0, 9, 9, 900}, {0, 0, 9, 5, 800}}, 2048, {0, 1}},
        NmsCase{"DisjointKept", {{0, 0, 9, 9, 900}, {20, 20, 29, 29, 800}}, 0, {0, 0}},
        // 32-bit products would overflow for these boxes.
        NmsCase{"HugeBoxes", {{-16383, -16383, 16383, 16383, 900}, {-16383, -16383, 16383, 16000, 800}}, 1228, {0, 1}},
        // And 64-bit ones for these: areas of 2^64 times a Q12 threshold.
        NmsCase{"WholeInt32Plane",
                {{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 900}, {INT32_MIN, INT32_MIN, INT32_MAX, 0, 800}},
                2047,
                {0, 1}},
        NmsCase{"HalfOfTheInt32PlaneExactlyAtThreshold",
                {{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 900}, {INT32_MIN, INT32_MIN, INT32_MAX, -1, 800}},
                2048,
                {0, 0}},
        NmsCase{"FarApartLargeCoordinatesKept",
                {{19800, 0, 20200, 400, 900}, {29800, 0, 30200, 400, 800}},
                0,
                {0, 0}},
        NmsCase{"SuppressedRecordStillSuppressesLaterOnes",
                {{0, 0, 9, 9, 100}, {0, 0, 9, 9, 900}, {40, 0, 49, 9, 900}, {0, 0, 9, 9, 50}},
                1228,
                {1, 0, 0, 1}}),
    [](const ::testing::TestParamInfo<NmsCase>& info) { return std::string(info.param.name); });

// The sizes include 0 (high = -1, an empty range), 1, 2 and 3, and 4841, the u32ReserveChannel of
// the face setup. Odd sizes draw scores from 0..50, so most of them repeat.
TEST(SsdArgQuickSort, SortsDescendingAndCarriesWholeRecords)
{
    std::mt19937 rng(7);
    for (int n : {0, 1, 2, 3, 17, 400, 4841}) {
        std::vector<HI_S32> r(static_cast<size_t>(n) * SSD_RECORD_WORDS);
        std::uniform_int_distribution<int> score(0, n % 2 ? 50 : 100000); // odd sizes: many equal scores
        for (int i = 0; i < n; ++i) {
            HI_S32* rec = &r[static_cast<size_t>(i) * SSD_RECORD_WORDS];
            rec[SSD_RECORD_SCORE] = score(rng);
            // Words 0-3 and the flag are derived from the score. A sort that moved only the score
            // word, or mixed parts of records, fails the checks below.
            for (int w : {0, 1, 2, 3, SSD_RECORD_FLAG})
                rec[w] = rec[SSD_RECORD_SCORE] * 7 + w; // derived from the score: must travel with it
        }
        // The caller supplies the range stack: SSD_SORT_STACK_RANGES ranges of two words each, low
        // and high.
        std::vector<HI_S32> stack(SSD_SORT_STACK_RANGES * 2);
        ASSERT_EQ(SsdArgQuickSort(r.data(), 0, n - 1, stack.data()), 0);
        for (int i = 0; i < n; ++i) {
            const HI_S32* rec = &r[static_cast<size_t>(i) * SSD_RECORD_WORDS];
            if (i > 0) {
                // SSD_RECORD_SCORE - SSD_RECORD_WORDS reaches the previous record's score, and
                // scores must not increase.
                ASSERT_LE(rec[SSD_RECORD_SCORE], rec[SSD_RECORD_SCORE - SSD_RECORD_WORDS]) << "n " << n;
            }
            ASSERT_EQ(rec[3], rec[SSD_RECORD_SCORE] * 7 + 3);
            ASSERT_EQ(rec[SSD_RECORD_FLAG], rec[SSD_RECORD_SCORE] * 7 + SSD_RECORD_FLAG);
        }
    }
}

// The partition scheme with plain swaps, as a reference for the tie order.
void ReferenceSort(std::vector<HI_S32>& r, int low, int high)
{
    auto score = [&](int i) { return r[i * SSD_RECORD_WORDS + SSD_RECORD_SCORE]; };
    auto swap = [&](int a, int b) {
        for (int w = 0; w < SSD_RECORD_WORDS; ++w)
            std::swap(r[a * SSD_RECORD_WORDS + w], r[b * SSD_RECORD_WORDS + w]);
    };
    // This is an explicit stack of inclusive (low, high) ranges. Each pass takes the first
    // record's score as the pivot. It alternately moves j down past lower scores and i up past
    // higher ones, swapping whole records, so the pivot record ends at i. Records equal to the
    // pivot stop both scans, and that fixes where ties land. Ranges of one record or none are not
    // pushed.
    std::vector<std::pair<int, int>> stack{{low, high}};
    while (!stack.empty()) {
        const auto [lo, hi] = stack.back();
        stack.pop_back();
        int i = lo, j = hi;
        // For an empty range (n = 0, high = -1) no record is read, and the pivot goes unused
        // because the loops do not run.
        const HI_S32 pivot = i <= j ? score(i) : 0;
        while (i < j) {
            while (i < j && score(j) < pivot)
                --j;
            if (i < j)
                swap(i++, j);
            while (i < j && score(i) > pivot)
                ++i;
            if (i < j)
                swap(i, j--);
        }
        if (lo < i - 1)
            stack.push_back({lo, i - 1});
        if (i + 1 < hi)
            stack.push_back({i + 1, hi});
    }
}

TEST(SsdArgQuickSort, EqualScoresKeepThePartitionOrder)
{
    std::mt19937 rng(11);
    for (int n : {2, 5, 64, 1000}) {
        // Scores come from 0..n/8+1. For n = 1000 that is 127 values, about eight records per
        // score.
        std::uniform_int_distribution<int> score(0, n / 8 + 1); // many ties
        std::vector<HI_S32> r(static_cast<size_t>(n) * SSD_RECORD_WORDS);
        for (int i = 0; i < n; ++i) {
            // Word 0 carries the original position, so got == want checks the order of ties as
            // well as the scores.
            r[i * SSD_RECORD_WORDS] = i; // identity of the record
            r[i * SSD_RECORD_WORDS + SSD_RECORD_SCORE] = score(rng);
        }
        std::vector<HI_S32> want = r;
        ReferenceSort(want, 0, n - 1);
        std::vector<HI_S32> got = r, stack(SSD_SORT_STACK_RANGES * 2);
        ASSERT_EQ(SsdArgQuickSort(got.data(), 0, n - 1, stack.data()), 0);
        EXPECT_EQ(got, want) << "n " << n;

        // The (score, index) form used before decoding orders identically.
        std::vector<HI_S32> pairs;
        // The entries are (score, original index), two words each.
        for (int i = 0; i < n; ++i) {
            pairs.push_back(r[i * SSD_RECORD_WORDS + SSD_RECORD_SCORE]);
            pairs.push_back(i);
        }
        ASSERT_EQ(SsdScoreIndexQuickSort(pairs.data(), 0, n - 1, stack.data()), 0);
        // The index word of each pair must follow the same order as word 0 of the reference sort.
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(pairs[2 * i + 1], want[i * SSD_RECORD_WORDS]) << "n " << n << " position " << i;
    }
}

TEST(SsdSizes, FacePipelineConfiguration)
{
    SsdFaceSetup s;
    // 4841 equals the sum of the six layers' cells below: 3600 + 920 + 240 + 60 + 15 + 6.
    EXPECT_EQ(s.param.u32ReserveChannel, 4841u);
    const uint32_t cells[SSD_LAYER_NUM] = {3600, 920, 240, 60, 15, 6};
    int priors_bytes = 0;
    for (HI_U32 k = 0; k < SSD_LAYER_NUM; ++k) {
        EXPECT_EQ(s.param.au32LayerWidth[k] * s.param.au32LayerHeight[k], cells[k]);
        // Summed over the layers, the bytes must equal the offset of
        // aps32PriorBuffer[SSD_LAYER_NUM] checked in StoresBufferAddressesInTheRecord.
        priors_bytes += SsdPriorBufferSize(&s.param, k);
    }
    EXPECT_EQ(priors_bytes, 232368);
    EXPECT_EQ(SsdResultBufferSize(&s.param), 709824);
}

TEST(SsdGetResult, NothingAboveSixHundred)
{
    SsdFaceSetup s;
    for (uint32_t k = 0; k < SsdFaceSetup::kPriors; ++k)
        s.SetScore(k, 600);
    ASSERT_EQ(s.Run(), 0);
    EXPECT_EQ(s.counts[1], 0);
    EXPECT_EQ(s.counts[0], 0);
    // -7 is what the first result slot holds before the run, so reading it back shows that not one
    // entry was written.
    EXPECT_EQ(s.Score(0), -7) << "no entry written";
}

struct BoundaryCase {
    const char* name;
    HI_U32 conf_thresh;
    HI_S32 score;
    int written;
};

void PrintTo(const BoundaryCase& c, std::ostream* os)
{
    *os << c.name;
}

class SsdScoreBoundary : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(SsdScoreBoundary, StrictComparisons)
{
    SsdFaceSetup s;
    s.param.u32ConfThresh = GetParam().conf_thresh;
    // Only this one prior, layer 2 cell (3,3), gets a score here.
    s.SetScore(s.Prior(2, 3, 3), GetParam().score);
    ASSERT_EQ(s.Run(), 0);
    EXPECT_EQ(s.counts[1], GetParam().written);
}

// Candidates are gathered above 600 only, so the configured confidence
// threshold (204) can only bite when it is set above 600.
INSTANTIATE_TEST_SUITE_P(Scores, SsdScoreBoundary,
                         ::testing::Values(BoundaryCase{"GatherAt600", 204, 600, 0},
                                           BoundaryCase{"GatherAt601", 204, 601, 1},
                                           BoundaryCase{"ConfidenceAtThreshold", 1000, 1000, 0},
                                           BoundaryCase{"ConfidenceAboveThreshold", 1000, 1001, 1}),
                         [](const ::testing::TestParamInfo<BoundaryCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(SsdGetResult, ZeroOffsetsDecodeToThePrior)
{
    SsdFaceSetup s;
    // Layer 3: step 32, side 128; layer 0's first cell lies partly outside.
    s.SetScore(s.Prior(3, 2, 1), 3000);
    s.SetScore(s.Prior(0, 0, 0), 2000);
    ASSERT_EQ(s.Run(), 0);
    ASSERT_EQ(s.counts[1], 2);
    EXPECT_EQ(s.Score(0), 3000);
    // Layer 3 cell (2,1) is centred at (2.5 x 32, 1.5 x 32) = (80, 48). Adding ±64 gives 16, -16,
    // 144, 112, so corners are not clipped to the image. Results come in score order, 3000 first.
    EXPECT_EQ(s.Box(0), (std::vector<HI_S32>{16, -16, 144, 112}));
    EXPECT_EQ(s.Score(1), 2000);
    // Layer 0 cell (0,0) is centred at (2, 2) with side 16, giving -6..10.
    EXPECT_EQ(s.Box(1), (std::vector<HI_S32>{-6, -6, 10, 10}));
}

TEST(SsdGetResult, KnownOffsetDecodesToHandComputedBox)
{
    SsdFaceSetup s;
    // Prior of layer 0 cell (10, 5): centre (42, 22), 16 x 16.
    // cx = 409/4096 x 1.0 x 16 + 42 = 43.598; cy = 409/4096 x -0.5 x 16 + 22 = 21.201
    // w = exp(819/4096 x 5) x 16 = 43.482; h = exp(0) x 16 = 16
    const uint32_t k = s.Prior(0, 10, 5);
    s.SetScore(k, 3000);
    // The offsets are in Q12: 1.0, -0.5, 5.0 and 0.
    s.SetOffsets(k, 4096, -2048, 5 * 4096, 0);
    ASSERT_EQ(s.Run(), 0);
    ASSERT_EQ(s.counts[1], 1);
    // Corners are truncated. x1 = 43.598 - 43.482/2 = 21.857 becomes 21, and x2 = 65.339 becomes
    // 65. y1 = 21.201 - 8 = 13.201 becomes 13, and y2 = 29.201 becomes 29.
    EXPECT_EQ(s.Box(0), (std::vector<HI_S32>{21, 13, 65, 29}));
}

TEST(SsdGetResult, ExtremeOffsetsAreClampedAndStillSuppressed)
{
    SsdFaceSetup s;
    // Prior b from layer 5 has the lower score, so it is the one dropped. Suppression here runs on
    // the corners after they are limited to int32.
    const uint32_t a = s.Prior(0, 1, 1), b = s.Prior(5, 1, 1);
    s.SetScore(a, 3000);
    s.SetScore(b, 2000);
    s.SetOffsets(a, 0, 0, INT_MAX, INT_MAX); // exp overflows to infinity
    s.SetOffsets(b, INT_MAX, INT_MIN, INT_MAX, INT_MAX);
    ASSERT_EQ(s.Run(), 0);
    ASSERT_EQ(s.counts[1], 1) << "the two boxes cover each other";
    EXPECT_EQ(s.Box(0), (std::vector<HI_S32>{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}))
        << "corners beyond int32 are limited to it";
}

// Corners are truncated, not clamped to a small range: boxes decoded far out
// keep their places and stay apart.
TEST(SsdGetResult, FarOutBoxesKeepTheirCorners)
{
    SsdFaceSetup s;
    // Layer 5 priors (0, 0) and (1, 0): centres x 64 and 192, 512 wide.
    // cx = 409/4096 x n x 512 + centre: n = 390 gives 20002.75, n = 583 gives 29997.875.
    const uint32_t a = s.Prior(5, 0, 0), b = s.Prior(5, 1, 0);
    s.SetScore(a, 3000);
    s.SetScore(b, 2000);
    // The x offset is 390.0 in Q12. Zero y, w and h offsets keep the prior's 512 side and centre y
    // of 64.
    s.SetOffsets(a, 390 * 4096, 0, 0, 0);
    s.SetOffsets(b, 583 * 4096, 0, 0, 0);
    ASSERT_EQ(s.Run(), 0);
    ASSERT_EQ(s.counts[1], 2) << "30,000 and 20,000 do not overlap";
    // Each corner is the centre ± 256, truncated. For a, 20002.75 - 256 = 19746.75 becomes 19746,
    // and 20258.75 becomes 20258; y 64 ± 256 gives -192..320. For b, 29997.875 gives 29741 and
    // 30253.
    EXPECT_EQ(s.Box(0), (std::vector<HI_S32>{19746, -192, 20258, 320}));
    EXPECT_EQ(s.Box(1), (std::vector<HI_S32>{29741, -192, 30253, 320}));
}

TEST(SsdGetResult, ArbitraryOutputsGiveBoundedResults)
{
    // Every loc and conf word is a random int32, so only invariants are checked. There are at most
    // 150 results (the limit seen in KeepTopKCutsAcrossClasses), scores are above 600 and do not
    // increase, and each box has x1 ≤ x2 and y1 ≤ y2.
    std::mt19937 rng(99);
    std::uniform_int_distribution<HI_S32> any(INT_MIN, INT_MAX);
    for (int round = 0; round < 10; ++round) {
        SsdFaceSetup s;
        for (HI_S32& v : s.loc)
            v = any(rng);
        for (HI_S32& v : s.conf)
            v = any(rng);
        ASSERT_EQ(s.Run(), 0);
        ASSERT_GE(s.counts[1], 0);
        ASSERT_LE(s.counts[1], 150);
        for (int i = 0; i < s.counts[1]; ++i) {
            ASSERT_GT(s.Score(i), 600);
            if (i > 0) {
                ASSERT_LE(s.Score(i), s.Score(i - 1));
            }
            const std::vector<HI_S32> box = s.Box(i);
            ASSERT_LE(box[0], box[2]);
            ASSERT_LE(box[1], box[3]);
        }
    }
}

// Boxes shrunk to about 2 pixels so that neighbouring layer-0 priors no longer
// overlap: every candidate survives suppression.
void ManySmallCandidates(SsdFaceSetup& s, int n)
{
    // 7919 shares no factor with 1000, so for n = 1000 the value k*7919 mod n visits each residue
    // once, giving scores 1000..1999 once each. A width and height offset of -10.0 with layer 0's
    // variance of 819/4096 gives about exp(-2) x 16 ≈ 2.2 pixels, less than the 4-pixel step.
    for (int k = 0; k < n; ++k) {
        s.SetScore(static_cast<uint32_t>(k), 1000 + ((k * 7919) % n)); // distinct, shuffled
        s.SetOffsets(static_cast<uint32_t>(k), 0, 0, -10 * 4096, -10 * 4096);
    }
}

TEST(SsdGetResult, TopKLimitsTheDecodedCandidates)
{
    SsdFaceSetup s;
    s.param.u32KeepTopK = 1000; // keep-top-k out of the way
    ManySmallCandidates(s, 1000);
    ASSERT_EQ(s.Run(), 0);
    // All 1000 candidates survive suppression, yet only 400 come out with keep-top-k at 1000, so a
    // separate limit of 400 applies.
    ASSERT_EQ(s.counts[1], 400);
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(s.Score(i), 1999 - i) << "the 400 best in descending order";
}

TEST(SsdGetResult, KeepTopKCutsAcrossClasses)
{
    SsdFaceSetup s;
    ManySmallCandidates(s, 1000);
    ASSERT_EQ(s.Run(), 0);
    // Without the override, the cut is at 150 across classes, and class 0 receives nothing.
    ASSERT_EQ(s.counts[1], 150);
    EXPECT_EQ(s.counts[0], 0);
    for (int i = 0; i < 150; ++i)
        ASSERT_EQ(s.Score(i), 1999 - i);
    // Each box travels with its score: score 1999 - i belongs to the layer-0
    // prior k with (k x 7919) mod 1000 = 999 - i, centred at cell k.
    for (int i = 0; i < 150; i += 37) {
        int k = 0;
        // This inverts the shuffle by brute force, finding the k whose score is 1999 - i.
        while ((k * 7919) % 1000 != 999 - i)
            ++k;
        const std::vector<HI_S32> box = s.Box(i);
        // The layer-0 grid is 80 cells wide with step 4, so cell k sits at column k % 80 and row k
        // / 80, centred at (col + 0.5) x 4. The tolerance of 1 covers truncation.
        EXPECT_NEAR((box[0] + box[2]) / 2.0, (k % 80 + 0.5) * 4, 1.0) << "entry " << i;
        EXPECT_NEAR((box[1] + box[3]) / 2.0, (k / 80 + 0.5) * 4, 1.0) << "entry " << i;
        EXPECT_LE(box[2] - box[0], 3);
    }
}

TEST(SsdGetResult, StoresBufferAddressesInTheRecord)
{
    SsdFaceSetup s;
    ASSERT_EQ(s.Run(), 0);
    // The prior buffers are carved from s.scratch. Layer 0 starts at the beginning, the entry past
    // the last layer sits at 232368 bytes (the summed SsdPriorBufferSize), and the detection
    // scratch follows 38728 bytes after that.
    EXPECT_EQ(s.param.aps32PriorBuffer[0], s.scratch.data());
    EXPECT_EQ(reinterpret_cast<char*>(s.param.aps32PriorBuffer[SSD_LAYER_NUM]) -
                  reinterpret_cast<char*>(s.scratch.data()),
              232368);
    EXPECT_EQ(reinterpret_cast<char*>(s.param.ps32DetOutScratch) - reinterpret_cast<char*>(s.scratch.data()),
              232368 + 38728);
    EXPECT_EQ(s.param.ps32LocInput, s.loc.data());
    EXPECT_EQ(s.param.ps32ConfInput, s.conf.data());
    // Layer 0's first prior and its variances behind the layer's boxes.
    const HI_S32* p0 = s.param.aps32PriorBuffer[0];
    // Layer 0 stores all 3600 boxes first, four words each, then its variances: 409 for the centre
    // offsets and 819 for width and height, as used in the decode tests above.
    EXPECT_EQ(std::vector<HI_S32>(p0, p0 + 4), (std::vector<HI_S32>{-6, -6, 10, 10}));
    EXPECT_EQ(std::vector<HI_S32>(p0 + 3600 * 4, p0 + 3600 * 4 + 4), (std::vector<HI_S32>{409, 409, 819, 819}));
}

TEST(SsdPriorBox, ClipClampsToTheInput)
{
    // There are 2 x 2 cells at 8 words each: 16 words of boxes, then 16 of variances, so the last
    // four words are the fourth cell's variances.
    std::vector<HI_S32> out(2 * 2 * 8);
    const HI_S32 var[4] = {1, 2, 3, 4};
    SsdPriorBox(2, 2, 20, 10, 16, 1, 0, 0, 0, 1, 0, nullptr, 8, 8, 0.5f, var, out.data());
    // Cell (0,0) is centred at (4,4) and, with side 16, spans -4..12. The low corner is raised to
    // 0 and y is capped at 10. The fourth cell, at words 12..15, is centred at (12,12) and gives
    // 4..20; y is capped at 10 and x is kept at 20.
    EXPECT_EQ(std::vector<HI_S32>(out.begin(), out.begin() + 4), (std::vector<HI_S32>{0, 0, 12, 10}));
    EXPECT_EQ(std::vector<HI_S32>(out.begin() + 12, out.begin() + 16), (std::vector<HI_S32>{4, 4, 20, 10}));
    EXPECT_EQ(std::vector<HI_S32>(out.begin() + 28, out.end()), (std::vector<HI_S32>{1, 2, 3, 4}));
}

} // namespace
