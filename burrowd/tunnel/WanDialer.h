#pragma once

// The WAN paths of a device: the provider that asks tetherkit for a WAN channel to the
// phone (at most once per interval of the WAN throttle) and takes the channels the phone
// asks for; each channel carries one DTLS tunnel. A device keeps two WAN tunnels at
// most: a new one becomes the primary, the one it replaces stays until the new one is
// up. The phone's path announcements say whether a WAN path runs over Wi-Fi or cellular.

#include "PathProvider.h"

#include <map>

namespace burrowd {

class WanDialer : public PathProvider
{
public:
    explicit WanDialer(PathOwner &owner) : PathProvider(owner) {}
    WanDialer(const WanDialer &) = delete;
    WanDialer &operator=(const WanDialer &) = delete;

    // A WAN channel the phone opened.
    void Accept(TkWanHandle wan);

    // PathProvider
    Search StartSearch() override;
    void DropPending() override;
    bool Idle() const override { return !pending_ && !primary_ && !secondary_; }
    bool Report(GenericTunnel *tunnel, PathReport &report) override;
    bool KeepsOn(GenericTunnel *tunnel, uint16_t flags) override;
    GenericTunnel *OnPathsAnnounced(uint16_t flags) override;
    void TunnelUp(GenericTunnel *tunnel) override;
    void TunnelClosed(GenericTunnel *tunnel) override;

private:
    static void OnCompleted(TkWanHandle wan, void *self);
    void CreateTunnel(bool client, TkWanHandle wan);
    void CloseChannel(TkWanHandle wan);

    TkWanHandle pending_ = 0;
    GenericTunnel *primary_ = nullptr;
    GenericTunnel *secondary_ = nullptr;
    std::map<GenericTunnel *, uint8_t> kinds_; // the path kind of each WAN tunnel
};

} // namespace burrowd
