#ifndef ZV_PORT_H
#define ZV_PORT_H

// Thin portability layer of the factory tool: the few operating-system calls
// its core needs (sockets, code pages, message boxes, debugger output, time),
// with a POSIX implementation for the native build and a Win32 one for the
// Windows build. Everything above this header is plain C++17.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace port {

// ---- sockets -------------------------------------------------------------

// A socket handle wide enough for both systems; -1 means none.
using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// Starts / stops the socket library for the process (Winsock 2.2 on Windows,
// nothing elsewhere). Return 0 or the system's error code.
int NetStartup();
int NetCleanup();

// The calling thread's last socket error code (WSAGetLastError / errno).
int LastNetError();

// How a socket error code is treated by the link layer.
enum class NetErr {
    kWouldBlock, // no data / no room yet, or a connect under way
    kAlready,    // a connect is already under way
    kInvalid,    // Winsock's answer to a repeated connect
    kIsConnected,
    kOther,
};
NetErr ClassifyNetError(int code);

Socket TcpSocket();
bool SetReuseAddr(Socket s);
bool SetNonBlocking(Socket s);
// 0 when connected at once, -1 otherwise (LastNetError tells why).
int Connect(Socket s, uint32_t addrNetOrder, uint16_t portHostOrder);
// Waits up to ms for a connecting socket to become writable: 1 connected,
// 0 not yet, -1 the connect failed (refused, unreachable) or select failed.
int WaitConnected(Socket s, int ms);
// Bytes moved, 0 for an orderly close (Recv), or -1 with LastNetError set.
// Send never raises SIGPIPE.
long Send(Socket s, const void* data, std::size_t len);
long Recv(Socket s, void* buf, std::size_t len);
// Shuts down both ways and closes: 0 or -1.
int ShutdownClose(Socket s);

// Dotted IPv4 text to a network-order address (strict: inet_pton).
bool ParseIPv4(const char* text, uint32_t* addrNetOrder);
// Network-order address to dotted text (buffer of at least 16 bytes).
void FormatIPv4(uint32_t addrNetOrder, char* text);
// Local IPv4 address of a connected socket (getsockname).
bool LocalIPv4(Socket s, uint32_t* addrNetOrder);
// The hardware address of the adapter that carries the IPv4 address given as
// text; copies at most 8 bytes into mac (zero-filled behind a shorter one).
// False when no adapter has that address.
bool AdapterMacOf(const char* ipText, uint8_t mac[8]);

// perror-style report: prefix, ": ", the text of the last socket error, newline,
// on the standard error stream.
void PrintNetErrorText(const char* prefix);

// ---- text ----------------------------------------------------------------

// The system's ANSI code page to wide text (invalid bytes become U+FFFD).
std::wstring AnsiToWide(const char* text, std::size_t len);
// NUL-terminated UTF-8 to wide text.
std::wstring Utf8ToWide(const char* text);
// Wide text to the system's OEM code page, without a NUL; characters the code
// page lacks become '?', as the system converter does.
std::string WideToOemText(const std::wstring& text);

// ---- user interface and diagnostics ----------------------------------------

// A modal message box with an OK button (POSIX: the text on standard error).
void MessageBoxOk(const std::wstring& text);
// One line to the debugger (OutputDebugStringW; POSIX: the installed sink).
void DebugOutput(const std::wstring& text);

// ---- time ----------------------------------------------------------------

// Milliseconds of a monotonic clock (wraps like GetTickCount).
uint32_t TickCount();
void SleepMs(unsigned ms);

// An event object: manual-reset (stays set until Reset) or auto-reset (one
// waiter takes it). Portable C++, the same on both systems.
class Event {
public:
    Event(bool manualReset, bool initiallySet) : manual_(manualReset), set_(initiallySet) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set()
    {
        std::lock_guard<std::mutex> lock(mu_);
        set_ = true;
        if (manual_)
            cv_.notify_all();
        else
            cv_.notify_one();
    }
    void Reset()
    {
        std::lock_guard<std::mutex> lock(mu_);
        set_ = false;
    }
    // True when the event was (or became) set within ms milliseconds.
    bool Wait(unsigned ms)
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return set_; }))
            return false;
        if (!manual_)
            set_ = false;
        return true;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    const bool manual_;
    bool set_;
};

} // namespace port

#endif // ZV_PORT_H
