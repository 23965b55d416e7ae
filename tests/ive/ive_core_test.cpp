// The engine core: handles, the query, and the test hooks other suites rely on.

#include "ive_fixture.h"
#include "mpi_ive.h"

#include <ostream>
#include <string>
#include <vector>

namespace {

// Adds RunTask to IveTest so a test gets a real task handle from one call without building its own
// images.
class IveCoreTest : public IveTest {
protected:
    // One small resize, the cheapest way to get a real task.
    HI_S32 RunTask(IVE_HANDLE* handle)
    {
        // All three buffers are freed when RunTask returns, yet callers go on to query the handle
        // and expect success, so queries must not depend on them.
        MmzImage src(IVE_IMAGE_TYPE_U8C1, 4, 4, 16);
        MmzImage dst(IVE_IMAGE_TYPE_U8C1, 2, 2, 16);
        MmzMem work(IVE_RESIZE_CTRL_MEM_PER_IMAGE);
        // A count of 1 matches the single image pair and the work block sized for one image; the
        // resize refusal cases expect a count of 2 with such a block to be refused.
        IVE_RESIZE_CTRL_S ctrl{IVE_RESIZE_MODE_LINEAR, work.mem, 1};
        return HI_MPI_IVE_Resize(handle, &src.img, &dst.img, &ctrl, HI_TRUE);
    }
};

TEST_F(IveCoreTest, QueryReportsFinishedTask)
{
    IVE_HANDLE first = -1, second = -1;
    ASSERT_EQ(RunTask(&first), HI_SUCCESS);
    ASSERT_EQ(RunTask(&second), HI_SUCCESS);
    EXPECT_NE(first, second);
    // Both the blocking and the non-blocking query must report the task finished, so a completed
    // task needs no wait either way.
    for (HI_BOOL block : {HI_TRUE, HI_FALSE}) {
        HI_BOOL finished = HI_FALSE;
        EXPECT_EQ(HI_MPI_IVE_Query(second, &finished, block), HI_SUCCESS);
        EXPECT_EQ(finished, HI_TRUE);
    }
    EXPECT_EQ(ive_testing::TaskCount(), 2u);
}

TEST_F(IveCoreTest, QueryRefusesBadArguments)
{
    IVE_HANDLE handle = -1;
    ASSERT_EQ(RunTask(&handle), HI_SUCCESS);
    HI_BOOL finished = HI_FALSE;
    EXPECT_EQ(HI_MPI_IVE_Query(handle, nullptr, HI_TRUE), HI_ERR_IVE_NULL_PTR);
    EXPECT_EQ(HI_MPI_IVE_Query(-1, &finished, HI_TRUE), HI_ERR_IVE_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_IVE_Query(handle + 1, &finished, HI_TRUE), HI_ERR_IVE_ILLEGAL_PARAM) << "never handed out";
}

TEST_F(IveCoreTest, NotFinishedHookAnswersTimeoutThenFinishes)
{
    EXPECT_EQ(HI_ERR_IVE_QUERY_TIMEOUT, static_cast<HI_S32>(0xA01D8041u));
    IVE_HANDLE handle = -1;
    ASSERT_EQ(RunTask(&handle), HI_SUCCESS);
    // QueryNotFinished(3) makes the next three queries, of either kind, see an unfinished task;
    // the fourth finds it done.
    ive_testing::QueryNotFinished(3);
    // Starting at HI_TRUE shows that a timed-out query writes HI_FALSE rather than leaving the
    // flag alone.
    HI_BOOL finished = HI_TRUE;
    EXPECT_EQ(HI_MPI_IVE_Query(handle, &finished, HI_TRUE), HI_ERR_IVE_QUERY_TIMEOUT);
    EXPECT_EQ(finished, HI_FALSE);
    finished = HI_TRUE;
    // This non-blocking query uses up the second of the three unfinished answers, which is why
    // only one more timeout follows.
    EXPECT_EQ(HI_MPI_IVE_Query(handle, &finished, HI_FALSE), HI_SUCCESS) << "a non-blocking query does not time out";
    EXPECT_EQ(finished, HI_FALSE);
    EXPECT_EQ(HI_MPI_IVE_Query(handle, &finished, HI_TRUE), HI_ERR_IVE_QUERY_TIMEOUT);
    EXPECT_EQ(HI_MPI_IVE_Query(handle, &finished, HI_TRUE), HI_SUCCESS);
    EXPECT_EQ(finished, HI_TRUE);
    EXPECT_EQ(ive_testing::CallCount("Query"), 4u);
}

// A scripted sequence of calls; `fails_at` is the index of the call that must
// return the injected code, -1 for none.
struct FaultCase {
    const char* name;
    // Which matching call fails, counted from 1 after FailNthCall; 0 arms nothing, as the Cleared
    // case expects.
    unsigned n;
    // Operation name the hook counts, as CallCount names it; an empty string counts calls of every
    // operation.
    std::string op;
    std::vector<std::string> calls; // "Resize" or "Query"
    int fails_at;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class IveFaultTest : public IveCoreTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(IveFaultTest, InjectedFaultHitsExactlyTheNamedCall)
{
    const FaultCase& c = GetParam();
    constexpr HI_S32 kCode = HI_ERR_IVE_SYS_TIMEOUT;
    IVE_HANDLE handle = -1;
    ASSERT_EQ(RunTask(&handle), HI_SUCCESS); // a valid handle for the queries
    // Reset comes after the setup task so its Resize does not count toward n; the queries below
    // still expect that handle to be accepted.
    ive_testing::Reset();
    ive_testing::FailNthCall(c.n, kCode, c.op);
    for (size_t i = 0; i < c.calls.size(); ++i) {
        HI_S32 ret;
        if (c.calls[i] == "Resize") {
            IVE_HANDLE h = -1;
            ret = RunTask(&h);
        } else {
            HI_BOOL finished = HI_FALSE;
            ret = HI_MPI_IVE_Query(handle, &finished, HI_TRUE);
        }
        // Only the call at fails_at may return the injected code, so a hook that fires twice or
        // counts the wrong operation fails here.
        EXPECT_EQ(ret, static_cast<int>(i) == c.fails_at ? kCode : HI_SUCCESS) << "call " << i;
    }
}

// In SecondOfAnyOp the empty name counts every call: call 0 is the Resize, and call 1, the Query,
// is the second and fails.
INSTANTIATE_TEST_SUITE_P(
    Hooks, IveFaultTest,
    ::testing::Values(FaultCase{"SecondResize", 2, "Resize", {"Resize", "Query", "Resize", "Resize"}, 2},
                      FaultCase{"SecondOfAnyOp", 2, "", {"Resize", "Query", "Resize"}, 1},
                      FaultCase{"FirstQuery", 1, "Query", {"Resize", "Resize", "Query", "Query"}, 2},
                      FaultCase{"OtherOpNeverHit", 1, "CSC", {"Resize", "Query"}, -1},
                      FaultCase{"Cleared", 0, "", {"Resize", "Query"}, -1}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(IveCoreTest, FailedCallWritesNothingAndHandsOutNoTask)
{
    MmzImage src(IVE_IMAGE_TYPE_U8C1, 8, 8, 16);
    MmzImage dst(IVE_IMAGE_TYPE_U8C1, 4, 4, 16);
    MmzMem work(IVE_RESIZE_CTRL_MEM_PER_IMAGE);
    src.Fill(200);
    dst.Fill(7);
    IVE_RESIZE_CTRL_S ctrl{IVE_RESIZE_MODE_LINEAR, work.mem, 1};
    ive_testing::FailNthCall(1, HI_ERR_IVE_NOT_SUPPORT, "Resize");
    IVE_HANDLE handle = 12345;
    EXPECT_EQ(HI_MPI_IVE_Resize(&handle, &src.img, &dst.img, &ctrl, HI_TRUE), HI_ERR_IVE_NOT_SUPPORT);
    EXPECT_EQ(handle, 12345);
    // (3, 3) is the last pixel of the 4x4 destination and must still hold the fill of 7.
    EXPECT_EQ(dst.at(0, 3, 3), 7);
    EXPECT_EQ(ive_testing::TaskCount(), 0u);
    EXPECT_EQ(HI_MPI_IVE_Resize(&handle, &src.img, &dst.img, &ctrl, HI_TRUE), HI_SUCCESS);
    // A constant source of 200 resizes to 200 everywhere, so this pixel proves the retry wrote the
    // image.
    EXPECT_EQ(dst.at(0, 3, 3), 200);
}

TEST_F(IveCoreTest, CountsCallsPerOperation)
{
    IVE_HANDLE handle = -1;
    ASSERT_EQ(RunTask(&handle), HI_SUCCESS);
    HI_BOOL finished;
    HI_MPI_IVE_Query(handle, &finished, HI_TRUE);
    HI_MPI_IVE_Query(handle, nullptr, HI_TRUE); // refused calls count too
    EXPECT_EQ(ive_testing::CallCount("Resize"), 1u);
    EXPECT_EQ(ive_testing::CallCount("Query"), 2u);
    EXPECT_EQ(ive_testing::CallCount("CSC"), 0u);
    // Without a name CallCount totals every operation: 1 Resize plus 2 Query calls gives 3.
    EXPECT_EQ(ive_testing::CallCount(), 3u);
    ive_testing::Reset();
    EXPECT_EQ(ive_testing::CallCount(), 0u);
}

} // namespace
