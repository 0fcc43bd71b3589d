#pragma once

// The unit of packets passed between the packet interface, the tunnel multiplexer and
// the tunnels: a batch of packet records. A record is a u32 frame length (host order)
// followed by the Ethernet frame: destination and source hardware addresses, the
// EtherType (network order) and the payload. The frame length counts from the
// destination address.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace burrowd {

struct PacketBatch;

// Takes a batch back once the packet interface has written it.
class RxCleanupHandler
{
public:
    virtual ~RxCleanupHandler() = default;
    virtual void ReleaseBatch(PacketBatch *batch) = 0;
};

enum : uint32_t
{
    // The records lie one after another inside the batch's memory, each taking 4 +
    // frame length bytes rounded up to a multiple of 4.
    kBatchContiguous = 1
};

constexpr size_t kEthernetHeader = 14;
constexpr size_t kHardwareAddresses = 12; // destination and source
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;

struct PacketBatch
{
    RxCleanupHandler *owner; // none: the batch is freed with free()
    PacketBatch *link;       // next batch in a receive queue
    uint8_t *limit;          // end of the batch's memory
    uint8_t *write;          // end of the packet data written so far
    uint32_t flags;
    uint32_t count;    // records in use
    uint32_t capacity; // room in records[]
    uint8_t *records[1];
};

inline uint32_t RecordLength(const uint8_t *record)
{
    uint32_t length;
    std::memcpy(&length, record, sizeof length);
    return length;
}

inline void SetRecordLength(uint8_t *record, uint32_t length)
{
    std::memcpy(record, &length, sizeof length);
}

inline uint8_t *RecordFrame(uint8_t *record)
{
    return record + 4;
}
inline const uint8_t *RecordFrame(const uint8_t *record)
{
    return record + 4;
}

// The bytes a record of a frame takes in contiguous layout.
inline size_t RecordSize(uint32_t frameLength)
{
    return (static_cast<size_t>(frameLength) + 7) & ~static_cast<size_t>(3);
}

// One allocation holding the batch header with room for recordCapacity record
// pointers, followed by dataBytes of record space (write points at its start). None
// when memory cannot be had.
PacketBatch *AllocPacketBatch(uint32_t recordCapacity, size_t dataBytes);

// A batch of one record holding a copy of the frame; none when memory cannot be had.
PacketBatch *AllocSingleFrameBatch(const uint8_t *frame, uint32_t length);

// Appends a record of length bytes at the write position (contiguous layout) and
// returns it, or none when the batch has no room.
uint8_t *AppendRecord(PacketBatch *batch, uint32_t length);

// Gives the batch back to its owner, or frees it when it has none.
void ReleasePacketBatch(PacketBatch *batch);

} // namespace burrowd
