#define LANSEEK_BUILDING
#include "lanseek_search.h"

#include "lanseek_answer.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using SocketHandle = SOCKET;
static const SocketHandle kNoSocket = INVALID_SOCKET;
static void CloseSocket(SocketHandle s) { closesocket(s); }
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
using SocketHandle = int;
static const SocketHandle kNoSocket = -1;
static void CloseSocket(SocketHandle s) { close(s); }
#endif

namespace {

struct Device {
    std::string document;
    unsigned lastRound = 0;
};

struct SearchState {
    std::mutex lock;  // guards everything below against Initial/StartAuto/Quit racing
    LANSEEK_SEARCH_CALLBACK callback = nullptr;
    void* user = nullptr;
    int maxDevices = 0;
    bool initialised = false;
    bool socketsStarted = false;
    std::thread worker;
    std::atomic<bool> stop{false};
};

SearchState& State() {
    static SearchState state;
    return state;
}

bool StartSockets() {
#ifdef _WIN32
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
#else
    return true;
#endif
}

void StopSockets() {
#ifdef _WIN32
    WSACleanup();
#endif
}

bool ParseTarget(sockaddr_in* target) {
    std::memset(target, 0, sizeof(*target));
    target->sin_family = AF_INET;
    std::string host = LANSEEK_DEFAULT_GROUP;
    long port = LANSEEK_DEFAULT_PORT;
    if (const char* env = std::getenv("LANSEEK_SEARCH_TARGET")) {
        std::string text = env;
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        char* end = nullptr;
        port = std::strtol(text.c_str() + colon + 1, &end, 10);
        if (*end != '\0' || port < 1 || port > 65535) return false;
    }
    target->sin_port = htons(static_cast<unsigned short>(port));
    return inet_pton(AF_INET, host.c_str(), &target->sin_addr) == 1;
}

unsigned IntervalMs() {
    if (const char* env = std::getenv("LANSEEK_SEARCH_INTERVAL_MS")) {
        long value = std::strtol(env, nullptr, 10);
        if (value >= 50 && value <= 600000) return static_cast<unsigned>(value);
    }
    return 3000;
}

void Report(SearchState& state, const std::string& mac, int event, const std::string& document) {
    if (state.callback) state.callback(mac.c_str(), event, document.c_str(), state.user);
}

void SearchLoop(SocketHandle sock, sockaddr_in target, bool repeat) {
    SearchState& state = State();
    std::map<std::string, Device> devices;
    const auto interval = std::chrono::milliseconds(IntervalMs());
    auto nextQuery = std::chrono::steady_clock::now();
    unsigned round = 0;
    bool queried = false;
    char buffer[16384];

    while (!state.stop.load()) {
        auto now = std::chrono::steady_clock::now();
        if ((repeat || !queried) && now >= nextQuery) {
            ++round;
            queried = true;
            sendto(sock, LANSEEK_QUERY_TEXT, static_cast<int>(std::strlen(LANSEEK_QUERY_TEXT)), 0,
                   reinterpret_cast<const sockaddr*>(&target), sizeof(target));
            nextQuery = now + interval;
            if (repeat) {
                for (auto it = devices.begin(); it != devices.end();) {
                    if (round - it->second.lastRound > LANSEEK_MISSED_ROUNDS) {
                        Report(state, it->first, 2, it->second.document);
                        it = devices.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        }

        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(sock, &readable);
        timeval wait{0, 50 * 1000};  // short, so Quit is seen promptly
        int ready = select(static_cast<int>(sock) + 1, &readable, nullptr, nullptr, &wait);
        if (ready <= 0) continue;
        int got = recvfrom(sock, buffer, sizeof(buffer) - 1, 0, nullptr, nullptr);
        if (got <= 0) continue;
        int kind = 0;
        std::string mac, document;
        if (!lanseek::ParseAnswer(std::string(buffer, static_cast<size_t>(got)), &kind, &mac, &document)) continue;

        auto known = devices.find(mac);
        if (kind == 2) {
            if (known != devices.end()) {
                devices.erase(known);
                Report(state, mac, 2, document);
            }
        } else if (known == devices.end()) {
            if (static_cast<int>(devices.size()) >= state.maxDevices) continue;
            devices[mac] = Device{document, round};
            Report(state, mac, 1, document);
        } else {
            known->second.lastRound = round;
            if (known->second.document != document) {
                known->second.document = document;
                Report(state, mac, 3, document);
            }
        }
    }
    CloseSocket(sock);
}

}  // namespace

extern "C" bool LANSEEK_SEARCH_Initial(LANSEEK_SEARCH_CALLBACK callback, void* user, int maxDevices) {
    SearchState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.initialised || !callback || maxDevices <= 0) return false;
    if (!StartSockets()) return false;
    state.socketsStarted = true;
    state.callback = callback;
    state.user = user;
    state.maxDevices = maxDevices;
    state.initialised = true;
    return true;
}

extern "C" bool LANSEEK_SEARCH_StartAuto(int mode) {
    SearchState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.initialised || state.worker.joinable()) return false;
    sockaddr_in target;
    if (!ParseTarget(&target)) return false;
    SocketHandle sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock == kNoSocket) return false;
    int ttl = 1;  // a query never leaves the local segment
    setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&ttl), sizeof(ttl));
    state.stop = false;
    state.worker = std::thread(SearchLoop, sock, target, mode == 1);
    return true;
}

extern "C" void LANSEEK_SEARCH_Quit(void) {
    SearchState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.stop = true;
    if (state.worker.joinable()) state.worker.join();
    if (state.socketsStarted) StopSockets();
    state.socketsStarted = false;
    state.initialised = false;
    state.callback = nullptr;
    state.user = nullptr;
}
