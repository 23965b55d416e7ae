// Feeds arbitrary bytes as what a device sends on the framed link: the
// greeting read, then frame reads in both modes until the stream ends.

#include "Common/WRB_TCPLink.h"
#include "device_pair.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    int fds[2];
    if (!OpenDevicePair(fds))
        return 0;
    // The first byte picks the reads; the rest is the stream.
    const bool greeting = (data[0] & 1) != 0;
    const bool wait = (data[0] & 2) != 0;
    size_t sent = 0;
    while (sent < size - 1) {
        ssize_t n = ::send(fds[0], data + 1 + sent, size - 1 - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    ::close(fds[0]); // the stream ends: no read can wait for more

    TCP_LINK* link = TcpLinkCreate(fds[1]);
    link->maxMessage = 4096;
    link->stallMs = 50;
    int r = TCP_RECV_OK;
    if (greeting) {
        unsigned char hello[NET_GREETING_SIZE];
        r = TcpLinkRecvRaw(hello, link, 50);
    }
    for (int i = 0; i < 10000 && (r == TCP_RECV_OK || r == TCP_RECV_NOTHING); ++i) {
        uint32_t length = 0;
        unsigned char* message = nullptr;
        r = TcpLinkRecvFrame(&length, link, &message, wait, 50);
        if (r == TCP_RECV_OK && length > 0)
            message[length - 1] ^= 1; // touch the whole buffer's end
        std::free(message);
    }
    TcpLinkClose(link);
    return 0;
}
