#pragma once

// Runs of one TCP connection's packets that the phone's kernel can take as one packet,
// the way a network card's receive offload hands over a burst of one connection: the
// phone's TCP then takes the burst at once instead of a packet at a time. The device
// must carry an offload header before each packet (IFF_VNET_HDR).

#include <cstddef>
#include <cstdint>

namespace phonesim::tunnel {

class PacketList;

// The offload header the device carries before each packet (the kernel's struct
// virtio_net_hdr, whose header C++ cannot include), in host byte order.
struct OffloadHeader
{
    static constexpr uint8_t kNeedsChecksum = 1;
    static constexpr uint8_t kTcpIpv6 = 4;

    uint8_t flags;
    uint8_t segmentation; // none (0) or kTcpIpv6
    uint16_t headerLength;
    uint16_t segmentSize;
    uint16_t checksumStart;
    uint16_t checksumOffset;
};
static_assert(sizeof(OffloadHeader) == 10, "the kernel's layout");

struct TcpRun
{
    static constexpr size_t kMaxPackets = 64;
    static constexpr size_t kMaxBytes = 65000; // headers and payloads of the whole run

    size_t count = 1;         // packets in the run, from the first one given
    OffloadHeader offload{}; // to write before the run
    // With more than one packet: the run's IPv6 and TCP headers, each packet's payload
    // follows them.
    uint8_t header[40 + 60] = {};
    size_t headerLength = 0;
};

// The longest run from packets[first] on: IPv6 TCP packets of one connection that carry
// data in sequence, each as long as the first but the last, with the same headers but for
// the sequence number and checksum (PSH only on the last), and only ACK set otherwise.
// Any other packet is a run of its own with an empty offload header.
TcpRun FindTcpRun(const PacketList &packets, size_t first);

} // namespace phonesim::tunnel
