/*
 * Gives the tunnel code's trace messages their fixed numbers and argument shapes, so that a call
 * site names a constant and supplies the values. TraceValueMessage stands for the thread id alone,
 * TraceMessage for a count of numbers, and TraceLargeMessage for a string with one letter per
 * argument, v for a number and s for a text. The USB listener writes these three with
 * TraceWriteValue, TraceWrite and TraceWriteLarge. What a call passes must agree with the
 * descriptor in number, order and kind. An id's high byte marks the area and its low byte the
 * message within it.
 */
#pragma once

// Trace messages of the tunnel engine: tetherkit (0x01xx), the multiplexer (0x0Bxx)
// and the engine's start, listeners and callbacks (0x0Cxx). The first argument of each
// is the calling thread's id.

#include "Trace.h"

namespace burrowd::traces {

// Being inline constexpr, each descriptor is one object for the whole program however many source
// files include the header. The shape "vs" takes two arguments: the thread id as a number, then
// one text.
inline constexpr TraceDescriptor kTetherkitLoadFailed =
    TraceLargeMessage(0x0100, "vs"); // tid, reason
inline constexpr TraceDescriptor kTetherkitEntryMissing =
    TraceLargeMessage(0x0101, "vs"); // tid, name

// Endpoints: peer, endpoint text, source (and the count of sources or removals).
inline constexpr TraceDescriptor kEndpointAdded = TraceLargeMessage(0x0b00, "vssv");
// Five arguments: thread id, peer text, endpoint text, the source and then the count. The two
// closing numbers have the same kind, so swapping them at a call would still fit the shape and
// only the trace would be wrong.
inline constexpr TraceDescriptor kEndpointSourceAdded = TraceLargeMessage(0x0b01, "vssvv");
inline constexpr TraceDescriptor kEndpointSourceMismatch = TraceLargeMessage(0x0b02, "vssvv");
// Unlike its neighbours this one carries no source: "vss" ends with the endpoint text.
inline constexpr TraceDescriptor kEndpointRemoved = TraceLargeMessage(0x0b03, "vss");
inline constexpr TraceDescriptor kEndpointUnknown = TraceLargeMessage(0x0b04, "vssv");
inline constexpr TraceDescriptor kEndpointIgnored = TraceLargeMessage(0x0b05, "vss");
inline constexpr TraceDescriptor kPeerCreated = TraceLargeMessage(0x0b06, "vsv"); // peer, count
// Same shape as kPeerCreated. The table is bounded by TunnelMux::kMaxPeers, 4096 entries, and
// entries are only ever appended, so closing a peer's instances frees no place in it.
inline constexpr TraceDescriptor kPeerTableFull = TraceLargeMessage(0x0b07, "vsv");
inline constexpr TraceDescriptor kIncomingInstance = TraceLargeMessage(0x0b08, "vs");
inline constexpr TraceDescriptor kWanNoInstance = TraceLargeMessage(0x0b09, "vs");
inline constexpr TraceDescriptor kWanAccepted = TraceLargeMessage(0x0b0a, "vs");
inline constexpr TraceDescriptor kWanUntrusted = TraceLargeMessage(0x0b0b, "vsv"); // peer, user
// Carries the thread id and nothing else, so the message by itself does not tell which peer or
// channel it was about.
inline constexpr TraceDescriptor kWanClosedUntrusted = TraceValueMessage(0x0b0c);
inline constexpr TraceDescriptor kControlUntrusted = TraceLargeMessage(0x0b0d, "vs");
inline constexpr TraceDescriptor kUntrustPeer = TraceLargeMessage(0x0b0e, "vs");
inline constexpr TraceDescriptor kDisconnectPeer = TraceLargeMessage(0x0b0f, "vsv"); // peer, known
inline constexpr TraceDescriptor kDisconnectAll = TraceMessage(0x0b10, 2);           // peers
// Packet routing.
inline constexpr TraceDescriptor kFrameTooShort = TraceMessage(0x0b20, 2); // length
// The count given to TraceMessage includes the thread id: length and version make two, the id
// makes three. Adding a value to a call means raising this number too.
inline constexpr TraceDescriptor kIpv6Dropped = TraceMessage(0x0b21, 3);   // length, version
inline constexpr TraceDescriptor kIpv6Foreign = TraceLargeMessage(0x0b22, "vs");
inline constexpr TraceDescriptor kIpv6LocalOnly = TraceMessage(0x0b23, 2); // length
inline constexpr TraceDescriptor kIpv6NoInstance = TraceLargeMessage(0x0b24, "vs");
inline constexpr TraceDescriptor kIcmpv6Seen = TraceMessage(0x0b25, 3); // type, length
inline constexpr TraceDescriptor kSolicitationIgnored = TraceLargeMessage(0x0b26, "vs");
inline constexpr TraceDescriptor kSolicitationAnswered = TraceLargeMessage(0x0b27, "vs");
// The flags come before the target here, so the text is the third argument and not the second as
// in the two solicitation messages above.
inline constexpr TraceDescriptor kAdvertisementSeen =
    TraceLargeMessage(0x0b28, "vvsv");                                    // flags, target, length
inline constexpr TraceDescriptor kPacketNotTcp = TraceMessage(0x0b29, 2); // transport
inline constexpr TraceDescriptor kPacketNoUser = TraceLargeMessage(0x0b2a, "vs");
inline constexpr TraceDescriptor kPacketUntrusted = TraceLargeMessage(0x0b2b, "vsv");
// Peer and digest both travel as texts and the user as a number, after the thread id: "v", "s",
// "s", "v".
inline constexpr TraceDescriptor kPeerForPacket =
    TraceLargeMessage(0x0b2c, "vssv"); // peer, digest, user
inline constexpr TraceDescriptor kIpv4Multicast = TraceLargeMessage(0x0b2d, "vs");
inline constexpr TraceDescriptor kIpv4Broadcast = TraceValueMessage(0x0b2e);
// Has one text more than kIpv6NoInstance, its IPv6 counterpart, so the two descriptors cannot be
// exchanged at a call.
inline constexpr TraceDescriptor kIpv4NoInstance = TraceLargeMessage(0x0b2f, "vss");
inline constexpr TraceDescriptor kArpTooShort = TraceMessage(0x0b30, 2);
// The operation is a number and precedes the target's text, while kArpAnswered has no operation
// and goes straight from the thread id to its text.
inline constexpr TraceDescriptor kArpIgnored = TraceLargeMessage(0x0b31, "vvs"); // op, target
inline constexpr TraceDescriptor kArpAnswered = TraceLargeMessage(0x0b32, "vs");
inline constexpr TraceDescriptor kNoMacForAnswer = TraceValueMessage(0x0b33);
// Stand-ins of the per-user trust and the device instances.
inline constexpr TraceDescriptor kTrustNotKept = TraceMessage(0x0b40, 3); // trust, user
inline constexpr TraceDescriptor kNoDeviceInstance = TraceLargeMessage(0x0b41, "vs");

// Two flags and the thread id give the count of three.
inline constexpr TraceDescriptor kTunnelStarting = TraceMessage(0x0c00, 3);    // debug, random ok
inline constexpr TraceDescriptor kTetherkitNotReady = TraceMessage(0x0c01, 2); // result
inline constexpr TraceDescriptor kNoSelfCertificate = TraceValueMessage(0x0c02);
inline constexpr TraceDescriptor kSelfCertificate = TraceLargeMessage(0x0c03, "vvs"); // digest
inline constexpr TraceDescriptor kFixedAddress = TraceValueMessage(0x0c04);
inline constexpr TraceDescriptor kOwnTunnelAddress = TraceLargeMessage(0x0c05, "vs");
inline constexpr TraceDescriptor kDebugInterfaceStarting = TraceValueMessage(0x0c06);
inline constexpr TraceDescriptor kNoPacketInterface = TraceValueMessage(0x0c07);
inline constexpr TraceDescriptor kConfigureTunnelAdapter = TraceLargeMessage(0x0c08, "vs");
inline constexpr TraceDescriptor kTunnelAdapterIndex = TraceMessage(0x0c09, 2); // index
inline constexpr TraceDescriptor kListenerPair = TraceMessage(0x0c0a, 3);       // port, IPv6 opened
inline constexpr TraceDescriptor kNoIpv6Listener = TraceValueMessage(0x0c0b);
inline constexpr TraceDescriptor kNoTunnelListener = TraceValueMessage(0x0c0c);
inline constexpr TraceDescriptor kTunnelListening = TraceMessage(0x0c0d, 3); // port, IPv6
// Listener and errno follow the thread id as numbers, and a text closes the message. kAcceptEnded
// has the same two numbers but no text, hence the plain TraceMessage with a count of three.
inline constexpr TraceDescriptor kTunnelAcceptFailed =
    TraceLargeMessage(0x0c0e, "vvvs");                                   // listener, errno
inline constexpr TraceDescriptor kAcceptEnded = TraceMessage(0x0c0f, 3); // listener, errno
inline constexpr TraceDescriptor kTunnelAccepted = TraceLargeMessage(0x0c10, "vvs"); // family
inline constexpr TraceDescriptor kNoControlProtocol = TraceMessage(0x0c11, 2);       // socket
// The ids jump from 0x0c11 to 0x0c14 at this point. Order in the list has no effect, since each
// descriptor names its own id.
inline constexpr TraceDescriptor kWanThrottleReset = TraceLargeMessage(0x0c14, "vs");
inline constexpr TraceDescriptor kNoDeviceIdentity = TraceValueMessage(0x0c15);

// Per-user contexts and trusted certificates (0x10xx).
inline constexpr TraceDescriptor kSocketDiagFailed =
    TraceLargeMessage(0x1000, "vsvvs"); // ends, error
inline constexpr TraceDescriptor kConnectionUser =
    TraceLargeMessage(0x1001, "vsvs"); // ends, uid, tag
// The failed switch tells the uid, the errno and a text; the failed restore below has only the
// errno to go with the thread id.
inline constexpr TraceDescriptor kUidSwitchFailed = TraceLargeMessage(0x1002, "vvvs"); // uid, errno
inline constexpr TraceDescriptor kUidRestoreFailed = TraceMessage(0x1003, 2);          // errno
inline constexpr TraceDescriptor kUserContextMade = TraceLargeMessage(0x1004, "vvs");  // uid, tag
inline constexpr TraceDescriptor kNoUserContext = TraceMessage(0x1005, 2);             // uid
inline constexpr TraceDescriptor kUserName = TraceLargeMessage(0x1006, "vs");          // tag
inline constexpr TraceDescriptor kTrustAdded = TraceLargeMessage(0x1007, "vss"); // digest, tag
// The closing number is the outcome, so a single message serves both the stored and the failed
// case. kCertificateDropped ends in the same way.
inline constexpr TraceDescriptor kCertificateStored =
    TraceLargeMessage(0x1008, "vsv");                                              // digest, ok
inline constexpr TraceDescriptor kTrustRemoved = TraceLargeMessage(0x1009, "vss"); // digest, tag
inline constexpr TraceDescriptor kCertificateDropped =
    TraceLargeMessage(0x100a, "vsv"); // digest, was
// The user is a number here, whereas kUntrustNothing names the user by the tag's text: "vsv"
// against "vss".
inline constexpr TraceDescriptor kUntrustUnknownUser =
    TraceLargeMessage(0x100b, "vsv");                                                // digest, user
inline constexpr TraceDescriptor kUntrustNothing = TraceLargeMessage(0x100c, "vss"); // digest, tag
// Four numbers counting the thread id: socket, replaced and user follow it in that order.
inline constexpr TraceDescriptor kSocketAttached =
    TraceMessage(0x100d, 4); // socket, replaced, user
inline constexpr TraceDescriptor kSocketAddressFailed = TraceLargeMessage(0x100e, "vvs"); // socket

// Device instances (0x11xx): the instance's name first.
inline constexpr TraceDescriptor kDeviceCreated = TraceLargeMessage(0x1100, "vssvv");
// With the shape "vs" the instance's name is all that links this message to others about the same
// instance.
inline constexpr TraceDescriptor kDeviceDeleted = TraceLargeMessage(0x1101, "vs");
inline constexpr TraceDescriptor kDevicePacketDropped = TraceLargeMessage(0x1102, "vs");
inline constexpr TraceDescriptor kDeviceQueueFull = TraceLargeMessage(0x1103, "vs");
inline constexpr TraceDescriptor kDeviceAttemptRunning = TraceLargeMessage(0x1104, "vs");
inline constexpr TraceDescriptor kDeviceNoEndpoints = TraceLargeMessage(0x1105, "vs");
inline constexpr TraceDescriptor kDeviceConnecting = TraceLargeMessage(0x1106, "vsv");
inline constexpr TraceDescriptor kDeviceWanDropped = TraceLargeMessage(0x1107, "vs");
inline constexpr TraceDescriptor kDeviceAttemptOver = TraceLargeMessage(0x1108, "vs");
// The reason is sent as a number, so its meaning has to be looked up where the message is written.
inline constexpr TraceDescriptor kDeviceWanSkipped = TraceLargeMessage(0x1109, "vsv"); // why
inline constexpr TraceDescriptor kDeviceWanRequested = TraceLargeMessage(0x110a, "vsv");
inline constexpr TraceDescriptor kDeviceWanCompleted = TraceLargeMessage(0x110b, "vsv");
inline constexpr TraceDescriptor kDeviceLateEndpoint = TraceLargeMessage(0x110c, "vss");
inline constexpr TraceDescriptor kDeviceWanRefused = TraceLargeMessage(0x110d, "vs");
inline constexpr TraceDescriptor kDeviceWanCrossed = TraceLargeMessage(0x110e, "vsv");
inline constexpr TraceDescriptor kDeviceWanSecondary = TraceLargeMessage(0x110f, "vs");
inline constexpr TraceDescriptor kDeviceWanTunnel = TraceLargeMessage(0x1110, "vss");
inline constexpr TraceDescriptor kDeviceTakeOver = TraceLargeMessage(0x1111, "vs");
inline constexpr TraceDescriptor kDeviceMessageIgnored = TraceLargeMessage(0x1112, "vsv");
inline constexpr TraceDescriptor kDeviceAddressRefused = TraceLargeMessage(0x1113, "vssv");
inline constexpr TraceDescriptor kDeviceIpv4Released = TraceLargeMessage(0x1114, "vsv");
inline constexpr TraceDescriptor kDeviceRejected = TraceLargeMessage(0x1115, "vs");
// Gives the errno as a bare number, while kAttemptConnectFailed adds a text to it.
inline constexpr TraceDescriptor kDeviceNoDataPath = TraceLargeMessage(0x1116, "vsv"); // errno
inline constexpr TraceDescriptor kDeviceControlClosed = TraceLargeMessage(0x1117, "vsv");
inline constexpr TraceDescriptor kDeviceTunnelUp = TraceLargeMessage(0x1118, "vss");
inline constexpr TraceDescriptor kDeviceWanSecondaryClosed = TraceLargeMessage(0x1119, "vs");
inline constexpr TraceDescriptor kDeviceTunnelClosed = TraceLargeMessage(0x111a, "vss");
inline constexpr TraceDescriptor kDeviceTunnelWithoutRecord = TraceLargeMessage(0x111b, "vss");
// Numbers and texts alternate here, "vsvs", but kDevicePathDecision next to it puts both texts
// before its number.
inline constexpr TraceDescriptor kDevicePathFlags = TraceLargeMessage(0x111c, "vsvs");
inline constexpr TraceDescriptor kDevicePathDecision = TraceLargeMessage(0x111d, "vssv");
inline constexpr TraceDescriptor kDeviceCloseTo = TraceLargeMessage(0x111e, "vsv");
inline constexpr TraceDescriptor kDeviceClosing = TraceLargeMessage(0x111f, "vs");
inline constexpr TraceDescriptor kDeviceNoAssignment = TraceLargeMessage(0x1120, "vsv");
inline constexpr TraceDescriptor kDeviceAssignmentResult = TraceLargeMessage(0x1121, "vsv");
inline constexpr TraceDescriptor kDeviceAssignmentNotStarted = TraceLargeMessage(0x1122, "vsv");
inline constexpr TraceDescriptor kDeviceLateSocket = TraceLargeMessage(0x1123, "vs");

// Connection attempts (0x12xx).
inline constexpr TraceDescriptor kAttemptEndpoint = TraceLargeMessage(0x1200, "vss");
// The endpoint's text comes first, then the errno, then a text: four arguments with the thread id.
inline constexpr TraceDescriptor kAttemptConnectFailed =
    TraceLargeMessage(0x1201, "vsvs"); // endpoint, errno, text
inline constexpr TraceDescriptor kAttemptConnecting = TraceLargeMessage(0x1202, "vsv");
// No endpoint is carried, so the socket number is what ties this message to kAttemptConnected,
// which has only that number as well.
inline constexpr TraceDescriptor kAttemptSocketFailed =
    TraceLargeMessage(0x1203, "vvvs");                                        // socket, error, text
inline constexpr TraceDescriptor kAttemptConnected = TraceMessage(0x1204, 2); // socket
inline constexpr TraceDescriptor kAttemptFinished = TraceLargeMessage(0x1205, "vsv");
inline constexpr TraceDescriptor kAttemptPollFailed = TraceMessage(0x1206, 3); // errno, sockets

// The USB device listener (0x14xx).
inline constexpr TraceDescriptor kUsbListenerStarting = TraceValueMessage(0x1400);
// Written inside the library's callback, so its thread id is that of the library's thread. The
// messages of the scan that follows carry a worker's id.
inline constexpr TraceDescriptor kUsbDeviceEvent = TraceValueMessage(0x1401);
// The text is the property's name, not its value. It is written when a value cannot be read, when
// P2PAddress is no IPv6 address, and when P2PPort exceeds 65535.
inline constexpr TraceDescriptor kUsbPropertyUnreadable = TraceLargeMessage(0x1402, "vs");
inline constexpr TraceDescriptor kUsbNoDeviceList = TraceValueMessage(0x1403);
// Written when one device list holds the same pin again; the record met first is the one that
// stays.
inline constexpr TraceDescriptor kUsbPinTwice = TraceMessage(0x1404, 2); // pin
// One message serves both directions: the first text is "ADD" or "REM", and the port closes it as
// a number in host order.
inline constexpr TraceDescriptor kUsbEndpoint =
    TraceLargeMessage(0x1405, "vsssv"); // ADD/REM, tunnel address, IPv4, port
// The pin is the second number, ahead of the two address texts. A phone gets this message when it
// appears without a usable endpoint, and when it goes without an IPv4 address.
inline constexpr TraceDescriptor kUsbPhoneWithoutEndpoint = TraceLargeMessage(0x1406, "vvss");
// The text is the phone's IPv4 address, not its tunnel address.
inline constexpr TraceDescriptor kUsbPhoneGone = TraceLargeMessage(0x1407, "vs");

// The WAN throttle (0x13xx): peer (and interval, whether no credit is left).
inline constexpr TraceDescriptor kWanThrottleDenied = TraceLargeMessage(0x1300, "vsv");
// Has one number more than the denied message, "vsvv" against "vsv", for the interval and the
// credit flag.
inline constexpr TraceDescriptor kWanThrottleAllowed = TraceLargeMessage(0x1301, "vsvv");
inline constexpr TraceDescriptor kWanThrottleLonger = TraceLargeMessage(0x1302, "vsv");
inline constexpr TraceDescriptor kWanThrottleDropped = TraceLargeMessage(0x1303, "vs");
inline constexpr TraceDescriptor kWanThrottleLeaked = TraceLargeMessage(0x1304, "vs");
inline constexpr TraceDescriptor kWanThrottleNoReset = TraceLargeMessage(0x1305, "vs");
inline constexpr TraceDescriptor kWanThrottleResetDone = TraceLargeMessage(0x1306, "vs");

} // namespace burrowd::traces
