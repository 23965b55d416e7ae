// The whole road natively: the search stand-in finds two simulated cameras,
// their rows appear, a package is loaded, Set pushes to both over real push
// threads, and the results come back through the window's message queue.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "Common/WRB_Public.h"
#include "discovery.h"
#include "fac_builder.h"
#include "fake_window.h"
#include "lanseek_search.h"
#include "mintaro_controller.h"
#include "sim_camera.h"

namespace {

// Pumps the window's queue until done() holds; false on time-out.
template <typename Done>
bool Pump(MessageQueue& queue, MintaroController& controller, Done done, int ms = 15000) {
    // Gives up after ms, 15 s by default. done() is checked before each take, so an already
    // finished state returns at once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        MessageQueue::Message m;
        // The 50 ms wait rechecks done() and the deadline regularly even when no message comes.
        if (!queue.Take(&m, std::chrono::milliseconds(50))) continue;
        // Only the two message kinds the controller handles are dispatched; any other message is
        // dropped.
        if (m.message == WM_SEARCH_RESULT) controller.OnSearchResult(m.wParam, m.lParam);
        if (m.message == WM_CONFIG_RESULT) controller.OnConfigResult(m.wParam, m.lParam);
    }
    return true;
}

}  // namespace

TEST(Road, DiscoverLoadSetAndResults) {
    WinsockStartup();
    SimCamera tcpCamera(SimCameraBehaviour(), "127.0.0.2");
    SimCamera httpCamera(SimCameraBehaviour(), "127.0.0.3");
    SimSearchResponder search;
    search.Add("00:aa:00:00:00:01", SimResultXml("ZYL", "t", "M1", "3.4.2.1", 1, "127.0.0.9", "127.0.0.2",
                                                 "255.255.0.0", tcpCamera.dataPort(), tcpCamera.httpPort()));
    search.Add("00:aa:00:00:00:02", SimResultXml("ZYL", "h", "M2", "2.1", 1, "127.0.0.9", "127.0.0.3",
                                                 "255.255.0.0", httpCamera.dataPort(), httpCamera.httpPort()));
    // Set before LANSEEK_SEARCH_Initial so the search queries the responder.
    setenv("LANSEEK_SEARCH_TARGET", search.target().c_str(), 1);

    CFacPackage package;
    ASSERT_EQ(package.LoadFromBytes(fac_test::MakeFac("C", fac_test::ReadData("common.enc"),
                                                      {{"Model_A", fac_test::ReadData("model_a.enc")}})),
              FAC_LOAD_OK);
    FacConfigSource config(package, [] { return 0; });
    FakeView view;
    // The device type the controller reads from the view names the package's one model.
    view.texts[IDC_DEVICE_TYPE] = L"Model_A";
    MessageQueue queue;
    WindowPoster poster = queue.Poster();
    MintaroController controller(view, config, poster);

    // SearchCallback gets the same poster as the controller, so search results and push results
    // arrive in one queue.
    ASSERT_TRUE(LANSEEK_SEARCH_Initial(SearchCallback, &poster, 32));
    ASSERT_TRUE(LANSEEK_SEARCH_StartAuto(1));
    EXPECT_TRUE(Pump(queue, controller, [&] { return view.GetItemCount() == 2; }));
    // The search stops before Set, so only config results come through the later pumping.
    LANSEEK_SEARCH_Quit();
    unsetenv("LANSEEK_SEARCH_TARGET");
    ASSERT_EQ(view.GetItemCount(), 2);
    EXPECT_EQ(view.rows[view.RowOf(L"00:AA:00:00:00:01")].text[COL_VERSION], L"3.4.2.1(1)");

    controller.OnBnClickedSelectAll();
    controller.OnBnClickedSet();
    // Set must leave the view busy at once, before any result is pumped.
    ASSERT_TRUE(view.Busy());
    EXPECT_TRUE(Pump(queue, controller, [&] { return view.Idle(); }));
    // Both rows must show the same result string, in the fake's "#<id>" form.
    for (const wchar_t* mac : {L"00:AA:00:00:00:01", L"00:AA:00:00:00:02"})
        EXPECT_EQ(view.rows[view.RowOf(mac)].text[COL_RESULT], L"#1011") << mac;

    // The expected payloads are rebuilt straight from the package: GetSendData(true) must match
    // the HTTP camera's body, and false the TCP camera's.
    CFacConfig expected;
    ASSERT_TRUE(expected.BuildConfigItems(package, 0));
    std::vector<unsigned char> formatA, formatB;
    expected.GetSendData(true, formatA);
    expected.GetSendData(false, formatB);
    ASSERT_EQ(tcpCamera.tcpPayloads().size(), 1u);
    EXPECT_EQ(tcpCamera.tcpPayloads()[0], formatB);
    ASSERT_EQ(httpCamera.httpBodies().size(), 1u);
    EXPECT_EQ(httpCamera.httpBodies()[0], formatA);
    controller.FreeRows();
    WinsockCleanup();
}
