#pragma once

// What the tunnel multiplexer asks of the rest of the engine: the per-user trust in
// peer certificates (which user an outgoing packet comes from, which trusted
// certificate vouches for a peer's address) and the device instances that carry a
// peer's traffic over its tunnels. The multiplexer only holds these interfaces; the
// engine plugs in its implementations, tests their stand-ins.

#include "PacketBatch.h"
#include "TunnelAddress.h"

#include <tetherkit/tetherkit.h>

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace burrowd {

class MuxPeer;
class TunnelProtocol; // a control connection whose peer proved its address

// One trusted peer certificate of one user.
struct TrustEntry
{
    TkCertificate certificate = 0;
    CertificateDigest digest{};
};

class PeerTrust
{
public:
    virtual ~PeerTrust() = default;
    // The tetherkit context of the user whose process owns the TCP connection of an
    // outgoing IPv6 packet (ipv6: the packet from its IPv6 header, length bytes;
    // tcpOffset: where its TCP header starts); 0 when none.
    virtual TkUserContext UserOfPacket(const uint8_t *ipv6, size_t length, size_t tcpOffset) = 0;
    // The user's first trusted certificate whose digest the peer's address matches.
    virtual const TrustEntry *FindUserTrust(TkUserContext user, const Ipv6Address &peer) = 0;
    // The same over every user, in ascending order of their contexts.
    virtual const TrustEntry *FindTrustForPeer(const Ipv6Address &peer) = 0;
    // tetherkit's callback entries 3 and 4.
    virtual void TrustPeerCertificate(TkCertificate certificate, const uint8_t digest[20],
                                      TkUserContext user) = 0;
    virtual void UntrustPeerCertificate(const uint8_t digest[20], TkUserContext user) = 0;
};

// A LAN or USB address at which a phone's tunnel listener is reached. Two endpoints
// are the same when flag, address bytes and port are equal.
struct PeerEndpoint
{
    uint8_t address[16] = {}; // an IPv4 address uses the first 4 bytes
    bool ipv6 = false;
    uint16_t port = 0;             // network order
    std::vector<uint32_t> sources; // who reported it (a discovery value each)

    bool SameAs(const PeerEndpoint &other) const;
    std::string Text() const;
};

// What a device instance calls back: received packets go to the adapter, and the
// outcome of an IPv4 negotiation reaches the local client that asked.
class DeviceInstanceCallbacks
{
public:
    virtual ~DeviceInstanceCallbacks() = default;
    virtual void SendPackets(PacketBatch *batch) = 0;
    // ipv4: the peer's address (host order), or none; flag 1 assigned, 0 not.
    virtual void SetPeerIpv4(const Ipv6Address &peer, const uint32_t *ipv4, uint8_t flag) = 0;
};

// One connection to a phone on behalf of one owner. Its own lock guards it; the
// multiplexer calls it under the peer's lock (table lock, peer lock, instance lock).
class DeviceInstance
{
public:
    virtual ~DeviceInstance() = default;
    // Sends or queues one packet record; the record stays the caller's.
    virtual bool SendPacket(const uint8_t *record) = 0;
    virtual void AddEndpoint(const PeerEndpoint &endpoint) = 0;
    virtual void RemoveEndpoint(const PeerEndpoint &endpoint) = 0;
    // An incoming control connection of the peer continues on this instance.
    virtual void TakeOverControlConnection(TunnelProtocol *protocol, uint16_t udpPort) = 0;
    virtual void AcceptWan(TkWanHandle wan) = 0;
    // The IPv4 link-local negotiation asked by a local client; false when it cannot run.
    virtual bool StartIpv4Assignment() = 0;
    virtual bool ReleaseIpv4Assignment() = 0;
    // The key of the instance's link-local assignment.
    virtual std::string Name() const = 0;
    // The trust behind the instance was withdrawn: forget the certificate and user.
    virtual void ClearTrust() = 0;
    // Closes the non-WAN tunnels whose remote address (family and address, not the
    // port) equals the address, or whose local address is not in the list.
    virtual void CloseTunnelsTo(const sockaddr_storage &remote) = 0;
    virtual void CloseTunnelsNotIn(const std::vector<sockaddr_storage> &localAddresses) = 0;
    // Detached from its peer: close every tunnel and go once idle.
    virtual void Close() = 0;
};

// What a new instance starts from.
struct DeviceInstanceSetup
{
    MuxPeer *peer = nullptr;
    DeviceInstanceCallbacks *handler = nullptr;
    std::vector<PeerEndpoint> endpoints;
    Ipv6Address address{};
};

class DeviceInstanceFactory
{
public:
    virtual ~DeviceInstanceFactory() = default;
    // Made for a user who trusts the peer; connectNow starts an attempt at once. None
    // when no instance can be made.
    virtual DeviceInstance *CreateOutgoing(const DeviceInstanceSetup &setup,
                                           TkCertificate certificate, TkUserContext user,
                                           bool connectNow) = 0;
    // Made for an incoming control connection, which it takes over.
    virtual DeviceInstance *CreateIncoming(const DeviceInstanceSetup &setup,
                                           TunnelProtocol *protocol, uint16_t udpPort) = 0;
};

// Stand-ins until per-user contexts and device instances are plugged in: no user
// trusts any certificate, and no instance is made (both traced).
PeerTrust &NoPeerTrust();
DeviceInstanceFactory &NoDeviceInstances();

} // namespace burrowd
