// Win32 implementation of the portability layer (the Windows build).

#include "zv_port.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace port {

// Winsock 2.2 must be started before any socket call. WSAStartup returns its error code directly,
// and that code is passed through; 0 means success.
int NetStartup()
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

int NetCleanup()
{
    // Each successful NetStartup needs one matching NetCleanup.
    return WSACleanup() == 0 ? 0 : WSAGetLastError();
}

int LastNetError() { return WSAGetLastError(); }

// Winsock codes map into the same categories as the POSIX build; WSAEINVAL gets its own kInvalid.
NetErr ClassifyNetError(int code)
{
    switch (code) {
    case WSAEWOULDBLOCK:
    case WSAEINTR:
        return NetErr::kWouldBlock;
    case WSAEALREADY:
        return NetErr::kAlready;
    case WSAEINVAL:
        return NetErr::kInvalid;
    case WSAEISCONN:
        return NetErr::kIsConnected;
    default:
        return NetErr::kOther;
    }
}

Socket TcpSocket()
{
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // SOCKET is an unsigned handle, so the failure value INVALID_SOCKET is mapped to the portable
    // kNoSocket.
    return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

bool SetReuseAddr(Socket s)
{
    BOOL on = TRUE;
    return ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_REUSEADDR,
                        reinterpret_cast<const char*>(&on), sizeof(on)) == 0;
}

bool SetNonBlocking(Socket s)
{
    u_long on = 1;
    // A nonzero value for FIONBIO turns non-blocking mode on.
    return ::ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &on) == 0;
}

int Connect(Socket s, uint32_t addrNetOrder, uint16_t portHostOrder)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addrNetOrder;
    sa.sin_port = htons(portHostOrder);
    return ::connect(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 ? 0 : -1;
}

int WaitConnected(Socket s, int ms)
{
    SOCKET sock = static_cast<SOCKET>(s);
    fd_set wr, ex;
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(sock, &wr);
    // The exception set is watched as well as the write set.
    FD_SET(sock, &ex); // Winsock reports a failed connect here
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    // Winsock ignores the first argument of select, so 0 is passed where POSIX needs the highest
    // descriptor plus one.
    int n = ::select(0, nullptr, &wr, &ex, &tv);
    if (n < 0)
        return -1;
    if (n == 0)
        return 0;
    // On failure, the connect's error is copied into WSASetLastError, so LastNetError and
    // ClassifyNetError see it.
    if (FD_ISSET(sock, &ex)) {
        int err = 0;
        int len = sizeof(err);
        ::getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        WSASetLastError(err);
        return -1;
    }
    return 1;
}

long Send(Socket s, const void* data, std::size_t len)
{
    // Winsock takes an int length, so larger requests are clamped and the caller gets a short
    // count: a 3 GiB send reports at most 2147483647 bytes.
    int n = len > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(len);
    return ::send(static_cast<SOCKET>(s), static_cast<const char*>(data), n, 0);
}

long Recv(Socket s, void* buf, std::size_t len)
{
    int n = len > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(len);
    return ::recv(static_cast<SOCKET>(s), static_cast<char*>(buf), n, 0);
}

int ShutdownClose(Socket s)
{
    ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
    return ::closesocket(static_cast<SOCKET>(s)) == 0 ? 0 : -1;
}

bool ParseIPv4(const char* text, uint32_t* addrNetOrder)
{
    IN_ADDR a{};
    if (text == nullptr || ::inet_pton(AF_INET, text, &a) != 1)
        return false;
    *addrNetOrder = a.S_un.S_addr;
    return true;
}

void FormatIPv4(uint32_t addrNetOrder, char* text)
{
    IN_ADDR a{};
    a.S_un.S_addr = addrNetOrder;
    // Same 16-byte buffer rule as the POSIX build: the longest dotted quad plus its NUL.
    if (::inet_ntop(AF_INET, &a, text, 16) == nullptr)
        text[0] = '\0';
}

bool LocalIPv4(Socket s, uint32_t* addrNetOrder)
{
    sockaddr_in sa{};
    int len = sizeof(sa);
    if (::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        sa.sin_family != AF_INET)
        return false;
    *addrNetOrder = sa.sin_addr.s_addr;
    return true;
}

bool AdapterMacOf(const char* ipText, uint8_t mac[8])
{
    ULONG size = 0;
    // The first call only asks for the size; it succeeds only by reporting ERROR_BUFFER_OVERFLOW
    // together with the size it needs.
    if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0)
        return false;
    std::vector<unsigned char> buf(size);
    IP_ADAPTER_INFO* list = reinterpret_cast<IP_ADAPTER_INFO*>(buf.data());
    if (GetAdaptersInfo(list, &size) != NO_ERROR)
        return false;
    for (IP_ADAPTER_INFO* a = list; a != nullptr; a = a->Next) {
        for (IP_ADDR_STRING* ip = &a->IpAddressList; ip != nullptr; ip = ip->Next) {
            // Checks every IPv4 address of every adapter; the first adapter holding the exact
            // string wins.
            if (std::strcmp(ip->IpAddress.String, ipText) == 0) {
                // All 8 bytes of Address are copied whatever the adapter's AddressLength.
                std::memcpy(mac, a->Address, 8);
                return true;
            }
        }
    }
    return false;
}

void PrintNetErrorText(const char* prefix)
{
    int code = WSAGetLastError();
    char text[256] = {0};
    // Asks for the system text of the Winsock code. The size minus one keeps the final NUL of the
    // zeroed buffer intact.
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   static_cast<DWORD>(code), 0, text, sizeof(text) - 1, nullptr);
    size_t n = std::strlen(text);
    // The system text ends in CR LF; stripping it keeps the printed message on one line.
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        text[--n] = '\0';
    std::fprintf(stderr, "%s: %s\n", prefix, text);
}

std::wstring AnsiToWide(const char* text, std::size_t len)
{
    if (len == 0)
        return std::wstring();
    // The first call only counts the wide characters and the second fills them. A count of 0, as
    // on failure, gives an empty string.
    int n = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(len), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(len), &out[0], n);
    return out;
}

std::wstring Utf8ToWide(const char* text)
{
    // Length -1 makes the count include the NUL, which is why 1 means empty and the result is cut
    // back by one.
    int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (n <= 1)
        return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, &out[0], n);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::string WideToOemText(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    // Converts to the OEM code page. As with the ANSI conversion, the first call measures and the
    // second fills.
    int n = WideCharToMultiByte(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), &out[0], n,
                            nullptr, nullptr);
    return out;
}

void MessageBoxOk(const std::wstring& text)
{
    // The box has an empty caption and only an OK button, and it blocks until it is dismissed.
    MessageBoxW(nullptr, text.c_str(), L"", MB_OK);
}

void DebugOutput(const std::wstring& text)
{
    OutputDebugStringW(text.c_str());
}

// GetTickCount also wraps after 2^32 ms, about 49.7 days, matching the POSIX build.
uint32_t TickCount() { return static_cast<uint32_t>(GetTickCount()); }

void SleepMs(unsigned ms) { Sleep(ms); }

} // namespace port
