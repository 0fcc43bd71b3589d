/*
 * Decodes trace files into one list of records and narrows it down to one message or one record's
 * arguments. ReadTrace goes to the files anew at each call, so a later call can see more.
 */
#include "burrowd/ProcessSupport.h"

#include "burrowd/TestSupport.h"

namespace burrowd::test {

std::vector<DecodedTraceRecord> ReadTrace(const std::string &programData)
{
    const std::string folder = programData + "/Zelwerk/Tunnel Manager";
    std::vector<DecodedTraceRecord> records;
    for (const std::string &file : ListFiles(folder, "zeltun-")) {
        const DecodedTrace trace = DecodeTraceFile(folder + "/" + file);
        // Keeps each file's record order; the files follow one another as ListFiles returns them.
        records.insert(records.end(), trace.records.begin(), trace.records.end());
    }
    return records;
}

std::vector<DecodedTraceRecord> RecordsOf(const std::vector<DecodedTraceRecord> &records,
                                          const TraceDescriptor &descriptor)
{
    std::vector<DecodedTraceRecord> found;
    // Matches on the message id alone; no match gives an empty list.
    for (const DecodedTraceRecord &record : records)
        if (record.messageId == descriptor.MessageId())
            found.push_back(record);
    return found;
}

std::vector<std::string> LongArguments(const DecodedTraceRecord &record, const char *kinds)
{
    std::vector<std::string> arguments;
    SplitLargePayload(record.payload, kinds, arguments);
    return arguments;
}

} // namespace burrowd::test
