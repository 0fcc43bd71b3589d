// The DNS-SD records that devices keep at the registration service: the names and
// TXT data the workstation publishes for a WAN service, and the readers that turn
// a peer device's records back into service descriptions. A WAN service is four
// records in the bridge domain: a type PTR "_kp2p._PROTOCOL.DOMAIN" and a subtype
// PTR "_NAME._sub._kp2p._PROTOCOL.DOMAIN" both pointing at the instance
// "INSTANCE._kp2p._PROTOCOL.DOMAIN", which owns an SRV record (port and host) and
// a TXT record.
//
// Records read from other devices are outside input: names longer than a DNS
// name, data longer than a record can hold and TXT strings that run past their
// record are skipped with a log line, never read.
#pragma once

#include "devedaz_utility/devedaz_utility.h"
#include "devedaz_utility/dns_record_data.h"
#include "peer_manager/p2p_service.h"
#include "registration/korv_client.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zel {
namespace vexidex {

enum : std::uint16_t
{
    dns_type_ptr = 12,
    dns_type_txt = 16,
    dns_type_aaaa = 28,
    dns_type_srv = 33,
};

// The DNS domain of the registration service bridge under which every device
// publishes its records.
extern const char korv_bridge_domain[];

// The shortest lease of a WAN service's records.
constexpr std::uint32_t minimum_service_lease = 86400;

// The owner names of a service's records in a bridge domain.
std::string service_type_name(const std::string &protocol, const std::string &domain);
std::string service_subtype_name(const std::string &name, const std::string &protocol,
                                 const std::string &domain);
std::string service_instance_name(const std::string &instance, const std::string &protocol,
                                  const std::string &domain);

// SRV data: priority 0, weight 0, the port, then the host in DNS label form.
// Empty when the host is no valid DNS name.
std::vector<std::uint8_t> srv_record_data(std::uint16_t port, const std::string &host);

// TXT data of a service: one "key=value" string per pair in key order, each
// after its length byte; an empty map is the single byte 0. A pair longer than
// 255 bytes is left out and its key added to skipped.
std::vector<std::uint8_t> txt_record_data(const dnstxtmap &txt, std::vector<std::string> &skipped);

// TXT data read from a peer into out. False, with out untouched, when a string
// runs past the end of the data.
bool read_txt_record(const std::uint8_t *data, std::size_t length, dnstxtmap &out);

// Appends the services of a peer's records to out (in ascending order of name and
// protocol) and returns the size of out. Services whose subtype PTR, instance
// name or SRV record cannot be read are left out.
std::size_t read_peer_services(const std::vector<korv::p2p_service_record> &records,
                               std::vector<p2p_service_info> &out);

// The record of that exact name and type with the longest lease (the first on a
// tie).
bool find_dns_record(const std::vector<korv::p2p_service_record> &records, const std::string &name,
                     std::uint16_t record_type, korv::p2p_service_record &out);

// The address of the AAAA record with the longest lease among those whose name
// begins with host_name; false when there is none or its data is no address.
bool find_host_address(const std::vector<korv::p2p_service_record> &records,
                       const std::string &host_name, devedaz_utility::ipv6_address &out);

bool find_service(const std::vector<p2p_service_info> &services, const std::string &name,
                  p2p_service_info &out);

// A TXT value: txt_value copies its bytes to out, txt_text appends them to out as
// characters. Both leave out untouched when the key is missing.
bool txt_value(const dnstxtmap &txt, const std::string &key, std::vector<std::uint8_t> &out);
bool txt_text(const dnstxtmap &txt, const std::string &key, std::string &out);

} // namespace vexidex
} // namespace zel
