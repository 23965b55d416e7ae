// Four channels on four threads, as a host with four cameras drives them:
// set-ups, frame cycles, orientation switches and releases of different
// channels overlap. Built for the thread checker, so kept small.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mpp_testing.h"
#include "nnie_objdetector.h"
#include "nnie_testing.h"
#include "objdet_models.h"
#include "vb_pools.h"
#include "visage_models.h"

namespace {

using objdet_models::Entry;
using visage_models::YvuFrame;

// Landscape frames show a person, portrait frames a bicycle.
const Entry kPerson = {1, 0, 23, 13, 0.5f, 0.5f, 0, 0, 0.75f, 1, 0, 0};
const Entry kBike = {1, 1, 10, 30, 0.5f, 0.5f, 0, 0, 0.75f, 0, 1, 0};

// What one channel saw on its forward calls.
struct ChannelLog {
    int init = -1;
    int failed_calls = 0;
    int forwards = 0;
    int wrong_objects = 0; // a forward whose objects do not match its frame's orientation
};

// A channel of `frames` calls; from call `turn_at` on its frames have the
// other orientation.
void RunChannel(const std::string& dir, bool portrait, int turn_at, int frames, ChannelLog* log)
{
    YvuFrame wide(320, 180, 0), tall(180, 320, 0);
    IObjDetector* d = Create(static_cast<IObjDetector::DetectorMode>(0x80020001u));
    log->init = d->Init(nullptr, nullptr, dir.c_str(), portrait ? 180 : 320, portrait ? 320 : 180);
    for (int call = 0; call < frames && log->init == 0; ++call) {
        const bool tall_frame = (call >= turn_at) != portrait;
        ImageResult r;
        if (d->DoDetect((tall_frame ? tall : wide).frame, r) != 0) {
            ++log->failed_calls;
            continue;
        }
        // Every second call of a cycle of two runs the network on the frame
        // the call before prepared; the turn itself comes on a preparing call.
        if (call % 2 == 1) {
            ++log->forwards;
            const bool right = tall_frame ? r.bikes.size() == 1 && r.persons.empty()
                                          : r.persons.size() == 1 && r.bikes.empty();
            if (!right)
                ++log->wrong_objects;
        }
    }
    Destroy(d);
}

TEST(DetectorThreads, FourChannelsOfBothOrientationsOnFourThreads)
{
    char tmpl[] = "/tmp/objdet_threads.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(objdet_models::WriteModelDir(dir, {kPerson}, {kBike}), "");
    vb_test::CommonPools pools;
    ASSERT_EQ(pools.Start({{736 * 736 * 3 / 2, 8}}), HI_SUCCESS);
    const size_t models = nnie_testing::LoadedModelCount();

    constexpr int kFrames = 12;
    const struct {
        bool portrait;
        int turn_at;
    } channels[4] = {{false, kFrames}, {true, kFrames}, {false, 4}, {true, 8}};
    std::array<ChannelLog, 4> logs;
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(RunChannel, dir, channels[i].portrait, channels[i].turn_at, kFrames, &logs[i]);
    for (std::thread& t : threads)
        t.join();
    testing::internal::GetCapturedStdout();

    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(logs[i].init, 0);
        EXPECT_EQ(logs[i].failed_calls, 0);
        EXPECT_EQ(logs[i].forwards, kFrames / 2);
        EXPECT_EQ(logs[i].wrong_objects, 0);
    }
    EXPECT_EQ(NNIE_ObjDetector::active_channel_num, 0);
    EXPECT_EQ(NNIE_ObjDetector::pNNIE_MODEL_DETECT[0], nullptr);
    EXPECT_EQ(NNIE_ObjDetector::pNNIE_MODEL_DETECT[1], nullptr);
    EXPECT_EQ(nnie_testing::LoadedModelCount(), models);
    EXPECT_EQ(pools.Stop(), HI_SUCCESS);
    EXPECT_EQ(mpp_testing::BadFreeCount(), 0u);
    std::filesystem::remove_all(dir);
}

} // namespace
