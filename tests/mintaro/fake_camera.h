#ifndef TESTS_MINTARO_FAKE_CAMERA_H
#define TESTS_MINTARO_FAKE_CAMERA_H

// A simulated camera for the link and session tests: it listens on 127.0.0.1
// only, accepts one connection and runs a script against it on its own
// thread, speaking the device framing with plain blocking POSIX sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fake_camera {

using Bytes = std::vector<unsigned char>;

inline void Put32(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

inline uint32_t Get32(const unsigned char* p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A 64-byte greeting of the given protocol version.
inline Bytes Greeting(uint32_t version, uint32_t algorithm = 0, const unsigned char* key = nullptr)
{
    Bytes g(64, 0);
    for (int i = 0; i < 64; ++i)
        g[static_cast<size_t>(i)] = static_cast<unsigned char>(0xA0 + i); // fields never read stay non-zero
    auto set = [&g](size_t at, uint32_t v) {
        for (size_t i = 0; i < 4; ++i)
            g[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    set(12, version);
    set(24, algorithm);
    if (key != nullptr)
        std::memcpy(g.data() + 28, key, 4);
    return g;
}

inline Bytes Frame(const Bytes& body)
{
    Bytes out;
    Put32(out, 0x31313131);
    Put32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes KeepAlive()
{
    return Frame({});
}

inline Bytes Segment(uint32_t id, uint32_t count, uint32_t total, uint32_t index, const Bytes& data, uint32_t slot = 0,
                     uint32_t declaredLength = UINT32_MAX)
{
    Bytes out;
    Put32(out, 0x31313131);
    Put32(out, 0xFFFFFFFF);
    for (uint32_t v : {id, count, total, index, declaredLength == UINT32_MAX ? uint32_t(data.size()) : declaredLength, slot})
        Put32(out, v);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A command or reply packet {command, 0, 0, length} + payload.
inline Bytes Packet(uint32_t command, const Bytes& payload)
{
    Bytes out;
    Put32(out, command);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}

    void Send(const Bytes& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    // Up to n bytes; fewer when the client closes or timeoutMs pass in silence.
    Bytes Recv(size_t n, int timeoutMs = 3000)
    {
        Bytes out(n);
        size_t got = 0;
        while (got < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                break;
            ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }

    // The body of the next frame that is not a keep-alive; empty on failure.
    Bytes RecvFrame(int timeoutMs = 3000)
    {
        for (;;) {
            Bytes head = Recv(8, timeoutMs);
            if (head.size() != 8 || Get32(head.data()) != 0x31313131)
                return {};
            uint32_t length = Get32(head.data() + 4);
            if (length != 0)
                return Recv(length, timeoutMs);
        }
    }

    // True when the client closes the connection within timeoutMs.
    bool WaitClosed(int timeoutMs)
    {
        unsigned char sink[256];
        if (fd_ < 0)
            return true;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return false;
            if (::recv(fd_, sink, sizeof(sink), 0) <= 0)
                return true;
        }
    }

    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    int fd() const { return fd_; }

private:
    int fd_;
};

class FakeCamera {
public:
    explicit FakeCamera(int backlog = 4)
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(listen_, backlog) != 0)
            throw std::runtime_error("fake camera cannot listen");
        socklen_t len = sizeof(sa);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~FakeCamera()
    {
        Join();
        ::close(listen_);
    }

    uint16_t Port() const { return port_; }

    // Accepts one client (waiting at most 5 s) and runs the script on it.
    void Serve(std::function<void(Peer&)> script)
    {
        thread_ = std::thread([this, script] {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                return;
            Peer peer(::accept(listen_, nullptr, nullptr));
            script(peer);
            peer.Close();
        });
    }

    void Join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace fake_camera

#endif // TESTS_MINTARO_FAKE_CAMERA_H
