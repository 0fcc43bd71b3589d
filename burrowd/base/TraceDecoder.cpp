/*
 * Turns a gzip-compressed trace back into records, in pieces, so a file need not fit in memory.
 * GzipFeed inflates the input and passes the output to TraceContentReader, which checks the
 * header, cuts the content into chunks and the chunks into records, and hands each finished record
 * to the sink. Damage does not throw: it is added to the errors of the shared DecodedTrace, and
 * reading goes on where the next boundary is still known. Finish must follow the last input, since
 * it reports truncation. The stream functions deliver to a sink, while the decode functions
 * collect the records in the trace.
 */
#include "TraceDecoder.h"

#include "TraceFormat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <zlib.h>

namespace burrowd {

namespace {

// Width is 0 to 4. Bytes 34 12 give 0x1234, and width 0 gives 0, which is how values stored
// without bytes come back.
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

// A chunk fits in one block of the writer, and the writer leaves out empty
// ones: any other length is damage.
constexpr size_t kMaxChunkLength = TraceBlockWriter::kNewBlockFree;

// Feeds a gzip stream to a content reader, piece by piece.
class GzipFeed
{
public:
    GzipFeed(DecodedTrace &trace, TraceContentReader &reader) : trace_(trace), reader_(reader)
    {
        // 31 is zlib's largest window (15) plus 16, which makes it expect a gzip wrapper.
        ready_ = inflateInit2(&stream_, 31) == Z_OK;
        if (!ready_)
            trace_.errors.push_back("cannot start decompression");
    }
    ~GzipFeed()
    {
        if (ready_)
            inflateEnd(&stream_);
    }

    // False once no more input is wanted: the stream ended or failed, or the
    // reader stopped.
    bool Put(const uint8_t *data, size_t size)
    {
        if (!ready_)
            return false;
        // Input after the end is not inflated, just counted, so that Finish can report it.
        if (done_) {
            left_ += size;
            return false;
        }
        while (size > 0) {
            // zlib counts input in a uInt, so a large buffer goes in as pieces of at most 1 MiB.
            const uInt piece = static_cast<uInt>(std::min<size_t>(size, 1u << 20));
            stream_.next_in = const_cast<Bytef *>(data);
            stream_.avail_in = piece;
            if (!Inflate()) {
                // What zlib left of this piece plus the pieces not yet offered: if the stream ends
                // after 90 of 100 bytes, left_ is 10.
                left_ = stream_.avail_in + (size - piece);
                return false;
            }
            data += piece;
            size -= piece;
        }
        return true;
    }

    bool Ended() const { return result_ == Z_STREAM_END; }

    // The end of the input: what became of the stream, then of the content.
    void Finish()
    {
        if (!ready_)
            return;
        if (stopped_)
            return; // the reader reported the damage
        if (result_ == Z_STREAM_END) {
            trace_.streamEnded = true;
            if (left_ != 0)
                trace_.errors.push_back("bytes after the end of the gzip stream");
        } else if (result_ == Z_DATA_ERROR || result_ == Z_STREAM_ERROR || result_ == Z_NEED_DICT ||
                   result_ == Z_MEM_ERROR) {
            char text[160];
            std::snprintf(text, sizeof text, "corrupted gzip data at file offset %zu", offset_);
            trace_.errors.push_back(text);
        } else {
            // Z_OK and Z_BUF_ERROR end up here: zlib was still waiting for input.
            trace_.errors.push_back("gzip stream not finished (file truncated, or still open)");
        }
        // Runs after a gzip error too, so that a held long record is delivered and a cut-off chunk
        // is reported.
        reader_.Finish();
    }

private:
    // Inflates what the stream holds; false when it ended, failed or the
    // reader stopped.
    bool Inflate()
    {
        uint8_t out[16384];
        for (;;) {
            stream_.next_out = out;
            stream_.avail_out = sizeof out;
            const uInt before = stream_.avail_in;
            result_ = inflate(&stream_, Z_NO_FLUSH);
            offset_ += before - stream_.avail_in;
            const size_t produced = sizeof out - stream_.avail_out;
            // Output is passed on before result_ is examined, because the call that ends or fails
            // the stream can still have produced bytes.
            if (produced != 0 && !reader_.Feed(out, produced)) {
                stopped_ = done_ = true;
                return false;
            }
            if (result_ != Z_OK && result_ != Z_BUF_ERROR) {
                done_ = true;
                return false;
            }
            // A full output buffer may mean that zlib holds more output, so the loop goes round
            // again even when the input is used up.
            if (stream_.avail_out != 0 && stream_.avail_in == 0)
                return true; // all taken: more input, please
            // Z_BUF_ERROR means that no progress was possible, not that the data is bad; more
            // input can resolve it.
            if (result_ == Z_BUF_ERROR && stream_.avail_out != 0)
                return true;
        }
    }

    DecodedTrace &trace_;
    TraceContentReader &reader_;
    z_stream stream_{};
    bool ready_ = false;
    bool done_ = false;
    bool stopped_ = false;
    int result_ = Z_OK;
    size_t offset_ = 0; // compressed bytes taken by the stream
    size_t left_ = 0;   // compressed bytes after the stream's end
};

} // namespace

TraceContentReader::TraceContentReader(DecodedTrace &trace, TraceRecordSink sink)
    : trace_(trace), sink_(std::move(sink))
{
}

bool TraceContentReader::Feed(const uint8_t *data, size_t size)
{
    if (stopped_)
        return false;
    // Pieces may split the header or a chunk anywhere; what is incomplete waits here for the next
    // call.
    pending_.insert(pending_.end(), data, data + size);
    // A header still too short asks for more input (true), while a mismatch has set stopped_ and
    // ends the feed (false).
    if (!trace_.headerOk && !TakeHeader())
        return !stopped_;
    return TakeChunks();
}

bool TraceContentReader::TakeHeader()
{
    // The comparisons below read at fixed offsets, so they wait until the whole header is there.
    if (pending_.size() < kTraceHeaderSize)
        return false;
    static const uint8_t lead[] = {0x00, 0x04, 0x11, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                   0x04, 0x00, 0x0a, 0x00, 0xff, 0x00, 0x01, 0x01};
    if (std::memcmp(pending_.data(), lead, sizeof lead) != 0 ||
        std::memcmp(pending_.data() + 88, "USB buffer", 10) != 0) {
        trace_.errors.push_back("not a trace file: header does not match");
        stopped_ = true;
        pending_.clear();
        return false;
    }
    trace_.headerOk = true;
    trace_.openedAt = GetLe(pending_.data() + 17, 4);
    pending_.erase(pending_.begin(), pending_.begin() + kTraceHeaderSize);
    // From here on consumed_ is the content offset of the first byte in pending_, which is why
    // error offsets are consumed_ + pos.
    consumed_ = kTraceHeaderSize;
    return true;
}

bool TraceContentReader::TakeChunks()
{
    size_t pos = 0;
    while (pending_.size() - pos >= 4) {
        // A chunk starts with two bytes of length, not counting these four, and two bytes of
        // flags.
        const size_t length = GetLe(pending_.data() + pos, 2);
        const uint32_t flags = GetLe(pending_.data() + pos + 2, 2);
        if (length == 0 || length > kMaxChunkLength) {
            trace_.errors.push_back(At("chunk length no trace file has", consumed_ + pos));
            // Without a believable length the next chunk cannot be found, so reading stops for
            // good. Bad flags or a bad time stamp cost just their own chunk.
            stopped_ = true;
            pending_.clear();
            return false;
        }
        // The chunk is not complete yet; its bytes stay in pending_, header included.
        if (pending_.size() - pos - 4 < length)
            break;
        const uint8_t *chunk = pending_.data() + pos + 4;
        if (flags == kTimestampChunk) {
            if (length != 6 || chunk[0] != 0x01 || chunk[1] != 0x01)
                trace_.errors.push_back(At("bad time stamp chunk", consumed_ + pos));
            else
                timeMs_ = GetLe(chunk + 2, 4);
        } else if (flags == 0) {
            DecodeRecords(chunk, length, consumed_ + pos + 4);
        } else {
            trace_.errors.push_back(At("chunk with unknown flags", consumed_ + pos));
        }
        pos += 4 + length;
    }
    // Erased once for the whole batch, as each erase moves the bytes that remain.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
    consumed_ += pos;
    return true;
}

void TraceContentReader::Deliver()
{
    if (!held_)
        return;
    // long_ is moved from below, so it is reset before another long record can use it.
    held_ = false;
    sink_(std::move(long_));
    long_ = DecodedTraceRecord();
}

// Decodes the records of one chunk of message records.
void TraceContentReader::DecodeRecords(const uint8_t *chunk, size_t length, size_t base)
{
    // Bytes taken by a compact argument, indexed by its two-bit code.
    static const size_t widths[] = {0, 1, 2, 4};
    size_t pos = 0;
    bool continuing = false; // the previous long record was a full piece
    while (pos < length) {
        const size_t size = chunk[pos];
        // The length byte counts itself and the three id bytes, so less than 4 is damage, and 0
        // would never advance pos. The rest of this chunk is given up, but the next chunk can
        // still be read.
        if (size < 4 || pos + size > length) {
            trace_.errors.push_back(At("bad record length", base + pos));
            break;
        }
        const uint8_t *record = chunk + pos;
        const uint32_t id = GetLe(record + 1, 3);
        DecodedTraceRecord decoded;
        decoded.timeMs = timeMs_;
        if (id == kLongRecordId) {
            if (size < 8) {
                trace_.errors.push_back(At("short long record", base + pos));
                break;
            }
            const uint32_t word = GetLe(record + 4, 4);
            // A 255-byte record is a full piece with 247 payload bytes and may be continued by the
            // next record if the message id matches. A 300-byte payload arrives as records of 255
            // and 61 bytes, giving 247 + 53.
            if (continuing && held_ && long_.messageId == word >> 8) {
                long_.payload.insert(long_.payload.end(), record + 8, record + size);
            } else {
                Deliver();
                long_ = std::move(decoded);
                long_.form = DecodedTraceRecord::Long;
                long_.messageId = word >> 8;
                long_.payload.assign(record + 8, record + size);
                held_ = true;
            }
            continuing = size == 0xff;
            pos += size;
            continue;
        }
        continuing = false;
        // A held long record goes out before the record that follows it, which keeps the sink in
        // file order.
        Deliver();
        const uint32_t kind = id >> 16;
        decoded.messageId = id;
        // Advanced before the checks, so that each continue below skips just the bad record; the
        // errors therefore use pos - size.
        pos += size;
        if (kind == TraceIdValue) {
            // Four header bytes plus the 0, 1, 2 or 4 value bytes that TraceWriteValue stores;
            // three never occur.
            if (size != 4 && size != 5 && size != 6 && size != 8) {
                trace_.errors.push_back(At("bad value record", base + pos - size));
                continue;
            }
            decoded.form = DecodedTraceRecord::Value;
            decoded.values.push_back(GetLe(record + 4, size - 4));
        } else if (kind == TraceIdCompact) {
            if (size < 5) {
                trace_.errors.push_back(At("short compact record", base + pos - size));
                continue;
            }
            decoded.form = DecodedTraceRecord::Compact;
            // Two bits per argument, lowest first. Codes 0x27 mean widths 4, 1, 2 and 0, so the
            // values end at offset 12, and a record of 14 bytes has a two-byte fifth value. Four
            // values are always delivered for a good record, with code 0 read as 0, so the count
            // does not tell how many arguments were written.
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
            // Whatever follows the four coded values is the fifth, which has no code and takes its
            // width from the record length; more than four bytes cannot be one value.
            if (!fits || size - at > 4) {
                trace_.errors.push_back(
                    At("compact record does not fit its length", base + pos - size));
                continue;
            }
            if (at < size)
                decoded.values.push_back(GetLe(record + at, size - at));
        } else {
            trace_.errors.push_back(At("record of unknown kind", base + pos - size));
            continue;
        }
        sink_(std::move(decoded));
    }
    // The pieces of a long record never cross a chunk.
    Deliver();
}

void TraceContentReader::Finish()
{
    if (stopped_)
        return;
    // Delivered before truncation is reported, so a long record already decoded is not lost.
    Deliver();
    if (!trace_.headerOk)
        trace_.errors.push_back("trace file too short for its header (truncated)");
    else if (pending_.size() >= 4)
        trace_.errors.push_back(At("chunk runs past the end (truncated)", consumed_));
    else if (!pending_.empty())
        trace_.errors.push_back(At("chunk header cut off (truncated)", consumed_));
    // With stopped_ set, a later Feed or Finish does nothing.
    pending_.clear();
    stopped_ = true;
}

void DecodeTraceContent(const std::vector<uint8_t> &content, DecodedTrace &trace)
{
    // Takes content that is already inflated, so trace.streamEnded is left as it was.
    TraceContentReader reader(trace, [&trace](DecodedTraceRecord &&record) {
        trace.records.push_back(std::move(record));
    });
    reader.Feed(content.data(), content.size());
    reader.Finish();
}

void StreamTraceCompressed(const uint8_t *compressed, size_t size, DecodedTrace &trace,
                           const TraceRecordSink &sink)
{
    TraceContentReader reader(trace, sink);
    GzipFeed feed(trace, reader);
    // The result can be ignored: Finish reads the outcome from the feed's own state.
    feed.Put(compressed, size);
    feed.Finish();
}

void StreamTraceFile(const std::string &path, DecodedTrace &trace, const TraceRecordSink &sink)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        trace.errors.push_back("cannot open " + path);
        return;
    }
    TraceContentReader reader(trace, sink);
    GzipFeed feed(trace, reader);
    std::vector<char> buffer(64 * 1024);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last, short read puts the stream in a failed state but still yields bytes, so the
        // count decides and not the state.
        const size_t got = static_cast<size_t>(in.gcount());
        if (got == 0 || !feed.Put(reinterpret_cast<const uint8_t *>(buffer.data()), got))
            break;
    }
    // One byte behind a stream that ended is enough to tell it is there.
    if (feed.Ended() && in) {
        char next = 0;
        // Matters when the gzip stream ended exactly at the end of a buffer: Put then finds done_
        // set and adds this byte to left_, which Finish reports.
        if (in.read(&next, 1) && in.gcount() == 1)
            feed.Put(reinterpret_cast<const uint8_t *>(&next), 1);
    }
    feed.Finish();
}

DecodedTrace DecodeTraceCompressed(const std::vector<uint8_t> &compressed)
{
    DecodedTrace trace;
    StreamTraceCompressed(
        compressed.data(), compressed.size(), trace,
        [&trace](DecodedTraceRecord &&record) { trace.records.push_back(std::move(record)); });
    return trace;
}

DecodedTrace DecodeTraceFile(const std::string &path)
{
    DecodedTrace trace;
    StreamTraceFile(path, trace, [&trace](DecodedTraceRecord &&record) {
        trace.records.push_back(std::move(record));
    });
    return trace;
}

// Reverses AppendLargeString and AppendLargeValue, with kinds written as for TraceLargeMessage:
// 's' is a string, any other letter a 32-bit value. On false, arguments keeps what was split up to
// that point.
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
            // A string shorter than 240 bytes must have its terminator inside the payload.
            if (end - pos < 240 && end >= payload.size())
                return false;
            arguments.emplace_back(payload.begin() + pos, payload.begin() + end);
            // "ab" moves pos by 3, over its terminator; a string cut at 240 bytes has none and
            // moves it by 240.
            pos = end - pos < 240 ? end + 1 : end;
        } else {
            if (pos + 4 > payload.size())
                return false;
            arguments.push_back(std::to_string(GetLe(payload.data() + pos, 4)));
            pos += 4;
        }
    }
    // Bytes left over mean that kinds does not describe this payload.
    return pos == payload.size();
}

} // namespace burrowd
