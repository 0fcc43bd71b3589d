/*
 * Fixes the number and argument layout of each trace record that the service code writes. The
 * three makers differ in what a record carries: the thread id alone, a count of numeric arguments,
 * or a format string in which "v" stands for a number and "s" for text. Counts and formats include
 * the leading thread id, so a call and its descriptor have to change together.
 */
#pragma once

// Trace messages of Burrowd's service shell and run sequence (0x02xx). The first
// argument of each is the calling thread's id.

#include "Trace.h"

namespace burrowd::traces {

inline constexpr TraceDescriptor kProcessAction = TraceLargeMessage(0x0200, "vs");    // action
inline constexpr TraceDescriptor kDispatcherFailed = TraceLargeMessage(0x0201, "vs"); // reason
// The count of 3 is the thread id plus the two values named beside it.
inline constexpr TraceDescriptor kTetherkitRegister = TraceMessage(0x0202, 3);  // register, service
// Written when the answer is worked out; later calls write kWorkaroundsCached instead.
inline constexpr TraceDescriptor kWorkaroundsChecked = TraceMessage(0x0203, 2); // enabled
inline constexpr TraceDescriptor kWorkaroundsCached = TraceMessage(0x0204, 2);  // enabled
inline constexpr TraceDescriptor kRunStarted = TraceMessage(0x0205, 3);         // notunnel, debug
inline constexpr TraceDescriptor kRunNoTunnel = TraceValueMessage(0x0206);
inline constexpr TraceDescriptor kStartupAttemptFailed = TraceMessage(0x0207, 3); // step, attempt
inline constexpr TraceDescriptor kStartupStepFailed = TraceMessage(0x0208, 3);    // step, attempts
inline constexpr TraceDescriptor kRunEnded = TraceValueMessage(0x0209);
inline constexpr TraceDescriptor kTunnelInstanceIgnored =
    TraceLargeMessage(0x020a, "vss"); // host, instance
// The four texts are peer, host and both addresses; the last three numbers are port, removed and
// interface.
inline constexpr TraceDescriptor kTunnelEndpoint =
    TraceLargeMessage(0x020b, "vssssvvv"); // peer, host, ipv4, ipv6, port, removed, if
inline constexpr TraceDescriptor kTunnelEndpointIgnored = TraceLargeMessage(0x020c, "vs");
inline constexpr TraceDescriptor kInstallStarted = TraceValueMessage(0x020d);
// A length of 0 means that the program's own path could not be read.
inline constexpr TraceDescriptor kInstallPathTooLong = TraceMessage(0x020e, 2);     // length
// The text is the unit folder, while kRemoveFailed carries the full path of the unit.
inline constexpr TraceDescriptor kInstallFailed = TraceLargeMessage(0x020f, "vvs"); // errno
inline constexpr TraceDescriptor kInstalled = TraceLargeMessage(0x0210, "vs");      // display name
inline constexpr TraceDescriptor kRemoveStarted = TraceValueMessage(0x0211);
inline constexpr TraceDescriptor kRemoveFailed = TraceLargeMessage(0x0212, "vvs"); // errno
inline constexpr TraceDescriptor kStopSent = TraceValueMessage(0x0213);
inline constexpr TraceDescriptor kStopPending = TraceValueMessage(0x0214);
// An empty state means that the unit's state could not be read, for instance because it is no
// longer loaded.
inline constexpr TraceDescriptor kStopEnded = TraceLargeMessage(0x0215, "vs"); // state
inline constexpr TraceDescriptor kRemoved = TraceValueMessage(0x0216);
// Shared by the one-off calls to systemd and the power watch; the errno is positive.
inline constexpr TraceDescriptor kNoSystemBus = TraceMessage(0x0217, 2); // errno
// The error text is empty when there is no D-Bus error name, as without a bus, where the errno is
// ENOTCONN.
inline constexpr TraceDescriptor kServiceManagerCallFailed =
    TraceLargeMessage(0x0218, "vssv"); // method, error, errno
inline constexpr TraceDescriptor kServiceMain = TraceValueMessage(0x0219);
inline constexpr TraceDescriptor kServiceStopping = TraceValueMessage(0x021a);
inline constexpr TraceDescriptor kServiceEnded = TraceMessage(0x021b, 2);        // run result
inline constexpr TraceDescriptor kPowerEvent = TraceLargeMessage(0x021c, "vvs"); // type, name
inline constexpr TraceDescriptor kResumeNoTunnel = TraceValueMessage(0x021d);
// Also written when logind is the sender but the flag cannot be read; a missing sender gives an
// empty text.
inline constexpr TraceDescriptor kPowerSignalIgnored = TraceLargeMessage(0x021e, "vs"); // sender
inline constexpr TraceDescriptor kPowerWatchEnded = TraceMessage(0x021f, 2);            // errno
// The number is a getaddrinfo code, not an errno, and the text is its gai_strerror message.
inline constexpr TraceDescriptor kHostDomainUnread = TraceLargeMessage(0x0220, "vvs");  // error
inline constexpr TraceDescriptor kOutsideCorporateDomain = TraceLargeMessage(0x0221, "vs");
// Covers a failed read and a value of the wrong length; a size other than 4 points to the latter.
inline constexpr TraceDescriptor kWorkaroundsValueUnread =
    TraceLargeMessage(0x0222, "vvv"); // error, size
inline constexpr TraceDescriptor kResumeDisconnect = TraceValueMessage(0x0223);
inline constexpr TraceDescriptor kRunLockHeld = TraceLargeMessage(0x0224, "vvs");     // errno, path
inline constexpr TraceDescriptor kStaleFileCleared = TraceLargeMessage(0x0225, "vs"); // path

} // namespace burrowd::traces
