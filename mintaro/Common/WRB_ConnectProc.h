#ifndef WRB_CONNECTPROC_H
#define WRB_CONNECTPROC_H

// Outgoing TCP connections with a total time-out cut into one-second slices,
// so that a destroy request ends a running connect within a slice.

#include "zv_port.h"

#include <atomic>
#include <cstdint>
#include <mutex>

struct TCP_CONNECTOR {
    char ip[16];            // dotted IPv4 text with its NUL
    uint32_t address;       // network order
    bool addressValid;      // false: the text was too long or not an address
    uint16_t port;          // host order
    port::Socket socket;    // -1 while it has none
    std::atomic<bool> stop; // set by TcpConnectorDestroy
    std::mutex lock;        // held for a whole connect
};

// Allocates and fills a connector; 0, or -1 when out of memory.
int TcpConnectorCreate(uint16_t port, const char* ip, TCP_CONNECTOR** connector);
// Socket or -1; on success the caller owns the socket.
port::Socket TcpConnectorConnect(uint32_t totalMs, TCP_CONNECTOR* connector);
// One connect attempt and one wait for writability: 0 connected, -1 not.
int TcpConnectWait(uint32_t sliceMs, port::Socket socket, uint32_t address, uint16_t port);
// Stops, closes a socket it still owns, frees; 0.
int TcpConnectorDestroy(TCP_CONNECTOR* connector);

#endif // WRB_CONNECTPROC_H
