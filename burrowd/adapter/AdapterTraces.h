#pragma once

// Trace messages of the virtual adapter and the debug packet interface (0x0Axx). The
// first argument of each is the calling thread's id.

#include "Trace.h"

namespace burrowd::traces {

inline constexpr TraceDescriptor kTapTaken = TraceLargeMessage(0x0a00, "vs"); // name
inline constexpr TraceDescriptor kTapOpenFailed =
    TraceLargeMessage(0x0a01, "vvvs"); // step (1 open, 2 create, 3 MAC, 4 up), errno
inline constexpr TraceDescriptor kTapOpened =
    TraceLargeMessage(0x0a02, "vsvvv"); // name, index, MAC bytes 0 and 5
inline constexpr TraceDescriptor kTapReopening = TraceLargeMessage(0x0a03, "vs");   // name
inline constexpr TraceDescriptor kTapPollFailed = TraceMessage(0x0a04, 2);          // errno
inline constexpr TraceDescriptor kTapReadFailed = TraceLargeMessage(0x0a05, "vvs"); // errno
inline constexpr TraceDescriptor kTapWriteFailed = TraceMessage(0x0a06, 3);         // frames, errno
inline constexpr TraceDescriptor kTapMtu =
    TraceMessage(0x0a07, 4); // smallest link MTU (0: none), MTU set, errno of setting it

inline constexpr TraceDescriptor kDebugListenFailed = TraceMessage(0x0a10, 3);  // errno, port
inline constexpr TraceDescriptor kDebugListening = TraceMessage(0x0a11, 2);     // port
inline constexpr TraceDescriptor kDebugAcceptFailed = TraceMessage(0x0a12, 2);  // errno
inline constexpr TraceDescriptor kDebugSocketGiven = TraceMessage(0x0a13, 2);   // socket
inline constexpr TraceDescriptor kDebugSocketEnded = TraceMessage(0x0a14, 2);   // socket
inline constexpr TraceDescriptor kDebugPeerGone = TraceMessage(0x0a15, 2);      // attempt
inline constexpr TraceDescriptor kDebugSendFailed = TraceMessage(0x0a16, 2);    // errno
inline constexpr TraceDescriptor kDebugBadMessage = TraceMessage(0x0a17, 3);    // type, length
inline constexpr TraceDescriptor kDebugHelloReceived = TraceMessage(0x0a18, 3); // MAC 0 and 5
inline constexpr TraceDescriptor kDebugCertificate = TraceMessage(0x0a19, 2);   // length
inline constexpr TraceDescriptor kDebugBadEndpoint = TraceMessage(0x0a1a, 3);   // family, size

} // namespace burrowd::traces
