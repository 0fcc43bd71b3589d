#include "TraceDecoder.h"

#include "TraceFormat.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <zlib.h>

namespace burrowd {

namespace {

uint32_t GetLe(const uint8_t *at, size_t width)
{
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value |= static_cast<uint32_t>(at[i]) << (8 * i);
    return value;
}

std::string At(const char *what, size_t offset)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s at content offset %zu", what, offset);
    return text;
}

// Decodes the records of one chunk of message records.
void DecodeRecords(const uint8_t *chunk, size_t length, size_t base, uint32_t timeMs,
                   DecodedTrace &trace)
{
    static const size_t widths[] = {0, 1, 2, 4};
    size_t pos = 0;
    bool continuing = false; // the previous long record was a full piece
    while (pos < length) {
        const size_t size = chunk[pos];
        if (size < 4 || pos + size > length) {
            trace.errors.push_back(At("bad record length", base + pos));
            return;
        }
        const uint8_t *record = chunk + pos;
        const uint32_t id = GetLe(record + 1, 3);
        DecodedTraceRecord decoded;
        decoded.timeMs = timeMs;
        if (id == kLongRecordId) {
            if (size < 8) {
                trace.errors.push_back(At("short long record", base + pos));
                return;
            }
            const uint32_t word = GetLe(record + 4, 4);
            DecodedTraceRecord *previous = trace.records.empty() ? nullptr : &trace.records.back();
            if (continuing && previous && previous->form == DecodedTraceRecord::Long &&
                previous->messageId == word >> 8) {
                previous->payload.insert(previous->payload.end(), record + 8, record + size);
            } else {
                decoded.form = DecodedTraceRecord::Long;
                decoded.messageId = word >> 8;
                decoded.payload.assign(record + 8, record + size);
                trace.records.push_back(std::move(decoded));
            }
            continuing = size == 0xff;
            pos += size;
            continue;
        }
        continuing = false;
        const uint32_t kind = id >> 16;
        decoded.messageId = id;
        if (kind == TraceIdValue) {
            if (size != 4 && size != 5 && size != 6 && size != 8) {
                trace.errors.push_back(At("bad value record", base + pos));
                pos += size;
                continue;
            }
            decoded.form = DecodedTraceRecord::Value;
            decoded.values.push_back(GetLe(record + 4, size - 4));
        } else if (kind == TraceIdCompact) {
            if (size < 5) {
                trace.errors.push_back(At("short compact record", base + pos));
                pos += size;
                continue;
            }
            decoded.form = DecodedTraceRecord::Compact;
            const uint8_t codes = record[4];
            size_t at = 5;
            bool fits = true;
            for (int i = 0; i < 4 && fits; ++i) {
                const size_t width = widths[(codes >> (2 * i)) & 3];
                if (at + width > size) {
                    fits = false;
                    break;
                }
                decoded.values.push_back(GetLe(record + at, width));
                at += width;
            }
            if (!fits || size - at > 4) {
                trace.errors.push_back(At("compact record does not fit its length", base + pos));
                pos += size;
                continue;
            }
            if (at < size)
                decoded.values.push_back(GetLe(record + at, size - at));
        } else {
            trace.errors.push_back(At("record of unknown kind", base + pos));
            pos += size;
            continue;
        }
        trace.records.push_back(std::move(decoded));
        pos += size;
    }
}

} // namespace

void DecodeTraceContent(const std::vector<uint8_t> &content, DecodedTrace &trace)
{
    if (content.size() < kTraceHeaderSize) {
        trace.errors.push_back("trace file too short for its header (truncated)");
        return;
    }
    static const uint8_t lead[] = {0x00, 0x04, 0x11, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                   0x04, 0x00, 0x0a, 0x00, 0xff, 0x00, 0x01, 0x01};
    if (std::memcmp(content.data(), lead, sizeof lead) != 0 ||
        std::memcmp(content.data() + 88, "USB buffer", 10) != 0) {
        trace.errors.push_back("not a trace file: header does not match");
        return;
    }
    trace.headerOk = true;
    trace.openedAt = GetLe(content.data() + 17, 4);
    uint32_t timeMs = 0;
    size_t pos = kTraceHeaderSize;
    while (pos < content.size()) {
        if (pos + 4 > content.size()) {
            trace.errors.push_back(At("chunk header cut off (truncated)", pos));
            return;
        }
        const size_t length = GetLe(content.data() + pos, 2);
        const uint32_t flags = GetLe(content.data() + pos + 2, 2);
        if (pos + 4 + length > content.size()) {
            trace.errors.push_back(At("chunk runs past the end (truncated)", pos));
            return;
        }
        const uint8_t *chunk = content.data() + pos + 4;
        if (flags == kTimestampChunk) {
            if (length != 6 || chunk[0] != 0x01 || chunk[1] != 0x01)
                trace.errors.push_back(At("bad time stamp chunk", pos));
            else
                timeMs = GetLe(chunk + 2, 4);
        } else if (flags == 0) {
            DecodeRecords(chunk, length, pos + 4, timeMs, trace);
        } else {
            trace.errors.push_back(At("chunk with unknown flags", pos));
        }
        pos += 4 + length;
    }
}

DecodedTrace DecodeTraceCompressed(const std::vector<uint8_t> &compressed)
{
    DecodedTrace trace;
    z_stream stream{};
    if (inflateInit2(&stream, 31) != Z_OK) {
        trace.errors.push_back("cannot start decompression");
        return trace;
    }
    std::vector<uint8_t> content;
    uint8_t out[16384];
    stream.next_in = const_cast<Bytef *>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = out;
        stream.avail_out = sizeof out;
        result = inflate(&stream, Z_NO_FLUSH);
        content.insert(content.end(), out, out + (sizeof out - stream.avail_out));
        if (content.size() > kMaxTraceContent) {
            trace.errors.push_back("uncompressed content larger than 1 GiB; the rest is not read");
            break;
        }
        if (result == Z_BUF_ERROR && stream.avail_in == 0)
            break;
    }
    inflateEnd(&stream);
    if (result == Z_STREAM_END) {
        trace.streamEnded = true;
        if (stream.avail_in != 0)
            trace.errors.push_back("bytes after the end of the gzip stream");
    } else if (result == Z_DATA_ERROR || result == Z_STREAM_ERROR || result == Z_NEED_DICT ||
               result == Z_MEM_ERROR) {
        char text[160];
        std::snprintf(text, sizeof text, "corrupted gzip data at file offset %zu",
                      compressed.size() - stream.avail_in);
        trace.errors.push_back(text);
    } else {
        trace.errors.push_back("gzip stream not finished (file truncated, or still open)");
    }
    DecodeTraceContent(content, trace);
    return trace;
}

DecodedTrace DecodeTraceFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        DecodedTrace trace;
        trace.errors.push_back("cannot open " + path);
        return trace;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    return DecodeTraceCompressed(bytes);
}

bool SplitLargePayload(const std::vector<uint8_t> &payload, const std::string &kinds,
                       std::vector<std::string> &arguments)
{
    arguments.clear();
    size_t pos = 0;
    for (char kind : kinds) {
        if (kind == 's') {
            size_t end = pos;
            while (end < payload.size() && end - pos < 240 && payload[end] != 0)
                ++end;
            if (end - pos < 240 && end >= payload.size())
                return false;
            arguments.emplace_back(payload.begin() + pos, payload.begin() + end);
            pos = end - pos < 240 ? end + 1 : end;
        } else {
            if (pos + 4 > payload.size())
                return false;
            arguments.push_back(std::to_string(GetLe(payload.data() + pos, 4)));
            pos += 4;
        }
    }
    return pos == payload.size();
}

} // namespace burrowd
