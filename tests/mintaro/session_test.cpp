/*
 * Tests a device session against FakeCamera, a local TCP server whose script runs per test. Each
 * session follows the same order: connect, read the greeting, hand the socket to CreateNetDevice,
 * optionally SetTimes, then Login, then operations, then Release, and finally join the camera.
 * Replies to commands carry the command code plus 0x1000000. Replies are routed to the waiting
 * operation on the session's receive thread, and device-initiated packets become event callbacks.
 * The file also covers configuration payload assembly, the credential encryptors and the lookup of
 * the local hardware address.
 */
#include "Common/WRB_ConnectProc.h"
#include "Common/WRB_TCPLink.h"
#include "Encrypt.h"
#include "FacConfig.h"
#include "NetDevice.h"
#include "fac_builder.h"
#include "fake_camera.h"
#include "zv_port_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <string>

using fake_camera::Bytes;
using fake_camera::FakeCamera;
using fake_camera::Frame;
using fake_camera::Get32;
using fake_camera::Greeting;
using fake_camera::Packet;
using fake_camera::Peer;
using fake_camera::Put32;

namespace {

// The connector is destroyed once the connect attempt ends; the connected socket outlives it, and
// kNoSocket is returned if the connector cannot be created.
port::Socket ConnectTo(uint16_t port)
{
    TCP_CONNECTOR* connector = nullptr;
    if (TcpConnectorCreate(port, "127.0.0.1", &connector) != 0)
        return port::kNoSocket;
    port::Socket s = TcpConnectorConnect(2000, connector);
    TcpConnectorDestroy(connector);
    return s;
}

// Connects, reads the greeting as the push does, and makes a session.
CNetDVSDevice* Open(FakeCamera& camera, int* error)
{
    // The greeting link exists only to read the greeting; if the greeting does not arrive, no
    // session is made, null is returned and *error is left as the caller set it.
    port::Socket s = ConnectTo(camera.Port());
    TCP_LINK* greetingLink = TcpLinkCreate(s);
    unsigned char greeting[NET_GREETING_SIZE] = {0};
    CNetDevice* session = nullptr;
    if (TcpLinkRecvRaw(greeting, greetingLink, 2000) == TCP_RECV_OK)
        session = CreateNetDevice(error, greeting, s, nullptr);
    if (session != nullptr)
        greetingLink->socket = port::kNoSocket; // the session owns the socket now
    TcpLinkClose(greetingLink);
    return static_cast<CNetDVSDevice*>(session);
}

// Shortens every session wait so failure paths finish quickly in tests.
NET_SESSION_TIMES FastTimes()
{
    NET_SESSION_TIMES t;
    t.loginReplyMs = 2000;
    t.pollMs = 10;
    t.limitedPolls = 10;
    t.replyLimitMs = 500;
    t.eventAMs = 500;
    t.eventBMs = 500;
    t.releaseWaitMs = 500;
    return t;
}

// Only version 3 produces a session; older and newer greetings give their own error codes and
// null.
TEST(CreateNetDevice, OnlyProtocolVersionThreeMakesASession)
{
    const struct {
        uint32_t version;
        int error;
    } cases[] = {{2, NET_ERR_VERSION_OLD}, {3, NET_OK}, {4, NET_ERR_VERSION_NEW}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        FakeCamera camera;
        Bytes greeting = Greeting(c.version);
        camera.Serve([greeting](Peer& peer) {
            peer.Send(greeting);
            peer.WaitClosed(3000);
        });
        port::Socket s = ConnectTo(camera.Port());
        TCP_LINK* link = TcpLinkCreate(s);
        unsigned char got[NET_GREETING_SIZE];
        ASSERT_EQ(TcpLinkRecvRaw(got, link, 2000), TCP_RECV_OK);
        int error = -1;
        CNetDevice* session = CreateNetDevice(&error, got, s, nullptr);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(session != nullptr, c.error == NET_OK);
        if (session != nullptr) {
            CNetDVSDevice* dvs = static_cast<CNetDVSDevice*>(session);
            EXPECT_EQ(dvs->ProtocolVersion(), 3u);
            // The session keeps the 64-byte greeting exactly as received.
            EXPECT_EQ(Bytes(dvs->Greeting(), dvs->Greeting() + 64), greeting);
            EXPECT_EQ(dvs->GetLinkState(), NET_ERR_LINK) << "not logged in";
            // The session now owns the socket, so the link must not close it.
            link->socket = port::kNoSocket;
        }
        TcpLinkClose(link); // closes the socket only when no session took it
        Release(session);
        camera.Join();
    }
    Release(nullptr); // does nothing
}

// The main road: a package's configuration, assembled in format B, reaches
// the camera as command 0x0D01, and any framed answer counts.
TEST(DeviceSession, ConfigurationPushAsCommand0D01)
{
    using namespace fac_test;
    CFacPackage package;
    ASSERT_EQ(package.LoadFromBytes(MakeFac("CUST", ReadData("common.enc"),
                                            {{"login_icon.jpg", ReadData("login_logo.enc")},
                                             {"title_icon.png", ReadData("title_logo.enc")},
                                             {"Model_A", ReadData("model_a.enc")}})),
              FAC_LOAD_OK);
    CFacConfig config;
    // Builds the items for device type index 0 of the package.
    ASSERT_TRUE(config.BuildConfigItems(package, 0));
    std::vector<unsigned char> payload;
    config.GetSendData(false, payload);

    // What the camera must see, built by hand.
    Bytes want;
    // The expected payload is an item count, 64-byte items with the key at 0 and the value at 32
    // ("A1" puts 'A' at 0 and '1' at 32), then each logo as a 16-byte name, a 32-bit length and
    // its decrypted bytes.
    Put32(want, 3);
    for (const char* kv : {"A1", "B2", "C3"}) {
        Bytes item(64, 0);
        item[0] = static_cast<unsigned char>(kv[0]);
        item[32] = static_cast<unsigned char>(kv[1]);
        want.insert(want.end(), item.begin(), item.end());
    }
    for (const auto& logo : {std::make_pair(std::string("login_icon.jpg"), ReadData("login_logo.bin")),
                             std::make_pair(std::string("title_icon.png"), ReadData("title_logo.bin"))}) {
        Bytes name(16, 0);
        std::memcpy(name.data(), logo.first.data(), logo.first.size());
        want.insert(want.end(), name.begin(), name.end());
        Put32(want, static_cast<uint32_t>(logo.second.size()));
        want.insert(want.end(), logo.second.begin(), logo.second.end());
    }
    ASSERT_EQ(payload, want);

    FakeCamera camera;
    Bytes received;
    camera.Serve([&received](Peer& peer) {
        peer.Send(Greeting(3));
        received = peer.RecvFrame();
        // A keep-alive arrives before the framed answer, and the receive below still has to report
        // a frame.
        peer.Send(fake_camera::KeepAlive());
        peer.Send(Frame(Packet(0x1000D01, {0, 0, 0, 0})));
        peer.WaitClosed(3000);
    });
    int error = -1;
    CNetDVSDevice* session = Open(camera, &error);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(SendCommand(session, 0x0D01, payload.data(), static_cast<uint32_t>(payload.size())), NET_OK);
    uint32_t length = 0;
    unsigned char* answer = nullptr;
    // The received frame is heap-allocated for the caller, so it is released with std::free.
    EXPECT_EQ(TcpLinkRecvFrame(&length, session->Link(), &answer, true, 5000), TCP_RECV_OK);
    std::free(answer);
    Release(session);
    camera.Join();
    EXPECT_EQ(received, Packet(0x0D01, want));
}

TEST(DeviceSession, SendCommandFramesHeadAndPayload)
{
    FakeCamera camera;
    Bytes head;
    camera.Serve([&head](Peer& peer) {
        peer.Send(Greeting(3));
        // 8 bytes of frame head, 16 bytes of packet head, then the 196-byte payload.
        head = peer.Recv(8 + 16 + 196);
    });
    int error = -1;
    CNetDVSDevice* session = Open(camera, &error);
    ASSERT_NE(session, nullptr);
    Bytes payload(196);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(SendCommand(session, 0x0D01, payload.data(), 196), NET_OK);
    camera.Join();
    EXPECT_EQ(head, Frame(Packet(0x0D01, payload)));
    // The frame length counts the packet head and payload: 16 + 196 = 212.
    EXPECT_EQ(Get32(head.data() + 4), 212u);
    // The camera has gone: the next send fails.
    port::SleepMs(50);
    int r = NET_OK;
    // The first sends after the peer closes can still land in the socket buffer, so up to 50 are
    // tried before a failure is expected.
    for (int i = 0; i < 50 && r == NET_OK; ++i)
        r = SendCommand(session, 0x0D01, payload.data(), 196);
    EXPECT_EQ(r, NET_ERR_LINK);
    Release(session);
}

// A camera that answers the login with the given reply packet, after checking
// the login packet; records the login record it saw.
struct LoginCamera {
    FakeCamera camera;
    Bytes loginPacket;
    void Serve(Bytes greeting, Bytes reply, std::function<void(Peer&)> after = nullptr)
    {
        camera.Serve([this, greeting, reply, after](Peer& peer) {
            peer.Send(greeting);
            loginPacket = peer.RecvFrame();
            peer.Send(Frame(reply));
            if (after)
                after(peer);
            peer.WaitClosed(3000);
        });
    }
};

// Device codes 2, 3/4 and 13 map to the user, password and locked errors; any other code, 7 here,
// is returned unchanged.
TEST(DeviceSessionLogin, RefusalsMapTheDeviceErrorCode)
{
    const struct {
        uint32_t code;
        int result;
    } cases[] = {{2, NET_ERR_LOGIN_USER}, {3, NET_ERR_LOGIN_PASSWORD}, {4, NET_ERR_LOGIN_PASSWORD},
                 {13, NET_ERR_LOGIN_LOCKED}, {7, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        LoginCamera cam;
        Bytes refusal;
        Put32(refusal, c.code);
        cam.Serve(Greeting(3), Packet(0x1000102, refusal));
        int error = -1;
        CNetDVSDevice* session = Open(cam.camera, &error);
        ASSERT_NE(session, nullptr);
        session->SetTimes(FastTimes());
        EXPECT_EQ(session->Login("admin", "secret", nullptr), c.result);
        Release(session);
        cam.camera.Join();
        // The login record: user at 4, password at 36, everything else zero here.
        ASSERT_EQ(cam.loginPacket.size(), 16u + 116u);
        // Login is command 0x101 with a 116-byte record, whose length is at packet offset 12.
        EXPECT_EQ(Get32(cam.loginPacket.data()), 0x101u);
        EXPECT_EQ(Get32(cam.loginPacket.data() + 12), 116u);
        EXPECT_STREQ(reinterpret_cast<const char*>(cam.loginPacket.data() + 16 + 4), "admin");
        EXPECT_STREQ(reinterpret_cast<const char*>(cam.loginPacket.data() + 16 + 36), "secret");
    }
}

TEST(DeviceSessionLogin, CredentialsAreTransformedByTheGreetingsAlgorithm)
{
    const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
    LoginCamera cam;
    Bytes refusal;
    Put32(refusal, 2);
    // The greeting selects XOR and supplies the 4-byte key that the login applies to the
    // credentials.
    cam.Serve(Greeting(3, ENCRYPT_ID_XOR, key), Packet(0x1000102, refusal));
    int error = -1;
    CNetDVSDevice* session = Open(cam.camera, &error);
    ASSERT_NE(session, nullptr);
    session->SetTimes(FastTimes());
    const std::string longPassword(40, 'p'); // cut to 31 bytes + NUL
    EXPECT_EQ(session->Login("admin", longPassword.c_str(), nullptr), NET_ERR_LOGIN_USER);
    Release(session);
    cam.camera.Join();
    ASSERT_EQ(cam.loginPacket.size(), 132u);
    // User at 16 + 4 and password at 16 + 36 in the packet.
    const unsigned char* user = cam.loginPacket.data() + 20;
    const unsigned char* password = cam.loginPacket.data() + 52;
    const char plainUser[] = "admin";
    for (int i = 0; i < 6; ++i) // the name and its NUL
        EXPECT_EQ(user[i], static_cast<unsigned char>(plainUser[i] ^ key[i % 4])) << i;
    // Bytes after the name's NUL stay zero, so only the string and its terminator are transformed.
    for (int i = 6; i < 32; ++i)
        EXPECT_EQ(user[i], 0) << i;
    for (int i = 0; i < 31; ++i)
        EXPECT_EQ(password[i], static_cast<unsigned char>('p' ^ key[i % 4])) << i;
    EXPECT_EQ(password[31], key[31 % 4]) << "the NUL, transformed";
}

TEST(DeviceSessionLogin, AnUnknownAlgorithmFailsTheLoginWithoutAMessageBox)
{
    std::vector<std::wstring> boxes;
    // Captures would-be message boxes so the test can check that none appeared.
    port_testing::SetMessageBoxSink([&](const std::wstring& text) { boxes.push_back(text); });
    const unsigned char key[4] = {1, 2, 3, 4};
    FakeCamera camera;
    Bytes afterGreeting;
    camera.Serve([&afterGreeting, key](Peer& peer) {
        // 0x20000 is an algorithm id EncryptById does not know.
        peer.Send(Greeting(3, 0x20000, key));
        // Waits 300 ms for even one byte; an empty result shows the login sent nothing.
        afterGreeting = peer.Recv(1, 300);
    });
    int error = -1;
    CNetDVSDevice* session = Open(camera, &error);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->Login("admin", "pw", nullptr), NET_ERR_ALGORITHM);
    // The camera's short wait ends on its own, so it is joined before the session is released.
    camera.Join();
    Release(session);
    // Removes the sink so later tests show boxes normally.
    port_testing::SetMessageBoxSink(nullptr);
    EXPECT_TRUE(afterGreeting.empty()) << "nothing is sent";
    EXPECT_TRUE(boxes.empty());
}

// Builds an accepted-login reply whose 116-byte payload is addressed by packet offset: at(40) is
// payload[24], and put stores values little-endian.
Bytes AcceptReply()
{
    Bytes payload(116, 0); // packet offsets 16..131
    auto at = [&payload](size_t packetOffset) -> unsigned char& { return payload[packetOffset - 16]; };
    auto put = [&payload](size_t packetOffset, uint32_t v) {
        for (size_t i = 0; i < 4; ++i)
            payload[packetOffset - 16 + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    put(16, 0x18);
    for (uint32_t i = 0; i < 5; ++i)
        put(20 + 4 * i, 100 + i);
    at(40) = 9;
    at(41) = 1;
    at(42) = 42;
    at(43) = 43;
    at(45) = 0;
    at(47) = 1;
    at(48) = 2;
    at(51) = 51;
    put(52, 0xDEADBEEF);
    put(56, 2);
    put(60, 600);
    put(64, 640);
    put(68, 680);
    at(72) = 0x34;
    at(73) = 0x12;
    at(108) = 108;
    for (size_t i = 0; i < 4; ++i)
        at(112 + i) = static_cast<unsigned char>(0xB0 + i);
    at(125) = 5;
    return Packet(0x1000101, payload);
}

// LogIn runs the login against LoginCamera with shortened times; TearDown releases the session,
// which does nothing when it is null, and joins the camera thread.
class LoggedInTest : public ::testing::Test {
protected:
    // Logs in; after the login the camera runs script.
    void LogIn(std::function<void(Peer&)> script)
    {
        cam_.Serve(Greeting(3), AcceptReply(), std::move(script));
        int error = -1;
        session_ = Open(cam_.camera, &error);
        ASSERT_NE(session_, nullptr);
        session_->SetTimes(FastTimes());
        ASSERT_EQ(session_->Login("u", "p", &info_), NET_OK);
    }
    void TearDown() override
    {
        Release(session_);
        cam_.camera.Join();
    }
    LoginCamera cam_;
    CNetDVSDevice* session_ = nullptr;
    NET_DEVICE_INFO info_{};
};

TEST_F(LoggedInTest, AcceptedLoginFillsTheDeviceInformation)
{
    LogIn(nullptr);
    EXPECT_EQ(session_->GetLinkState(), 0);
    EXPECT_EQ(info_.f1, 0);
    EXPECT_EQ(info_.f3, 0); // byte 48 is 2, not 1
    EXPECT_EQ(info_.f4, 1);
    EXPECT_EQ(info_.f5, 600u);
    EXPECT_EQ(info_.f6, 640u);
    EXPECT_EQ(info_.f7, 1);
    EXPECT_EQ(info_.f8, 51);
    EXPECT_EQ(info_.f9, -1);
    EXPECT_EQ(info_.f10, 42);
    EXPECT_EQ(info_.f11, 43);
    EXPECT_EQ(info_.f12, -1);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(info_.f13[i], 100 + i);
    EXPECT_EQ(info_.f18, 0x18u);
    EXPECT_EQ(info_.f19, 14);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(info_.f24[i], 0xB0 + i);
    EXPECT_EQ(info_.f31, 680u);
    EXPECT_EQ(info_.f32, 0x1234);
    EXPECT_EQ(info_.f33, 15);
    EXPECT_EQ(info_.f34, 108);
    EXPECT_EQ(info_.f35, 1);
    EXPECT_EQ(info_.f36, 0);
    EXPECT_EQ(info_.f37, 1);
}

// Each operation waits for the matching reply, which the receive thread delivers to it.
TEST_F(LoggedInTest, RepliesAnswerWaitingOperationsOnTheReceiveThread)
{
    LogIn([](Peer& peer) {
        Bytes cmd = peer.RecvFrame(); // 0x405: answered with a block
        peer.Send(Frame(Packet(0x1000405, {'c', 'f', 'g'})));
        // Device error 6 in the third word of a refusal surfaces as NET_ERR_DEVICE_3, with the
        // length reset to 0.
        cmd = peer.RecvFrame(); // 0x405 again: refused with device error 6
        Bytes refusal(12, 0);
        refusal[8] = 6;
        peer.Send(Frame(Packet(0x1000402, refusal)));
        cmd = peer.RecvFrame(); // 0x30D: a single value
        Bytes value;
        Put32(value, 77);
        peer.Send(Frame(Packet(0x1000302, value)));
        cmd = peer.RecvFrame(); // 0x206: status through event A
        Bytes status(260, 's');
        peer.Send(Frame(Packet(0x1000201, status)));
        cmd = peer.RecvFrame(); // 0x405: a head that claims more than the frame holds is ignored
        Bytes lying = Packet(0x1000405, {'x'});
        // The length field at packet offset 12 claims 200 bytes against one byte carried, so the
        // reply is dropped and the call times out.
        lying[12] = 200;
        peer.Send(Frame(lying));
    });
    unsigned char out[8];
    uint32_t length = 99;
    EXPECT_EQ(session_->GetParameters(out, sizeof(out), &length), NET_OK);
    EXPECT_EQ(std::string(out, out + length), "cfg");
    EXPECT_EQ(session_->GetParameters(out, sizeof(out), &length), NET_ERR_DEVICE_3);
    EXPECT_EQ(length, 0u);
    uint32_t value = 0;
    EXPECT_EQ(session_->QueryValue30D(&value), NET_OK);
    EXPECT_EQ(value, 77u);
    unsigned char status[NET_STATUS_BUFFER_SIZE];
    // A 10-byte capacity cannot hold the 260-byte status, so the copy is refused.
    EXPECT_EQ(session_->QueryStatus(status, 10), NET_ERR_BUFFER) << "the copy takes a capacity";
    EXPECT_EQ(session_->QueryStatus(status, sizeof(status)), NET_OK);
    EXPECT_EQ(status[259], 's');
    EXPECT_EQ(session_->GetParameters(out, sizeof(out), &length), NET_ERR_NO_ANSWER) << "bounded wait";
}

// Operations answered through the reply buffer send their command and hand
// the reply out, as a new copy or into the caller's buffer; a device that
// stays silent ends the short waits with 15.
TEST_F(LoggedInTest, ReplyBufferQueriesHandOutTheAnswer)
{
    // Filled by the camera thread and read by the test thread, so every access takes the lock.
    std::vector<uint32_t> sent;
    std::mutex lock;
    LogIn([&sent, &lock](Peer& peer) {
        const uint32_t replies[] = {0x1000210, 0x1000206, 0x1000306, 0x1000C08};
        for (size_t i = 0; i < 5; ++i) {
            Bytes cmd = peer.RecvFrame();
            {
                std::lock_guard<std::mutex> guard(lock);
                // Records each command code, or 0 for a frame too short to hold a packet head.
                sent.push_back(cmd.size() >= 16 ? Get32(cmd.data()) : 0);
            }
            if (i < 4) // the last one stays unanswered
                peer.Send(Frame(Packet(replies[i], Bytes(i + 1, static_cast<unsigned char>('a' + i)))));
        }
        peer.WaitClosed(3000);
    });
    unsigned char* copy = nullptr;
    uint32_t length = 99;
    // A null output pointer is refused before anything is sent, which is why it is absent from
    // sent.
    EXPECT_EQ(session_->QueryCapabilities(nullptr, &length), NET_ERR_BUFFER) << "refused before sending";
    ASSERT_EQ(session_->QueryCapabilities(&copy, &length), NET_OK);
    EXPECT_EQ(Bytes(copy, copy + length), Bytes(1, 'a'));
    std::free(copy);
    ASSERT_EQ(session_->QueryDeviceState(&copy, &length), NET_OK);
    EXPECT_EQ(Bytes(copy, copy + length), Bytes(2, 'b'));
    std::free(copy);
    unsigned char out[8] = {0};
    EXPECT_EQ(session_->QueryBlock328(out, sizeof(out), &length), NET_OK);
    EXPECT_EQ(Bytes(out, out + length), Bytes(3, 'c'));
    // The reply is 4 bytes and the capacity 3, so nothing is copied and the length is set to 0.
    EXPECT_EQ(session_->QueryBlockC06(out, 3, &length), NET_ERR_BUFFER) << "four bytes do not fit in three";
    EXPECT_EQ(length, 0u);

    const auto start = std::chrono::steady_clock::now();
    // The fifth command gets no answer, so the call ends with NET_ERR_NO_ANSWER within the short
    // limit and a null copy.
    EXPECT_EQ(session_->QueryCapabilities(&copy, &length), NET_ERR_NO_ANSWER);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the short limit";

    // Gives the camera up to 2 s to record the fifth command before comparing.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (sent.size() == 5)
                break;
        }
        port::SleepMs(10);
    }
    std::lock_guard<std::mutex> guard(lock);
    // Commands in call order, ending with the unanswered repeat; reply codes differ from the
    // commands they answer.
    EXPECT_EQ(sent, (std::vector<uint32_t>{0x20E, 0x208, 0x328, 0xC06, 0x20E}));
}

TEST_F(LoggedInTest, TheLossOfTheLinkEndsAWait)
{
    LogIn([](Peer& peer) {
        peer.RecvFrame();
        peer.Close();
    });
    std::atomic<int> events{0};
    // Counts kind-1 events only; there must be exactly one.
    session_->SetEventCallback([](void* user, CNetDevice*, int kind, int, const void*) {
        if (kind == 1)
            ++*static_cast<std::atomic<int>*>(user);
    }, &events);
    // The camera closes after the first command, so the pending wait ends with NET_ERR_LINK
    // instead of timing out.
    EXPECT_EQ(session_->StartTalk(), NET_ERR_LINK);
    EXPECT_EQ(session_->GetLinkState(), NET_ERR_LINK);
    int progress = 0;
    EXPECT_EQ(session_->GetTransferProgress(&progress), NET_ERR_LINK);
    for (int i = 0; i < 100 && events.load() == 0; ++i) // the event follows the state change
        port::SleepMs(10);
    EXPECT_EQ(events.load(), 1);
}

TEST_F(LoggedInTest, SettingsEntriesAndProgress)
{
    std::vector<Bytes> seen;
    std::mutex lock;
    LogIn([&seen, &lock](Peer& peer) {
        for (int i = 0; i < 2; ++i) {
            Bytes f = peer.RecvFrame();
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back(f);
        }
        Bytes progress;
        Put32(progress, 40);
        peer.Send(Frame(Packet(0x1000506, progress)));
    });
    // Channel 5, kind 2, value 7 sends command 0x301 with four 32-bit values; the untouched ones
    // stay 128.
    EXPECT_EQ(session_->SetImageValue(5, 2, 7, nullptr, 0), NET_OK); // kind 2 lives in byte 3
    // Channel 64 is refused locally and sends no frame, so only two frames reach the camera.
    EXPECT_EQ(session_->SetImageValue(64, 0, 1, nullptr, 0), NET_ERR_REFUSED) << "channel out of range";
    unsigned char table[NET_SETTINGS_TABLE_SIZE];
    EXPECT_EQ(session_->GetImageSettings(table, sizeof(table)), NET_OK);
    // The table holds 5 bytes per channel, so channel 5, kind 2 sits at 5 * 5 + 3.
    EXPECT_EQ(table[5 * 5 + 3], 7);
    EXPECT_EQ(table[5 * 5 + 2], 128);
    const unsigned char record[2] = {9, 8};
    // Kind 5 with a record sends 0x305: the channel, the record bytes, then zero padding to 4
    // bytes.
    EXPECT_EQ(session_->SetImageValue(3, 5, 0, record, sizeof(record)), NET_OK);
    int progress = -5;
    // Polls until the camera's progress report has arrived.
    for (int i = 0; i < 100 && session_->GetTransferProgress(&progress) != NET_OK; ++i)
        port::SleepMs(10);
    // A reported 40 is read back as 39.
    EXPECT_EQ(progress, 39);
    EXPECT_EQ(session_->GetTransferProgress(&progress), NET_ERR_DEVICE_3) << "unchanged since the last query";

    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(seen.size(), 2u);
    Bytes entry;
    for (uint32_t v : {128u, 128u, 7u, 128u})
        Put32(entry, v);
    EXPECT_EQ(seen[0], Packet(0x301, entry));
    EXPECT_EQ(seen[1], Packet(0x305, {3, 9, 8, 0}));
}

struct SeenEvent {
    int kind;
    int length;
    Bytes data;
    Bytes media; // the bytes behind a media description's data pointer
};

struct EventLog {
    std::mutex lock;
    std::vector<SeenEvent> events;
    // Copies the event's bytes and, for a 64-byte media description, the data its pointer refers
    // to, so the log does not depend on the buffers after the call.
    static void On(void* user, CNetDevice*, int kind, int length, const void* data)
    {
        EventLog* self = static_cast<EventLog*>(user);
        SeenEvent e{kind, length, {}, {}};
        if (data != nullptr && length > 0)
            e.data.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + length);
        if (kind == 0 && length == 64) {
            const unsigned char* copy = nullptr;
            // The data pointer sits at offset 56 and its length at offset 20.
            std::memcpy(&copy, e.data.data() + 56, sizeof(copy));
            e.media.assign(copy, copy + Get32(e.data.data() + 20));
        }
        std::lock_guard<std::mutex> guard(self->lock);
        self->events.push_back(e);
    }
};

// Builds a 40-byte media head: the type, three marker bytes, values from 8 to 28, with time low at
// 16 and high at 20, and the data length at 32.
Bytes MediaHead(uint8_t type, uint32_t dataLength)
{
    Bytes h(40, 0);
    h[0] = type;
    h[1] = 11;
    h[2] = 22;
    h[3] = 33;
    auto put = [&h](size_t at, uint32_t v) {
        for (size_t i = 0; i < 4; ++i)
            h[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    put(8, 0x808);
    put(12, 0x1212);
    put(16, 3500000); // 3.5 s
    put(20, 1);       // high half of the time
    put(24, 0x2424);
    put(28, 0x2828);
    put(32, dataLength);
    return h;
}

TEST_F(LoggedInTest, DeviceEventsReachTheEventCallback)
{
    EventLog log;
    // Holds the camera back until the callback is installed, so no event can arrive before there
    // is a handler.
    port::Event ready(true, false);
    LogIn([&ready](Peer& peer) {
        ready.Wait(2000);
        Bytes media = MediaHead(0, 3);
        media.insert(media.end(), {'v', 'i', 'd'});
        peer.Send(Frame(Packet(0x1000C01, media)));
        Bytes lying = MediaHead(0, 100); // claims more data than it carries
        lying.insert(lying.end(), {'x', 'y'});
        peer.Send(Frame(Packet(0x1000C01, lying)));
        Bytes alarm;
        Put32(alarm, 5);
        Put32(alarm, 6);
        peer.Send(Frame(Packet(0x1000B01, alarm)));
        peer.Send(Frame(Packet(0x1000103, {'m', 's', 'g'})));
        peer.Send(Frame(Packet(0x1000B02, {1, 2}))); // too short for its two values
        peer.Send(Frame(Packet(0x1000999, {})));     // unknown: ignored
    });
    session_->SetEventCallback(EventLog::On, &log);
    ready.Set();
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard<std::mutex> guard(log.lock);
            if (log.events.size() >= 3)
                break;
        }
        port::SleepMs(10);
    }
    port::SleepMs(100); // anything that should not come has had its chance
    std::lock_guard<std::mutex> guard(log.lock);
    // Of six frames only three become events: the media head claiming 100 bytes, the alarm too
    // short for its two values and the unknown command are dropped.
    ASSERT_EQ(log.events.size(), 3u);

    const SeenEvent& m = log.events[0];
    EXPECT_EQ(m.kind, 0);
    ASSERT_EQ(m.length, 64);
    const unsigned char* d = m.data.data();
    EXPECT_EQ(Get32(d + 4), 0u);
    EXPECT_EQ(Get32(d + 8), 33u);
    // The time is 2^32 + 3,500,000 = 4,298,467,296, so the seconds field is 4298.
    const uint64_t time = (uint64_t{1} << 32) + 3500000;
    EXPECT_EQ(Get32(d + 16), static_cast<uint32_t>(time / 1000000));
    EXPECT_EQ(Get32(d + 20), 3u);
    EXPECT_EQ(Get32(d + 24), 3500000u);
    EXPECT_EQ(Get32(d + 28), 1u);
    EXPECT_EQ(Get32(d + 32), 0x2424u);
    EXPECT_EQ(Get32(d + 36), 0x2828u);
    EXPECT_EQ(Get32(d + 40), 22u);
    EXPECT_EQ(Get32(d + 44), 11u);
    EXPECT_EQ(Get32(d + 48), 0x808u);
    EXPECT_EQ(Get32(d + 52), 0x1212u);
    EXPECT_EQ(m.media, (Bytes{'v', 'i', 'd'}));

    EXPECT_EQ(log.events[1].kind, 2);
    Bytes record;
    // The alarm event carries 128, then the two values from the packet.
    for (uint32_t v : {128u, 5u, 6u})
        Put32(record, v);
    EXPECT_EQ(log.events[1].data, record);
    EXPECT_EQ(log.events[2].kind, 4);
    EXPECT_EQ(log.events[2].data, (Bytes{'m', 's', 'g'}));
}

TEST(DeviceSession, LocalMacOfAnAddressOnNoAdapterStaysZero)
{
    FakeCamera camera;
    camera.Serve([](Peer& peer) {
        peer.Send(Greeting(3));
        peer.WaitClosed(3000);
    });
    int error = -1;
    CNetDVSDevice* session = Open(camera, &error);
    ASSERT_NE(session, nullptr);
    uint32_t nowhere = 0;
    // An address in the documentation range, which no local adapter holds.
    ASSERT_TRUE(port::ParseIPv4("203.0.113.77", &nowhere));
    GetLocalMac(session, nowhere);
    // All 8 bytes stay zero when no adapter matches.
    EXPECT_EQ(Bytes(session->LocalMac(), session->LocalMac() + 8), Bytes(8, 0));
    Release(session);
}

TEST(DeviceSession, LocalMacComesFromTheAdapterOfTheAddress)
{
    // Finds an adapter with an IPv4 address and a non-zero hardware address.
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    std::string ip, name;
    // Stops at the first non-loopback IPv4 address.
    for (ifaddrs* it = list; it != nullptr && ip.empty(); it = it->ifa_next) {
        if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET && std::string(it->ifa_name) != "lo") {
            char text[16];
            port::FormatIPv4(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr, text);
            ip = text;
            name = it->ifa_name;
        }
    }
    ::freeifaddrs(list);
    if (ip.empty())
        GTEST_SKIP() << "no adapter besides loopback";
    std::string sysfs = "/sys/class/net/" + name + "/address";
    FILE* f = std::fopen(sysfs.c_str(), "r");
    if (f == nullptr)
        GTEST_SKIP() << "no hardware address for " << name;
    unsigned m[6] = {0};
    // The adapter's hardware address as the kernel reports it, six hex octets.
    int n = std::fscanf(f, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
    std::fclose(f);
    ASSERT_EQ(n, 6);
    uint8_t mac[8];
    ASSERT_TRUE(port::AdapterMacOf(ip.c_str(), mac));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(mac[i], m[i]) << i;
    // Only six bytes are filled; the last two of the 8-byte buffer stay zero.
    EXPECT_EQ(mac[6], 0);
    EXPECT_EQ(mac[7], 0);
}

TEST(Encryptors, XorCyclesTheKeyAndUndoesItself)
{
    unsigned char key[4] = {0x01, 0x02, 0x04, 0x08};
    unsigned char data[5] = {0x10, 0x20, 0x30, 0x40, 0x50};
    const unsigned char plain[5] = {0x10, 0x20, 0x30, 0x40, 0x50};
    ASSERT_TRUE(EncryptById(ENCRYPT_ID_XOR, {data, data + 5}, {key, key + 4}));
    // 0x10^0x01 = 0x11, 0x20^0x02 = 0x22, 0x30^0x04 = 0x34, 0x40^0x08 = 0x48, and 0x50 wraps to
    // key byte 0: 0x51.
    const unsigned char want[5] = {0x11, 0x22, 0x34, 0x48, 0x51}; // the fifth byte meets the first key byte
    EXPECT_EQ(0, std::memcmp(data, want, 5));
    ASSERT_TRUE(EncryptById(ENCRYPT_ID_XOR, {data, data + 5}, {key, key + 4}));
    EXPECT_EQ(0, std::memcmp(data, plain, 5));

    // Empty ranges change nothing.
    EXPECT_TRUE(EncryptById(ENCRYPT_ID_XOR, {data, data + 5}, {key, key}));
    EXPECT_TRUE(EncryptById(ENCRYPT_ID_XOR, {data, data}, {key, key + 4}));
    EXPECT_EQ(0, std::memcmp(data, plain, 5));
    CEncryptXOR x;
    // Decrypt applies the same XOR, so it turns the plain bytes back into want.
    x.Decrypt({data, data + 5}, {key, key + 4});
    EXPECT_EQ(0, std::memcmp(data, want, 5));
}

TEST(Encryptors, UnknownIdsAreRefusedAndTheBaseOnlyTellsTheOperator)
{
    std::vector<std::wstring> boxes;
    port_testing::SetMessageBoxSink([&](const std::wstring& text) { boxes.push_back(text); });
    unsigned char key[4] = {1, 2, 3, 4};
    unsigned char data[3] = {7, 8, 9};
    // An unknown id is refused without a message box.
    EXPECT_FALSE(EncryptById(0x20000, {data, data + 3}, {key, key + 4}));
    EXPECT_TRUE(boxes.empty());
    CEncrypt base;
    base.Encrypt({data, data + 3}, {key, key + 4});
    base.Decrypt({data, data + 3}, {key, key + 4});
    port_testing::SetMessageBoxSink(nullptr);
    // The two base calls together show exactly one box, with the text CEncrypt, and leave the data
    // unchanged.
    EXPECT_EQ(boxes, std::vector<std::wstring>{L"CEncrypt"});
    EXPECT_EQ(data[0], 7);
    EXPECT_EQ(data[2], 9);
}

} // namespace
