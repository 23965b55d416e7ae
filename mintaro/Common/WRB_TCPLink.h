#ifndef WRB_TCPLINK_H
#define WRB_TCPLINK_H

// Framed messages over a connected non-blocking TCP socket. A frame is an
// 8-byte head {magic, length} and length bytes; length 0 is a keep-alive and
// 0xFFFFFFFF announces one segment of a larger message.

#include "zv_port.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

constexpr uint32_t NET_FRAME_MAGIC = 0x31313131; // "1111"
constexpr uint32_t NET_FRAME_SEGMENTED = 0xFFFFFFFF;
constexpr uint32_t NET_FRAME_HEAD_SIZE = 8;
constexpr uint32_t NET_SEGMENT_HEAD_SIZE = 24;
constexpr uint32_t NET_GREETING_SIZE = 64;

// Largest message the link accepts, plain or reassembled; a longer length is
// a broken or hostile peer, never a reason to allocate.
constexpr uint32_t TCP_LINK_MAX_MESSAGE = 16u * 1024 * 1024;
// Time without progress after which a send or a started read gives up.
constexpr uint32_t TCP_LINK_STALL_MS = 20000;
// One pass of the keep-alive thread; every tenth pass sends a keep-alive.
constexpr uint32_t TCP_LINK_HEARTBEAT_PASS_MS = 100;

struct NET_FRAME_HEAD {
    uint32_t magic;
    uint32_t length;
};

struct NET_SEGMENT_HEAD {
    uint32_t id;
    uint32_t count;
    uint32_t total;
    uint32_t index; // from 1
    uint32_t length;
    uint32_t slot;  // 0 or 1
};

// Called with (user data, message, length); (user data, null, -1) reports the
// loss of the link. Runs on the link's threads and must not close the link.
typedef void (*TCP_LINK_CALLBACK)(void* user, const unsigned char* data, int length);

struct TCP_REASSEMBLY_SLOT {
    bool active;
    uint32_t id;
    uint32_t count;
    uint32_t total;
    uint32_t received;  // bytes stored so far
    uint32_t nextIndex; // segments arrive in order
    unsigned char* buffer;
};

struct TCP_LINK {
    port::Socket socket;
    TCP_LINK_CALLBACK callback;
    void* user;
    std::atomic<bool> closed;
    std::atomic<bool> recvRun;
    std::atomic<bool> heartbeatRun;
    std::thread recvThread;
    std::thread heartbeatThread;
    TCP_REASSEMBLY_SLOT slots[2];
    std::mutex sendLock;
    std::mutex recvLock;
    std::mutex threadLock;
    uint32_t maxMessage; // TCP_LINK_MAX_MESSAGE unless a test lowers it
    uint32_t stallMs;    // TCP_LINK_STALL_MS unless a test lowers it
    uint32_t heartbeatPassMs; // TCP_LINK_HEARTBEAT_PASS_MS unless a test lowers it
    std::atomic<bool> hasDeadline; // the exchange under way has an overall bound
    std::atomic<uint32_t> deadlineAt; // tick count at which it ends
};

// Result codes of the reads.
enum {
    TCP_RECV_OK = 0,
    TCP_RECV_NOTHING = 1, // nothing yet, or time-out
    TCP_RECV_PEER_CLOSED = 2,
    TCP_RECV_ERROR = 3,   // error, closed link, bad frame
};

// Wraps a socket (the link owns it from then on); null when out of memory.
TCP_LINK* TcpLinkCreate(port::Socket socket);
// Stops the link's threads, closes the socket, frees; 0.
int TcpLinkClose(TCP_LINK* link);

int TcpLinkSend(TCP_LINK* link, const void* data, uint32_t length);
int TcpLinkSendAll(uint32_t length, TCP_LINK* link, const void* data);

// Exactly 64 unframed bytes (the device greeting) within timeoutMs of silence.
int TcpLinkRecvRaw(unsigned char* buffer, TCP_LINK* link, uint32_t timeoutMs);
// Exactly size bytes; mode 1 waits, mode 0 returns 1 when nothing has arrived.
int TcpLinkRecvExact(uint32_t size, unsigned char* buffer, TCP_LINK* link, int mode);
// One message. On 0 the caller owns *data (release with free()). With wait,
// keep-alives and partial segmented messages do not end the wait; timeoutMs 0
// waits without limit.
int TcpLinkRecvFrame(uint32_t* length, TCP_LINK* link, unsigned char** data, bool wait,
                     uint32_t timeoutMs);

// Bounds what the link does from now on, reads and sends alike, by ms in all
// (0 lifts the bound). The time-outs of the reads and sends restart on every
// byte; this one does not, so a peer that trickles bytes cannot stretch an
// exchange past it. Meeting it closes the link and ends the read under way
// as a time-out (1) or the send as a failure (-1).
void TcpLinkSetDeadline(TCP_LINK* link, uint32_t ms);

// 0 started, 1 already running, 2 the thread failed to start.
int TcpLinkStartRecvThread(TCP_LINK* link);
// Installs handler(session, ...) as the link's callback and starts the
// keep-alive thread; 0 started, 1 already running or failed to start.
int TcpLinkStartHeartbeat(TCP_LINK* link, TCP_LINK_CALLBACK handler, void* session);

#endif // WRB_TCPLINK_H
