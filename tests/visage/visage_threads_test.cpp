// Two face detectors driven on two threads at once, as a host with two
// cameras would: the process-wide state they share (the last frame's time
// stamp, the shared models, the accelerator lock) must hold without a race.

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <thread>
#include <vector>

#include "visage_fixture.h"

namespace visage_test {
namespace {

TEST(VisageThreads, TwoDetectorsOnTwoThreads)
{
    constexpr int kDetectors = 2, kFrames = 6;
    std::vector<DetectorPtr> detectors;
    for (int i = 0; i < kDetectors; ++i) {
        detectors.push_back(NewDetector());
        ASSERT_NE(detectors.back(), nullptr);
    }
    // Frames built up front: the frame helper allocates media memory.
    std::vector<std::unique_ptr<YvuFrame>> frames;
    const uint64_t start = FreshPts();
    for (int i = 0; i < kDetectors * kFrames; ++i)
        frames.push_back(std::make_unique<YvuFrame>(960, 540, start + 30000 * uint64_t(i)));

    std::atomic<int> detected{0}, unexpected{0};
    std::vector<std::thread> threads;
    for (int d = 0; d < kDetectors; ++d) {
        threads.emplace_back([&, d] {
            for (int f = 0; f < kFrames; ++f) {
                std::list<FaceResult> faces;
                const int n = Ex(detectors[size_t(d)])->DoDetect(&frames[size_t(f * kDetectors + d)]->frame, 0, faces);
                // A detection finds the 30 faces; a reuse repeats this
                // detector's last detection, which is empty before its first.
                if (n == 30)
                    ++detected;
                else if (n != 0 || !faces.empty())
                    ++unexpected;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GE(detected.load(), kDetectors) << "every detector ran the network at least once";
}

} // namespace
} // namespace visage_test
