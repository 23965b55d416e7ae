/*
 * Drives the client-side TCP link, connector and Winsock helpers against a FakeCamera on loopback.
 * Each test starts a camera script on its own thread, connects through ConnectTo, then reads or
 * writes through the link and checks the result code, the elapsed time and the link's closed flag.
 * Table-driven tests build a fresh camera and link per case under SCOPED_TRACE, so one case's
 * leftover bytes or closed state cannot reach the next. Timing checks use either the steady clock
 * or the link's own tick count, and lower bounds are the ones that matter.
 */
#include "Common/WRB_ConnectProc.h"
#include "Common/WRB_Public.h"
#include "Common/WRB_TCPLink.h"
#include "fake_camera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

using namespace fake_camera;

namespace {

using Clock = std::chrono::steady_clock;

// Measures with the steady clock, so a change to the system clock during a test cannot shorten or
// stretch a measured wait.
long MsSince(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Copies the characters only, without a terminator: B("hello") is five bytes, matching the length
// a frame declares.
Bytes B(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// The connector is destroyed whether or not the connect succeeded; the returned socket belongs to
// the caller, and a failed creation returns kNoSocket without attempting a connect.
port::Socket ConnectTo(uint16_t port, uint32_t totalMs = 2000)
{
    TCP_CONNECTOR* connector = nullptr;
    if (TcpConnectorCreate(port, "127.0.0.1", &connector) != 0)
        return port::kNoSocket;
    port::Socket s = TcpConnectorConnect(totalMs, connector);
    TcpConnectorDestroy(connector);
    return s;
}

// Holds the link from construction to destruction, so every exit from a test, including a failing
// ASSERT that returns early, still closes it.
struct Link {
    explicit Link(uint16_t port) : link(TcpLinkCreate(ConnectTo(port))) {}
    ~Link() { TcpLinkClose(link); }
    TCP_LINK* link;
};

struct Message {
    int result;
    std::string data;
};

// The received buffer is copied into a string using the reported length and then released with
// std::free; a null buffer gives empty data whatever the length says.
Message Read(TCP_LINK* link, bool wait, uint32_t timeoutMs = 2000)
{
    uint32_t length = 0;
    unsigned char* data = nullptr;
    int r = TcpLinkRecvFrame(&length, link, &data, wait, timeoutMs);
    Message m{r, data != nullptr ? std::string(data, data + length) : std::string()};
    std::free(data);
    return m;
}

// The camera sends its bytes, then stays until the client goes.
void SendAndLinger(FakeCamera& camera, Bytes bytes)
{
    // The bytes are captured by value because the script runs on the camera's thread after
    // SendAndLinger has returned; lingering keeps the socket open so the client never sees a close
    // while it reads.
    camera.Serve([bytes](Peer& peer) {
        peer.Send(bytes);
        peer.WaitClosed(5000);
    });
}

// Concatenates in argument order, which lets a case spell its stream as a sequence of frames,
// keep-alives and segments.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each stream must yield exactly its listed messages in order. In the three-segment case id 7
// declares a total of 10, and 4 + 4 + 2 bytes fill it, so "abcdefghij" arrives after the plain
// frames "x" and "y", and id 9 is dropped. Running past the total means 4 + 4 = 8 against 5;
// leaving bytes missing means 4 + 2 = 6 against 10.
TEST(TcpLinkFrames, MessagesKeepAlivesAndSegmentsInWaitingMode)
{
    const struct {
        const char* what;
        Bytes stream;
        std::vector<std::string> messages;
    } cases[] = {
        {"plain frames around a keep-alive", Cat({Frame(B("hello")), KeepAlive(), Frame(B("world"))}), {"hello", "world"}},
        {"three segments with frames between, a stranger id dropped",
         Cat({Segment(7, 3, 10, 1, B("abcd")), Frame(B("x")), KeepAlive(), Segment(7, 3, 10, 2, B("efgh")),
              Frame(B("y")), Segment(9, 3, 10, 2, B("ZZZZ")), Segment(7, 3, 10, 3, B("ij"))}),
         {"x", "y", "abcdefghij"}},
        {"a new first segment discards the unfinished message",
         Cat({Segment(1, 2, 8, 1, B("AAAA")), Segment(2, 2, 8, 1, B("BBBB")), Segment(1, 2, 8, 2, B("aaaa")),
              Segment(2, 2, 8, 2, B("bbbb"))}),
         {"BBBBbbbb"}},
        {"segments out of order are dropped until the right one comes",
         Cat({Segment(3, 3, 6, 1, B("ab")), Segment(3, 3, 6, 3, B("ef")), Segment(3, 3, 6, 2, B("cd")),
              Segment(3, 3, 6, 3, B("ef"))}),
         {"abcdef"}},
        {"a segment running past the total loses the message",
         Cat({Segment(4, 2, 5, 1, B("abcd")), Segment(4, 2, 5, 2, B("efgh")), Frame(B("ok"))}), {"ok"}},
        {"a last segment that leaves bytes missing loses the message",
         Cat({Segment(5, 2, 10, 1, B("abcd")), Segment(5, 2, 10, 2, B("ef")), Frame(B("ok"))}), {"ok"}},
        {"the two slots collect at the same time",
         Cat({Segment(1, 2, 4, 1, B("ab"), 0), Segment(2, 2, 4, 1, B("cd"), 1), Segment(2, 2, 4, 2, B("CD"), 1),
              Segment(1, 2, 4, 2, B("AB"), 0)}),
         {"cdCD", "abAB"}},
        {"a slot other than 0 and 1 is read and dropped", Cat({Segment(1, 1, 2, 1, B("zz"), 2), Frame(B("ok"))}), {"ok"}},
        {"a total above the cap is read and dropped", Cat({Segment(1, 1, 4096, 1, B("ab")), Frame(B("ok"))}), {"ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCamera camera;
        SendAndLinger(camera, c.stream);
        Link l(camera.Port());
        ASSERT_NE(l.link, nullptr);
        // The cap the "total above the cap" case exceeds: 4096 is more than 1024, so that segment
        // is read and thrown away rather than collected.
        l.link->maxMessage = 1024;
        for (const std::string& want : c.messages) {
            Message m = Read(l.link, true);
            EXPECT_EQ(m.result, TCP_RECV_OK);
            EXPECT_EQ(m.data, want);
        }
        // A non-waiting read after the expected messages must find nothing, proving no extra
        // message was assembled from dropped parts.
        EXPECT_EQ(Read(l.link, false).result, TCP_RECV_NOTHING);
    }
}

// Without waiting, each call handles one unit from the stream: a keep-alive or an unfinished
// segment reports nothing, and only the completing segment delivers "xy".
TEST(TcpLinkFrames, WithoutWaitKeepAlivesAndPartsReportNothingYet)
{
    FakeCamera camera;
    SendAndLinger(camera, Cat({Frame(B("a")), KeepAlive(), Segment(1, 2, 2, 1, B("x")), Segment(1, 2, 2, 2, B("y"))}));
    Link l(camera.Port());
    // Gives the camera time to send everything, so the non-waiting reads below see the whole
    // stream already buffered.
    port::SleepMs(100); // everything has arrived
    EXPECT_EQ(Read(l.link, false).data, "a");
    EXPECT_EQ(Read(l.link, false).result, TCP_RECV_NOTHING); // keep-alive
    EXPECT_EQ(Read(l.link, false).result, TCP_RECV_NOTHING); // first segment
    Message m = Read(l.link, false);
    EXPECT_EQ(m.result, TCP_RECV_OK);
    EXPECT_EQ(m.data, "xy");
    EXPECT_EQ(Read(l.link, false).result, TCP_RECV_NOTHING); // nothing there at all
}

// cutBody is a complete ten-byte frame, then a head declaring 100 bytes followed by only ten; the
// first read returns the complete frame, which is why a second read is made for it.
TEST(TcpLinkFrames, BrokenStreamsEndTheLink)
{
    Bytes badMagic = Frame(B("abc"));
    badMagic[0] = '2';
    Bytes cutBody = Cat({Frame(B("0123456789")), Bytes{0x31, 0x31, 0x31, 0x31, 100, 0, 0, 0}, B("0123456789")});
    // Only the stall case may end on the clock: every other case keeps the
    // default stall limit, so its end comes from the bytes or the peer's close,
    // however late a loaded machine lets the peer run.
    const uint32_t kShortStall = 300;
    const struct {
        const char* what;
        Bytes stream;
        bool closeAfter;
        int result;
        uint32_t stallMs;
    } cases[] = {
        {"wrong magic", badMagic, false, TCP_RECV_ERROR, TCP_LINK_STALL_MS},
        {"length above the cap", Cat({Bytes{0x31, 0x31, 0x31, 0x31, 0xF0, 0xFF, 0xFF, 0x7F}}), false, TCP_RECV_ERROR,
         TCP_LINK_STALL_MS},
        {"segment length above the cap", Segment(1, 1, 8, 1, B("ab"), 0, 0x10000000), false, TCP_RECV_ERROR,
         TCP_LINK_STALL_MS},
        {"peer closes in the middle of a body", cutBody, true, TCP_RECV_PEER_CLOSED, TCP_LINK_STALL_MS},
        {"peer stalls in the middle of a body", cutBody, false, TCP_RECV_ERROR, kShortStall},
        {"peer closes before anything", Bytes(), true, TCP_RECV_PEER_CLOSED, TCP_LINK_STALL_MS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCamera camera;
        Bytes stream = c.stream;
        bool closeAfter = c.closeAfter;
        camera.Serve([stream, closeAfter](Peer& peer) {
            peer.Send(stream);
            if (!closeAfter)
                peer.WaitClosed(60000); // held open until the client has seen the stall
        });
        Link l(camera.Port());
        // Set per case: only the stall case gets 300 ms, so every other case must end on its bytes
        // or on the peer's close.
        l.link->stallMs = c.stallMs;
        l.link->maxMessage = 1024;
        // The link's own clock: the stall is measured on it, so a slow
        // scheduler can only make the wait longer, never shorter.
        const uint32_t start = port::TickCount();
        const uint32_t patience = 60000; // a bound for a broken build, never reached
        Message first = Read(l.link, true, patience);
        if (first.data == "0123456789")
            first = Read(l.link, true, patience);
        EXPECT_EQ(first.result, c.result);
        // Only the stall case has a lower bound on its duration; the others may end as soon as
        // their bytes are read.
        if (c.stallMs == kShortStall) {
            EXPECT_GE(port::TickCount() - start, kShortStall);
        }
        EXPECT_TRUE(l.link->closed.load());
        EXPECT_EQ(Read(l.link, true).result, TCP_RECV_ERROR) << "a closed link fails at once";
    }
}

// The camera declares six body bytes but sends only five, 'a' at once and then "bcde" 200 ms
// apart, so the body never completes and only the stall limit can end the read.
TEST(TcpLinkFrames, StallIsMeasuredFromTheLastProgress)
{
    FakeCamera camera;
    camera.Serve([](Peer& peer) {
        peer.Send({0x31, 0x31, 0x31, 0x31, 6, 0, 0, 0, 'a'});
        for (char ch : std::string("bcde")) { // slow, but never silent for the whole limit
            port::SleepMs(200);
            peer.Send({static_cast<unsigned char>(ch)});
        }
        peer.WaitClosed(5000);
    });
    Link l(camera.Port());
    // 300 ms between a late byte and the limit, so a slow scheduler on a
    // loaded machine cannot make a gap look like a stall.
    l.link->stallMs = 500;
    auto start = Clock::now();
    // The 10 s read time-out is far above the expected 1.3 s, so a result of TCP_RECV_ERROR comes
    // from the stall rule rather than the wait running out.
    Message m = Read(l.link, true, 10000);
    EXPECT_EQ(m.result, TCP_RECV_ERROR);
    // 800 ms of trickle, then 500 ms of silence; measured from the start it
    // would end at 500 ms, in the middle of the trickle.
    EXPECT_GE(MsSince(start), 1250);
}

// Keep-alives arrive every 50 ms for about a second; the waiting read must still end with nothing
// at its 300 ms time-out, inside a 900 ms upper bound, and leave the link open.
TEST(TcpLinkFrames, WaitEndsAfterTheTimeOutEvenWhileKeepAlivesFlow)
{
    FakeCamera camera;
    camera.Serve([](Peer& peer) {
        for (int i = 0; i < 20; ++i) {
            peer.Send(KeepAlive());
            port::SleepMs(50);
        }
        peer.WaitClosed(5000);
    });
    Link l(camera.Port());
    auto start = Clock::now();
    EXPECT_EQ(Read(l.link, true, 300).result, TCP_RECV_NOTHING);
    long ms = MsSince(start);
    EXPECT_GE(ms, 300);
    EXPECT_LT(ms, 900);
    EXPECT_FALSE(l.link->closed.load()) << "a quiet peer is not an error";
}

// Sends the bytes one at a time, gapMs apart (all at once for 0), until the
// client goes away; then waits for it to close.
void Trickle(Peer& peer, const Bytes& bytes, int gapMs)
{
    if (gapMs == 0) {
        peer.Send(bytes);
    } else {
        for (unsigned char b : bytes) {
            // One byte per call with MSG_NOSIGNAL, so a client that has gone away turns into a
            // failed send that ends the trickle instead of a SIGPIPE.
            if (::send(peer.fd(), &b, 1, MSG_NOSIGNAL) <= 0)
                return;
            port::SleepMs(static_cast<unsigned>(gapMs));
        }
    }
    peer.WaitClosed(5000);
}

// Every byte comes well inside the silence limits (the stall limit stays at
// its 20 s default), so only the link's deadline can end a trickled exchange:
// as a time-out, with the link closed, however long the peer would go on.
TEST(TcpLinkDeadline, ATricklingPeerCannotStretchAnExchange)
{
    // The 400 ms read time-out passed below is shorter than this deadline, yet trickled cases must
    // last at least 580 ms, so the read time-out alone must not end them. Each trickle outlasts
    // the deadline: 64 greeting bytes at 40 ms take 2560 ms, and 8 head bytes at 150 ms take 1200
    // ms.
    const uint32_t kDeadline = 600;
    const struct {
        const char* what;
        bool greeting; // else one framed message in waiting mode
        Bytes stream;
        int gapMs;
        int result;
    } cases[] = {
        {"greeting a byte at a time", true, Greeting(3), 40, TCP_RECV_NOTHING},
        {"frame head a byte at a time", false, Frame(B("x")), 150, TCP_RECV_NOTHING},
        {"frame body a byte at a time", false, Frame(Bytes(100, 'b')), 40, TCP_RECV_NOTHING},
        {"segment body a byte at a time", false, Segment(1, 1, 60, 1, Bytes(60, 's')), 40, TCP_RECV_NOTHING},
        {"greeting in time", true, Greeting(3), 0, TCP_RECV_OK},
        {"frame in time", false, Frame(B("abc")), 0, TCP_RECV_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCamera camera;
        const Bytes stream = c.stream;
        const int gapMs = c.gapMs;
        camera.Serve([stream, gapMs](Peer& peer) { Trickle(peer, stream, gapMs); });
        Link l(camera.Port());
        // Set after connecting and before any read, so the deadline covers the whole exchange
        // below.
        TcpLinkSetDeadline(l.link, kDeadline);
        const uint32_t start = port::TickCount();
        int result;
        if (c.greeting) {
            unsigned char buffer[64];
            result = TcpLinkRecvRaw(buffer, l.link, 400);
        } else {
            result = Read(l.link, true, 400).result;
        }
        const uint32_t took = port::TickCount() - start;
        EXPECT_EQ(result, c.result);
        if (c.result == TCP_RECV_OK) {
            EXPECT_FALSE(l.link->closed.load());
        } else {
            EXPECT_GE(took, kDeadline - 20); // the tick count's own granularity
            EXPECT_LT(took, kDeadline + 500);
            EXPECT_TRUE(l.link->closed.load());
            EXPECT_EQ(Read(l.link, true).result, TCP_RECV_ERROR) << "a closed link fails at once";
        }
    }
}

// The camera drains about 4 KB every 10 ms, so 64 MiB would take minutes; the 600 ms deadline must
// end the send with -1 and close the link even though the reader always makes progress.
TEST(TcpLinkDeadline, ASlowReaderCannotStretchASend)
{
    FakeCamera camera;
    std::atomic<bool> done{false};
    camera.Serve([&done](Peer& peer) {
        unsigned char sink[4096];
        const uint32_t start = port::TickCount();
        // About 400 KB/s, for 5 s at most: always progress, never enough.
        while (!done && port::TickCount() - start < 5000 && ::recv(peer.fd(), sink, sizeof(sink), 0) > 0)
            port::SleepMs(10);
    });
    Link l(camera.Port());
    std::vector<unsigned char> big(64u * 1024 * 1024, 0x55);
    TcpLinkSetDeadline(l.link, 600);
    const uint32_t start = port::TickCount();
    EXPECT_EQ(TcpLinkSend(l.link, big.data(), static_cast<uint32_t>(big.size())), -1);
    const uint32_t took = port::TickCount() - start;
    EXPECT_GE(took, 580u);
    EXPECT_LT(took, 1100u);
    EXPECT_TRUE(l.link->closed.load());
    // Lets the camera's drain loop stop before its own five-second limit.
    done = true;
}

// A deadline of 1 ms followed by 0 must leave no deadline: the read after a 50 ms sleep still
// receives the frame.
TEST(TcpLinkDeadline, LiftedByZero)
{
    FakeCamera camera;
    camera.Serve([](Peer& peer) { Trickle(peer, Frame(B("late")), 0); });
    Link l(camera.Port());
    TcpLinkSetDeadline(l.link, 1);
    TcpLinkSetDeadline(l.link, 0);
    port::SleepMs(50);
    EXPECT_EQ(Read(l.link, true).data, "late");
}

// The greeting arrives as 10 bytes, then 54 bytes 50 ms later, followed at once by a frame in the
// same stream.
TEST(TcpLinkGreeting, SixtyFourBytesInPieces)
{
    FakeCamera camera;
    Bytes greeting = Greeting(3);
    camera.Serve([greeting](Peer& peer) {
        peer.Send(Bytes(greeting.begin(), greeting.begin() + 10));
        port::SleepMs(50);
        peer.Send(Bytes(greeting.begin() + 10, greeting.end()));
        peer.Send(Frame(B("after")));
        peer.WaitClosed(5000);
    });
    Link l(camera.Port());
    unsigned char buffer[64] = {0};
    ASSERT_EQ(TcpLinkRecvRaw(buffer, l.link, 2000), TCP_RECV_OK);
    EXPECT_EQ(Bytes(buffer, buffer + 64), greeting);
    EXPECT_EQ(Read(l.link, true).data, "after") << "the greeting read takes exactly 64 bytes";
}

// Thirty of the 64 greeting bytes, then silence: the raw read must time out near its 400 ms and
// close the link.
TEST(TcpLinkGreeting, SilenceAfterPartOfTheGreetingTimesOut)
{
    FakeCamera camera;
    camera.Serve([](Peer& peer) {
        peer.Send(Bytes(30, 'g'));
        peer.WaitClosed(5000);
    });
    Link l(camera.Port());
    unsigned char buffer[64];
    auto start = Clock::now();
    EXPECT_EQ(TcpLinkRecvRaw(buffer, l.link, 400), TCP_RECV_NOTHING);
    long ms = MsSince(start);
    EXPECT_GE(ms, 380);
    EXPECT_LT(ms, 1500);
    EXPECT_TRUE(l.link->closed.load());
}

// The script returns after ten bytes, and Serve then closes the peer, so the greeting read sees
// the close partway through.
TEST(TcpLinkGreeting, PeerClosingMidGreeting)
{
    FakeCamera camera;
    camera.Serve([](Peer& peer) { peer.Send(Bytes(10, 'g')); });
    Link l(camera.Port());
    unsigned char buffer[64];
    EXPECT_EQ(TcpLinkRecvRaw(buffer, l.link, 2000), TCP_RECV_PEER_CLOSED);
}

// Expects 21 bytes: an 8-byte head and the 5-byte body, then an 8-byte keep-alive produced by the
// empty send. Join makes the camera thread's write to got visible before it is compared.
TEST(TcpLinkSend, OneFrameHeadAndBody)
{
    FakeCamera camera;
    Bytes got;
    camera.Serve([&got](Peer& peer) { got = peer.Recv(8 + 5 + 8); });
    Link l(camera.Port());
    EXPECT_EQ(TcpLinkSend(l.link, "hello", 5), 0);
    EXPECT_EQ(TcpLinkSend(l.link, nullptr, 0), 0);
    camera.Join();
    EXPECT_EQ(got, Cat({Frame(B("hello")), KeepAlive()}));
}

// The camera never reads, so the socket buffers fill and the send makes no progress; after the 300
// ms stall the link closes and later sends fail at once.
TEST(TcpLinkSend, APeerThatStopsReadingClosesTheLink)
{
    FakeCamera camera;
    std::atomic<bool> done{false};
    camera.Serve([&done](Peer&) {
        while (!done)
            port::SleepMs(10);
    });
    Link l(camera.Port());
    l.link->stallMs = 300;
    std::vector<unsigned char> big(64u * 1024 * 1024, 0x55);
    auto start = Clock::now();
    EXPECT_EQ(TcpLinkSendAll(static_cast<uint32_t>(big.size()), l.link, big.data()), -1);
    EXPECT_GE(MsSince(start), 300);
    EXPECT_TRUE(l.link->closed.load());
    EXPECT_EQ(TcpLinkSend(l.link, "x", 1), -1);
    done = true;
}

// The first connect must finish well inside its 3000 ms budget. Every listed address, including a
// host name and an empty string, is accepted by TcpConnectorCreate but must fail to connect.
TEST(TcpConnector, ConnectsWithinTheFirstSliceAndFailsOnBadAddresses)
{
    FakeCamera camera;
    camera.Serve([](Peer& peer) { peer.WaitClosed(3000); });
    auto start = Clock::now();
    port::Socket s = ConnectTo(camera.Port(), 3000);
    EXPECT_NE(s, port::kNoSocket);
    EXPECT_LT(MsSince(start), 1000);
    // The socket is handed to a link so it is closed the same way the other tests close theirs.
    TcpLinkClose(TcpLinkCreate(s));

    for (const char* ip : {"127.0.0.1.1.1.1.1", "999.1.1.1", "localhost", ""}) {
        SCOPED_TRACE(ip);
        TCP_CONNECTOR* c = nullptr;
        ASSERT_EQ(TcpConnectorCreate(camera.Port(), ip, &c), 0);
        EXPECT_EQ(TcpConnectorConnect(1000, c), port::kNoSocket);
        TcpConnectorDestroy(c);
    }
}

// The port belonged to a camera that has been destroyed, so connection attempts are refused; the
// connector must still return kNoSocket.
TEST(TcpConnector, ARefusedPortFailsEverySlice)
{
    uint16_t port;
    {
        FakeCamera gone;
        port = gone.Port();
    }
    TCP_CONNECTOR* c = nullptr;
    ASSERT_EQ(TcpConnectorCreate(port, "127.0.0.1", &c), 0);
    EXPECT_EQ(TcpConnectorConnect(2500, c), port::kNoSocket);
    TcpConnectorDestroy(c);
}

// The fillers are non-blocking, so their connects do not stall the test; the 50 ms sleep lets
// their handshakes fill the queue before the timed attempt, which must then use nearly all of its
// 1500 ms.
TEST(TcpConnector, APeerThatNeverAnswersTakesTheWholeTimeOut)
{
    // A listener whose accept queue is full drops further connection requests
    // unanswered, like an address where nothing answers.
    FakeCamera camera(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(camera.Port());
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        fillers.push_back(fd);
    }
    port::SleepMs(50);
    TCP_CONNECTOR* c = nullptr;
    ASSERT_EQ(TcpConnectorCreate(camera.Port(), "127.0.0.1", &c), 0);
    auto start = Clock::now();
    EXPECT_EQ(TcpConnectorConnect(1500, c), port::kNoSocket);
    long ms = MsSince(start);
    EXPECT_GE(ms, 1450);
    EXPECT_LT(ms, 2500);
    TcpConnectorDestroy(c);
    for (int fd : fillers)
        ::close(fd);
}

// Collects callback results under a mutex because the link delivers them from its own threads; a
// null pointer with length -1 is counted as a lost-link report, anything else as a message.
struct Collected {
    std::mutex lock;
    std::vector<std::string> messages;
    int lost = 0;
    static void OnMessage(void* user, const unsigned char* data, int length)
    {
        Collected* self = static_cast<Collected*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        if (data == nullptr && length == -1)
            ++self->lost;
        else
            self->messages.emplace_back(data, data + length);
    }
};

// The camera sends "one", a two-segment "two!" with a keep-alive between its parts, records when
// the client's first frame arrives, then closes. The poll waits up to 100 × 10 ms for the
// lost-link report.
TEST(TcpLinkThreads, ReceiveThreadDeliversAndHeartbeatKeepsAlive)
{
    FakeCamera camera;
    std::atomic<long> keepAliveMs{-1};
    camera.Serve([&keepAliveMs](Peer& peer) {
        auto start = Clock::now();
        peer.Send(Cat({Frame(B("one")), Segment(1, 2, 4, 1, B("tw")), KeepAlive(), Segment(1, 2, 4, 2, B("o!"))}));
        Bytes head = peer.Recv(8, 3000); // the client's first frame is its keep-alive
        if (head == KeepAlive())
            keepAliveMs = MsSince(start);
        port::SleepMs(100);
        // then the camera goes away
    });
    Link l(camera.Port());
    Collected got;
    ASSERT_EQ(TcpLinkStartHeartbeat(l.link, Collected::OnMessage, &got), 0);
    ASSERT_EQ(TcpLinkStartRecvThread(l.link), 0);
    // Starting the receive thread a second time must return 1 rather than start another.
    EXPECT_EQ(TcpLinkStartRecvThread(l.link), 1);
    camera.Join();
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard<std::mutex> guard(got.lock);
            if (got.lost > 0)
                break;
        }
        port::SleepMs(10);
    }
    std::lock_guard<std::mutex> guard(got.lock);
    EXPECT_EQ(got.messages, (std::vector<std::string>{"one", "two!"}));
    EXPECT_EQ(got.lost, 1) << "the heartbeat reports the lost link once";
    EXPECT_GE(keepAliveMs.load(), 800);
    EXPECT_LE(keepAliveMs.load(), 2000);
}

// A shortened pass keeps the rule of every tenth pass: what lets a fuzzer
// open and close a session per input without waiting out default passes.
TEST(TcpLinkThreads, ShortenedHeartbeatPass)
{
    // Ten passes of 5 ms make 50 ms per keep-alive, so three need at least 3 × 10 × 5 = 150 ms,
    // while default passes would need more than the bound allows.
    FakeCamera camera;
    std::atomic<int> keepAlives{0};
    camera.Serve([&keepAlives](Peer& peer) {
        while (keepAlives < 3 && peer.Recv(8, 3000) == KeepAlive())
            ++keepAlives;
        peer.WaitClosed(3000);
    });
    Link l(camera.Port());
    l.link->heartbeatPassMs = 5;
    Collected got;
    const uint32_t start = port::TickCount();
    ASSERT_EQ(TcpLinkStartHeartbeat(l.link, Collected::OnMessage, &got), 0);
    // Default passes could not send three within this bound (1 s each).
    const uint32_t bound = 2 * TCP_LINK_HEARTBEAT_PASS_MS * 10;
    while (keepAlives < 3 && port::TickCount() - start < bound)
        port::SleepMs(1);
    EXPECT_EQ(keepAlives.load(), 3);
    EXPECT_GE(port::TickCount() - start, 3u * 10 * 5) << "one keep-alive per ten passes";
}

// Stdout is captured so the test can require that a leading unbalanced cleanup, two startups and
// three cleanups print nothing.
TEST(Winsock, ReferenceCountedStartAndCleanup)
{
    // Unbalanced cleanups are ignored; nothing is printed on this system.
    testing::internal::CaptureStdout();
    WinsockCleanup();
    WinsockStartup();
    WinsockStartup();
    WinsockCleanup();
    WinsockCleanup();
    WinsockCleanup();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
