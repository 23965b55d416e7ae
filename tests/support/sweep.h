// Under an instruction-set emulator (the cross build's tests, for which CTest
// sets ZV_TEST_EMULATED=1) the heavy tests take a sample of their work: a
// network forward costs many times more there, and the sample still runs
// every code path. Native builds, sanitizers included, take all of it.
//
// Allocation sweeps fail each allocation of a piece of work in turn; under
// the emulator they take every fifth allocation and the last one.
#ifndef ZV_TESTS_SWEEP_H
#define ZV_TESTS_SWEEP_H

#include <cstddef>
#include <cstdlib>

namespace zv_testing {

inline bool Emulated()
{
    const char* emulated = std::getenv("ZV_TEST_EMULATED");
    return emulated != nullptr && emulated[0] == '1';
}

inline unsigned SweepStep() { return Emulated() ? 5u : 1u; }

// Whether allocation n of 1..count is failed in this run's sweep.
inline bool InSweep(unsigned n, unsigned count)
{
    return n == count || (n - 1) % SweepStep() == 0;
}

// Whether case i (from 0) of a table runs: every one natively, every
// `step`-th under the emulator, the first among them.
inline bool InSample(size_t i, size_t step) { return !Emulated() || i % step == 0; }

} // namespace zv_testing

#endif
