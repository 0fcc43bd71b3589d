/*
 * Compares service descriptions field by field and stamps a new sighting with the present UTC
 * time, cut to whole seconds, so two sightings made within the same second can carry equal times.
 */
#include "peer_manager/p2p_service.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

bool operator==(const p2p_service_info &a, const p2p_service_info &b)
{
    return a.name == b.name && a.protocol == b.protocol && a.port == b.port && a.txt == b.txt;
}

discovered_p2p_service::discovered_p2p_service(const zel::devedaz_utility::ipv6_address &where,
                                               p2p_service_info what, std::uint32_t kinds)
    : last_update(sighting_time_now()), address(where), info(std::move(what)), flags(kinds)
{
}

boost::posix_time::ptime sighting_time_now()
{
    return boost::posix_time::second_clock::universal_time();
}
