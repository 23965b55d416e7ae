// Arbitrary bytes as the delta file of a real model: the patched load must
// refuse or load without writing outside the model buffer or reading outside
// the data block, and leave nothing allocated when it refuses.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "mpi_nnie.h"
#include "mpp_testing.h"
#include "nnie_model.h"
#include "nnie_models.h"

namespace {

std::string g_model;

void WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        std::abort();
    if (size != 0 && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The load reports on standard output; keep the fuzzer's own output readable.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    const char* dir = std::getenv("NNIE_FUZZ_DIR");
    g_model = std::string(dir ? dir : "/tmp") + "/nnie_delta_fuzz." + std::to_string(getpid()) + ".wk";
    const nnie_test::Bytes image =
        wkbuilder::BuildModelImage(nnie_test::ConvSegmentsModel(2, 6, 4));
    WriteFile(g_model, image.data(), image.size());
    std::atexit([] {
        std::remove(g_model.c_str());
        std::remove((g_model + ".delta").c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    WriteFile(g_model + ".delta", data, size);
    const size_t before = mpp_testing::LiveBlockCount();
    ZYL_NNIE_MODEL_S model{};
    std::string path = g_model;
    if (zyl_load_NNIE_MODEL(&path[0], &model, SVP_NNIE_ID_0, SVP_SAMPLE_WK_DETECT_NET_CNN, 1) == 0) {
        HI_MPI_SVP_NNIE_UnloadModel(&model.stModel);
        SvpSampleMemRelease(&model.stModelBuf);
    } else {
        static const ZYL_NNIE_MODEL_S zero{};
        if (std::memcmp(&model, &zero, sizeof model) != 0)
            std::abort(); // a refused load leaves the record zero
    }
    if (mpp_testing::LiveBlockCount() != before)
        std::abort(); // nothing stays allocated
    return 0;
}
