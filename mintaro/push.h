// The configuration push: one detached thread per ticked device writes the
// payload over the device's framed TCP protocol (software version beginning
// with '3') or by HTTP POST, and posts its result code to the main window.
#ifndef MINTARO_PUSH_H
#define MINTARO_PUSH_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "window_message.h"

enum CONFIG_RESULT {
    RESULT_OK = 0,
    RESULT_TYPE_ERROR = 1,
    RESULT_CONTENT_ERROR = 2,
    RESULT_FAILED = 3,
    RESULT_DISCONNECTED = 4,
    RESULT_CHECK_ONLY = 5,
};

constexpr uint32_t CMD_IMPORT_FAC_CONF = 0x0D01;

// One push job. Shared by the window's job list and its push thread; the
// window reads only id and mac, the thread everything else.
struct _file_cfg_info {
    unsigned id;  // unique in the process, so a late result never meets another job
    char ip1[20];
    char ip2[20];
    int dataPort;
    int httpPort;
    char mac[20];
    char softwareVer[20];
    WindowPoster window;
    std::vector<uint8_t> payload;  // freed by the thread when it ends
};

using PushJob = std::shared_ptr<_file_cfg_info>;

// Time limits of the push, in milliseconds.
//
// The silence limits restart on every byte that moves, so on their own a
// device that trickles bytes could hold a push thread as long as it likes.
// Each exchange therefore also has a deadline that nothing extends; a device
// that meets it counts as one that timed out, and its connection is closed.
// Each deadline grants the exchange every silence it may have once: before
// the request has gone out, before the answer begins, and within the answer.
struct PushTimeouts {
    uint32_t connectFirst = 8000;  // ip2
    uint32_t greetingFirst = 5000;  // silence; the greeting's deadline is twice this
    uint32_t connectSecond = 3000;  // ip1
    uint32_t greetingSecond = 2000;
    uint32_t answer = 5000;
    // Command 0x0D01 and its answer: the link's 20 s stall limit for the
    // payload going out, the answer time-out for the answer to begin, and the
    // stall limit again for the answer's body.
    uint32_t commandExchange = 20000 + 5000 + 20000;
    // The HTTP road bounds each phase on its own, as WinINet does: the
    // connect, the request going out (time without progress), and the answer's
    // header after the request (time without a byte). The body of the answer
    // is never waited for.
    uint32_t httpConnect = 60000;  // WinINet's default
    uint32_t httpSend = 30000;
    uint32_t httpReceive = 2000;
    // One request and its answer's header, from the moment the connection is
    // made (the connect has its own limit above): the send limit, and the
    // receive limit before the answer begins and again within its header.
    uint32_t httpExchange = 30000 + 2 * 2000;
};

// The greeting's deadline: silence before its first byte and again before
// its last.
inline uint32_t GreetingDeadline(uint32_t silenceMs) { return silenceMs > UINT32_MAX / 2 ? UINT32_MAX : 2 * silenceMs; }

// Whether a software version takes the TCP road (and payload format B).
bool UsesTcpRoad(const char (&softwareVer)[20]);

// Runs the push of one job and posts WM_CONFIG_RESULT (id, result). Returns 0.
unsigned ConfigThreadProc(PushJob job, const PushTimeouts& timeouts = PushTimeouts());

// The TCP road: ip2 then ip1, greeting, command 0x0D01, one framed answer.
// Returns the result it posts (RESULT_OK or RESULT_DISCONNECTED).
int PushConfigByTcp(const _file_cfg_info& job, const PushTimeouts& timeouts);

// One HTTP attempt: POST /ImportFacConf (HTTP/1.0); RESULT_OK for a 2xx
// answer whose header arrives within the time-outs, else RESULT_FAILED. The
// address must be a dotted IPv4 text and the port 1..65535.
int PushConfigByHttp(const uint8_t* payload, size_t length, const char* address, int port,
                     const PushTimeouts& timeouts = PushTimeouts());

// Starts a detached push thread; false when no thread could be started.
bool StartPushThread(PushJob job);

#endif
