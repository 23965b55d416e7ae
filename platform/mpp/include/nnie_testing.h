#ifndef NNIE_TESTING_H
#define NNIE_TESTING_H

// Test hooks of the accelerator stand-in: forward counters and injected
// faults. Not part of the platform's interface; the camera libraries never
// call these.

#include <cstddef>
#include <cstdint>

#include "hi_nnie.h"

namespace nnie_testing {

// Forwards that ran on the loaded model `model` names (0 when it is not loaded).
uint64_t ForwardCount(const SVP_NNIE_MODEL_S* model);
// Forwards that ran on any model since the process started.
uint64_t TotalForwardCount();
// Models currently loaded.
size_t LoadedModelCount();
// The next k queries answer HI_ERR_SVP_NNIE_QUERY_TIMEOUT (task not finished).
void QueryNotFinished(unsigned k);
// The n-th forward from now (1 = the next one) fails with `code` before it
// runs; n = 0 clears.
void FailNthForward(unsigned n, int code);
// Clears the pending faults; loaded models and counters stay.
void ResetNnieFaults();

} // namespace nnie_testing

#endif // NNIE_TESTING_H
