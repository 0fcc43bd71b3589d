#pragma once

// Child processes and the phone's namespace for Burrowd's tests, by their short
// names; and Burrowd's trace file read back.

#include "TraceDecoder.h"
#include "TraceFormat.h"
#include "base/ChildProcess.h"
#include "base/Netns.h"

#include <string>
#include <vector>

namespace burrowd::test {

using testsupport::ChildProcess;
using testsupport::Command;
using testsupport::kPrivateSystemBusConfig;
using testsupport::PhoneNamespace;

// The records of every trace file in Burrowd's data folder under programData.
std::vector<DecodedTraceRecord> ReadTrace(const std::string &programData);
// Records of one message.
std::vector<DecodedTraceRecord> RecordsOf(const std::vector<DecodedTraceRecord> &records,
                                          const TraceDescriptor &descriptor);
// The arguments of a long record as text, by the descriptor's kinds.
std::vector<std::string> LongArguments(const DecodedTraceRecord &record, const char *kinds);

} // namespace burrowd::test
