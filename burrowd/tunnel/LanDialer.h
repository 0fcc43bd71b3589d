#pragma once

// The LAN and USB paths of a device: the provider that dials the phone's endpoints (every
// one at once, in a ConnectionAttempt) and takes over the control connections the phone
// opens. A dialed socket becomes a control connection (TLS with the phone's trusted
// certificate); once the phone has proven its address, the control connection is a
// tunnel itself and opens its data path (plain UDP on USB, DTLS otherwise), and both go
// to the device. Endpoints reported while the device has a tunnel are dialed 5 s later.

#include "ConnectionAttempt.h"
#include "PathProvider.h"
#include "PeerServices.h"

#include <memory>
#include <vector>

namespace burrowd {

class LanDialer : public PathProvider, public ConnectionResults
{
public:
    LanDialer(PathOwner &owner, std::vector<PeerEndpoint> endpoints);
    LanDialer(const LanDialer &) = delete;
    LanDialer &operator=(const LanDialer &) = delete;

    void AddEndpoint(const PeerEndpoint &endpoint);
    void RemoveEndpoint(const PeerEndpoint &endpoint);
    // A control connection the phone opened and proved continues here.
    void TakeOver(TunnelProtocol *protocol, uint16_t udpPort);
    // The newest control connection that is not closing, or none: the IPv4 link-local
    // pair is negotiated on it.
    TunnelProtocol *NewestControl() const;

    // PathProvider
    Search StartSearch() override;
    bool HoldsConnection() const override { return !records_.empty(); }
    bool Idle() const override;
    bool Report(GenericTunnel *tunnel, PathReport &report) override;
    bool KeepsOn(GenericTunnel *tunnel, uint16_t flags) override;
    bool CarriesLinkLocal() const override { return true; }
    void TunnelUp(GenericTunnel *tunnel) override;
    void TunnelClosed(GenericTunnel *tunnel) override;
    void Close() override;

    // ConnectionResults
    void OnSocketConnected(int socket) override;
    void OnAttemptFinished(bool firstAttempt) override;

private:
    // One control connection and the tunnels made from it.
    struct ControlRecord
    {
        int state = 0; // 0 setting up, 1 promoted
        TunnelProtocol *protocol = nullptr;
        std::vector<GenericTunnel *> tunnels;
        bool closing = false;
        PingSlave *slave = nullptr;
    };

    bool IsEndpointConnected(const PeerEndpoint &endpoint) const;
    void DelayedEndpoint(const PeerEndpoint &endpoint);
    static void OnControlMessage(TunnelProtocol *protocol, const ControlMessage *message,
                                 void *self);
    void HandleControlMessage(TunnelProtocol *protocol, const ControlMessage &message);
    void ControlConnectionClosed(TunnelProtocol *protocol);
    ControlRecord *FindRecord(TunnelProtocol *protocol);
    ControlRecord *RecordOf(GenericTunnel *tunnel);
    void Promote(ControlRecord &record);
    void OpenDataPath(ControlRecord &record, uint16_t peerUdpPort, bool client);
    void Register(GenericTunnel *tunnel, ControlRecord &record);

    std::vector<PeerEndpoint> endpoints_;
    ConnectionAttempt *attempt_ = nullptr;
    int delayedEndpoints_ = 0;
    std::vector<std::unique_ptr<ControlRecord>> records_;
};

} // namespace burrowd
