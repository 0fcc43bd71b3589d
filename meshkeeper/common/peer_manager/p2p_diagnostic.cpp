/*
 * Writes the diagnostics report as one XML string and offers the text helpers it needs.
 * write_document works from the inside out: small builders return finished elements as strings,
 * and these are joined into the principals, paired devices, USB devices and issues before the two
 * top-level sections wrap them. It reads only the report passed in, so it needs no lock. Calls
 * arrive as one flat list and are sorted under their devices by pin while the devices are written.
 */
#include "peer_manager/p2p_diagnostic.h"

#include "logging/logging.h"
#include "peer_manager/peer_manager.h"
#include "peer_manager/tunnel_transport.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdarg>
#include <cstdio>

namespace p2p_diagnostic {

namespace {

namespace du = zel::devedaz_utility;

const char replacement[] = "\xEF\xBF\xBD"; // U+FFFD

// The length of the well-formed UTF-8 sequence at text[at], 0 when there is none.
std::size_t utf8_sequence(const std::string &text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // bounds of the second byte
    if (lead < 0x80)
        return 1;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII. They, stray
    // continuation bytes and leads above F4 all end in the return of 0 below.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // no overlong forms
        else if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The length test comes first so that the reads after it stay inside the text; a sequence cut
    // off by the end counts as malformed.
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    // Only the second byte has bounds that depend on the lead; the third and fourth take the whole
    // range 80 to BF.
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    }
    // U+FFFE and U+FFFF are not XML characters either.
    if (length == 3 && lead == 0xEF && byte(at + 1) == 0xBF && byte(at + 2) >= 0xBE)
        return 0;
    return length;
}

// Inserts content as it stands, so it must be finished markup or text without special characters,
// such as numbers and booleans. Free text goes through text_element instead.
std::string element(const std::string &name, const std::string &content)
{
    return "<" + name + ">" + content + "</" + name + ">";
}

std::string boolean(bool value)
{
    return value ? "true" : "false";
}

std::string text_element(const std::string &name, const std::string &value)
{
    return xml_element(name, value);
}

std::string bool_element(const std::string &name, bool value)
{
    return element(name, boolean(value));
}

std::string number_element(const std::string &name, long long value)
{
    return element(name, std::to_string(value));
}

// An unspecified address becomes empty text, so a device without an address does not show up with
// an all-zero one.
std::string address_text(const address &where)
{
    return du::is_unspecified(where) ? std::string() : du::ipv6_address_to_string(where);
}

std::string device_info(const device_status &status)
{
    return element("Win32SystemDeviceInfo", bool_element("HasProblem", status.has_problem) +
                                                number_element("ProblemCode", status.problem_code));
}

std::string vpn_status(std::int32_t state)
{
    switch (state) {
    case 0:
        return "unblocked";
    case 1:
        return "blocked";
    default:
        return "unknown";
    }
}

std::string wan_connection(const wan_call_state &call)
{
    std::string state = "Connecting";
    // State 5 alone is not enough: until ICE has succeeded the call still reads as "Connecting",
    // as do all states other than 5 and 6.
    if (call.state == 5 && call.ice_successful)
        state = "Connected";
    else if (call.state == 6)
        state = "Disconnected";
    // Only an ended call can have failed. State 6 with ICE successful and no failed invite is a
    // normal hang-up: "Disconnected", but not failed.
    const bool failed = call.state == 6 && (!call.ice_successful || call.invite_failed);
    return element(
        "WanConnection",
        text_element("Uid", call.uid) + text_element("StartTime", time_text(call.start_time)) +
            text_element("Address", call.address) + text_element("State", state) +
            number_element("TimeConnected", call.time_connected) +
            text_element("CallState", call.state_text) + bool_element("ConnectionFailed", failed) +
            bool_element("IceSuccessful", call.ice_successful) +
            bool_element("InviteFailed", call.invite_failed) +
            number_element("LastSipErrorCode", call.last_sip_error_code) +
            text_element("LastSipErrorText", call.last_sip_error_text));
}

std::string paired_device_element(const paired_device &device,
                                  const std::vector<wan_call_state> &calls)
{
    // The transport state means something only for a device with an address, so the address is
    // tested too. The connected flag is one bit of the packed value, and its low byte, used below,
    // names the transport.
    const bool connected = !du::is_unspecified(device.ipv6) &&
                           (device.transport_state & vttun_transport_connected) != 0;
    std::string tunnel = bool_element("Connected", connected);
    if (connected) {
        tunnel += text_element("Transport", tunnel_transport_label(tunnel_transport_from_vttun(
                                                device.transport_state & 0xFF)));
    }
    std::string services;
    for (const auto &sighting : device.services) {
        // The flags are independent bits: a sighting with flags 3 is marked as discovered both by
        // WAN and by LAN.
        services += element(
            "Service", text_element("Name", sighting.name) +
                           text_element("Address", du::ipv6_address_to_string(sighting.where)) +
                           bool_element("DiscoveredWan", (sighting.flags & 2) != 0) +
                           bool_element("DiscoveredLan", (sighting.flags & 1) != 0) +
                           text_element("LastUpdate", time_text(sighting.last_update)));
    }
    std::string invalid;
    for (const auto &name : device.invalid_wan_services)
        invalid += element("Service", text_element("Name", name));
    std::string endpoints;
    for (const auto &where : device.known_endpoints)
        endpoints += text_element("KnownEndpoint", du::ipv6_address_to_string(where));
    std::string connections;
    for (const auto &call : calls) {
        // Pins are compared without regard to case. Matching calls keep the order of the list, and
        // a call whose pin matches no paired device does not appear in the document.
        if (boost::algorithm::iequals(call.device_pin, device.pin))
            connections += wan_connection(call);
    }
    return element(
        "PairedDevice",
        text_element("Uid", device.pin) + bool_element("IsBlacklisted", device.blacklisted) +
            text_element("FriendlyName", device.friendly_name) +
            text_element("OSVersion", device.os_version) +
            text_element("Ipv6", address_text(device.ipv6)) +
            bool_element("ManuallyPaired", device.manually_paired) +
            text_element("VexidPrincipal", device.vexid_ecoid_hash) +
            element("TunnelState", tunnel) + element("AdvertisedServices", services) +
            element("InvalidWanServices", invalid) + element("KnownEndpoints", endpoints) +
            element("WanConnectionInfo", connections));
}

std::string usb_device_element(const usb_device &device)
{
    const auto &adapter = device.adapter;
    return element("UsbDevice",
                   text_element("Uid", device.pin) +
                       element("NetworkAdapter",
                               text_element("Name", adapter.name) +
                                   text_element("Ipv4Address", adapter.ipv4_address) +
                                   bool_element("CiscoFilterBindingEnabled",
                                                adapter.cisco_filter_binding_enabled) +
                                   device_info({adapter.has_problem, adapter.problem_code})));
}

} // namespace

std::string escape_text(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            // Tab, line feed and carriage return are the control characters below 0x20 that XML
            // 1.0 allows, so these three pass through.
            out += replacement;
        } else {
            const std::size_t length = utf8_sequence(text, at);
            // A malformed sequence costs one replacement per byte, because only a single byte is
            // skipped before the next try: a text ending in E2 82 without its third byte ends in
            // two U+FFFD. A whole sequence such as E2 82 AC is copied in one step and skips the
            // increment below.
            if (length == 0) {
                out += replacement;
            } else {
                out.append(text, at, length);
                at += length;
                continue;
            }
        }
        ++at;
    }
    return out;
}

std::string time_text(const boost::posix_time::ptime &time)
{
    // Special values cover infinities as well as not_a_date_time; none of them has a date to
    // print.
    return time.is_special() ? std::string() : boost::posix_time::to_iso_extended_string(time);
}

std::string write_document(const report &what)
{
    std::string principals;
    // A principal gets no element of its own around its three parts: they follow one another as
    // siblings, so their order is what ties them together.
    for (const auto &principal : what.principals) {
        principals += text_element("ActiveVexidPrincipal", principal.ecoid_hash) +
                      element("KorvInformation",
                              text_element("LastUpdate", time_text(principal.last_korv_update))) +
                      bool_element("SipRegistered", principal.sip_registered);
    }
    std::string devices;
    for (const auto &device : what.devices)
        devices += paired_device_element(device, what.calls);
    std::string usb;
    for (const auto &device : what.usb_devices)
        usb += usb_device_element(device);

    std::string adapter = bool_element("IsFound", what.tunnel_adapter.has_value());
    if (what.tunnel_adapter)
        adapter += device_info(*what.tunnel_adapter);

    // These three elements are built once because they can appear twice: always among the
    // station's data, and again under DetectedIssues when their value is bad. With both flags true
    // and the VPN state 0, DetectedIssues stays empty.
    const std::string initialized =
        bool_element("TunnelManagerApiInitialized", what.tunnel_library_initialized);
    const std::string connected =
        bool_element("TunnelManagerConnected", what.tunnel_manager_connected);
    const std::string vpn = text_element("VpnStatus", vpn_status(what.vpn_state));
    std::string issues;
    if (!what.tunnel_library_initialized)
        issues += initialized;
    if (!what.tunnel_manager_connected)
        issues += connected;
    // An unknown VPN state counts as an issue too, and the report's default of 2 is one.
    if (what.vpn_state != 0)
        issues += vpn;

    // Three outcomes are kept apart: a check that did not run reads "unknown" rather than "false".
    const std::string ipv6_enabled =
        what.ipv6_enabled ? boolean(*what.ipv6_enabled) : std::string("unknown");
    const std::string station =
        text_element("Id", what.workstation_id) +
        text_element("TunnelIpv6",
                     what.tunnel_ipv6 ? du::ipv6_address_to_string(*what.tunnel_ipv6) : "") +
        text_element("Ipv6Enabled", ipv6_enabled) + element("TunnelAdapterInfo", adapter) +
        connected + initialized + vpn + number_element("TunnelPacketCount", what.packet_count) +
        element("P2PEnabledVexidPrincipals", principals) + element("PairedDevices", devices) +
        element("UsbDevices", usb);
    return element("P2PDiagnosticInformation",
                   element("WorkStationInformation", station) + element("DetectedIssues", issues));
}

void log_message(const char *format, ...)
{
    char line[16384];
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    // vsnprintf returns the length the whole line would have had, so a result of 16384 or more
    // means it was cut short. Such a line, or one that failed to format, is emptied rather than
    // logged in part.
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof line)
        line[0] = '\0';
    MK_LOG(logging::global_logger(), logging::debug) << line;
}

} // namespace p2p_diagnostic
