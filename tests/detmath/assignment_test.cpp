// Integer matrix and maximum-score assignment.

#include "max_cost_assignment.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds a Matrix from nested rows, taking the column count from the first row, so every row must
// be at least that long; an empty list gives a 0 x 0 matrix.
Matrix<int> Make(const std::vector<std::vector<int>>& rows)
{
    const uint32_t r = static_cast<uint32_t>(rows.size());
    const uint32_t c = r == 0 ? 0 : static_cast<uint32_t>(rows[0].size());
    Matrix<int> m(r, c);
    for (uint32_t i = 0; i < r; ++i)
        for (uint32_t j = 0; j < c; ++j)
            m(i, j) = rows[i][j];
    return m;
}

// Copies the elements back into nested vectors so that EXPECT_EQ can compare whole matrices and
// print both on a mismatch.
std::vector<std::vector<int>> Elements(const Matrix<int>& m)
{
    std::vector<std::vector<int>> out(m.rows(), std::vector<int>(m.columns()));
    for (uint32_t i = 0; i < m.rows(); ++i)
        for (uint32_t j = 0; j < m.columns(); ++j)
            out[i][j] = m(i, j);
    return out;
}

struct AssignCase {
    const char* name;
    std::vector<std::vector<int>> scores; // padded to a square before solving
    // For each row in order, the column it should receive.
    std::vector<int32_t> expected;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const AssignCase& c, std::ostream* os)
{
    *os << c.name;
}

class AssignmentTable : public ::testing::TestWithParam<AssignCase> {};

TEST_P(AssignmentTable, GivesTheDocumentedColumns)
{
    Matrix<int> m = Make(GetParam().scores);
    m.zeroPaddingToSquare();
    // Taken before solving, to show afterwards that max_cost_assignment left its argument as it
    // was.
    const auto before = Elements(m);
    EXPECT_EQ(Util::max_cost_assignment(m), GetParam().expected);
    EXPECT_EQ(Elements(m), before) << "the argument is left unchanged";
}

// Each expected vector is traced by hand: in EqualTotalsTieBreak both permutations total 5 (1+4
// and 2+3) and the solver picks {1,0}; in TwoDetectionsThreeTracks the zero row added by padding
// takes column 2, since 90+70 = 160 beats 60+80 = 140; in NegativeRow {1,0} gives -1+4 = 3 against
// -5+2 = -3.
INSTANTIATE_TEST_SUITE_P(
    Examples, AssignmentTable,
    ::testing::Values(AssignCase{"OneByOne", {{7}}, {0}},
                      AssignCase{"Zeros", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {0, 1, 2}},
                      AssignCase{"AllEqual", {{5, 5}, {5, 5}}, {0, 1}},
                      AssignCase{"EqualTotalsTieBreak", {{1, 2}, {3, 4}}, {1, 0}},
                      AssignCase{"SecondRowWinsColumn", {{60, 0}, {70, 0}}, {1, 0}},
                      AssignCase{"FirstRowPrefersSecond", {{40, 95}, {0, 0}}, {1, 0}},
                      AssignCase{"IdenticalRows", {{30, 20, 10}, {30, 20, 10}, {30, 20, 10}}, {0, 1, 2}},
                      AssignCase{"TwoDetectionsThreeTracks", {{90, 10, 60}, {80, 70, 0}}, {0, 1, 2}},
                      AssignCase{"SharedBestColumn", {{3, 3, 0}, {3, 0, 0}, {0, 0, 0}}, {1, 0, 2}},
                      AssignCase{"NegativeRow", {{-5, -1}, {4, 2}}, {1, 0}}),
    [](const ::testing::TestParamInfo<AssignCase>& info) { return std::string(info.param.name); });

TEST(Assignment, EmptyMatrixGivesEmptyResult)
{
    EXPECT_TRUE(Util::max_cost_assignment(Matrix<int>(0, 0)).empty());
    EXPECT_TRUE(Util::max_cost_assignment(Matrix<int>(0, 3)).empty()) << "no storage: the copy is 0 x 0";
}

// On random small matrices the total equals the best over all permutations,
// and the result is a permutation.
TEST(Assignment, MatchesBruteForceMaximum)
{
    // A fixed seed makes every trial, and any failure message, reproducible.
    std::mt19937 rng(20240613);
    for (int trial = 0; trial < 3000; ++trial) {
        // Sizes cycle 1 to 7, so the brute force below tries at most 7! = 5040 permutations.
        const int n = 1 + trial % 7;
        // Every third trial allows values down to -50; even trials stop at 3, which makes tied
        // totals common. For example, trial 0 draws from -50..3.
        std::uniform_int_distribution<int> value(trial % 3 == 0 ? -50 : 0, trial % 2 ? 100 : 3);
        Matrix<int> m(n, n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                m(i, j) = value(rng);

        const std::vector<int32_t> got = Util::max_cost_assignment(m);
        ASSERT_EQ(got.size(), static_cast<size_t>(n));
        std::vector<int32_t> sorted = got;
        std::sort(sorted.begin(), sorted.end());
        std::vector<int32_t> identity(n);
        std::iota(identity.begin(), identity.end(), 0);
        ASSERT_EQ(sorted, identity) << "not a permutation in trial " << trial;

        int best = INT_MIN;
        std::vector<int> perm(n);
        std::iota(perm.begin(), perm.end(), 0);
        // perm starts sorted, so this do-while with next_permutation visits all n! orders exactly
        // once.
        do {
            int total = 0;
            for (int i = 0; i < n; ++i)
                total += m(i, perm[i]);
            best = std::max(best, total);
        } while (std::next_permutation(perm.begin(), perm.end()));
        // Totals are compared rather than columns, because tied optima allow several correct
        // permutations.
        int total = 0;
        for (int i = 0; i < n; ++i)
            total += m(i, got[i]);
        ASSERT_EQ(total, best) << "trial " << trial << ", n " << n;
    }
}

TEST(Matrix, ZeroPaddingToSquare)
{
    Matrix<int> wide = Make({{1, 2, 3}, {4, 5, 6}});
    wide.zeroPaddingToSquare();
    EXPECT_EQ(Elements(wide), (std::vector<std::vector<int>>{{1, 2, 3}, {4, 5, 6}, {0, 0, 0}}));

    Matrix<int> tall = Make({{7}, {8}, {9}});
    tall.zeroPaddingToSquare();
    EXPECT_EQ(Elements(tall), (std::vector<std::vector<int>>{{7, 0, 0}, {8, 0, 0}, {9, 0, 0}}));

    // With zero rows there is no storage, yet the column count of 4 is kept, so padding yields a 4
    // x 4 block of zeros.
    Matrix<int> empty_rows(0, 4);
    EXPECT_FALSE(empty_rows.hasStorage());
    EXPECT_EQ(empty_rows.columns(), 4u);
    empty_rows.zeroPaddingToSquare();
    EXPECT_EQ(Elements(empty_rows), std::vector<std::vector<int>>(4, std::vector<int>(4, 0)));
}

TEST(Matrix, CopyAndResize)
{
    // Unlike a 0 x 4 matrix, copying a 3 x 0 one drops its rows as well.
    const Matrix<int> without_storage(3, 0);
    const Matrix<int> copy(without_storage);
    EXPECT_EQ(copy.rows(), 0u);
    EXPECT_EQ(copy.columns(), 0u);
    EXPECT_FALSE(copy.hasStorage());

    Matrix<int> m = Make({{1, 2}, {3, 4}});
    Matrix<int> deep(m);
    m(0, 0) = 100;
    EXPECT_EQ(deep(0, 0), 1) << "a copy owns its elements";

    // Resizing keeps the overlapping elements (100 and 3 in column 0) and fills the new row with
    // -1.
    m.resize(3, 1, -1);
    EXPECT_EQ(Elements(m), (std::vector<std::vector<int>>{{100}, {3}, {-1}}));
    Matrix<int> fresh(2, 2);
    EXPECT_EQ(Elements(fresh), (std::vector<std::vector<int>>{{0, 0}, {0, 0}}));

    m.resize(0, 5);
    EXPECT_FALSE(m.hasStorage());
    EXPECT_EQ(m.columns(), 5u);

    Matrix<int> assigned(1, 1);
    assigned = deep;
    EXPECT_EQ(Elements(assigned), (std::vector<std::vector<int>>{{1, 2}, {3, 4}}));
}

using MatrixDeathTest = ::testing::Test;

TEST_F(MatrixDeathTest, ContractChecksStopWithTheirCondition)
{
    Matrix<int> m(2, 3);
    // An index equal to the size is already out of range; the string is a regex that must match
    // the failed check's text.
    EXPECT_DEATH(m(2, 0), "x < m_rows");
    EXPECT_DEATH(m(0, 3), "y < m_columns");
    Matrix<int> bare(0, 2);
    EXPECT_DEATH(bare.clear(), "m_matrix != nullptr");
}

} // namespace
