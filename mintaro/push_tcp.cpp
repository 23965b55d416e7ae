// The TCP road of the push: the device's framed protocol, command 0x0D01.
#include <cstdlib>
#include <cstring>

#include "Common/WRB_ConnectProc.h"
#include "Common/WRB_TCPLink.h"
#include "NetDevice.h"
#include "push.h"

namespace {

// One connection attempt: connect, wrap the socket, read the greeting.
// Leaves the connector and the link for the caller to release either way.
bool ConnectAndGreet(const char (&ip)[20], uint16_t port, uint32_t connectMs, uint32_t greetingMs,
                     TCP_CONNECTOR** connector, TCP_LINK** link, unsigned char (&greeting)[NET_GREETING_SIZE]) {
    *connector = nullptr;
    *link = nullptr;
    std::memset(greeting, 0, sizeof(greeting));
    char address[sizeof(ip) + 1] = {};
    std::memcpy(address, ip, sizeof(ip));
    if (TcpConnectorCreate(port, address, connector) != 0) return false;
    const port::Socket socket = TcpConnectorConnect(connectMs, *connector);
    if (socket == port::kNoSocket) return false;
    *link = TcpLinkCreate(socket);
    if (*link == nullptr) {
        port::ShutdownClose(socket);
        return false;
    }
    TcpLinkSetDeadline(*link, GreetingDeadline(greetingMs));
    return TcpLinkRecvRaw(greeting, *link, greetingMs) == TCP_RECV_OK;
}

void ReleaseAttempt(TCP_CONNECTOR* connector, TCP_LINK* link) {
    if (connector) TcpConnectorDestroy(connector);
    TcpLinkClose(link);
}

}  // namespace

int PushConfigByTcp(const _file_cfg_info& job, const PushTimeouts& timeouts) {
    if (job.dataPort < 1 || job.dataPort > 65535) return RESULT_DISCONNECTED;
    const uint16_t port = static_cast<uint16_t>(job.dataPort);
    unsigned char greeting[NET_GREETING_SIZE];
    TCP_CONNECTOR* connector = nullptr;
    TCP_LINK* link = nullptr;

    if (!ConnectAndGreet(job.ip2, port, timeouts.connectFirst, timeouts.greetingFirst, &connector, &link, greeting)) {
        ReleaseAttempt(connector, link);
        if (!ConnectAndGreet(job.ip1, port, timeouts.connectSecond, timeouts.greetingSecond, &connector, &link,
                             greeting)) {
            ReleaseAttempt(connector, link);
            return RESULT_DISCONNECTED;
        }
    }

    int error = 0;
    CNetDevice* session = CreateNetDevice(&error, greeting, link->socket, nullptr);
    if (session == nullptr) {
        // A device of another protocol generation is reachable but refuses
        // this one: that is a failed push, not a lost connection.
        ReleaseAttempt(connector, link);
        return RESULT_FAILED;
    }
    // The session owns the socket now; the greeting link lets go of it.
    link->socket = port::kNoSocket;
    TcpLinkClose(link);

    TCP_LINK* sessionLink = static_cast<CNetDVSDevice*>(session)->Link();
    TcpLinkSetDeadline(sessionLink, timeouts.commandExchange);
    SendCommand(session, CMD_IMPORT_FAC_CONF, job.payload.data(), static_cast<uint32_t>(job.payload.size()));
    uint32_t length = 0;
    unsigned char* answer = nullptr;
    const int got = TcpLinkRecvFrame(&length, sessionLink, &answer, true, timeouts.answer);
    std::free(answer);
    TcpConnectorDestroy(connector);
    Release(session);
    return got == TCP_RECV_OK ? RESULT_OK : RESULT_DISCONNECTED;
}
