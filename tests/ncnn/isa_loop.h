// Runs a test body once per instruction set of the ncnn subset's fast paths.
#ifndef ZV_TESTS_NCNN_ISA_LOOP_H
#define ZV_TESTS_NCNN_ISA_LOOP_H

#include "kernels.h"

#include <gtest/gtest.h>

namespace ncnn_test {

// Runs the body once per instruction set this machine has, then restores the choice.
template <typename Fn>
void for_each_isa(Fn&& body)
{
    namespace k = ncnn::kernel;
    const k::Isa saved = k::active_isa();
    for (k::Isa isa : k::available_isas()) {
        ASSERT_TRUE(k::set_isa(isa));
        SCOPED_TRACE(isa == k::Isa::kAvx512 ? "avx512"
                     : isa == k::Isa::kAvx2 ? "avx2"
                     : isa == k::Isa::kNeon ? "neon"
                                            : "generic");
        body();
    }
    k::set_isa(saved);
}

} // namespace ncnn_test

#endif
