// The Contact texts of a SIP account and its SIP outbound parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel {
namespace sip {

// The account's parts that shape its Contact.
struct contact_parts
{
    std::string display_name; // empty: none
    std::string user;         // user part of the account id, empty: none
    std::string host;         // local address; an IPv6 address gets brackets
    std::uint16_t port = 0;
    std::string transport;      // "tls", "tcp" or "udp" ("udp" is left out)
    std::string uri_parameters; // appended inside the URI, e.g. ";pin=..."
    std::string parameters;     // appended after the closing ">"
};

// Contact of outgoing requests; with outbound the URI carries ";ob".
std::string make_request_contact(const contact_parts &parts, bool outbound);
// Contact of answers to incoming requests (never ";ob").
std::string make_answer_contact(const contact_parts &parts);

// The string hash of a host name: hash = hash * 33 + byte, from 0.
std::uint32_t host_name_hash(const std::string &host_name);

// ";+sip.instance=" and the quoted instance: the configured id, or a URN whose
// last eight hex digits are the host name's hash, lowest byte first.
std::string instance_parameter(const std::string &configured_id, const std::string &host_name);
// ";reg-id=" and the configured id, "1" without one.
std::string registration_id_parameter(const std::string &configured_id);

// The Contact of REGISTER: with outbound wanted and a connection-oriented
// transport named in the contact, the contact followed by the registration id
// and the instance parameters (outbound_active becomes true); otherwise the
// contact itself.
std::string make_registration_contact(const std::string &contact, bool use_outbound,
                                      const std::string &registration_id,
                                      const std::string &instance, bool &outbound_active);

// Replaces the Service-Route part of an account's route set (the entries after
// the first fixed_count) with the routes of a 2xx REGISTER, each "<sip:...>" or
// "<sips:...>". At most 8 are taken; more, or one of another scheme, leave the
// route set as it was and name the fault in error. No routes: nothing changes.
bool apply_service_routes(std::vector<std::string> &route_set, std::size_t fixed_count,
                          const std::vector<std::string> &service_routes, std::string &error);

} // namespace sip
} // namespace zel
