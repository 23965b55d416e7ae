#ifndef VB_POOLS_H
#define VB_POOLS_H

// Common video-buffer pools set up the way a camera host does it (video
// buffers configured and initialised, then the system started), stopped and
// destroyed again at the end of the scope.

#include "hi_comm_vb.h"
#include "mpi_sys.h"
#include "mpi_vb.h"

#include <initializer_list>
#include <utility>

namespace vb_test {

class CommonPools {
public:
    CommonPools() = default;
    ~CommonPools() { Stop(); }
    CommonPools(const CommonPools&) = delete;
    CommonPools& operator=(const CommonPools&) = delete;

    // One common pool per {block size, block count}; HI_SUCCESS or the code
    // of the first call that failed.
    HI_S32 Start(std::initializer_list<std::pair<HI_U64, HI_U32>> pools)
    {
        VB_CONFIG_S config{};
        config.u32MaxPoolCnt = 64;
        HI_U32 n = 0;
        for (const auto& [size, count] : pools) {
            config.astCommPool[n].u64BlkSize = size;
            config.astCommPool[n].u32BlkCnt = count;
            ++n;
        }
        HI_S32 ret = HI_MPI_VB_SetConfig(&config);
        if (ret == HI_SUCCESS)
            ret = HI_MPI_VB_Init();
        if (ret == HI_SUCCESS)
            ret = HI_MPI_SYS_Init();
        return ret;
    }
    // The system stopped, then the pools destroyed: HI_MPI_VB_Exit's code.
    HI_S32 Stop()
    {
        HI_MPI_SYS_Exit();
        return HI_MPI_VB_Exit();
    }
};

} // namespace vb_test

#endif // VB_POOLS_H
