#ifndef SYS_VB_INTERNAL_H
#define SYS_VB_INTERNAL_H

// The start and stop of the media system depend on the video buffers'
// state and the other way round; vb.cpp keeps both under one lock.

#include "hi_type.h"

namespace sys_vb_internal {

// HI_MPI_SYS_Init and HI_MPI_SYS_Exit.
HI_S32 StartSystem();
HI_S32 StopSystem();

// Whether [virt, virt + bytes) of this process lies inside one live
// media-memory mapping, where it shows the media memory at phys.
bool MapsMediaMemory(HI_U64 virt, HI_U64 phys, HI_U64 bytes);

} // namespace sys_vb_internal

#endif // SYS_VB_INTERNAL_H
