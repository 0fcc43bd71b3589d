#pragma once

// Trace messages of the socket toolkit. They keep the numbers of the local client API's
// range (0x05xx), where the toolkit began. The first argument of each is the calling
// thread's id.

#include "Trace.h"

namespace burrowd::traces {

inline constexpr TraceDescriptor kSocketSendFailed = TraceMessage(0x0500, 3);   // handle, errno
inline constexpr TraceDescriptor kSocketSetDuplicate = TraceMessage(0x0501, 2); // handle
inline constexpr TraceDescriptor kSocketSetFull = TraceMessage(0x0502, 2);      // handle
inline constexpr TraceDescriptor kSocketSetMissing = TraceMessage(0x0503, 2);   // handle
inline constexpr TraceDescriptor kWakeupPairFailed = TraceLargeMessage(0x0504, "vvs");
inline constexpr TraceDescriptor kListenerFailed = TraceLargeMessage(0x0505, "vvs"); // errno
inline constexpr TraceDescriptor kSocketQueueOverflow = TraceMessage(0x050f, 3); // handle, bytes

} // namespace burrowd::traces
