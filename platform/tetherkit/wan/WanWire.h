#pragma once

// What travels on the UDP "WAN" between the desktop's tunnel support library and a
// phone: the connectivity description each side sends the other through the
// signalling (an SDP text of one media line: host, reflexive and relayed candidates),
// the STUN Binding that finds a side's reflexive address, and the datagrams of a path:
// connectivity checks and data, each bound to the receiver's check token.
//
// Every parser bounds what it reads by the bytes it was given and refuses anything it
// does not fully understand; none allocates more than its input.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace tetherkit::wan {

using Bytes = std::vector<uint8_t>;
using Token = std::array<uint8_t, 16>;
using TransactionId = std::array<uint8_t, 12>;

// A UDP endpoint, IPv4 or IPv6 (an IPv4-mapped IPv6 address counts as IPv4).
struct Endpoint
{
    bool v6 = false;
    std::array<uint8_t, 16> address{}; // IPv4: the first four bytes
    uint16_t port = 0;

    bool operator==(const Endpoint &other) const
    {
        return v6 == other.v6 && address == other.address && port == other.port;
    }
    bool operator!=(const Endpoint &other) const { return !(*this == other); }

    // "192.0.2.1:3478", "[2001:db8::1]:3478".
    std::string Text() const;
    // The address alone, as inet_ntop writes it.
    std::string AddressText() const;
    // An IPv6 socket address (IPv4 as IPv4-mapped), for a dual-stack socket.
    socklen_t ToDualStack(sockaddr_storage &out) const;
    static bool FromSockaddr(const sockaddr *address, socklen_t length, Endpoint &out);
    // Numeric address text and a port 1 to 65535.
    static bool FromText(const std::string &address, uint16_t port, Endpoint &out);
};

// --- STUN (Binding only) ---

constexpr uint32_t kStunMagicCookie = 0x2112A442;
constexpr uint16_t kStunBindingRequest = 0x0001;
constexpr uint16_t kStunBindingSuccess = 0x0101;
constexpr uint16_t kStunXorMappedAddress = 0x0020;

struct StunMessage
{
    uint16_t type = 0;
    TransactionId transaction{};
    bool hasMapped = false;
    Endpoint mapped; // XOR-MAPPED-ADDRESS, decoded
    // Comprehension-required attributes this parser does not know.
    std::vector<uint16_t> unknownRequired;
};

Bytes StunBindingRequest(const TransactionId &transaction);
Bytes StunBindingSuccess(const TransactionId &transaction, const Endpoint &mapped);
// True for a well-formed STUN message; error names what was wrong otherwise.
bool ParseStun(const uint8_t *data, size_t length, StunMessage &out, std::string &error);
// A quick look: could this datagram be STUN at all?
bool LooksLikeStun(const uint8_t *data, size_t length);

// --- Connectivity descriptions ---

// The signalling carries a description in a buffer of 1024 characters.
constexpr size_t kMaxDescriptionLength = 1023;
constexpr size_t kMaxCandidates = 5;

enum class CandidateType
{
    Host,      // "host": an address of one of the side's interfaces
    Reflexive, // "srflx": the address the STUN server saw
    Relayed    // "relay": an address a TURN server relays for the side
};

struct Candidate
{
    Endpoint endpoint;
    CandidateType type = CandidateType::Host;
};

struct Description
{
    Token token{};
    std::vector<Candidate> candidates;
};

std::string FormatDescription(const Description &description);
bool ParseDescription(const std::string &text, Description &out, std::string &error);

// --- Datagrams of a path ---

enum class PacketKind : uint8_t
{
    CheckRequest = 0xE1,
    CheckResponse = 0xE2,
    Data = 0xE3,
};

constexpr size_t kPacketHeader = 1 + 16; // kind, the receiver's token
constexpr size_t kCheckLength = kPacketHeader + 12;
// What one datagram may carry (the largest UDP payload less the header).
constexpr size_t kMaxDataLength = 65507 - kPacketHeader;

struct Packet
{
    PacketKind kind = PacketKind::Data;
    Token token{};
    TransactionId transaction{};   // checks
    const uint8_t *data = nullptr; // data: the payload, inside the parsed buffer
    size_t length = 0;
};

Bytes CheckPacket(PacketKind kind, const Token &receiver, const TransactionId &transaction);
// The header of a data datagram; the payload follows it.
Bytes DataHeader(const Token &receiver);
bool ParsePacket(const uint8_t *data, size_t length, Packet &out);

std::string HexText(const uint8_t *bytes, size_t length);

} // namespace tetherkit::wan
