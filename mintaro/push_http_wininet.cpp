// HTTP road of the Windows build, over WinINet.
//
// WinINet's time-outs restart on every byte, so a device that trickles its
// answer could hold a synchronous request as long as it likes. The request
// therefore runs on a thread of its own while the push thread waits for it
// until the exchange's deadline, counted from the moment the connection is
// made; then the push thread closes the handles, which ends a call still
// blocked on them, and reports the attempt failed.
#include <windows.h>
#include <wininet.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "push.h"
#include "zv_port.h"

namespace {

// One attempt, shared by the thread that runs it and the push thread that
// waits for it. Whichever ends it takes the handles under the lock and closes
// them, so no handle is closed twice or used after it was closed.
struct Attempt {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;  // the waiter met the deadline
    bool connected = false;
    std::chrono::steady_clock::time_point connectedAt;
    int result = RESULT_FAILED;
    HINTERNET handles[3] = {};  // session, connection, request: opening order
    std::wstring host;
    INTERNET_PORT port = 0;
    std::vector<uint8_t> payload;
    PushTimeouts timeouts;
};

// Takes the handles out of the attempt, so that no one else closes them.
// Called with the lock held.
std::vector<HINTERNET> TakeHandles(Attempt& a) {
    std::vector<HINTERNET> taken(a.handles, a.handles + 3);
    for (HINTERNET& h : a.handles) h = nullptr;
    return taken;
}

// Closes in reverse opening order, the request first. Called without the
// lock: closing may wait for a notification that itself takes the lock.
void CloseHandles(const std::vector<HINTERNET>& handles) {
    for (auto it = handles.rbegin(); it != handles.rend(); ++it)
        if (*it) InternetCloseHandle(*it);
}

// Keeps a new handle in its slot; false (handle closed) when there is none
// or the waiter has given up. Called with the lock held.
bool Keep(Attempt& a, int slot, HINTERNET handle) {
    if (!handle) return false;
    if (a.abandoned) {
        InternetCloseHandle(handle);
        return false;
    }
    a.handles[slot] = handle;
    return true;
}

// Tells the waiter when the connection is made: the deadline runs from there.
// Other notifications come while either side holds the lock, and are ignored.
void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
    if (status != INTERNET_STATUS_CONNECTED_TO_SERVER || context == 0) return;
    auto* a = reinterpret_cast<Attempt*>(context);
    std::lock_guard<std::mutex> guard(a->lock);
    if (!a->connected) {
        a->connected = true;
        a->connectedAt = std::chrono::steady_clock::now();
        a->finished.notify_all();
    }
}

// The request itself. Only the send, which connects and waits for the
// answer's header, runs outside the lock: that is the call the waiter may end
// by closing the handles under it.
int Exchange(Attempt& a) {
    HINTERNET request;
    {
        std::lock_guard<std::mutex> guard(a.lock);
        if (!Keep(a, 0,
                  InternetOpenW(L"User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; Trident/5.0)",
                                INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0)) ||
            InternetSetStatusCallbackW(a.handles[0], OnStatus) == INTERNET_INVALID_STATUS_CALLBACK ||
            !Keep(a, 1, InternetConnectW(a.handles[0], a.host.c_str(), a.port, L"", L"", INTERNET_SERVICE_HTTP, 0, 0)) ||
            !Keep(a, 2, HttpOpenRequestW(a.handles[1], L"POST", L"/ImportFacConf", L"HTTP/1.0", nullptr, nullptr,
                                         INTERNET_FLAG_KEEP_CONNECTION, reinterpret_cast<DWORD_PTR>(&a))))
            return RESULT_FAILED;
        // The same bounds as the native road (connect at WinINet's default).
        const struct {
            DWORD option;
            DWORD ms;
        } limits[] = {{INTERNET_OPTION_CONNECT_TIMEOUT, a.timeouts.httpConnect},
                      {INTERNET_OPTION_SEND_TIMEOUT, a.timeouts.httpSend},
                      {INTERNET_OPTION_RECEIVE_TIMEOUT, a.timeouts.httpReceive}};
        for (const auto& limit : limits) {
            DWORD ms = limit.ms;
            if (!InternetSetOptionW(a.handles[2], limit.option, &ms, sizeof(ms))) return RESULT_FAILED;
        }
        request = a.handles[2];
    }
    const BOOL sent = HttpSendRequestW(request, nullptr, 0, a.payload.data(), static_cast<DWORD>(a.payload.size()));
    std::lock_guard<std::mutex> guard(a.lock);
    if (!sent || a.abandoned) return RESULT_FAILED;
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr))
        return RESULT_FAILED;
    return status >= 200 && status < 300 ? RESULT_OK : RESULT_FAILED;
}

void RunAttempt(std::shared_ptr<Attempt> a) {
    const int result = Exchange(*a);
    std::vector<HINTERNET> handles;
    {
        std::lock_guard<std::mutex> guard(a->lock);
        handles = TakeHandles(*a);
    }
    CloseHandles(handles);
    std::lock_guard<std::mutex> guard(a->lock);
    a->result = result;
    a->done = true;
    a->finished.notify_all();
}

}  // namespace

int PushConfigByHttp(const uint8_t* payload, size_t length, const char* address, int port,
                     const PushTimeouts& timeouts) {
    uint32_t addr = 0;
    if (!address || !port::ParseIPv4(address, &addr) || port < 1 || port > 65535 || length > 0x7FFFFFFF)
        return RESULT_FAILED;
    auto attempt = std::make_shared<Attempt>();
    attempt->host.assign(address, address + strnlen(address, 16));
    attempt->port = static_cast<INTERNET_PORT>(port);
    attempt->payload.assign(payload, payload + length);
    attempt->timeouts = timeouts;
    try {
        std::thread(RunAttempt, attempt).detach();
    } catch (const std::system_error&) {
        return RESULT_FAILED;
    }
    // Until the connection is made, WinINet's connect limit bounds the wait;
    // should no word of the connection come, the deadline follows that limit.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = [&] {
        const auto from = attempt->connected ? attempt->connectedAt
                                             : start + std::chrono::milliseconds(timeouts.httpConnect);
        return from + std::chrono::milliseconds(timeouts.httpExchange);
    };
    std::unique_lock<std::mutex> guard(attempt->lock);
    while (!attempt->done && std::chrono::steady_clock::now() < deadline())
        attempt->finished.wait_until(guard, deadline());
    if (attempt->done) return attempt->result;
    // The deadline: a time-out, however lively the device. The attempt's
    // thread ends once its call returns and lets go of the attempt.
    attempt->abandoned = true;
    const std::vector<HINTERNET> handles = TakeHandles(*attempt);
    guard.unlock();
    CloseHandles(handles);
    return RESULT_FAILED;
}
