#ifndef VB_VGS_TESTING_H
#define VB_VGS_TESTING_H

// Test hooks of the video buffer and scaling stand-ins. Not part of the
// platform's interface; the camera libraries never call these.

#include <cstddef>

namespace vb_vgs_testing {

enum class Op { GetBlock, ReleaseBlock, PhysAddr2Handle, BeginJob, AddScaleTask, EndJob, CancelJob };

// The n-th call of `op` from now (1 = the next) fails with `code`; n = 0 clears.
// GetBlock and PhysAddr2Handle fail with their invalid handle, whatever `code`.
void FailNth(Op op, unsigned n, int code);
// Calls of `op` since the last Reset().
size_t CallCount(Op op);
// Clears faults and counters; pools and blocks stay.
void Reset();
// Forgets the stored common-pool configuration, as after a reboot; refused
// (false) while video buffers are initialised.
bool ForgetConfig();

// Blocks taken and not released, over every pool.
size_t TakenBlockCount();
// Jobs begun and neither ended nor cancelled.
size_t OpenJobCount();

} // namespace vb_vgs_testing

#endif // VB_VGS_TESTING_H
