#pragma once

// Two background threads that keep the tunnel set-up valid, both woken by rtnetlink:
// - "Routing Change Thread": a change of the routes that cover fd00:: is followed, 5 s
//   later, by the route check (which puts a missing fd00::/8 route back and looks again
//   5 s later); the result is the VPN state it reports (the multiplexer keeps and
//   pushes it).
// - "Interface change thread": an address change is followed, 1800 ms later, by one
//   rescan of the host's interfaces (however many changes came meanwhile), which puts
//   the adapter's own address back and reports the host's addresses (the multiplexer
//   closes the tunnels that lost theirs).
// Both run until the process ends.

#include "HostNetwork.h"

#include <cstdint>
#include <functional>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <vector>

namespace burrowd {

// Where the monitors' results go.
using VpnStateHandler = std::function<void(uint32_t state)>;
using HostAddressesHandler = std::function<void(const std::vector<sockaddr_storage> &addresses)>;

void StartRoutingChangeMonitor(VpnStateHandler vpnState);
void StartInterfaceChangeMonitor(HostAddressesHandler hostAddresses);

// Whether a route notification concerns the way to fd00:: (an IPv6 route whose prefix
// holds that address); an overrun (no message) counts as one.
bool RouteChangeAffectsTunnel(const nlmsghdr *message);

// The host's interfaces as a rescan sees them: every unicast address of the other
// interfaces, and their on-link prefixes without multicast, host routes and the
// fc00::/7 and higher IPv6 prefixes.
struct HostInterfaces
{
    int interfaceCount = 0;
    std::vector<Ipv6Address> adapterAddresses; // the tunnel adapter's IPv6 addresses
    std::vector<HostAddress> addresses;
    std::vector<HostAddress> prefixes;
};
bool ReadHostInterfaces(int adapterIndex, HostInterfaces &interfaces);

// One rescan: repairs the adapter's own address and reports the host's addresses.
void RescanHostInterfaces(const HostAddressesHandler &hostAddresses);

} // namespace burrowd
