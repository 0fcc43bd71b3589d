/*
 * Watches the kernel's route and address notifications and repairs the tunnel's set-up after
 * changes. Two endless threads each own a netlink socket, wait for a message, pause so that a
 * burst settles, and then act once. The route thread filters messages through
 * RouteChangeAffectsTunnel and reports the result of EnsureFd00Route. The address thread runs
 * RescanHostInterfaces, which reads the interfaces, restores the adapter's own IPv6 address if
 * needed and passes the other interfaces' addresses to the handler. Neither thread checks anything
 * before the first notification, and either ends at once if its socket cannot be opened.
 */
#include "NetworkMonitors.h"

#include "HostTraces.h"
#include "Netlink.h"
#include "WorkerPool.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <thread>

namespace burrowd {

namespace {

constexpr std::chrono::milliseconds kRouteSettle{5000};
constexpr std::chrono::milliseconds kAddressSettle{1800};

// Allocated once and never destroyed, so a thread still running at process exit cannot meet a
// destroyed mutex.
std::mutex &RescanLock()
{
    static std::mutex *lock = new std::mutex;
    return *lock;
}

int PrefixLengthOf(const sockaddr *mask)
{
    if (!mask)
        return 0;
    const uint8_t *bytes = nullptr;
    size_t size = 0;
    if (mask->sa_family == AF_INET) {
        bytes = reinterpret_cast<const uint8_t *>(
            &reinterpret_cast<const sockaddr_in *>(mask)->sin_addr);
        size = 4;
    } else if (mask->sa_family == AF_INET6) {
        bytes = reinterpret_cast<const sockaddr_in6 *>(mask)->sin6_addr.s6_addr;
        size = 16;
    }
    int length = 0;
    for (size_t i = 0; i < size; ++i)
        for (int bit = 7; bit >= 0 && (bytes[i] >> bit) & 1; --bit)
            ++length;
    return length;
}

// The network of an address under a prefix length, as a socket address.
HostAddress PrefixOf(const sockaddr *address, int length)
{
    HostAddress prefix;
    // Anything but AF_INET is taken as IPv6, so callers must pass only these two families.
    const size_t size = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&prefix.address, address, size);
    uint8_t *bytes = address->sa_family == AF_INET
                         ? reinterpret_cast<uint8_t *>(
                               &reinterpret_cast<sockaddr_in *>(&prefix.address)->sin_addr)
                         : reinterpret_cast<sockaddr_in6 *>(&prefix.address)->sin6_addr.s6_addr;
    const int total = address->sa_family == AF_INET ? 32 : 128;
    for (int bit = length; bit < total; ++bit)
        bytes[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
    prefix.prefixLength = length;
    return prefix;
}

bool KeepPrefix(const HostAddress &prefix)
{
    if (prefix.address.ss_family == AF_INET) {
        const uint8_t first = reinterpret_cast<const uint8_t *>(
            &reinterpret_cast<const sockaddr_in *>(&prefix.address)->sin_addr)[0];
        return first < 224 && prefix.prefixLength != 32;
    }
    const uint8_t first =
        reinterpret_cast<const sockaddr_in6 *>(&prefix.address)->sin6_addr.s6_addr[0];
    return first < 0xfc && prefix.prefixLength != 128;
}

void RoutingChangeThread(const VpnStateHandler &vpnState)
{
    SetThreadName("Routing Change Thread");
    NetlinkSocket socket(RTMGRP_IPV6_ROUTE);
    if (socket.Error()) {
        TraceWriteLarge(traces::kMonitorSocketFailed, TraceThreadId(), "IPv6", socket.Error());
        return;
    }
    // The check may add the fd00::/8 route itself, and that raises a notification here too.
    // Draining before the next wait keeps the thread from answering its own change.
    for (;;) {
        // Armed from here on: what changed while the last check ran is not looked at.
        socket.Drain();
        bool changed = false;
        while (!changed) {
            const int got = socket.Receive(-1, [&changed](const nlmsghdr *message) {
                // One receive can bring several messages; once one matters, the later ones cannot
                // reset the flag.
                changed = changed || RouteChangeAffectsTunnel(message);
            });
            if (got < 0) {
                TraceWriteLarge(traces::kMonitorWaitFailed, TraceThreadId(), "IPv6", -got);
                // Pauses so that a lasting socket error does not spin the loop; changed is still
                // false, so the wait resumes without a check.
                std::this_thread::sleep_for(kRouteSettle);
            }
        }
        TraceWriteValue(traces::kRoutingChange, TraceThreadId());
        std::this_thread::sleep_for(kRouteSettle);
        TraceWriteValue(traces::kRoutingCheck, TraceThreadId());
        const int state = EnsureFd00Route();
        TraceWriteLarge(traces::kVpnState, TraceThreadId(), state, RouteCheckText(state));
        // Called after each check, even when the state is the same as before.
        if (vpnState)
            vpnState(static_cast<uint32_t>(state));
    }
}

void InterfaceChangeThread(const HostAddressesHandler &hostAddresses)
{
    SetThreadName("Interface change thread");
    NetlinkSocket socket(RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
    if (socket.Error()) {
        TraceWriteLarge(traces::kMonitorSocketFailed, TraceThreadId(), "IPv4 IPv6", socket.Error());
        return;
    }
    for (;;) {
        const int got = socket.Receive(-1, [](const nlmsghdr *) {});
        if (got < 0) {
            TraceWriteLarge(traces::kMonitorWaitFailed, TraceThreadId(), "IPv4 IPv6", -got);
            std::this_thread::sleep_for(kAddressSettle);
            continue;
        }
        // Nothing arrived, so there is no reason to rescan.
        if (got == 0)
            continue;
        TraceWriteValue(traces::kInterfaceChange, TraceThreadId());
        std::this_thread::sleep_for(kAddressSettle);
        // Every change until now is covered by the one rescan.
        socket.Drain();
        // Drained before the rescan, not after it, so an address change during the scan leads to
        // another pass. That includes an address the rescan itself adds.
        RescanHostInterfaces(hostAddresses);
    }
}

} // namespace

bool RouteChangeAffectsTunnel(const nlmsghdr *message)
{
    if (!message)
        return true; // notifications were lost
    // The length is checked before the cast, so a truncated message is never read as an rtmsg.
    if ((message->nlmsg_type != RTM_NEWROUTE && message->nlmsg_type != RTM_DELROUTE) ||
        message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return false;
    const auto *route = static_cast<const rtmsg *>(NLMSG_DATA(message));
    if (route->rtm_family != AF_INET6 || route->rtm_table == RT_TABLE_LOCAL)
        return false;
    // Stays zero when the message has no destination, as for a default route. Its length is 0, so
    // no bit is compared and the route counts as affecting the tunnel.
    uint8_t destination[16] = {};
    ForEachAttribute(message, sizeof(rtmsg), [&](uint16_t type, const uint8_t *data, size_t size) {
        if (type == RTA_DST && size == 16)
            std::memcpy(destination, data, 16);
    });
    // The prefix holds fd00:: when its leading bits are those of fd00::.
    static const uint8_t kFd00[16] = {0xfd};
    const int length = route->rtm_dst_len > 128 ? 128 : route->rtm_dst_len;
    // fc00::/7 matches, since 0xfc and 0xfd agree in their first 7 bits. fe80::/64 fails at bit 6,
    // and fd12::/16 fails at bit 11, being narrower than and beside fd00::.
    for (int bit = 0; bit < length; ++bit) {
        const int mask = 0x80 >> (bit % 8);
        if ((destination[bit / 8] & mask) != (kFd00[bit / 8] & mask))
            return false;
    }
    return true;
}

// Appends to the lists and adds to the count, so the caller passes a fresh structure. On failure
// it is left untouched.
bool ReadHostInterfaces(int adapterIndex, HostInterfaces &interfaces)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        TraceWrite(traces::kRescanFailed, TraceThreadId(), errno);
        return false;
    }
    // With index 0 the name stays empty and no entry is taken for the adapter.
    char adapterName[IF_NAMESIZE] = {};
    if (adapterIndex)
        if_indextoname(static_cast<unsigned>(adapterIndex), adapterName);
    for (ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs lists interfaces without an address with a null pointer here.
        if (!entry->ifa_addr)
            continue;
        const int family = entry->ifa_addr->sa_family;
        const bool adapter = adapterName[0] && std::strcmp(entry->ifa_name, adapterName) == 0;
        // Linux lists one packet entry per interface, so each is counted once, however many IP
        // addresses it has. The adapter is counted as well.
        if (family == AF_PACKET) {
            ++interfaces.interfaceCount;
            continue;
        }
        if (family != AF_INET && family != AF_INET6)
            continue;
        // The adapter's addresses stay out of the host lists; its IPv6 ones are kept apart for the
        // own-address check and its IPv4 ones are skipped.
        if (adapter) {
            if (family == AF_INET6) {
                Ipv6Address address;
                std::memcpy(
                    address.data(),
                    reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr)->sin6_addr.s6_addr, 16);
                interfaces.adapterAddresses.push_back(address);
            }
            continue;
        }
        HostAddress address;
        std::memcpy(&address.address, entry->ifa_addr,
                    family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        // The prefix length stays 0 in this list; lengths are carried by the prefixes only.
        interfaces.addresses.push_back(address);
        const HostAddress prefix = PrefixOf(entry->ifa_addr, PrefixLengthOf(entry->ifa_netmask));
        if (KeepPrefix(prefix))
            interfaces.prefixes.push_back(prefix);
    }
    freeifaddrs(list);
    return true;
}

void RescanHostInterfaces(const HostAddressesHandler &hostAddresses)
{
    // Held until the handler returns, so rescans from different threads run one after another. The
    // handler must not call this function, or it would deadlock.
    std::lock_guard<std::mutex> guard(RescanLock());
    const int adapter = FindTunnelAdapterNow();
    HostInterfaces interfaces;
    // After a failed read the handler is not called, so an empty list is not mistaken for a host
    // without addresses.
    if (!ReadHostInterfaces(adapter, interfaces))
        return;
    if (adapter)
        EnsureOwnIpv6OnAdapter(interfaces.adapterAddresses);
    TraceWrite(traces::kRescan, TraceThreadId(), interfaces.interfaceCount,
               static_cast<uint32_t>(interfaces.addresses.size()),
               static_cast<uint32_t>(interfaces.prefixes.size()));
    FixLinkLocalSlash30Routes(interfaces.addresses, interfaces.prefixes);
    if (hostAddresses) {
        std::vector<sockaddr_storage> addresses;
        addresses.reserve(interfaces.addresses.size());
        for (const HostAddress &address : interfaces.addresses)
            addresses.push_back(address.address);
        hostAddresses(addresses);
    }
}

void StartRoutingChangeMonitor(VpnStateHandler vpnState)
{
    StartThread([vpnState = std::move(vpnState)] { RoutingChangeThread(vpnState); });
}

void StartInterfaceChangeMonitor(HostAddressesHandler hostAddresses)
{
    // Only creates the mutex before the thread starts; nothing is locked. A caller that needs the
    // present addresses has to call RescanHostInterfaces itself.
    RescanLock();
    StartThread(
        [hostAddresses = std::move(hostAddresses)] { InterfaceChangeThread(hostAddresses); });
}

} // namespace burrowd
