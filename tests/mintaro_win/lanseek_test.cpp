// The search stand-in against a simulated camera on the loopback address.
#include "lanseek_search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_camera.h"

namespace {

// One callback call, copied into strings so it outlives the pointers the search passed.
struct Event {
    std::string mac;
    int event;
    std::string xml;
};

class Recorder {
public:
    // Runs on the search's thread; user is the Recorder given to LANSEEK_SEARCH_Initial. The event
    // is appended under the lock before waking WaitFor.
    static void Callback(const char* mac, int event, const char* xml, void* user) {
        auto* self = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> guard(self->lock_);
        self->events_.push_back(Event{mac, event, xml});
        self->changed_.notify_all();
    }
    // Waits until count events have arrived; returns them.
    std::vector<Event> WaitFor(size_t count, int ms = 3000) {
        std::unique_lock<std::mutex> guard(lock_);
        // After the time-out it still returns whatever arrived, even fewer than count, so callers
        // check the size. WaitFor(0) returns at once and so serves as a snapshot.
        changed_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return events_.size() >= count; });
        return events_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

class LanseekTest : public ::testing::Test {
protected:
    // Points the search at the responder's loopback socket and sets its round to 100 ms. This must
    // happen before a test calls LANSEEK_SEARCH_Initial.
    void SetUp() override {
        setenv("LANSEEK_SEARCH_TARGET", responder.target().c_str(), 1);
        setenv("LANSEEK_SEARCH_INTERVAL_MS", "100", 1);
    }
    // Quit runs even when a test stopped midway, so no search thread keeps calling into the
    // recorder and responder after they are destroyed.
    void TearDown() override {
        LANSEEK_SEARCH_Quit();
        unsetenv("LANSEEK_SEARCH_TARGET");
        unsetenv("LANSEEK_SEARCH_INTERVAL_MS");
    }
    SimSearchResponder responder;
    Recorder recorder;
};

}  // namespace

TEST_F(LanseekTest, ReportsSeenChangedAndGone) {
    responder.Add("00:11:22:33:44:55", "<multicastSearchResult>1</multicastSearchResult>");
    ASSERT_TRUE(LANSEEK_SEARCH_Initial(Recorder::Callback, &recorder, 32));
    ASSERT_TRUE(LANSEEK_SEARCH_StartAuto(1));

    auto events = recorder.WaitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].mac, "00:11:22:33:44:55");
    EXPECT_EQ(events[0].event, 1);
    EXPECT_EQ(events[0].xml, "<multicastSearchResult>1</multicastSearchResult>");

    // The same document again is no news; a changed one is event 3.
    const int queries = responder.queries();
    while (responder.queries() < queries + 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The two extra queries prove the unchanged document was answered again without a new event.
    // Only the updated one must give event 3.
    responder.Update("00:11:22:33:44:55", "<multicastSearchResult>2</multicastSearchResult>");
    events = recorder.WaitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event, 3);

    // The responder answers a removed device once with "2" and then drops it; the search must
    // report that as event 2.
    responder.Remove("00:11:22:33:44:55");
    events = recorder.WaitFor(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].event, 2);
}

TEST_F(LanseekTest, ReportsADeviceThatFallsSilentAsGone) {
    responder.Add("aa", "<x/>");
    ASSERT_TRUE(LANSEEK_SEARCH_Initial(Recorder::Callback, &recorder, 32));
    ASSERT_TRUE(LANSEEK_SEARCH_StartAuto(1));
    ASSERT_EQ(recorder.WaitFor(1).size(), 1u);
    // Taken just before Silence, so the gone report can be timed from the moment answers stop.
    const auto silent = std::chrono::steady_clock::now();
    // Silence drops the device without a leaving answer. Only missed rounds can mark it gone, and
    // the event must still carry the last document it sent.
    responder.Silence("aa");
    auto events = recorder.WaitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].mac, "aa");
    EXPECT_EQ(events[1].event, 2);
    EXPECT_EQ(events[1].xml, "<x/>");
    // Not before it has missed its rounds of 100 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - silent, std::chrono::milliseconds(250));
}

TEST_F(LanseekTest, RefusesBadUseAndStopsCallingBackAfterQuit) {
    EXPECT_FALSE(LANSEEK_SEARCH_StartAuto(1));  // before Initial
    EXPECT_FALSE(LANSEEK_SEARCH_Initial(nullptr, nullptr, 32));
    // A table of one device: the second device the responder announces must never be reported.
    ASSERT_TRUE(LANSEEK_SEARCH_Initial(Recorder::Callback, &recorder, 1));
    EXPECT_FALSE(LANSEEK_SEARCH_Initial(Recorder::Callback, &recorder, 32));  // twice
    responder.Add("first", "<a/>");
    responder.Add("second", "<b/>");  // beyond the table of one device
    ASSERT_TRUE(LANSEEK_SEARCH_StartAuto(1));
    EXPECT_FALSE(LANSEEK_SEARCH_StartAuto(1));  // already running
    ASSERT_EQ(recorder.WaitFor(1).size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // several rounds: still one device
    EXPECT_EQ(recorder.WaitFor(0).size(), 1u);
    // After Quit, even a changed document must bring no further callback.
    LANSEEK_SEARCH_Quit();
    const size_t before = recorder.WaitFor(0).size();
    responder.Update("first", "<changed/>");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(recorder.WaitFor(0).size(), before);

    // Initial right after Quit succeeds again, and with an unusable target it still succeeds;
    // StartAuto is where that target must fail.
    setenv("LANSEEK_SEARCH_TARGET", "not-an-address:1", 1);
    ASSERT_TRUE(LANSEEK_SEARCH_Initial(Recorder::Callback, &recorder, 32));
    EXPECT_FALSE(LANSEEK_SEARCH_StartAuto(1));
}
