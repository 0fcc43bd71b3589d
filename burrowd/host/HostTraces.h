#pragma once

// Trace messages of the host network set-up (0x07xx), the network monitors (0x08xx)
// and the link-local address pool (0x09xx). The first argument of each is the calling
// thread's id.

#include "Trace.h"

namespace burrowd::traces {

inline constexpr TraceDescriptor kAdapterListFailed = TraceLargeMessage(0x0700, "vvs"); // errno
inline constexpr TraceDescriptor kAdapterNotFound = TraceMessage(0x0701, 2);            // look
inline constexpr TraceDescriptor kAdapterIpv4Present = TraceLargeMessage(0x0702, "vs");
inline constexpr TraceDescriptor kAdapterIpv4NoAdapter = TraceLargeMessage(0x0703, "vs");
inline constexpr TraceDescriptor kAdapterIpv4Failed =
    TraceLargeMessage(0x0704, "vsvvs"); // address, prefix, errno
inline constexpr TraceDescriptor kAdapterIpv4Set =
    TraceLargeMessage(0x0705, "vsvv"); // address, prefix, index
inline constexpr TraceDescriptor kPeerRouteNoAdapter = TraceLargeMessage(0x0706, "vs");
inline constexpr TraceDescriptor kPeerRouteAdded =
    TraceLargeMessage(0x0707, "vssv"); // local, peer, result
inline constexpr TraceDescriptor kPeerRouteRemoved = TraceLargeMessage(0x0708, "vssv");
inline constexpr TraceDescriptor kPeerNeighbourFailed = TraceLargeMessage(0x0709, "vsv");
inline constexpr TraceDescriptor kRouteTableFailed = TraceLargeMessage(0x070a, "vvs"); // errno
inline constexpr TraceDescriptor kRouteNoAdapter = TraceValueMessage(0x070b);
inline constexpr TraceDescriptor kRouteMissing = TraceMessage(0x070c, 2); // index
inline constexpr TraceDescriptor kRouteAddFailed =
    TraceLargeMessage(0x070d, "vvvs"); // index, errno
inline constexpr TraceDescriptor kConfigureNoAdapter = TraceLargeMessage(0x070e, "vs");
inline constexpr TraceDescriptor kConfigureAdapter =
    TraceLargeMessage(0x070f, "vsv"); // own address, index
inline constexpr TraceDescriptor kAdapterAddressDeleted =
    TraceLargeMessage(0x0710, "vsv"); // address, result
inline constexpr TraceDescriptor kAdapterAddressesUnread = TraceLargeMessage(0x0711, "vvs");
inline constexpr TraceDescriptor kBroadcastMetricNotNeeded = TraceValueMessage(0x0712);
inline constexpr TraceDescriptor kOwnAddressFailed =
    TraceLargeMessage(0x0713, "vsvs"); // address, errno
inline constexpr TraceDescriptor kOwnAddressMissing = TraceLargeMessage(0x0714, "vs");
inline constexpr TraceDescriptor kAdapterIpv6Index = TraceMessage(0x0715, 2);        // index
inline constexpr TraceDescriptor kSlash30NoRepair = TraceLargeMessage(0x0716, "vs"); // prefix
// The table of who may send through which phone's tunnel: peers, allowed pairs; or
// the nft error.
inline constexpr TraceDescriptor kPeerFilterApplied = TraceMessage(0x0717, 3); // peers, pairs
inline constexpr TraceDescriptor kPeerFilterFailed = TraceLargeMessage(0x0718, "vs"); // error

inline constexpr TraceDescriptor kMonitorSocketFailed =
    TraceLargeMessage(0x0800, "vsv"); // which, errno
inline constexpr TraceDescriptor kRoutingChange = TraceValueMessage(0x0801);
inline constexpr TraceDescriptor kRoutingCheck = TraceValueMessage(0x0802);
inline constexpr TraceDescriptor kVpnState = TraceLargeMessage(0x0803, "vvs"); // state, text
inline constexpr TraceDescriptor kMonitorWaitFailed = TraceLargeMessage(0x0804, "vsv");
inline constexpr TraceDescriptor kInterfaceChange = TraceValueMessage(0x0805);
inline constexpr TraceDescriptor kRescan =
    TraceMessage(0x0806, 4); // interfaces, addresses, prefixes
inline constexpr TraceDescriptor kRescanFailed = TraceMessage(0x0807, 2); // errno
// The Wi-Fi monitor: not started outside the corporate domain; no system bus (errno,
// text) or no NetworkManager (the bus's answer); a subscription that failed (which,
// errno); the primary connection's type; per report of a device: its object path and
// interface, description, state (index, text), the SSID and signal strength when
// connected (or what could not be read), the report's end; a device signal from
// someone else (sender); the bus failing under the monitor (errno, text).
inline constexpr TraceDescriptor kWifiNotWanted = TraceValueMessage(0x0808);
inline constexpr TraceDescriptor kWifiNoSystemBus = TraceLargeMessage(0x0809, "vvs");
inline constexpr TraceDescriptor kWifiNoNetworkManager = TraceLargeMessage(0x080a, "vs");
inline constexpr TraceDescriptor kWifiSubscribeFailed = TraceLargeMessage(0x080b, "vsv");
inline constexpr TraceDescriptor kWifiPrimaryConnection = TraceLargeMessage(0x080c, "vs");
inline constexpr TraceDescriptor kWifiReport = TraceLargeMessage(0x080d, "vss");
inline constexpr TraceDescriptor kWifiDescription = TraceLargeMessage(0x080e, "vs");
inline constexpr TraceDescriptor kWifiState = TraceLargeMessage(0x080f, "vvs");
inline constexpr TraceDescriptor kWifiConnection = TraceLargeMessage(0x0810, "vsv");
inline constexpr TraceDescriptor kWifiConnectionUnread = TraceLargeMessage(0x0811, "vss");
inline constexpr TraceDescriptor kWifiReportEnd = TraceLargeMessage(0x0812, "vs");
inline constexpr TraceDescriptor kWifiSignalIgnored = TraceLargeMessage(0x0813, "vs");
inline constexpr TraceDescriptor kWifiBusFailed = TraceLargeMessage(0x0814, "vvs");
inline constexpr TraceDescriptor kWifiWatching = TraceMessage(0x0815, 2); // Wi-Fi devices

inline constexpr TraceDescriptor kPoolDrawsExhausted = TraceLargeMessage(0x0900, "vsv"); // owner
inline constexpr TraceDescriptor kPoolHostAddress = TraceLargeMessage(0x0901, "vsvs");
inline constexpr TraceDescriptor kPoolReserveExists = TraceLargeMessage(0x0902, "vs"); // name
inline constexpr TraceDescriptor kPoolAssignmentStarts =
    TraceLargeMessage(0x0903, "vssv"); // local, peer, prefix
inline constexpr TraceDescriptor kPoolAssignmentRefused =
    TraceLargeMessage(0x0904, "vss");                                               // active, asked
inline constexpr TraceDescriptor kPoolPeerRoute = TraceLargeMessage(0x0905, "vss"); // local, peer
inline constexpr TraceDescriptor kPoolReleaseUnknown = TraceLargeMessage(0x0906, "vs"); // name
inline constexpr TraceDescriptor kPoolReleased = TraceLargeMessage(0x0907, "vss"); // name, peer

} // namespace burrowd::traces
