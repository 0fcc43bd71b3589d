/*
 * Holds the tunnels to one peer, found through a LAN and a WAN provider, and picks the one that
 * carries packets. A packet goes to the current tunnel or waits in a short queue while the
 * providers are searched in order. Tunnels move from pending_ to up_, where ChooseCurrentLocked
 * picks by preference and empties the queue. The recursive lock_ guards this state, and closing
 * and deletion are posted as work items so that they run outside the callbacks that cause them.
 * The instance also negotiates a link-local IPv4 pair over the newest LAN control connection.
 */
#include "DeviceInstance.h"

#include "HostNetwork.h"
#include "LinkLocalPool.h"
#include "TunnelMux.h"
#include "TunnelTraces.h"
#include "WorkerPool.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>

namespace burrowd {

namespace {

constexpr size_t kMaxQueuedPackets = 10;

// Serves the trace text in OnPathFlags; a bit without a row still reaches the providers.
constexpr struct
{
    uint16_t bit;
    const char *name;
} kPathFlagNames[] = {{kPathFlagWifiLan, "WIFI_LAN"}, {kPathFlagUsb, "USB"},
                      {kPathFlagWifiWan, "WIFI_WAN"}, {kPathFlagCellularWan, "CELLULAR_WAN"},
                      {kPathFlagPan, "PAN"},          {kPathFlagAck, "ACK"}};

// IPv4 assignment result flags.
constexpr uint32_t kNewLocalWanted = 1;
// Can be combined with the bit above: a result of 3 asks for new addresses on both sides, while 0
// means the pair was accepted.
constexpr uint32_t kNewPeerWanted = 2;
constexpr uint32_t kAssignmentRefused = 4;

// Writes the bytes from the given index as hexadecimal pairs, without leading zeros or "::"
// shortening: bytes 0x00 0x1a become "1a". The index must be even, or the groups would straddle
// the address's own and the last read would run past its end.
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

} // namespace

// ---------------------------------------------------------------------------------
// Construction and deletion

DeviceInstance_Impl::DeviceInstance_Impl(const DeviceEnvironment &environment,
                                         const DeviceInstanceSetup &setup,
                                         TkCertificate certificate, TkUserContext user,
                                         bool connectNow)
    : environment_(environment), outgoing_(true), lan_(*this, setup.endpoints),
      wan_(*this), providers_{&lan_, &wan_}
{
    // The providers already hold a reference to this object, but its address and name are set
    // here. Init therefore precedes the traces and anything that starts a search.
    Init(setup);
    certificate_ = certificate;
    wanContext_ = user;
    // The certificate returned here belongs to the instance, whose destructor frees it.
    if (certificate_ && environment_.peerCertificate)
        peerCertificate_ = environment_.peerCertificate(certificate_);
    TraceWriteLarge(traces::kDeviceCreated, TraceThreadId(), name_, addressText_, 1u,
                    static_cast<uint32_t>(user));
    if (connectNow)
        Connect();
}

DeviceInstance_Impl::DeviceInstance_Impl(const DeviceEnvironment &environment,
                                         const DeviceInstanceSetup &setup, TunnelProtocol *protocol,
                                         uint16_t udpPort)
    : environment_(environment), outgoing_(false), lan_(*this, setup.endpoints),
      wan_(*this), providers_{&lan_, &wan_}
{
    // Needed before the takeover, which can call back into the instance and use its name and
    // address.
    Init(setup);
    TraceWriteLarge(traces::kDeviceCreated, TraceThreadId(), name_, addressText_, 0u, 0u);
    TakeOverControlConnection(protocol, udpPort);
}

void DeviceInstance_Impl::Init(const DeviceInstanceSetup &setup)
{
    peer_ = setup.peer;
    handler_ = setup.handler;
    address_ = setup.address;
    addressText_ = Groups(address_, 0);
    // The last eight bytes, as four groups, name the instance in traces and serve as its key in
    // the link-local pool.
    name_ = Groups(address_, 8);
    environment_.events->AddPeerReference(address_);
}

DeviceInstance_Impl::~DeviceInstance_Impl()
{
    if (peerCertificate_)
        X509_free(peerCertificate_);
    environment_.events->ReleasePeerReference(address_);
}

// Posts the deletion once nothing is left to wait for. An outgoing instance stays, even without
// tunnels, until Close clears outgoing_. The caller must hold lock_.
void DeviceInstance_Impl::IdleCheckLocked()
{
    if (outgoing_ || teardownPosted_ || !pending_.empty() || !up_.empty())
        return;
    for (const PathProvider *provider : providers_)
        if (!provider->Idle())
            return;
    // Set before posting, so that a later idle check cannot post a second deletion.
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
        // The pointer is taken out under the lock but used after it is released, so the
        // multiplexer is not called with lock_ held. It is null after Close, and the removal is
        // then skipped.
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
    // Returns true whether the packet is sent, queued or dropped, so the result says nothing about
    // delivery.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (current_) {
        // The record is the multiplexer's and not read again: framed in place.
        current_->SendPacket(const_cast<uint8_t *>(record));
        return true;
    }
    // A provider already has a connection but no tunnel is current: the packet is neither queued
    // nor allowed to start another search.
    if (HoldsConnection()) {
        TraceWriteLarge(traces::kDevicePacketDropped, TraceThreadId(), name_);
        return true;
    }
    // The caller keeps its record, so the queue takes a copy: four header bytes plus the payload,
    // 64 bytes for a record length of 60.
    queue_.emplace_back(record, record + 4 + RecordLength(record));
    // The newest packets are kept: the eleventh pushes out the oldest.
    if (queue_.size() > kMaxQueuedPackets) {
        queue_.pop_front();
        TraceWriteLarge(traces::kDeviceQueueFull, TraceThreadId(), name_);
    }
    SearchFrom(0);
    return true;
}

void DeviceInstance_Impl::SendPackets(PacketBatch *batch)
{
    // The batch changes hands here: the handler takes it over, and without a handler it is
    // released at once.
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
// The providers

void DeviceInstance_Impl::Connect()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    SearchFrom(0);
}

// Asks the providers in order from the index and stops at the first that begins searching. LAN is
// 0 and WAN is 1, so WAN is asked at once if LAN cannot search, or later through OnSearchEnded.
// The caller must hold lock_.
void DeviceInstance_Impl::SearchFrom(size_t index)
{
    // A closed instance asks for nothing more: an attempt that ends after the close must
    // not go on to the WAN.
    if (closed_)
        return;
    for (; index < providers_.size(); ++index)
        if (providers_[index]->StartSearch() == PathProvider::kSearching)
            return;
}

size_t DeviceInstance_Impl::IndexOf(const PathProvider &provider) const
{
    // A provider not in the list gives the list's size, and callers that continue from the next
    // index then do nothing.
    return static_cast<size_t>(std::find(providers_.begin(), providers_.end(), &provider) -
                               providers_.begin());
}

bool DeviceInstance_Impl::HoldsConnection() const
{
    return std::any_of(providers_.begin(), providers_.end(),
                       [](const PathProvider *provider) { return provider->HoldsConnection(); });
}

void DeviceInstance_Impl::OnConnectionFound(PathProvider &provider)
{
    // Providers later in the order are fallbacks, so their pending work is dropped once an earlier
    // one has a connection. Earlier providers are left alone.
    for (size_t index = IndexOf(provider) + 1; index < providers_.size(); ++index)
        providers_[index]->DropPending();
}

void DeviceInstance_Impl::OnSearchEnded(PathProvider &provider, bool asked)
{
    // The search moves on when the ended one had been asked for; otherwise just the idle check
    // follows. That check comes last so that it sees the state the next search leaves.
    if (asked)
        SearchFrom(IndexOf(provider) + 1);
    IdleCheckLocked();
}

void DeviceInstance_Impl::AddEndpoint(const PeerEndpoint &endpoint)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    lan_.AddEndpoint(endpoint);
}

void DeviceInstance_Impl::RemoveEndpoint(const PeerEndpoint &endpoint)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    lan_.RemoveEndpoint(endpoint);
}

void DeviceInstance_Impl::TakeOverControlConnection(TunnelProtocol *protocol, uint16_t udpPort)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    lan_.TakeOver(protocol, udpPort);
}

void DeviceInstance_Impl::AcceptWan(TkWanHandle wan)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    wan_.Accept(wan);
}

void DeviceInstance_Impl::Refuse()
{
    MuxPeer *peer;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        peer = peer_;
    }
    // Called without lock_, on a copy of the pointer. Close then clears peer_, so the later
    // deletion does not remove the instance a second time.
    if (peer)
        peer->RemoveDeviceInstance(this);
    Close();
}

// ---------------------------------------------------------------------------------
// Tunnels

PathProvider *DeviceInstance_Impl::ProviderOf(GenericTunnel *tunnel) const
{
    const auto found = providerOf_.find(tunnel);
    return found == providerOf_.end() ? nullptr : found->second;
}

void DeviceInstance_Impl::AddTunnel(GenericTunnel *tunnel, PathProvider &provider)
{
    providerOf_[tunnel] = &provider;
    // A tunnel may come up before it is added here. It is then in up_ already, and listing it as
    // pending too would leave a stale entry that blocks the idle check.
    if (std::find(up_.begin(), up_.end(), tunnel) == up_.end())
        pending_.push_back(tunnel);
}

void DeviceInstance_Impl::OnTunnelUp(GenericTunnel *tunnel, PathProvider &provider)
{
    TraceWriteLarge(traces::kDeviceTunnelUp, TraceThreadId(), name_, tunnel->TunnelName());
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Recorded here as well as in AddTunnel, because choosing the current tunnel below needs the
    // provider for its path report.
    providerOf_[tunnel] = &provider;
    provider.TunnelUp(tunnel);
    pending_.erase(std::remove(pending_.begin(), pending_.end(), tunnel), pending_.end());
    // The first tunnel after a time without any allows one more try if the peer refuses the IPv4
    // pair.
    if (up_.empty())
        retryMark_ = true;
    up_.push_back(tunnel);
    ChooseCurrentLocked();
}

void DeviceInstance_Impl::OnTunnelClosed(GenericTunnel *tunnel, PathProvider &provider)
{
    TraceWriteLarge(traces::kDeviceTunnelClosed, TraceThreadId(), name_, tunnel->TunnelName());
    std::lock_guard<std::recursive_mutex> guard(lock_);
    provider.TunnelClosed(tunnel);
    PeerEvents *events = environment_.events;
    // The work item captures copies and not the instance, which may be deleted before the item
    // runs.
    const Ipv6Address peer = address_;
    PostWorkItem([events, peer] { events->RequeryPeerServices(peer); });
    providerOf_.erase(tunnel);
    bool found = false;
    for (auto *list : {&pending_, &up_}) {
        const auto at = std::find(list->begin(), list->end(), tunnel);
        if (at != list->end()) {
            list->erase(at);
            found = true;
        }
    }
    if (tunnel == current_) {
        // Cleared before choosing so that the closed tunnel is not mistaken for the current one.
        // The forced report matters when the last tunnel goes: best and current_ are then both
        // null, and the disconnect would otherwise go unreported.
        current_ = nullptr;
        ChooseCurrentLocked(true);
    }
    // The link-local pair is the control connection's: it goes with the last LAN path.
    PathProvider *carrying = current_ ? ProviderOf(current_) : nullptr;
    if ((!carrying || !carrying->CarriesLinkLocal()) && handler_)
        handler_->SetPeerIpv4(address_, nullptr, 0);
    // The instance's reference is given back once: a repeated close report finds the tunnel in
    // neither list.
    if (found) {
        // Called under the tunnel's own lock: its handler goes and it is released later.
        PostWorkItem([tunnel] {
            tunnel->SetHandler(nullptr);
            tunnel->Release();
        });
    }
    // Comes after the lists are updated, since this may have been the last tunnel an incoming or
    // closed instance was waiting for.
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
        // The record is freed right after the call, so the tunnel must not keep a pointer to it.
        current_->SendPacket(queue_.front().data());
        queue_.pop_front();
    }
}

void DeviceInstance_Impl::ReportPathLocked(GenericTunnel *tunnel)
{
    if (!tunnel) {
        environment_.events->SetPeerTransport(address_, kPathDisconnected, 0, 0);
        return;
    }
    PathProvider *provider = ProviderOf(tunnel);
    PathReport report;
    // Without a report from the provider, the transport last announced for the peer stays in
    // place.
    if (!provider || !provider->Report(tunnel, report)) {
        TraceWriteLarge(traces::kDeviceTunnelWithoutRecord, TraceThreadId(), name_,
                        tunnel->TunnelName());
        return;
    }
    environment_.events->SetPeerTransport(address_, report.kind, report.wan, 0);
}

void DeviceInstance_Impl::OnPathFlags(uint16_t flags)
{
    std::string names;
    for (const auto &bit : kPathFlagNames)
        if (flags & bit.bit)
            names += std::string(bit.name) + " ";
    TraceWriteLarge(traces::kDevicePathFlags, TraceThreadId(), name_, flags, names);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<GenericTunnel *> closing;
    for (auto *list : {&pending_, &up_}) {
        for (GenericTunnel *tunnel : *list) {
            PathProvider *provider = ProviderOf(tunnel);
            // Each provider judges its own tunnels against the announced paths; a tunnel without a
            // known provider is closed.
            const bool close = !provider || !provider->KeepsOn(tunnel, flags);
            TraceWriteLarge(traces::kDevicePathDecision, TraceThreadId(), name_,
                            tunnel->TunnelName(), close ? 1u : 0u);
            if (close)
                closing.push_back(tunnel);
        }
    }
    // Closing is posted, so the lists keep their tunnels until OnTunnelClosed takes them out.
    CloseLater(closing);
    // Providers hear of the flags after the decisions above. One may return a tunnel whose path
    // changed, and that is reported if it is the tunnel in use.
    for (PathProvider *provider : providers_)
        if (GenericTunnel *changed = provider->OnPathsAnnounced(flags))
            if (changed == current_)
                ReportPathLocked(current_);
}

void DeviceInstance_Impl::CloseLater(const std::vector<GenericTunnel *> &tunnels)
{
    for (GenericTunnel *tunnel : tunnels) {
        // The extra reference keeps the tunnel alive until the work item runs, even if it closes
        // by itself first and the instance gives up its own reference.
        tunnel->AddRef();
        PostWorkItem([tunnel] {
            tunnel->Close();
            tunnel->Release();
        });
    }
}

// Tunnels without host addresses (tetherkit's WAN channels) are never closed here.
void DeviceInstance_Impl::CloseTunnelsTo(const sockaddr_storage &remote)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<GenericTunnel *> closing;
    for (auto *list : {&pending_, &up_})
        for (GenericTunnel *tunnel : *list)
            if (tunnel->RemoteAddressEquals(remote))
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
            if (!tunnel->IsLocalAddressIn(localAddresses))
                closing.push_back(tunnel);
    CloseLater(closing);
}

void DeviceInstance_Impl::ClearTrust()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    certificate_ = 0;
    wanContext_ = 0;
}

// Stops the providers and asks pending and up tunnels to close. Deletion follows when the last has
// reported OnTunnelClosed, or is posted right here if nothing is left, so callers must not use the
// instance afterwards.
void DeviceInstance_Impl::Close()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    TraceWriteLarge(traces::kDeviceClosing, TraceThreadId(), name_);
    for (PathProvider *provider : providers_)
        provider->Close();
    std::vector<GenericTunnel *> closing = pending_;
    closing.insert(closing.end(), up_.begin(), up_.end());
    CloseLater(closing);
    // Deletion will no longer take the instance out of the multiplexer, so the caller must see to
    // that, as Refuse does.
    peer_ = nullptr;
    // Lets the idle check delete an instance that was created as outgoing.
    outgoing_ = false;
    closed_ = true;
    IdleCheckLocked();
}

// ---------------------------------------------------------------------------------
// IPv4 link-local negotiation

bool DeviceInstance_Impl::StartIpv4Assignment()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    TunnelProtocol *control = lan_.NewestControl();
    LinkLocalPool *pool = environment_.pool;
    if (!control || !pool)
        return false;
    LinkLocalAssignment assignment;
    const bool known = pool->FindAssignment(name_, assignment);
    // A pair that is requested or accepted is left as it is; a known entry in state none may be
    // proposed again.
    if (known && assignment.state != kAssignmentNone)
        return false;
    // An address the pool already uses comes first, then one found on the adapter, and a new one
    // is allocated when both are zero.
    uint32_t local = pool->ActiveLocalAddress();
    if (!local)
        local = GetAdapterLinkLocalAddress();
    if (!local)
        local = pool->AllocateAddress(name_);
    const uint32_t peer = pool->AllocateAddress(name_);
    if (!local || !peer)
        return false;
    // A reservation is made for a name new to the pool; a known entry is overwritten by the update
    // below.
    if (!known && !pool->Reserve(name_, local, peer))
        return false;
    assignment.name = name_;
    assignment.local = local;
    assignment.peer = peer;
    assignment.state = kAssignmentRequested;
    // Stored before sending, so that the peer's answer finds the pair and its state in the pool.
    pool->Update(assignment);
    return control->SendIpv4Assignment(local, peer);
}

bool DeviceInstance_Impl::ReleaseIpv4Assignment()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    TunnelProtocol *control = lan_.NewestControl();
    if (!control || !environment_.pool)
        return false;
    // The pair is given up locally before the peer is told. Without a control connection the
    // method has already returned, and the pair stays reserved.
    environment_.pool->Release(name_);
    return control->SendIpv4Release();
}

void DeviceInstance_Impl::OnLinkLocalMessage(const ControlMessage &message)
{
    switch (message.type) {
    case kIpv4AssignmentResult: {
        uint32_t flags = 0;
        if (ParseFirstWord(message, flags))
            HandleAssignmentResult(flags);
        return;
    }
    case kIpv4Released: {
        uint32_t address = 0;
        // The address serves the trace alone and stays 0 if the message carries none; the peer's
        // IPv4 address is withdrawn either way.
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
    default:
        return;
    }
}

void DeviceInstance_Impl::HandleAssignmentResult(uint32_t flags)
{
    LinkLocalPool *pool = environment_.pool;
    LinkLocalAssignment assignment;
    if (!pool || !pool->FindAssignment(name_, assignment)) {
        TraceWriteLarge(traces::kDeviceNoAssignment, TraceThreadId(), name_, flags);
        return;
    }
    TunnelProtocol *control = lan_.NewestControl();
    TraceWriteLarge(traces::kDeviceAssignmentResult, TraceThreadId(), name_, flags);
    // Ends the negotiation: state none lets StartIpv4Assignment propose again, and the handler
    // loses the peer's address.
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
    // Tested before the other bits, so a result of 5, refused plus new local, counts as a refusal.
    if (flags & kAssignmentRefused) {
        assignment.state = kAssignmentNone;
        pool->Update(assignment);
        // One retry with the same pair: the mark is used up, and a release goes out ahead of the
        // new request. A second refusal finds the mark cleared and goes to the handler, unless a
        // first tunnel has come up again in between.
        if (retryMark_ && control) {
            retryMark_ = false;
            assignment.state = kAssignmentRequested;
            pool->Update(assignment);
            control->SendIpv4Release();
            control->SendIpv4Assignment(assignment.local, assignment.peer);
        } else if (handler_) {
            handler_->SetPeerIpv4(address_, &assignment.peer, 0);
        }
        return;
    }
    // A result with none of the known bits, such as 8, leaves the assignment as it was.
    if (!(flags & (kNewLocalWanted | kNewPeerWanted)))
        return;
    if (flags & kNewLocalWanted) {
        // A local address already active in the pool is not exchanged at the wish of one peer, so
        // the negotiation ends here.
        if (pool->ActiveLocalAddress()) {
            noAddress();
            return;
        }
        assignment.local = pool->AllocateAddress(name_);
    }
    if (flags & kNewPeerWanted)
        assignment.peer = pool->AllocateAddress(name_);
    // Zero means that no address could be had; without a control connection the new pair could not
    // be sent either.
    if (!assignment.local || !assignment.peer || !control) {
        noAddress();
        return;
    }
    // The pool gets the changed pair before it is sent, so the next result is judged against it.
    // With flags of 2 the local address stays and the peer's is new.
    pool->Update(assignment);
    control->SendIpv4Assignment(assignment.local, assignment.peer);
}

// ---------------------------------------------------------------------------------
// The factory

DeviceInstance *DeviceInstanceMaker::CreateOutgoing(const DeviceInstanceSetup &setup,
                                                    TkCertificate certificate, TkUserContext user,
                                                    bool connectNow)
{
    // The caller gets a bare pointer but must not delete it: the instance deletes itself through a
    // work item after Close.
    return new DeviceInstance_Impl(environment_, setup, certificate, user, connectNow);
}

DeviceInstance *DeviceInstanceMaker::CreateIncoming(const DeviceInstanceSetup &setup,
                                                    TunnelProtocol *protocol, uint16_t udpPort)
{
    // An incoming instance may delete itself without Close, as soon as it has no tunnels and its
    // providers are idle.
    return new DeviceInstance_Impl(environment_, setup, protocol, udpPort);
}

} // namespace burrowd
