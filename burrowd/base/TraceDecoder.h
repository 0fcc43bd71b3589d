#pragma once

// Reads a trace file back: unpacks the gzip stream, checks the header and walks the
// chunks record by record. Damaged input yields what could be read plus errors.

#include <cstdint>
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

// Upper bound of the uncompressed size read from one file.
constexpr size_t kMaxTraceContent = 1u << 30;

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
