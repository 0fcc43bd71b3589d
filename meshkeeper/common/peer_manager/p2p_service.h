// A service as a client describes it, and one sighting of a phone's service.
#pragma once

#include "devedaz_utility/devedaz_utility.h"
#include "peer_manager/dnstxtmap.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <atomic>
#include <cstdint>
#include <string>

struct p2p_service_info
{
    std::string name;
    // "tcp" or "udp".
    std::string protocol;
    dnstxtmap txt;
    std::uint16_t port = 0;
    // Seconds asked for a WAN advertisement; not part of equality.
    std::int32_t lease_time = 0;
};

// Same name, protocol, port and TXT attributes.
bool operator==(const p2p_service_info &a, const p2p_service_info &b);
inline bool operator!=(const p2p_service_info &a, const p2p_service_info &b)
{
    return !(a == b);
}

// A service seen at one address. The address never changes; info, flags and
// last_update change under the peer manager's device lock. flags is read
// without that lock by the device's own queries, hence atomic.
struct discovered_p2p_service
{
    static constexpr std::uint32_t lan = 1;
    static constexpr std::uint32_t wan = 2;

    discovered_p2p_service(const zel::devedaz_utility::ipv6_address &where, p2p_service_info what,
                           std::uint32_t kinds);

    boost::posix_time::ptime last_update;
    const zel::devedaz_utility::ipv6_address address;
    p2p_service_info info;
    // lan and wan bits; 0 when no longer seen.
    std::atomic<std::uint32_t> flags;
};

// The current UTC time in whole seconds.
boost::posix_time::ptime sighting_time_now();
