/*
 * Follows trace records from the writing call to the decoded file. The write functions push
 * records on a queue; the encoder turns each into bytes, the block writer groups those into
 * chunks, and the logger compresses them into a gzip file that the decoder reads back. Early tests
 * take single records off a private queue and check exact bytes, later ones run whole loggers with
 * many threads, and the last feed truncated, damaged and hugely inflating files to the decoder and
 * the dump tool. Destroying a logger ends its gzip stream, so tests that need a complete file
 * close the logger's scope before decoding.
 */
#include "File.h"
#include "Trace.h"
#include "TraceDecoder.h"
#include "TraceFormat.h"
#include "TraceLogger.h"
#include "burrowd/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

using namespace burrowd;
using burrowd::test::ListFiles;
using burrowd::test::MakeTempFolder;

namespace {

// The count in TraceMessage is the number of arguments; the letters in TraceLargeMessage give
// their kinds in order, v a number and s a text.
constexpr TraceDescriptor kValue = TraceValueMessage(0x7001);
constexpr TraceDescriptor kTwo = TraceMessage(0x7002, 2);
constexpr TraceDescriptor kThree = TraceMessage(0x7003, 3);
constexpr TraceDescriptor kFive = TraceMessage(0x7005, 5);
constexpr TraceDescriptor kText = TraceLargeMessage(0x7010, "vs");
constexpr TraceDescriptor kTwoTexts = TraceLargeMessage(0x7011, "vss");

// Takes the one record a writer pushed on a private queue.
struct OneRecord
{
    TraceQueue queue{nullptr};
    TraceRecord *record = nullptr;
    ~OneRecord() { std::free(record); }
    // Needs one written record and is called once: a second call would find the queue empty and
    // get null in place of the record, so later checks use record directly.
    TraceRecord &Take()
    {
        record = queue.TakeAll();
        return *record;
    }
};

std::vector<uint8_t> Encode(const TraceRecord &record)
{
    std::vector<uint8_t> out(kEncodeBufferSize);
    out.resize(EncodeTraceRecord(record, out.data()));
    return out;
}

class MemoryFile : public File
{
public:
    bool Write(const void *data, size_t length) override
    {
        const auto *bytes = static_cast<const uint8_t *>(data);
        content.insert(content.end(), bytes, bytes + length);
        return true;
    }
    std::vector<uint8_t> content;
};

// Content (header + chunks) of a block writer fed with the given records.
DecodedTrace DecodeBlocks(const std::vector<uint8_t> &blocks)
{
    // DecodeTraceContent expects what a file holds once inflated: a header, then the chunks. The
    // block writer makes only the chunks, so a header is built here.
    std::vector<uint8_t> content(kTraceHeaderSize);
    BuildTraceHeader(time(nullptr), content.data());
    content.insert(content.end(), blocks.begin(), blocks.end());
    DecodedTrace trace;
    DecodeTraceContent(content, trace);
    return trace;
}

// A record written through a block writer and read back.
DecodedTrace WriteAndDecode(const TraceRecord &record)
{
    MemoryFile sink;
    // Starting the writer at the record's own tick makes its time 0, with no time stamp chunk
    // before it.
    TraceBlockWriter writer(&sink, record.tick);
    writer.WriteRecord(record);
    // Without this the record would stay in the unfilled block and the sink would be empty.
    writer.WriteBlock();
    return DecodeBlocks(sink.content);
}

} // namespace

TEST(TraceRecords, ValueRecordLengthFollowsMagnitude)
{
    // Four bytes of length and id, then as few value bytes as suffice: none for 0, one up to 255,
    // two up to 65535, otherwise four. There is no three-byte form, so 65536 gives 8.
    const struct
    {
        uint32_t value;
        size_t length;
    } cases[] = {{0, 4}, {255, 5}, {256, 6}, {65535, 6}, {65536, 8}, {0xffffffff, 8}};
    for (const auto &c : cases) {
        OneRecord one;
        TraceWriteValue(&one.queue, kValue, c.value);
        const auto bytes = Encode(one.Take());
        ASSERT_EQ(bytes.size(), c.length) << c.value;
        EXPECT_EQ(bytes[0], c.length);
        EXPECT_EQ(bytes[1] | bytes[2] << 8 | bytes[3] << 16, 0x087001);
        const DecodedTrace trace = WriteAndDecode(*one.record);
        ASSERT_EQ(trace.records.size(), 1u);
        EXPECT_EQ(trace.records[0].values, std::vector<uint32_t>{c.value});
    }
}

TEST(TraceRecords, CompactRecordCodesEachArgumentBySize)
{
    OneRecord one;
    TraceWrite(&one.queue, kThree, 0, 300, 70000);
    const auto bytes = Encode(one.Take());
    // Four bytes of length and id, one of size codes, then 0, 2 and 4 bytes for 0, 300 and 70000:
    // 11 in all.
    ASSERT_EQ(bytes.size(), 11u);
    EXPECT_EQ(bytes[0], 11);
    // Two bits per argument from the low end: 0 for no bytes, 2 for two, 3 for four, so 0 + (2 <<
    // 2) + (3 << 4) = 0x38.
    EXPECT_EQ(bytes[4], 0x38);

    OneRecord five;
    TraceWrite(&five.queue, kFive, 1, 0, 0x12345678, 7, 65536);
    const DecodedTrace trace = WriteAndDecode(five.Take());
    ASSERT_EQ(trace.records.size(), 1u);
    EXPECT_EQ(trace.records[0].values, (std::vector<uint32_t>{1, 0, 0x12345678, 7, 65536}));
    EXPECT_TRUE(trace.errors.empty());
}

TEST(TraceRecords, StringsAreCutAt240Bytes)
{
    // The text counts with its closing zero and is cut to 240 bytes: 239 characters just fit with
    // the zero, while 240 fill the space and lose it. The number before the text takes another 4
    // bytes.
    const struct
    {
        size_t characters;
        size_t bytes;
    } cases[] = {{0, 1}, {239, 240}, {240, 240}, {1000, 240}};
    for (const auto &c : cases) {
        OneRecord one;
        TraceWriteLarge(&one.queue, kText, 5, std::string(c.characters, 'x'));
        EXPECT_EQ(one.Take().payloadLength, 4 + c.bytes) << c.characters;
        EXPECT_EQ(one.record->payload[4 + c.bytes - 1], c.characters < 240 ? 0 : 'x');
    }
    OneRecord null;
    TraceWriteLarge(&null.queue, kText, 5, static_cast<const char *>(nullptr));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(null.Take().payload + 4)), "(null)");
}

TEST(TraceRecords, LongPayloadsAreSplitInto247BytePieces)
{
    // payload = 4 + 240 + (n + 1) bytes
    const struct
    {
        // Each piece adds 8 bytes to at most 247 of payload. Two characters give 247, one full
        // piece of 255; three give 248, so one byte spills into a piece of 9; none gives 245 and
        // one piece of 253.
        size_t secondText;
        std::vector<size_t> pieceLengths;
    } cases[] = {{2, {0xff}}, {3, {0xff, 9}}, {0, {253}}};
    for (const auto &c : cases) {
        OneRecord one;
        const std::string first(239, 'a');
        const std::string second(c.secondText, 'b');
        TraceWriteLarge(&one.queue, kTwoTexts, 42, first, second);
        const auto bytes = Encode(one.Take());
        std::vector<size_t> pieces;
        for (size_t at = 0; at < bytes.size(); at += bytes[at]) {
            pieces.push_back(bytes[at]);
            // In the encoded bytes each piece has this id; the message's own comes back when the
            // decoder joins them.
            EXPECT_EQ(bytes[at + 1] | bytes[at + 2] << 8 | bytes[at + 3] << 16, 0x203000);
        }
        EXPECT_EQ(pieces, c.pieceLengths) << c.secondText;

        const DecodedTrace trace = WriteAndDecode(*one.record);
        ASSERT_EQ(trace.records.size(), 1u);
        EXPECT_EQ(trace.records[0].messageId, 0x0a7011u);
        std::vector<std::string> arguments;
        ASSERT_TRUE(SplitLargePayload(trace.records[0].payload, "vss", arguments));
        EXPECT_EQ(arguments, (std::vector<std::string>{"42", first, second}));
    }
}

TEST(TraceBlocks, TimeStampChunkOnlyAfterTenMilliseconds)
{
    TraceQueue queue(nullptr);
    for (int i = 0; i < 5; ++i)
        TraceWrite(&queue, kTwo, 1, i);
    // TakeAll hands over the newest record first, so inserting at the front restores the order of
    // writing.
    std::vector<TraceRecord *> records;
    for (TraceRecord *r = queue.TakeAll(); r; r = r->link)
        records.insert(records.begin(), r);
    const uint32_t start = 1000;
    // Against the start of 1000: 1005 is under ten milliseconds and stays at 0; 1010 brings a
    // stamp of 10; 1019 is nine later and keeps 10; 1020 brings the second stamp, which both last
    // records share.
    const uint32_t ticks[] = {1005, 1010, 1019, 1020, 1020};
    MemoryFile sink;
    TraceBlockWriter writer(&sink, start);
    for (size_t i = 0; i < records.size(); ++i) {
        records[i]->tick = ticks[i];
        writer.WriteRecord(*records[i]);
    }
    writer.WriteBlock();
    for (TraceRecord *r : records)
        std::free(r);

    size_t stamps = 0;
    // A chunk has four header bytes: two for its length, low byte first, then one that is 0xff for
    // a time stamp.
    for (size_t at = 0; at + 4 <= sink.content.size();) {
        const size_t length = sink.content[at] | sink.content[at + 1] << 8;
        stamps += sink.content[at + 2] == 0xff;
        at += 4 + length;
    }
    EXPECT_EQ(stamps, 2u);
    const DecodedTrace trace = DecodeBlocks(sink.content);
    ASSERT_EQ(trace.records.size(), 5u);
    const uint32_t expected[] = {0, 10, 10, 20, 20};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(trace.records[i].timeMs, expected[i]) << i;
    EXPECT_TRUE(trace.errors.empty());
}

TEST(TraceBlocks, FullBlocksAreWrittenAndNothingIsLost)
{
    MemoryFile sink;
    TraceBlockWriter writer(&sink, 0);
    TraceQueue queue(nullptr);
    // Records of 6 to 8 bytes make some 160,000 bytes, nearly ten blocks.
    const uint32_t count = 20000; // several 16 KiB blocks
    for (uint32_t i = 0; i < count; ++i) {
        TraceWrite(&queue, kTwo, 9, i);
        TraceRecord *record = queue.TakeAll();
        record->tick = i / 3; // a time stamp now and then
        writer.WriteRecord(*record);
        std::free(record);
    }
    writer.WriteBlock();
    const DecodedTrace trace = DecodeBlocks(sink.content);
    ASSERT_EQ(trace.records.size(), count);
    for (uint32_t i = 0; i < count; ++i)
        ASSERT_EQ(trace.records[i].values[1], i);
    EXPECT_TRUE(trace.errors.empty());
}

TEST(TraceLoggerFile, ManyThreadsDecodeInPerThreadOrderWithNothingLost)
{
    const std::string folder = MakeTempFolder("trace");
    const int threads = 8;
    const uint32_t perThread = 20000;
    std::string path;
    {
        TraceLogger logger(folder);
        path = logger.FilePath();
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&logger, t, perThread] {
                for (uint32_t i = 0; i < perThread; ++i) {
                    if (i % 1000 == 0)
                        TraceWriteLarge(logger.DefaultQueue(), kText, t,
                                        "marker " + std::to_string(i));
                    else if (i % 7 == 0)
                        TraceWriteValue(logger.DefaultQueue(), kValue, t);
                    TraceWrite(logger.DefaultQueue(), kThree, t, i, i * 7919u);
                }
            });
        }
        for (int flushes = 0; flushes < 20; ++flushes)
            logger.Flush(); // flushes while the writers run
        for (auto &writer : writers)
            writer.join();
    } // Close: last flush and the end of the gzip stream

    // Only after the scope has closed the logger is the gzip stream finished, which streamEnded
    // checks.
    const DecodedTrace trace = DecodeTraceFile(path);
    EXPECT_TRUE(trace.headerOk);
    EXPECT_TRUE(trace.streamEnded);
    EXPECT_TRUE(trace.errors.empty()) << trace.errors.front();
    // The number expected next from each thread, 0 at first use; a lost, repeated or swapped
    // record breaks the count.
    std::map<uint32_t, uint32_t> next;
    size_t compact = 0, values = 0, markers = 0;
    for (const auto &record : trace.records) {
        if (record.messageId == kThree.MessageId()) {
            ++compact;
            ASSERT_EQ(record.values[1], next[record.values[0]]) << "thread " << record.values[0];
            ASSERT_EQ(record.values[2], record.values[1] * 7919u);
            next[record.values[0]]++;
        } else if (record.messageId == kValue.MessageId()) {
            ++values;
        } else if (record.messageId == kText.MessageId()) {
            ++markers;
        }
    }
    EXPECT_EQ(compact, threads * perThread);
    // Multiples of 7 below 20000 number 2858, and the 3 that are also multiples of 1000 (0, 7000,
    // 14000) went out as markers instead, leaving 2855 for each thread.
    EXPECT_EQ(values, threads * (perThread / 7 + 1 - perThread / 7000 - 1));
    EXPECT_EQ(markers, threads * (perThread / 1000));
}

TEST(TraceLoggerFile, RecordsOfAllThreadsAppearInCallOrder)
{
    // Each record is written under one lock together with a shared count, so call order
    // is known; the file must hold the counts in that order.
    const std::string folder = MakeTempFolder("trace");
    std::string path;
    {
        TraceLogger logger(folder);
        path = logger.FilePath();
        std::mutex lock;
        uint32_t count = 0;
        std::vector<std::thread> writers;
        for (int t = 0; t < 6; ++t)
            writers.emplace_back([&] {
                for (int i = 0; i < 5000; ++i) {
                    // Covers both the increment and the write; releasing it between them would let
                    // another thread's later count get in first.
                    std::lock_guard<std::mutex> guard(lock);
                    TraceWrite(logger.DefaultQueue(), kTwo, TraceThreadId(), count++);
                }
            });
        for (int flushes = 0; flushes < 10; ++flushes)
            logger.Flush();
        for (auto &writer : writers)
            writer.join();
    }
    const DecodedTrace trace = DecodeTraceFile(path);
    ASSERT_EQ(trace.records.size(), 30000u);
    for (uint32_t i = 0; i < trace.records.size(); ++i)
        ASSERT_EQ(trace.records[i].values[1], i);
}

TEST(TraceLoggerFile, NameAndTheTenNewestFilesRemain)
{
    const std::string folder = MakeTempFolder("trace");
    // Eleven old files and the logger's new one make twelve; ten stay, so seconds 00 and 01 go and
    // 02 is the oldest left.
    for (int second = 0; second < 11; ++second) {
        char name[64];
        std::snprintf(name, sizeof name, "zeltun-2020-01-01-00-00-%02d.7.bugz", second);
        std::ofstream(folder + "/" + name) << "old";
    }
    std::ofstream(folder + "/keep-me.txt") << "not a trace file";
    std::string path;
    {
        TraceLogger logger(folder);
        path = logger.FilePath();
    }
    const auto files = ListFiles(folder, "zeltun-");
    ASSERT_EQ(files.size(), 10u);
    EXPECT_EQ(files.front(), "zeltun-2020-01-01-00-00-02.7.bugz");
    EXPECT_EQ(folder + "/" + files.back(), path);
    EXPECT_EQ(ListFiles(folder, "keep-me").size(), 1u);

    struct tm when = {};
    when.tm_year = 113;
    when.tm_mon = 4;
    when.tm_mday = 7;
    when.tm_hour = 9;
    when.tm_min = 4;
    when.tm_sec = 3;
    // Lets mktime work out daylight saving, so that the local time in the name agrees in any time
    // zone.
    when.tm_isdst = -1;
    EXPECT_EQ(TraceLogger::TraceFileName("/f", mktime(&when), 1234),
              "/f/zeltun-2013-05-07-09-04-03.1234.bugz");
}

TEST(TraceLoggerFile, FlushMakesRecordsReadableWhileOpen)
{
    const std::string folder = MakeTempFolder("trace");
    TraceLogger logger(folder);
    for (uint32_t i = 0; i < 100; ++i)
        TraceWrite(logger.DefaultQueue(), kTwo, 1, i);
    logger.Flush();
    const DecodedTrace trace = DecodeTraceFile(logger.FilePath());
    EXPECT_EQ(trace.records.size(), 100u);
    // Flush puts out whole records but does not end the gzip stream, so the decoder returns all of
    // them and one error about the end.
    EXPECT_FALSE(trace.streamEnded);
    ASSERT_EQ(trace.errors.size(), 1u);
    EXPECT_NE(trace.errors[0].find("not finished"), std::string::npos);
}

TEST(TraceLoggerFile, WithoutAFileRecordsAreStillTaken)
{
    const std::string folder = MakeTempFolder("trace");
    std::ofstream(folder + "/blocker") << "a file where the folder should be";
    TraceLogger logger(folder + "/blocker/sub");
    EXPECT_FALSE(logger.HasFile());
    for (uint32_t i = 0; i < 50000; ++i)
        TraceWrite(logger.DefaultQueue(), kTwo, 1, i);
    logger.Flush();
    // Flush must empty the queue even with no file to write to, or memory would grow with each
    // record.
    EXPECT_EQ(logger.DefaultQueue()->TakeAll(), nullptr);
}

namespace {

std::vector<uint8_t> SampleTraceFile(std::string &path)
{
    const std::string folder = MakeTempFolder("trace");
    {
        TraceLogger logger(folder);
        path = logger.FilePath();
        // Writes 3000 compact records and 60 large ones, for i = 0, 50 and so on. A large payload
        // has 4 + 240 + 5 = 249 bytes, above 247, so the sample also holds split records.
        for (uint32_t i = 0; i < 3000; ++i) {
            TraceWrite(logger.DefaultQueue(), kThree, 1, i, i * 13);
            if (i % 50 == 0)
                TraceWriteLarge(logger.DefaultQueue(), kTwoTexts, i, std::string(300, 'q'), "tail");
        }
    }
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

int RunDecoderTool(const std::string &path, std::string &errors)
{
    // The redirections work from left to right: standard error first goes to the pipe, then
    // standard output alone goes to /dev/null.
    const std::string command = std::string(BURROWD_TRACEDUMP) + " '" + path + "' 2>&1 >/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    char buffer[512];
    while (size_t got = fread(buffer, 1, sizeof buffer, pipe))
        errors.append(buffer, got);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(TraceDecoding, TruncatedFilesAreReportedNotCrashedOn)
{
    std::string path;
    const std::vector<uint8_t> whole = SampleTraceFile(path);
    const DecodedTrace full = DecodeTraceCompressed(whole);
    ASSERT_TRUE(full.errors.empty());
    ASSERT_EQ(full.records.size(), 3000u + 60u);

    // The cuts leave nothing at all, or fall near the start, in the middle and at the end, where
    // the gzip trailer is 8 bytes: size - 9 loses a compressed byte with it, size - 1 only spoils
    // the trailer.
    for (size_t cut : {size_t(0), size_t(5), size_t(40), whole.size() / 3, whole.size() / 2,
                       whole.size() - 9, whole.size() - 1}) {
        const std::vector<uint8_t> part(whole.begin(), whole.begin() + cut);
        const DecodedTrace trace = DecodeTraceCompressed(part);
        EXPECT_FALSE(trace.errors.empty()) << cut;
        // A cut cannot add records. The last one read is left out of the comparison below, as the
        // cut may have gone through it.
        ASSERT_LE(trace.records.size(), full.records.size());
        // What was read is the beginning of the full file.
        for (size_t i = 0; i + 1 < trace.records.size(); ++i)
            ASSERT_EQ(trace.records[i].values, full.records[i].values) << cut;
    }

    std::string errors;
    EXPECT_EQ(RunDecoderTool(path, errors), 0) << errors;
    const std::string truncated = path + ".cut";
    {
        std::ofstream out(truncated, std::ios::binary);
        out.write(reinterpret_cast<const char *>(whole.data()), whole.size() / 2);
    }
    errors.clear();
    EXPECT_EQ(RunDecoderTool(truncated, errors), 2);
    EXPECT_NE(errors.find("truncated"), std::string::npos) << errors;
}

TEST(TraceDecoding, CorruptedFilesAreReportedNotCrashedOn)
{
    std::string path;
    const std::vector<uint8_t> whole = SampleTraceFile(path);
    std::mt19937 random(1234);
    // Damage in the compressed stream.
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> damaged = whole;
        // Alters one to five bytes behind the ten-byte gzip header; the exclusive or is with 1 to
        // 255, not 0, so each step changes its byte.
        for (int flips = 0; flips < 1 + round % 5; ++flips)
            damaged[10 + random() % (damaged.size() - 10)] ^=
                static_cast<uint8_t>(1 + random() % 255);
        DecodeTraceCompressed(damaged);
    }
    // Damage in the content itself, behind an intact gzip stream.
    const DecodedTrace reference = DecodeTraceCompressed(whole);
    std::vector<uint8_t> content;
    {
        z_stream stream{};
        // 31 is the largest window, 15, plus 16 for a gzip wrapper.
        inflateInit2(&stream, 31);
        // The whole content must fit at once, since a single Z_FINISH call has to reach the end of
        // the stream.
        std::vector<uint8_t> out(1 << 22);
        stream.next_in = const_cast<Bytef *>(whole.data());
        stream.avail_in = static_cast<uInt>(whole.size());
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        ASSERT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
        out.resize(out.size() - stream.avail_out);
        inflateEnd(&stream);
        content = out;
    }
    size_t reported = 0;
    for (int round = 0; round < 500; ++round) {
        std::vector<uint8_t> damaged = content;
        const size_t at = kTraceHeaderSize + random() % (content.size() - kTraceHeaderSize);
        damaged[at] = static_cast<uint8_t>(random());
        if (round % 3 == 0)
            damaged.resize(at + 1);
        DecodedTrace trace;
        DecodeTraceContent(damaged, trace);
        // Damage to an argument's bytes can still decode as another number, so not each round must
        // report an error.
        reported += !trace.errors.empty();
    }
    EXPECT_GT(reported, 0u);

    std::vector<uint8_t> badHeader = content;
    badHeader[3] = 0x55;
    DecodedTrace trace;
    DecodeTraceContent(badHeader, trace);
    EXPECT_FALSE(trace.headerOk);
    EXPECT_FALSE(trace.errors.empty());
}

namespace {

// A gzip file whose content is the given start followed by zero bytes, so
// that it inflates to far more than it holds.
std::string WriteZeroBomb(const std::string &name, const std::vector<uint8_t> &start, size_t zeros)
{
    const std::string path = MakeTempFolder("bomb") + "/" + name;
    std::ofstream out(path, std::ios::binary);
    z_stream stream{};
    deflateInit2(&stream, 1, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> output(1 << 16);
    const std::vector<uint8_t> block(1 << 20, 0);
    auto feed = [&](const uint8_t *data, size_t size, int flush) {
        stream.next_in = const_cast<Bytef *>(data);
        stream.avail_in = static_cast<uInt>(size);
        do {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            deflate(&stream, flush);
            out.write(reinterpret_cast<const char *>(output.data()),
                      static_cast<std::streamsize>(output.size() - stream.avail_out));
        } while (stream.avail_out == 0);
    };
    feed(start.data(), start.size(), Z_NO_FLUSH);
    for (size_t left = zeros; left > 0; left -= std::min(left, block.size()))
        feed(block.data(), std::min(left, block.size()), Z_NO_FLUSH);
    feed(nullptr, 0, Z_FINISH);
    deflateEnd(&stream);
    return path;
}

// Runs the dump tool on a file; its exit code, what it said on standard error
// and the largest memory it held.
int RunMeasured(const std::string &path, std::string &errors, long &maxRssKiB)
{
    int pipeFds[2];
    // The copy dup2 makes on descriptor 2 does not inherit O_CLOEXEC, so the tool keeps standard
    // error and loses both pipe ends at exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        ::dup2(pipeFds[1], 2);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(BURROWD_TRACEDUMP, BURROWD_TRACEDUMP, path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ::close(pipeFds[1]);
    char buffer[512];
    ssize_t got;
    // Ends when the tool exits, which works because the parent has closed its own write end.
    // Reading before waiting keeps a talkative tool from blocking on a full pipe.
    while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        errors.append(buffer, static_cast<size_t>(got));
    ::close(pipeFds[0]);
    int status = 0;
    struct rusage usage
    {
    };
    ::wait4(child, &status, 0, &usage);
    maxRssKiB = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// A small file that inflates to a quarter of a gigabyte is read only up to
// its header, or up to its first chunk that no writer makes.
TEST(TraceDecoding, ACraftedFileIsReadOnlyUpToWhatTheFormatAllows)
{
    constexpr size_t kZeros = size_t(256) << 20;
    std::vector<uint8_t> header(kTraceHeaderSize);
    BuildTraceHeader(time(nullptr), header.data());
    // The first file has no header and fails on its opening bytes. The second has a proper one;
    // the zeros behind it read as a chunk of length 0 at offset 120, right after the header.
    const struct
    {
        const char *name;
        std::vector<uint8_t> start;
        const char *error;
    } cases[] = {
        {"no-header.bugz", {}, "not a trace file: header does not match"},
        {"empty-chunks.bugz", header, "chunk length no trace file has at content offset 120"},
    };
    for (const auto &c : cases) {
        const std::string path = WriteZeroBomb(c.name, c.start, kZeros);
        std::string errors;
        long maxRssKiB = 0;
        EXPECT_EQ(RunMeasured(path, errors, maxRssKiB), 2) << c.name;
        EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
        // Far below the content's size (sanitizer builds included).
        EXPECT_LT(maxRssKiB, 96 * 1024) << c.name;

        const DecodedTrace trace = DecodeTraceFile(path);
        EXPECT_TRUE(trace.records.empty());
        EXPECT_EQ(trace.errors.size(), 1u) << c.name;
    }

    // A chunk longer than a block is no chunk the writer makes either.
    std::vector<uint8_t> content = header;
    // Length bytes ff ff read as 65535, far more than a 16 KiB block.
    const uint8_t longChunk[] = {0xff, 0xff, 0x00, 0x00};
    content.insert(content.end(), longChunk, longChunk + 4);
    // Supplies the full 65535 bytes, so the error must come from the length and not from content
    // that ends early.
    content.resize(content.size() + 0xffff, 4);
    DecodedTrace trace;
    DecodeTraceContent(content, trace);
    ASSERT_EQ(trace.errors.size(), 1u);
    EXPECT_EQ(trace.errors[0], "chunk length no trace file has at content offset 120");
}
