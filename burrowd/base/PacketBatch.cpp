/*
 * Builds a packet batch as one malloc block holding the header, the record pointer table and the
 * record bytes. Appending a record advances the write position and enters the record in the table.
 * Release passes the block to its owner, or frees it whole when there is none.
 */
#include "PacketBatch.h"

#include <cstdlib>
#include <new>

namespace burrowd {

PacketBatch *AllocPacketBatch(uint32_t recordCapacity, size_t dataBytes)
{
    if (recordCapacity == 0)
        recordCapacity = 1;
    const size_t header = offsetof(PacketBatch, records) + sizeof(uint8_t *) * recordCapacity;
    // Rounding up to a multiple of 8 aligns the record area: a 36-byte header puts it at byte 40.
    const size_t dataStart = (header + 7) & ~static_cast<size_t>(7);
    auto *memory = static_cast<uint8_t *>(std::malloc(dataStart + dataBytes));
    if (!memory)
        return nullptr;
    auto *batch = reinterpret_cast<PacketBatch *>(memory);
    batch->owner = nullptr;
    batch->link = batch;
    batch->write = memory + dataStart;
    batch->limit = memory + dataStart + dataBytes;
    batch->flags = kBatchContiguous;
    batch->count = 0;
    batch->capacity = recordCapacity;
    return batch;
}

uint8_t *AppendRecord(PacketBatch *batch, uint32_t length)
{
    const size_t size = RecordSize(length);
    if (batch->count >= batch->capacity || static_cast<size_t>(batch->limit - batch->write) < size)
        return nullptr;
    uint8_t *record = batch->write;
    SetRecordLength(record, length);
    batch->records[batch->count++] = record;
    batch->write += size;
    return record;
}

PacketBatch *AllocSingleFrameBatch(const uint8_t *frame, uint32_t length)
{
    // The record area is exactly one record long, so the append below cannot run out of room.
    PacketBatch *batch = AllocPacketBatch(1, RecordSize(length));
    if (!batch)
        return nullptr;
    uint8_t *record = AppendRecord(batch, length);
    if (length)
        std::memcpy(RecordFrame(record), frame, length);
    return batch;
}

void ReleasePacketBatch(PacketBatch *batch)
{
    if (!batch)
        return;
    if (batch->owner)
        batch->owner->ReleaseBatch(batch);
    else
        std::free(batch);
}

} // namespace burrowd
