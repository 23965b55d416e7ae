/*
 * Checks the discovery side. SearchCallback parses an XML search answer, filters it by product
 * series and posts either a filled SEARCH_DEVICE_INFO or a MAC buffer to the window queue; the
 * receiver owns that heap pointer. The tests also fix how VersionText builds the version column
 * and how ParseDecimal reads numbers. They check that a failed post frees what was allocated. They
 * also check how RunSearchStart waits for the network before starting a search and gives up once
 * the stop event is set.
 */
#include "discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "fake_window.h"
#include "sim_camera.h"

namespace {

// Runs one result through the callback and takes back what was posted.
struct Posted {
    bool any = false;
    uintptr_t wParam = 0;
    std::unique_ptr<SEARCH_DEVICE_INFO> info;
    std::string goneMac;
};

// Posts through a fresh queue and takes at most one message without waiting. The lParam is owned
// here, as a record for seen and as a char buffer for gone, so both are freed on return.
Posted Handle(const char* mac, int event, const std::string& xml) {
    MessageQueue queue;
    WindowPoster poster = queue.Poster();
    SearchCallback(mac, event, xml.c_str(), &poster);
    Posted out;
    MessageQueue::Message m;
    if (!queue.Take(&m, std::chrono::milliseconds(0))) return out;
    EXPECT_EQ(m.message, WM_SEARCH_RESULT);
    EXPECT_EQ(queue.Size(), 0u);
    out.any = true;
    out.wParam = m.wParam;
    if (m.wParam == kSearchSeen) {
        out.info.reset(reinterpret_cast<SEARCH_DEVICE_INFO*>(m.lParam));
    } else {
        std::unique_ptr<char[]> buffer(reinterpret_cast<char*>(m.lParam));
        // strnlen is bounded by the buffer size because a MAC that fills the buffer has no NUL.
        out.goneMac.assign(buffer.get(), strnlen(buffer.get(), kMacBufferSize));
    }
    return out;
}

std::string Doc(const std::string& body) { return "<multicastSearchResult>" + body + "</multicastSearchResult>"; }

}  // namespace

TEST(Discovery, ReadsEveryFieldInAnyOrder) {
    const std::string xml = SimResultXml("IPC-ZYL-2", "\xE9\x97\xA8\xE5\x8F\xA3", "ZC-100", "3.4.2", 5, "169.254.1.2",
                                         "10.1.2.3", "10.1.0.0", 30001, 8080);
    Posted p = Handle("00:1a:2b:3c:4d:5e", 1, xml);
    ASSERT_TRUE(p.any);
    ASSERT_EQ(p.wParam, kSearchSeen);
    const SEARCH_DEVICE_INFO& d = *p.info;
    EXPECT_EQ(d.dataPort, 30001);
    EXPECT_EQ(d.httpPort, 8080);
    EXPECT_EQ(FieldText(d.ip1), "169.254.1.2");
    EXPECT_EQ(FieldText(d.mask1), "255.255.0.0");
    EXPECT_EQ(FieldText(d.ip2), "10.1.2.3");
    EXPECT_EQ(FieldText(d.mask2), "10.1.0.0");
    EXPECT_EQ(FieldText(d.mac), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(FieldText(d.devName), "\xE9\x97\xA8\xE5\x8F\xA3");
    EXPECT_EQ(FieldText(d.productModel), "ZC-100");
    EXPECT_EQ(FieldText(d.softwareVer), "3.4.2");
    EXPECT_EQ(d.build, 5);
    // The first octet of mask2, 10, is appended after "3.4.2", and then the build follows in
    // parentheses.
    EXPECT_EQ(VersionText(d), "3.4.2.10(5)");
}

// The series filter is case-sensitive: "zylcam" is dropped while "IPC-ZYL-2" passes, and a missing
// series passes. Events 1 and 3 report a device, 2 reports it gone and other events post nothing;
// gone answers are filtered by series too.
TEST(Discovery, ProductSeriesFilterAndEvents) {
    struct Case {
        const char* what;
        int event;
        std::string xml;
        bool posted;
        uintptr_t kind;
    } cases[] = {
        {"lower-case series", 1, Doc("<productInfo><productSeries>zylcam</productSeries></productInfo>"), false, 0},
        {"series containing ZYL", 3, Doc("<productInfo><productSeries>IPC-ZYL-2</productSeries></productInfo>"), true,
         kSearchSeen},
        {"no productInfo", 1, Doc("<port><dataPort>1</dataPort></port>"), true, kSearchSeen},
        {"productInfo without series", 1, Doc("<productInfo><devName>x</devName></productInfo>"), true, kSearchSeen},
        {"other root", 1, "<searchResult/>", false, 0},
        {"not XML", 1, "garbage", false, 0},
        {"gone", 2, Doc(""), true, kSearchGone},
        {"gone of another series", 2, Doc("<productInfo><productSeries>other</productSeries></productInfo>"), false,
         0},
        {"unknown event", 4, Doc(""), false, 0},
    };
    for (const Case& c : cases) {
        Posted p = Handle("aa:bb", c.event, c.xml);
        EXPECT_EQ(p.any, c.posted) << c.what;
        if (p.any) {
            EXPECT_EQ(p.wParam, c.kind) << c.what;
        }
        if (p.any && p.wParam == kSearchGone) {
            EXPECT_EQ(p.goneMac, "aa:bb") << c.what;
        }
    }
}

TEST(Discovery, MissingAndOversizedFieldsStayZero) {
    Posted bare = Handle("m", 1, Doc(""));
    ASSERT_TRUE(bare.info);
    EXPECT_EQ(bare.info->build, 0);  // no productInfo at all
    EXPECT_EQ(VersionText(*bare.info), "(0)");

    const std::string name64(64, 'n'), name65(65, 'n');
    // "x12" has no leading digit, so dataPort reads 0; " -80abc" skips the blank and reads -80.
    Posted p = Handle(std::string(21, 'm').c_str(), 1,
                      Doc("<productInfo><devName>" + name64 + "</devName><productModel>" + name65 +
                          "</productModel><softwareVer>1.0</softwareVer></productInfo>"
                          "<port><dataPort>x12</dataPort><httpPort> -80abc</httpPort></port>"));
    ASSERT_TRUE(p.info);
    EXPECT_EQ(FieldText(p.info->mac), "");           // 21 bytes do not fit 20
    EXPECT_EQ(FieldText(p.info->devName), name64);   // exactly the field, no NUL
    EXPECT_EQ(FieldText(p.info->productModel), "");  // longer than 24
    EXPECT_EQ(p.info->build, -1);                    // productInfo without build
    EXPECT_EQ(p.info->dataPort, 0);
    EXPECT_EQ(p.info->httpPort, -80);
    EXPECT_EQ(VersionText(*p.info), "1.0");
}

// The build in parentheses goes before each "beta", or at the end, and build -1 drops it. A
// variant taken from mask2's first octet appears for "3.4.2" but not for "3.4.1", and not when
// that octet is 255 or 0.
TEST(Discovery, VersionTexts) {
    struct Case {
        const char* version;
        int build;
        const char* mask2;
        const char* shown;
    } cases[] = {
        {"2.0.1beta", 37, "", "2.0.1(37)beta"},
        {"2.0.1", 37, "", "2.0.1(37)"},
        {"2.0.1", -1, "", "2.0.1"},
        {"2.0beta1beta", 4, "", "2.0(4)beta1(4)beta"},
        {"3.4.2", 5, "10.1.0.0", "3.4.2.10(5)"},
        {"3.4.2", 5, "255.255.0.0", "3.4.2(5)"},
        {"3.4.2", 5, "", "3.4.2(5)"},
        {"3.4.2", 5, "0.0.0.0", "3.4.2(5)"},
        {"3.4.2", -1, "7", "3.4.2"},  // no dot: variant 0
        {"3.4.2beta", 1, "20.0.0.0", "3.4.2.20(1)beta"},
        {"3.4.1", 5, "10.1.0.0", "3.4.1(5)"},
    };
    for (const Case& c : cases) {
        SEARCH_DEVICE_INFO info{};
        SetField(info.softwareVer, c.version);
        SetField(info.mask2, c.mask2);
        info.build = c.build;
        EXPECT_EQ(VersionText(info), c.shown) << c.version << " build " << c.build << " mask2 " << c.mask2;
    }
}

// Leading blanks are skipped, then one sign and the digits up to the first non-digit are read.
// Values past the int range clamp to INT_MAX or INT_MIN.
TEST(Discovery, ParseDecimalTakesSignAndLeadingDigits) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {{"80", 80}, {"+7x", 7}, {"-12", -12}, {"", 0}, {"abc", 0}, {" 42", 42},
                 {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}};
    for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.value) << c.text;
}

TEST(Discovery, FailedPostFreesTheRecord) {
    MessageQueue queue;
    // A closed queue makes every post fail, so the callback must free the record or buffer it
    // built.
    queue.Close();  // the window is gone
    WindowPoster poster = queue.Poster();
    // Leak checking of the sanitizer build catches a record that is not freed.
    SearchCallback("aa", 1, Doc("").c_str(), &poster);
    SearchCallback("aa", 2, Doc("").c_str(), &poster);
    EXPECT_EQ(queue.Size(), 0u);
}

namespace {
std::atomic<int> g_aliveCalls{0};
std::atomic<int> g_startCalls{0};
// The comma operator counts the ask, then reports no network.
bool NoNetwork() { return ++g_aliveCalls, false; }
bool NetworkAfterThreeAsks() { return ++g_aliveCalls >= 3; }
bool CountStart() { return ++g_startCalls, true; }
}  // namespace

TEST(Discovery, StartThreadWaitsForNetworkAndStopsAtOnce) {
    g_aliveCalls = 0;
    g_startCalls = 0;
    port::Event stop(true, false);
    // RunSearchStart asks the alive check until it is true, then calls start once and returns its
    // result. Here the third ask succeeds.
    EXPECT_TRUE(RunSearchStart(stop, NetworkAfterThreeAsks, CountStart));
    EXPECT_EQ(g_aliveCalls.load(), 3);
    EXPECT_EQ(g_startCalls.load(), 1);

    // No network at all: a stop request ends the wait well before the next 500 ms step.
    g_startCalls = 0;
    bool started = true;
    // The loop never sees a network, so only the stop event can end it. The result is then false,
    // and start is never called.
    std::thread thread([&] { started = RunSearchStart(stop, NoNetwork, CountStart); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto asked = std::chrono::steady_clock::now();
    stop.Set();
    thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
    EXPECT_FALSE(started);
    EXPECT_EQ(g_startCalls.load(), 0);
}
