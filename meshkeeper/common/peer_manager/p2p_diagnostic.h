// The peer-to-peer diagnostics document ("P2PDiagnosticInformation"): what the
// peer manager gathers for it, the text it is written as, and the checks of
// this machine's network set-up that feed it (the tunnel adapter, the phone's
// USB network adapter, IPv6).
//
// The document is built as plain values first (report), under the peer
// manager's locks, and written afterwards without any lock: every text in it
// is escaped, so names from phones never break the XML.
#pragma once

#include "devedaz_utility/devedaz_utility.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace p2p_diagnostic {

using address = zel::devedaz_utility::ipv6_address;

// The state of a network device: a problem and its number.
struct device_status
{
    bool has_problem = false;
    std::uint32_t problem_code = 0;
};

struct usb_network_adapter_status
{
    // The adapter's name; empty when unknown.
    std::string name;
    // The adapter's own address in the phone's subnet, dotted text.
    std::string ipv4_address;
    bool has_problem = false;
    std::uint32_t problem_code = 0;
    bool cisco_filter_binding_enabled = false;
};

// The checks of this machine's network set-up. Any thread.
class system_checks
{
public:
    virtual ~system_checks() = default;

    // True when the tunnel's virtual network adapter was found.
    virtual bool tunnel_adapter_status(device_status &status) = 0;
    // True when the network adapter that reaches the phone at phone_ipv4 (its
    // USB address, dotted text) was found.
    virtual bool usb_network_adapter_status(const std::string &phone_ipv4,
                                            p2p_diagnostic::usb_network_adapter_status &status) = 0;
    // True when the check ran.
    virtual bool is_ipv6_enabled(bool &enabled) = 0;
};

// Where this platform's checks look; tests point them at folders of their own.
struct system_roots
{
    // One folder per network interface, each with its "operstate".
    std::string class_net = "/sys/class/net";
    // The kernel's settings ("net/ipv6/conf/all/disable_ipv6").
    std::string proc_sys = "/proc/sys";
    // The tunnel daemon's network adapter.
    std::string tunnel_adapter;
};

// One IPv4 address of a network interface, host order.
struct interface_ipv4
{
    std::string name;
    std::uint32_t address = 0;
    std::uint32_t netmask = 0;
};

// The IPv4 addresses of this machine's interfaces, in the system's order.
std::vector<interface_ipv4> local_ipv4_addresses();

// This platform's checks; interfaces lists the addresses (local_ipv4_addresses
// when empty).
std::shared_ptr<system_checks>
create_system_checks(system_roots roots = {},
                     std::function<std::vector<interface_ipv4>()> interfaces = {});

// The name of the tunnel daemon's network adapter on this platform.
std::string default_tunnel_adapter();

// One call of the SIP manager, as its diagnostics table keeps it.
struct wan_call_state
{
    std::string uid;
    std::string device_pin;
    std::string address;
    boost::posix_time::ptime start_time{boost::posix_time::not_a_date_time};
    bool ice_successful = false;
    bool invite_failed = false;
    std::uint32_t time_connected = 0;
    std::int32_t call_index = 0;
    // 0 NULL ... 5 CONFIRMED, 6 DISCONNECTED.
    std::int32_t state = 0;
    std::string state_text;
    std::int32_t last_sip_error_code = 0;
    std::string last_sip_error_text;
};

// What the SIP manager tells the diagnostics. Any thread.
class sip_diagnostics
{
public:
    virtual ~sip_diagnostics() = default;

    // Whether the principal with this ecoid hash has a registered SIP account.
    virtual bool is_account_registered(const std::string &ecoid_hash) = 0;
    // The table of calls, newest first.
    virtual std::vector<wan_call_state> call_states() = 0;
};

struct principal_entry
{
    std::string ecoid_hash;
    // Special (no time) when the link never updated the registration service.
    boost::posix_time::ptime last_korv_update{boost::posix_time::not_a_date_time};
    bool sip_registered = false;
};

struct service_sighting
{
    std::string name;
    address where;
    // 1 LAN, 2 WAN.
    std::uint32_t flags = 0;
    boost::posix_time::ptime last_update{boost::posix_time::not_a_date_time};
};

struct paired_device
{
    std::string pin;
    bool blacklisted = false;
    std::string friendly_name;
    std::string os_version;
    address ipv6;
    bool manually_paired = false;
    std::string vexid_ecoid_hash;
    // The tunnel library's packed transport state; read only for a device
    // with an address.
    std::int32_t transport_state = 0;
    // By service name, then in the order they were seen.
    std::vector<service_sighting> services;
    std::vector<std::string> invalid_wan_services;
    // Ascending.
    std::vector<address> known_endpoints;
};

struct usb_device
{
    std::string pin;
    usb_network_adapter_status adapter;
};

// Everything the document shows, gathered by the peer manager.
struct report
{
    std::string workstation_id;
    // Only while the tunnel service is connected.
    std::optional<address> tunnel_ipv6;
    // Empty when the check did not run.
    std::optional<bool> ipv6_enabled;
    // Empty when the adapter was not found.
    std::optional<device_status> tunnel_adapter;
    bool tunnel_manager_connected = false;
    bool tunnel_library_initialized = false;
    // 0 unblocked, 1 blocked, anything else unknown.
    std::int32_t vpn_state = 2;
    std::uint32_t packet_count = 0;
    // In ecoid-hash order.
    std::vector<principal_entry> principals;
    // In pin order.
    std::vector<paired_device> devices;
    std::vector<usb_device> usb_devices;
    // Newest first; empty without a SIP manager.
    std::vector<wan_call_state> calls;
};

// The document: no declaration, no whitespace, every text escaped.
std::string write_document(const report &what);

// ISO 8601 extended date and time, fractional seconds only when not zero;
// empty for a value that holds no time.
std::string time_text(const boost::posix_time::ptime &time);

// Text made safe for XML character data: "&", "<" and ">" as entities;
// control characters that XML cannot carry and bytes that are not UTF-8 as
// U+FFFD.
std::string escape_text(const std::string &text);

// Formats and logs one line of the checks (debug severity, global channel);
// a line longer than 16383 bytes is logged empty.
void log_message(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace p2p_diagnostic
