#ifndef WRB_PUBLIC_H
#define WRB_PUBLIC_H

// Process-wide socket library start-up, socket creation, the network
// diagnostic, and the little-endian field access every wire format here uses.

#include "zv_port.h"

#include <cstdint>

// Take / release one reference on the socket library for the process.
void WinsockStartup();
void WinsockCleanup();

// An IPv4 TCP socket with SO_REUSEADDR, non-blocking; -1 on failure.
port::Socket TcpCreateSocket();

// Writes "<file> <line> : <error text>" on the standard error stream.
void PrintNetError(const char* file, int line);
#define WRB_NET_ERROR() PrintNetError(__FILE__, __LINE__)

inline uint32_t WrbGetU32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint16_t WrbGetU16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint64_t WrbGetU64(const unsigned char* p)
{
    return static_cast<uint64_t>(WrbGetU32(p)) | static_cast<uint64_t>(WrbGetU32(p + 4)) << 32;
}

inline void WrbPutU32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

#endif // WRB_PUBLIC_H
