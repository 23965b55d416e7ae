// The connection of the fuzz targets that play a device: a socket pair whose
// first end is the device's (blocking, large send buffer) and whose second end
// is the tool's (non-blocking, as the link's sockets are).
#ifndef FUZZ_MINTARO_DEVICE_PAIR_H
#define FUZZ_MINTARO_DEVICE_PAIR_H

#include <fcntl.h>
#include <sys/socket.h>

inline bool OpenDevicePair(int fds[2])
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return false;
    int big = 1 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    return true;
}

#endif
