#pragma once

// Burrowd's connection to one phone on behalf of one owner (a user who trusts the phone,
// or an incoming control connection). It tries the phone's LAN and USB endpoints at once
// (a ConnectionAttempt), falls back to a WAN tunnel through tetherkit when none answers,
// turns each connected socket into a control connection with its UDP or DTLS data path,
// accepts incoming WAN tunnels, and sends the peer's packets on the best tunnel that is
// up, queueing up to ten while it connects. Progress and the chosen path go to the
// discovery core; the phone's path announcements close the tunnels it no longer has.
//
// Lock order: the mux's table lock, the peer's lock, the instance's lock, an attempt's
// lock. Tunnels call back under their own locks, so the instance never closes a tunnel
// under its lock: closing is posted to the worker pool.

#include "GenericTunnel.h"
#include "PeerEvents.h"
#include "PeerServices.h"
#include "SSLTransport.h"
#include "TunnelProtocol.h"
#include "WanTransport.h"

#include <openssl/x509.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace burrowd {

class ConnectionAttempt;
class LinkLocalPool;
class WanThrottle;

// The results of a connection attempt.
class ConnectionResults
{
public:
    virtual ~ConnectionResults() = default;
    // A TCP connection to an endpoint (the socket is the receiver's).
    virtual void OnSocketConnected(int socket) = 0;
    // The attempt is over: every endpoint connected or failed.
    virtual void OnAttemptFinished(bool firstAttempt) = 0;
};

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

class DeviceInstance_Impl : public DeviceInstance, public TunnelCallbacks, public ConnectionResults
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

    // TunnelCallbacks
    void SendPackets(PacketBatch *batch) override;
    void OnTunnelUp(GenericTunnel *tunnel) override;
    void OnTunnelClosed(GenericTunnel *tunnel) override;
    void OnPathFlags(uint16_t flags) override;

    // ConnectionResults
    void OnSocketConnected(int socket) override;
    void OnAttemptFinished(bool firstAttempt) override;

    // Starts an attempt to the endpoints, or the WAN request when there are none.
    void Connect();
    // What tests read.
    size_t QueuedPackets();
    GenericTunnel *CurrentTunnel();
    size_t UpTunnels();

private:
    struct TunnelRecord
    {
        int state = 0; // 0 setting up, 1 promoted
        TunnelProtocol *protocol = nullptr;
        std::vector<GenericTunnel *> tunnels;
        bool closing = false;
        PingSlave *slave = nullptr;
    };

    void Init(const DeviceInstanceSetup &setup);
    SslIdentity Identity() const;
    void ConnectLocked();
    void ConnectWanLocked();
    static void OnWanCompleted(TkWanHandle wan, void *self);
    void CreateWanTunnelLocked(bool client, TkWanHandle wan);
    bool IsEndpointConnectedLocked(const PeerEndpoint &endpoint);
    void DelayedEndpoint(const PeerEndpoint &endpoint);

    static void OnControlMessage(TunnelProtocol *protocol, const ControlMessage *message,
                                 void *self);
    void HandleControlMessage(TunnelProtocol *protocol, const ControlMessage &message);
    void ControlConnectionClosed(TunnelProtocol *protocol);
    TunnelRecord *FindRecordLocked(TunnelProtocol *protocol);
    void PromoteLocked(TunnelRecord &record, uint16_t peerUdpPort, bool client);
    void OpenDataPathLocked(TunnelRecord &record, uint16_t peerUdpPort, bool client);
    void RejectLocked(TunnelProtocol *protocol);
    void HandleAssignmentResult(uint32_t flags);

    void RegisterLocked(GenericTunnel *tunnel, TunnelRecord *record);
    // report: tell the path even when the choice stays (the current tunnel just went).
    void ChooseCurrentLocked(bool report = false);
    void ReportPathLocked(GenericTunnel *tunnel);
    bool IsWanLocked(GenericTunnel *tunnel) const;
    TunnelRecord *RecordOfLocked(GenericTunnel *tunnel);
    void CloseLater(const std::vector<GenericTunnel *> &tunnels);
    void Progress(uint32_t value1, uint32_t value2, uint32_t value3);
    TunnelRecord *MostRecentRecordLocked();
    void IdleCheckLocked();
    static void Delete(DeviceInstance_Impl *self);

    const DeviceEnvironment environment_;
    std::recursive_mutex lock_;
    bool outgoing_;
    bool teardownPosted_ = false;
    bool closed_ = false;
    bool retryMark_ = false;
    int delayedEndpoints_ = 0;
    std::vector<std::unique_ptr<TunnelRecord>> records_;
    ConnectionAttempt *attempt_ = nullptr;
    std::vector<PeerEndpoint> endpoints_;
    GenericTunnel *primaryWan_ = nullptr;
    GenericTunnel *secondaryWan_ = nullptr;
    TkWanHandle pendingWan_ = 0;
    Ipv6Address address_{};
    MuxPeer *peer_ = nullptr;
    std::deque<std::vector<uint8_t>> queue_; // oldest first
    GenericTunnel *current_ = nullptr;
    std::vector<GenericTunnel *> pending_;
    std::vector<GenericTunnel *> up_;
    TkUserContext wanContext_ = 0;
    TkCertificate certificate_ = 0;
    X509 *peerCertificate_ = nullptr;
    std::string addressText_;
    std::string name_;
    std::map<GenericTunnel *, uint8_t> wanPathKinds_;
    DeviceInstanceCallbacks *handler_ = nullptr;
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
