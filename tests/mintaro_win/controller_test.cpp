/*
 * Drives MintaroController through a fake view, a fake config source and a recording start
 * function. It checks how discovery messages become list rows, how the Set button validates its
 * input and starts one push job per ticked row, and how push results are written back. Discovery
 * reaches the controller through OnSearchResult, carrying a heap record or a heap MAC buffer as
 * the pointer value. Push results reach it through OnConfigResult, keyed by job id. Each fixture
 * starts with a device type chosen and four controls enabled, and its destructor frees the row
 * records the controller holds.
 */
#include "mintaro_controller.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fake_window.h"

namespace {

class FakeConfig : public IConfigSource {
public:
    bool BuildConfigItems() override {
        ++builds;
        return buildOk;
    }
    std::vector<uint8_t> GetSendData(bool formatA) override { return formatA ? std::vector<uint8_t>{'A'} : std::vector<uint8_t>{'B'}; }
    bool buildOk = true;
    int builds = 0;
};

// Heap record handed to the controller as a search result. Build -1 means no build number, so the
// version column shows the bare version unless a test sets a build.
SEARCH_DEVICE_INFO* Device(const char* mac, const char* version, const char* name = "cam") {
    auto* d = new SEARCH_DEVICE_INFO();
    SetField(d->mac, mac);
    SetField(d->softwareVer, version);
    SetField(d->devName, name);
    SetField(d->ip1, "169.254.0.9");
    SetField(d->ip2, "10.0.0.9");
    d->dataPort = 3000;
    d->httpPort = 80;
    d->build = -1;
    return d;
}

// Zeroed buffer of kMacBufferSize bytes, the form a gone message carries; any MAC shorter than the
// buffer stays NUL-terminated.
char* GoneMac(const char* mac) {
    char* buffer = new char[kMacBufferSize]();
    std::strncpy(buffer, mac, kMacBufferSize);
    return buffer;
}

class ControllerTest : public ::testing::Test {
protected:
    // The start function records every job and returns startOk, so tests can read the jobs and can
    // make starting fail.
    ControllerTest()
        : controller(view, config, queue.Poster(), [this](PushJob job) {
              started.push_back(job);
              return startOk;
          }) {
        // A chosen device type and enabled controls, with the busy indicators hidden, are the
        // starting state before any push.
        view.texts[IDC_DEVICE_TYPE] = L"Model_A";
        for (int id : {IDC_BROWSE, IDC_SET, IDC_SELECT_ALL, IDC_CLEAR_ALL}) view.enabled[id] = true;
        view.shown[IDC_SPINNER] = view.shown[IDC_BUSY_TEXT] = false;
    }
    // FreeRows releases the records still held by the rows, which the fixture handed over through
    // Seen.
    ~ControllerTest() override { controller.FreeRows(); }

    // The pointer travels as an intptr_t, as it would in a window message parameter.
    void Seen(SEARCH_DEVICE_INFO* d) { controller.OnSearchResult(kSearchSeen, reinterpret_cast<intptr_t>(d)); }
    void Gone(const char* mac) { controller.OnSearchResult(kSearchGone, reinterpret_cast<intptr_t>(GoneMac(mac))); }
    void Result(unsigned id, int code) { controller.OnConfigResult(id, code); }

    FakeView view;
    FakeConfig config;
    MessageQueue queue;
    std::vector<PushJob> started;
    bool startOk = true;
    MintaroController controller;
};

}  // namespace

TEST_F(ControllerTest, RowsAreAddedOnTopUpdatedInPlaceAndRemoved) {
    // MACs are shown upper-case and each new device is inserted at row 0, so the first device seen
    // ends up in row 1.
    Seen(Device("aa:01", "2.1", "\xE9\x97\xA8"));
    Seen(Device("aa:02", "2.2"));
    ASSERT_EQ(view.GetItemCount(), 2);
    EXPECT_EQ(view.rows[0].text[COL_MAC], L"AA:02");  // newest on top
    EXPECT_EQ(view.rows[1].text[COL_MAC], L"AA:01");
    EXPECT_EQ(view.rows[1].text[COL_NAME], L"\x95E8");  // UTF-8 name
    EXPECT_FALSE(view.rows[0].ticked);

    // The same MAC again: one row, new texts, tick and result kept, row keeps its record.
    view.rows[1].ticked = true;
    view.rows[1].text[COL_RESULT] = L"#1011";
    SEARCH_DEVICE_INFO* kept = view.rows[1].data;
    // The update carries build 4, so the expected version text is "2.9(4)". The row still points
    // at the earlier record afterwards.
    SEARCH_DEVICE_INFO* update = Device("aa:01", "2.9");
    update->build = 4;
    Seen(update);
    ASSERT_EQ(view.GetItemCount(), 2);
    EXPECT_EQ(view.rows[1].data, kept);
    EXPECT_EQ(view.rows[1].text[COL_VERSION], L"2.9(4)");
    EXPECT_TRUE(view.rows[1].ticked);
    EXPECT_EQ(view.rows[1].text[COL_RESULT], L"#1011");

    // Gone in lower case finds the upper-case row; unknown MACs change nothing.
    Gone("aa:01");
    ASSERT_EQ(view.GetItemCount(), 1);
    EXPECT_EQ(view.rows[0].text[COL_MAC], L"AA:02");
    Gone("ff:ff");
    EXPECT_EQ(view.GetItemCount(), 1);
    controller.OnSearchResult(7, 0);  // unknown kind: ignored
    EXPECT_EQ(view.GetItemCount(), 1);
}

TEST_F(ControllerTest, SelectAllAndClearAll) {
    Seen(Device("a", "1"));
    Seen(Device("b", "1"));
    controller.OnBnClickedSelectAll();
    EXPECT_TRUE(view.rows[0].ticked && view.rows[1].ticked);
    controller.OnBnClickedClearAll();
    EXPECT_FALSE(view.rows[0].ticked || view.rows[1].ticked);
}

// Each case resets rows and messages and must end with exactly one message, no started job and
// idle controls. An empty list and a list with nothing ticked give the same message.
TEST_F(ControllerTest, SetRefusesWithTheRightMessage) {
    struct Case {
        const char* what;
        bool addRow, tick, typeChosen, buildOk;
        const wchar_t* message;
    } cases[] = {
        {"empty list", false, false, true, true, L"#1025"},
        {"nothing ticked", true, false, true, true, L"#1025"},
        {"no package", true, true, false, true, L"#1026"},
        {"bad package", true, true, true, false, L"#1027"},
    };
    for (const Case& c : cases) {
        // FreeRows runs before clearing the fake rows, so the records from the previous case are
        // released.
        controller.FreeRows();
        view.rows.clear();
        view.messages.clear();
        if (c.addRow) Seen(Device("a", "2.1"));
        if (c.tick) view.rows[0].ticked = true;
        view.texts[IDC_DEVICE_TYPE] = c.typeChosen ? L"Model_A" : L"";
        config.buildOk = c.buildOk;
        controller.OnBnClickedSet();
        ASSERT_EQ(view.messages.size(), 1u) << c.what;
        EXPECT_EQ(view.messages[0], c.message) << c.what;
        EXPECT_TRUE(started.empty()) << c.what;
        EXPECT_TRUE(view.Idle()) << c.what;
    }
}

TEST_F(ControllerTest, SetStartsOneJobPerTickedRowOnTheRoadOfItsVersion) {
    struct Row {
        const char* mac;
        const char* version;
        bool ticked;
    } rows[] = {{"M1", "3.4.2.8", true}, {"M2", "2.1", true}, {"M3", "V3.0", true},
                {"M4", "", true},        {"M5", "3.0", false}};
    for (const Row& r : rows) Seen(Device(r.mac, r.version));
    for (const Row& r : rows) view.rows[view.RowOf(AsWide(r.mac))].ticked = r.ticked;
    // Old results are set so the test can see Set clear every row, ticked or not.
    for (auto& row : view.rows) row.text[COL_RESULT] = L"old";

    controller.OnBnClickedSet();
    EXPECT_TRUE(view.messages.empty());
    EXPECT_TRUE(view.Busy());
    ASSERT_EQ(started.size(), 4u);
    for (const PushJob& job : started) {
        const std::string version = FieldText(job->softwareVer);
        const bool tcp = !version.empty() && version[0] == '3';
        EXPECT_EQ(job->payload, std::vector<uint8_t>{static_cast<uint8_t>(tcp ? 'B' : 'A')}) << version;
        EXPECT_EQ(FieldText(job->ip2), "10.0.0.9");
        EXPECT_EQ(job->dataPort, 3000);
        // Jobs carry the poster's window, so their results come back through the same queue.
        EXPECT_EQ(job->window.window, queue.Poster().window);
    }
    for (auto& row : view.rows) EXPECT_EQ(row.text[COL_RESULT], L"");  // unticked rows too
    EXPECT_EQ(controller.Jobs().size(), 4u);
}

TEST_F(ControllerTest, ResultsLandByMacAndControlsComeBackWhenEveryTickedRowHasOne) {
    Seen(Device("m1", "2.1"));
    Seen(Device("m2", "3.1"));
    controller.OnBnClickedSelectAll();
    controller.OnBnClickedSet();
    ASSERT_EQ(started.size(), 2u);
    // Each job gets its own id, which is how OnConfigResult finds its row.
    const unsigned first = started[0]->id, second = started[1]->id;
    EXPECT_NE(first, second);

    // Discovery inserts a row on top meanwhile: results still find their device.
    Seen(Device("m0", "2.0"));
    Result(first, RESULT_OK);
    EXPECT_EQ(view.rows[view.RowOfJob(*started[0])].text[COL_RESULT], L"#1011");
    EXPECT_TRUE(view.Busy());

    // A check-only result leaves the text empty and does not count as a result, so the controls
    // stay busy.
    Result(second, RESULT_CHECK_ONLY);
    EXPECT_EQ(view.rows[view.RowOfJob(*started[1])].text[COL_RESULT], L"");
    EXPECT_TRUE(view.Busy());
    Result(second, 7);  // unknown code
    EXPECT_EQ(view.rows[view.RowOfJob(*started[1])].text[COL_RESULT], L"#1016");
    EXPECT_TRUE(view.Idle());
    EXPECT_EQ(view.rows[view.RowOf(L"M0")].text[COL_RESULT], L"");
}

// Codes 0, 1, 2 and 4 map to their own texts, while 3, negatives and any other value give #1016.
// Each pass starts a new job for the same row, so each result replaces the last one.
TEST_F(ControllerTest, ResultTexts) {
    struct Case {
        int code;
        const wchar_t* text;
    } cases[] = {{0, L"#1011"}, {1, L"#1013"}, {2, L"#1014"}, {3, L"#1016"}, {4, L"#1015"}, {-1, L"#1016"}, {99, L"#1016"}};
    Seen(Device("m1", "2.1"));
    view.rows[0].ticked = true;
    for (const Case& c : cases) {
        started.clear();
        controller.OnBnClickedSet();
        ASSERT_EQ(started.size(), 1u);
        Result(started[0]->id, c.code);
        EXPECT_EQ(view.rows[0].text[COL_RESULT], c.text) << c.code;
    }
}

TEST_F(ControllerTest, LateResultOfAnEarlierSetNeverLandsOnAnotherDevice) {
    // The first push goes to the device in the top row.
    Seen(Device("m1", "2.1"));
    view.rows[0].ticked = true;
    controller.OnBnClickedSet();
    const unsigned oldJob = started.back()->id;
    Result(oldJob, RESULT_OK);

    // A new device takes the top row and the operator pushes to it alone; the
    // first push's result arrives again, late.
    Seen(Device("m2", "2.1"));
    view.rows[view.RowOf(L"M1")].ticked = false;
    view.rows[view.RowOf(L"M2")].ticked = true;
    controller.OnBnClickedSet();
    // The old job id is not among the jobs of the current Set, so its result changes no row and
    // does not release the controls.
    Result(oldJob, RESULT_DISCONNECTED);
    EXPECT_EQ(view.rows[view.RowOf(L"M2")].text[COL_RESULT], L"");
    EXPECT_TRUE(view.Busy());
    Result(started.back()->id, RESULT_OK);
    EXPECT_EQ(view.rows[view.RowOf(L"M2")].text[COL_RESULT], L"#1011");
    EXPECT_TRUE(view.Idle());
}

TEST_F(ControllerTest, UntickingAPendingRowLetsTheControlsComeBack) {
    Seen(Device("m1", "2.1"));
    Seen(Device("m2", "2.1"));
    controller.OnBnClickedSelectAll();
    controller.OnBnClickedSet();
    Result(started[0]->id, RESULT_OK);
    EXPECT_TRUE(view.Busy());
    // Rows are m2 on top and m1 below; whichever row still has no result is the pending one.
    const int pending = view.rows[0].text[COL_RESULT].empty() ? 0 : 1;
    view.rows[pending].ticked = false;
    // A repeated result for the finished job makes the controller check again. With the pending
    // row unticked, every ticked row now has a result.
    Result(started[0]->id, RESULT_CHECK_ONLY);
    EXPECT_TRUE(view.Idle());
}

TEST_F(ControllerTest, PushThatCannotStartShowsFailedAndReleasesTheControls) {
    Seen(Device("m1", "2.1"));
    view.rows[0].ticked = true;
    startOk = false;
    controller.OnBnClickedSet();
    // A start failure is written as #1016 at once, so nothing waits for that row.
    EXPECT_EQ(view.rows[0].text[COL_RESULT], L"#1016");
    EXPECT_TRUE(view.Idle());
}

TEST_F(ControllerTest, RowRemovedDuringPushTakesNoResult) {
    Seen(Device("m1", "2.1"));
    view.rows[0].ticked = true;
    controller.OnBnClickedSet();
    // The row and its record go before the result arrives, so the result finds no row and the
    // controls still come back.
    Gone("m1");
    Result(started[0]->id, RESULT_OK);
    EXPECT_EQ(view.GetItemCount(), 0);
    EXPECT_TRUE(view.Idle());
}
