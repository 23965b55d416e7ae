#ifndef MINTARO_NETDEVICE_H
#define MINTARO_NETDEVICE_H

// Client side of the device command protocol over one framed TCP link.
// Commands travel as NET_CMD_HEAD packets inside frames; a reply carries the
// command code plus 0x1000000.

#include "Common/WRB_TCPLink.h"
#include "zv_port.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

constexpr uint32_t NET_CMD_HEAD_SIZE = 16;
constexpr uint32_t NET_CHANNELS = 64;
constexpr uint32_t NET_SETTINGS_TABLE_SIZE = NET_CHANNELS * 5;
constexpr uint32_t NET_STATUS_BUFFER_SIZE = 260;
constexpr uint32_t NET_LOGIN_RECORD_SIZE = 116;
constexpr uint32_t NET_PROTOCOL_VERSION = 3;

// Result codes of the session.
enum {
    NET_OK = 0,
    NET_ERR_LOGIN_USER = 1,
    NET_ERR_DEVICE_2 = 2,
    NET_ERR_DEVICE_3 = 3,
    NET_ERR_LINK = 4,           // link lost or send failed
    NET_ERR_LOGIN_LOCKED = 5,
    NET_ERR_LOGIN_PASSWORD = 6,
    NET_PROGRESS_DONE = 8,
    NET_ERR_NOT_SUPPORTED = 11, // default of the interface
    NET_ERR_REFUSED = 12,
    NET_ERR_VERSION_OLD = 13,
    NET_ERR_VERSION_NEW = 14,
    NET_ERR_NO_ANSWER = 15,     // no answer in time, refused, or stream not open
    NET_ERR_BUFFER = 16,        // the caller's buffer is too small for the answer
    NET_ERR_ALGORITHM = 17,     // the greeting names a credential algorithm we lack
    NET_ERR_NOMEM = 0xFFFF,
};

// The device-information record filled at login. Fields are numbered in
// record order; their meaning belongs to the device.
struct NET_DEVICE_INFO {
    int32_t f1;
    uint8_t f2, f3, f4;
    uint32_t f5, f6;
    int32_t f7, f8, f9, f10, f11, f12;
    uint32_t f13[5];
    uint32_t f18;
    int32_t f19;
    int32_t f20[4];
    int32_t f24[4];
    int32_t f28[3];
    uint32_t f31;
    uint16_t f32;
    int32_t f33, f34;
    uint8_t f35, f36, f37;
    std::list<uint32_t> f38;
};

class CNetDevice;
// Events of a logged-in session: (user, session, kind, length, data).
typedef void (*NET_EVENT_CALLBACK)(void* user, CNetDevice* session, int kind, int length,
                                   const void* data);

// Time limits of a session, in milliseconds.
struct NET_SESSION_TIMES {
    uint32_t loginReplyMs = 20000;
    uint32_t pollMs = 100;         // poll period of the waiting operations
    uint32_t limitedPolls = 30;    // polls of the operations with a short limit
    uint32_t replyLimitMs = 30000; // limit of the operations that would wait for ever
    uint32_t eventAMs = 10000;
    uint32_t eventBMs = 5000;
    uint32_t releaseWaitMs = 30000; // destruction waits this long for a running operation
};

class CNetDevice {
public:
    virtual int Login(const char* user, const char* password, NET_DEVICE_INFO* info) = 0;
    virtual int Logout() { return 0; }
    virtual int OpenStream(uint8_t channel, uint8_t stream) = 0;
    virtual int CloseStream(uint8_t channel, uint8_t stream) = 0;
    virtual int RequestStream(uint8_t stream) = 0;
    virtual int GetParameters(unsigned char*, uint32_t, uint32_t*) { return 0; }
    virtual int Reserved7() { return 0; }
    virtual int PutParameters(const void*, uint32_t) { return NET_ERR_NOT_SUPPORTED; }
    virtual int ExchangeParameters(const void*, uint32_t, unsigned char**, uint32_t*) { return NET_ERR_NOT_SUPPORTED; }
    virtual int QueryCapabilities(unsigned char**, uint32_t*) { return NET_ERR_NOT_SUPPORTED; }
    virtual int QueryDeviceState(unsigned char** data, uint32_t* length)
    {
        if (data != nullptr)
            *data = nullptr;
        if (length != nullptr)
            *length = 0;
        return 0;
    }
    virtual int CancelParameters() { return 0; }
    virtual int RefreshParameters() { return 0; }
    virtual int StartTransfer(int, const void*, uint32_t) { return 0; }
    virtual int GetTransferProgress(int*) { return 0; }
    virtual int StartRestore() { return NET_ERR_NOT_SUPPORTED; }
    virtual int WaitRestore() { return NET_ERR_NOT_SUPPORTED; }
    virtual int GetTransferProgressShared(int*) { return 0; }
    virtual int Reserved19() { return 0; }
    virtual int RequestStatusUpdate() { return 0; }
    virtual int GetImageSettings(unsigned char*, uint32_t) { return 0; }
    virtual bool SendImageSettings(const unsigned char*, uint32_t, uint32_t) { return false; }
    virtual int SetImageValue(uint32_t, int, uint8_t, const unsigned char*, uint32_t) { return 0; }
    virtual int SaveImageSettings() { return 0; }
    virtual int Reserved25() { return 0; }
    virtual int StartTalk() { return 0; }
    virtual int SendTalkData(const void*, uint32_t) { return 0; }
    virtual int StopTalk() { return 0; }
    virtual int GetLinkState() { return NET_ERR_LINK; }
    virtual void Release() {}
    virtual int QueryStatus(unsigned char*, uint32_t) { return 0; }
    virtual int SendCommand(uint32_t command, const void* payload, uint32_t length) = 0;
    virtual ~CNetDevice() = default;
};

class CNetDVSDevice : public CNetDevice {
public:
    CNetDVSDevice(TCP_LINK* link, void* user);
    CNetDVSDevice(const CNetDVSDevice&) = delete;
    CNetDVSDevice& operator=(const CNetDVSDevice&) = delete;

    int Login(const char* user, const char* password, NET_DEVICE_INFO* info) override;
    int OpenStream(uint8_t channel, uint8_t stream) override;
    int CloseStream(uint8_t channel, uint8_t stream) override;
    int RequestStream(uint8_t stream) override;
    int GetParameters(unsigned char* out, uint32_t capacity, uint32_t* length) override;
    int PutParameters(const void* data, uint32_t length) override;
    int ExchangeParameters(const void* data, uint32_t length, unsigned char** reply,
                           uint32_t* replyLength) override;
    int QueryCapabilities(unsigned char** reply, uint32_t* length) override;
    int QueryDeviceState(unsigned char** reply, uint32_t* length) override;
    int CancelParameters() override;
    int RefreshParameters() override;
    int StartTransfer(int kind, const void* data, uint32_t length) override;
    int GetTransferProgress(int* progress) override;
    int StartRestore() override;
    int WaitRestore() override;
    int GetTransferProgressShared(int* progress) override;
    int RequestStatusUpdate() override;
    int GetImageSettings(unsigned char* out, uint32_t capacity) override;
    bool SendImageSettings(const unsigned char* table, uint32_t tableSize, uint32_t channel) override;
    int SetImageValue(uint32_t channel, int kind, uint8_t value, const unsigned char* record,
                      uint32_t recordSize) override;
    int SaveImageSettings() override;
    int StartTalk() override;
    int SendTalkData(const void* data, uint32_t length) override;
    int StopTalk() override;
    int GetLinkState() override;
    void Release() override;
    int QueryStatus(unsigned char* out, uint32_t capacity) override;
    int SendCommand(uint32_t command, const void* payload, uint32_t length) override;
    ~CNetDVSDevice() override;

    int QueryParameterBlock(unsigned char* out, uint32_t capacity, uint32_t* length);
    int QueryValue30D(uint32_t* value);
    int QueryValue326(uint32_t* value);
    int QueryBlock328(unsigned char* out, uint32_t capacity, uint32_t* length);
    int QueryValue212(const void* data, uint32_t length, uint32_t* value);
    int SendValueC04(uint32_t value);
    int QueryValueC05(const void* data, uint32_t length, uint32_t* value);
    int QueryBlockC06(unsigned char* out, uint32_t capacity, uint32_t* length);
    int SendC07();

    // Not part of the interface: set-up by CreateNetDevice, tests, reply handling.
    void SetTimes(const NET_SESSION_TIMES& times) { m_times = times; }
    void SetEventCallback(NET_EVENT_CALLBACK callback, void* user);
    TCP_LINK* Link() const { return m_link; }
    const unsigned char* LocalMac() const { return m_localMac; }
    const unsigned char* Greeting() const { return m_greeting; }
    uint32_t ProtocolVersion() const { return m_version; }
    void KeepGreeting(const unsigned char greeting[NET_GREETING_SIZE]);
    void SetLocalMac(const uint8_t mac[8]);
    static void OnLinkMessage(void* session, const unsigned char* data, int length);

private:
    enum class Wait { kAnswered, kRefused, kLost, kTimedOut };
    enum class Limit { kShort, kLong };
    int Fire(uint32_t command, const void* payload, uint32_t length);
    Wait SendAndWait(uint32_t command, const void* payload, uint32_t length, Limit limit,
                     bool endOnRefused, uint32_t pollMs);
    int CopyReply(const std::vector<unsigned char>& from, unsigned char* out, uint32_t capacity,
                  uint32_t* length);
    int NewCopyOfReply(unsigned char** reply, uint32_t* length);
    // A wait that did not end answered: 4 for a lost link, else 15.
    static int WaitFailure(Wait w) { return w == Wait::kLost ? NET_ERR_LINK : NET_ERR_NO_ANSWER; }
    // Operations answered through the reply buffer: a new copy for the
    // caller, or a copy into the caller's buffer (short limit).
    int QueryNewCopy(uint32_t command, Limit limit, unsigned char** reply, uint32_t* length);
    int QueryInto(uint32_t command, unsigned char* out, uint32_t capacity, uint32_t* length);
    int QueryValue(uint32_t command, const void* data, uint32_t length, const uint32_t& kept,
                   uint32_t* value);
    int ProgressQuery(int* progress, std::atomic<int>& previous);
    int SendSettingsEntry(const unsigned char* entry);
    void HandleReply(uint32_t command, const unsigned char* payload, uint32_t length);
    void HandleMedia(const unsigned char* payload, uint32_t length);
    void Notify(int kind, int length, const void* data);

    TCP_LINK* m_link;
    NET_EVENT_CALLBACK m_callback;
    void* m_user;
    NET_SESSION_TIMES m_times;

    std::mutex m_dataLock;
    int m_cmdState = 0;
    uint32_t m_deviceError = 0;
    std::vector<unsigned char> m_reply;
    unsigned char m_settings[NET_SETTINGS_TABLE_SIZE];

    std::mutex m_stateLock;
    int m_progress = -1;
    uint32_t m_progress2 = 0;
    int m_linkState = NET_ERR_LINK;
    std::atomic<int> m_previousProgress{-1};

    uint32_t m_kept302 = 0, m_kept304 = 0, m_kept20F = 0, m_keptC07 = 0;
    uint32_t m_kept20A = 0, m_kept20C = 0;
    port::Event m_eventA{false, false};
    port::Event m_eventB{false, false};
    std::vector<unsigned char> m_reply2; // guarded by m_dataLock
    unsigned char m_status[NET_STATUS_BUFFER_SIZE];

    uint32_t m_greetingValues[3] = {0, 0, 0};
    uint32_t m_version = 0;
    unsigned char m_greeting[NET_GREETING_SIZE];
    unsigned char m_localMac[8];
    NET_DEVICE_INFO m_info{};
    uint8_t m_loginByte40 = 0, m_loginByte50 = 0, m_loginByte51 = 0;
    uint32_t m_loginValue52 = 0;

    std::mutex m_streamLock;
    std::map<std::pair<uint8_t, uint8_t>, int> m_streams;
    std::mutex m_exchangeLock;

    // Set while no operation of this session waits for a reply.
    port::Event m_statusEvent{true, true};
};

// A session from a connected socket and the device's 64-byte greeting. Null
// with *error 13 (version below 3), 14 (above 3) or 0xFFFF (out of memory);
// the caller then keeps the socket. On success the session owns it.
CNetDevice* CreateNetDevice(int* error, const unsigned char greeting[NET_GREETING_SIZE],
                            port::Socket socket, void* user);
// One command packet {command, 0, 0, length} + payload as one frame:
// 0 sent, 4 send failed, 0xFFFF out of memory.
int SendCommand(CNetDevice* session, uint32_t command, const void* payload, uint32_t length);
// Deletes the session (closing its link and socket); null does nothing.
void Release(CNetDevice* session);
// Fills the session's local MAC from the adapter that carries localAddress
// (network order); no adapter leaves it zero.
void GetLocalMac(CNetDVSDevice* session, uint32_t localAddress);

#endif // MINTARO_NETDEVICE_H
