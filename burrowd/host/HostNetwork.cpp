/*
 * Finds the tunnel adapter by its MAC address and sets up its addresses, peer routes, neighbour
 * entries and the fd00::/8 route through rtnetlink. FindTunnelAdapter waits a while for the
 * adapter to appear, whereas FindTunnelAdapterNow looks once; both return an interface index, with
 * 0 for none. The setup functions accept EEXIST as success, so they can be repeated. IPv4
 * addresses travel as host-order integers and are turned to network order just before they go to
 * the kernel, except in AddUnicastAddress and DeleteUnicastAddress, which take raw bytes. Callers
 * must be able to block: EnsureFd00Route can sleep for nearly seven seconds.
 */
#include "HostNetwork.h"

#include "HostTraces.h"
#include "Netlink.h"
#include "NetworkInterface.h"
#include "Socket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <thread>

namespace burrowd {

namespace {

constexpr int kAdapterLooks = 20;
constexpr std::chrono::milliseconds kAdapterLookPause{100};
constexpr std::chrono::milliseconds kRouteCheckWait{5000};
constexpr uint32_t kFd00Metric = 256;
constexpr uint32_t kPeerRouteMetric = 266;

// 0 until ConfigureAdapterIpv6 first finds an adapter; a later run that finds none leaves the old
// index in place.
std::atomic<int> g_adapterIpv6Index{0};

// Tests the ten leading bits of fe80::/10: for febf:: the second byte gives 0xbf & 0xc0 = 0x80 and
// matches, for fec0:: it gives 0xc0 and does not.
bool IsLinkLocalIpv6(const uint8_t *address)
{
    return address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
}

// The address family's length in bytes.
size_t AddressBytes(int family)
{
    return family == AF_INET6 ? 16 : 4;
}

// address points to the raw bytes in network order. Any family but AF_INET6 is taken as 4 bytes
// long, so callers check the family first.
int ChangeAddress(uint16_t type, uint16_t flags, int ifindex, int family, const void *address,
                  int prefixLength)
{
    ifaddrmsg header{};
    header.ifa_family = static_cast<uint8_t>(family);
    header.ifa_prefixlen = static_cast<uint8_t>(prefixLength);
    header.ifa_index = static_cast<uint32_t>(ifindex);
    header.ifa_scope = RT_SCOPE_UNIVERSE;
    // Without duplicate address detection the address is usable at once instead of staying
    // tentative. The flag goes out twice, in the 8-bit header field and in the 32-bit IFA_FLAGS
    // attribute, which takes the field's place on kernels that know it.
    if (family == AF_INET6)
        header.ifa_flags = IFA_F_NODAD;
    NetlinkRequest request(type, flags, &header, sizeof header);
    // The same value in both attributes means that there is no separate point-to-point peer
    // address.
    request.Attribute(IFA_LOCAL, address, AddressBytes(family));
    request.Attribute(IFA_ADDRESS, address, AddressBytes(family));
    if (family == AF_INET6)
        request.U32(IFA_FLAGS, IFA_F_NODAD);
    NetlinkSocket socket;
    return socket.Execute(request);
}

// The IPv6 addresses of an interface outside fe80::/10, with their prefix lengths.
std::vector<std::pair<Ipv6Address, int>> InterfaceIpv6Addresses(int ifindex, int &error)
{
    std::vector<std::pair<Ipv6Address, int>> found;
    ifaddrmsg header{};
    header.ifa_family = AF_INET6;
    NetlinkRequest request(RTM_GETADDR, 0, &header, sizeof header);
    NetlinkSocket socket;
    // The dump is not limited to one interface, so entries are filtered by index here. When it
    // fails, error is set and whatever was collected so far is still returned.
    error = socket.Dump(request, [&](const nlmsghdr *message) {
        // The length is checked before the cast, so that a short message is not read as an
        // ifaddrmsg.
        if (message->nlmsg_type != RTM_NEWADDR ||
            message->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
            return;
        const auto *address = static_cast<const ifaddrmsg *>(NLMSG_DATA(message));
        if (static_cast<int>(address->ifa_index) != ifindex)
            return;
        ForEachAttribute(message, sizeof(ifaddrmsg),
                         [&](uint16_t type, const uint8_t *data, size_t size) {
                             if (type != IFA_ADDRESS || size != 16 || IsLinkLocalIpv6(data))
                                 return;
                             Ipv6Address value;
                             std::memcpy(value.data(), data, 16);
                             found.emplace_back(value, address->ifa_prefixlen);
                         });
    });
    return found;
}

// Builds the /32 route to one peer, for adding and removing alike; local and peer are in host byte
// order. Link scope and the absence of a gateway mean that the peer is reached directly on the
// adapter.
int ChangePeerRoute(uint16_t type, uint16_t flags, int ifindex, uint32_t local, uint32_t peer)
{
    rtmsg header{};
    header.rtm_family = AF_INET;
    header.rtm_dst_len = 32;
    header.rtm_table = RT_TABLE_MAIN;
    header.rtm_protocol = RTPROT_STATIC;
    header.rtm_scope = RT_SCOPE_LINK;
    header.rtm_type = RTN_UNICAST;
    const uint32_t destination = htonl(peer);
    const uint32_t source = htonl(local);
    NetlinkRequest request(type, flags, &header, sizeof header);
    request.Attribute(RTA_DST, &destination, 4);
    request.U32(RTA_OIF, static_cast<uint32_t>(ifindex));
    // Sent on removal as well, so that a route to the same peer with another metric does not match
    // and stays.
    request.U32(RTA_PRIORITY, kPeerRouteMetric);
    // A local address of 0 leaves the choice of the source address to the kernel.
    if (type == RTM_NEWROUTE && local)
        request.Attribute(RTA_PREFSRC, &source, 4);
    NetlinkSocket socket;
    return socket.Execute(request);
}

int ChangePeerNeighbour(uint16_t type, uint16_t flags, int ifindex, uint32_t peer,
                        const uint8_t mac[6])
{
    ndmsg header{};
    header.ndm_family = AF_INET;
    header.ndm_ifindex = ifindex;
    // A permanent entry does not age and spares the kernel an ARP exchange for the peer.
    header.ndm_state = NUD_PERMANENT;
    const uint32_t destination = htonl(peer);
    NetlinkRequest request(type, flags, &header, sizeof header);
    request.Attribute(NDA_DST, &destination, 4);
    // A deletion is identified by address and interface; mac is unused then.
    if (type == RTM_NEWNEIGH)
        request.Attribute(NDA_LLADDR, mac, 6);
    NetlinkSocket socket;
    return socket.Execute(request);
}

} // namespace

// The text follows from the route check alone; no VPN is looked for here. kRouteError falls into
// the default case.
const char *RouteCheckText(int result)
{
    switch (result) {
    case kRoutePresent:
        return "NO VPN";
    case kRouteMissing:
        return "VPN";
    default:
        return "ERROR";
    }
}

int FindTunnelAdapterNow()
{
    uint8_t mac[6];
    if (!GetAdapterMac(mac))
        return 0;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        TraceWriteLarge(traces::kAdapterListFailed, TraceThreadId(), errno,
                        FormatSystemError(errno));
        return 0;
    }
    int index = 0;
    for (ifaddrs *entry = list; entry && !index; entry = entry->ifa_next) {
        // ifa_addr may be null for an interface without an address. The AF_PACKET entries are the
        // ones that hold the MAC address and the index.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET)
            continue;
        const auto *link = reinterpret_cast<const sockaddr_ll *>(entry->ifa_addr);
        if (link->sll_halen == 6 && std::memcmp(link->sll_addr, mac, 6) == 0)
            index = link->sll_ifindex;
    }
    freeifaddrs(list);
    return index;
}

int FindTunnelAdapter()
{
    for (int look = 1; look <= kAdapterLooks; ++look) {
        if (const int index = FindTunnelAdapterNow())
            return index;
        TraceWrite(traces::kAdapterNotFound, TraceThreadId(), look);
        if (look < kAdapterLooks)
            std::this_thread::sleep_for(kAdapterLookPause);
    }
    return 0;
}

int AdapterIpv6Index()
{
    return g_adapterIpv6Index.load();
}

int AddUnicastAddress(int ifindex, int family, const void *address, int prefixLength)
{
    if (family != AF_INET && family != AF_INET6)
        return EAFNOSUPPORT;
    // NLM_F_EXCL turns a second add of the same address into EEXIST, which the callers here do not
    // count as a failure.
    return ChangeAddress(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, ifindex, family, address,
                         prefixLength);
}

int DeleteUnicastAddress(int ifindex, int family, const void *address, int prefixLength)
{
    if (family != AF_INET && family != AF_INET6)
        return EAFNOSUPPORT;
    // prefixLength has to be that of the existing address, because the kernel compares it when it
    // looks for the one to delete.
    return ChangeAddress(RTM_DELADDR, 0, ifindex, family, address, prefixLength);
}

uint32_t GetAdapterLinkLocalAddress()
{
    const int index = FindTunnelAdapterNow();
    if (!index)
        return 0;
    // getifaddrs gives no index for IPv4 entries, so the adapter has to be matched by name.
    char name[IF_NAMESIZE] = {};
    if (!if_indextoname(static_cast<unsigned>(index), name))
        return 0;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    uint32_t found = 0;
    for (ifaddrs *entry = list; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET ||
            std::strcmp(entry->ifa_name, name) != 0)
            continue;
        const uint32_t value =
            ntohl(reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr);
        if ((value & 0xffff0000u) == 0xa9fe0000u)
            found = value;
    }
    freeifaddrs(list);
    return found;
}

void SetAdapterIpv4Address(uint32_t address, int prefixLength)
{
    // Both sides are in host byte order. Only a link-local address is recognised here as present;
    // for others a repeated add ends in EEXIST below.
    if (GetAdapterLinkLocalAddress() == address) {
        TraceWriteLarge(traces::kAdapterIpv4Present, TraceThreadId(), Ipv4Text(address));
        return;
    }
    const int index = FindTunnelAdapter();
    if (!index) {
        TraceWriteLarge(traces::kAdapterIpv4NoAdapter, TraceThreadId(), Ipv4Text(address));
        return;
    }
    const uint32_t value = htonl(address);
    const int result = AddUnicastAddress(index, AF_INET, &value, prefixLength);
    if (result != 0 && result != EEXIST)
        TraceWriteLarge(traces::kAdapterIpv4Failed, TraceThreadId(), Ipv4Text(address),
                        prefixLength, result, FormatSystemError(result));
    else
        TraceWriteLarge(traces::kAdapterIpv4Set, TraceThreadId(), Ipv4Text(address), prefixLength,
                        index);
}

int AddPeerHostRoute(uint32_t local, uint32_t peer)
{
    const int index = FindTunnelAdapter();
    if (!index) {
        TraceWriteLarge(traces::kPeerRouteNoAdapter, TraceThreadId(), Ipv4Text(peer));
        return ENODEV;
    }
    // NLM_F_REPLACE makes a repeated call update the route instead of failing.
    const int result =
        ChangePeerRoute(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, index, local, peer);
    TraceWriteLarge(traces::kPeerRouteAdded, TraceThreadId(), Ipv4Text(local), Ipv4Text(peer),
                    result);
    if (result != 0)
        return result;
    uint8_t mac[6];
    // The neighbour entry is an addition to the route: if it cannot be made, that is only traced
    // and the call still returns 0.
    if (GetAdapterMac(mac)) {
        uint8_t peerMac[6];
        PeerMacOf(mac, peerMac);
        const int neighbour =
            ChangePeerNeighbour(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE, index, peer, peerMac);
        if (neighbour != 0)
            TraceWriteLarge(traces::kPeerNeighbourFailed, TraceThreadId(), Ipv4Text(peer),
                            neighbour);
    }
    return 0;
}

int RemovePeerHostRoute(uint32_t local, uint32_t peer)
{
    // A single look, so that a removal does not wait for an adapter that is already gone.
    const int index = FindTunnelAdapterNow();
    if (!index) {
        TraceWriteLarge(traces::kPeerRouteNoAdapter, TraceThreadId(), Ipv4Text(peer));
        return ENODEV;
    }
    const int result = ChangePeerRoute(RTM_DELROUTE, 0, index, local, peer);
    TraceWriteLarge(traces::kPeerRouteRemoved, TraceThreadId(), Ipv4Text(local), Ipv4Text(peer),
                    result);
    uint8_t mac[6];
    if (GetAdapterMac(mac)) {
        // The adapter's own MAC only fills the parameter, since a deletion does not send it.
        // ENOENT means that there was no entry to remove, and the returned result is that of the
        // route in either case.
        const int neighbour = ChangePeerNeighbour(RTM_DELNEIGH, 0, index, peer, mac);
        if (neighbour != 0 && neighbour != ENOENT)
            TraceWriteLarge(traces::kPeerNeighbourFailed, TraceThreadId(), Ipv4Text(peer),
                            neighbour);
    }
    return result;
}

int AddFd00Route(int ifindex)
{
    rtmsg header{};
    header.rtm_family = AF_INET6;
    header.rtm_dst_len = 8;
    header.rtm_table = RT_TABLE_MAIN;
    header.rtm_protocol = RTPROT_STATIC;
    header.rtm_scope = RT_SCOPE_UNIVERSE;
    header.rtm_type = RTN_UNICAST;
    Ipv6Address prefix{};
    prefix[0] = 0xfd;
    NetlinkRequest request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &header, sizeof header);
    // All 16 bytes are sent, though the prefix length of 8 makes only the leading 0xfd count.
    request.Attribute(RTA_DST, prefix.data(), prefix.size());
    request.U32(RTA_OIF, static_cast<uint32_t>(ifindex));
    request.U32(RTA_PRIORITY, kFd00Metric);
    NetlinkSocket socket;
    return socket.Execute(request);
}

int HasFd00Route(int ifindex)
{
    rtmsg header{};
    header.rtm_family = AF_INET6;
    NetlinkRequest request(RTM_GETROUTE, 0, &header, sizeof header);
    NetlinkSocket socket;
    bool present = false;
    const int error = socket.Dump(request, [&](const nlmsghdr *message) {
        if (message->nlmsg_type != RTM_NEWROUTE || message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
            return;
        const auto *route = static_cast<const rtmsg *>(NLMSG_DATA(message));
        // Only the /8 itself counts: a longer prefix inside it, such as a /128 host route, is
        // passed over.
        if (route->rtm_family != AF_INET6 || route->rtm_dst_len != 8)
            return;
        bool fd = false;
        int oif = 0;
        // The attributes are gathered first and judged together afterwards, so their order in the
        // message does not matter.
        ForEachAttribute(message, sizeof(rtmsg),
                         [&](uint16_t type, const uint8_t *data, size_t size) {
                             if (type == RTA_DST && size == 16)
                                 fd = data[0] == 0xfd;
                             else if (type == RTA_OIF && size == 4)
                                 std::memcpy(&oif, data, 4);
                         });
        // Keeps an earlier hit, as the callback runs again for later routes.
        present = present || (fd && oif == ifindex);
    });
    if (error != 0) {
        TraceWriteLarge(traces::kRouteTableFailed, TraceThreadId(), error,
                        FormatSystemError(error));
        return kRouteError;
    }
    return present ? kRoutePresent : kRouteMissing;
}

int EnsureFd00Route()
{
    const int index = FindTunnelAdapter();
    if (!index) {
        TraceWriteValue(traces::kRouteNoAdapter, TraceThreadId());
        return kRouteError;
    }
    // An unreadable table is treated like a missing route: the add is tried anyway and the last
    // check decides the result.
    if (HasFd00Route(index) == kRoutePresent)
        return kRoutePresent;
    TraceWrite(traces::kRouteMissing, TraceThreadId(), index);
    const int added = AddFd00Route(index);
    if (added != 0 && added != EEXIST)
        TraceWriteLarge(traces::kRouteAddFailed, TraceThreadId(), index, added,
                        FormatSystemError(added));
    // The second check comes 5 seconds after the add, so a route that was taken away again in the
    // meantime is reported as missing. The calling thread is blocked for that long.
    std::this_thread::sleep_for(kRouteCheckWait);
    return HasFd00Route(index);
}

int ConfigureAdapterIpv6(const Ipv6Address &own)
{
    const int index = FindTunnelAdapter();
    if (!index) {
        TraceWriteLarge(traces::kConfigureNoAdapter, TraceThreadId(), Ipv6Text(own.data()));
        return 0;
    }
    TraceWriteLarge(traces::kConfigureAdapter, TraceThreadId(), Ipv6Text(own.data()), index);
    int error = 0;
    // Deletes the addresses outside fe80::/10 other than own. The prefix length is the one the
    // kernel reported, as the deletion needs it, and a failed deletion does not stop the rest.
    for (const auto &[address, prefix] : InterfaceIpv6Addresses(index, error)) {
        if (address == own)
            continue;
        const int result = DeleteUnicastAddress(index, AF_INET6, address.data(), prefix);
        TraceWriteLarge(traces::kAdapterAddressDeleted, TraceThreadId(), Ipv6Text(address.data()),
                        result);
    }
    if (error != 0)
        TraceWriteLarge(traces::kAdapterAddressesUnread, TraceThreadId(), error,
                        FormatSystemError(error));
    // The adapter carries no broadcast route of its own here: nothing to raise.
    TraceWriteValue(traces::kBroadcastMetricNotNeeded, TraceThreadId());
    // A /128 covers own alone and brings no route to other hosts; the peers in fd00::/8 are
    // reached through the route added next.
    const int added = AddUnicastAddress(index, AF_INET6, own.data(), 128);
    if (added != 0 && added != EEXIST)
        TraceWriteLarge(traces::kOwnAddressFailed, TraceThreadId(), Ipv6Text(own.data()), added,
                        FormatSystemError(added));
    const int routed = AddFd00Route(index);
    if (routed != 0 && routed != EEXIST)
        TraceWriteLarge(traces::kRouteAddFailed, TraceThreadId(), index, routed,
                        FormatSystemError(routed));
    // Stored even when the address or the route could not be added: the index tells which adapter
    // was found, not that its setup succeeded.
    g_adapterIpv6Index = index;
    return index;
}

void EnsureOwnIpv6OnAdapter(const std::vector<Ipv6Address> &adapterAddresses)
{
    const Ipv6Address &own = OwnTunnelAddress();
    // Nothing is touched when own is already in the caller's list; otherwise the full setup runs,
    // including the deletion of the adapter's other addresses.
    for (const Ipv6Address &address : adapterAddresses)
        if (address == own)
            return;
    TraceWriteLarge(traces::kOwnAddressMissing, TraceThreadId(), Ipv6Text(own.data()));
    // Filter drivers bound to the adapter are a matter of another platform.
    const int index = ConfigureAdapterIpv6(own);
    // An index of 0 in this trace means that no adapter was found.
    TraceWrite(traces::kAdapterIpv6Index, TraceThreadId(), index);
}

void FixLinkLocalSlash30Routes(const std::vector<HostAddress> &,
                               const std::vector<HostAddress> &prefixes)
{
    // The kernel routes a /30 link-local network through its own interface: the repair
    // that other platforms need is not made, only noted.
    for (const HostAddress &prefix : prefixes) {
        if (prefix.address.ss_family != AF_INET || prefix.prefixLength != 30)
            continue;
        const uint32_t value =
            ntohl(reinterpret_cast<const sockaddr_in *>(&prefix.address)->sin_addr.s_addr);
        if ((value & 0xffff0000u) == 0xa9fe0000u)
            TraceWriteLarge(traces::kSlash30NoRepair, TraceThreadId(), Ipv4Text(value));
    }
}

} // namespace burrowd
