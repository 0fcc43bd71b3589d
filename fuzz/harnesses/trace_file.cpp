// Burrowd's trace files as burrowd-tracedump reads them: the input as a gzip
// file, and as the content inside one.
#include "FuzzHarness.h"
#include "TraceDecoder.h"

VANTOR_FUZZ_HARNESS(trace_file)
{
    size_t records = 0;
    const burrowd::TraceRecordSink count = [&records](burrowd::DecodedTraceRecord &&) {
        ++records;
    };
    burrowd::DecodedTrace compressed;
    burrowd::StreamTraceCompressed(data, size, compressed, count);
    burrowd::DecodedTrace plain;
    burrowd::TraceContentReader reader(plain, count);
    reader.Feed(data, size);
    reader.Finish();
    return 0;
}
