// Which fast path this processor runs, probed once.

#include "zylnnie_kernels.h"

namespace zylnnie {

SimdLevel BestSimdLevel()
{
#ifdef ZYLNNIE_X86
    // The probe runs once, on first call, because the static local is initialised only once.
    // AVX-512 needs all three of BW, VL and VBMI; otherwise AVX2 is chosen, and SSE2 is the x86
    // baseline.
    static const SimdLevel best = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                                              __builtin_cpu_supports("avx512vbmi")
                                      ? SimdLevel::kAvx512
                                  : __builtin_cpu_supports("avx2") ? SimdLevel::kAvx2
                                                                   : SimdLevel::kSse2;
    return best;
#elif defined(ZYLNNIE_NEON)
    return SimdLevel::kNeon;
#else
    return SimdLevel::kPortable;
#endif
}

} // namespace zylnnie
