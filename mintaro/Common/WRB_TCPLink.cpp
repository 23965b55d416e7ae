/*
 * Carries messages over a connected non-blocking socket as frames, each with an 8-byte head of
 * magic and length. Length 0 is a keep-alive, and a reserved length introduces a segment head
 * whose segments are reassembled in one of two slots. Reads and sends poll with short sleeps and
 * give up after a stall time, at a deadline, or once the sticky closed flag is set. sendLock keeps
 * whole frames together, recvLock serializes frame reads, and threadLock guards starting and
 * joining. A receive thread hands frames to the callback, and a heartbeat thread sends keep-alives
 * and reports a closed link as length -1.
 */
#include "WRB_TCPLink.h"

#include "WRB_Public.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace {

constexpr unsigned kPollSleepMs = 10;
constexpr unsigned kRecvThreadIdleMs = 3;
// A keep-alive goes out on every tenth pass, so its interval is ten times heartbeatPassMs.
constexpr unsigned kHeartbeatEveryPasses = 10;

uint32_t Elapsed(uint32_t since)
{
    return port::TickCount() - since;
}

// True once the link's deadline has passed; the link is closed from then on.
bool PastDeadline(TCP_LINK* link)
{
    if (!link->hasDeadline)
        return false;
    // Signed, so the comparison survives the tick count wrapping round.
    if (static_cast<int32_t>(port::TickCount() - link->deadlineAt.load()) < 0)
        return false;
    // Closing at the deadline makes every later read or send fail at its closed check.
    link->closed = true;
    return true;
}

void DropSlot(TCP_REASSEMBLY_SLOT& slot)
{
    // Only the buffer and progress are reset; id, count and total are left as they were, and the
    // active flag alone guards them.
    std::free(slot.buffer);
    slot.buffer = nullptr;
    slot.active = false;
    slot.received = 0;
}

// Reads exactly size bytes: 0, 2 (peer closed) or 3 (error). With
// returnIfEmpty it answers 1 at once while nothing has arrived; after idleMs
// without progress it closes the link and answers idleResult.
int ReadBytes(TCP_LINK* link, unsigned char* buffer, uint32_t size, bool returnIfEmpty, uint32_t idleMs,
              int idleResult)
{
    uint32_t got = 0;
    uint32_t last = port::TickCount();
    while (got < size) {
        if (link->closed)
            return TCP_RECV_ERROR;
        if (PastDeadline(link))
            return TCP_RECV_NOTHING;
        uint32_t want = size - got;
        // Each call asks for at most INT_MAX bytes.
        long n = port::Recv(link->socket, buffer + got, want > INT_MAX ? INT_MAX : want);
        if (n > 0) {
            got += static_cast<uint32_t>(n);
            last = port::TickCount();
            continue;
        }
        // A zero-byte read means the peer closed the connection in an orderly way.
        if (n == 0) {
            WRB_NET_ERROR();
            link->closed = true;
            return TCP_RECV_PEER_CLOSED;
        }
        if (port::ClassifyNetError(port::LastNetError()) != port::NetErr::kWouldBlock) {
            WRB_NET_ERROR();
            link->closed = true;
            return TCP_RECV_ERROR;
        }
        // "Nothing" is allowed only before the first byte. Once part of the data has arrived, the
        // read must finish or fail, or the stream would be left in the middle of a frame.
        if (returnIfEmpty && got == 0)
            return TCP_RECV_NOTHING;
        // The idle time is measured from the last progress, not from the start.
        if (Elapsed(last) >= idleMs) {
            link->closed = true; // the peer went silent in the middle
            return idleResult;
        }
        port::SleepMs(kPollSleepMs);
    }
    return TCP_RECV_OK;
}

// Reads and throws away n bytes so that the stream stays in step.
int Discard(uint32_t n, TCP_LINK* link)
{
    unsigned char sink[4096];
    while (n > 0) {
        uint32_t chunk = n < sizeof(sink) ? n : static_cast<uint32_t>(sizeof(sink));
        // Mode 1 waits for the data instead of returning at once when nothing has arrived.
        int r = TcpLinkRecvExact(chunk, sink, link, 1);
        if (r != TCP_RECV_OK)
            return r;
        n -= chunk;
    }
    return TCP_RECV_OK;
}

// The segment path of TcpLinkRecvFrame. Returns 0 with a complete message,
// 1 when the segment was stored or dropped, 2 or 3 on a failed read.
int RecvSegment(TCP_LINK* link, uint32_t* length, unsigned char** data)
{
    unsigned char raw[NET_SEGMENT_HEAD_SIZE];
    int r = TcpLinkRecvExact(NET_SEGMENT_HEAD_SIZE, raw, link, 1);
    if (r != TCP_RECV_OK)
        return r;
    NET_SEGMENT_HEAD seg{WrbGetU32(raw), WrbGetU32(raw + 4), WrbGetU32(raw + 8),
                         WrbGetU32(raw + 12), WrbGetU32(raw + 16), WrbGetU32(raw + 20)};
    if (seg.length > link->maxMessage) {
        link->closed = true; // cannot skip what we refuse to read
        return TCP_RECV_ERROR;
    }
    // Only slots 0 and 1 exist; segments for any other slot are read and thrown away.
    if (seg.slot > 1) {
        r = Discard(seg.length, link);
        return r == TCP_RECV_OK ? TCP_RECV_NOTHING : r;
    }

    TCP_REASSEMBLY_SLOT& slot = link->slots[seg.slot];
    bool keep;
    // Index 1 starts a message. It needs a count and total of at least 1 and a total no larger
    // than maxMessage, and the total is allocated zero-filled in advance.
    if (seg.index == 1) {
        DropSlot(slot); // a new message replaces an unfinished one
        keep = seg.count >= 1 && seg.total >= 1 && seg.total <= link->maxMessage;
        if (keep) {
            slot.buffer = static_cast<unsigned char*>(std::calloc(seg.total, 1));
            keep = slot.buffer != nullptr;
        }
        if (keep) {
            slot.active = true;
            slot.id = seg.id;
            slot.count = seg.count;
            slot.total = seg.total;
            slot.received = 0;
            slot.nextIndex = 1;
        }
    } else {
        // A later segment must match the slot's id, count and total and come in order. With
        // nextIndex 3, a repeated 2 or an early 4 is discarded, and the slot keeps waiting for 3.
        keep = slot.active && slot.id == seg.id && slot.count == seg.count &&
               slot.total == seg.total && slot.nextIndex == seg.index;
    }
    // This check keeps received from ever exceeding total, so the subtraction cannot wrap.
    if (keep && seg.length > slot.total - slot.received) {
        DropSlot(slot); // would run past the message: the message is lost too
        keep = false;
    }
    if (!keep) {
        r = Discard(seg.length, link);
        return r == TCP_RECV_OK ? TCP_RECV_NOTHING : r;
    }

    r = TcpLinkRecvExact(seg.length, slot.buffer + slot.received, link, 1);
    if (r != TCP_RECV_OK) {
        // A failed read loses the partial message.
        DropSlot(slot);
        return r;
    }
    slot.received += seg.length;
    ++slot.nextIndex;
    // The message completes only with the segment whose index equals count.
    if (seg.index != slot.count)
        return TCP_RECV_NOTHING;
    if (slot.received != slot.total) { // last segment, but bytes are missing
        DropSlot(slot);
        return TCP_RECV_NOTHING;
    }
    *data = slot.buffer;
    *length = slot.total;
    // The buffer now belongs to the caller, so the slot forgets it without freeing it.
    slot.buffer = nullptr;
    slot.active = false;
    slot.received = 0;
    return TCP_RECV_OK;
}

void RecvThreadMain(TCP_LINK* link)
{
    while (link->recvRun) {
        uint32_t length = 0;
        unsigned char* data = nullptr;
        // Called without waiting, so each call returns quickly and the loop rechecks recvRun every
        // few ms, letting TcpLinkClose join the thread.
        int r = TcpLinkRecvFrame(&length, link, &data, false, 0);
        if (r == TCP_RECV_OK) {
            // The callback may still be unset here. The data is freed after the callback returns,
            // so the callback must copy what it keeps.
            if (link->callback != nullptr)
                link->callback(link->user, data, static_cast<int>(length));
            std::free(data);
        } else if (r == TCP_RECV_NOTHING) {
            port::SleepMs(kRecvThreadIdleMs);
        } else {
            break;
        }
    }
}

void HeartbeatThreadMain(TCP_LINK* link)
{
    unsigned pass = 0;
    while (link->heartbeatRun) {
        // The sleep comes first, so TcpLinkClose can wait up to one pass for the join.
        port::SleepMs(link->heartbeatPassMs);
        if (!link->heartbeatRun)
            break;
        if (link->closed) {
            // A closed link is reported once, as a null buffer with length -1, and the thread then
            // ends.
            link->callback(link->user, nullptr, -1);
            return;
        }
        if (++pass % kHeartbeatEveryPasses != 0)
            continue;
        unsigned char head[NET_FRAME_HEAD_SIZE];
        WrbPutU32(head, NET_FRAME_MAGIC);
        WrbPutU32(head + 4, 0);
        int r;
        {
            // Taken so the keep-alive cannot land between the head and body of a frame sent by
            // TcpLinkSend.
            std::lock_guard<std::mutex> guard(link->sendLock);
            r = TcpLinkSendAll(sizeof(head), link, head);
        }
        if (r != 0) {
            link->closed = true;
            link->callback(link->user, nullptr, -1);
            return;
        }
    }
}

// Runs main on a new thread of the link, with its run flag set; false (and
// the diagnostic) when the system refuses the thread.
bool StartThread(TCP_LINK* link, std::thread& thread, std::atomic<bool>& run, void (*main)(TCP_LINK*))
{
    // Set before the thread exists, so its loop does not see false and exit at once.
    run = true;
    try {
        // std::thread throws system_error when the thread cannot be started.
        thread = std::thread(main, link);
    } catch (const std::system_error&) {
        run = false;
        WRB_NET_ERROR();
        return false;
    }
    return true;
}

} // namespace

TCP_LINK* TcpLinkCreate(port::Socket socket)
{
    TCP_LINK* link = new (std::nothrow) TCP_LINK;
    if (link == nullptr)
        return nullptr;
    link->socket = socket;
    link->callback = nullptr;
    link->user = nullptr;
    link->closed = false;
    link->recvRun = false;
    link->heartbeatRun = false;
    // Both slots start inactive with no buffer.
    std::memset(link->slots, 0, sizeof(link->slots));
    link->maxMessage = TCP_LINK_MAX_MESSAGE;
    link->stallMs = TCP_LINK_STALL_MS;
    link->heartbeatPassMs = TCP_LINK_HEARTBEAT_PASS_MS;
    link->hasDeadline = false;
    link->deadlineAt = 0;
    return link;
}

int TcpLinkClose(TCP_LINK* link)
{
    if (link == nullptr)
        return 0;
    // Set first so the threads' loops and other callers stop soon. The joins run under threadLock,
    // so no thread can be started meanwhile.
    link->closed = true;
    {
        std::lock_guard<std::mutex> guard(link->threadLock);
        link->recvRun = false;
        if (link->recvThread.joinable())
            link->recvThread.join();
        link->heartbeatRun = false;
        if (link->heartbeatThread.joinable())
            link->heartbeatThread.join();
    }
    if (link->socket != port::kNoSocket && port::ShutdownClose(link->socket) != 0)
        WRB_NET_ERROR();
    // Frees any half-reassembled messages.
    DropSlot(link->slots[0]);
    DropSlot(link->slots[1]);
    delete link;
    return 0;
}

int TcpLinkSendAll(uint32_t length, TCP_LINK* link, const void* data)
{
    // A length of 0 with null data is accepted and sends nothing.
    if (link == nullptr || (data == nullptr && length > 0))
        return -1;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32_t last = port::TickCount();
    while (length > 0) {
        if (link->closed || PastDeadline(link))
            return -1;
        long n = port::Send(link->socket, p, length);
        if (n > 0) {
            p += n;
            length -= static_cast<uint32_t>(n);
            last = port::TickCount();
            continue;
        }
        if (n == 0) {
            WRB_NET_ERROR();
            return -1;
        }
        if (port::ClassifyNetError(port::LastNetError()) == port::NetErr::kWouldBlock) {
            // The stall time restarts after each partial send.
            if (Elapsed(last) > link->stallMs) {
                link->closed = true; // the peer stopped reading
                return -1;
            }
            port::SleepMs(kPollSleepMs);
            continue;
        }
        link->closed = true;
        WRB_NET_ERROR();
        return -1;
    }
    return 0;
}

int TcpLinkSend(TCP_LINK* link, const void* data, uint32_t length)
{
    // This length is reserved for segment heads, so a plain frame may not carry it.
    if (link == nullptr || length == NET_FRAME_SEGMENTED)
        return -1;
    unsigned char head[NET_FRAME_HEAD_SIZE];
    WrbPutU32(head, NET_FRAME_MAGIC);
    WrbPutU32(head + 4, length);
    // Held across head and body so frames sent from several threads do not interleave.
    std::lock_guard<std::mutex> guard(link->sendLock);
    if (TcpLinkSendAll(sizeof(head), link, head) != 0)
        return -1;
    return TcpLinkSendAll(length, link, data) == 0 ? 0 : -1;
}

int TcpLinkRecvRaw(unsigned char* buffer, TCP_LINK* link, uint32_t timeoutMs)
{
    if (link == nullptr || buffer == nullptr)
        return TCP_RECV_ERROR;
    std::lock_guard<std::mutex> guard(link->recvLock);
    // Reads a greeting of fixed size that has no frame head. After timeoutMs without progress, the
    // link is closed and "nothing" is returned.
    return ReadBytes(link, buffer, NET_GREETING_SIZE, false, timeoutMs, TCP_RECV_NOTHING);
}

int TcpLinkRecvExact(uint32_t size, unsigned char* buffer, TCP_LINK* link, int mode)
{
    if (link == nullptr || (buffer == nullptr && size > 0))
        return TCP_RECV_ERROR;
    // Mode 0 answers "nothing" at once when no byte has arrived; any other mode waits. A stall
    // longer than stallMs in the middle of the data is an error.
    return ReadBytes(link, buffer, size, mode == 0, link->stallMs, TCP_RECV_ERROR);
}

int TcpLinkRecvFrame(uint32_t* length, TCP_LINK* link, unsigned char** data, bool wait,
                     uint32_t timeoutMs)
{
    // The outputs are cleared first, so the caller sees null and 0 on every failure after this
    // check.
    if (length == nullptr || data == nullptr)
        return TCP_RECV_ERROR;
    *length = 0;
    *data = nullptr;
    if (link == nullptr)
        return TCP_RECV_ERROR;
    std::lock_guard<std::mutex> guard(link->recvLock);
    const uint32_t start = port::TickCount();
    // A timeoutMs of 0 means no limit while waiting.
    auto timedOut = [&] { return timeoutMs != 0 && Elapsed(start) > timeoutMs; };
    for (;;) {
        if (link->closed)
            return TCP_RECV_ERROR;
        if (PastDeadline(link))
            return TCP_RECV_NOTHING;
        unsigned char raw[NET_FRAME_HEAD_SIZE];
        int r = TcpLinkRecvExact(NET_FRAME_HEAD_SIZE, raw, link, 0);
        // A read that ends in "nothing" and leaves the link closed met the deadline.
        if (r == TCP_RECV_NOTHING) {
            if (!wait || timedOut() || link->closed)
                return TCP_RECV_NOTHING;
            port::SleepMs(kPollSleepMs);
            continue;
        }
        if (r != TCP_RECV_OK)
            return r;
        NET_FRAME_HEAD head{WrbGetU32(raw), WrbGetU32(raw + 4)};
        if (head.magic != NET_FRAME_MAGIC) {
            link->closed = true; // out of step with the peer: nothing after this can be trusted
            return TCP_RECV_ERROR;
        }
        // When waiting, a keep-alive leads straight to reading the next head, without a sleep.
        if (head.length == 0) { // keep-alive
            if (!wait || timedOut())
                return TCP_RECV_NOTHING;
            continue;
        }
        if (head.length == NET_FRAME_SEGMENTED) {
            r = RecvSegment(link, length, data);
            // "Nothing" means the segment was stored or dropped; a complete message or a read
            // failure goes back to the caller.
            if (r != TCP_RECV_NOTHING)
                return r;
            if (!wait || timedOut() || link->closed)
                return TCP_RECV_NOTHING;
            continue;
        }
        if (head.length > link->maxMessage) {
            link->closed = true;
            return TCP_RECV_ERROR;
        }
        // The length is between 1 and maxMessage here, because 0 was handled as a keep-alive.
        unsigned char* buf = static_cast<unsigned char*>(std::malloc(head.length));
        if (buf == nullptr) {
            link->closed = true;
            return TCP_RECV_ERROR;
        }
        r = TcpLinkRecvExact(head.length, buf, link, 1);
        if (r != TCP_RECV_OK) {
            std::free(buf);
            return r;
        }
        *data = buf;
        *length = head.length;
        return TCP_RECV_OK;
    }
}

void TcpLinkSetDeadline(TCP_LINK* link, uint32_t ms)
{
    if (link == nullptr)
        return;
    // The flag is cleared while the time changes, so a concurrent check sees either no deadline or
    // the new time. An ms of 0 leaves the deadline off.
    link->hasDeadline = false;
    // Clamped so the signed difference in PastDeadline still works: 3,000,000,000 ms would
    // otherwise wrap and look already past.
    link->deadlineAt = port::TickCount() + std::min<uint32_t>(ms, INT32_MAX);
    link->hasDeadline = ms != 0;
}

int TcpLinkStartRecvThread(TCP_LINK* link)
{
    if (link == nullptr)
        return 2;
    std::lock_guard<std::mutex> guard(link->threadLock);
    // Answers 1 when the thread already runs, and 2 on a null link or a failed start.
    if (link->recvThread.joinable())
        return 1;
    return StartThread(link, link->recvThread, link->recvRun, RecvThreadMain) ? 0 : 2;
}

int TcpLinkStartHeartbeat(TCP_LINK* link, TCP_LINK_CALLBACK handler, void* session)
{
    if (link == nullptr || handler == nullptr)
        return 1;
    std::lock_guard<std::mutex> guard(link->threadLock);
    if (link->heartbeatThread.joinable())
        return 1;
    // Set under threadLock before the thread starts. Any failure, including a heartbeat already
    // running, answers 1.
    link->callback = handler;
    link->user = session;
    return StartThread(link, link->heartbeatThread, link->heartbeatRun, HeartbeatThreadMain) ? 0 : 1;
}
