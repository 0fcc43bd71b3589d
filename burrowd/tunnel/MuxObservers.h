#pragma once

// What the tunnel multiplexer tells local client sessions: the result of a peer's IPv4
// link-local request or release, and changes of the VPN state.

#include "TunnelAddress.h"

#include <cstdint>

namespace burrowd {

class Ipv4Observer
{
public:
    virtual ~Ipv4Observer() = default;
    // ipv4: the address as a number whose most significant byte is the first address
    // byte; flag 1 when it is assigned to the peer, 0 otherwise.
    virtual void OnIpv4(const Ipv6Address &peer, uint32_t ipv4, uint8_t flag) = 0;
};

class VPNObserver
{
public:
    virtual ~VPNObserver() = default;
    virtual void OnVpnState(uint16_t state) = 0;
};

} // namespace burrowd
