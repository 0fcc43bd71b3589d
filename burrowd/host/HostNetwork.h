#pragma once

// The host side of the tunnel adapter, set up through rtnetlink: the adapter's own
// tunnel address and the route fd00::/8 through it, its IPv4 link-local address, and
// for each IPv4 peer a /32 route and a permanent neighbour entry with the peer MAC.
// The adapter is recognised by its hardware address (the process-wide adapter MAC).
//
// Calls may block for seconds (attempts with pauses, the route check's wait), so they
// run on the monitors', the link-local pool's and the engine's start-up threads only.

#include "TunnelAddress.h"

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace burrowd {

// Results of the fd00::/8 route check (also the VPN state the monitor reports).
enum RouteCheck : int
{
    kRoutePresent = 0, // "NO VPN"
    kRouteMissing = 1, // "VPN": still missing after it was added again
    kRouteError = 2    // the table could not be read or the adapter was not found
};
const char *RouteCheckText(int result);

// The tunnel adapter's interface index: up to 20 looks, 100 ms apart; 0 when none.
int FindTunnelAdapter();
// One look; 0 when the adapter (or its MAC) is not known.
int FindTunnelAdapterNow();

// The interface index the adapter's IPv6 set-up last used (0: none yet).
int AdapterIpv6Index();

// Adds or removes an address of an interface: 0, EEXIST when it is already there (add),
// or the errno the kernel reports. IPv6 addresses are added without duplicate address
// detection, so that they can be used at once.
int AddUnicastAddress(int ifindex, int family, const void *address, int prefixLength);
int DeleteUnicastAddress(int ifindex, int family, const void *address, int prefixLength);

// The first IPv4 address of the adapter in 169.254.0.0/16 (host order), else 0.
uint32_t GetAdapterLinkLocalAddress();
// Gives the adapter the IPv4 address (host order); nothing when it has it already.
void SetAdapterIpv4Address(uint32_t address, int prefixLength);
// A /32 route to the peer through the adapter from the local address, and (with a
// known adapter MAC) a permanent neighbour entry with the peer MAC. 0 or an errno.
int AddPeerHostRoute(uint32_t local, uint32_t peer);
int RemovePeerHostRoute(uint32_t local, uint32_t peer);

// The route fd00::/8 through an interface: added (0, EEXIST, or an errno), looked up.
int AddFd00Route(int ifindex);
int HasFd00Route(int ifindex);
// Adds the route when it is missing, waits 5 s and looks again: a RouteCheck.
int EnsureFd00Route();

// Sets the adapter up for the own tunnel address: every other address outside fe80::/10
// goes, the own address and the route fd00::/8 are added. The adapter's index, 0 when
// the adapter is not found.
int ConfigureAdapterIpv6(const Ipv6Address &own);
// Runs the set-up again when the adapter's addresses lack the own tunnel address.
void EnsureOwnIpv6OnAdapter(const std::vector<Ipv6Address> &adapterAddresses);

// One unicast address of a host interface, or one on-link prefix (prefixLength set).
struct HostAddress
{
    sockaddr_storage address{};
    int prefixLength = 0;
};
// Other adapters' /30 link-local networks need no repair here; they are traced.
void FixLinkLocalSlash30Routes(const std::vector<HostAddress> &addresses,
                               const std::vector<HostAddress> &prefixes);

} // namespace burrowd
