// Feeds arbitrary bytes as what a device answers a session, through a socket
// pair: the reply to the login, then one answer per command of a sequence of
// operations that the input picks. Media, alarm and message replies may come
// in any answer and reach the event callback, which reads all they hand over.
//
// Input: byte 0 bit 0 names the XOR credential algorithm in the greeting;
// then records {op, u16 length, bytes}: the first record answers the login,
// each later one runs operation op and answers the command it sends.

#include "Common/WRB_Public.h"
#include "Encrypt.h"
#include "NetDevice.h"
#include "device_pair.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr size_t kMaxRecords = 9; // the login and eight operations

struct Record {
    uint8_t op;
    Bytes answer;
};

std::vector<Record> SplitRecords(const uint8_t* data, size_t size)
{
    std::vector<Record> records;
    size_t at = 0;
    while (at + 3 <= size && records.size() < kMaxRecords) {
        const uint8_t op = data[at];
        const size_t length = data[at + 1] | static_cast<size_t>(data[at + 2]) << 8;
        at += 3;
        const size_t take = length < size - at ? length : size - at;
        records.push_back(Record{op, Bytes(data + at, data + at + take)});
        at += take;
    }
    return records;
}

bool Readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Reads exactly n bytes, giving up when stop is set or the session closes.
bool ReadExact(int fd, unsigned char* out, size_t n, const std::atomic<bool>& stop)
{
    while (n > 0) {
        if (stop)
            return false;
        if (!Readable(fd, 1))
            continue;
        ssize_t got = ::recv(fd, out, n, 0);
        if (got <= 0)
            return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

void SendAll(int fd, const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Reads the next frame that is not a keep-alive; false when the session is done.
bool ReadCommand(int fd, Bytes& sink, const std::atomic<bool>& stop)
{
    for (;;) {
        unsigned char head[8];
        if (!ReadExact(fd, head, sizeof(head), stop))
            return false;
        const uint32_t length = WrbGetU32(head + 4);
        if (length == 0)
            continue;
        sink.resize(length);
        return ReadExact(fd, sink.data(), length, stop);
    }
}

// The device, after the login: every later command is answered with the
// next record.
void Device(int fd, const std::vector<Record>* records, std::atomic<bool>* stop)
{
    Bytes sink;
    if (!ReadCommand(fd, sink, *stop)) // the login
        return;
    for (size_t i = 1; i < records->size(); ++i) {
        if (!ReadCommand(fd, sink, *stop))
            return;
        SendAll(fd, (*records)[i].answer);
    }
}

volatile unsigned g_touched;

void Touch(const void* data, size_t length)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    unsigned sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum += p[i];
    g_touched = g_touched + sum;
}

// Reads everything an event hands over, as a host would.
void OnEvent(void*, CNetDevice*, int kind, int length, const void* data)
{
    if (data == nullptr || length <= 0)
        return;
    Touch(data, static_cast<size_t>(length));
    if (kind == 0 && length >= 64) { // media: the description carries the copied data
        const unsigned char* desc = static_cast<const unsigned char*>(data);
        const unsigned char* copy = nullptr;
        std::memcpy(&copy, desc + 56, sizeof(copy));
        if (copy != nullptr)
            Touch(copy, WrbGetU32(desc + 20));
    }
}

void RunOperation(CNetDVSDevice* s, uint8_t op)
{
    unsigned char buffer[NET_SETTINGS_TABLE_SIZE + NET_STATUS_BUFFER_SIZE];
    uint32_t length = 0;
    unsigned char* reply = nullptr;
    uint32_t value = 0;
    int progress = 0;
    const unsigned char request[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    switch (op % 16) {
    case 0: s->GetParameters(buffer, 64, &length); break;
    case 1: s->ExchangeParameters(request, sizeof(request), &reply, &length); break;
    case 2: s->QueryCapabilities(&reply, &length); break;
    case 3: s->QueryDeviceState(&reply, &length); break;
    case 4: s->QueryParameterBlock(buffer, 128, &length); break;
    case 5: s->QueryStatus(buffer, NET_STATUS_BUFFER_SIZE); break;
    case 6: s->QueryValue30D(&value); break;
    case 7: s->QueryValue212(request, sizeof(request), &value); break;
    case 8: s->QueryBlock328(buffer, 32, &length); break;
    case 9: s->QueryBlockC06(buffer, sizeof(buffer), &length); break;
    case 10: s->WaitRestore(); break;
    case 11: s->StartTalk(); break;
    case 12:
        s->StartTransfer(op >> 4 & 3, request, sizeof(request));
        s->GetTransferProgress(&progress);
        s->GetTransferProgressShared(&progress);
        break;
    case 13: s->GetImageSettings(buffer, sizeof(buffer)); break;
    case 14: s->OpenStream(op >> 4, 0); break;
    default: s->QueryValueC05(request, sizeof(request), &value); break;
    }
    if (reply != nullptr)
        Touch(reply, length);
    std::free(reply);
}

NET_SESSION_TIMES QuickTimes()
{
    NET_SESSION_TIMES t;
    t.loginReplyMs = 5;
    t.pollMs = 1;
    t.limitedPolls = 5;
    t.replyLimitMs = 5;
    t.eventAMs = 5;
    t.eventBMs = 5;
    t.releaseWaitMs = 100;
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const std::vector<Record> records = SplitRecords(data + 1, size - 1);
    if (records.empty())
        return 0;
    int fds[2];
    if (!OpenDevicePair(fds))
        return 0;

    unsigned char greeting[NET_GREETING_SIZE] = {0};
    WrbPutU32(greeting + 12, NET_PROTOCOL_VERSION);
    if (data[0] & 1) {
        WrbPutU32(greeting + 24, ENCRYPT_ID_XOR);
        std::memcpy(greeting + 28, "k3y!", 4);
    }
    int error = 0;
    auto* session = static_cast<CNetDVSDevice*>(CreateNetDevice(&error, greeting, fds[1], nullptr));
    if (session == nullptr) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    session->SetTimes(QuickTimes());
    session->SetEventCallback(OnEvent, nullptr);
    session->Link()->heartbeatPassMs = 1;
    session->Link()->stallMs = 5;
    session->Link()->maxMessage = 1 << 16;

    // The answer to the login waits before the login goes out, so the
    // login's first read finds it instead of sleeping a poll.
    SendAll(fds[0], records.front().answer);
    std::atomic<bool> stop{false};
    std::thread device(Device, fds[0], &records, &stop);
    NET_DEVICE_INFO info;
    const bool loggedIn = session->Login("admin", "password", &info) == NET_OK;
    if (loggedIn) {
        for (size_t i = 1; i < records.size(); ++i)
            RunOperation(session, records[i].op);
    }
    stop = true;
    device.join();
    // The end of the stream: the receive thread handles what is left, then
    // sees the close and ends, so every answer is handled before release.
    ::shutdown(fds[0], SHUT_WR);
    for (int i = 0; loggedIn && i < 1000 && !session->Link()->closed; ++i)
        ::usleep(100);
    Release(session);
    ::close(fds[0]);
    return 0;
}
