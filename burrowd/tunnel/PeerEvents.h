#pragma once

// What the tunnel engine tells the rest of Burrowd about phones: which phones it is
// reaching (their discovered services are kept meanwhile), when a phone's services are
// to be asked for or sent to the clients again, the progress of its connections and the
// path its traffic takes. The discovery core listens; the engine is handed it.

#include "TunnelAddress.h"

#include <cstdint>

namespace burrowd {

class PeerEvents
{
public:
    virtual ~PeerEvents() = default;
    virtual void AddPeerReference(const Ipv6Address &peer) = 0;
    virtual void ReleasePeerReference(const Ipv6Address &peer) = 0;
    // Asks the network again for the peer's services.
    virtual void RequeryPeerServices(const Ipv6Address &peer) = 0;
    // Sends the services known of the peer to the clients again.
    virtual void RefreshPeerServices(const Ipv6Address &peer) = 0;
    // value1: the road (1 LAN and USB, 2 WAN), then the road's three values.
    virtual void NotifyConnectionProgress(const Ipv6Address &peer, uint32_t value1, uint32_t value2,
                                          uint32_t value3, uint32_t value4) = 0;
    // The path kind carrying the peer's traffic (0: none), attribute1 1 on WAN.
    virtual void SetPeerTransport(const Ipv6Address &peer, uint32_t state, uint8_t attribute1,
                                  uint8_t attribute2) = 0;
};

// Tells nobody: for parts used without a discovery.
PeerEvents &NoPeerEvents();

} // namespace burrowd
