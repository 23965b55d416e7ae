// POSIX implementation of the portability layer (the native build).

#include "zv_port.h"
#include "zv_port_testing.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// Process-wide state shared by the functions below: the message-box and debug sinks that tests
// install, and the iconv names of the ANSI and OEM pages. Every read and write goes through lock.
struct Sinks {
    std::mutex lock;
    std::function<void(const std::wstring&)> messageBox;
    std::function<void(const std::wstring&)> debug;
    // iconv encoding names that AnsiToWide and WideToOemText use until SetCodePages replaces them.
    std::string ansi = "CP936";
    std::string oem = "CP936";
};

// A function-local static is built on first use, so a call made during another file's static
// initialisation still finds the state constructed.
Sinks& State()
{
    static Sinks sinks;
    return sinks;
}

std::string AnsiPage()
{
    // Returns a copy taken under the lock, so a concurrent SetCodePages cannot change the string
    // while a conversion is using it.
    std::lock_guard<std::mutex> guard(State().lock);
    return State().ansi;
}

std::string OemPage()
{
    std::lock_guard<std::mutex> guard(State().lock);
    return State().oem;
}

// Converts with iconv; an input sequence the source page lacks (or that is cut
// short) is replaced by `bad` in the output and skipped by `badStep` bytes.
// Converts straight into the output, doubled when full: a few calls for any
// length, where one call per small chunk makes a sanitizer's iconv check,
// which covers all the input left, quadratic in the length.
std::string Convert(const std::string& to, const std::string& from, const char* in, size_t len,
                    const std::string& bad, size_t badStep)
{
    std::string out;
    // iconv_open takes the target page first. An unknown name yields (iconv_t)-1, and the result
    // is then an empty string, which looks the same as empty input.
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return out;
    // The cast only satisfies iconv's non-const parameter; iconv advances src and does not write
    // through it.
    char* src = const_cast<char*>(in);
    size_t left = len;
    size_t used = 0;
    // Example with a 4-byte wchar_t: 10 ASCII bytes to WCHAR_T need 40 bytes. The buffer starts at
    // 26, the first call writes 24 and stops with E2BIG, the buffer doubles to 52, and the second
    // call writes the remaining 16.
    out.resize(len + 16);
    while (left > 0) {
        // dst and room are recomputed on each pass because a resize may move the buffer, and a
        // pointer kept across it would dangle.
        char* dst = &out[used];
        size_t room = out.size() - used;
        size_t r = iconv(cd, &src, &left, &dst, &room);
        // used is derived from the room iconv left, so it counts the bytes actually written even
        // when a call stops part way.
        used = out.size() - room;
        // A non-error return means all remaining input was converted: left is now 0 and the loop
        // ends.
        if (r != static_cast<size_t>(-1))
            continue;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        // EILSEQ or EINVAL (incomplete sequence at the end)
        if (out.size() - used < bad.size())
            out.resize(out.size() * 2 + bad.size());
        // Growing first guarantees that bad.size() bytes exist at used. replace overwrites those
        // spare bytes rather than inserting, so the buffer size stays the same.
        out.replace(used, bad.size(), bad);
        used += bad.size();
        // The step is clamped to the bytes left, so an incomplete tail shorter than badStep ends
        // the loop instead of wrapping left around. ToWide passes 1, so each undecodable byte
        // becomes one U+FFFD. WideToOemText passes sizeof(wchar_t), so each unmappable character
        // becomes one "?".
        size_t step = badStep < left ? badStep : left;
        src += step;
        left -= step;
    }
    out.resize(used);
    // Returns the descriptor to its initial state before closing; with null output nothing is
    // emitted.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    iconv_close(cd);
    return out;
}

std::wstring ToWide(const std::string& page, const char* text, size_t len)
{
    // U+FFFD, the Unicode replacement character, is given in native wchar_t bytes so it splices
    // cleanly into Convert's WCHAR_T output.
    const wchar_t replacement = 0xFFFD;
    std::string bad(reinterpret_cast<const char*>(&replacement), sizeof(replacement));
    std::string raw = Convert("WCHAR_T", page, text, len, bad, 1);
    // The byte string is reinterpreted as wchar_t units; the division by sizeof(wchar_t) drops any
    // trailing partial unit.
    return std::wstring(reinterpret_cast<const wchar_t*>(raw.data()), raw.size() / sizeof(wchar_t));
}

} // namespace

namespace port_testing {

// An empty function restores MessageBoxOk's stderr fallback.
void SetMessageBoxSink(std::function<void(const std::wstring&)> sink)
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().messageBox = std::move(sink);
}

// An empty function makes DebugOutput drop its text.
void SetDebugSink(std::function<void(const std::wstring&)> sink)
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().debug = std::move(sink);
}

// Affects only conversions started after this call; a name iconv does not know makes those
// conversions return empty strings.
void SetCodePages(const std::string& ansi, const std::string& oem)
{
    std::lock_guard<std::mutex> guard(State().lock);
    State().ansi = ansi;
    State().oem = oem;
}

} // namespace port_testing

namespace port {

// POSIX sockets need no process-wide setup, so both calls report success as 0.
int NetStartup() { return 0; }
int NetCleanup() { return 0; }
// This is errno, so it must be read right after the failing call, before another call changes it.
int LastNetError() { return errno; }

// EINPROGRESS from a non-blocking connect and EINTR both count as "would block", so callers wait
// or retry. The #if avoids a duplicate case label on systems where EAGAIN equals EWOULDBLOCK.
// EINVAL falls through to kOther.
NetErr ClassifyNetError(int code)
{
    switch (code) {
    case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EINPROGRESS:
    case EINTR:
        return NetErr::kWouldBlock;
    case EALREADY:
        return NetErr::kAlready;
    case EISCONN:
        return NetErr::kIsConnected;
    default:
        return NetErr::kOther;
    }
}

Socket TcpSocket()
{
    int s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s < 0 ? kNoSocket : s;
}

bool SetReuseAddr(Socket s)
{
    int on = 1;
    return ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
}

bool SetNonBlocking(Socket s)
{
    // The current flags are read first so that adding O_NONBLOCK keeps the others.
    int flags = ::fcntl(static_cast<int>(s), F_GETFL, 0);
    return flags >= 0 && ::fcntl(static_cast<int>(s), F_SETFL, flags | O_NONBLOCK) == 0;
}

int Connect(Socket s, uint32_t addrNetOrder, uint16_t portHostOrder)
{
    // Zero-initialising also clears sin_zero. The address is already in network order; only the
    // port is converted.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addrNetOrder;
    sa.sin_port = htons(portHostOrder);
    // On a non-blocking socket, -1 with EINPROGRESS is the normal start of a connect;
    // ClassifyNetError turns it into kWouldBlock, and WaitConnected finishes the job.
    return ::connect(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 ? 0 : -1;
}

int WaitConnected(Socket s, int ms)
{
    int fd = static_cast<int>(s);
    // FD_SET on a descriptor at or above FD_SETSIZE would index past the fd_set, so such sockets
    // report failure instead.
    if (fd >= FD_SETSIZE)
        return -1;
    fd_set wr;
    FD_ZERO(&wr);
    FD_SET(fd, &wr);
    // The timeout is split into seconds and microseconds: 2500 ms becomes {2, 500000}.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    int n = ::select(fd + 1, nullptr, &wr, nullptr, &tv);
    if (n < 0)
        return -1;
    if (n == 0)
        return 0;
    // A failed connect also makes the socket writable: ask how it ended.
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return -1;
    if (err != 0) {
        // The connect's own error is stored into errno so that LastNetError reports it instead of
        // getsockopt's success.
        errno = err;
        return -1;
    }
    return 1;
}

long Send(Socket s, const void* data, std::size_t len)
{
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, whose
    // default action ends the process.
    return static_cast<long>(::send(static_cast<int>(s), data, len, MSG_NOSIGNAL));
}

long Recv(Socket s, void* buf, std::size_t len)
{
    // 0 means the peer closed in order; -1 leaves the reason in errno.
    return static_cast<long>(::recv(static_cast<int>(s), buf, len, 0));
}

int ShutdownClose(Socket s)
{
    ::shutdown(static_cast<int>(s), SHUT_RDWR); // fails harmlessly on a socket never connected
    return ::close(static_cast<int>(s)) == 0 ? 0 : -1;
}

bool ParseIPv4(const char* text, uint32_t* addrNetOrder)
{
    in_addr a{};
    // *addrNetOrder is left untouched on failure; inet_pton accepts only the dotted four-part
    // form.
    if (text == nullptr || ::inet_pton(AF_INET, text, &a) != 1)
        return false;
    *addrNetOrder = a.s_addr;
    return true;
}

void FormatIPv4(uint32_t addrNetOrder, char* text)
{
    in_addr a{};
    a.s_addr = addrNetOrder;
    if (::inet_ntop(AF_INET, &a, text, 16) == nullptr)
        text[0] = '\0';
}

bool LocalIPv4(Socket s, uint32_t* addrNetOrder)
{
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    if (::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        sa.sin_family != AF_INET)
        return false;
    *addrNetOrder = sa.sin_addr.s_addr;
    return true;
}

bool AdapterMacOf(const char* ipText, uint8_t mac[8])
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    std::string name;
    for (ifaddrs* it = list; it != nullptr && name.empty(); it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET)
            continue;
        char text[16];
        FormatIPv4(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr, text);
        if (std::strcmp(text, ipText) == 0)
            name = it->ifa_name;
    }
    bool found = false;
    for (ifaddrs* it = list; it != nullptr && !name.empty(); it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET || name != it->ifa_name)
            continue;
        const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        // Zero-filling first leaves the last two bytes zero for a 6-byte Ethernet address; the
        // copy is clamped to 8 bytes.
        std::memset(mac, 0, 8);
        std::memcpy(mac, ll->sll_addr, ll->sll_halen < 8 ? ll->sll_halen : 8);
        found = true;
        break;
    }
    ::freeifaddrs(list);
    return found;
}

void PrintNetErrorText(const char* prefix)
{
    std::perror(prefix);
}

std::wstring AnsiToWide(const char* text, std::size_t len)
{
    return ToWide(AnsiPage(), text, len);
}

std::wstring Utf8ToWide(const char* text)
{
    return ToWide("UTF-8", text, std::strlen(text));
}

std::string WideToOemText(const std::wstring& text)
{
    // The input length is given in bytes, and the skip step is one wchar_t, so each unmappable
    // character becomes a single "?".
    return Convert(OemPage(), "WCHAR_T", reinterpret_cast<const char*>(text.data()),
                   text.size() * sizeof(wchar_t), "?", sizeof(wchar_t));
}

void MessageBoxOk(const std::wstring& text)
{
    // The sink is copied under the lock and called after releasing it, so a sink that itself calls
    // SetMessageBoxSink does not deadlock on the non-recursive mutex.
    std::function<void(const std::wstring&)> sink;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        sink = State().messageBox;
    }
    if (sink)
        sink(text);
    else
        std::fprintf(stderr, "%ls\n", text.c_str());
}

void DebugOutput(const std::wstring& text)
{
    std::function<void(const std::wstring&)> sink;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        sink = State().debug;
    }
    if (sink)
        sink(text);
}

uint32_t TickCount()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Milliseconds on the monotonic clock, truncated to 32 bits, so the value wraps every 2^32 ms,
    // about 49.7 days. The unsigned difference of two readings is still correct across one wrap.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void SleepMs(unsigned ms)
{
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time still left into ts when a signal interrupts it, so the loop
    // resumes with the remainder instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace port
