/*
 * Frames messages on a packet socket and turns the protocol's structs into payload bytes and back.
 * A sender encodes a struct and hands the bytes to sendPacket; the other end takes kind and
 * payload from receivePacket and picks the decode overload that fits the kind. The socket keeps
 * packet borders, so no length travels with a message, and nothing here is kept between calls.
 */
#include "ChannelProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace usbdevmgr::channel {

bool sendPacket(int fd, Kind kind, const void *payload, size_t length)
{
    if (length > kMaxPayload)
        return false;
    uint8_t head[kHeadSize] = {kind};
    iovec parts[2] = {{head, kHeadSize}, {const_cast<void *>(payload), length}};
    msghdr message{};
    message.msg_iov = parts;
    // Without a payload the second part is left out, so payload may be null when length is 0.
    message.msg_iovlen = length ? 2 : 1;
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE, which would end
        // the process by default.
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent >= 0)
            return static_cast<size_t>(sent) == kHeadSize + length;
        if (errno != EINTR)
            return false;
    }
}

long receivedPayload(int fd, ssize_t got, int flags, const uint8_t *head, uint8_t &kind)
{
    if (got == 0) {
        if (peerClosed(fd))
            return -1;
        kind = kData;
        return 0;
    }
    // MSG_TRUNC means the packet did not fit head and buffer together and its rest is gone. A
    // packet of exactly 64 bytes passes and gives a payload length of 0.
    if ((flags & MSG_TRUNC) || got < static_cast<ssize_t>(kHeadSize))
        return -2;
    kind = head[0];
    return static_cast<long>(got) - static_cast<long>(kHeadSize);
}

long receivePacket(int fd, uint8_t &kind, void *payload, size_t capacity)
{
    uint8_t head[kHeadSize];
    iovec parts[2] = {{head, kHeadSize}, {payload, capacity}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    for (;;) {
        const ssize_t got = ::recvmsg(fd, &message, 0);
        if (got >= 0)
            return receivedPayload(fd, got, message.msg_flags, head, kind);
        if (errno != EINTR)
            return errno == ECONNRESET ? -1 : -2;
    }
}

bool peerClosed(int fd)
{
    // A packet socket reads 0 bytes both for an empty packet and at its end;
    // only the end also reports the peer's hang-up.
    pollfd state{fd, POLLIN | POLLRDHUP, 0};
    for (;;) {
        // A timeout of 0 asks for the present state without waiting.
        const int ready = ::poll(&state, 1, 0);
        if (ready >= 0)
            return ready > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
        if (errno != EINTR)
            return true;
    }
}

namespace {

// Appends the number in the machine's own byte order; that suffices because a channel is an
// AF_UNIX pair with both ends on one machine.
void put32(std::vector<uint8_t> &out, uint32_t value)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    out.insert(out.end(), bytes, bytes + 4);
}

// Copies the bytes instead of casting the pointer, since offsets such as payload + 1 need not be
// aligned for a uint32_t.
uint32_t get32(const uint8_t *in)
{
    uint32_t value;
    std::memcpy(&value, in, 4);
    return value;
}

} // namespace

std::vector<uint8_t> encode(const PasswordRequest &request)
{
    std::vector<uint8_t> out{static_cast<uint8_t>(request.form)};
    put32(out, request.value1);
    put32(out, request.value2);
    return out;
}

std::vector<uint8_t> encode(const Event &event)
{
    std::vector<uint8_t> out{static_cast<uint8_t>(event.kind)};
    put32(out, event.value);
    return out;
}

std::vector<uint8_t> encode(const ToolAuthRequest &request)
{
    std::vector<uint8_t> out;
    for (uint32_t v : {request.a1, request.a2, request.a3, request.a4, request.capacity})
        put32(out, v);
    return out;
}

std::vector<uint8_t> encode(const Answer &answer)
{
    std::vector<uint8_t> out;
    put32(out, static_cast<uint32_t>(answer.result));
    out.insert(out.end(), answer.bytes.begin(), answer.bytes.end());
    return out;
}

bool decode(const uint8_t *payload, size_t length, PasswordRequest &request)
{
    // One byte of form and two numbers of 4 bytes make 9. The range check comes before the cast,
    // so request never takes a form outside the enum.
    if (length != 9 || payload[0] > kPasswordPlain)
        return false;
    request.form = static_cast<PasswordForm>(payload[0]);
    request.value1 = get32(payload + 1);
    request.value2 = get32(payload + 5);
    return true;
}

bool decode(const uint8_t *payload, size_t length, Event &event)
{
    if (length != 5 ||
        (payload[0] != kEventFirst && payload[0] != kEventFourth && payload[0] != kEventExtended))
        return false;
    event.kind = static_cast<EventKind>(payload[0]);
    event.value = get32(payload + 1);
    return true;
}

bool decode(const uint8_t *payload, size_t length, ToolAuthRequest &request)
{
    if (length != 20)
        return false;
    request.a1 = get32(payload);
    request.a2 = get32(payload + 4);
    request.a3 = get32(payload + 8);
    request.a4 = get32(payload + 12);
    request.capacity = get32(payload + 16);
    return true;
}

bool decode(const uint8_t *payload, size_t length, Answer &answer)
{
    // An answer of exactly 4 bytes is valid and leaves bytes empty.
    if (length < 4)
        return false;
    answer.result = static_cast<int32_t>(get32(payload));
    answer.bytes.assign(payload + 4, payload + length);
    return true;
}

bool makeChannelPair(int fds[2])
{
    // Close-on-exec keeps an end out of programs this process starts; a copy held there would keep
    // the channel from reading as closed.
    return ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0;
}

} // namespace usbdevmgr::channel
