#pragma once

// Trace messages of Burrowd's base services. The first argument of each is the
// calling thread's id.

#include "Trace.h"

namespace burrowd::traces {

inline constexpr TraceDescriptor kGateNegative = TraceMessage(0x0001, 2);        // tid, count
inline constexpr TraceDescriptor kTimerNoQueue = TraceMessage(0x0002, 2);        // tid, due ms
inline constexpr TraceDescriptor kTimerWaitTimedOut = TraceMessage(0x0003, 2);   // tid, left
inline constexpr TraceDescriptor kTimerOwnCallback = TraceValueMessage(0x0004);  // tid
inline constexpr TraceDescriptor kTimerQueueCreated = TraceValueMessage(0x0005); // tid
inline constexpr TraceDescriptor kTimerQueueDeleted = TraceValueMessage(0x0006); // tid
inline constexpr TraceDescriptor kTimerQueueMissing = TraceValueMessage(0x0007); // tid
inline constexpr TraceDescriptor kPoolStarted = TraceMessage(0x0010, 3);       // tid, threads, cpus
inline constexpr TraceDescriptor kThreadStartFailed = TraceMessage(0x0011, 2); // tid, errno
inline constexpr TraceDescriptor kStopRequested = TraceMessage(0x0020, 2);     // tid, signal
inline constexpr TraceDescriptor kCrashHandlerInstalled = TraceValueMessage(0x0030); // tid
inline constexpr TraceDescriptor kCrashDumpWritten =
    TraceLargeMessage(0x0031, "vvvs"); // tid, signal, type, path
inline constexpr TraceDescriptor kCrashDumpFailed =
    TraceLargeMessage(0x0032, "vvs"); // tid, errno, path
inline constexpr TraceDescriptor kCrashDeleteFailed =
    TraceLargeMessage(0x0033, "vvs");                                         // tid, errno, path
inline constexpr TraceDescriptor kReaderReadFailed = TraceMessage(0x0040, 3); // tid, handle, error

} // namespace burrowd::traces
