/*
 * Turns tunnel frames and control messages into bytes and back, keeping state only in
 * ControlStreamParser. Byte order is settled in the small read and write helpers, except for
 * ports, which stay in network order and are copied raw. Bytes of the TLS stream go into Append,
 * Next then yields whole messages, and a payload parser such as ParseAddress reads the one its
 * type calls for. Each payload parser checks the length before it touches a field.
 */
#include "TunnelFrame.h"

#include "PacketBatch.h"

#include <chrono>
#include <cstring>

namespace burrowd {

uint16_t ReadU16(const uint8_t *bytes)
{
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

uint32_t ReadU32(const uint8_t *bytes)
{
    // The casts come before the shifts: a byte of 0x80 or more would otherwise be shifted into the
    // sign bit of an int.
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
           bytes[3];
}

void WriteU16(uint8_t *bytes, uint16_t value)
{
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

void WriteU32(uint8_t *bytes, uint32_t value)
{
    WriteU16(bytes, static_cast<uint16_t>(value >> 16));
    WriteU16(bytes + 2, static_cast<uint16_t>(value));
}

uint16_t FrameKindOfEtherType(uint16_t etherType)
{
    if (etherType == kEtherTypeIpv4)
        return kFrameIpv4;
    if (etherType == kEtherTypeIpv6)
        return kFrameIpv6;
    return etherType;
}

uint16_t EtherTypeOfFrameKind(uint16_t kind)
{
    // Both IPv6 kinds give the same EtherType, so kind 0 turned into an EtherType and back comes
    // out as 1.
    if (kind == kFrameIpv6 || kind == kFrameIpv6Alt)
        return kEtherTypeIpv6;
    if (kind == kFrameIpv4)
        return kEtherTypeIpv4;
    return kind;
}

bool ParseTunnelControl(const uint8_t *frame, size_t length, TunnelControl &out)
{
    // A frame refused here leaves out untouched; one refused further down has already reset it and
    // set its type.
    if (length < 4 || ReadU16(frame) != kFrameControl)
        return false;
    out = TunnelControl{};
    out.type = ReadU16(frame + 2);
    if (out.type == kTunnelPing && length >= 16) {
        std::memcpy(out.opaque, frame + 4, sizeof out.opaque);
        out.intervalMs = ReadU32(frame + 12);
        return true;
    }
    if (out.type == kTunnelPath && length >= 8) {
        out.pathFlags = ReadU16(frame + 4);
        out.pathValue = ReadU16(frame + 6);
        return true;
    }
    return false;
}

void FileTimeNow(uint32_t &seconds, uint32_t &nanoseconds)
{
    constexpr uint64_t kUnixToFileTimeSeconds = 11644473600ull;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t ticks =
        (static_cast<uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) /
         100) +
        kUnixToFileTimeSeconds * 10000000ull;
    seconds = static_cast<uint32_t>(ticks / 10000000ull);
    // ticks * 100 is the whole time in nanoseconds, and the remainder is the part within the
    // second, in steps of 100. Ticks ending in 2500000 give 250000000.
    nanoseconds = static_cast<uint32_t>((ticks * 100) % 1000000000ull);
}

void BuildPingAnswer(const uint8_t opaque[8], uint8_t out[kPingAnswerLength])
{
    uint32_t seconds = 0;
    uint32_t nanoseconds = 0;
    FileTimeNow(seconds, nanoseconds);
    WriteU16(out, kFrameControl);
    WriteU16(out + 2, kTunnelPingAnswer);
    std::memcpy(out + 4, opaque, 8);
    WriteU32(out + 12, seconds);
    WriteU32(out + 16, nanoseconds);
}

void BuildPathAcknowledgement(uint16_t value, uint8_t out[kPathAckLength])
{
    WriteU16(out, kFrameControl);
    WriteU16(out + 2, kTunnelPath);
    WriteU16(out + 4, kPathAcknowledgement);
    WriteU16(out + 6, value);
}

std::vector<uint8_t> BuildPing(const uint8_t opaque[8], uint32_t intervalMs)
{
    std::vector<uint8_t> frame(16);
    WriteU16(frame.data(), kFrameControl);
    WriteU16(frame.data() + 2, kTunnelPing);
    std::memcpy(frame.data() + 4, opaque, 8);
    WriteU32(frame.data() + 12, intervalMs);
    return frame;
}

std::vector<uint8_t> BuildPathAnnouncement(uint16_t flags, uint16_t value)
{
    std::vector<uint8_t> frame(8);
    WriteU16(frame.data(), kFrameControl);
    WriteU16(frame.data() + 2, kTunnelPath);
    WriteU16(frame.data() + 4, flags);
    WriteU16(frame.data() + 6, value);
    return frame;
}

uint32_t ProtocolConstant()
{
    return BURROWD_PROTOCOL_CONSTANT;
}

void ControlStreamParser::Append(const uint8_t *data, size_t length)
{
    if (consumed_ > 0) {
        // Removal waits until here because messages returned by Next point into the buffer. Next
        // just moves consumed_, so several messages can be taken from one Append without shifting
        // bytes; this call ends the life of their payloads.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + length);
}

bool ControlStreamParser::Next(ControlMessage &message)
{
    const size_t available = buffer_.size() - consumed_;
    if (available < kControlHeader)
        return false;
    const uint8_t *start = buffer_.data() + consumed_;
    const uint16_t length = ReadU16(start + 2);
    // With 10 bytes waiting and a length of 3, 7 are consumed; the other 3 are less than a header
    // and stay for the next Append.
    if (available < kControlHeader + length)
        return false;
    message.type = ReadU16(start);
    message.length = length;
    message.payload = start + kControlHeader;
    consumed_ += kControlHeader + length;
    return true;
}

std::vector<uint8_t> BuildControlMessage(uint16_t type, const uint8_t *payload, size_t length)
{
    std::vector<uint8_t> message(kControlHeader + length);
    WriteU16(message.data(), type);
    WriteU16(message.data() + 2, static_cast<uint16_t>(length));
    // An empty message may come with a null payload, which memcpy must not be given.
    if (length)
        std::memcpy(message.data() + kControlHeader, payload, length);
    return message;
}

std::vector<uint8_t> BuildHello(bool response)
{
    uint8_t payload[8] = {};
    WriteU32(payload, ProtocolConstant());
    WriteU16(payload + 4, 1);
    return BuildControlMessage(response ? kHelloResponse : kHelloRequest, payload, sizeof payload);
}

std::vector<uint8_t> BuildAddress(bool response, const Ipv6Address &address, uint16_t portNetwork,
                                  uint16_t flags)
{
    uint8_t payload[kAddressPayload];
    std::memcpy(payload, address.data(), 16);
    // The port is already in network order; WriteU16 would swap it again on a little-endian host.
    std::memcpy(payload + 16, &portNetwork, 2);
    WriteU16(payload + 18, flags);
    return BuildControlMessage(response ? kAddressResponse : kAddressRequest, payload,
                               sizeof payload);
}

std::vector<uint8_t> BuildRejection()
{
    uint8_t payload[12] = {};
    WriteU32(payload, ProtocolConstant());
    WriteU16(payload + 4, 1);
    return BuildControlMessage(kRejection, payload, sizeof payload);
}

std::vector<uint8_t> BuildAccepted()
{
    const uint8_t zero = 0;
    return BuildControlMessage(kAccepted, &zero, 1);
}

std::vector<uint8_t> BuildIpv4Assignment(uint32_t local, uint32_t peer)
{
    uint8_t payload[8];
    // Addresses come in host order, as WriteU32 does the conversion: 0xa9fe0102 goes out as a9 fe
    // 01 02, which is 169.254.1.2.
    WriteU32(payload, local);
    WriteU32(payload + 4, peer);
    return BuildControlMessage(kIpv4Assignment, payload, sizeof payload);
}

std::vector<uint8_t> BuildIpv4Release()
{
    const uint8_t zero = 0;
    return BuildControlMessage(kIpv4Release, &zero, 1);
}

bool ParseAddress(const ControlMessage &message, AddressPayload &out)
{
    if (message.length < kAddressPayload)
        return false;
    std::memcpy(out.address.data(), message.payload, 16);
    std::memcpy(&out.portNetwork, message.payload + 16, 2);
    out.flags = ReadU16(message.payload + 18);
    return true;
}

bool ParseFirstWord(const ControlMessage &message, uint32_t &out)
{
    if (message.length < 4)
        return false;
    out = ReadU32(message.payload);
    return true;
}

std::vector<Ipv4Network> ParsePeerNetworks(const ControlMessage &message)
{
    std::vector<Ipv4Network> networks;
    // Without this check the subtraction below would wrap for a payload of 0 or 1 byte and allow
    // reads past its end.
    if (message.length < 2)
        return networks;
    const size_t count = ReadU16(message.payload);
    // A payload of 18 bytes with a count of 5 gives (18 - 2) / 8 = 2 pairs. Bytes after the last
    // whole pair are ignored.
    const size_t fits = (message.length - 2u) / 8u;
    for (size_t i = 0; i < count && i < fits; ++i) {
        const uint8_t *pair = message.payload + 2 + 8 * i;
        networks.push_back({ReadU32(pair), ReadU32(pair + 4)});
    }
    return networks;
}

int PrefixLengthOfMask(uint32_t mask)
{
    int bits = 0;
    // bits is tested first because a shift by 32 is undefined. Counting ends at the first zero
    // bit: 0xffffff00 gives 24, 0xff00ff00 gives 8.
    while (bits < 32 && (mask & (0x80000000u >> bits)))
        ++bits;
    return bits;
}

uint8_t PathKindOfFlags(uint16_t flags)
{
    // Each of the three bits stands for one kind: flags 0x0200 yield 2, Wi-Fi. Two bits together,
    // such as 0x0300, are unknown, and so is kOwnAddressFlags alone.
    switch ((flags >> 8) & 7) {
    case 0:
        return kPathUnknown;
    case 1:
        return kPathUsb;
    case 2:
        return kPathWifi;
    case 4:
        return kPathCellular;
    default:
        return kPathUnknown;
    }
}

} // namespace burrowd
