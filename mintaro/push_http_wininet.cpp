// HTTP road of the Windows build, over WinINet.
#include <windows.h>
#include <wininet.h>

#include <string>

#include "push.h"
#include "zv_port.h"

namespace {

struct InternetHandle {
    HINTERNET handle = nullptr;
    ~InternetHandle() {
        if (handle) InternetCloseHandle(handle);
    }
};

}  // namespace

int PushConfigByHttp(const uint8_t* payload, size_t length, const char* address, int port,
                     const PushTimeouts& timeouts) {
    uint32_t addr = 0;
    if (!address || !port::ParseIPv4(address, &addr) || port < 1 || port > 65535 || length > 0x7FFFFFFF)
        return RESULT_FAILED;
    const std::wstring host(address, address + strnlen(address, 16));

    // Declared in opening order, so they close request first.
    InternetHandle session, connection, request;
    session.handle = InternetOpenW(L"User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; Trident/5.0)",
                                   INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    if (!session.handle) return RESULT_FAILED;
    connection.handle = InternetConnectW(session.handle, host.c_str(), static_cast<INTERNET_PORT>(port), L"", L"",
                                         INTERNET_SERVICE_HTTP, 0, 0);
    if (!connection.handle) return RESULT_FAILED;
    request.handle = HttpOpenRequestW(connection.handle, L"POST", L"/ImportFacConf", L"HTTP/1.0", nullptr, nullptr,
                                      INTERNET_FLAG_KEEP_CONNECTION, 0);
    if (!request.handle) return RESULT_FAILED;
    // The same bounds as the native road (connect at WinINet's default).
    const struct {
        DWORD option;
        DWORD ms;
    } limits[] = {{INTERNET_OPTION_CONNECT_TIMEOUT, timeouts.httpConnect},
                  {INTERNET_OPTION_SEND_TIMEOUT, timeouts.httpSend},
                  {INTERNET_OPTION_RECEIVE_TIMEOUT, timeouts.httpReceive}};
    for (const auto& limit : limits) {
        DWORD ms = limit.ms;
        if (!InternetSetOptionW(request.handle, limit.option, &ms, sizeof(ms))) return RESULT_FAILED;
    }
    if (!HttpSendRequestW(request.handle, nullptr, 0, const_cast<uint8_t*>(payload), static_cast<DWORD>(length)))
        return RESULT_FAILED;
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!HttpQueryInfoW(request.handle, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr))
        return RESULT_FAILED;
    return status >= 200 && status < 300 ? RESULT_OK : RESULT_FAILED;
}
