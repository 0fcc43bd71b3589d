#pragma once

// Trace messages of the secure connection and the transports (0x0Dxx), the tunnel
// framing (0x0Exx) and the control protocol (0x0Fxx). The first argument of each is the
// calling thread's id.

#include "Trace.h"

namespace burrowd::traces {

inline constexpr TraceDescriptor kTrustedCertificate =
    TraceLargeMessage(0x0d00, "vss"); // subject, digest
inline constexpr TraceDescriptor kSslInitFailed = TraceLargeMessage(0x0d01, "vs"); // step
inline constexpr TraceDescriptor kSslHandshakeStart = TraceMessage(0x0d02, 3); // client, datagram
inline constexpr TraceDescriptor kSslHandshakeStep = TraceMessage(0x0d03, 3); // result, established
inline constexpr TraceDescriptor kSslHandshakeResult = TraceMessage(0x0d04, 3);  // result, ms
inline constexpr TraceDescriptor kSslHandshakeTimeout = TraceMessage(0x0d05, 2); // ms
inline constexpr TraceDescriptor kSslError = TraceLargeMessage(0x0d06, "vsvs"); // step, error, text
inline constexpr TraceDescriptor kSslErrorQueue =
    TraceLargeMessage(0x0d07, "vsvss"); // text, line, file, data
inline constexpr TraceDescriptor kSslUnexpected = TraceLargeMessage(0x0d08, "vsv"); // step, value
inline constexpr TraceDescriptor kSslPeerClosed = TraceValueMessage(0x0d09);
inline constexpr TraceDescriptor kSslWantWrite = TraceValueMessage(0x0d0a);
inline constexpr TraceDescriptor kSslNoSendCallback = TraceMessage(0x0d0b, 2); // length
inline constexpr TraceDescriptor kSslRetransmit = TraceMessage(0x0d0c, 3); // retransmitted, next ms
inline constexpr TraceDescriptor kSslDiscarded = TraceLargeMessage(0x0d0d, "vsv"); // kind, length
inline constexpr TraceDescriptor kSslVerifyFailed =
    TraceLargeMessage(0x0d0e, "vvs");                                           // result, text
inline constexpr TraceDescriptor kSslStopping = TraceMessage(0x0d0f, 2);        // phase
inline constexpr TraceDescriptor kSslNoItemData = TraceMessage(0x0d10, 2);      // type
inline constexpr TraceDescriptor kSslNoFirstData = TraceMessage(0x0d11, 2);     // ms
inline constexpr TraceDescriptor kSockCreated = TraceMessage(0x0d20, 3);        // socket, udp
inline constexpr TraceDescriptor kSockStart = TraceLargeMessage(0x0d21, "vsv"); // name, socket
inline constexpr TraceDescriptor kSockData = TraceMessage(0x0d22, 3);           // socket, length
inline constexpr TraceDescriptor kSockClosed =
    TraceLargeMessage(0x0d23, "vvvs"); // socket, error, text
inline constexpr TraceDescriptor kSockSendFailed =
    TraceLargeMessage(0x0d24, "vvvs");                                   // socket, length, error
inline constexpr TraceDescriptor kSockTooLong = TraceMessage(0x0d25, 3); // socket, length
inline constexpr TraceDescriptor kSockFirstDataTimeout = TraceMessage(0x0d26, 2); // socket
// The kernel refused a run of datagrams cut by segmentation offload: the transport sends
// each datagram by itself from then on. socket, error.
inline constexpr TraceDescriptor kSockNoSegmentation = TraceMessage(0x0d27, 3);
// WAN transport: event (0 start, 1 send after close, 2 data dropped, 3 destroyed, 4
// closed by tetherkit), value.
inline constexpr TraceDescriptor kWanTransport = TraceMessage(0x0d28, 3);
inline constexpr TraceDescriptor kSslConnectResult =
    TraceLargeMessage(0x0d30, "vsvv"); // name, handshake, verify
inline constexpr TraceDescriptor kSslTransportNoThread = TraceLargeMessage(0x0d32, "vs"); // name
inline constexpr TraceDescriptor kSslNoIdentity = TraceLargeMessage(0x0d33, "vs");        // name

inline constexpr TraceDescriptor kTunnelCreated =
    TraceLargeMessage(0x0e00, "vsv");                                         // name, preference
inline constexpr TraceDescriptor kTunnelUp = TraceLargeMessage(0x0e01, "vs"); // name
inline constexpr TraceDescriptor kTunnelClosed = TraceLargeMessage(0x0e02, "vs"); // name
inline constexpr TraceDescriptor kTunnelFrame = TraceMessage(0x0e03, 3);          // kind, length
inline constexpr TraceDescriptor kTunnelFrameTooLong = TraceMessage(0x0e04, 2);   // length
inline constexpr TraceDescriptor kTunnelFrameTooShort = TraceMessage(0x0e05, 3);  // kind, length
inline constexpr TraceDescriptor kTunnelNoBatch = TraceMessage(0x0e06, 2);        // length
inline constexpr TraceDescriptor kTunnelNoHandler = TraceValueMessage(0x0e07);
inline constexpr TraceDescriptor kTunnelPath = TraceMessage(0x0e08, 3);           // flags, value
inline constexpr TraceDescriptor kTunnelControlIgnored = TraceMessage(0x0e09, 3); // type, length
inline constexpr TraceDescriptor kPingArrived = TraceMessage(0x0e0a, 3); // interval, clients
inline constexpr TraceDescriptor kPingMissed = TraceMessage(0x0e0b, 3);  // misses, interval
inline constexpr TraceDescriptor kPingTimeout = TraceMessage(0x0e0c, 3); // misses, interval
inline constexpr TraceDescriptor kPingStarted = TraceMessage(0x0e0d, 2); // interval

inline constexpr TraceDescriptor kControlSent = TraceLargeMessage(0x0f00, "vss"); // name, message
inline constexpr TraceDescriptor kControlReceived =
    TraceLargeMessage(0x0f01, "vsvv"); // name, type, length
inline constexpr TraceDescriptor kControlPacket =
    TraceLargeMessage(0x0f02, "vsvv"); // name, length, attached
inline constexpr TraceDescriptor kControlDataPort =
    TraceLargeMessage(0x0f03, "vsvv"); // name, port, errno
inline constexpr TraceDescriptor kControlUnexpected =
    TraceLargeMessage(0x0f04, "vsv"); // name, type
inline constexpr TraceDescriptor kControlNoCertificate = TraceLargeMessage(0x0f05, "vs"); // name
inline constexpr TraceDescriptor kControlNotProven =
    TraceLargeMessage(0x0f06, "vsss"); // name, digest, address
inline constexpr TraceDescriptor kControlPathRejected =
    TraceLargeMessage(0x0f07, "vsvv"); // name, flags, kind
inline constexpr TraceDescriptor kControlHandedOver =
    TraceLargeMessage(0x0f08, "vssv"); // name, address, kind
inline constexpr TraceDescriptor kControlClosedEarly = TraceLargeMessage(0x0f09, "vs"); // name
inline constexpr TraceDescriptor kControlShortPayload =
    TraceLargeMessage(0x0f0a, "vsvv"); // name, type, length
// Connections refused while too many wait for their handshake: the first of a burst
// (address, waiting from it, waiting in all), then the burst's count once one is taken.
inline constexpr TraceDescriptor kControlRefused =
    TraceLargeMessage(0x0f0b, "vsvv"); // address, waiting from it, waiting in all
inline constexpr TraceDescriptor kControlRefusedBurst = TraceMessage(0x0f0c, 2); // refused

} // namespace burrowd::traces
