/*
 * Requests or accepts wide-area channels to one device and wraps each in a DTLS tunnel that it
 * hands to owner_. StartSearch leaves a request in pending_; its completion or an incoming channel
 * leads to CreateTunnel, which makes the new tunnel primary_. A tunnel replaced by an incoming one
 * waits as secondary_ until the new one is up or closed. OnCompleted takes the owner's lock
 * itself, while the other methods take none.
 */
#include "WanDialer.h"

#include "TunnelTraces.h"
#include "WanThrottle.h"

#include <algorithm>

namespace burrowd {

PathProvider::Search WanDialer::StartSearch()
{
    const std::string &name = owner_.DeviceName();
    if (owner_.HoldsConnection()) {
        TraceWriteLarge(traces::kDeviceWanSkipped, TraceThreadId(), name, 1u);
        return kSearching;
    }
    if (pending_ || primary_ || secondary_) {
        TraceWriteLarge(traces::kDeviceWanSkipped, TraceThreadId(), name, 2u);
        return kSearching;
    }
    const DeviceEnvironment &environment = owner_.Environment();
    // Asked only after the exits above, so a search skipped for an existing connection or request
    // never reaches the throttle.
    if (environment.throttle && !environment.throttle->Allow(owner_.Address())) {
        TraceWriteLarge(traces::kDeviceWanSkipped, TraceThreadId(), name, 3u);
        return kNothingToTry;
    }
    if (!environment.connectWan) {
        TraceWriteLarge(traces::kDeviceWanSkipped, TraceThreadId(), name, 4u);
        return kNothingToTry;
    }
    TkWanHandle pending = 0;
    const int result =
        environment.connectWan(owner_.Address(), owner_.User(), OnCompleted, this, &pending);
    TraceWriteLarge(traces::kDeviceWanRequested, TraceThreadId(), name,
                    static_cast<uint32_t>(result));
    // Success with a zero handle also counts as nothing to try, since no request could be tracked
    // or dropped later.
    pending_ = result == 0 ? pending : 0;
    return pending_ ? kSearching : kNothingToTry;
}

void WanDialer::OnCompleted(TkWanHandle wan, void *argument)
{
    auto *self = static_cast<WanDialer *>(argument);
    std::lock_guard<std::recursive_mutex> guard(self->owner_.Lock());
    // Cleared before the owner is told, as StartSearch would otherwise still see a request running
    // and skip.
    self->pending_ = 0;
    TraceWriteLarge(traces::kDeviceWanCompleted, TraceThreadId(), self->owner_.DeviceName(),
                    wan ? 1u : 0u);
    if (wan && self->owner_.Closed()) {
        // Closed while the request ran: the channel would carry nothing.
        self->CloseChannel(wan);
        // Zero sends a closed owner down the same path as a failed request.
        wan = 0;
    }
    if (wan)
        self->CreateTunnel(true, wan);
    else
        self->owner_.OnSearchEnded(*self, true);
}

void WanDialer::DropPending()
{
    if (!pending_)
        return;
    TraceWriteLarge(traces::kDeviceWanDropped, TraceThreadId(), owner_.DeviceName());
    CloseChannel(pending_);
    pending_ = 0;
}

void WanDialer::CloseChannel(TkWanHandle wan)
{
    if (const auto &close = owner_.Environment().closeWan)
        close(wan);
}

// Takes over the channel: it ends up either closed or in a tunnel. At most two tunnels are held,
// so a further channel is refused while secondary_ is set.
void WanDialer::Accept(TkWanHandle wan)
{
    const std::string &name = owner_.DeviceName();
    if (secondary_ || owner_.Closed()) {
        TraceWriteLarge(traces::kDeviceWanRefused, TraceThreadId(), name);
        CloseChannel(wan);
        return;
    }
    if (pending_) {
        // Both sides asked at once: the side with the lower address gives its own up.
        const Ipv6Address &own = OwnTunnelAddress();
        const Ipv6Address &peer = owner_.Address();
        // With own address fd00::1 and peer fd00::2 this is true and the own request is closed;
        // the peer computes false and keeps its request.
        const bool peerGreater =
            std::lexicographical_compare(own.begin(), own.end(), peer.begin(), peer.end());
        TraceWriteLarge(traces::kDeviceWanCrossed, TraceThreadId(), name, peerGreater ? 1u : 0u);
        if (peerGreater) {
            CloseChannel(pending_);
            pending_ = 0;
        }
    }
    if (primary_) {
        TraceWriteLarge(traces::kDeviceWanSecondary, TraceThreadId(), name);
        secondary_ = primary_;
        primary_ = nullptr;
    }
    CreateTunnel(false, wan);
}

void WanDialer::CreateTunnel(bool client, TkWanHandle wan)
{
    const DeviceEnvironment &environment = owner_.Environment();
    if (environment.throttle)
        environment.throttle->Reset(owner_.Address());
    auto *slave = new PingSlave;
    auto *transport = new SSLTransport(new WanTransport(wan, environment.wanChannel),
                                       owner_.Identity(), true, client, 0, "WAN DTLS tunnel");
    auto *tunnel = new GenericTunnel(owner_.Address(), transport, this, true, slave);
    TraceWriteLarge(traces::kDeviceWanTunnel, TraceThreadId(), owner_.DeviceName(),
                    tunnel->TunnelName());
    // Recorded before AddTunnel, so a Report call made from within it already knows the tunnel.
    primary_ = tunnel;
    kinds_[tunnel] = kPathUnknown;
    owner_.AddTunnel(tunnel, *this);
    slave->Release();
}

// On false the tunnel is not one of this dialer's and the report is left untouched.
bool WanDialer::Report(GenericTunnel *tunnel, PathReport &report)
{
    const auto found = kinds_.find(tunnel);
    if (found == kinds_.end())
        return false;
    report.kind = found->second;
    report.wan = 1;
    return true;
}

bool WanDialer::KeepsOn(GenericTunnel *tunnel, uint16_t flags)
{
    return kinds_.count(tunnel) != 0 && (flags & (kPathFlagWifiWan | kPathFlagCellularWan)) != 0;
}

GenericTunnel *WanDialer::OnPathsAnnounced(uint16_t flags)
{
    if (!primary_)
        return nullptr;
    // Wi-Fi wins when both flags are set. Only the primary tunnel's kind changes.
    if (flags & kPathFlagWifiWan)
        kinds_[primary_] = kPathWifi;
    else if (flags & kPathFlagCellularWan)
        kinds_[primary_] = kPathCellular;
    else
        return nullptr;
    return primary_;
}

void WanDialer::TunnelUp(GenericTunnel *tunnel)
{
    if (tunnel != primary_ || !secondary_)
        return;
    TraceWriteLarge(traces::kDeviceWanSecondaryClosed, TraceThreadId(), owner_.DeviceName());
    // Forgotten before it closes, so its later TunnelClosed matches neither pointer and changes
    // nothing.
    kinds_.erase(secondary_);
    owner_.CloseLater({secondary_});
    secondary_ = nullptr;
}

void WanDialer::TunnelClosed(GenericTunnel *tunnel)
{
    if (tunnel == primary_) {
        kinds_.erase(tunnel);
        // If the new tunnel closes before it is up, the older one takes its place again; with no
        // secondary both become null and StartSearch may dial again.
        primary_ = secondary_;
        secondary_ = nullptr;
    } else if (tunnel == secondary_) {
        kinds_.erase(tunnel);
        secondary_ = nullptr;
    }
}

} // namespace burrowd
