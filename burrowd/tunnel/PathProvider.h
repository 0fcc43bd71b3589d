#pragma once

// The ways a device instance reaches its phone. A path provider finds paths (it dials the
// phone, or asks tetherkit for a channel) and takes over the ones the phone opens; every
// tunnel it makes goes to its device, which keeps the set of tunnels, sends on the best
// one that is up and holds packets while there is none. The device asks its providers in
// order, LAN and USB first, then WAN: when a search it asked for ends without a
// connection, the next provider searches. Another way to the phone (a relay) is one more
// provider at the end of that order.
//
// A provider is the handler of its tunnels: what they report goes through it to the
// device, named with the provider. Providers are parts of their device: they are called,
// and call the device, under the device's lock.

#include "GenericTunnel.h"
#include "PeerEvents.h"
#include "SSLTransport.h"
#include "TunnelProtocol.h"
#include "WanTransport.h"

#include <openssl/x509.h>
#include <tetherkit/tetherkit.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace burrowd {

class LinkLocalPool;
class PathProvider;
class WanThrottle;

// What device instances share: the identity for their TLS and DTLS sessions, the pool of
// link-local addresses, the WAN throttle, tetherkit's WAN calls and where the peers'
// events go.
struct DeviceEnvironment
{
    X509 *certificate = nullptr; // the desktop's
    EVP_PKEY *key = nullptr;
    PeerEvents *events = &NoPeerEvents();
    // The peer certificate of a tetherkit handle as a new reference, or none.
    std::function<X509 *(TkCertificate)> peerCertificate;
    LinkLocalPool *pool = nullptr;
    WanThrottle *throttle = nullptr;
    // tetherkit's calls; none: WAN is not available.
    std::function<int(const Ipv6Address &peer, TkUserContext user, TkWanCompletion completion,
                      void *argument, TkWanHandle *pending)>
        connectWan;
    std::function<void(TkWanHandle)> closeWan;
    WanChannelCalls wanChannel;
    // The plain UDP paths may use their work-arounds.
    bool workarounds = false;
    // How long an endpoint reported while connected waits before it is tried.
    uint32_t delayedEndpointMs = 5000;
};

// Bits of the phone's announcement of the paths it has.
enum PathFlag : uint16_t
{
    kPathFlagWifiLan = 0x0001,
    kPathFlagUsb = 0x0002,
    kPathFlagWifiWan = 0x0004,
    kPathFlagCellularWan = 0x0008,
    kPathFlagPan = 0x0010,
    kPathFlagAck = 0x8000
};

// How the path of a tunnel shows to the local clients while it carries the traffic.
struct PathReport
{
    uint8_t kind = kPathUnknown; // a PathKind
    uint8_t wan = 0;             // 1 on a WAN path
};

// The device, as its providers see it.
class PathOwner
{
public:
    virtual ~PathOwner() = default;

    virtual const DeviceEnvironment &Environment() const = 0;
    virtual const Ipv6Address &Address() const = 0;    // the phone's tunnel address
    virtual const std::string &DeviceName() const = 0; // in traces
    virtual std::recursive_mutex &Lock() = 0;
    // The identity of the device's TLS and DTLS sessions, and the user it acts for (0:
    // none, or the trust was withdrawn).
    virtual SslIdentity Identity() const = 0;
    virtual TkUserContext User() const = 0;
    // Closed: what connects from now on carries nothing.
    virtual bool Closed() const = 0;
    virtual bool HasCurrentTunnel() const = 0;
    // Whether a provider holds a connection to the phone.
    virtual bool HoldsConnection() const = 0;

    // A tunnel the provider made: it joins the device's set (it may have reported up
    // already, while it was being made).
    virtual void AddTunnel(GenericTunnel *tunnel, PathProvider &provider) = 0;
    // What the provider's tunnels report.
    virtual void OnTunnelUp(GenericTunnel *tunnel, PathProvider &provider) = 0;
    virtual void OnTunnelClosed(GenericTunnel *tunnel, PathProvider &provider) = 0;
    virtual void OnPathFlags(uint16_t flags) = 0;
    virtual void SendPackets(PacketBatch *batch) = 0;
    // A connection to the phone was found: the providers after this one give up what
    // they asked for and have not got.
    virtual void OnConnectionFound(PathProvider &provider) = 0;
    // A search of the provider ended; asked: the device had asked for it, so the next
    // provider searches.
    virtual void OnSearchEnded(PathProvider &provider, bool asked) = 0;
    // A control message about the IPv4 link-local pair.
    virtual void OnLinkLocalMessage(const ControlMessage &message) = 0;
    // The phone did not prove its address: the device leaves its peer and closes. Called
    // without the device's lock.
    virtual void Refuse() = 0;
    // Connection progress of road 1 (LAN and USB).
    virtual void Progress(uint32_t value1, uint32_t value2, uint32_t value3) = 0;
    // Closes the tunnels on the worker pool (tunnels call back under their own locks).
    virtual void CloseLater(const std::vector<GenericTunnel *> &tunnels) = 0;
    // Deletes an incoming device once nothing of it is left.
    virtual void IdleCheck() = 0;
};

class PathProvider : public TunnelCallbacks
{
public:
    enum Search
    {
        kSearching,    // a search runs (started now, or earlier)
        kNothingToTry, // the next provider may search
    };

    explicit PathProvider(PathOwner &owner) : owner_(owner) {}

    // The device wants a path.
    virtual Search StartSearch() = 0;
    // An earlier provider found a connection: what was asked for and not got goes.
    virtual void DropPending() {}
    // Whether the provider holds a connection to the phone, up or coming up.
    virtual bool HoldsConnection() const { return false; }
    // Whether nothing of the provider is under way or held.
    virtual bool Idle() const = 0;
    // How a tunnel of the provider shows; false when the provider does not know it.
    virtual bool Report(GenericTunnel *tunnel, PathReport &report) = 0;
    // Whether the tunnel stays when the phone announces these paths (PathFlag bits).
    virtual bool KeepsOn(GenericTunnel *tunnel, uint16_t flags) = 0;
    // The phone announced its paths: the tunnel whose report changed with it, or none.
    virtual GenericTunnel *OnPathsAnnounced(uint16_t) { return nullptr; }
    // Whether the provider's tunnels carry the IPv4 link-local pair negotiated on a
    // control connection.
    virtual bool CarriesLinkLocal() const { return false; }
    // One of its tunnels came up (before the device chooses again), or closed.
    virtual void TunnelUp(GenericTunnel *) {}
    virtual void TunnelClosed(GenericTunnel *) {}
    // The device closes: what is being set up ends.
    virtual void Close() {}

    // TunnelCallbacks: the provider's tunnels report through it.
    void SendPackets(PacketBatch *batch) final { owner_.SendPackets(batch); }
    void OnTunnelUp(GenericTunnel *tunnel) final { owner_.OnTunnelUp(tunnel, *this); }
    void OnTunnelClosed(GenericTunnel *tunnel) final { owner_.OnTunnelClosed(tunnel, *this); }
    void OnPathFlags(uint16_t flags) final { owner_.OnPathFlags(flags); }

protected:
    PathOwner &owner_;
};

} // namespace burrowd
