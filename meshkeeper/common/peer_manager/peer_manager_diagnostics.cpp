// The diagnostics request: the workstation's tunnel state, the account links,
// the paired and the USB devices and the detected issues, gathered under one
// lock after the other and written as one XML document.
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager.h"
#include "vexid/vexid_peer_to_peer_client.h"

#include <arpa/inet.h>

#include <cstring>

namespace pd = p2p_diagnostic;

// Fills one report from three places: the peer manager's own members, the optional collaborators
// in links_, and two helpers that append accounts and devices. A missing collaborator or a failed
// query leaves a default or fallback value and does not fail the request. No lock spans the whole
// report, so its sections may describe slightly different moments. The connection flag copied at
// the start decides at the end whether the workstation's tunnel address is added. mux_device_ipv4
// stands apart: it reads the IPv4 address of a USB device through cordlink and gives an empty
// string when a step fails.
std::int32_t peer_manager::handle_get_p2p_diagnostic_info(std::string &document)
{
    pd::report report;
    report.workstation_id = workstation_ecoid_;
    {
        // This is the mutex that wait_for_burrowd_connected sleeps on; the inner scope drops it
        // after the copy, so none of the queries below run while holding it.
        std::lock_guard<std::mutex> hold(burrowd_connected_.mutex);
        report.tunnel_manager_connected = burrowd_connected_.connected;
    }
    report.tunnel_library_initialized = vttun_initialized();

    const auto &checks = links_.system_checks;
    pd::device_status adapter;
    // Assigned only when the query succeeds, so a failed one cannot put a half-filled status into
    // the report.
    if (checks && checks->tunnel_adapter_status(adapter))
        report.tunnel_adapter = adapter;

    std::int32_t vpn_state = 2;
    // The fallback 2 is set again inside the branch because a failing query may already have
    // written to its output argument.
    if (!links_.vttun || links_.vttun->query_vpn_status(vpn_state) != 0) {
        MK_LOG(log_, logging::info) << "Unable to query vpn status";
        vpn_state = 2;
    }
    report.vpn_state = vpn_state;

    bool ipv6_enabled = false;
    if (checks && checks->is_ipv6_enabled(ipv6_enabled))
        report.ipv6_enabled = ipv6_enabled;
    std::uint32_t packets = 0;
    // A zero in the report can mean either no packets or no answer from the tunnel library.
    if (!links_.vttun || links_.vttun->query_packet_counter(packets) != 0)
        packets = 0;
    report.packet_count = packets;

    collect_diagnostic_principals(report);
    if (links_.sip_diagnostics)
        report.calls = links_.sip_diagnostics->call_states();
    collect_diagnostic_devices(report);

    // Tests the copy taken at the top, not the live flag. A shared lock is enough for reading;
    // handle_set_workstation_friendly_name takes the same lock exclusively.
    if (report.tunnel_manager_connected) {
        std::shared_lock<std::shared_mutex> hold(workstation_state_lock_);
        report.tunnel_ipv6 = workstation_address_;
    }
    document = pd::write_document(report);
    return 0;
}

// Adds one entry for each key of p2p_clients_, even when its client pointer is null; such an entry
// keeps the default update time. The SIP registration is looked up by hash, so it needs no client.
void peer_manager::collect_diagnostic_principals(pd::report &report)
{
    std::lock_guard<std::recursive_mutex> hold(p2p_clients_lock_);
    for (const auto &[hash, client] : p2p_clients_) {
        pd::principal_entry entry;
        entry.ecoid_hash = hash;
        if (client)
            entry.last_korv_update = client->last_korv_update();
        entry.sip_registered =
            links_.sip_diagnostics && links_.sip_diagnostics->is_account_registered(hash);
        report.principals.push_back(std::move(entry));
    }
}

void peer_manager::collect_diagnostic_devices(pd::report &report)
{
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    const auto &checks = links_.system_checks;
    // USB devices are listed only with a working adapter query: without system checks, or for a
    // connected phone whose usb_ipv4 is still empty, nothing is added.
    for (const auto &entry : usb_devices_) {
        if (!entry.connected || !checks)
            continue;
        pd::usb_device usb;
        usb.pin = entry.pin;
        if (!entry.usb_ipv4.empty() &&
            checks->usb_network_adapter_status(entry.usb_ipv4, usb.adapter))
            report.usb_devices.push_back(std::move(usb));
    }

    for (const auto &[pin, device] : devices_) {
        pd::paired_device out;
        out.pin = pin;
        // Blacklisted devices stay in the report and are marked, whereas
        // handle_peer_devices_request leaves them out.
        out.blacklisted = is_blacklisted(pin);
        out.friendly_name = device->get_friendly_name();
        out.os_version = device->get_os_version();
        out.ipv6 = device->get_ipv6_address();
        out.manually_paired = device->is_manually_paired();
        out.vexid_ecoid_hash = device->get_vexid_ecoid_hash();
        // Without a specified address there is nothing to ask the tunnel library about, so
        // transport_state keeps its default.
        if (!zel::devedaz_utility::is_unspecified(out.ipv6) && links_.vttun)
            out.transport_state = links_.vttun->get_current_transport(out.ipv6);
        // Flattens the map of service names to sightings: a service seen at three addresses gives
        // three rows with the same name.
        for (const auto &[name, sightings] : device->peer_services()) {
            for (const auto &sighting : sightings) {
                out.services.push_back(
                    {name, sighting->address, sighting->flags.load(), sighting->last_update});
            }
        }
        for (const auto &service : device->get_pending_wan_services())
            out.invalid_wan_services.push_back(service.name);
        const auto endpoints = device->sighting_addresses();
        out.known_endpoints.assign(endpoints.begin(), endpoints.end());
        report.devices.push_back(std::move(out));
    }
}

std::string peer_manager::mux_device_ipv4(ZelDevice *device)
{
    if (!device || !links_.cordlink)
        return {};
    cordlink_api &cordlink = *links_.cordlink;
    ZelDeviceProperties *list = nullptr;
    if (cordlink.ZelGetDeviceProperties(&list, device) != 0) {
        pd::log_message("Unable to acquire the properties of a USB device.");
        return {};
    }
    // Both wrappers are constructed only after their pointer was obtained. They are destroyed in
    // reverse order on every return path, the single property before the list it was found in.
    scoped_mux_device_properties properties(cordlink, list);
    ZelDeviceProperty *found = nullptr;
    if (!find_mux_device_property(cordlink, "ipv4address", list, found))
        return {};
    scoped_mux_device_property property(cordlink, found);
    std::uint32_t value = 0;
    if (cordlink.ZelDevicePropertyGetValueAsUnsignedInteger(&value, property.get()) != 0)
        return {};
    // The value's bytes in memory are the address in network order.
    in_addr where{};
    // A plain copy keeps the byte order. Bytes 10, 0, 0, 2 in memory read as 0x0200000A on a
    // little-endian host; passing that number through htonl would turn them round to 2, 0, 0, 10.
    std::memcpy(&where.s_addr, &value, sizeof value);
    char text[INET_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET, &where, text, sizeof text) ? text : std::string();
}
