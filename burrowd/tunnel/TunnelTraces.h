#pragma once

// Trace messages of the tunnel engine. The first argument of each is the calling
// thread's id.

#include "Trace.h"

namespace burrowd::traces {

inline constexpr TraceDescriptor kTetherkitLoadFailed =
    TraceLargeMessage(0x0100, "vs"); // tid, reason
inline constexpr TraceDescriptor kTetherkitEntryMissing =
    TraceLargeMessage(0x0101, "vs");                                             // tid, name
inline constexpr TraceDescriptor kTunnelEngineMissing = TraceMessage(0x0102, 2); // tid, debug

} // namespace burrowd::traces
