/*
 * Simulates cameras and the search responder on loopback sockets for the push, search and road
 * tests. A SimCamera binds a TCP data listener and an HTTP listener on one address and serves each
 * on its own thread, one connection at a time, shaping every answer from its SimCameraBehaviour.
 * What it receives is recorded under its mutex and copied out by the accessors. SimSearchResponder
 * answers each UDP query with one datagram per device, and the tests add, remove or silence
 * devices between rounds. Both classes stop by setting stop_ and joining; every wait runs in 10 or
 * 20 ms slices that check stop_, so the threads end promptly.
 */
#include "sim_camera.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "Common/WRB_Public.h"
#include "lanseek_search.h"

namespace {

// Binds a socket of the given type to address:*port. A *port of 0 takes a free port, and on return
// *port holds the bound one. Any failure throws.
int Listen(int type, uint16_t* port, const char* address = "127.0.0.1", int backlog = 16) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) throw std::runtime_error("socket");
    int one = 1;
    // SO_REUSEADDR lets a port number be bound again right after an earlier camera closed it, as
    // successive cases with fixed ports do.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    if (inet_pton(AF_INET, address, &addr.sin_addr) != 1) throw std::runtime_error("address");
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) throw std::runtime_error("bind");
    // Only stream sockets listen; a datagram socket is just bound.
    if (type == SOCK_STREAM && listen(fd, backlog) != 0) throw std::runtime_error("listen");
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

// True as well for a closed peer or a pending connection, so the recv or accept that follows
// returns without blocking.
bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Reads exactly n bytes within ms; false on close, error or time-out.
bool ReadExact(int fd, void* buffer, size_t n, int ms) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        // The ms limit applies to each wait, not to the whole read: a peer that sends one byte
        // every ms − 1 keeps it going.
        if (!Readable(fd, ms)) return false;
        ssize_t got = recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Loops until every byte is sent. MSG_NOSIGNAL makes a closed peer an error return instead of a
// SIGPIPE that would end the test process.
bool WriteAll(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// Appends v as four bytes in WrbPutU32's byte order.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    out.resize(out.size() + 4);
    WrbPutU32(&out[out.size() - 4], v);
}

// A frame is the marker word, the body's length and the body. An empty body gives an 8-byte frame
// with length 0. The write's result is ignored.
void SendFrame(int fd, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> frame;
    PutU32(frame, 0x31313131);
    PutU32(frame, static_cast<uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    WriteAll(fd, frame.data(), frame.size());
}

}  // namespace

SimCameraBehaviour SimBehaviourOf(const HttpCase& c, const PushTimeouts& timeouts) {
    // With HttpCaseTimeouts' httpReceive of 1000, a tenth is 100 ms. "200 too late" (15 tenths)
    // then waits 1500 ms, past the receive limit, and "200 just in time" (5 tenths) waits 500 ms.
    const int tenth = static_cast<int>(timeouts.httpReceive) / 10;
    SimCameraBehaviour b;
    b.httpStatus = c.status;
    b.httpDelayMs = c.headerDelayTenths * tenth;
    b.httpBodyStallMs = c.bodyStallTenths * tenth;
    b.httpStatusByteGapMs = c.statusByteGapTenths * tenth;
    b.httpTrickle = c.trickle;
    b.httpTrickleGapMs = c.trickleGapTenths * tenth;
    return b;
}

SimCamera::SimCamera(SimCameraBehaviour behaviour, const char* address, uint16_t dataPort, uint16_t httpPort)
    : behaviour_(behaviour), dataPort_(dataPort), httpPort_(httpPort) {
    // Listen writes the port it bound back into the member, so a 0 argument becomes the chosen
    // port; a nonzero one reuses that number on this address.
    tcpListener_ = Listen(SOCK_STREAM, &dataPort_, address);
    httpListener_ = Listen(SOCK_STREAM, &httpPort_, address, behaviour_.httpQueueFullMs > 0 ? 0 : 16);
    if (behaviour_.httpQueueFullMs > 0) {
        // Queued before any client can come: the backlog of 0 holds one.
        filler_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        getsockname(httpListener_, reinterpret_cast<sockaddr*>(&addr), &len);
        if (connect(filler_, reinterpret_cast<sockaddr*>(&addr), len) != 0) throw std::runtime_error("filler");
    }
    // The threads start last, because they read the listeners, the filler and the behaviour set
    // above.
    tcpThread_ = std::thread(&SimCamera::ServeTcp, this);
    httpThread_ = std::thread(&SimCamera::ServeHttp, this);
}

// Each thread sees stop_ within one poll or pause slice. The listeners are closed only after both
// joins, so no thread uses a closed descriptor.
SimCamera::~SimCamera() {
    stop_ = true;
    tcpThread_.join();
    httpThread_.join();
    close(tcpListener_);
    close(httpListener_);
}

// Serves one connection at a time; a second client waits in the backlog until HandleTcp returns.
void SimCamera::ServeTcp() {
    while (!stop_) {
        if (!Readable(tcpListener_, 20)) continue;
        int fd = accept(tcpListener_, nullptr, nullptr);
        if (fd < 0) continue;
        ++tcpConnections_;
        HandleTcp(fd);
        close(fd);
    }
}

void SimCamera::HandleTcp(int fd) {
    // Without a greeting the camera just waits up to 6 s per read, so the client's greeting limit
    // decides when the connection ends.
    if (!behaviour_.sendGreeting) {
        uint8_t sink[64];
        ReadExact(fd, sink, sizeof(sink), 6000);  // hold the connection until the client gives up
        return;
    }
    // A 64-byte greeting, all zero except byte 12, which holds the protocol version.
    uint8_t greeting[64] = {};
    greeting[12] = static_cast<uint8_t>(behaviour_.greetingVersion);
    if (!Trickle(fd, greeting, sizeof(greeting), behaviour_.greetingByteGapMs)) return;

    uint8_t head[8];
    // The request is framed as SendFrame frames: marker, length, then a packet whose first word is
    // the command and whose payload starts at byte 16.
    if (!ReadExact(fd, head, sizeof(head), 3000) || WrbGetU32(head) != 0x31313131) return;
    const uint32_t length = WrbGetU32(head + 4);
    // A packet under 16 bytes cannot hold the part before the payload. A length over 16 MiB is
    // refused rather than allocated.
    if (length < 16 || length > (1u << 24)) return;
    std::vector<uint8_t> packet(length);
    if (!ReadExact(fd, packet.data(), packet.size(), 3000)) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        tcpCommands_.push_back(WrbGetU32(packet.data()));
        tcpPayloads_.emplace_back(packet.begin() + 16, packet.end());
    }
    switch (behaviour_.answer) {
    case SimCameraBehaviour::Answer::kReply: {
        if (behaviour_.answerDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(behaviour_.answerDelayMs));
        std::vector<uint8_t> reply;
        // The reply body is four words, 16 bytes: command c is answered with c + 0x1000000,
        // followed by three zero words.
        PutU32(reply, 0x1000000 + WrbGetU32(packet.data()));
        PutU32(reply, 0);
        PutU32(reply, 0);
        PutU32(reply, 0);
        // The frame's head goes out at once, and the body follows a byte at a time.
        if (behaviour_.answerByteGapMs > 0) {
            uint8_t head[8];
            WrbPutU32(head, 0x31313131);
            WrbPutU32(head + 4, static_cast<uint32_t>(reply.size()));
            if (!WriteAll(fd, head, sizeof(head)) ||
                !Trickle(fd, reply.data(), reply.size(), behaviour_.answerByteGapMs))
                break;
        } else {
            SendFrame(fd, reply);
        }
        uint8_t rest;
        // Keeps the connection open until the client closes it or 2 s pass, so the close does not
        // follow the reply at once.
        ReadExact(fd, &rest, 1, 2000);  // until the client closes
        break;
    }
    case SimCameraBehaviour::Answer::kKeepAliveOnly:
        // Up to 70 empty frames, about 100 ms apart when the client is silent, about 7 s in all.
        // Any byte the client sends is consumed, and a close or an error ends the loop.
        for (int i = 0; i < 70 && !stop_; ++i) {
            SendFrame(fd, {});
            if (Readable(fd, 100)) {
                uint8_t byte;
                if (recv(fd, &byte, 1, 0) <= 0) break;
            }
        }
        break;
    case SimCameraBehaviour::Answer::kClose:
        break;
    }
}

void SimCamera::ServeHttp() {
    // After the pause, the filler's connection is accepted and closed, freeing the queue for the
    // real client, whose accept below records lastAccept_.
    if (filler_ >= 0) {  // holds the queue of one full until the pause ends
        Pause(behaviour_.httpQueueFullMs);
        close(accept(httpListener_, nullptr, nullptr));
        close(filler_);
    }
    while (!stop_) {
        if (!Readable(httpListener_, 20)) continue;
        int fd = accept(httpListener_, nullptr, nullptr);
        if (fd < 0) continue;
        {
            std::lock_guard<std::mutex> guard(lock_);
            lastAccept_ = std::chrono::steady_clock::now();
        }
        HandleHttp(fd);
        close(fd);
    }
}

void SimCamera::HandleHttp(int fd) {
    std::string head;
    char c;
    // Reads the head a byte at a time until the blank line or 8192 bytes; each byte may take up to
    // 3 s.
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
        if (!ReadExact(fd, &c, 1, 3000)) return;
        head.push_back(c);
    }
    size_t contentLength = 0;
    // Only these two spellings are recognised, and the later match wins; any other capitalisation
    // leaves the length at 0.
    for (const char* name : {"Content-Length:", "content-length:"}) {
        size_t at = head.find(name);
        if (at != std::string::npos) contentLength = std::strtoul(head.c_str() + at + std::strlen(name), nullptr, 10);
    }
    // Reads the head only, never the body, so a large request stalls in the sender's buffers and
    // no request is counted.
    if (!behaviour_.httpReadsBody) {
        Pause(10000);  // until the client gives up or the camera stops
        return;
    }
    std::vector<uint8_t> body(contentLength);
    // A request is counted and recorded only once its whole body has been read.
    if (contentLength > (1u << 24) || !ReadExact(fd, body.data(), body.size(), 3000)) return;
    ++httpRequests_;
    {
        std::lock_guard<std::mutex> guard(lock_);
        lastHead_ = head;
        httpBodies_.push_back(std::move(body));
    }
    // Waits httpDelayMs before sending any byte of the answer.
    Pause(behaviour_.httpDelayMs);
    if (behaviour_.httpTrickle != HttpTrickle::kNone) {
        // kHeaderLines sends a status line, then "X-Wait: n" lines forever without the blank line.
        // kContinues sends "100 Continue" answers forever. Either ends only at stop or when a
        // write fails because the client left.
        const bool lines = behaviour_.httpTrickle == HttpTrickle::kHeaderLines;
        if (lines && !WriteAll(fd, "HTTP/1.0 200 Status\r\n", 21)) return;
        for (int i = 0; !stop_; ++i) {
            const std::string piece =
                lines ? "X-Wait: " + std::to_string(i) + "\r\n" : std::string("HTTP/1.1 100 Continue\r\n\r\n");
            if (!WriteAll(fd, piece.data(), piece.size())) return;
            Pause(behaviour_.httpTrickleGapMs);
        }
        return;
    }
    // The status line, trickled when a byte gap is set, then a head announcing a 2-byte body, then
    // the stall, then the body "ok".
    const std::string statusLine = "HTTP/1.0 " + std::to_string(behaviour_.httpStatus) + " Status\r\n";
    const std::string answerHead = "Content-Length: 2\r\n\r\n";
    if (!Trickle(fd, statusLine.data(), statusLine.size(), behaviour_.httpStatusByteGapMs)) return;
    WriteAll(fd, answerHead.data(), answerHead.size());
    Pause(behaviour_.httpBodyStallMs);
    WriteAll(fd, "ok", 2);
}

bool SimCamera::Trickle(int fd, const void* data, size_t n, int gapMs) {
    // A gap of 0 or less sends everything at once. Otherwise each byte is followed by a pause,
    // including the last. Returns false on stop or a failed write.
    if (gapMs <= 0) return WriteAll(fd, data, n);
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
        if (stop_ || !WriteAll(fd, p + i, 1)) return false;
        Pause(gapMs);
    }
    return true;
}

void SimCamera::Pause(int ms) {
    // Sleeps in 10 ms slices so stop_ cuts it short; ms ≤ 0 returns at once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The accessors return copies made under the lock, so a test can read them while the serving
// threads still append.
std::vector<std::vector<uint8_t>> SimCamera::tcpPayloads() {
    std::lock_guard<std::mutex> guard(lock_);
    return tcpPayloads_;
}

std::chrono::steady_clock::time_point SimCamera::lastHttpAccept() {
    std::lock_guard<std::mutex> guard(lock_);
    return lastAccept_;
}

std::vector<uint32_t> SimCamera::tcpCommands() {
    std::lock_guard<std::mutex> guard(lock_);
    return tcpCommands_;
}

std::vector<std::vector<uint8_t>> SimCamera::httpBodies() {
    std::lock_guard<std::mutex> guard(lock_);
    return httpBodies_;
}

std::string SimCamera::lastHttpRequestHead() {
    std::lock_guard<std::mutex> guard(lock_);
    return lastHead_;
}

SimSearchResponder::SimSearchResponder() {
    port_ = 0;
    // Port 0 makes Listen pick a free UDP port on 127.0.0.1.
    fd_ = Listen(SOCK_DGRAM, &port_);
    thread_ = std::thread(&SimSearchResponder::Serve, this);
}

SimSearchResponder::~SimSearchResponder() {
    stop_ = true;
    thread_.join();
    close(fd_);
}

// Adding a MAC that is already listed replaces its document and cancels a pending removal instead
// of adding a second entry.
void SimSearchResponder::Add(const std::string& mac, const std::string& xml) {
    std::lock_guard<std::mutex> guard(lock_);
    for (Entry& e : devices_) {
        if (e.mac == mac) {
            e.xml = xml;
            e.leaving = false;
            return;
        }
    }
    devices_.push_back(Entry{mac, xml, false});
}

// The device stays listed until the next query, which answers it once with "2" and then erases it.
void SimSearchResponder::Remove(const std::string& mac) {
    std::lock_guard<std::mutex> guard(lock_);
    for (Entry& e : devices_) {
        if (e.mac == mac) e.leaving = true;
    }
}

// Erases the device at once, so it is never announced again, not even as leaving.
void SimSearchResponder::Silence(const std::string& mac) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = devices_.begin(); it != devices_.end();) it = it->mac == mac ? devices_.erase(it) : it + 1;
}

void SimSearchResponder::Serve() {
    char buffer[512];
    while (!stop_) {
        if (!Readable(fd_, 20)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t got = recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Only a datagram that equals LANSEEK_QUERY_TEXT exactly, within the 512-byte buffer,
        // counts as a query; anything else is ignored.
        if (got <= 0 || std::string(buffer, static_cast<size_t>(got)) != LANSEEK_QUERY_TEXT) continue;
        // The query is counted before any answer goes out.
        ++queries_;
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = devices_.begin(); it != devices_.end();) {
            // Each answer is the result prefix, "1 " or "2 " for a leaving device, the MAC, a
            // newline and the document, sent back to the querying address.
            std::string answer = std::string(LANSEEK_RESULT_PREFIX) + (it->leaving ? "2 " : "1 ") + it->mac + "\n" + it->xml;
            sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            // A leaving device is erased after its one "2" answer.
            it = it->leaving ? devices_.erase(it) : it + 1;
        }
    }
}

// Builds a search result document. ip1 comes first with a fixed mask, and ip2 second with mask2,
// its mask listed before its ip. A negative build leaves out the build element.
std::string SimResultXml(const std::string& series, const std::string& name, const std::string& model,
                         const std::string& version, int build, const std::string& ip1, const std::string& ip2,
                         const std::string& mask2, int dataPort, int httpPort) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<multicastSearchResult>\n";
    xml += "  <port><httpPort>" + std::to_string(httpPort) + "</httpPort><dataPort>" + std::to_string(dataPort) +
           "</dataPort></port>\n";
    xml += "  <tcpIp><ipAddr><item><ip>" + ip1 + "</ip><mask>255.255.0.0</mask></item>";
    xml += "<item><mask>" + mask2 + "</mask><ip>" + ip2 + "</ip></item></ipAddr></tcpIp>\n";
    xml += "  <productInfo><productSeries>" + series + "</productSeries><devName>" + name + "</devName>";
    xml += "<productModel>" + model + "</productModel><softwareVer>" + version + "</softwareVer>";
    if (build >= 0) xml += "<build>" + std::to_string(build) + "</build>";
    xml += "</productInfo>\n</multicastSearchResult>\n";
    return xml;
}
