/*
 * Creates a connector that holds a parsed IPv4 address and port, connects it through a
 * non-blocking socket in waits of at most one second, and destroys it. Connect holds the
 * connector's lock for its whole run and hands the socket to the caller on success. Destroy sets
 * the stop flag first and then takes the lock, so it waits at most for the running slice before it
 * closes any socket still held and frees the connector.
 */
#include "WRB_ConnectProc.h"

#include "WRB_Public.h"

#include <cstring>
#include <new>

int TcpConnectorCreate(uint16_t port, const char* ip, TCP_CONNECTOR** connector)
{
    TCP_CONNECTOR* c = new (std::nothrow) TCP_CONNECTOR;
    if (c == nullptr) {
        *connector = nullptr;
        return -1;
    }
    std::memset(c->ip, 0, sizeof(c->ip));
    c->address = 0;
    c->addressValid = false;
    c->port = port;
    c->socket = port::kNoSocket;
    c->stop = false;
    // The text is copied only when it fits with its NUL (below 16 characters, into a zero-filled
    // array). Otherwise addressValid stays false and every connect fails at once.
    if (ip != nullptr && std::strlen(ip) < sizeof(c->ip)) {
        std::memcpy(c->ip, ip, std::strlen(ip));
        c->addressValid = port::ParseIPv4(c->ip, &c->address);
    }
    *connector = c;
    return 0;
}

int TcpConnectWait(uint32_t sliceMs, port::Socket socket, uint32_t address, uint16_t port)
{
    if (port::Connect(socket, address, port) != 0) {
        port::NetErr kind = port::ClassifyNetError(port::LastNetError());
        if (kind == port::NetErr::kIsConnected)
            return 0;
        // These kinds are taken as an attempt still under way and fall through to the wait; any
        // other kind fails the slice.
        if (kind != port::NetErr::kWouldBlock && kind != port::NetErr::kAlready &&
            kind != port::NetErr::kInvalid)
            return -1;
    }
    return port::WaitConnected(socket, static_cast<int>(sliceMs)) == 1 ? 0 : -1;
}

port::Socket TcpConnectorConnect(uint32_t totalMs, TCP_CONNECTOR* connector)
{
    if (connector == nullptr)
        return port::kNoSocket;
    std::lock_guard<std::mutex> guard(connector->lock);
    if (!connector->addressValid)
        return port::kNoSocket;
    if (connector->socket == port::kNoSocket) {
        connector->socket = TcpCreateSocket();
        if (connector->socket == port::kNoSocket) {
            WRB_NET_ERROR();
            return port::kNoSocket;
        }
    }
    // Rounded up: totalMs 2500 gives three slices of 1000, 1000 and 500 ms. totalMs 0 gives no
    // slice and returns -1 without an attempt.
    const uint32_t slices = totalMs / 1000 + (totalMs % 1000 != 0 ? 1 : 0);
    for (uint32_t i = 1; i <= slices && !connector->stop; ++i) {
        uint32_t slice = (i == slices && totalMs % 1000 != 0) ? totalMs % 1000 : 1000;
        if (TcpConnectWait(slice, connector->socket, connector->address, connector->port) == 0) {
            // Only a success gives the socket away; a failed run keeps it for the next call, which
            // retries on the same socket.
            port::Socket s = connector->socket;
            connector->socket = port::kNoSocket;
            return s;
        }
    }
    return port::kNoSocket;
}

int TcpConnectorDestroy(TCP_CONNECTOR* connector)
{
    if (connector == nullptr)
        return 0;
    // Set before the lock is taken, so the loop in TcpConnectorConnect stops after its current
    // slice instead of starting another.
    connector->stop = true;
    {
        std::lock_guard<std::mutex> guard(connector->lock); // lets a running connect end its slice
        if (connector->socket != port::kNoSocket && port::ShutdownClose(connector->socket) != 0)
            WRB_NET_ERROR();
        connector->socket = port::kNoSocket;
    }
    delete connector;
    return 0;
}
