// The push threads against simulated cameras on loopback addresses: the road
// chosen by version, the order of the addresses, what the camera receives and
// the result posted to the window.
#include "push.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "Common/WRB_Public.h"
#include "fake_window.h"
#include "http_cases.h"
#include "sim_camera.h"

namespace {

// 127.0.0.2 and 127.0.0.3 are two devices' addresses; nothing listens on 127.0.0.4.
const char kFirst[] = "127.0.0.2";
const char kSecond[] = "127.0.0.3";
const char kNobody[] = "127.0.0.4";

// Limits small enough that each failing case ends quickly. The cases' delays are set around them;
// for example, a 900 ms HTTP delay lies past the httpReceive of 400.
PushTimeouts ShortTimeouts() {
    PushTimeouts t;
    t.connectFirst = t.connectSecond = 400;
    t.greetingFirst = t.greetingSecond = 400;
    t.answer = 600;
    t.httpReceive = 400;
    return t;
}

// posted is false when nothing was queued; id and result then stay 0 and -1.
struct Outcome {
    bool posted;
    unsigned id;
    int result;
};

class PushTest : public ::testing::Test {
protected:
    // Winsock is started for each test and cleaned up after it, bracketing every push the test
    // makes.
    PushTest() { WinsockStartup(); }
    ~PushTest() override { WinsockCleanup(); }

    // Builds one job as the window would (id 42, MAC "00:11") and runs the push thread's body on
    // the test thread. It then takes at most one message with no wait, which expects the result to
    // be posted before ConfigThreadProc returns.
    Outcome Run(const char* version, const char* ip1, const char* ip2, int dataPort, int httpPort,
                const PushTimeouts& timeouts = ShortTimeouts()) {
        auto job = std::make_shared<_file_cfg_info>();
        job->id = 42;
        SetField(job->softwareVer, version);
        SetField(job->ip1, ip1);
        SetField(job->ip2, ip2);
        SetField(job->mac, "00:11");
        job->dataPort = dataPort;
        job->httpPort = httpPort;
        job->window = queue.Poster();
        // The payload holds a zero and a 0xFF byte, so the comparisons show it arrives byte for
        // byte and not as text.
        job->payload = payload;
        ConfigThreadProc(job, timeouts);
        MessageQueue::Message m{};
        Outcome out{queue.Take(&m, std::chrono::milliseconds(0)), 0, -1};
        if (out.posted) {
            EXPECT_EQ(m.message, WM_CONFIG_RESULT);
            out.id = static_cast<unsigned>(m.wParam);
            out.result = static_cast<int>(m.lParam);
        }
        return out;
    }

    MessageQueue queue;
    std::vector<uint8_t> payload{1, 2, 3, 0, 0xFF, 'x'};
};

}  // namespace

// Only a first character of '3' takes TCP: "V3.0", " 3.1" and the empty version do not.
TEST(PushRoad, VersionBeginningWithThreeTakesTcp) {
    struct Case {
        const char* version;
        bool tcp;
    } cases[] = {{"3.4.2.8", true}, {"3", true}, {"2.1", false}, {"V3.0", false}, {"", false}, {" 3.1", false}};
    for (const Case& c : cases) {
        // A zeroed fixed field filled through SetField, as the jobs' version fields are.
        char field[20] = {};
        SetField(field, c.version);
        EXPECT_EQ(UsesTcpRoad(field), c.tcp) << c.version;
    }
}

// Both cameras answer on the second camera's port numbers. The first camera gets no connection,
// and neither camera gets HTTP: once greeted on ip2, the TCP road uses that address alone.
TEST_F(PushTest, TcpGreetingOnTheSecondAddressIsUsedAlone) {
    SimCamera second(SimCameraBehaviour(), kSecond);
    // Port numbers are bound per address, so this camera can take the same numbers on 127.0.0.2.
    SimCamera first(SimCameraBehaviour(), kFirst, second.dataPort(), second.httpPort());
    Outcome out = Run("3.4.2.8", kFirst, kSecond, second.dataPort(), second.httpPort());
    ASSERT_TRUE(out.posted);
    EXPECT_EQ(out.id, 42u);
    EXPECT_EQ(out.result, RESULT_OK);
    ASSERT_EQ(second.tcpPayloads().size(), 1u);
    EXPECT_EQ(second.tcpPayloads()[0], payload);
    EXPECT_EQ(second.tcpCommands()[0], CMD_IMPORT_FAC_CONF);
    EXPECT_EQ(first.tcpConnections(), 0);
    EXPECT_EQ(second.httpRequests() + first.httpRequests(), 0);
}

TEST_F(PushTest, TcpResults) {
    using Answer = SimCameraBehaviour::Answer;
    // The camera always listens on ip1, and ip2 is the empty address, so every case first fails on
    // ip2. As the case names show, the behaviour's first fields are the greeting version, whether
    // the camera greets, and how it answers.
    struct Case {
        const char* what;
        SimCameraBehaviour behaviour;
        const char* ip2;  // where the camera listens is always ip1
        int result;
    } cases[] = {
        {"answer on ip1 after ip2 fails", {3, true, Answer::kReply, 200, 0}, kNobody, RESULT_OK},
        {"keep-alive frames only", {3, true, Answer::kKeepAliveOnly, 200, 0}, kNobody, RESULT_DISCONNECTED},
        {"closed without answer", {3, true, Answer::kClose, 200, 0}, kNobody, RESULT_DISCONNECTED},
        {"no greeting", {3, false, Answer::kReply, 200, 0}, kNobody, RESULT_DISCONNECTED},
        {"another protocol version", {2, true, Answer::kReply, 200, 0}, kNobody, RESULT_FAILED},
    };
    for (const Case& c : cases) {
        SimCamera camera(c.behaviour, kFirst);
        Outcome out = Run("3.1", kFirst, c.ip2, camera.dataPort(), camera.httpPort());
        ASSERT_TRUE(out.posted) << c.what;
        EXPECT_EQ(out.result, c.result) << c.what;
    }
    // Nobody at either address counts as disconnected, not failed.
    Outcome none = Run("3.1", kNobody, kNobody, 9, 9);
    EXPECT_EQ(none.result, RESULT_DISCONNECTED);
    // A port above 65535 also counts as disconnected on the TCP road.
    Outcome badPort = Run("3.1", kFirst, kFirst, 70000, 80);
    EXPECT_EQ(badPort.result, RESULT_DISCONNECTED);
}

// Every byte comes inside the silence limits, so only the exchange's deadline
// ends the push: as a device that timed out, within the deadline and a margin.
TEST_F(PushTest, TcpTricklingDevicesEndAtTheirDeadlines) {
    PushTimeouts timeouts = ShortTimeouts();
    // A 1000 ms exchange limit bounds the answer stage. Each case's byte gap (40 or 150 ms) stays
    // under its silence limit (400 greeting, 600 answer), so only the deadline ends the push,
    // between deadline − 20 and deadline + 600 ms.
    timeouts.commandExchange = 1000;
    struct Case {
        const char* what;
        int greetingGapMs, answerGapMs;
        uint32_t deadlineMs;
    } cases[] = {
        {"greeting a byte every 40 ms", 40, 0, GreetingDeadline(timeouts.greetingSecond)},
        {"answer body a byte every 150 ms", 0, 150, timeouts.commandExchange},
    };
    for (const Case& c : cases) {
        SimCameraBehaviour b;
        b.greetingByteGapMs = c.greetingGapMs;
        b.answerByteGapMs = c.answerGapMs;
        SimCamera camera(b, kFirst);
        const auto start = std::chrono::steady_clock::now();
        Outcome out = Run("3.1", kFirst, kNobody, camera.dataPort(), camera.httpPort(), timeouts);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        ASSERT_TRUE(out.posted) << c.what;
        EXPECT_EQ(out.result, RESULT_DISCONNECTED) << c.what;
        EXPECT_GE(took.count(), c.deadlineMs - 20) << c.what;
        EXPECT_LT(took.count(), c.deadlineMs + 600) << c.what;
    }
}

// Version "2.1" takes HTTP: ip2 first, then ip1 only if ip2 gave no 2xx. "second too slow" delays
// 900 ms against an httpReceive of 400, so ip1 is asked too. A 301 counts as a failure like 404
// and 500.
TEST_F(PushTest, HttpTriesTheSecondAddressFirstAndNeedsA2xxAnswer) {
    struct Case {
        const char* what;
        int secondStatus, secondDelayMs, firstStatus;
        int secondRequests, firstRequests, result;
    } cases[] = {
        {"second answers 200", 200, 0, 200, 1, 0, RESULT_OK},
        {"second answers 204", 204, 0, 500, 1, 0, RESULT_OK},
        {"second 404, first 200", 404, 0, 200, 1, 1, RESULT_OK},
        {"second 500, first 500", 500, 0, 500, 1, 1, RESULT_FAILED},
        {"second too slow, first 200", 200, 900, 200, 1, 1, RESULT_OK},
        {"second 301, first 404", 301, 0, 404, 1, 1, RESULT_FAILED},
    };
    for (const Case& c : cases) {
        SimCameraBehaviour sb, fb;
        sb.httpStatus = c.secondStatus;
        sb.httpDelayMs = c.secondDelayMs;
        fb.httpStatus = c.firstStatus;
        SimCamera second(sb, kSecond);
        SimCamera first(fb, kFirst, second.dataPort(), second.httpPort());
        Outcome out = Run("2.1", kFirst, kSecond, second.dataPort(), second.httpPort());
        ASSERT_TRUE(out.posted) << c.what;
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(second.httpRequests(), c.secondRequests) << c.what;
        EXPECT_EQ(first.httpRequests(), c.firstRequests) << c.what;
        if (c.secondRequests) {
            EXPECT_EQ(second.httpBodies()[0], payload) << c.what;
            const std::string head = second.lastHttpRequestHead();
            // rfind at position 0 checks that the head starts with this request line, not merely
            // that it contains it.
            EXPECT_EQ(head.rfind("POST /ImportFacConf HTTP/1.0\r\n", 0), 0u) << head;
            EXPECT_NE(head.find("User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; Trident/5.0)"),
                      std::string::npos)
                << head;
        }
        // The HTTP road never opens the data port.
        EXPECT_EQ(second.tcpConnections() + first.tcpConnections(), 0) << c.what;
    }
}

// The same table runs against the WinINet road under Wine (tests/wine): the
// attempt ends with the answer's header, whatever its body does, and at the
// deadline when the header never ends.
TEST_F(PushTest, HttpAnswersJudgedByTheirHeaderAlone) {
    // With an httpReceive of 1000, a tenth is 100 ms and the deadline httpExchange is 4000 ms.
    const PushTimeouts timeouts = HttpCaseTimeouts();
    for (const HttpCase& c : kHttpCases) {
        SimCamera camera(SimBehaviourOf(c, timeouts), kFirst);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(PushConfigByHttp(payload.data(), payload.size(), kFirst, camera.httpPort(), timeouts),
                  c.success ? RESULT_OK : RESULT_FAILED)
            << c.what;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(camera.httpRequests(), 1) << c.what;
        // A trickling answer never ends, so it must last until the deadline. Every case must end
        // within 600 ms after it.
        if (c.trickle != HttpTrickle::kNone) {
            EXPECT_GE(took.count(), timeouts.httpExchange - 20) << c.what;
        }
        EXPECT_LT(took.count(), timeouts.httpExchange + 600) << c.what;
    }
    EXPECT_EQ(PushConfigByHttp(payload.data(), payload.size(), kNobody, 80, timeouts), RESULT_FAILED);
}

// The deadline bounds the request and its answer, not the connect, which has
// a limit of its own: a slow connect does not shorten the exchange.
TEST_F(PushTest, HttpDeadlineRunsFromTheConnection) {
    // Traced: the camera's full queue delays the accept by about 300 ms. A header line every 200
    // ms keeps the 1000 ms receive limit from firing, so the 1500 ms exchange limit ends it. An
    // accept at 300 ms means the push ends between 1750 and 2400 ms.
    PushTimeouts timeouts;
    timeouts.httpReceive = 1000;
    timeouts.httpExchange = 1500;
    SimCameraBehaviour b;
    b.httpQueueFullMs = 300;
    b.httpTrickle = HttpTrickle::kHeaderLines;
    b.httpTrickleGapMs = 200;
    SimCamera camera(b, kFirst);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PushConfigByHttp(payload.data(), payload.size(), kFirst, camera.httpPort(), timeouts), RESULT_FAILED);
    const auto end = std::chrono::steady_clock::now();
    using std::chrono::milliseconds;
    // The connect time is taken from the camera's own accept time, so the check holds however long
    // the connect took.
    const auto connectMs = std::chrono::duration_cast<milliseconds>(camera.lastHttpAccept() - start).count();
    const auto tookMs = std::chrono::duration_cast<milliseconds>(end - start).count();
    EXPECT_GE(connectMs, 250) << "the connect was not slowed";
    EXPECT_GE(tookMs, connectMs + 1500 - 50);
    EXPECT_LT(tookMs, connectMs + 1500 + 600);
}

TEST_F(PushTest, HttpGivesUpOnADeviceThatStopsTakingTheRequest) {
    PushTimeouts timeouts;
    // The camera reads the head and never the body, so sending blocks once the socket buffers fill
    // and only the 300 ms send limit ends it. httpRequests stays 0 because the camera counts a
    // request only after reading its body.
    timeouts.httpSend = 300;
    SimCameraBehaviour b;
    b.httpReadsBody = false;
    SimCamera camera(b, kFirst);
    // More than the socket buffers hold, so the request cannot all go out.
    const std::vector<uint8_t> big(64u << 20, 0x5A);
    EXPECT_EQ(PushConfigByHttp(big.data(), big.size(), kFirst, camera.httpPort(), timeouts), RESULT_FAILED);
    EXPECT_EQ(camera.httpRequests(), 0);
}

TEST_F(PushTest, HttpRefusesBadAddressesAndPorts) {
    struct Case {
        const char* address;
        int port;
    } cases[] = {{"127.0.0.1", 0}, {"127.0.0.1", 65536}, {"127.0.0.1", -1}, {"", 80}, {"host name", 80},
                 {"127.0.0.1/x", 80}, {nullptr, 80}};
    // No timeouts argument here, so PushConfigByHttp's default limits apply.
    for (const Case& c : cases)
        EXPECT_EQ(PushConfigByHttp(payload.data(), payload.size(), c.address, c.port), RESULT_FAILED)
            << (c.address ? c.address : "null") << ":" << c.port;
}

// The push itself still happens (one request reaches the camera), but posting the result to the
// closed queue fails, so nothing is posted.
TEST_F(PushTest, ResultForAClosedWindowIsDropped) {
    SimCamera camera(SimCameraBehaviour(), kFirst);
    queue.Close();
    Outcome out = Run("2.1", kFirst, kFirst, camera.dataPort(), camera.httpPort());
    EXPECT_FALSE(out.posted);
    EXPECT_EQ(camera.httpRequests(), 1);
}
