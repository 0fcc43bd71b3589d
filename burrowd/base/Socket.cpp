/*
 * Moves length-prefixed messages over stream sockets without blocking, and supplies the buffers,
 * descriptor table and wake-up pair that a socket loop needs. A reply is filled through
 * MessageWriter and handed to Send, which queues it and flushes at once if the socket counts as
 * writable; otherwise the loop is woken and flushes later. Incoming bytes gather in one receive
 * buffer until a message is whole, and OnMessage then reads it through a MessageView. The send
 * queue and its flags are shared between threads under lock_, while the receive state has no lock
 * and belongs to the loop thread.
 */
#include "Socket.h"

#include "SocketTraces.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace burrowd {

namespace {

// The zeroed PacketBuffer starts with length 0 and no next. The headroom lets Send put the length
// field in front of the message without moving it.
PacketBuffer *AllocBuffer(uint32_t capacity, uint32_t headroom)
{
    auto *buffer = static_cast<PacketBuffer *>(std::calloc(1, sizeof(PacketBuffer)));
    auto *block = static_cast<uint8_t *>(std::malloc(capacity));
    if (!buffer || !block)
        std::exit(1);
    buffer->block = block;
    buffer->cursor = block + headroom;
    buffer->write = block + headroom;
    buffer->capacity = capacity;
    return buffer;
}

} // namespace

PacketBuffer *AllocReceiveBuffer()
{
    return AllocBuffer(kReceiveBufferSize, 0);
}

PacketBuffer *AllocReplyBuffer(uint32_t payloadSize)
{
    return AllocBuffer(payloadSize + kReplyHeadroom, kReplyHeadroom);
}

void FreePacketBuffer(PacketBuffer *buffer)
{
    if (!buffer)
        return;
    std::free(buffer->block);
    std::free(buffer);
}

// Overflow is sticky: after one field fails, later ones are refused even if they would fit, so the
// message never has a gap in the middle.
bool MessageWriter::Room(size_t size)
{
    if (overflowed_ ||
        static_cast<size_t>(buffer_->block + buffer_->capacity - buffer_->write) < size) {
        overflowed_ = true;
        return false;
    }
    return true;
}

void MessageWriter::U8(uint8_t value)
{
    Bytes(&value, 1);
}

void MessageWriter::U16(uint16_t value)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    Bytes(bytes, 2);
}

void MessageWriter::U16Be(uint16_t value)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    Bytes(bytes, 2);
}

void MessageWriter::U32(uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    Bytes(bytes, 4);
}

void MessageWriter::Bytes(const void *data, size_t size)
{
    if (!Room(size))
        return;
    // A size of zero may come with a null pointer, which memcpy must not be given.
    if (size)
        std::memcpy(buffer_->write, data, size);
    buffer_->write += size;
}

void MessageWriter::String(const std::string &text)
{
    const size_t length = std::strlen(text.c_str()); // up to the first zero byte
    // Room for the text and its zero byte is checked together, so a text is never written without
    // its terminator.
    if (!Room(length + 1))
        return;
    Bytes(text.data(), length);
    U8(0);
}

// A failed take moves the cursor to the end, so later fixed fields read as 0 rather than picking
// up misaligned bytes. It leaves at unset, so callers must test the result first.
bool MessageView::Take(size_t size, const uint8_t *&at)
{
    if (Remaining() < size) {
        cursor_ = length_;
        return false;
    }
    at = data_ + cursor_;
    cursor_ += size;
    return true;
}

uint8_t MessageView::U8()
{
    const uint8_t *at;
    return Take(1, at) ? at[0] : 0;
}

uint16_t MessageView::U16()
{
    const uint8_t *at;
    return Take(2, at) ? static_cast<uint16_t>(at[0] | (at[1] << 8)) : 0;
}

uint32_t MessageView::U32()
{
    const uint8_t *at;
    if (!Take(4, at))
        return 0;
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

bool MessageView::Bytes(uint8_t *out, size_t count)
{
    const uint8_t *at;
    if (!Take(count, at)) {
        std::memset(out, 0, count);
        return false;
    }
    std::memcpy(out, at, count);
    return true;
}

std::string MessageView::String()
{
    const uint8_t *start = data_ + cursor_;
    const auto *zero = static_cast<const uint8_t *>(std::memchr(start, 0, Remaining()));
    // With "ab", a zero byte and "c" remaining, the text is "ab" and the cursor moves 3 bytes.
    // Without a zero byte the whole rest is taken.
    const size_t size = zero ? static_cast<size_t>(zero - start) : Remaining();
    std::string text(reinterpret_cast<const char *>(start), size);
    cursor_ += size + (zero ? 1 : 0);
    return text;
}

Socket::Socket(int handle, LoopWaker *waker) : handle_(handle), waker_(waker) {}

// Frees unsent messages and the receive buffer, but leaves handle_ open.
Socket::~Socket()
{
    std::lock_guard<std::mutex> guard(lock_);
    while (head_) {
        PacketBuffer *next = head_->next;
        FreePacketBuffer(head_);
        head_ = next;
    }
    FreePacketBuffer(receive_);
}

void Socket::SetWantWrite(bool on)
{
    const bool was = wantWrite_.exchange(on);
    // Only the change from off to on wakes the loop, so a run of queued sends costs one wake-up.
    if (on && !was && waker_)
        waker_->Wake();
}

void Socket::ClearWritable()
{
    std::lock_guard<std::mutex> guard(lock_);
    writable_ = false;
}

// Unsent messages are dropped under the same lock that sets outputClosed_, so no Send can queue
// behind them. Receiving is still possible, as only the sending direction is shut down.
void Socket::CloseOutput()
{
    std::lock_guard<std::mutex> guard(lock_);
    outputClosed_ = true;
    while (head_) {
        PacketBuffer *next = head_->next;
        FreePacketBuffer(head_);
        head_ = next;
    }
    tail_ = nullptr;
    queued_ = 0;
    wantWrite_ = false;
    shutdown(handle_, SHUT_WR);
}

size_t Socket::QueuedBytes()
{
    std::lock_guard<std::mutex> guard(lock_);
    return queued_;
}

void Socket::Send(PacketBuffer *buffer)
{
    // Length 0 means the caller left it to be taken from what was written. The buffer needs at
    // least 2 bytes of headroom here, which AllocReplyBuffer provides and AllocReceiveBuffer does
    // not.
    if (buffer->length == 0)
        buffer->length = static_cast<uint32_t>(buffer->write - buffer->cursor);
    buffer->cursor -= 2;
    // The field holds the length before its own 2 bytes are added: 300 goes out as 0x2c, 0x01, and
    // 302 bytes are queued.
    buffer->cursor[0] = static_cast<uint8_t>(buffer->length);
    buffer->cursor[1] = static_cast<uint8_t>(buffer->length >> 8);
    buffer->length += 2;
    buffer->next = nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    if (outputClosed_ || overflowed_) {
        FreePacketBuffer(buffer);
        return;
    }
    if (queued_ + buffer->length > kMaxQueuedBytes) {
        // A peer that does not read must not make us hold its messages without bound.
        TraceWrite(traces::kSocketQueueOverflow, TraceThreadId(), handle_,
                   static_cast<uint32_t>(queued_));
        FreePacketBuffer(buffer);
        overflowed_ = true;
        // Write interest may already be on, in which case SetWantWrite would not wake the loop, so
        // it is woken directly to notice Overflowed().
        if (waker_)
            waker_->Wake();
        return;
    }
    queued_ += buffer->length;
    if (tail_)
        tail_->next = buffer;
    else
        head_ = buffer;
    tail_ = buffer;
    if (writable_)
        FlushLocked();
    else
        SetWantWrite(true);
}

bool Socket::Flush()
{
    std::lock_guard<std::mutex> guard(lock_);
    return FlushLocked();
}

// Sends from the head of the queue; lock_ must be held. OnError is also called with lock_ held,
// possibly on a sender's thread, so an override must not call Send, Flush, QueuedBytes or anything
// else that takes lock_.
bool Socket::FlushLocked()
{
    // An empty queue marks the socket writable, which lets the next Send go straight out instead
    // of waiting for the loop.
    if (!head_) {
        writable_ = true;
        SetWantWrite(false);
        return true;
    }
    uint32_t budget = kFlushBudget;
    while (budget != 0 && head_) {
        const uint32_t n = budget < head_->length ? budget : head_->length;
        const ssize_t sent = send(handle_, head_->cursor, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break; // the rest goes once the loop sees the socket writable
        if (sent <= 0) {
            const int error = sent < 0 ? errno : EPIPE;
            TraceWrite(traces::kSocketSendFailed, TraceThreadId(), handle_, error);
            OnError(error);
            return false;
        }
        const auto count = static_cast<uint32_t>(sent);
        queued_ -= count;
        head_->cursor += count;
        head_->length -= count;
        budget -= count;
        if (head_->length == 0) {
            PacketBuffer *next = head_->next;
            FreePacketBuffer(head_);
            head_ = next;
            if (!head_)
                tail_ = nullptr;
        }
        // While writable_ is set the budget is renewed and the queue is sent until the system
        // takes no more. Otherwise one call sends at most 8000 bytes: of a 10000-byte message,
        // 2000 stay queued and write interest stays on.
        if (count == n && writable_ && budget == 0)
            budget = kFlushBudget;
    }
    if (!head_) {
        writable_ = true;
        SetWantWrite(false);
    } else {
        SetWantWrite(true);
    }
    return true;
}

// Reads once, delivers every whole message now in the buffer, then moves an unfinished rest to the
// front so the next read has the most space.
bool Socket::Receive()
{
    if (!receive_)
        receive_ = AllocReceiveBuffer();
    PacketBuffer &buffer = *receive_;
    uint8_t *end = buffer.cursor + buffer.length;
    const size_t space = static_cast<size_t>(buffer.block + buffer.capacity - end);
    ssize_t got = 0;
    if (space > 0) {
        got = recv(handle_, end, space, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;
    }
    // Error 0 means the peer closed. A message whose size plus 2 exceeds the 16500-byte buffer can
    // never complete, so it ends here with EMSGSIZE once the buffer is full.
    if (got <= 0) {
        // Closed, failed, or a full buffer that holds no whole message.
        const int error = got < 0 ? errno : (space == 0 ? EMSGSIZE : 0);
        OnError(error);
        return false;
    }
    buffer.length += static_cast<uint32_t>(got);
    bool finished = false;
    while (buffer.length > 2) {
        const uint32_t size = buffer.cursor[0] | (buffer.cursor[1] << 8);
        // A length field of 3 needs 5 bytes in the buffer; with fewer, the message waits for the
        // next read.
        if (buffer.length < size + 2)
            break;
        MessageView view(buffer.cursor + 2, size);
        OnMessage(view);
        buffer.cursor += size + 2;
        buffer.length -= size + 2;
        finished = true;
    }
    // A message begun is timed from its first bytes.
    if (buffer.length == 0)
        partialBytes_ = 0;
    else if (partialBytes_ == 0 || finished)
        partialSince_ = std::chrono::steady_clock::now();
    if (buffer.length != 0)
        partialBytes_ = buffer.length;
    if (buffer.length && buffer.cursor != buffer.block)
        std::memmove(buffer.block, buffer.cursor, buffer.length);
    buffer.cursor = buffer.block;
    return true;
}

bool SocketSet::Add(int handle, Socket *object, uint32_t kind)
{
    if (Find(handle) >= 0) {
        TraceWrite(traces::kSocketSetDuplicate, TraceThreadId(), handle);
        return false;
    }
    if (entries_.size() >= kCapacity) {
        TraceWrite(traces::kSocketSetFull, TraceThreadId(), handle);
        return false;
    }
    entries_.push_back({handle, kind, object});
    return true;
}

bool SocketSet::Remove(int handle)
{
    const int index = Find(handle);
    if (index < 0) {
        TraceWrite(traces::kSocketSetMissing, TraceThreadId(), handle);
        return false;
    }
    // Order is not kept: removing 5 from 5, 7, 9 leaves 9, 7. A loop walking by index must look at
    // the same index again after a removal.
    entries_[static_cast<size_t>(index)] = entries_.back();
    entries_.pop_back();
    return true;
}

int SocketSet::Find(int handle) const
{
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].handle == handle)
            return static_cast<int>(i);
    return -1;
}

int CreateWakeupPair(int &readEnd, int &writeEnd)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        TraceWriteLarge(traces::kWakeupPairFailed, TraceThreadId(), errno,
                        FormatSystemError(errno));
        return -1;
    }
    readEnd = pair[0];
    writeEnd = pair[1];
    return 0;
}

// The byte's value carries nothing. A negative descriptor is skipped, and a failed send is
// ignored.
void WakeLoop(int writeEnd)
{
    const char byte = 0;
    if (writeEnd >= 0)
        (void)!send(writeEnd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Empties the socket so that many wake-ups count as one; the read end would otherwise stay
// readable and the loop would spin.
void DrainWakeup(int readEnd)
{
    char buffer[512];
    while (recv(readEnd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

bool GetLocalApiAddress(char *buffer, size_t size)
{
    // CopyBounded returns the full length, 3, so a buffer of 4 or more succeeds and one of 3
    // reports failure because the text was cut.
    return CopyBounded(size, buffer, "::1") < size;
}

int OpenLocalApiListener()
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TraceWriteLarge(traces::kListenerFailed, TraceThreadId(), errno, FormatSystemError(errno));
        return -1;
    }
    char text[1025];
    const int on = 1;
    // The port stays 0 from the zeroed structure, which makes bind pick a free one.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    if (!GetLocalApiAddress(text, sizeof text) ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        inet_pton(AF_INET6, text, &address.sin6_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        // Saved first, because tracing and close may change errno.
        const int error = errno;
        TraceWriteLarge(traces::kListenerFailed, TraceThreadId(), error, FormatSystemError(error));
        close(fd);
        return -1;
    }
    return fd;
}

// Families other than IPv4 and IPv6 compare as different, even for identical input. The IPv6 scope
// is not compared.
bool SameSockaddrAddress(const sockaddr_storage &a, const sockaddr_storage &b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in &>(b).sin_addr.s_addr;
    if (a.ss_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6 &>(b).sin6_addr, 16) == 0;
    return false;
}

std::string FormatSystemError(int code)
{
    char buffer[256];
    // This is the GNU strerror_r, which returns the text and may leave buffer unused, so only the
    // returned pointer is read.
    const char *text = strerror_r(code, buffer, sizeof buffer);
    return text && *text ? std::string(text) : std::string("Internal Error");
}

// A result of size or more tells the caller the text was cut. With size 0 nothing is written, not
// even the terminator.
size_t CopyBounded(size_t size, char *destination, const char *source)
{
    const size_t length = std::strlen(source);
    if (size == 0)
        return length;
    const size_t count = length < size - 1 ? length : size - 1;
    std::memcpy(destination, source, count);
    destination[count] = '\0';
    return length;
}

// For n = 20 the first two bytes become 0xff and the third 0xf0. Zero or a negative n leaves the
// mask alone, and anything above 128 fills all 16 bytes.
void PrefixToMask(int n, uint8_t mask[16])
{
    for (int i = 0; i < 16 && n > 0; ++i) {
        if (n >= 8) {
            mask[i] = 0xff;
            n -= 8;
        } else {
            mask[i] |= static_cast<uint8_t>(0xff << (8 - n));
            break;
        }
    }
}

} // namespace burrowd
