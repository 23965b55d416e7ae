// HTTP road of the native build, over libcurl, so the push logic runs and is
// tested on this machine as the WinINet road does on Windows: the connect, the
// request going out and the answer's header are bounded each on its own and
// the whole attempt by a deadline, and the attempt ends with the header; the
// body is never waited for.
#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "push.h"
#include "zv_port.h"

namespace {

constexpr int kPollMs = 10;

// What the header callback has seen of the answer.
struct Answer {
    long status = 0;           // of the last status line
    bool headerDone = false;   // the header of a final (not 1xx) answer has ended
};

size_t OnHeaderLine(char* text, size_t size, size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const size_t n = size * count;
    if (n >= 5 && std::memcmp(text, "HTTP/", 5) == 0) {
        const char* space = static_cast<const char*>(std::memchr(text, ' ', n));
        answer->status = space ? std::strtol(space + 1, nullptr, 10) : 0;
    } else if ((n == 2 && text[0] == '\r' && text[1] == '\n') || (n == 1 && text[0] == '\n')) {
        answer->headerDone = answer->status < 100 || answer->status >= 200;
    }
    return n;
}

// Keeps the socket of the attempt, so its answer's bytes can be seen arriving.
int OnSocket(void* user, curl_socket_t socket, curlsocktype) {
    *static_cast<curl_socket_t*>(user) = socket;
    return CURL_SOCKOPT_OK;
}

// Whether bytes wait on the connection. libcurl drains the socket on every
// perform while it reads the answer, so bytes seen here before a perform came
// in since the previous one: the receive clock restarts on every byte, as
// WinINet's does, not on every complete header line.
bool BytesArrived(curl_socket_t socket) {
    char byte;
    return socket != CURL_SOCKET_BAD && recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// CURL and CURLM are both void here, so each gets a deleter of its own.
struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

int PushConfigByHttp(const uint8_t* payload, size_t length, const char* address, int port,
                     const PushTimeouts& timeouts) {
    uint32_t addr = 0;
    if (!address || !port::ParseIPv4(address, &addr) || port < 1 || port > 65535) return RESULT_FAILED;
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) return RESULT_FAILED;
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Content-Type:"));  // the body goes as it is
    if (!curl || !multi || !headers) return RESULT_FAILED;

    Answer answer;
    char url[64];
    std::snprintf(url, sizeof(url), "http://%s:%d/ImportFacConf", address, port);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    curl_easy_setopt(c, CURLOPT_USERAGENT,
                     "User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; Trident/5.0)");
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.httpConnect));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeaderLine);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_socket_t socket = CURL_SOCKET_BAD;
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, OnSocket);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &socket);
    if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return RESULT_FAILED;

    // The send and receive clocks run from the last progress of their phase:
    // bytes of the body going out, then bytes of the answer coming in. Once
    // connected, the exchange ends at its deadline, however the bytes trickle.
    uint32_t connectedAt = 0;
    curl_off_t sent = -1;
    uint32_t sendProgressAt = 0;
    uint32_t sentAt = 0;
    uint32_t lastByteAt = 0;
    bool connected = false;
    bool bodySent = false;
    bool anyByte = false;
    int result = RESULT_FAILED;
    for (;;) {
        if (connected && BytesArrived(socket)) {
            anyByte = true;
            lastByteAt = port::TickCount();
        }
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
        if (answer.headerDone) {
            result = answer.status >= 200 && answer.status < 300 ? RESULT_OK : RESULT_FAILED;
            break;
        }
        if (running == 0) break;  // ended (refused, connect time-out, closed) without a whole header
        const uint32_t now = port::TickCount();
        if (!connected) {
            curl_off_t connectUs = 0;
            connected = curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connectUs) == CURLE_OK && connectUs > 0;
            if (connected) sendProgressAt = connectedAt = now;
        }
        if (connected && now - connectedAt >= timeouts.httpExchange) break;  // a time-out, however lively
        if (connected && !bodySent) {
            curl_off_t uploaded = 0;
            curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &uploaded);
            if (uploaded != sent) {
                sent = uploaded;
                sendProgressAt = now;
            }
            if (static_cast<size_t>(uploaded) >= length) {
                bodySent = true;
                sentAt = now;
            } else if (now - sendProgressAt > timeouts.httpSend) {
                break;  // the device stopped taking the request
            }
        }
        if (bodySent || anyByte) {
            const uint32_t since = anyByte ? lastByteAt : sentAt;
            if (now - since > timeouts.httpReceive) break;  // no (further) byte of the answer in time
        }
        curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
    }
    curl_multi_remove_handle(multi.get(), c);
    return result;
}
