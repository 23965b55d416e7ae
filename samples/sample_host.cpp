// The sample host: drives libVisage.so, libLikeness.so and libWatchpost.so
// the way a camera's host application does, on the bundled photographs and a
// synthetic street video, and writes pictures of what they found.

#include <cstdio>
#include <cstring>
#include <string>

#include "mpi_sys.h"
#include "mpi_vb.h"
#include "mpp_testing.h"
#include "sample.h"
#include "zylnnie.h"

namespace {

// The media platform as a camera host sets it up before any library runs:
// common video-buffer pools for the frames and for the scaling blocks the
// object detector and the analytics engine take, then the system.
bool StartPlatform()
{
    HI_MPI_SYS_Exit(); // a previous run of the host may have left it started
    HI_MPI_VB_Exit();
    VB_CONFIG_S config{};
    config.u32MaxPoolCnt = 16;
    const struct {
        HI_U64 size;
        HI_U32 count;
    } pools[] = {
        {1920 * 1088 * 3 / 2, 4}, // full-size frames
        {960 * 544 * 3 / 2, 2},   // half-size frames
        {704 * 576 * 3 / 2, 4},   // the street video
        {736 * 416 * 3 / 2, 2},   // the object detector's network input
        {352 * 288 * 3 / 2, 2},   // the analytics engine's picture
    };
    for (size_t i = 0; i < sizeof pools / sizeof pools[0]; ++i) {
        config.astCommPool[i].u64BlkSize = pools[i].size;
        config.astCommPool[i].u32BlkCnt = pools[i].count;
    }
    HI_S32 rc = HI_MPI_VB_SetConfig(&config);
    if (rc == HI_SUCCESS)
        rc = HI_MPI_VB_Init();
    if (rc == HI_SUCCESS)
        rc = HI_MPI_SYS_Init();
    if (rc != HI_SUCCESS) {
        std::fprintf(stderr, "sample: media platform set-up failed: %#x\n", unsigned(rc));
        HI_MPI_VB_Exit();
        return false;
    }
    return true;
}

bool StopPlatform()
{
    const HI_S32 sys = HI_MPI_SYS_Exit();
    const HI_S32 vb = HI_MPI_VB_Exit();
    if (sys != HI_SUCCESS || vb != HI_SUCCESS)
        std::fprintf(stderr, "sample: media platform stop: system %#x, video buffers %#x\n", unsigned(sys),
                     unsigned(vb));
    return sys == HI_SUCCESS && vb == HI_SUCCESS;
}

} // namespace

int main(int argc, char** argv)
{
    sample::Paths paths{"samples/data", "out"};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--data") == 0)
            paths.data = argv[i + 1];
        else if (std::strcmp(argv[i], "--out") == 0)
            paths.out = argv[i + 1];
    }
    print_zylnnie_version();
    std::printf("sample data: %s, output: %s\n", paths.data.c_str(), paths.out.c_str());
    if (!sample::MakeDir(paths.out) || !StartPlatform())
        return 1;

    sample::Summary summary;
    std::printf("\n== Visage and Likeness ==\n");
    bool ok = sample::RunFaces(paths, summary);
    std::printf("\n== Watchpost: object detector ==\n");
    ok = sample::RunObjects(paths, summary) && ok;
    std::printf("\n== Watchpost: video analytics ==\n");
    ok = sample::RunAnalytics(paths, summary) && ok;
    ok = StopPlatform() && ok;

    std::printf("\n== summary ==\n");
    std::printf("faces: %d in pictures, %d in video frames\n", summary.picture_faces, summary.frame_faces);
    std::printf("features: %d (%s), Compare scores: %d\n", summary.features, summary.feature_network.c_str(),
                summary.scores);
    std::printf("object detector results: %d, analytics events: %d\n", summary.objects, summary.events);
    // Likeness keeps the models of its first Init in process-wide holders
    // until the process ends; everything else must have come back.
    size_t left = 0, kept = 0;
    for (const mpp_testing::MmzBlock& b : mpp_testing::LiveBlocks()) {
        if (b.name.rfind(paths.out + "/likeness_models/", 0) == 0)
            ++kept;
        else
            ++left;
    }
    std::printf("media memory left: %zu (and the %zu model blocks Likeness keeps until the process ends)\n", left,
                kept);
    if (left != 0)
        std::printf("%s", mpp_testing::LeakReport().c_str());
    return ok && left == 0 ? 0 : 1;
}
