#pragma once

// Burrowd's connection to one phone on behalf of one owner (a user who trusts the phone,
// or an incoming control connection). Its path providers find the paths (a LanDialer for
// the LAN and USB endpoints and the control connections the phone opens, then a
// WanDialer for tetherkit's WAN channels when the LAN finds nothing) and hand it their
// tunnels; the instance keeps the set, sends the peer's packets on the best tunnel that
// is up and queues up to ten while there is none. Progress and the chosen path go to the
// peer events; the phone's path announcements close the tunnels of paths it no longer
// has. It negotiates the phone's IPv4 link-local pair on the newest control connection.
//
// Lock order: the mux's table lock, the peer's lock, the instance's lock, an attempt's
// lock. Tunnels call back under their own locks, so the instance never closes a tunnel
// under its lock: closing is posted to the worker pool.

#include "LanDialer.h"
#include "PathProvider.h"
#include "PeerServices.h"
#include "WanDialer.h"

#include <openssl/x509.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace burrowd {

class DeviceInstance_Impl : public DeviceInstance, public PathOwner
{
public:
    // Outgoing: made for a user who trusts the peer (kept while idle).
    DeviceInstance_Impl(const DeviceEnvironment &environment, const DeviceInstanceSetup &setup,
                        TkCertificate certificate, TkUserContext user, bool connectNow);
    // Incoming: made for a control connection the phone opened (gone once idle).
    DeviceInstance_Impl(const DeviceEnvironment &environment, const DeviceInstanceSetup &setup,
                        TunnelProtocol *protocol, uint16_t udpPort);
    ~DeviceInstance_Impl() override;

    // DeviceInstance
    bool SendPacket(const uint8_t *record) override;
    void AddEndpoint(const PeerEndpoint &endpoint) override;
    void RemoveEndpoint(const PeerEndpoint &endpoint) override;
    void TakeOverControlConnection(TunnelProtocol *protocol, uint16_t udpPort) override;
    void AcceptWan(TkWanHandle wan) override;
    bool StartIpv4Assignment() override;
    bool ReleaseIpv4Assignment() override;
    std::string Name() const override { return name_; }
    void ClearTrust() override;
    void CloseTunnelsTo(const sockaddr_storage &remote) override;
    void CloseTunnelsNotIn(const std::vector<sockaddr_storage> &localAddresses) override;
    void Close() override;

    // Asks the providers for a path, in order.
    void Connect();
    // What tests read.
    size_t QueuedPackets();
    GenericTunnel *CurrentTunnel();
    size_t UpTunnels();

private:
    // PathOwner
    const DeviceEnvironment &Environment() const override { return environment_; }
    const Ipv6Address &Address() const override { return address_; }
    const std::string &DeviceName() const override { return name_; }
    std::recursive_mutex &Lock() override { return lock_; }
    SslIdentity Identity() const override;
    TkUserContext User() const override { return wanContext_; }
    bool Closed() const override { return closed_; }
    bool HasCurrentTunnel() const override { return current_ != nullptr; }
    bool HoldsConnection() const override;
    void AddTunnel(GenericTunnel *tunnel, PathProvider &provider) override;
    void OnTunnelUp(GenericTunnel *tunnel, PathProvider &provider) override;
    void OnTunnelClosed(GenericTunnel *tunnel, PathProvider &provider) override;
    void OnPathFlags(uint16_t flags) override;
    void SendPackets(PacketBatch *batch) override;
    void OnConnectionFound(PathProvider &provider) override;
    void OnSearchEnded(PathProvider &provider, bool asked) override;
    void OnLinkLocalMessage(const ControlMessage &message) override;
    void Refuse() override;
    void Progress(uint32_t value1, uint32_t value2, uint32_t value3) override;
    void CloseLater(const std::vector<GenericTunnel *> &tunnels) override;
    void IdleCheck() override { IdleCheckLocked(); }

    void Init(const DeviceInstanceSetup &setup);
    // Asks the providers from the one at index on until one searches.
    void SearchFrom(size_t index);
    size_t IndexOf(const PathProvider &provider) const;
    // report: tell the path even when the choice stays (the current tunnel just went).
    void ChooseCurrentLocked(bool report = false);
    void ReportPathLocked(GenericTunnel *tunnel);
    PathProvider *ProviderOf(GenericTunnel *tunnel) const;
    void HandleAssignmentResult(uint32_t flags);
    void IdleCheckLocked();
    static void Delete(DeviceInstance_Impl *self);

    const DeviceEnvironment environment_;
    std::recursive_mutex lock_;
    bool outgoing_;
    bool teardownPosted_ = false;
    bool closed_ = false;
    bool retryMark_ = false;
    Ipv6Address address_{};
    MuxPeer *peer_ = nullptr;
    std::string addressText_;
    std::string name_;
    TkUserContext wanContext_ = 0;
    TkCertificate certificate_ = 0;
    X509 *peerCertificate_ = nullptr;
    DeviceInstanceCallbacks *handler_ = nullptr;

    // The providers, in the order they are asked.
    LanDialer lan_;
    WanDialer wan_;
    const std::vector<PathProvider *> providers_;

    std::map<GenericTunnel *, PathProvider *> providerOf_;
    std::vector<GenericTunnel *> pending_;
    std::vector<GenericTunnel *> up_;
    GenericTunnel *current_ = nullptr;
    std::deque<std::vector<uint8_t>> queue_; // oldest first
};

// Makes real device instances.
class DeviceInstanceMaker : public DeviceInstanceFactory
{
public:
    explicit DeviceInstanceMaker(DeviceEnvironment environment)
        : environment_(std::move(environment))
    {
    }
    DeviceInstance *CreateOutgoing(const DeviceInstanceSetup &setup, TkCertificate certificate,
                                   TkUserContext user, bool connectNow) override;
    DeviceInstance *CreateIncoming(const DeviceInstanceSetup &setup, TunnelProtocol *protocol,
                                   uint16_t udpPort) override;

private:
    const DeviceEnvironment environment_;
};

} // namespace burrowd
