/*
 * Counts the process's users of the socket library under one lock, creates configured TCP sockets,
 * and prints network diagnostics tagged with their source position. Each startup needs a matching
 * cleanup.
 */
#include "WRB_Public.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex g_winsockLock;
unsigned g_winsockUsers = 0;

} // namespace

void WinsockStartup()
{
    std::lock_guard<std::mutex> guard(g_winsockLock);
    // Only the first user starts the library. A failed start prints the error and counts no user.
    if (g_winsockUsers == 0) {
        int err = port::NetStartup();
        if (err != 0) {
            std::printf("%s %d last errno = %d\n", __FILE__, __LINE__, err);
            return;
        }
    }
    ++g_winsockUsers;
}

void WinsockCleanup()
{
    std::lock_guard<std::mutex> guard(g_winsockLock);
    if (g_winsockUsers == 0)
        return;
    // The last release shuts the library down; a cleanup with no users does nothing.
    if (--g_winsockUsers == 0) {
        int err = port::NetCleanup();
        if (err != 0)
            std::printf("%s %d last errno = %d\n", __FILE__, __LINE__, err);
    }
}

port::Socket TcpCreateSocket()
{
    port::Socket s = port::TcpSocket();
    if (s == port::kNoSocket)
        return port::kNoSocket;
    // A socket that cannot be configured is closed, not returned half set up.
    if (!port::SetReuseAddr(s) || !port::SetNonBlocking(s)) {
        WRB_NET_ERROR();
        port::ShutdownClose(s);
        return port::kNoSocket;
    }
    return s;
}

void PrintNetError(const char* file, int line)
{
    char text[200];
    std::snprintf(text, sizeof(text), "%s %d ", file, line);
    port::PrintNetErrorText(text);
}
