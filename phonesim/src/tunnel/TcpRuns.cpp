#include "TcpRuns.h"

#include "DeviceIo.h"

#include <cstring>

namespace phonesim::tunnel {

namespace {

constexpr size_t kIpv6Header = 40;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kAck = 0x10;
constexpr uint8_t kPush = 0x08;

uint32_t Get16(const uint8_t *at)
{
    return uint32_t(at[0]) << 8 | at[1];
}

uint32_t Get32(const uint8_t *at)
{
    return Get16(at) << 16 | Get16(at + 2);
}

// The TCP header's length when the packet is an IPv6 TCP packet that may join a run
// (data, ACK and perhaps PSH set and nothing else, no urgent data), else 0.
size_t TcpHeaderLength(const uint8_t *packet, size_t length)
{
    if (length <= kIpv6Header + 20 || (packet[0] >> 4) != 6 || packet[6] != kTcp ||
        Get16(packet + 4) + kIpv6Header != length)
        return 0;
    const uint8_t *tcp = packet + kIpv6Header;
    const size_t header = size_t(tcp[12] >> 4) * 4;
    if (header < 20 || kIpv6Header + header >= length || (tcp[12] & 0x0f) != 0 ||
        (tcp[13] & ~kPush) != kAck || Get16(tcp + 18) != 0)
        return 0;
    return header;
}

// Whether next may follow previous in the run that first began.
bool Follows(const uint8_t *first, const uint8_t *previous, size_t previousLength,
             const uint8_t *next, size_t nextLength, size_t firstLength, size_t headers)
{
    const uint8_t *tcp = first + kIpv6Header;
    const uint8_t *nextTcp = next + kIpv6Header;
    const size_t payload = previousLength - headers;
    return previousLength == firstLength && !(previous[kIpv6Header + 13] & kPush) &&
           nextLength <= firstLength &&
           // Version, class and flow label; hop limit; both addresses.
           std::memcmp(first, next, 4) == 0 && first[7] == next[7] &&
           std::memcmp(first + 8, next + 8, 32) == 0 &&
           // Ports; acknowledgement, header length, window; options.
           std::memcmp(tcp, nextTcp, 4) == 0 && std::memcmp(tcp + 8, nextTcp + 8, 5) == 0 &&
           std::memcmp(tcp + 14, nextTcp + 14, 2) == 0 &&
           std::memcmp(tcp + 20, nextTcp + 20, headers - kIpv6Header - 20) == 0 &&
           Get32(nextTcp + 4) == uint32_t(Get32(previous + kIpv6Header + 4) + payload);
}

} // namespace

TcpRun FindTcpRun(const PacketList &packets, size_t first)
{
    TcpRun run;
    const uint8_t *start = packets.data(first);
    const size_t startLength = packets.length(first);
    const size_t tcpHeader = TcpHeaderLength(start, startLength);
    if (!tcpHeader)
        return run;
    const size_t headers = kIpv6Header + tcpHeader;
    size_t bytes = startLength;
    while (first + run.count < packets.size() && run.count < TcpRun::kMaxPackets) {
        const size_t at = first + run.count;
        const uint8_t *next = packets.data(at);
        const size_t nextLength = packets.length(at);
        if (TcpHeaderLength(next, nextLength) != tcpHeader ||
            bytes + nextLength - headers > TcpRun::kMaxBytes ||
            !Follows(start, packets.data(at - 1), packets.length(at - 1), next, nextLength,
                     startLength, headers))
            break;
        bytes += nextLength - headers;
        ++run.count;
    }
    if (run.count == 1)
        return run;

    // The first packet's headers with the run's length, the last one's flags, and the
    // checksum over the pseudo-header only: the kernel takes the rest as checked.
    std::memcpy(run.header, start, headers);
    run.headerLength = headers;
    const uint32_t upper = uint32_t(bytes - kIpv6Header);
    run.header[4] = uint8_t(upper >> 8);
    run.header[5] = uint8_t(upper);
    const uint8_t *last = packets.data(first + run.count - 1);
    run.header[kIpv6Header + 13] = last[kIpv6Header + 13];
    uint32_t sum = upper + kTcp;
    for (size_t i = 8; i < kIpv6Header; i += 2)
        sum += Get16(start + i);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    run.header[kIpv6Header + 16] = uint8_t(sum >> 8);
    run.header[kIpv6Header + 17] = uint8_t(sum);

    run.offload.flags = OffloadHeader::kNeedsChecksum;
    run.offload.segmentation = OffloadHeader::kTcpIpv6;
    run.offload.headerLength = uint16_t(headers);
    run.offload.segmentSize = uint16_t(startLength - headers);
    run.offload.checksumStart = uint16_t(kIpv6Header);
    run.offload.checksumOffset = 16;
    return run;
}

} // namespace phonesim::tunnel
