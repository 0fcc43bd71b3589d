#pragma once

// Trace messages of the local client API: sockets and the server (0x05xx), the client
// sessions (0x06xx). The first argument of each is the calling thread's id.

#include "Trace.h"

namespace burrowd::traces {

inline constexpr TraceDescriptor kRendezvousFailed =
    TraceLargeMessage(0x0506, "vvvs"); // step, errno, folder
inline constexpr TraceDescriptor kListenerPublished = TraceMessage(0x0507, 3); // handle, port
inline constexpr TraceDescriptor kServeNoListener = TraceValueMessage(0x0508);
inline constexpr TraceDescriptor kAcceptFailed = TraceLargeMessage(0x0509, "vvs");
inline constexpr TraceDescriptor kClientNotServed = TraceMessage(0x050a, 2); // handle
inline constexpr TraceDescriptor kClientLoopPollFailed = TraceLargeMessage(0x050b, "vvs");
inline constexpr TraceDescriptor kListenerLost = TraceMessage(0x050c, 2);   // handle
inline constexpr TraceDescriptor kClientLoopEnds = TraceMessage(0x050d, 2); // new listener
inline constexpr TraceDescriptor kClientLoopEmpty = TraceValueMessage(0x050e);
inline constexpr TraceDescriptor kClientDropped = TraceMessage(0x0510, 2); // handle
// Connections refused over the caps: the first of a burst (uid, the user's clients, all
// clients), then the burst's count once a connection is taken again.
inline constexpr TraceDescriptor kClientRefused = TraceMessage(0x0511, 4);
inline constexpr TraceDescriptor kClientRefusedBurst = TraceMessage(0x0512, 2); // refused
inline constexpr TraceDescriptor kClientFrameTimeout = TraceMessage(0x0513, 3); // handle, bytes

inline constexpr TraceDescriptor kClientConnected = TraceMessage(0x0600, 2);   // handle
inline constexpr TraceDescriptor kClientClosed = TraceMessage(0x0601, 2);      // handle
inline constexpr TraceDescriptor kClientError = TraceMessage(0x0602, 3);       // handle, code
inline constexpr TraceDescriptor kClientUnknownType = TraceMessage(0x0603, 3); // handle, type
inline constexpr TraceDescriptor kClientVersion =
    TraceMessage(0x0604, 4); // handle, version, present
inline constexpr TraceDescriptor kClientBrowse =
    TraceLargeMessage(0x0605, "vvvss"); // handle, start, type, subtype
inline constexpr TraceDescriptor kClientRegister =
    TraceLargeMessage(0x0606, "vvsssvv"); // handle, instance, service, protocol, port, passthrough
inline constexpr TraceDescriptor kClientFriendlyName = TraceLargeMessage(0x0607, "vvs");
inline constexpr TraceDescriptor kGuidRefused = TraceMessage(0x0608, 3); // handle, result
inline constexpr TraceDescriptor kRegistrationClientGone = TraceLargeMessage(0x0609, "vs");
inline constexpr TraceDescriptor kRegistrationGuid = TraceLargeMessage(0x060a, "vs");
inline constexpr TraceDescriptor kRegistrationNamed =
    TraceLargeMessage(0x060b, "vssssv"); // instance, type, service, protocol, port
inline constexpr TraceDescriptor kRegistrationNoGuid = TraceLargeMessage(0x060c, "vss");
inline constexpr TraceDescriptor kTxtLineTooLong = TraceLargeMessage(0x060d, "vs"); // service
inline constexpr TraceDescriptor kClientPeerIpv4 =
    TraceLargeMessage(0x060e, "vvvs"); // handle, request, peer
inline constexpr TraceDescriptor kClientUnregister =
    TraceLargeMessage(0x060f, "vvsv"); // handle, service, result
inline constexpr TraceDescriptor kClientDisconnectPeer = TraceLargeMessage(0x0610, "vvs");
inline constexpr TraceDescriptor kClientVpnWatch = TraceMessage(0x0611, 3);      // handle, start
inline constexpr TraceDescriptor kClientVpnState = TraceMessage(0x0612, 3);      // handle, state
inline constexpr TraceDescriptor kClientPacketCounter = TraceMessage(0x0613, 3); // handle, count
inline constexpr TraceDescriptor kClientService =
    TraceLargeMessage(0x0614, "vvssvsssvsvv"); // handle, host, ipv6, ipv4, instance, type, subtype,
                                               // port, protocol, removed, if
inline constexpr TraceDescriptor kClientServiceNoPeer = TraceLargeMessage(0x0615, "vvs");
inline constexpr TraceDescriptor kClientServiceTooLong = TraceLargeMessage(0x0616, "vvs");
inline constexpr TraceDescriptor kClientPushIpv4 =
    TraceLargeMessage(0x0617, "vvsvv"); // handle, peer, ipv4, flag
inline constexpr TraceDescriptor kClientPushTransport =
    TraceLargeMessage(0x0618, "vvsvvv"); // handle, peer, state, byte 1, byte 2
inline constexpr TraceDescriptor kClientPushVpnState = TraceMessage(0x0619, 3); // handle, state
inline constexpr TraceDescriptor kClientPushProgress = TraceLargeMessage(0x061a, "vvs");
inline constexpr TraceDescriptor kClientPushProgressValues = TraceMessage(0x061b, 5);
inline constexpr TraceDescriptor kTetherkitNote = TraceValueMessage(0x061c);
inline constexpr TraceDescriptor kTetherkitPeerService =
    TraceLargeMessage(0x061d, "vsss"); // peer, name, "ADD" or "REM"
inline constexpr TraceDescriptor kClientPeerNotTrusted =
    TraceLargeMessage(0x061e, "vvvs"); // handle, message, peer
// A friendly name refused: handle, the offset of the first byte at fault, length.
inline constexpr TraceDescriptor kFriendlyNameRefused = TraceMessage(0x061f, 4);

} // namespace burrowd::traces
