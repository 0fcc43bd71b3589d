#pragma once

// The local client API: frames of a u16 length (little-endian, counting what follows),
// a u16 type (little-endian) and the payload of that type, packed. Both sides send
// their protocol version first.

#include <cstdint>

namespace burrowd {

constexpr uint32_t kClientProtocolVersion = 8;
// The most a frame that Burrowd sends holds after its length field (type and payload).
constexpr uint32_t kMaxClientMessage = 16400;

enum ClientMessageType : uint16_t
{
    kMsgProtocolVersion = 0,
    kMsgOwnAddress = 1,
    kMsgBrowseStart = 2,
    kMsgBrowseStop = 3,
    kMsgServiceFound = 4,
    kMsgServiceLost = 5,
    kMsgRegisterService = 6,
    kMsgRegisterServiceResult = 7,
    kMsgPeerTransport = 8,
    kMsgRequestPeerIpv4 = 9,
    kMsgPeerIpv4 = 10,
    kMsgReleasePeerIpv4 = 11,
    kMsgSetFriendlyName = 12,
    kMsgSetFriendlyNameResult = 13,
    kMsgGetPeerName = 14,
    kMsgPeerName = 15,
    kMsgGetPeerIpv4Pair = 16,
    kMsgPeerIpv4Pair = 17,
    kMsgUnregisterService = 18,
    kMsgUnregisterServiceResult = 19,
    kMsgDisconnectPeer = 20,
    kMsgDisconnectPeerResult = 21,
    kMsgVpnWatchStart = 22,
    kMsgVpnWatchStartResult = 23,
    kMsgVpnWatchStop = 24,
    kMsgVpnWatchStopResult = 25,
    kMsgGetVpnState = 26,
    kMsgVpnStateResult = 27,
    kMsgVpnStateChanged = 28,
    kMsgGetPacketCounter = 29,
    kMsgPacketCounterResult = 30,
    kMsgConnectionProgress = 31
};

// VPN state: 0 no VPN route, 1 a VPN route, 2 error (also: no tunnel engine).
constexpr uint16_t kVpnStateError = 2;

} // namespace burrowd
