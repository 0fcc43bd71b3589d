#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// What travels on a channel socket (SOCK_SEQPACKET, one packet per message):
// a head of kHeadSize bytes (the kind, then zeros), then the payload. Data
// packets carry the application's bytes; the other kinds are the channel's
// events and their answers.
namespace usbdevmgr::channel {

enum Kind : uint8_t
{
    kData = 0,
    kPasswordRequest = 1, // phone -> host: PasswordRequest
    kPasswordAnswer = 2,  // host -> phone: int32 result, then the digest or the text
    kEvent = 3,           // phone -> host: Event
    kToolAuthRequest = 4, // phone -> host: ToolAuthRequest
    kToolAuthAnswer = 5,  // host -> phone: int32 result, then the answer bytes
};

// The largest payload of one packet.
inline constexpr size_t kMaxPayload = 128 * 1024;
// The head fills a cache line. The kernel copies a large packet from and to
// page-aligned memory of its own, and a copy whose destination lies a few
// bytes past its source within a page runs up to three times slower (the
// processor takes the loads for dependent on the stores just made). A head of
// one byte put the payload there for buffers that start a page or 16 bytes
// into one, as large allocations do; a head of a whole cache line keeps the
// payload's copies as fast as the bytes' own.
inline constexpr size_t kHeadSize = 64;
inline constexpr size_t kDigestSize = 20;
// The plain password the host hands back, terminator excluded.
inline constexpr size_t kMaxPlainPassword = 99;

enum PasswordForm : uint8_t
{
    kPasswordDigest = 0,         // the value v2 alone; the host answers a SHA-1 digest
    kPasswordDigestExtended = 1, // v1 and v2; the host answers a SHA-1 digest
    kPasswordPlain = 2,          // v1 and v2; the host answers the password text
};

struct PasswordRequest
{
    PasswordForm form = kPasswordDigest;
    uint32_t value1 = 0;
    uint32_t value2 = 0;
};

enum EventKind : uint8_t
{
    kEventFirst = 1,    // the channel's first event, no value
    kEventFourth = 4,   // the fourth event, no value
    kEventExtended = 6, // the extended event with a value
};

struct Event
{
    EventKind kind = kEventFirst;
    uint32_t value = 0;
};

struct ToolAuthRequest
{
    uint32_t a1 = 0, a2 = 0, a3 = 0, a4 = 0;
    uint32_t capacity = 0;
};

struct Answer
{
    int32_t result = 0;
    std::vector<uint8_t> bytes;
};

// Sends one packet; false when the socket failed or closed.
bool sendPacket(int fd, Kind kind, const void *payload, size_t length);
// Receives one packet into the buffer. The payload length, 0 or more; -1 when
// the peer closed, -2 on an error, a packet too large for the buffer or one
// shorter than its head (the packet is then lost). A packet of no bytes at
// all comes back as an empty data packet.
long receivePacket(int fd, uint8_t &kind, void *payload, size_t capacity);
// The same over a packet received with a head buffer of kHeadSize bytes and
// the payload buffer: the result of recvmsg (got) with its flags, and the
// payload length or -2 as above. Needs the socket only for a packet of no
// bytes: -1 when it was the peer's close.
long receivedPayload(int fd, ssize_t got, int flags, const uint8_t *head, uint8_t &kind);
// After a read of no bytes: true when the peer closed its end, false when the
// read took (or the next one will take) a packet of no bytes.
bool peerClosed(int fd);

std::vector<uint8_t> encode(const PasswordRequest &request);
std::vector<uint8_t> encode(const Event &event);
std::vector<uint8_t> encode(const ToolAuthRequest &request);
std::vector<uint8_t> encode(const Answer &answer);
// False when the payload does not have the message's form.
bool decode(const uint8_t *payload, size_t length, PasswordRequest &request);
bool decode(const uint8_t *payload, size_t length, Event &event);
bool decode(const uint8_t *payload, size_t length, ToolAuthRequest &request);
bool decode(const uint8_t *payload, size_t length, Answer &answer);

// A connected SOCK_SEQPACKET pair with close-on-exec set; false on failure.
bool makeChannelPair(int fds[2]);

} // namespace usbdevmgr::channel
