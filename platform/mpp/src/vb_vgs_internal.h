#ifndef VB_VGS_INTERNAL_H
#define VB_VGS_INTERNAL_H

// Shared by vb.cpp and vgs.cpp: the call counters and fault hooks.

#include "vb_vgs_testing.h"

namespace vb_vgs_internal {

// Counts a call of `op`; true when a test made this call fail, with the
// code it chose in *code.
bool Enter(vb_vgs_testing::Op op, int* code);

} // namespace vb_vgs_internal

#endif // VB_VGS_INTERNAL_H
