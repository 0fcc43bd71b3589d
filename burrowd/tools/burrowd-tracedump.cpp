// Prints a Burrowd trace file record by record:
//   burrowd-tracedump FILE.bugz
// One line per record: milliseconds since the file was opened, the message id, the
// record form and its arguments (long payloads as escaped text). Damage (a truncated or
// corrupted file) is reported on standard error; the exit code is 0 for a clean file,
// 2 when something could not be read, 1 for a bad command line.

#include "TraceDecoder.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace {

std::string Escaped(const std::vector<uint8_t> &bytes)
{
    std::string text;
    for (uint8_t byte : bytes) {
        if (byte == 0) {
            text += "\\0";
        } else if (byte == '\\') {
            text += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7f) {
            text += static_cast<char>(byte);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            text += escape;
        }
    }
    return text;
}

void PrintOpened(const burrowd::DecodedTrace &trace)
{
    const time_t opened = static_cast<time_t>(trace.openedAt);
    char when[64] = "?";
    struct tm utc;
    if (gmtime_r(&opened, &utc))
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
    std::printf("# trace file opened %s\n", when);
}

void PrintRecord(const burrowd::DecodedTraceRecord &record)
{
    std::printf("+%u ms 0x%06x", record.timeMs, record.messageId);
    switch (record.form) {
    case burrowd::DecodedTraceRecord::Value:
        std::printf(" value");
        break;
    case burrowd::DecodedTraceRecord::Compact:
        std::printf(" compact");
        break;
    case burrowd::DecodedTraceRecord::Long:
        std::printf(" long \"%s\"", Escaped(record.payload).c_str());
        break;
    }
    for (uint32_t value : record.values)
        std::printf(" %u", value);
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s TRACE-FILE\n", argv[0]);
        return 1;
    }
    // Records are printed as they are read: a file of any size takes no more
    // memory than one chunk.
    burrowd::DecodedTrace trace;
    size_t count = 0;
    burrowd::StreamTraceFile(argv[1], trace, [&](burrowd::DecodedTraceRecord &&record) {
        if (count++ == 0)
            PrintOpened(trace);
        PrintRecord(record);
    });
    if (trace.headerOk) {
        if (count == 0)
            PrintOpened(trace);
        std::printf("# %zu records\n", count);
    }
    for (const std::string &error : trace.errors)
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
    return trace.errors.empty() ? 0 : 2;
}
