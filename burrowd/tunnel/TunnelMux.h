#pragma once

// The tunnel multiplexer: the process-wide switch between the virtual adapter and the
// phones. It keeps the peer table (one entry per phone tunnel address, each with its
// MuxPeer), routes every frame the adapter hands up to the device instance that serves
// the destination, answers the adapter's ARP requests and neighbour solicitations for
// tunnel peers itself, passes the phones' packets down to the adapter, and holds what
// the local client API reads: each peer's IPv4 address with its pending observer, the
// VPN state with its observers and the count of routed packets.
//
// Lock order: the table lock, then a peer's lock, then a device instance's. Lookups on
// the packet path take no table lock: entries are only ever appended, each published
// once whole.

#include "MuxObservers.h"
#include "NetworkInterface.h"
#include "PeerServices.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace burrowd {

class LinkLocalPool;
class TunnelMux;

class MuxPeer
{
public:
    MuxPeer(TunnelMux &mux, const Ipv6Address &address);
    const Ipv6Address &Address() const { return address_; }

    void AddEndpoint(uint32_t source, const PeerEndpoint &endpoint);
    void RemoveEndpoint(const PeerEndpoint &endpoint, uint32_t source);
    std::vector<PeerEndpoint> Endpoints();

    // An outgoing instance for the user, made when none has that owner.
    void EnsureDeviceInstance(TkUserContext user);
    void AcceptControlConnection(TunnelProtocol *protocol, uint16_t udpPort);
    void AcceptWan(TkUserContext user, TkWanHandle wan);
    // The newest instance carries the peer's packets.
    void AddDeviceInstance(DeviceInstance *instance, TkUserContext owner);
    void RemoveDeviceInstance(DeviceInstance *instance);
    // Takes every instance away and closes it.
    void CloseAll();
    size_t InstanceCount();

    bool HasCurrentInstance() const { return current_.load(std::memory_order_acquire) != nullptr; }
    // Gives a packet to the current instance; false when there is none.
    bool SendPacket(const uint8_t *record);

    void SetTrust(const TrustEntry *trust);
    const TrustEntry *Trust();
    void ClearTrust();

    bool RequestIpv4();
    bool ReleaseIpv4();
    // The link-local pair of the current instance: the assignment state, 0 without one.
    uint32_t Ipv4Pair(uint32_t &peer, uint32_t &local);
    bool HasIpv4Endpoint(uint32_t address); // network order

    void CloseTunnelsTo(const sockaddr_storage &remote);
    void CloseTunnelsNotIn(const std::vector<sockaddr_storage> &localAddresses);

private:
    friend class TunnelMux;
    struct Held
    {
        DeviceInstance *instance;
        TkUserContext owner;
    };
    DeviceInstanceSetup SetupLocked();
    void MakeCurrentLocked();

    TunnelMux &mux_;
    const Ipv6Address address_;
    std::mutex lock_;
    const TrustEntry *trust_ = nullptr;
    std::vector<PeerEndpoint> endpoints_;
    std::vector<Held> instances_;
    std::atomic<DeviceInstance *> current_{nullptr};
};

class TunnelMux : public NetworkInterfaceCallbacks, public DeviceInstanceCallbacks
{
public:
    // The peer table's bound: reports of more phones than this are traced and dropped.
    static constexpr size_t kMaxPeers = 4096;

    // Ends a WAN channel the multiplexer refuses (tetherkit's WanClose).
    using WanCloser = std::function<void(TkWanHandle wan)>;

    TunnelMux(RxPacketHandler &adapter, PeerTrust &trust, DeviceInstanceFactory &factory,
              LinkLocalPool &pool, WanCloser closeWan = WanCloser());
    ~TunnelMux() override;

    // The process's multiplexer, made once by the tunnel engine's start; none before.
    static TunnelMux *Create(RxPacketHandler &adapter, PeerTrust &trust,
                             DeviceInstanceFactory &factory, WanCloser closeWan = WanCloser());
    static TunnelMux *Existing();

    // The adapter's side.
    void OnPacketsReceived(PacketBatch *batch) override { RoutePackets(batch); }
    void OnPacketsSent(PacketBatch *batch) override { ReleaseBatch(batch); }
    void RoutePackets(PacketBatch *batch);
    void ReleaseBatch(PacketBatch *batch);

    // The device instances' side.
    void SendPackets(PacketBatch *batch) override;
    void SetPeerIpv4(const Ipv6Address &peer, const uint32_t *ipv4, uint8_t flag) override;

    // The local client API's.
    bool RequestPeerIpv4(const Ipv6Address &peer, Ipv4Observer *observer);
    bool ReleasePeerIpv4(const Ipv6Address &peer, Ipv4Observer *observer);
    uint32_t GetPeerIpv4Addresses(const Ipv6Address &peer, uint32_t &peerIpv4, uint32_t &localIpv4);
    void ForgetIpv4Observer(Ipv4Observer *observer);
    void DisconnectPeer(const Ipv6Address &peer);
    uint32_t AddVpnObserver(VPNObserver *observer);
    void RemoveVpnObserver(VPNObserver *observer);
    uint32_t VpnState();
    uint32_t PacketCounter() const { return counter_.load(std::memory_order_relaxed); }

    // The routing change monitor's: stores the state and tells every observer.
    void SetVpnState(uint32_t state);

    // The engine's.
    void UpdateLanEndpoint(const Ipv6Address &peer, bool ipv6, const uint8_t *address,
                           uint16_t port, uint32_t source, bool add);
    void CloseTunnelsToAddress(const sockaddr_storage &remote);
    void NotifyInterfaceChange(const std::vector<sockaddr_storage> &addresses);
    void DisconnectAllPeers();
    void AcceptControlConnection(const Ipv6Address &peer, TunnelProtocol *protocol,
                                 uint16_t udpPort);
    void AcceptWanTunnel(const Ipv6Address &peer, TkUserContext user, TkWanHandle wan);
    std::vector<Ipv6Address> ListPeersForCertificate(const uint8_t digest[20]);
    void UntrustCertificate(const TrustEntry *trust);
    bool FindPeerByIpv4Endpoint(uint32_t address, Ipv6Address &peer); // network order

    DeviceInstanceFactory &Factory() { return factory_; }
    LinkLocalPool &Pool() { return pool_; }
    void CloseWan(TkWanHandle wan) const;
    // The peer of an address, or none.
    MuxPeer *FindPeer(const Ipv6Address &address);
    size_t PeerCount() const { return count_.load(std::memory_order_acquire); }

private:
    struct Entry
    {
        explicit Entry(TunnelMux &mux, const Ipv6Address &key) : address(key), peer(mux, key) {}
        const Ipv6Address address;
        std::atomic<uint32_t> ipv4{0};    // host order, 0: none
        Ipv4Observer *observer = nullptr; // under the table lock
        MuxPeer peer;
    };

    Entry *Find(const Ipv6Address &address) const;
    Entry *FindByIpv4(uint32_t address) const;
    // Under the table lock; none when the table is full.
    Entry *FindOrCreateLocked(const Ipv6Address &address);
    template <typename Visit> void ForEachEntry(Visit visit) const;

    MuxPeer *RouteIpv6(const uint8_t *record, uint32_t length);
    MuxPeer *RouteIpv4(const uint8_t *record, uint32_t length);
    void AnswerArp(const uint8_t *frame, uint32_t length);
    MuxPeer *FindOrCreatePeerForPacket(const Ipv6Address &destination, const uint8_t *ipv6,
                                       size_t length, int transport, size_t transportOffset);
    void SendOneFrame(const uint8_t *frame, uint32_t length);
    void MakeArpReply(const uint8_t *request);
    void MakeNeighbourAdvertisement(const uint8_t *target, const uint8_t *destination);

    RxPacketHandler &adapter_;
    PeerTrust &trust_;
    DeviceInstanceFactory &factory_;
    LinkLocalPool &pool_;
    const WanCloser closeWan_;

    std::mutex tableLock_;
    std::unique_ptr<std::array<std::atomic<Entry *>, kMaxPeers>> table_;
    std::atomic<size_t> count_{0};

    std::mutex vpnLock_;
    uint32_t vpnState_ = 0;
    std::vector<VPNObserver *> vpnObservers_;

    std::atomic<uint32_t> counter_{0};
};

} // namespace burrowd
