/*
 * Supplies the do-nothing implementations of the peer trust, device instance and peer event
 * interfaces, and the comparison and text form of a peer endpoint. Three accessor functions hand
 * these implementations out by reference, so their users need no null checks. With them, packets
 * belong to no user, trust lookups find nothing and instance requests give null. Trust changes and
 * instance requests leave a trace, while peer events vanish silently.
 */
#include "PeerServices.h"

#include "PeerEvents.h"
#include "TunnelTraces.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace burrowd {

namespace {

class NoTrust : public PeerTrust
{
public:
    // Context 0 means that no user owns the packet's connection.
    TkUserContext UserOfPacket(const uint8_t *, size_t, size_t) override { return 0; }
    const TrustEntry *FindUserTrust(TkUserContext, const Ipv6Address &) override { return nullptr; }
    const TrustEntry *FindTrustForPeer(const Ipv6Address &) override { return nullptr; }
    void TrustPeerCertificate(TkCertificate, const uint8_t *, TkUserContext user) override
    {
        // The first traced value tells the two calls apart: 1 for a certificate to trust, 0 for
        // one to withdraw.
        TraceWrite(traces::kTrustNotKept, TraceThreadId(), 1u, static_cast<uint32_t>(user));
    }
    void UntrustPeerCertificate(const uint8_t *, TkUserContext user) override
    {
        TraceWrite(traces::kTrustNotKept, TraceThreadId(), 0u, static_cast<uint32_t>(user));
    }
};

class NoInstances : public DeviceInstanceFactory
{
public:
    DeviceInstance *CreateOutgoing(const DeviceInstanceSetup &setup, TkCertificate, TkUserContext,
                                   bool) override
    {
        TraceWriteLarge(traces::kNoDeviceInstance, TraceThreadId(), Ipv6Text(setup.address.data()));
        return nullptr;
    }
    DeviceInstance *CreateIncoming(const DeviceInstanceSetup &setup, TunnelProtocol *,
                                   uint16_t) override
    {
        TraceWriteLarge(traces::kNoDeviceInstance, TraceThreadId(), Ipv6Text(setup.address.data()));
        return nullptr;
    }
};

class NoEvents : public PeerEvents
{
public:
    void AddPeerReference(const Ipv6Address &) override {}
    void ReleasePeerReference(const Ipv6Address &) override {}
    void RequeryPeerServices(const Ipv6Address &) override {}
    void RefreshPeerServices(const Ipv6Address &) override {}
    void NotifyConnectionProgress(const Ipv6Address &, uint32_t, uint32_t, uint32_t,
                                  uint32_t) override
    {
    }
    void SetPeerTransport(const Ipv6Address &, uint32_t, uint8_t, uint8_t) override {}
};

} // namespace

PeerEvents &NoPeerEvents()
{
    // Allocated once, on the first call, and never deleted, so the reference stays valid for
    // threads still running while the process exits.
    static NoEvents *events = new NoEvents;
    return *events;
}

bool PeerEndpoint::SameAs(const PeerEndpoint &other) const
{
    // The sources take no part. All 16 address bytes are compared, even for IPv4, so bytes 4 to 15
    // must be equal too; they are zero by default.
    return ipv6 == other.ipv6 && port == other.port &&
           std::memcmp(address, other.address, sizeof address) == 0;
}

std::string PeerEndpoint::Text() const
{
    // INET6_ADDRSTRLEN is large enough for either family, with the terminating zero.
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(ipv6 ? AF_INET6 : AF_INET, address, text, sizeof text);
    // The brackets keep the colons of an IPv6 address apart from the one before the port. Port
    // bytes 0x1F 0x90 print as 8080.
    const std::string host = ipv6 ? "[" + std::string(text) + "]" : std::string(text);
    return host + ":" + std::to_string(ntohs(port));
}

PeerTrust &NoPeerTrust()
{
    static NoTrust *trust = new NoTrust;
    return *trust;
}

DeviceInstanceFactory &NoDeviceInstances()
{
    static NoInstances *factory = new NoInstances;
    return *factory;
}

} // namespace burrowd
