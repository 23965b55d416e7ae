// Simulated cameras on 127.0.0.1 for the push and discovery tests (native and
// the Wine run): the framed TCP protocol with its greeting and command 0x0D01,
// the HTTP import, and answers to the search library's UDP query.
#ifndef TESTS_MINTARO_SIM_CAMERA_H
#define TESTS_MINTARO_SIM_CAMERA_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_cases.h"

struct SimCameraBehaviour {
    // TCP road
    uint32_t greetingVersion = 3;
    bool sendGreeting = true;
    enum class Answer { kReply, kKeepAliveOnly, kClose } answer = Answer::kReply;
    int answerDelayMs = 0;  // before the reply
    // HTTP road
    int httpStatus = 200;
    int httpDelayMs = 0;      // before the answer
    int httpBodyStallMs = 0;  // between the answer's header and its body
    bool httpReadsBody = true;  // false: takes the request's head, then reads nothing more
    // Trickling devices: each byte comes inside every silence limit.
    int greetingByteGapMs = 0;  // the greeting goes out a byte at a time
    int answerByteGapMs = 0;    // so does the body of the reply to 0x0D01
    int httpStatusByteGapMs = 0;  // and the answer's status line
    // An answer that never ends, a piece every httpTrickleGapMs until the
    // client leaves.
    HttpTrickle httpTrickle = HttpTrickle::kNone;
    int httpTrickleGapMs = 0;
    // A slow connect: the HTTP listener's queue is held full for this long by
    // a connection of the camera's own, so a client's connect waits for the
    // system to retry it (about a second on this machine).
    int httpQueueFullMs = 0;
};

// The camera that plays one of the shared HTTP cases under the given limits.
SimCameraBehaviour SimBehaviourOf(const HttpCase& c, const PushTimeouts& timeouts);

class SimCamera {
public:
    // Listens on address (a loopback address) at the given ports, 0 = any free one.
    explicit SimCamera(SimCameraBehaviour behaviour = SimCameraBehaviour(), const char* address = "127.0.0.1",
                       uint16_t dataPort = 0, uint16_t httpPort = 0);
    ~SimCamera();
    SimCamera(const SimCamera&) = delete;
    SimCamera& operator=(const SimCamera&) = delete;

    uint16_t dataPort() const { return dataPort_; }
    uint16_t httpPort() const { return httpPort_; }

    // Payloads of the commands 0x0D01 and bodies of POST /ImportFacConf received.
    std::vector<std::vector<uint8_t>> tcpPayloads();
    std::vector<std::vector<uint8_t>> httpBodies();
    std::vector<uint32_t> tcpCommands();
    int tcpConnections() const { return tcpConnections_.load(); }
    int httpRequests() const { return httpRequests_.load(); }
    std::string lastHttpRequestHead();
    // When the last HTTP connection was accepted: about when the client's connect ended.
    std::chrono::steady_clock::time_point lastHttpAccept();

private:
    void ServeTcp();
    void ServeHttp();
    void HandleTcp(int fd);
    void HandleHttp(int fd);
    // Sleeps ms, or less when the camera is being stopped.
    void Pause(int ms);
    // Sends the bytes, one at a time gapMs apart when gapMs > 0; false once
    // the client has gone or the camera stops.
    bool Trickle(int fd, const void* data, size_t n, int gapMs);

    SimCameraBehaviour behaviour_;
    int tcpListener_ = -1;
    int httpListener_ = -1;
    int filler_ = -1;  // the camera's own connection that fills the HTTP queue
    uint16_t dataPort_ = 0;
    uint16_t httpPort_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> tcpConnections_{0};
    std::atomic<int> httpRequests_{0};
    std::mutex lock_;
    std::vector<std::vector<uint8_t>> tcpPayloads_;
    std::vector<uint32_t> tcpCommands_;
    std::vector<std::vector<uint8_t>> httpBodies_;
    std::string lastHead_;
    std::chrono::steady_clock::time_point lastAccept_;
    std::thread tcpThread_;
    std::thread httpThread_;
};

// Answers the search query on 127.0.0.1 (LANSEEK_SEARCH_TARGET points here).
class SimSearchResponder {
public:
    SimSearchResponder();
    ~SimSearchResponder();
    uint16_t port() const { return port_; }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

    // Devices answer every query from now on; Remove makes one say it leaves.
    void Add(const std::string& mac, const std::string& xml);
    void Update(const std::string& mac, const std::string& xml) { Add(mac, xml); }
    void Remove(const std::string& mac);
    // The device stops answering without a word.
    void Silence(const std::string& mac);
    int queries() const { return queries_.load(); }

private:
    void Serve();
    struct Entry {
        std::string mac;
        std::string xml;
        bool leaving;
    };
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::mutex lock_;
    std::vector<Entry> devices_;
    std::thread thread_;
};

// A multicastSearchResult document of a simulated camera.
std::string SimResultXml(const std::string& series, const std::string& name, const std::string& model,
                         const std::string& version, int build, const std::string& ip1, const std::string& ip2,
                         const std::string& mask2, int dataPort, int httpPort);

#endif
