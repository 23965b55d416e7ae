#ifndef IVE_TESTING_H
#define IVE_TESTING_H

// Test hooks of the image-engine stand-in: call counters and injected faults.
// Not part of the platform's interface; the camera libraries never call these.
// Operations are named without the HI_MPI_IVE_ prefix ("Resize", "Query", "CSC").

#include <string>

namespace ive_testing {

// The next `times` queries answer "not finished": a blocking query returns
// HI_ERR_IVE_QUERY_TIMEOUT, a non-blocking one 0 with *pbFinish = HI_FALSE.
// 0 clears.
void QueryNotFinished(unsigned times);

// The n-th call from now (1 = the next) of operation `op`, or of any IVE
// operation when `op` is empty, fails with `code` before touching its
// arguments. Several faults may be pending at once.
void FailNthCall(unsigned n, int code, const std::string& op = std::string());

// Calls of `op` since the last Reset(), failed ones included; an empty `op`
// counts every operation.
unsigned CallCount(const std::string& op = std::string());

// Tasks handed out since the last Reset() (calls that returned a handle).
unsigned TaskCount();

// Clears counters, pending faults and pending "not finished" answers.
void Reset();

} // namespace ive_testing

#endif // IVE_TESTING_H
