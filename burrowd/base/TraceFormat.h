#pragma once

// The trace file format: a gzip stream holding a 120-byte header and chunks of
// records. TraceBlockWriter turns records into 16 KiB blocks of chunks.

#include "Trace.h"

#include <cstdint>
#include <ctime>
#include <deque>
#include <vector>

namespace burrowd {

class File;

constexpr size_t kTraceHeaderSize = 120;
constexpr uint16_t kTimestampChunk = 0x00ff;
constexpr uint32_t kLongRecordId = 0x203000;
constexpr size_t kLongPieceBytes = 247;
constexpr size_t kEncodeBufferSize = 4608; // room for the largest long record in pieces

// The header of a trace file opened at 'now'.
void BuildTraceHeader(time_t now, uint8_t header[kTraceHeaderSize]);

// Encodes a record into out (kEncodeBufferSize bytes); returns the encoded length.
size_t EncodeTraceRecord(const TraceRecord &record, uint8_t *out);

class TraceBlockWriter
{
public:
    static constexpr size_t kBlockSize = 16384;
    static constexpr size_t kNewBlockFree = 15980;
    static constexpr size_t kKeptBlocks = 20;

    TraceBlockWriter(File *sink, uint32_t startTick);

    void WriteRecord(const TraceRecord &record);
    void WriteBlock();
    // True once when something was written since the last call.
    bool TakeWrittenSinceSync();
    void SetSink(File *sink) { sink_ = sink; }

private:
    void OpenChunk();
    void CloseChunk();
    bool OpenChunkEmpty() const { return used_ == openChunk_ + 4; }
    void Append(const uint8_t *data, size_t length);
    void ResetBlock();

    File *sink_;
    uint32_t startTick_;
    uint32_t lastStampTick_;
    std::vector<uint8_t> data_;
    size_t used_ = 0;
    size_t free_ = 0;
    size_t openChunk_ = 0;
    uint16_t openFlags_ = 0;
    bool writtenSinceSync_ = false;
    std::deque<std::vector<uint8_t>> written_; // the last blocks written, for crash dumps
};

} // namespace burrowd
