/*
 * Lays trace records out as bytes and packs them into blocks of chunks. EncodeTraceRecord picks
 * the record layout; WriteRecord puts a time stamp chunk in front when enough time has passed,
 * appends the record to the open chunk and calls WriteBlock when room runs short. Until WriteBlock
 * cuts data_, used_ plus free_ equals its size. The block writer takes no lock, so its callers
 * must keep calls apart.
 */
#include "TraceFormat.h"

#include "File.h"

#include <cstring>

namespace burrowd {

namespace {

void PutU32(uint8_t *at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The code fits in two bits and is the index into widths below: 0 takes no bytes, 0xff one, 0x100
// two and 0x10000 four.
uint32_t SizeCode(uint32_t value)
{
    return value == 0 ? 0 : value <= 0xff ? 1 : value <= 0xffff ? 2 : 3;
}

size_t PutByMagnitude(uint8_t *at, uint32_t value)
{
    static const size_t widths[] = {0, 1, 2, 4};
    const size_t width = widths[SizeCode(value)];
    for (size_t i = 0; i < width; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    return width;
}

// The payload starts with the message word, so payloadLength must be at least 4 or the unsigned
// count wraps. The word's low byte is not kept; the record length takes its place. Values 5, 0,
// 300 and 70000 take 1, 0, 2 and 4 bytes, giving length 12 and codes 0xe1.
size_t EncodeCompact(const TraceRecord &record, uint8_t *out)
{
    uint32_t word;
    std::memcpy(&word, record.payload, 4);
    const uint32_t count = (record.payloadLength - 4) / 4;
    uint32_t values[5] = {};
    std::memcpy(values, record.payload + 4, 4 * (count > 5 ? 5 : count));
    out[1] = static_cast<uint8_t>(word >> 8);
    out[2] = static_cast<uint8_t>(word >> 16);
    out[3] = static_cast<uint8_t>(word >> 24);
    uint8_t codes = 0;
    size_t length = 5;
    for (uint32_t i = 0; i < count && i < 5; ++i) {
        // Four two-bit codes fill the byte, so a fifth value has no code and its width shows only
        // in the record length.
        if (i < 4)
            codes |= static_cast<uint8_t>(SizeCode(values[i]) << (2 * i));
        length += PutByMagnitude(out + length, values[i]);
    }
    out[4] = codes;
    out[0] = static_cast<uint8_t>(length);
    return length;
}

size_t EncodeLong(const TraceRecord &record, uint8_t *out)
{
    const uint32_t word = record.descriptor->messageWord;
    size_t length = 0;
    size_t offset = 0;
    const auto piece = [&](size_t bytes) {
        out[length] = static_cast<uint8_t>(bytes + 8);
        out[length + 1] = static_cast<uint8_t>(kLongRecordId);
        out[length + 2] = static_cast<uint8_t>(kLongRecordId >> 8);
        out[length + 3] = static_cast<uint8_t>(kLongRecordId >> 16);
        PutU32(out + length + 4, word);
        std::memcpy(out + length + 8, record.payload + offset, bytes);
        length += bytes + 8;
        offset += bytes;
    };
    // 247 payload bytes and 8 lead bytes make 255, the most the length byte holds. A payload of
    // 500 bytes gives pieces of 255, 255 and 14 bytes; one of 494 ends on a full piece.
    while (record.payloadLength - offset >= kLongPieceBytes)
        piece(kLongPieceBytes);
    // An empty payload still gets one piece of 8 bytes, so the record is not lost.
    if (record.payloadLength > offset || record.payloadLength == 0)
        piece(record.payloadLength - offset);
    return length;
}

} // namespace

void BuildTraceHeader(time_t now, uint8_t header[kTraceHeaderSize])
{
    static const uint8_t lead[] = {0x00, 0x04, 0x11, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                   0x04, 0x00, 0x0a, 0x00, 0xff, 0x00, 0x01, 0x01};
    std::memset(header, 0, kTraceHeaderSize);
    std::memcpy(header, lead, sizeof lead);
    PutU32(header + 17, static_cast<uint32_t>(now));
    static const uint8_t middle[] = {0x2b, 0x00, 0x00, 0x00, 0x2b, 0x2e, 0x00, 0x00,
                                     0x70, 0x00, 0x00, 0x02, 0xff, 0x06, 0xff, 0x00};
    std::memcpy(header + 25, middle, sizeof middle);
    std::memcpy(header + 41, "none", 4);
    struct tm local;
    localtime_r(&now, &local);
    char date[32] = {};
    strftime(date, sizeof date, "%b %d %Y", &local);
    // In the C locale this is eleven characters and the terminator; the zero at 62 ends the text
    // even when a locale's month name is longer.
    std::memcpy(header + 51, date, 12);
    header[62] = 0;
    char hm[16] = {};
    strftime(hm, sizeof hm, "%H:%M", &local);
    std::memcpy(header + 63, hm, 5);
    static const uint8_t tail[] = {0x2c, 0x00, 0x00, 0x00, 0x2c, 0x2f, 0x00, 0x00};
    std::memcpy(header + 72, tail, sizeof tail);
    std::memcpy(header + 88, "USB buffer", 10);
}

size_t EncodeTraceRecord(const TraceRecord &record, uint8_t *out)
{
    switch (record.encoder) {
    case TraceEncoder::Compact:
        return EncodeCompact(record, out);
    case TraceEncoder::Long:
        return EncodeLong(record, out);
    case TraceEncoder::None:
        break;
    }
    std::memcpy(out, record.payload, record.payloadLength);
    return record.payloadLength;
}

TraceBlockWriter::TraceBlockWriter(File *sink, uint32_t startTick)
    : sink_(sink), startTick_(startTick), lastStampTick_(startTick)
{
    ResetBlock();
}

void TraceBlockWriter::ResetBlock()
{
    data_.assign(kNewBlockFree + 4, 0);
    used_ = 4;
    free_ = kNewBlockFree;
    openChunk_ = 0;
    openFlags_ = 0;
}

void TraceBlockWriter::OpenChunk()
{
    openChunk_ = used_;
    openFlags_ = 0;
    used_ += 4;
    free_ -= 4;
}

void TraceBlockWriter::CloseChunk()
{
    const size_t length = used_ - openChunk_ - 4;
    data_[openChunk_] = static_cast<uint8_t>(length);
    data_[openChunk_ + 1] = static_cast<uint8_t>(length >> 8);
    data_[openChunk_ + 2] = static_cast<uint8_t>(openFlags_);
    data_[openChunk_ + 3] = static_cast<uint8_t>(openFlags_ >> 8);
}

void TraceBlockWriter::Append(const uint8_t *data, size_t length)
{
    std::memcpy(data_.data() + used_, data, length);
    used_ += length;
    free_ -= length;
}

void TraceBlockWriter::WriteRecord(const TraceRecord &record)
{
    // The signed difference copes with a wrapping tick and gives no stamp to a record older than
    // the last one. With a start tick of 1000, a record at 1009 gets no stamp and one at 1010 gets
    // a stamp of 10.
    if (static_cast<int32_t>(record.tick - lastStampTick_) >= 10) {
        lastStampTick_ = record.tick;
        if (!OpenChunkEmpty()) {
            CloseChunk();
            OpenChunk();
        }
        // The stamp takes 6 bytes and the next chunk's header 4, so at least 60 stay free after
        // them.
        if (free_ < 70)
            WriteBlock();
        uint8_t stamp[6] = {0x01, 0x01};
        PutU32(stamp + 2, record.tick - startTick_);
        Append(stamp, sizeof stamp);
        openFlags_ = kTimestampChunk;
        CloseChunk();
        OpenChunk();
    }
    uint8_t encoded[kEncodeBufferSize];
    const size_t length = EncodeTraceRecord(record, encoded);
    // The 64 spare bytes leave room for the chunk header that a later stamp opens. A new block has
    // room for whatever fits the encode buffer.
    if (length + 64 > free_)
        WriteBlock();
    Append(encoded, length);
}

void TraceBlockWriter::WriteBlock()
{
    if (used_ == 4)
        return; // nothing in the block
    size_t end = used_;
    if (OpenChunkEmpty())
        end = openChunk_; // an empty open chunk is not written
    else
        CloseChunk();
    if (sink_)
        sink_->Write(data_.data(), end);
    writtenSinceSync_ = true;
    // The block is cut to its written part and moved away, so ResetBlock must give data_ a new
    // buffer before the next Append.
    data_.resize(end);
    written_.push_back(std::move(data_));
    while (written_.size() > kKeptBlocks)
        written_.pop_front();
    ResetBlock();
}

bool TraceBlockWriter::TakeWrittenSinceSync()
{
    const bool was = writtenSinceSync_;
    writtenSinceSync_ = false;
    return was;
}

} // namespace burrowd
