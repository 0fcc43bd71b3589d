/*
 * Builds the Contact texts of a SIP account and renews its route set after a registration.
 * Requests and answers share one builder, which writes the transport into the URI. The REGISTER
 * contact is made from a finished contact text, and that same transport text decides whether
 * outbound parameters are added. Everything works on its arguments alone, so no state is kept
 * between calls.
 */
#include "sip/sip_contact.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>

namespace zel {
namespace sip {

namespace {

std::string make_contact(const contact_parts &parts, bool outbound)
{
    std::string out;
    if (!parts.display_name.empty())
        out += "\"" + parts.display_name + "\" ";
    out += "<sip:";
    if (!parts.user.empty())
        out += parts.user + "@";
    // A colon marks an IPv6 address: "fe80::1" becomes "[fe80::1]", so its last group can't be
    // read as the port. The host must come without brackets.
    out += parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host;
    out += ":" + std::to_string(parts.port);
    if (!parts.transport.empty() && !boost::algorithm::iequals(parts.transport, "udp"))
        out += ";transport=" + parts.transport;
    out += parts.uri_parameters;
    if (outbound)
        out += ";ob";
    out += ">" + parts.parameters;
    return out;
}

} // namespace

std::string make_request_contact(const contact_parts &parts, bool outbound)
{
    return make_contact(parts, outbound);
}

std::string make_answer_contact(const contact_parts &parts)
{
    return make_contact(parts, false);
}

std::uint32_t host_name_hash(const std::string &host_name)
{
    std::uint32_t hash = 0;
    // Unsigned arithmetic wraps on overflow, so a long name is fine. "ab" gives 97 * 33 + 98 =
    // 3299.
    for (const char c : host_name)
        hash = hash * 33 + static_cast<unsigned char>(c);
    return hash;
}

std::string instance_parameter(const std::string &configured_id, const std::string &host_name)
{
    if (!configured_id.empty())
        return ";+sip.instance=\"" + configured_id + "\"";
    static const char hex[] = "0123456789abcdef";
    std::string tail;
    std::uint32_t hash = host_name_hash(host_name);
    // The hash 3299 is 0x00000ce3, so the tail becomes "e30c0000"; with the four zeros before it,
    // it fills the URN's twelve-digit last group.
    for (int i = 0; i < 4; ++i, hash >>= 8)
        tail += {hex[(hash >> 4) & 15], hex[hash & 15]};
    return ";+sip.instance=\"<urn:uuid:00000000-0000-0000-0000-0000" + tail + ">\"";
}

std::string registration_id_parameter(const std::string &configured_id)
{
    return ";reg-id=" + (configured_id.empty() ? std::string("1") : configured_id);
}

std::string make_registration_contact(const std::string &contact, bool use_outbound,
                                      const std::string &registration_id,
                                      const std::string &instance, bool &outbound_active)
{
    // A contact built for UDP names no transport and so never matches here.
    outbound_active = use_outbound && (boost::algorithm::icontains(contact, ";transport=tcp") ||
                                       boost::algorithm::icontains(contact, ";transport=tls"));
    return outbound_active ? contact + registration_id + instance : contact;
}

bool apply_service_routes(std::vector<std::string> &route_set, std::size_t fixed_count,
                          const std::vector<std::string> &service_routes, std::string &error)
{
    if (service_routes.empty())
        return true;
    if (service_routes.size() > 8) {
        error = "Error: too many Service-Route headers";
        return false;
    }
    for (const auto &route : service_routes)
        if (!boost::algorithm::istarts_with(route, "<sip:") &&
            !boost::algorithm::istarts_with(route, "<sips:")) {
            error = "Error: non SIP URI in Service-Route: " + route;
            return false;
        }
    // Reached only after every route has passed. The minimum keeps resize from padding a shorter
    // set with empty routes.
    route_set.resize(std::min(route_set.size(), fixed_count));
    route_set.insert(route_set.end(), service_routes.begin(), service_routes.end());
    return true;
}

} // namespace sip
} // namespace zel
