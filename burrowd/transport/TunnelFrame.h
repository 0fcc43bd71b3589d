#pragma once

// The wire formats shared by Burrowd and the phones: the tunnel frame every data path
// carries, the in-tunnel control messages (keep-alive pings and path announcements),
// and the control messages of the TLS stream that sets a connection up. All fields are
// big-endian. Readers take only what lies within a payload's length.

#include "TunnelAddress.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace burrowd {

// Tunnel frame: u16 kind, then the IP packet or the in-tunnel control message.
enum TunnelFrameKind : uint16_t
{
    kFrameIpv6Alt = 0, // taken as IPv6 on receipt
    kFrameIpv6 = 1,
    kFrameControl = 2,
    kFrameIpv4 = 3
};

// The longest tunnel frame a received batch holds.
constexpr size_t kMaxReceivedTunnelFrame = 7832;

uint16_t ReadU16(const uint8_t *bytes);
uint32_t ReadU32(const uint8_t *bytes);
void WriteU16(uint8_t *bytes, uint16_t value);
void WriteU32(uint8_t *bytes, uint32_t value);

// The kind of an EtherType (unknown types stay as they are), and back.
uint16_t FrameKindOfEtherType(uint16_t etherType);
uint16_t EtherTypeOfFrameKind(uint16_t kind);

// In-tunnel control messages (kind 2): u16 type, then the type's fields.
enum TunnelControlType : uint16_t
{
    kTunnelPing = 1,
    kTunnelPingAnswer = 2,
    kTunnelPath = 4
};
constexpr uint16_t kPathAcknowledgement = 0x8000;
constexpr size_t kPingAnswerLength = 20;
constexpr size_t kPathAckLength = 8;

struct TunnelControl
{
    uint16_t type = 0;
    uint8_t opaque[8] = {};  // ping
    uint32_t intervalMs = 0; // ping
    uint16_t pathFlags = 0;  // path announcement
    uint16_t pathValue = 0;
};
// False when the frame is no complete ping or path announcement.
bool ParseTunnelControl(const uint8_t *frame, size_t length, TunnelControl &out);

// The system time as seconds and nanoseconds since 1601-01-01 UTC (seconds cut to 32
// bits), as a ping answer carries it.
void FileTimeNow(uint32_t &seconds, uint32_t &nanoseconds);
void BuildPingAnswer(const uint8_t opaque[8], uint8_t out[kPingAnswerLength]);
void BuildPathAcknowledgement(uint16_t value, uint8_t out[kPathAckLength]);
// What a phone sends: a ping with its interval, a path announcement.
std::vector<uint8_t> BuildPing(const uint8_t opaque[8], uint32_t intervalMs);
std::vector<uint8_t> BuildPathAnnouncement(uint16_t flags, uint16_t value);

// Control messages on the TLS stream: u16 type, u16 payload length, payload.
enum ControlMessageType : uint16_t
{
    kHelloRequest = 0,
    kHelloResponse = 1,
    kAddressRequest = 2,
    kAddressResponse = 3,
    kRejection = 4,
    kPacketMessage = 5,
    kIpv4Assignment = 6,
    kIpv4AssignmentResult = 7,
    kIpv4Release = 8,
    kIpv4Released = 9,
    kAccepted = 10,
    kPeerIpv4Networks = 11,
    kFirstReserved = 12,
    kLastReserved = 16
};
constexpr size_t kControlHeader = 4;
constexpr size_t kAddressPayload = 20;
// Flags Burrowd sends in its address messages.
constexpr uint16_t kOwnAddressFlags = 1;

// The 32-bit value that opens hello and rejection payloads and names this protocol.
uint32_t ProtocolConstant();

struct ControlMessage
{
    uint16_t type = 0;
    const uint8_t *payload = nullptr; // inside the parser's buffer until the next call
    uint16_t length = 0;
};

// Splits a byte stream into control messages, however it is cut. A length is 16 bits,
// so at most 65539 bytes wait for the rest of a message.
class ControlStreamParser
{
public:
    void Append(const uint8_t *data, size_t length);
    // The next whole message; false: wait for more bytes.
    bool Next(ControlMessage &message);

private:
    std::vector<uint8_t> buffer_;
    size_t consumed_ = 0;
};

std::vector<uint8_t> BuildControlMessage(uint16_t type, const uint8_t *payload, size_t length);
std::vector<uint8_t> BuildHello(bool response);
std::vector<uint8_t> BuildAddress(bool response, const Ipv6Address &address, uint16_t portNetwork,
                                  uint16_t flags);
std::vector<uint8_t> BuildRejection();
std::vector<uint8_t> BuildAccepted();
std::vector<uint8_t> BuildIpv4Assignment(uint32_t local, uint32_t peer);
std::vector<uint8_t> BuildIpv4Release();

struct AddressPayload
{
    Ipv6Address address{};
    uint16_t portNetwork = 0; // as on the wire
    uint16_t flags = 0;
};
bool ParseAddress(const ControlMessage &message, AddressPayload &out);
// The first u32 of messages 7 and 9; false when the payload is shorter.
bool ParseFirstWord(const ControlMessage &message, uint32_t &out);
struct Ipv4Network
{
    uint32_t address = 0; // host order
    uint32_t mask = 0;
};
// Message 11: at most as many pairs as its payload holds, whatever its count says.
std::vector<Ipv4Network> ParsePeerNetworks(const ControlMessage &message);
// Leading one bits of a mask (0 to 32).
int PrefixLengthOfMask(uint32_t mask);

// The path kind of the address flags (bits 8..10): 2 USB, 3 Wi-Fi, 4 cellular, 1
// unknown (rejected).
enum PathKind : uint8_t
{
    kPathDisconnected = 0,
    kPathUnknown = 1,
    kPathUsb = 2,
    kPathWifi = 3,
    kPathCellular = 4
};
uint8_t PathKindOfFlags(uint16_t flags);

} // namespace burrowd
