// Allocation sweeps fail each allocation of a piece of work in turn. Under an
// instruction-set emulator (the cross build's tests) a sweep of a whole
// detector costs minutes, so there it takes every fifth allocation and the
// last one; native builds, sanitizers included, take every one.
#ifndef ZV_TESTS_SWEEP_H
#define ZV_TESTS_SWEEP_H

#include <cstdlib>

namespace zv_testing {

inline unsigned SweepStep()
{
    const char* emulated = std::getenv("ZV_TEST_EMULATED");
    return emulated != nullptr && emulated[0] == '1' ? 5u : 1u;
}

// Whether allocation n of 1..count is failed in this run's sweep.
inline bool InSweep(unsigned n, unsigned count)
{
    return n == count || (n - 1) % SweepStep() == 0;
}

} // namespace zv_testing

#endif
