#include "DeviceInstance.h"

#include "ConnectionAttempt.h"
#include "HostNetwork.h"
#include "LinkLocalPool.h"
#include "SockTransport.h"
#include "TunnelMux.h"
#include "TunnelTraces.h"
#include "WanThrottle.h"
#include "WanTransport.h"
#include "WorkerPool.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>

namespace burrowd {

namespace {

constexpr size_t kMaxQueuedPackets = 10;

// Bits of the phone's path announcement.
constexpr uint16_t kPathWifiLan = 0x0001;
constexpr uint16_t kPathUsbBit = 0x0002;
constexpr uint16_t kPathWifiWan = 0x0004;
constexpr uint16_t kPathCellularWan = 0x0008;
constexpr struct
{
    uint16_t bit;
    const char *name;
} kPathBitNames[] = {{0x0001, "WIFI_LAN"},     {0x0002, "USB"}, {0x0004, "WIFI_WAN"},
                     {0x0008, "CELLULAR_WAN"}, {0x0010, "PAN"}, {0x8000, "ACK"}};

// IPv4 assignment result flags.
constexpr uint32_t kNewLocalWanted = 1;
constexpr uint32_t kNewPeerWanted = 2;
constexpr uint32_t kAssignmentRefused = 4;

std::string Groups(const Ipv6Address &address, size_t from)
{
    std::string text;
    for (size_t i = from; i < address.size(); i += 2) {
        char group[8];
        std::snprintf(group, sizeof group, "%x", (address[i] << 8) | address[i + 1]);
        if (!text.empty())
            text += ':';
        text += group;
    }
    return text;
}

bool SameEndpointAddress(const PeerEndpoint &endpoint, const sockaddr_storage &remote)
{
    if (endpoint.ipv6)
        return remote.ss_family == AF_INET6 &&
               std::memcmp(&reinterpret_cast<const sockaddr_in6 &>(remote).sin6_addr,
                           endpoint.address, 16) == 0;
    return remote.ss_family == AF_INET &&
           std::memcmp(&reinterpret_cast<const sockaddr_in &>(remote).sin_addr, endpoint.address,
                       4) == 0;
}

} // namespace

// ---------------------------------------------------------------------------------
// Construction and deletion

DeviceInstance_Impl::DeviceInstance_Impl(const DeviceEnvironment &environment,
                                         const DeviceInstanceSetup &setup,
                                         TkCertificate certificate, TkUserContext user,
                                         bool connectNow)
    : environment_(environment), outgoing_(true)
{
    Init(setup);
    certificate_ = certificate;
    wanContext_ = user;
    if (certificate_ && environment_.peerCertificate)
        peerCertificate_ = environment_.peerCertificate(certificate_);
    TraceWriteLarge(traces::kDeviceCreated, TraceThreadId(), name_, addressText_, 1u,
                    static_cast<uint32_t>(user));
    if (connectNow) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        ConnectLocked();
    }
}

DeviceInstance_Impl::DeviceInstance_Impl(const DeviceEnvironment &environment,
                                         const DeviceInstanceSetup &setup, TunnelProtocol *protocol,
                                         uint16_t udpPort)
    : environment_(environment), outgoing_(false)
{
    Init(setup);
    TraceWriteLarge(traces::kDeviceCreated, TraceThreadId(), name_, addressText_, 0u, 0u);
    TakeOverControlConnection(protocol, udpPort);
}

void DeviceInstance_Impl::Init(const DeviceInstanceSetup &setup)
{
    peer_ = setup.peer;
    handler_ = setup.handler;
    endpoints_ = setup.endpoints;
    address_ = setup.address;
    addressText_ = Groups(address_, 0);
    name_ = Groups(address_, 8);
    environment_.events->AddPeerReference(address_);
}

DeviceInstance_Impl::~DeviceInstance_Impl()
{
    if (peerCertificate_)
        X509_free(peerCertificate_);
    environment_.events->ReleasePeerReference(address_);
}

void DeviceInstance_Impl::IdleCheckLocked()
{
    if (outgoing_ || teardownPosted_ || !records_.empty() || !pending_.empty() || !up_.empty() ||
        attempt_ || pendingWan_ || primaryWan_ || secondaryWan_ || delayedEndpoints_ > 0)
        return;
    teardownPosted_ = true;
    PostWorkItem([this] { Delete(this); });
}

void DeviceInstance_Impl::Delete(DeviceInstance_Impl *self)
{
    TraceWriteLarge(traces::kDeviceDeleted, TraceThreadId(), self->name_);
    MuxPeer *peer;
    {
        std::lock_guard<std::recursive_mutex> guard(self->lock_);
        peer = self->peer_;
        self->peer_ = nullptr;
    }
    if (peer)
        peer->RemoveDeviceInstance(self);
    if (LinkLocalPool *pool = self->environment_.pool) {
        pool->RemoveByName(self->name_);
        pool->Release(self->name_);
    }
    // A thread still inside finishes first.
    {
        std::lock_guard<std::recursive_mutex> guard(self->lock_);
    }
    delete self;
}

SslIdentity DeviceInstance_Impl::Identity() const
{
    return {environment_.certificate, environment_.key, peerCertificate_};
}

void DeviceInstance_Impl::Progress(uint32_t value1, uint32_t value2, uint32_t value3)
{
    environment_.events->NotifyConnectionProgress(address_, 1, value1, value2, value3);
}

// ---------------------------------------------------------------------------------
// Packets

bool DeviceInstance_Impl::SendPacket(const uint8_t *record)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (current_) {
        // The record is the multiplexer's and not read again: framed in place.
        current_->SendPacket(const_cast<uint8_t *>(record));
        return true;
    }
    if (!records_.empty()) {
        TraceWriteLarge(traces::kDevicePacketDropped, TraceThreadId(), name_);
        return true;
    }
    queue_.emplace_back(record, record + 4 + RecordLength(record));
    if (queue_.size() > kMaxQueuedPackets) {
        queue_.pop_front();
        TraceWriteLarge(traces::kDeviceQueueFull, TraceThreadId(), name_);
    }
    ConnectLocked();
    return true;
}

void DeviceInstance_Impl::SendPackets(PacketBatch *batch)
{
    if (handler_)
        handler_->SendPackets(batch);
    else
        ReleasePacketBatch(batch);
}

size_t DeviceInstance_Impl::QueuedPackets()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return queue_.size();
}

GenericTunnel *DeviceInstance_Impl::CurrentTunnel()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return current_;
}

size_t DeviceInstance_Impl::UpTunnels()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return up_.size();
}

// ---------------------------------------------------------------------------------
// Connecting

void DeviceInstance_Impl::Connect()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ConnectLocked();
}

bool DeviceInstance_Impl::IsEndpointConnectedLocked(const PeerEndpoint &endpoint)
{
    for (const auto &record : records_) {
        sockaddr_storage remote{};
        if (record->protocol && record->protocol->RemoteAddress(remote) &&
            SameEndpointAddress(endpoint, remote))
            return true;
    }
    return false;
}

void DeviceInstance_Impl::ConnectLocked()
{
    if (attempt_) {
        TraceWriteLarge(traces::kDeviceAttemptRunning, TraceThreadId(), name_);
        return;
    }
    if (endpoints_.empty()) {
        TraceWriteLarge(traces::kDeviceNoEndpoints, TraceThreadId(), name_);
        ConnectWanLocked();
        return;
    }
    TraceWriteLarge(traces::kDeviceConnecting, TraceThreadId(), name_,
                    static_cast<uint32_t>(endpoints_.size()));
    Progress(1, 0, 0);
    auto *attempt = new ConnectionAttempt(address_, *environment_.events, lock_, *this, true);
    for (const PeerEndpoint &endpoint : endpoints_)
        if (!IsEndpointConnectedLocked(endpoint))
            attempt->AddEndpoint(endpoint);
    attempt_ = attempt;
    if (!attempt->Start()) {
        // Without its thread the attempt ends here, as one that found nothing.
        attempt_ = nullptr;
        delete attempt;
    }
}

void DeviceInstance_Impl::OnSocketConnected(int socket)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (closed_) {
        // Closed while the attempt ran: the connection would carry nothing.
        TraceWriteLarge(traces::kDeviceLateSocket, TraceThreadId(), name_);
        close(socket);
        return;
    }
    if (pendingWan_) {
        TraceWriteLarge(traces::kDeviceWanDropped, TraceThreadId(), name_);
        if (environment_.closeWan)
            environment_.closeWan(pendingWan_);
        pendingWan_ = 0;
    }
    auto record = std::make_unique<TunnelRecord>();
    record->slave = new PingSlave;
    Progress(2, 0, 0);
    auto *transport = new SSLTransport(new SockTransport(socket, false), Identity(), false, true,
                                       kControlHeader, "Control tunnel");
    record->protocol =
        new TunnelProtocol(OnControlMessage, this, transport, "Control tunnel", true);
    TunnelProtocol *protocol = record->protocol;
    records_.push_back(std::move(record));
    protocol->Start();
}

void DeviceInstance_Impl::OnAttemptFinished(bool firstAttempt)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    attempt_ = nullptr;
    if (firstAttempt)
        ConnectWanLocked();
    else
        TraceWriteLarge(traces::kDeviceAttemptOver, TraceThreadId(), name_);
    IdleCheckLocked();
}

void DeviceInstance_Impl::ConnectWanLocked()
{
    if (!records_.empty()) {
        TraceWriteLarge(traces::kDeviceWanSkipped, TraceThreadId(), name_, 1u);
        return;
    }
    if (pendingWan_ || primaryWan_ || secondaryWan_) {
        TraceWriteLarge(traces::kDeviceWanSkipped, TraceThreadId(), name_, 2u);
        return;
    }
    if (environment_.throttle && !environment_.throttle->Allow(address_)) {
        TraceWriteLarge(traces::kDeviceWanSkipped, TraceThreadId(), name_, 3u);
        return;
    }
    if (!environment_.connectWan) {
        TraceWriteLarge(traces::kDeviceWanSkipped, TraceThreadId(), name_, 4u);
        return;
    }
    TkWanHandle pending = 0;
    const int result =
        environment_.connectWan(address_, wanContext_, OnWanCompleted, this, &pending);
    TraceWriteLarge(traces::kDeviceWanRequested, TraceThreadId(), name_,
                    static_cast<uint32_t>(result));
    pendingWan_ = result == 0 ? pending : 0;
}

void DeviceInstance_Impl::OnWanCompleted(TkWanHandle wan, void *argument)
{
    auto *self = static_cast<DeviceInstance_Impl *>(argument);
    std::lock_guard<std::recursive_mutex> guard(self->lock_);
    self->pendingWan_ = 0;
    TraceWriteLarge(traces::kDeviceWanCompleted, TraceThreadId(), self->name_, wan ? 1u : 0u);
    if (wan)
        self->CreateWanTunnelLocked(true, wan);
    else
        self->IdleCheckLocked();
}

void DeviceInstance_Impl::AddEndpoint(const PeerEndpoint &endpoint)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    endpoints_.push_back(endpoint);
    ++delayedEndpoints_;
    if (!StartThread([this, endpoint] { DelayedEndpoint(endpoint); })) {
        --delayedEndpoints_;
        IdleCheckLocked();
    }
}

void DeviceInstance_Impl::DelayedEndpoint(const PeerEndpoint &endpoint)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(environment_.delayedEndpointMs));
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!IsEndpointConnectedLocked(endpoint)) {
        if (attempt_) {
            attempt_->AddEndpoint(endpoint);
        } else if (current_) {
            TraceWriteLarge(traces::kDeviceLateEndpoint, TraceThreadId(), name_, endpoint.Text());
            auto *attempt =
                new ConnectionAttempt(address_, *environment_.events, lock_, *this, false);
            attempt->AddEndpoint(endpoint);
            attempt_ = attempt;
            if (!attempt->Start()) {
                attempt_ = nullptr;
                delete attempt;
            }
        }
    }
    --delayedEndpoints_;
    IdleCheckLocked();
}

void DeviceInstance_Impl::RemoveEndpoint(const PeerEndpoint &endpoint)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const auto found = std::find_if(endpoints_.begin(), endpoints_.end(),
                                    [&](const PeerEndpoint &e) { return e.SameAs(endpoint); });
    if (found != endpoints_.end())
        endpoints_.erase(found);
}

// ---------------------------------------------------------------------------------
// WAN tunnels

void DeviceInstance_Impl::AcceptWan(TkWanHandle wan)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (secondaryWan_) {
        TraceWriteLarge(traces::kDeviceWanRefused, TraceThreadId(), name_);
        if (environment_.closeWan)
            environment_.closeWan(wan);
        return;
    }
    if (pendingWan_) {
        // Both sides asked at once: the side with the lower address gives its own up.
        const Ipv6Address &own = OwnTunnelAddress();
        const bool peerGreater =
            std::lexicographical_compare(own.begin(), own.end(), address_.begin(), address_.end());
        TraceWriteLarge(traces::kDeviceWanCrossed, TraceThreadId(), name_, peerGreater ? 1u : 0u);
        if (peerGreater) {
            if (environment_.closeWan)
                environment_.closeWan(pendingWan_);
            pendingWan_ = 0;
        }
    }
    if (primaryWan_) {
        TraceWriteLarge(traces::kDeviceWanSecondary, TraceThreadId(), name_);
        secondaryWan_ = primaryWan_;
        primaryWan_ = nullptr;
    }
    CreateWanTunnelLocked(false, wan);
}

void DeviceInstance_Impl::CreateWanTunnelLocked(bool client, TkWanHandle wan)
{
    if (environment_.throttle)
        environment_.throttle->Reset(address_);
    auto *slave = new PingSlave;
    auto *transport = new SSLTransport(new WanTransport(wan, environment_.wanChannel), Identity(),
                                       true, client, 0, "WAN DTLS tunnel");
    auto *tunnel = new GenericTunnel(address_, transport, this, true, slave);
    TraceWriteLarge(traces::kDeviceWanTunnel, TraceThreadId(), name_, tunnel->TunnelName());
    primaryWan_ = tunnel;
    wanPathKinds_[tunnel] = kPathUnknown;
    RegisterLocked(tunnel, nullptr);
    slave->Release();
}

bool DeviceInstance_Impl::IsWanLocked(GenericTunnel *tunnel) const
{
    return wanPathKinds_.count(tunnel) != 0;
}

// ---------------------------------------------------------------------------------
// Control connections

void DeviceInstance_Impl::TakeOverControlConnection(TunnelProtocol *protocol, uint16_t udpPort)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    TraceWriteLarge(traces::kDeviceTakeOver, TraceThreadId(), name_);
    auto record = std::make_unique<TunnelRecord>();
    record->slave = new PingSlave;
    record->protocol = protocol;
    TunnelRecord &kept = *record;
    records_.push_back(std::move(record));
    protocol->SetOwner(OnControlMessage, this);
    PromoteLocked(kept, 0, false);
    protocol->SendAddress(true, protocol->GetDataPort());
    OpenDataPathLocked(kept, udpPort, false);
}

void DeviceInstance_Impl::OnControlMessage(TunnelProtocol *protocol, const ControlMessage *message,
                                           void *self)
{
    auto *instance = static_cast<DeviceInstance_Impl *>(self);
    if (message)
        instance->HandleControlMessage(protocol, *message);
    else
        instance->ControlConnectionClosed(protocol);
}

DeviceInstance_Impl::TunnelRecord *DeviceInstance_Impl::FindRecordLocked(TunnelProtocol *protocol)
{
    for (const auto &record : records_)
        if (record->protocol == protocol)
            return record.get();
    return nullptr;
}

void DeviceInstance_Impl::HandleControlMessage(TunnelProtocol *protocol,
                                               const ControlMessage &message)
{
    std::unique_lock<std::recursive_mutex> guard(lock_);
    TunnelRecord *record = FindRecordLocked(protocol);
    if (!record || record->closing) {
        TraceWriteLarge(traces::kDeviceMessageIgnored, TraceThreadId(), name_, message.type);
        return;
    }
    switch (message.type) {
    case kHelloResponse:
        protocol->SendAddress(false, protocol->GetDataPort());
        return;
    case kAddressResponse: {
        AddressPayload address;
        const bool parsed = ParseAddress(message, address);
        const uint8_t kind =
            parsed ? PathKindOfFlags(address.flags) : static_cast<uint8_t>(kPathUnknown);
        if (!parsed || address.address != address_ || kind == kPathUnknown) {
            TraceWriteLarge(traces::kDeviceAddressRefused, TraceThreadId(), name_,
                            parsed ? Ipv6Text(address.address.data()) : std::string("-"),
                            address.flags);
            protocol->SendRejection();
            // Detached from the peer first (peer lock before ours), then closed.
            MuxPeer *peer = peer_;
            guard.unlock();
            if (peer)
                peer->RemoveDeviceInstance(this);
            Close();
            return;
        }
        protocol->SetPathKind(kind);
        protocol->SendAccepted();
        PromoteLocked(*record, 0, true);
        OpenDataPathLocked(*record, address.portNetwork, true);
        return;
    }
    case kIpv4AssignmentResult: {
        uint32_t flags = 0;
        if (ParseFirstWord(message, flags))
            HandleAssignmentResult(flags);
        return;
    }
    case kIpv4Released: {
        uint32_t address = 0;
        ParseFirstWord(message, address);
        TraceWriteLarge(traces::kDeviceIpv4Released, TraceThreadId(), name_, address);
        if (handler_)
            handler_->SetPeerIpv4(address_, nullptr, 0);
        return;
    }
    case kPeerIpv4Networks:
        if (environment_.pool)
            for (const Ipv4Network &network : ParsePeerNetworks(message))
                environment_.pool->AddAddress(network.address, PrefixLengthOfMask(network.mask),
                                              name_);
        return;
    case kRejection:
        TraceWriteLarge(traces::kDeviceRejected, TraceThreadId(), name_);
        return;
    default:
        if (message.type < kFirstReserved || message.type > kLastReserved)
            TraceWriteLarge(traces::kDeviceMessageIgnored, TraceThreadId(), name_, message.type);
        return;
    }
}

void DeviceInstance_Impl::PromoteLocked(TunnelRecord &record, uint16_t, bool)
{
    // The control connection is a data path too; the tunnel owns the protocol from now on.
    record.state = 1;
    auto *tunnel = new GenericTunnel(address_, record.protocol, this, true, record.slave);
    RegisterLocked(tunnel, &record);
}

void DeviceInstance_Impl::OpenDataPathLocked(TunnelRecord &record, uint16_t peerUdpPort,
                                             bool client)
{
    TunnelProtocol *protocol = record.protocol;
    const int socket = protocol->TakeDataSocket();
    sockaddr_storage remote{};
    if (socket < 0 || !protocol->RemoteAddress(remote)) {
        TraceWriteLarge(traces::kDeviceNoDataPath, TraceThreadId(), name_, 0u);
        if (socket >= 0)
            close(socket);
        return;
    }
    socklen_t length;
    if (remote.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 &>(remote).sin6_port = peerUdpPort;
        length = sizeof(sockaddr_in6);
    } else {
        reinterpret_cast<sockaddr_in &>(remote).sin_port = peerUdpPort;
        length = sizeof(sockaddr_in);
    }
    if (connect(socket, reinterpret_cast<sockaddr *>(&remote), length) != 0) {
        TraceWriteLarge(traces::kDeviceNoDataPath, TraceThreadId(), name_,
                        static_cast<uint32_t>(errno));
        close(socket);
        return;
    }
    Progress(4, 0, 0);
    auto *plain = new SockTransport(socket, true, environment_.workarounds);
    GenericTunnel *tunnel;
    if (protocol->GetPathKind() == kPathUsb)
        tunnel = new GenericTunnel(address_, plain, this, false, record.slave);
    else
        tunnel = new GenericTunnel(
            address_, new SSLTransport(plain, Identity(), true, client, 0, "DTLS Tunnel"), this,
            true, record.slave);
    RegisterLocked(tunnel, &record);
}

void DeviceInstance_Impl::ControlConnectionClosed(TunnelProtocol *protocol)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const auto found =
        std::find_if(records_.begin(), records_.end(), [&](const std::unique_ptr<TunnelRecord> &r) {
            return r->protocol == protocol;
        });
    if (found == records_.end())
        return;
    std::unique_ptr<TunnelRecord> record = std::move(*found);
    records_.erase(found);
    record->closing = true;
    TraceWriteLarge(traces::kDeviceControlClosed, TraceThreadId(), name_,
                    static_cast<uint32_t>(record->state));
    CloseLater(record->tunnels);
    if (record->state == 0)
        PostWorkItem([protocol] { delete protocol; });
    record->slave->Release();
    IdleCheckLocked();
}

// ---------------------------------------------------------------------------------
// Tunnels

void DeviceInstance_Impl::RegisterLocked(GenericTunnel *tunnel, TunnelRecord *record)
{
    if (std::find(up_.begin(), up_.end(), tunnel) == up_.end())
        pending_.push_back(tunnel);
    if (record)
        record->tunnels.push_back(tunnel);
}

DeviceInstance_Impl::TunnelRecord *DeviceInstance_Impl::RecordOfLocked(GenericTunnel *tunnel)
{
    for (const auto &record : records_)
        if (std::find(record->tunnels.begin(), record->tunnels.end(), tunnel) !=
            record->tunnels.end())
            return record.get();
    return nullptr;
}

void DeviceInstance_Impl::OnTunnelUp(GenericTunnel *tunnel)
{
    const std::string tunnelName = tunnel->TunnelName();
    TraceWriteLarge(traces::kDeviceTunnelUp, TraceThreadId(), name_, tunnelName);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (tunnel != primaryWan_)
        Progress(tunnelName.find("Control") != std::string::npos ? 3 : 5, 0, 0);
    pending_.erase(std::remove(pending_.begin(), pending_.end(), tunnel), pending_.end());
    if (up_.empty())
        retryMark_ = true;
    up_.push_back(tunnel);
    ChooseCurrentLocked();
    if (tunnel == primaryWan_ && secondaryWan_) {
        TraceWriteLarge(traces::kDeviceWanSecondaryClosed, TraceThreadId(), name_);
        wanPathKinds_.erase(secondaryWan_);
        CloseLater({secondaryWan_});
        secondaryWan_ = nullptr;
    }
}

void DeviceInstance_Impl::OnTunnelClosed(GenericTunnel *tunnel)
{
    const std::string tunnelName = tunnel->TunnelName();
    TraceWriteLarge(traces::kDeviceTunnelClosed, TraceThreadId(), name_, tunnelName);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (tunnel != primaryWan_ && tunnelName.find("Control") != std::string::npos)
        Progress(0, 0, 0);
    const Ipv6Address peer = address_;
    PeerEvents *events = environment_.events;
    PostWorkItem([events, peer] { events->RequeryPeerServices(peer); });
    if (tunnel == primaryWan_) {
        wanPathKinds_.erase(tunnel);
        primaryWan_ = secondaryWan_;
        secondaryWan_ = nullptr;
    } else if (tunnel == secondaryWan_) {
        wanPathKinds_.erase(tunnel);
        secondaryWan_ = nullptr;
    }
    for (const auto &record : records_)
        record->tunnels.erase(std::remove(record->tunnels.begin(), record->tunnels.end(), tunnel),
                              record->tunnels.end());
    bool found = false;
    for (auto *list : {&pending_, &up_}) {
        const auto at = std::find(list->begin(), list->end(), tunnel);
        if (at != list->end()) {
            list->erase(at);
            found = true;
        }
    }
    if (tunnel == current_) {
        current_ = nullptr;
        ChooseCurrentLocked(true);
    }
    if ((!current_ || IsWanLocked(current_)) && handler_)
        handler_->SetPeerIpv4(address_, nullptr, 0);
    if (found) {
        // Called under the tunnel's own lock: its handler goes and it is released later.
        PostWorkItem([tunnel] {
            tunnel->SetHandler(nullptr);
            tunnel->Release();
        });
    }
    IdleCheckLocked();
}

void DeviceInstance_Impl::ChooseCurrentLocked(bool report)
{
    GenericTunnel *best = nullptr;
    for (GenericTunnel *tunnel : up_)
        if (!best || tunnel->Preference() >= best->Preference())
            best = tunnel;
    if (best == current_ && !report)
        return;
    ReportPathLocked(best);
    current_ = best;
    if (!current_)
        return;
    // Packets queued while connecting leave in the order they came.
    while (!queue_.empty()) {
        current_->SendPacket(queue_.front().data());
        queue_.pop_front();
    }
}

void DeviceInstance_Impl::ReportPathLocked(GenericTunnel *tunnel)
{
    PeerEvents &core = *environment_.events;
    if (!tunnel) {
        core.SetPeerTransport(address_, kPathDisconnected, 0, 0);
        return;
    }
    const auto wan = wanPathKinds_.find(tunnel);
    if (wan != wanPathKinds_.end()) {
        core.SetPeerTransport(address_, wan->second, 1, 0);
        return;
    }
    TunnelRecord *record = RecordOfLocked(tunnel);
    if (!record) {
        TraceWriteLarge(traces::kDeviceTunnelWithoutRecord, TraceThreadId(), name_,
                        tunnel->TunnelName());
        return;
    }
    core.SetPeerTransport(address_, record->protocol->GetPathKind(), 0, 0);
}

void DeviceInstance_Impl::OnPathFlags(uint16_t flags)
{
    std::string names;
    for (const auto &bit : kPathBitNames)
        if (flags & bit.bit)
            names += std::string(bit.name) + " ";
    TraceWriteLarge(traces::kDevicePathFlags, TraceThreadId(), name_, flags, names);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<GenericTunnel *> closing;
    for (auto *list : {&pending_, &up_}) {
        for (GenericTunnel *tunnel : *list) {
            bool close;
            if (IsWanLocked(tunnel)) {
                close = !(flags & (kPathWifiWan | kPathCellularWan));
            } else if (TunnelRecord *record = RecordOfLocked(tunnel)) {
                const uint8_t kind = record->protocol->GetPathKind();
                close = kind == kPathWifi  ? !(flags & kPathWifiLan)
                        : kind == kPathUsb ? !(flags & kPathUsbBit)
                                           : true;
            } else {
                close = true;
            }
            TraceWriteLarge(traces::kDevicePathDecision, TraceThreadId(), name_,
                            tunnel->TunnelName(), close ? 1u : 0u);
            if (close)
                closing.push_back(tunnel);
        }
    }
    CloseLater(closing);
    if (!primaryWan_)
        return;
    if (flags & kPathWifiWan)
        wanPathKinds_[primaryWan_] = kPathWifi;
    else if (flags & kPathCellularWan)
        wanPathKinds_[primaryWan_] = kPathCellular;
    else
        return;
    if (current_ == primaryWan_)
        ReportPathLocked(current_);
}

void DeviceInstance_Impl::CloseLater(const std::vector<GenericTunnel *> &tunnels)
{
    for (GenericTunnel *tunnel : tunnels) {
        tunnel->AddRef();
        PostWorkItem([tunnel] {
            tunnel->Close();
            tunnel->Release();
        });
    }
}

void DeviceInstance_Impl::CloseTunnelsTo(const sockaddr_storage &remote)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<GenericTunnel *> closing;
    for (auto *list : {&pending_, &up_})
        for (GenericTunnel *tunnel : *list)
            if (!IsWanLocked(tunnel) && tunnel->RemoteAddressEquals(remote))
                closing.push_back(tunnel);
    TraceWriteLarge(traces::kDeviceCloseTo, TraceThreadId(), name_,
                    static_cast<uint32_t>(closing.size()));
    CloseLater(closing);
}

void DeviceInstance_Impl::CloseTunnelsNotIn(const std::vector<sockaddr_storage> &localAddresses)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<GenericTunnel *> closing;
    for (auto *list : {&pending_, &up_})
        for (GenericTunnel *tunnel : *list)
            if (!IsWanLocked(tunnel) && !tunnel->IsLocalAddressIn(localAddresses))
                closing.push_back(tunnel);
    CloseLater(closing);
}

void DeviceInstance_Impl::ClearTrust()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    certificate_ = 0;
    wanContext_ = 0;
}

void DeviceInstance_Impl::Close()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    TraceWriteLarge(traces::kDeviceClosing, TraceThreadId(), name_);
    for (const auto &record : records_) {
        record->closing = true;
        // A control connection not yet a data path is closed by its socket alone.
        if (record->state == 0)
            record->protocol->Inner()->CloseAfterSending();
    }
    std::vector<GenericTunnel *> closing = pending_;
    closing.insert(closing.end(), up_.begin(), up_.end());
    CloseLater(closing);
    peer_ = nullptr;
    outgoing_ = false;
    closed_ = true;
    IdleCheckLocked();
}

// ---------------------------------------------------------------------------------
// IPv4 link-local negotiation

DeviceInstance_Impl::TunnelRecord *DeviceInstance_Impl::MostRecentRecordLocked()
{
    for (auto record = records_.rbegin(); record != records_.rend(); ++record)
        if (!(*record)->closing)
            return record->get();
    return nullptr;
}

bool DeviceInstance_Impl::StartIpv4Assignment()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    TunnelRecord *record = MostRecentRecordLocked();
    LinkLocalPool *pool = environment_.pool;
    if (!record || !pool)
        return false;
    LinkLocalAssignment assignment;
    const bool known = pool->FindAssignment(name_, assignment);
    if (known && assignment.state != kAssignmentNone)
        return false;
    uint32_t local = pool->ActiveLocalAddress();
    if (!local)
        local = GetAdapterLinkLocalAddress();
    if (!local)
        local = pool->AllocateAddress(name_);
    const uint32_t peer = pool->AllocateAddress(name_);
    if (!local || !peer)
        return false;
    if (!known && !pool->Reserve(name_, local, peer))
        return false;
    assignment.name = name_;
    assignment.local = local;
    assignment.peer = peer;
    assignment.state = kAssignmentRequested;
    pool->Update(assignment);
    return record->protocol->SendIpv4Assignment(local, peer);
}

bool DeviceInstance_Impl::ReleaseIpv4Assignment()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    TunnelRecord *record = MostRecentRecordLocked();
    if (!record || !environment_.pool)
        return false;
    environment_.pool->Release(name_);
    return record->protocol->SendIpv4Release();
}

void DeviceInstance_Impl::HandleAssignmentResult(uint32_t flags)
{
    LinkLocalPool *pool = environment_.pool;
    LinkLocalAssignment assignment;
    if (!pool || !pool->FindAssignment(name_, assignment)) {
        TraceWriteLarge(traces::kDeviceNoAssignment, TraceThreadId(), name_, flags);
        return;
    }
    TunnelRecord *record = MostRecentRecordLocked();
    TraceWriteLarge(traces::kDeviceAssignmentResult, TraceThreadId(), name_, flags);
    const auto noAddress = [&] {
        assignment.state = kAssignmentNone;
        pool->Update(assignment);
        if (handler_)
            handler_->SetPeerIpv4(address_, nullptr, 0);
    };
    if (flags == 0) {
        assignment.state = kAssignmentAccepted;
        pool->Update(assignment);
        if (handler_)
            handler_->SetPeerIpv4(address_, &assignment.peer, 1);
        if (!pool->StartAssignment(assignment.peer, assignment.local))
            TraceWriteLarge(traces::kDeviceAssignmentNotStarted, TraceThreadId(), name_, 0u);
        return;
    }
    if (flags & kAssignmentRefused) {
        assignment.state = kAssignmentNone;
        pool->Update(assignment);
        if (retryMark_ && record) {
            retryMark_ = false;
            assignment.state = kAssignmentRequested;
            pool->Update(assignment);
            record->protocol->SendIpv4Release();
            record->protocol->SendIpv4Assignment(assignment.local, assignment.peer);
        } else if (handler_) {
            handler_->SetPeerIpv4(address_, &assignment.peer, 0);
        }
        return;
    }
    if (!(flags & (kNewLocalWanted | kNewPeerWanted)))
        return;
    if (flags & kNewLocalWanted) {
        if (pool->ActiveLocalAddress()) {
            noAddress();
            return;
        }
        assignment.local = pool->AllocateAddress(name_);
    }
    if (flags & kNewPeerWanted)
        assignment.peer = pool->AllocateAddress(name_);
    if (!assignment.local || !assignment.peer || !record) {
        noAddress();
        return;
    }
    pool->Update(assignment);
    record->protocol->SendIpv4Assignment(assignment.local, assignment.peer);
}

// ---------------------------------------------------------------------------------
// The factory and the program's environment

DeviceInstance *DeviceInstanceMaker::CreateOutgoing(const DeviceInstanceSetup &setup,
                                                    TkCertificate certificate, TkUserContext user,
                                                    bool connectNow)
{
    return new DeviceInstance_Impl(environment_, setup, certificate, user, connectNow);
}

DeviceInstance *DeviceInstanceMaker::CreateIncoming(const DeviceInstanceSetup &setup,
                                                    TunnelProtocol *protocol, uint16_t udpPort)
{
    return new DeviceInstance_Impl(environment_, setup, protocol, udpPort);
}

} // namespace burrowd
