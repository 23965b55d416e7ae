/*
 * Holds a session with a network device over a TCP link. Every command is a head of u32 words
 * (command, two zero words, payload length) followed by the payload. Login must come first: it
 * starts the heartbeat, sends the login record, reads the reply, fills NET_DEVICE_INFO and then
 * starts the receive thread. From then on, OnLinkMessage and HandleReply run on incoming frames.
 * They fill the reply buffers, status, kept values, settings table and progress, and signal either
 * m_cmdState, which SendAndWait polls, or m_eventA or m_eventB, which other queries wait on.
 * m_dataLock guards reply data and m_cmdState, and m_stateLock guards link state and progress.
 */
#include "NetDevice.h"

#include "Common/WRB_Public.h"
#include "Encrypt.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kCmdLogin = 0x101;
constexpr uint32_t kReplyLoginOk = 0x1000101;
constexpr uint32_t kReplyLoginRefused = 0x1000102;
// Login replies shorter than this are refused before any field is read.
constexpr uint32_t kLoginReplyMin = 126; // the last byte read is at 125
constexpr uint32_t kMediaHeadSize = 40;
constexpr uint32_t kMediaDescSize = 64;
// ExchangeParameters polls at this fixed interval instead of m_times.pollMs.
constexpr unsigned kExchangePollMs = 10;

// Byte of a settings entry that holds each kind (kinds 2 and 3 are swapped).
constexpr int kSettingsByteOfKind[5] = {0, 1, 3, 2, 4};

// One previous-progress value shared by every session through GetTransferProgressShared, unlike
// each session's own m_previousProgress.
std::atomic<int> g_previousProgressShared{-1};

// Appends value as 4 bytes in WrbPutU32's byte order.
void PutU32(std::vector<unsigned char>& v, uint32_t value)
{
    unsigned char b[4];
    WrbPutU32(b, value);
    v.insert(v.end(), b, b + 4);
}

// The callback used when none is set, so Notify can always call m_callback without a null check.
void NoEvent(void*, CNetDevice*, int, int, const void*) {}

} // namespace

CNetDVSDevice::CNetDVSDevice(TCP_LINK* link, void* user)
    : m_link(link), m_callback(NoEvent), m_user(user)
{
    // Every cached settings byte starts at 128 until the device reports values or a setter changes
    // them.
    std::memset(m_settings, 128, sizeof(m_settings));
    std::memset(m_status, 0, sizeof(m_status));
    std::memset(m_greeting, 0, sizeof(m_greeting));
    std::memset(m_localMac, 0, sizeof(m_localMac));
}

CNetDVSDevice::~CNetDVSDevice()
{
    // Waits at most releaseWaitMs for m_statusEvent, which SendAndWait resets on entry and sets on
    // every return, before the link is closed.
    m_statusEvent.Wait(m_times.releaseWaitMs);
    TcpLinkClose(m_link);
}

void CNetDVSDevice::SetEventCallback(NET_EVENT_CALLBACK callback, void* user)
{
    // A null callback falls back to NoEvent.
    m_callback = callback != nullptr ? callback : NoEvent;
    m_user = user;
}

void CNetDVSDevice::KeepGreeting(const unsigned char greeting[NET_GREETING_SIZE])
{
    std::memcpy(m_greeting, greeting, NET_GREETING_SIZE);
    m_greetingValues[0] = WrbGetU32(greeting + 4);
    m_greetingValues[1] = WrbGetU32(greeting + 8);
    m_greetingValues[2] = WrbGetU32(greeting + 16);
    // The version is the same greeting word that CreateNetDevice checked. Login also reads the
    // cipher id and key from m_greeting.
    m_version = WrbGetU32(greeting + 12);
}

void CNetDVSDevice::SetLocalMac(const uint8_t mac[8])
{
    std::memcpy(m_localMac, mac, sizeof(m_localMac));
}

// ---- sending and waiting ----------------------------------------------------

int CNetDVSDevice::SendCommand(uint32_t command, const void* payload, uint32_t length)
{
    // The length is checked against the link maximum minus the head, so adding the head cannot
    // overflow. A null payload is allowed only with length 0.
    if (length > TCP_LINK_MAX_MESSAGE - NET_CMD_HEAD_SIZE || (payload == nullptr && length > 0))
        return NET_ERR_LINK;
    // Allocated even for an empty payload, since the head is always sent.
    unsigned char* packet = static_cast<unsigned char*>(std::malloc(length + NET_CMD_HEAD_SIZE));
    if (packet == nullptr)
        return NET_ERR_NOMEM;
    WrbPutU32(packet, command);
    WrbPutU32(packet + 4, 0);
    WrbPutU32(packet + 8, 0);
    WrbPutU32(packet + 12, length);
    if (length > 0)
        std::memcpy(packet + NET_CMD_HEAD_SIZE, payload, length);
    int r = TcpLinkSend(m_link, packet, length + NET_CMD_HEAD_SIZE);
    std::free(packet);
    // Any nonzero link result becomes NET_ERR_LINK.
    return r == 0 ? NET_OK : NET_ERR_LINK;
}

// Sends a command that expects no reply: 0, 4 or 0xFFFF.
int CNetDVSDevice::Fire(uint32_t command, const void* payload, uint32_t length)
{
    return SendCommand(command, payload, length);
}

CNetDVSDevice::Wait CNetDVSDevice::SendAndWait(uint32_t command, const void* payload, uint32_t length,
                                               Limit limit, bool endOnRefused, uint32_t pollMs)
{
    // The event and state 1 are set before sending. A reply that arrives at once then sets state 2
    // after this, and is not overwritten.
    m_statusEvent.Reset();
    {
        std::lock_guard<std::mutex> guard(m_dataLock);
        m_cmdState = 1;
    }
    if (SendCommand(command, payload, length) != NET_OK) {
        // The event is set on every return, including this one, so the destructor does not wait
        // out its limit.
        m_statusEvent.Set();
        return Wait::kLost;
    }
    const uint32_t start = port::TickCount();
    // For example, 50 limited polls of 20 ms give a 1000 ms short limit. The long limit is
    // replyLimitMs.
    const uint32_t shortLimit = m_times.limitedPolls * m_times.pollMs;
    Wait result = Wait::kTimedOut;
    for (;;) {
        // Sleeps before each check, so even an instant answer is seen only after one poll
        // interval.
        port::SleepMs(pollMs);
        int state;
        {
            std::lock_guard<std::mutex> guard(m_dataLock);
            state = m_cmdState;
        }
        if (state == 2) {
            result = Wait::kAnswered;
            break;
        }
        if (state == 4) {
            result = Wait::kLost;
            break;
        }
        // A refusal (state 3) ends the wait only when endOnRefused is set. Otherwise the loop runs
        // on until the limit and returns kTimedOut.
        if (state == 3 && endOnRefused) {
            result = Wait::kRefused;
            break;
        }
        // Unsigned subtraction keeps elapsed right across a tick-counter wraparound.
        uint32_t elapsed = port::TickCount() - start;
        if (elapsed >= (limit == Limit::kShort ? shortLimit : m_times.replyLimitMs))
            break;
    }
    m_statusEvent.Set();
    return result;
}

// The caller holds m_dataLock. A reply larger than capacity gives NET_ERR_BUFFER with *length 0.
// An empty reply succeeds even with a null out.
int CNetDVSDevice::CopyReply(const std::vector<unsigned char>& from, unsigned char* out,
                             uint32_t capacity, uint32_t* length)
{
    if (length != nullptr)
        *length = 0;
    if (from.size() > capacity || (out == nullptr && !from.empty()))
        return NET_ERR_BUFFER;
    if (!from.empty())
        std::memcpy(out, from.data(), from.size());
    if (length != nullptr)
        *length = static_cast<uint32_t>(from.size());
    return NET_OK;
}

int CNetDVSDevice::NewCopyOfReply(unsigned char** reply, uint32_t* length)
{
    std::lock_guard<std::mutex> guard(m_dataLock);
    *reply = nullptr;
    *length = 0;
    // At least 1 byte is allocated, so an empty reply still hands back a non-null buffer, with
    // *length 0. The malloc'd copy passes to the caller.
    unsigned char* copy = static_cast<unsigned char*>(std::malloc(m_reply.empty() ? 1 : m_reply.size()));
    if (copy == nullptr)
        return NET_ERR_NOMEM;
    if (!m_reply.empty())
        std::memcpy(copy, m_reply.data(), m_reply.size());
    *reply = copy;
    *length = static_cast<uint32_t>(m_reply.size());
    return NET_OK;
}

// ---- login -------------------------------------------------------------------

int CNetDVSDevice::Login(const char* user, const char* password, NET_DEVICE_INFO* info)
{
    // The user name goes at byte 4 and the password at byte 36. Each is cut to 31 bytes, so a
    // 40-character name sends only its first 31. The zeroed record keeps a NUL after each field,
    // and that NUL is encrypted too (n + 1 bytes).
    unsigned char record[NET_LOGIN_RECORD_SIZE] = {0};
    unsigned char* userField = record + 4;
    unsigned char* passwordField = record + 36;
    const char* texts[2] = {user != nullptr ? user : "", password != nullptr ? password : ""};
    unsigned char* fields[2] = {userField, passwordField};
    // Cipher id 0 leaves both fields as plain text. Any other id goes to EncryptById with greeting
    // bytes 28..31 as the key.
    const uint32_t algorithm = WrbGetU32(m_greeting + 24);
    for (int i = 0; i < 2; ++i) {
        size_t n = std::strlen(texts[i]);
        if (n > 31)
            n = 31;
        std::memcpy(fields[i], texts[i], n);
        if (algorithm != 0) {
            ByteRange data{fields[i], fields[i] + n + 1};
            ByteRange key{m_greeting + 28, m_greeting + 32};
            if (!EncryptById(algorithm, data, key))
                return NET_ERR_ALGORITHM;
        }
    }
    // Only 6 of the 8 stored MAC bytes are sent.
    std::memcpy(record + 104, m_localMac, 6);

    // The heartbeat starts before the login is sent, and uses OnLinkMessage as its handler.
    TcpLinkStartHeartbeat(m_link, OnLinkMessage, this);
    unsigned char packet[NET_CMD_HEAD_SIZE + NET_LOGIN_RECORD_SIZE];
    WrbPutU32(packet, kCmdLogin);
    WrbPutU32(packet + 4, 0);
    WrbPutU32(packet + 8, 0);
    WrbPutU32(packet + 12, NET_LOGIN_RECORD_SIZE);
    std::memcpy(packet + NET_CMD_HEAD_SIZE, record, sizeof(record));
    if (TcpLinkSend(m_link, packet, sizeof(packet)) != 0)
        return NET_ERR_LINK;

    uint32_t length = 0;
    unsigned char* reply = nullptr;
    // The login reply is read synchronously, within loginReplyMs, before the receive thread
    // exists.
    if (TcpLinkRecvFrame(&length, m_link, &reply, true, m_times.loginReplyMs) != TCP_RECV_OK)
        return NET_ERR_LINK;
    // Frees the reply buffer on every return path from here.
    struct Free {
        unsigned char* p;
        ~Free() { std::free(p); }
    } owner{reply};
    if (length < NET_CMD_HEAD_SIZE)
        return NET_ERR_LINK;
    const uint32_t command = WrbGetU32(reply);
    if (command == kReplyLoginRefused) {
        if (length < NET_CMD_HEAD_SIZE + 4)
            return NET_ERR_LINK;
        // The refusal code is the first payload word. 2 means a bad user, 3 or 4 a bad password,
        // 13 a locked account, and other codes are returned as they are.
        uint32_t code = WrbGetU32(reply + 16);
        switch (code) {
        case 2:
            return NET_ERR_LOGIN_USER;
        case 3:
        case 4:
            return NET_ERR_LOGIN_PASSWORD;
        case 13:
            return NET_ERR_LOGIN_LOCKED;
        default:
            return static_cast<int>(code);
        }
    }
    // Any other reply command returns NET_OK without filling info or starting the receive thread.
    if (command != kReplyLoginOk)
        return NET_OK;
    if (length < kLoginReplyMin)
        return NET_ERR_LINK;

    const unsigned char* r = reply;
    NET_DEVICE_INFO d{};
    d.f1 = 0;
    d.f2 = 0;
    d.f3 = r[48] == 1;
    d.f4 = r[41] == 1;
    d.f5 = WrbGetU32(r + 60);
    d.f6 = WrbGetU32(r + 64);
    d.f7 = 1;
    d.f8 = r[47] != 0 ? r[51] : 0;
    d.f9 = -1;
    d.f10 = r[42];
    d.f11 = r[43];
    d.f12 = -1;
    for (int i = 0; i < 5; ++i)
        d.f13[i] = WrbGetU32(r + 20 + 4 * i);
    d.f18 = WrbGetU32(r + 16);
    const uint32_t kind = WrbGetU32(r + 56);
    // Kind 1 maps to 15, kind 2 to 14, and anything else to 12.
    d.f19 = kind == 1 ? 15 : (kind == 2 ? 14 : 12);
    for (int i = 0; i < 4; ++i)
        d.f24[i] = r[112 + i];
    d.f31 = WrbGetU32(r + 68);
    d.f32 = WrbGetU16(r + 72);
    d.f33 = 15;
    d.f34 = r[108];
    d.f35 = r[40] != 0;
    d.f36 = r[45] != 0;
    d.f37 = r[125] != 0;
    // Copies all fields but keeps the target's own f38 list.
    auto fill = [&d](NET_DEVICE_INFO& to) {
        std::list<uint32_t> keep = std::move(to.f38); // the login leaves the list alone
        to = d;
        to.f38 = std::move(keep);
    };
    if (info != nullptr)
        fill(*info);
    fill(m_info);
    m_loginByte40 = r[40];
    m_loginByte50 = r[50];
    m_loginByte51 = r[51];
    m_loginValue52 = WrbGetU32(r + 52);
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        m_linkState = 0;
    }
    // Started last, so incoming frames are handled only after the login fields are stored.
    TcpLinkStartRecvThread(m_link);
    return NET_OK;
}

// ---- streams -----------------------------------------------------------------

int CNetDVSDevice::OpenStream(uint8_t channel, uint8_t stream)
{
    // Opens are counted per (channel, stream). The first open sends 0x201 and records count 1 only
    // if sending worked. Later opens raise the count and send a 0x203 request instead.
    std::lock_guard<std::mutex> guard(m_streamLock);
    auto key = std::make_pair(channel, stream);
    auto it = m_streams.find(key);
    if (it != m_streams.end()) {
        ++it->second;
        return RequestStream(stream);
    }
    const unsigned char payload[4] = {channel, stream, 0, 0};
    int r = Fire(0x201, payload, sizeof(payload));
    if (r == NET_OK)
        m_streams[key] = 1;
    return r;
}

int CNetDVSDevice::CloseStream(uint8_t channel, uint8_t stream)
{
    std::lock_guard<std::mutex> guard(m_streamLock);
    auto it = m_streams.find(std::make_pair(channel, stream));
    if (it == m_streams.end())
        return NET_ERR_NO_ANSWER;
    // For example, after two opens the first close only drops the count to 1. The second close
    // erases the entry and sends 0x202.
    if (--it->second > 0)
        return NET_OK;
    m_streams.erase(it);
    const unsigned char payload[4] = {channel, stream, 0, 0};
    return Fire(0x202, payload, sizeof(payload));
}

int CNetDVSDevice::RequestStream(uint8_t stream)
{
    unsigned char payload[4];
    // The stream number is sent widened to a u32.
    WrbPutU32(payload, stream);
    return Fire(0x203, payload, sizeof(payload));
}

// ---- parameter exchanges -------------------------------------------------------

int CNetDVSDevice::GetParameters(unsigned char* out, uint32_t capacity, uint32_t* length)
{
    if (length != nullptr)
        *length = 0;
    // Waits with the long limit and ends on refusal. The error word from the 0x1000402 reply picks
    // the result: 6 gives NET_ERR_DEVICE_3, 5 gives NET_ERR_DEVICE_2, and anything else gives
    // NET_ERR_LINK.
    Wait w = SendAndWait(0x405, nullptr, 0, Limit::kLong, true, m_times.pollMs);
    if (w == Wait::kAnswered) {
        std::lock_guard<std::mutex> guard(m_dataLock);
        return CopyReply(m_reply, out, capacity, length);
    }
    if (w == Wait::kRefused) {
        std::lock_guard<std::mutex> guard(m_dataLock);
        return m_deviceError == 6 ? NET_ERR_DEVICE_3 : (m_deviceError == 5 ? NET_ERR_DEVICE_2 : NET_ERR_LINK);
    }
    return WaitFailure(w);
}

int CNetDVSDevice::PutParameters(const void* data, uint32_t length)
{
    return Fire(0x408, data, length);
}

int CNetDVSDevice::ExchangeParameters(const void* data, uint32_t length, unsigned char** reply,
                                      uint32_t* replyLength)
{
    if (reply == nullptr || replyLength == nullptr)
        return NET_ERR_BUFFER;
    *reply = nullptr;
    *replyLength = 0;
    // Exchanges are serialised, so two callers never share m_cmdState and m_reply. A refusal does
    // not end the wait, so only an answer succeeds.
    std::lock_guard<std::mutex> guard(m_exchangeLock);
    Wait w = SendAndWait(0x407, data, length, Limit::kLong, false, kExchangePollMs);
    if (w != Wait::kAnswered)
        return NET_ERR_LINK;
    return NewCopyOfReply(reply, replyLength);
}

int CNetDVSDevice::QueryNewCopy(uint32_t command, Limit limit, unsigned char** reply, uint32_t* length)
{
    if (reply == nullptr || length == nullptr)
        return NET_ERR_BUFFER;
    *reply = nullptr;
    *length = 0;
    // The caller owns the copy handed back, which is allocated with malloc.
    Wait w = SendAndWait(command, nullptr, 0, limit, false, m_times.pollMs);
    if (w != Wait::kAnswered)
        return WaitFailure(w);
    return NewCopyOfReply(reply, length);
}

int CNetDVSDevice::QueryCapabilities(unsigned char** reply, uint32_t* length)
{
    // Capabilities use the short limit. Device state (0x208) uses the long one.
    return QueryNewCopy(0x20E, Limit::kShort, reply, length);
}

int CNetDVSDevice::QueryDeviceState(unsigned char** reply, uint32_t* length)
{
    return QueryNewCopy(0x208, Limit::kLong, reply, length);
}

int CNetDVSDevice::CancelParameters()
{
    // The reply and state are cleared even when sending fails.
    int r = Fire(0x406, nullptr, 0);
    std::lock_guard<std::mutex> guard(m_dataLock);
    m_reply.clear();
    m_cmdState = 0;
    return r;
}

int CNetDVSDevice::RefreshParameters()
{
    return QueryParameterBlock(nullptr, 0, nullptr);
}

int CNetDVSDevice::QueryParameterBlock(unsigned char* out, uint32_t capacity, uint32_t* length)
{
    if (length != nullptr)
        *length = 0;
    int r = Fire(0x401, nullptr, 0);
    if (r != NET_OK)
        return r;
    // m_eventB is set by the 0x1000209, 0x1000406, 0x1000A01 and 0x1000A02 replies.
    if (!m_eventB.Wait(m_times.eventBMs))
        return NET_ERR_LINK;
    std::vector<unsigned char> block;
    {
        std::lock_guard<std::mutex> guard(m_dataLock);
        // The swap takes the block and leaves m_reply2 empty for the next reply.
        block.swap(m_reply2);
    }
    // A block that does not fit, or a null out, is not copied, yet the call still succeeds and
    // reports the block's size.
    if (out != nullptr && block.size() <= capacity && !block.empty())
        std::memcpy(out, block.data(), block.size());
    if (length != nullptr)
        *length = static_cast<uint32_t>(block.size());
    return NET_OK;
}

// ---- transfers and progress ------------------------------------------------------

int CNetDVSDevice::StartTransfer(int kind, const void* data, uint32_t length)
{
    // Kinds 0..3 pick these commands. Progress restarts at -1, meaning none reported yet.
    static const uint32_t kCommands[4] = {0xA02, 0x801, 0x802, 0x804};
    if (kind < 0 || kind > 3)
        return NET_ERR_REFUSED;
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        m_progress = -1;
        m_progress2 = 0;
    }
    return Fire(kCommands[kind], data, length);
}

// Progress 0 means done. Values 1..100 are reported one lower: 42 gives *progress 41 and previous
// 41. When the same value is seen on the next query (equal to previous + 1), the result is
// NET_ERR_DEVICE_3 and nothing is written. Other values return NET_OK untouched.
int CNetDVSDevice::ProgressQuery(int* progress, std::atomic<int>& previous)
{
    std::lock_guard<std::mutex> guard(m_stateLock);
    // A lost link is checked before any progress value.
    if (m_linkState == NET_ERR_LINK) {
        previous = -1;
        return NET_ERR_LINK;
    }
    if (m_progress == 0) {
        previous = -1;
        return NET_PROGRESS_DONE;
    }
    if (m_progress >= 1 && m_progress <= 100) {
        if (m_progress == previous + 1)
            return NET_ERR_DEVICE_3;
        if (progress != nullptr)
            *progress = m_progress - 1;
        previous = m_progress - 1;
        return NET_OK;
    }
    if (m_progress == -1) {
        previous = -1;
        return NET_ERR_DEVICE_3;
    }
    return NET_OK;
}

int CNetDVSDevice::GetTransferProgress(int* progress)
{
    return ProgressQuery(progress, m_previousProgress);
}

int CNetDVSDevice::GetTransferProgressShared(int* progress)
{
    return ProgressQuery(progress, g_previousProgressShared);
}

int CNetDVSDevice::StartRestore()
{
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        // The 0x1000504 and 0x1000505 replies later set the progress to 0.
        m_progress = -1;
    }
    return Fire(0x504, nullptr, 0);
}

int CNetDVSDevice::WaitRestore()
{
    // Answered by 0x1000507 and refused by 0x1000508.
    Wait w = SendAndWait(0x505, nullptr, 0, Limit::kLong, true, m_times.pollMs);
    if (w == Wait::kAnswered)
        return NET_OK;
    return WaitFailure(w);
}

int CNetDVSDevice::RequestStatusUpdate()
{
    return Fire(0x205, nullptr, 0);
}

// ---- image settings ------------------------------------------------------------

int CNetDVSDevice::GetImageSettings(unsigned char* out, uint32_t capacity)
{
    if (out == nullptr || capacity < NET_SETTINGS_TABLE_SIZE)
        return NET_ERR_BUFFER;
    std::lock_guard<std::mutex> guard(m_dataLock);
    std::memcpy(out, m_settings, NET_SETTINGS_TABLE_SIZE);
    return NET_OK;
}

// Sends one settings entry as the four u32 values of kinds 0 to 3.
int CNetDVSDevice::SendSettingsEntry(const unsigned char* entry)
{
    // The caller holds m_dataLock. Byte 4 of an entry (kind 4) is not part of the payload.
    unsigned char payload[16];
    for (int kind = 0; kind < 4; ++kind)
        WrbPutU32(payload + 4 * kind, entry[kSettingsByteOfKind[kind]]);
    return Fire(0x301, payload, sizeof(payload));
}

bool CNetDVSDevice::SendImageSettings(const unsigned char* table, uint32_t tableSize, uint32_t channel)
{
    if (table == nullptr || tableSize < NET_SETTINGS_TABLE_SIZE || channel >= NET_CHANNELS)
        return false;
    std::lock_guard<std::mutex> guard(m_dataLock);
    // Channel c's entry is the 5 bytes at 5 * c, so channel 2 uses bytes 10..14 of the caller's
    // table, not of the cache.
    return SendSettingsEntry(table + 5 * channel) == NET_OK;
}

int CNetDVSDevice::SetImageValue(uint32_t channel, int kind, uint8_t value, const unsigned char* record,
                                 uint32_t recordSize)
{
    if (channel >= NET_CHANNELS || kind < 0 || kind > 6)
        return NET_ERR_REFUSED;
    std::lock_guard<std::mutex> guard(m_dataLock);
    // Kinds 0..4 update the cached entry and send it, which carries kinds 0 to 3 only.
    if (kind <= 4) {
        unsigned char* entry = m_settings + 5 * channel;
        entry[kSettingsByteOfKind[kind]] = value;
        return SendSettingsEntry(entry);
    }
    if (kind == 5) {
        if (record == nullptr || recordSize < 2)
            return NET_ERR_BUFFER;
        // Kind 5 sends the channel and the first two record bytes.
        const unsigned char payload[4] = {static_cast<unsigned char>(channel), record[0], record[1], 0};
        return Fire(0x305, payload, sizeof(payload));
    }
    if (record == nullptr || recordSize < 12)
        return NET_ERR_BUFFER;
    // Kind 6 sends record byte 0 and record bytes 4..11. The channel is not sent.
    unsigned char payload[12] = {record[0], 0, 0, 0};
    std::memcpy(payload + 4, record + 4, 8);
    return Fire(0x303, payload, sizeof(payload));
}

int CNetDVSDevice::SaveImageSettings()
{
    std::lock_guard<std::mutex> guard(m_dataLock);
    return Fire(0x302, nullptr, 0);
}

// ---- talk ----------------------------------------------------------------------

int CNetDVSDevice::StartTalk()
{
    // Answered by 0x1000701 and refused by 0x1000702.
    Wait w = SendAndWait(0x701, nullptr, 0, Limit::kLong, true, m_times.pollMs);
    if (w == Wait::kAnswered)
        return NET_OK;
    if (w == Wait::kRefused)
        return NET_ERR_REFUSED;
    return WaitFailure(w);
}

int CNetDVSDevice::SendTalkData(const void* data, uint32_t length)
{
    if (length > TCP_LINK_MAX_MESSAGE - NET_CMD_HEAD_SIZE - 40 || (data == nullptr && length > 0))
        return NET_ERR_LINK;
    std::vector<unsigned char> payload;
    // The 40-byte media head carries a type word at 0 and the data length at 32, with zeros
    // elsewhere. For example, 160 data bytes give a 200-byte payload. The length check allows for
    // this head as well as the command head.
    payload.reserve(40 + length);
    PutU32(payload, 0x1002001);
    payload.resize(32, 0);
    PutU32(payload, length);
    payload.resize(40, 0);
    const unsigned char* p = static_cast<const unsigned char*>(data);
    payload.insert(payload.end(), p, p + length);
    return Fire(0x702, payload.data(), static_cast<uint32_t>(payload.size()));
}

int CNetDVSDevice::StopTalk()
{
    int r = Fire(0x703, nullptr, 0);
    std::lock_guard<std::mutex> guard(m_dataLock);
    // Clears any answer left from StartTalk.
    m_cmdState = 0;
    return r;
}

// ---- state, status and the rest ----------------------------------------------------

int CNetDVSDevice::GetLinkState()
{
    std::lock_guard<std::mutex> guard(m_stateLock);
    return m_linkState;
}

void CNetDVSDevice::Release()
{
    // The session must have been made with new, as CreateNetDevice does. Nothing may use it after
    // this call.
    delete this;
}

int CNetDVSDevice::QueryStatus(unsigned char* out, uint32_t capacity)
{
    if (out == nullptr || capacity < NET_STATUS_BUFFER_SIZE)
        return NET_ERR_BUFFER;
    int r = Fire(0x206, nullptr, 0);
    if (r != NET_OK)
        return r;
    // m_eventA is set by the 0x1000201 status reply, and also by 0x100020A and 0x100020C.
    if (!m_eventA.Wait(m_times.eventAMs))
        return NET_ERR_LINK;
    std::lock_guard<std::mutex> guard(m_dataLock);
    std::memcpy(out, m_status, NET_STATUS_BUFFER_SIZE);
    // The status is zeroed after copying, so a later query never returns old data.
    std::memset(m_status, 0, NET_STATUS_BUFFER_SIZE);
    return NET_OK;
}

// HandleReply stores kept before setting state 2, so an answered wait always reads the new value
// under the same lock.
int CNetDVSDevice::QueryValue(uint32_t command, const void* data, uint32_t length, const uint32_t& kept,
                              uint32_t* value)
{
    Wait w = SendAndWait(command, data, length, Limit::kLong, false, m_times.pollMs);
    if (w != Wait::kAnswered)
        return WaitFailure(w);
    std::lock_guard<std::mutex> guard(m_dataLock);
    if (value != nullptr)
        *value = kept;
    return NET_OK;
}

int CNetDVSDevice::QueryValue30D(uint32_t* value)
{
    return QueryValue(0x30D, nullptr, 0, m_kept302, value);
}

int CNetDVSDevice::QueryValue326(uint32_t* value)
{
    return QueryValue(0x326, nullptr, 0, m_kept304, value);
}

int CNetDVSDevice::QueryValue212(const void* data, uint32_t length, uint32_t* value)
{
    return QueryValue(0x212, data, length, m_kept20F, value);
}

int CNetDVSDevice::QueryValueC05(const void* data, uint32_t length, uint32_t* value)
{
    return QueryValue(0xC05, data, length, m_keptC07, value);
}

int CNetDVSDevice::QueryInto(uint32_t command, unsigned char* out, uint32_t capacity, uint32_t* length)
{
    if (length != nullptr)
        *length = 0;
    // These block queries use the short limit.
    Wait w = SendAndWait(command, nullptr, 0, Limit::kShort, false, m_times.pollMs);
    if (w != Wait::kAnswered)
        return WaitFailure(w);
    std::lock_guard<std::mutex> guard(m_dataLock);
    return CopyReply(m_reply, out, capacity, length);
}

int CNetDVSDevice::QueryBlock328(unsigned char* out, uint32_t capacity, uint32_t* length)
{
    return QueryInto(0x328, out, capacity, length);
}

int CNetDVSDevice::QueryBlockC06(unsigned char* out, uint32_t capacity, uint32_t* length)
{
    return QueryInto(0xC06, out, capacity, length);
}

int CNetDVSDevice::SendValueC04(uint32_t value)
{
    unsigned char payload[4];
    WrbPutU32(payload, value);
    return Fire(0xC04, payload, sizeof(payload));
}

int CNetDVSDevice::SendC07()
{
    return Fire(0xC07, nullptr, 0);
}

// ---- replies ---------------------------------------------------------------------

void CNetDVSDevice::Notify(int kind, int length, const void* data)
{
    // Runs on the caller's thread, which for incoming replies is the link's receive thread.
    m_callback(m_user, this, kind, length, data);
}

void CNetDVSDevice::OnLinkMessage(void* session, const unsigned char* data, int length)
{
    CNetDVSDevice* self = static_cast<CNetDVSDevice*>(session);
    // (nullptr, -1) marks a lost link. State 4 ends any SendAndWait as kLost, the link state makes
    // progress queries fail, and callback kind 1 reports the loss.
    if (data == nullptr && length == -1) {
        {
            std::lock_guard<std::mutex> guard(self->m_dataLock);
            self->m_cmdState = 4;
        }
        {
            std::lock_guard<std::mutex> guard(self->m_stateLock);
            self->m_linkState = NET_ERR_LINK;
        }
        self->Notify(1, 0, nullptr);
        return;
    }
    if (data == nullptr || length < static_cast<int>(NET_CMD_HEAD_SIZE))
        return;
    const uint32_t declared = WrbGetU32(data + 12);
    // length is at least the head here, so the subtraction cannot wrap. Bytes beyond the declared
    // length are ignored.
    if (declared > static_cast<uint32_t>(length) - NET_CMD_HEAD_SIZE)
        return; // a head that claims more than the frame holds
    self->HandleReply(WrbGetU32(data), data + NET_CMD_HEAD_SIZE, declared);
}

// A media frame has a 40-byte head with the data length at 32. It becomes a 64-byte description
// for callback kind 0. The 64-bit time at 16 is given as time / 1000000 and as its low and high
// halves, so 5,000,000 gives 5, 5,000,000 and 0.
void CNetDVSDevice::HandleMedia(const unsigned char* p, uint32_t length)
{
    if (length < kMediaHeadSize)
        return;
    const uint8_t type = p[0];
    const uint32_t dataLength = WrbGetU32(p + 32);
    if (dataLength > length - kMediaHeadSize)
        return;
    const uint64_t time = WrbGetU64(p + 16);
    unsigned char desc[kMediaDescSize] = {0};
    WrbPutU32(desc + 4, type == 1 ? 1 : 0);
    WrbPutU32(desc + 8, type == 1 ? 1 : p[3]);
    WrbPutU32(desc + 16, static_cast<uint32_t>(time / 1000000));
    WrbPutU32(desc + 24, static_cast<uint32_t>(time));
    WrbPutU32(desc + 28, static_cast<uint32_t>(time >> 32));
    WrbPutU32(desc + 32, WrbGetU32(p + 24));
    WrbPutU32(desc + 36, WrbGetU32(p + 28));
    WrbPutU32(desc + 40, p[2]);
    WrbPutU32(desc + 44, p[1]);
    unsigned char* copy = nullptr;
    // Only types 0 and 1 carry data. Their malloc'd copy is freed once the callback returns, so
    // the callback must copy any data it keeps.
    if (type == 0 || type == 1) {
        WrbPutU32(desc + 20, dataLength);
        WrbPutU32(desc + 48, type == 0 ? WrbGetU32(p + 8) : m_loginValue52);
        if (type == 0)
            WrbPutU32(desc + 52, WrbGetU32(p + 12));
        copy = static_cast<unsigned char*>(std::malloc(dataLength == 0 ? 1 : dataLength));
        if (copy == nullptr)
            return;
        if (dataLength > 0)
            std::memcpy(copy, p + kMediaHeadSize, dataLength);
        static_assert(sizeof(copy) <= kMediaDescSize - 56, "the data pointer ends the description");
        std::memcpy(desc + 56, &copy, sizeof(copy));
    }
    Notify(0, kMediaDescSize, desc);
    std::free(copy);
}

void CNetDVSDevice::HandleReply(uint32_t command, const unsigned char* p, uint32_t length)
{
    auto setState = [this](int state) {
        std::lock_guard<std::mutex> guard(m_dataLock);
        m_cmdState = state;
    };
    // A reply shorter than 4 bytes leaves the kept value and state unchanged, so the waiter runs
    // to its limit.
    auto keepFirst = [this, p, length, &setState](uint32_t& kept) {
        if (length < 4)
            return;
        {
            std::lock_guard<std::mutex> guard(m_dataLock);
            kept = WrbGetU32(p);
        }
        setState(2);
    };
    auto setProgress = [this](int progress, const uint32_t* second) {
        std::lock_guard<std::mutex> guard(m_stateLock);
        m_progress = progress;
        if (second != nullptr)
            m_progress2 = *second;
    };

    switch (command) {
    case 0x1000C01:
        HandleMedia(p, length);
        break;
    case 0x1000C03:
        if (length >= kMediaHeadSize && WrbGetU32(p + 32) <= length - kMediaHeadSize)
            Notify(5, static_cast<int>(WrbGetU32(p + 32)), p + kMediaHeadSize);
        break;
    case 0x1000103:
        Notify(4, static_cast<int>(length), p);
        break;
    case 0x1000B01:
    case 0x1000B02:
        if (length >= 8) {
            unsigned char record[12];
            // Callback kind 2 gets the word 128 followed by the first 8 payload bytes.
            WrbPutU32(record, 128);
            std::memcpy(record + 4, p, 8);
            Notify(2, sizeof(record), record);
        }
        break;
    case 0x1000206:
    case 0x1000210:
    case 0x1000306:
    case 0x1000401:
    case 0x1000405:
    case 0x1000C08: {
        std::lock_guard<std::mutex> guard(m_dataLock);
        // These replies answer a SendAndWait: the payload becomes m_reply and the state becomes 2.
        m_reply.assign(p, p + length);
        m_cmdState = 2;
        break;
    }
    case 0x100020F:
        keepFirst(m_kept20F);
        break;
    case 0x1000302:
        keepFirst(m_kept302);
        break;
    case 0x1000304:
        keepFirst(m_kept304);
        break;
    case 0x1000C07:
        keepFirst(m_keptC07);
        break;
    case 0x1000507:
    case 0x1000701:
        setState(2);
        break;
    case 0x1000402:
        if (length >= 12) {
            std::lock_guard<std::mutex> guard(m_dataLock);
            // The error word at payload offset 8 is kept for GetParameters, and the state becomes
            // 3 (refused).
            m_deviceError = WrbGetU32(p + 8);
            m_cmdState = 3;
        }
        break;
    case 0x1000508:
    case 0x1000702:
        setState(3);
        break;
    case 0x1000301:
        if (length >= 16) {
            std::lock_guard<std::mutex> guard(m_dataLock);
            // The indices carry no channel offset, so only the first channel's cached entry is
            // updated.
            for (int kind = 0; kind < 4; ++kind)
                m_settings[kSettingsByteOfKind[kind]] = static_cast<unsigned char>(WrbGetU32(p + 4 * kind));
        }
        break;
    case 0x1000201: {
        std::lock_guard<std::mutex> guard(m_dataLock);
        std::memset(m_status, 0, sizeof(m_status));
        // A short status leaves the rest zeroed. For example, a 10-byte reply fills bytes 0..9.
        std::memcpy(m_status, p, length < sizeof(m_status) ? length : sizeof(m_status));
        m_eventA.Set();
        break;
    }
    case 0x100020A:
    case 0x100020C:
        if (length >= 4) {
            std::lock_guard<std::mutex> guard(m_dataLock);
            (command == 0x100020A ? m_kept20A : m_kept20C) = WrbGetU32(p);
            m_eventA.Set();
        }
        break;
    case 0x1000209:
        m_eventB.Set();
        break;
    case 0x1000406:
    case 0x1000A01:
    case 0x1000A02: {
        std::lock_guard<std::mutex> guard(m_dataLock);
        m_reply2.assign(p, p + length);
        m_eventB.Set();
        break;
    }
    // 0x1000504 and 0x1000505 mark done (0). The three commands below report a progress value.
    // 0x1000801 and 0x1000A03 mark done and keep their first word as the second value.
    case 0x1000504:
    case 0x1000505:
        setProgress(0, nullptr);
        break;
    case 0x1000506:
    case 0x1000802:
    case 0x1000A04:
        if (length >= 4)
            setProgress(static_cast<int>(WrbGetU32(p)), nullptr);
        break;
    case 0x1000801:
    case 0x1000A03:
        if (length >= 4) {
            uint32_t second = WrbGetU32(p);
            setProgress(0, &second);
        }
        break;
    default:
        break;
    }
}

// ---- free functions -------------------------------------------------------------

CNetDevice* CreateNetDevice(int* error, const unsigned char greeting[NET_GREETING_SIZE],
                            port::Socket socket, void* user)
{
    int dummy = 0;
    // err refers to *error, or to a local when error is null, so every path can assign it.
    int& err = error != nullptr ? *error : dummy;
    if (greeting == nullptr) {
        err = NET_ERR_VERSION_OLD;
        return nullptr;
    }
    // The greeting's version must equal NET_PROTOCOL_VERSION exactly: lower gives
    // NET_ERR_VERSION_OLD, higher gives NET_ERR_VERSION_NEW.
    const uint32_t version = WrbGetU32(greeting + 12);
    if (version < NET_PROTOCOL_VERSION) {
        err = NET_ERR_VERSION_OLD;
        return nullptr;
    }
    if (version > NET_PROTOCOL_VERSION) {
        err = NET_ERR_VERSION_NEW;
        return nullptr;
    }
    TCP_LINK* link = TcpLinkCreate(socket);
    CNetDVSDevice* session = link != nullptr ? new (std::nothrow) CNetDVSDevice(link, user) : nullptr;
    if (session == nullptr) {
        if (link != nullptr) {
            // The link gives up the socket before closing, so the caller's socket stays open.
            link->socket = port::kNoSocket; // the caller keeps its socket
            TcpLinkClose(link);
        }
        err = NET_ERR_NOMEM;
        return nullptr;
    }
    session->KeepGreeting(greeting);
    err = NET_OK;
    uint32_t local = 0;
    // Without the socket's local address, the MAC stays zeroed from the constructor.
    if (port::LocalIPv4(socket, &local))
        GetLocalMac(session, local);
    return session;
}

int SendCommand(CNetDevice* session, uint32_t command, const void* payload, uint32_t length)
{
    // A null session gives NET_ERR_LINK.
    if (session == nullptr)
        return NET_ERR_LINK;
    return session->SendCommand(command, payload, length);
}

void Release(CNetDevice* session)
{
    if (session != nullptr)
        session->Release();
}

void GetLocalMac(CNetDVSDevice* session, uint32_t localAddress)
{
    if (session == nullptr)
        return;
    char text[16];
    // The address is formatted as text, because AdapterMacOf takes the adapter's address in that
    // form. On failure the session's MAC is left unchanged.
    port::FormatIPv4(localAddress, text);
    uint8_t mac[8] = {0};
    if (port::AdapterMacOf(text, mac))
        session->SetLocalMac(mac);
}
