#pragma once

// Reads a trace file back: unpacks the gzip stream piece by piece, checks the
// header as soon as it is there and walks the chunks record by record, holding
// no more than one chunk. Damaged input yields what could be read plus errors;
// reading stops at the first header or chunk that the writer cannot have
// written, so a crafted file costs no more than its first bad chunk.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace burrowd {

struct DecodedTraceRecord
{
    enum Form
    {
        Value,
        Compact,
        Long
    } form = Value;
    uint32_t messageId = 0;       // 24-bit id; for long records the descriptor's id
    uint32_t timeMs = 0;          // the last time stamp before the record, ms since opening
    std::vector<uint32_t> values; // value and compact records (a compact record gives
                                  // four values, and a fifth when the record has one)
    std::vector<uint8_t> payload; // long records, pieces joined
};

struct DecodedTrace
{
    bool headerOk = false;
    uint32_t openedAt = 0;    // seconds since 1970 from the header
    bool streamEnded = false; // the gzip stream was finished (the file was closed)
    std::vector<DecodedTraceRecord> records;
    std::vector<std::string> errors;
};

// Receives each record as soon as it is decoded.
using TraceRecordSink = std::function<void(DecodedTraceRecord &&record)>;

// The content (header and chunks) fed in pieces of any size.
class TraceContentReader
{
public:
    // Records go to the sink; header fields and errors into trace.
    TraceContentReader(DecodedTrace &trace, TraceRecordSink sink);
    // False once reading has stopped at damage; later bytes are not looked at.
    bool Feed(const uint8_t *data, size_t size);
    // The end of the content: reports a header or chunk that was cut off.
    void Finish();

private:
    bool TakeHeader();
    bool TakeChunks();
    void DecodeRecords(const uint8_t *chunk, size_t length, size_t base);
    void Deliver();

    DecodedTrace &trace_;
    TraceRecordSink sink_;
    std::vector<uint8_t> pending_; // bytes of the header or chunk not complete yet
    size_t consumed_ = 0;          // content offset of pending_'s first byte
    uint32_t timeMs_ = 0;
    bool stopped_ = false;
    bool held_ = false; // a long record waits for further pieces
    DecodedTraceRecord long_;
};

// The records come to the sink as they are read; trace takes the header's
// fields (set before the first record arrives), the outcome and the errors,
// and no records.
void StreamTraceFile(const std::string &path, DecodedTrace &trace, const TraceRecordSink &sink);
void StreamTraceCompressed(const uint8_t *compressed, size_t size, DecodedTrace &trace,
                           const TraceRecordSink &sink);

// The same with every record kept in the returned trace.
DecodedTrace DecodeTraceFile(const std::string &path);
DecodedTrace DecodeTraceCompressed(const std::vector<uint8_t> &compressed);
// The uncompressed content (header and chunks).
void DecodeTraceContent(const std::vector<uint8_t> &content, DecodedTrace &trace);

// Splits a long payload by argument kinds ('v' value, 's' string, one letter each).
// Strings come back as text, values as decimal text. False when the payload does not
// fit the kinds.
bool SplitLargePayload(const std::vector<uint8_t> &payload, const std::string &kinds,
                       std::vector<std::string> &arguments);

} // namespace burrowd
