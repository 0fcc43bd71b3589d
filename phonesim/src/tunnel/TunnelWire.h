#pragma once

// The phone's reading of the tunnel's wire formats, written apart from the desktop's
// so that a mistake on either side shows: the control messages of the TLS stream, the
// tunnel frames of the data paths with their in-tunnel pings and path announcements,
// and the tunnel address a certificate vouches for. All fields are big-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace phonesim::tunnel {

using Address = std::array<uint8_t, 16>;
using Bytes = std::vector<uint8_t>;

enum MessageType : uint16_t
{
    kHelloRequest = 0,
    kHelloResponse = 1,
    kAddressRequest = 2,
    kAddressResponse = 3,
    kRejection = 4,
    kPacket = 5,
    kAssignment = 6,
    kAssignmentResult = 7,
    kRelease = 8,
    kReleased = 9,
    kAccepted = 10,
    kNetworks = 11
};

enum FrameKind : uint16_t
{
    kKindIpv6 = 1,
    kKindControl = 2,
    kKindIpv4 = 3
};

enum InTunnelType : uint16_t
{
    kPing = 1,
    kPingAnswer = 2,
    kPathAnnouncement = 4
};

// Address flags of the phone: the path it used, in bits 8 to 10.
constexpr uint16_t kFlagsUsb = 0x0100;
constexpr uint16_t kFlagsWifi = 0x0200;
constexpr uint16_t kFlagsCellular = 0x0400;

uint16_t GetU16(const uint8_t *bytes);
uint32_t GetU32(const uint8_t *bytes);
void PutU16(Bytes &out, uint16_t value);
void PutU32(Bytes &out, uint32_t value);

Bytes Message(uint16_t type, const Bytes &payload);
// The phone's in-tunnel ping: its count and the interval it pings at.
Bytes PingFrame(uint64_t count, uint32_t intervalMs);
Bytes Hello(uint32_t constant, bool response);
// The port as a number; it goes out in network order.
Bytes AddressMessage(bool response, const Address &address, uint16_t port, uint16_t flags);

struct Received
{
    uint16_t type = 0;
    Bytes payload;
};

// Cuts a TLS stream into control messages however it arrives.
class MessageSplitter
{
public:
    void Append(const uint8_t *data, size_t length);
    bool Next(Received &out);

private:
    Bytes buffer_;
};

// The tunnel address of a certificate (DER bytes): 0xfd, the five chosen bytes (the
// first cut to 6 bits), then bytes 10 to 19 of SHA-1 over those five bytes and the
// certificate's SHA-1. Empty-handed (all zero) when OpenSSL fails.
Address AddressOfCertificate(const uint8_t chosen[5], const Bytes &certificateDer);
std::string FormatAddress(const Address &address);
// Hex digits, two per byte; false for an odd count or a character that is none.
bool FromHex(const std::string &text, Bytes &out);

// Seconds since 1601-01-01 UTC of a time given in seconds since 1970.
uint64_t FileTimeSeconds(uint64_t unixSeconds);

} // namespace phonesim::tunnel
