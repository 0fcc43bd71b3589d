// Services seen on the phones, one table merged per address, attached to the
// phone that owns the address and told to the clients that browse them.
#include "logging/scoped_trace.h"
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager.h"

#include <boost/asio/detail/socket_ops.hpp>

#include <algorithm>

namespace du = zel::devedaz_utility;

namespace {

// Merges what is seen of the phones' services on the LAN and the WAN into service_sightings_,
// which holds a list per service name and one entry per address, with flag bits for the networks.
// on_lan_service_available reads the details from the tunnel library and passes them to
// on_service_available, which updates the table, then the owning device, then the browsing
// clients; on_service_unavailable takes the same path for losses. devices_lock_ guards the
// sightings and browser lists, and is recursive because these methods call one another while
// holding it. The device list also goes from here to the tunnel manager.
const char *yes_no(bool value)
{
    return value ? "true" : "false";
}

} // namespace

// Adds the client to the browsers of a service and replays the sightings already known, so a late
// client need not wait for the next one. Only the first browser starts a LAN browse, which later
// ones share.
std::int32_t
peer_manager::handle_start_service_browse(const std::shared_ptr<peer_manager_rpc_client> &client,
                                          const std::string &service)
{
    MK_LOG(log_, logging::info) << "handle_start_service_browse - Service: " << service;
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    auto &browsers = service_browsers_[service];
    // The test is for an empty list and not for a missing key, because fire_peer_service_update
    // also leaves empty lists behind when it looks up a name that nobody browses.
    if (browsers.empty()) {
        MK_LOG(log_, logging::info)
            << "handle_start_service_browse - Initiating lan browse for service: " << service;
        // While browses are not live the client is only recorded; initalize_vttun_api later starts
        // a browse for each name that has clients.
        if (links_.vttun && lan_browses_live_)
            links_.vttun->browse_for_service(service);
    }
    browsers.push_back(client);
    for (const auto &sighting : service_sightings_[service]) {
        const auto device = find_device_by_address(sighting->address);
        // A device may have sightings at several addresses. Clients hear only of those at its
        // current one, the same rule that on_service_available follows.
        if (device && device->get_ipv6_address() == sighting->address)
            client->handle_service_update(device, sighting->info, sighting->flags);
    }
    return 0;
}

// Removes the client and ends the LAN browse when no other is left. A service without a browse
// session is no error and gives 0. The sightings stay in the table, ready to be replayed to the
// next browser.
std::int32_t
peer_manager::handle_stop_service_browse(const std::shared_ptr<peer_manager_rpc_client> &client,
                                         const std::string &service)
{
    MK_LOG(log_, logging::info) << "handle_stop_service_browse Service: " << service;
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    const auto found = service_browsers_.find(service);
    if (found == service_browsers_.end()) {
        MK_LOG(log_, logging::info)
            << "handle_stop_service_browse - No existing browse session found.";
        return 0;
    }
    // This drops each entry equal to the client, so one stop ends repeated starts by the same
    // client.
    found->second.remove(client);
    if (found->second.empty()) {
        MK_LOG(log_, logging::info)
            << "handle_stop_service_browse - No remaining clients browsing for service";
        service_browsers_.erase(found);
        if (links_.vttun)
            links_.vttun->stop_browse_for_service(service);
    }
    return 0;
}

// Collects the port, protocol and TXT data in separate library calls and reports the service only
// when all of them have succeeded. Otherwise it returns the library's error, or 1 for a missing
// library or an unknown protocol, and the table stays as it was.
std::int32_t peer_manager::on_lan_service_available(const address &where,
                                                    const std::string &service)
{
    MK_LOG(log_, logging::trace) << "on_lan_service_available - Service: " << service
                                 << " Device: " << du::ipv6_address_to_string(where);
    vttun_api *const vttun = links_.vttun.get();
    if (!vttun)
        return 1;
    const auto failed = [&](const char *call, std::int32_t result) {
        MK_LOG(log_, logging::error)
            << "on_lan_service_available - " << call << " failed. Error: [0x" << std::hex << result
            << std::dec << "] " << vttun->text_error(result);
        return result;
    };
    p2p_service_info info;
    info.name = service;
    std::uint16_t port = 0;
    if (const auto result = vttun->get_service_port(where, service, port))
        return failed("ZelGetServicePort", result);
    // The library gives the port in network byte order. Port 443 is the bytes 01 BB, which a
    // little-endian machine reads as 0xBB01 and which become 0x01BB here.
    info.port = boost::asio::detail::socket_ops::network_to_host_short(port);
    std::int32_t protocol = 0;
    if (const auto result = vttun->get_service_protocol(where, service, protocol))
        return failed("ZelGetServiceProtocol", result);
    if (protocol != 1 && protocol != 2) {
        MK_LOG(log_, logging::error)
            << "on_lan_service_available - Unknown protocol specified: " << protocol;
        return 1;
    }
    info.protocol = protocol == 1 ? "tcp" : "udp";
    std::vector<std::uint8_t> txt(2048);
    std::uint32_t length = static_cast<std::uint32_t>(txt.size());
    auto result = vttun->get_service_txt_record(where, service, txt.data(), length);
    // A buffer that is too small is enlarged once to the length reported: a record of 3000 bytes
    // fails with 2048 and is then read into 3000. A length that would not enlarge the buffer, or
    // is above 0xffff, gets no second try, and the error is returned below.
    if (result == vttun_api::buffer_too_small && length > txt.size() && length <= 0xffff) {
        txt.resize(length);
        result = vttun->get_service_txt_record(where, service, txt.data(), length);
    }
    if (result != 0)
        return failed("ZelGetServiceTxtRecord", result);
    // The reported length is capped at the size of the buffer, so the parser is not sent past its
    // end.
    buffer_to_dnstxtmap(txt.data(), std::min<std::size_t>(length, txt.size()), info.txt);
    on_service_available(where, info, discovered_p2p_service::lan);
    return 0;
}

// Records a service at an address and merges the networks in kind into an existing entry. If no
// device owns the address yet, the sighting still stays in the table, where
// collect_device_sightings can find it later through the device's certificates.
void peer_manager::on_service_available(const address &where, const p2p_service_info &info,
                                        std::uint32_t kind)
{
    const std::string where_text = du::ipv6_address_to_string(where);
    MK_LOG(log_, logging::debug) << "on_service_available - Device: " << where_text
                                 << " service: " << info.name << " "
                                 << ((kind & discovered_p2p_service::lan) ? "Lan" : "Wan")
                                 << " Enabled";
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    auto &list = service_sightings_[info.name];
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const sighting_ptr &entry) { return entry->address == where; });
    sighting_ptr sighting;
    if (found != list.end()) {
        sighting = *found;
        const std::uint32_t flags = sighting->flags;
        MK_LOG(log_, logging::debug)
            << "on_service_available - service instance already exists. Lan enabled: "
            << yes_no(flags & discovered_p2p_service::lan)
            << " Wan Enabled: " << yes_no(flags & discovered_p2p_service::wan);
        // A repeat is dropped only when the bits of kind are already set and the details are
        // equal. A service first seen on the LAN and then on the WAN with the same details goes
        // on, since its WAN bit is still missing.
        if ((flags & kind) == kind && sighting->info == info) {
            MK_LOG(log_, logging::debug) << "on_service_available - no update required.";
            return;
        }
        MK_LOG(log_, logging::debug) << "on_service_available - updating service.";
        sighting->flags |= kind;
        // LAN and WAN share one set of details, so the latest report replaces them for both.
        sighting->info = info;
        sighting->last_update = sighting_time_now();
    } else {
        MK_LOG(log_, logging::debug) << "on_service_available - creating new service instance.";
        sighting = std::make_shared<discovered_p2p_service>(where, info, kind);
        list.push_back(sighting);
    }
    const auto device = find_device_by_address(where);
    if (!device) {
        MK_LOG(log_, logging::trace) << "on_service_available - no matching peer.";
        return;
    }
    // A device without an address, or without any sighting addresses, takes this one as its
    // endpoint, and the device update is fired before the service update. In other cases an
    // address the device does not know is left to note_new_endpoint.
    if (du::is_unspecified(device->get_ipv6_address()) || device->sighting_addresses().empty()) {
        MK_LOG(log_, logging::info) << "on_service_available - Device: " << device->get_pin()
                                    << " Set endpoint: " << where_text;
        device->set_ipv6_address(where);
        if (const auto server = rpc_server())
            server->fire_peer_device_update();
    } else if (!device->knows_address(where)) {
        note_new_endpoint(device, where, kind);
    }
    device->update_peer_service(sighting);
    // Read only now, because the steps above may just have set the device's address.
    if (device->get_ipv6_address() == where)
        fire_peer_service_update(device, sighting->info, sighting->flags);
}

// Clears the networks in kind and removes the sighting when none is left. For a service seen on
// both, losing the LAN keeps the entry with its WAN bit, and losing the WAN as well erases it.
void peer_manager::on_service_unavailable(const address &where, const std::string &service,
                                          std::uint32_t kind)
{
    MK_LOG(log_, logging::trace)
        << "on_service_unavailable - Device: " << du::ipv6_address_to_string(where)
        << " Service: " << service
        << " Lan: " << ((kind & discovered_p2p_service::lan) ? " Disabled" : "NoChange")
        << " Wan: " << ((kind & discovered_p2p_service::wan) ? " Disabled" : "NoChange");
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    auto &list = service_sightings_[service];
    const auto found = std::find_if(list.begin(), list.end(), [&](const sighting_ptr &entry) {
        return entry->address == where;
    });
    if (found == list.end()) {
        MK_LOG(log_, logging::debug)
            << "on_lan_service_unavailable - no matching service instance found";
        return;
    }
    // Copying the shared pointer keeps the sighting valid after the erase. The device and the
    // browsers must still be told, with flags that are then 0.
    const sighting_ptr sighting = *found;
    MK_LOG(log_, logging::debug) << "on_service_unavailable - found service instance";
    sighting->last_update = sighting_time_now();
    sighting->flags &= ~kind;
    if (sighting->flags == 0) {
        MK_LOG(log_, logging::debug) << "on_service_unavailable - service no longer available.";
        list.erase(found);
    }
    const auto device = find_device_by_address(where);
    if (!device) {
        MK_LOG(log_, logging::trace) << "on_lan_service_available - no matching peer.";
        return;
    }
    device->update_peer_service(sighting);
    if (device->get_ipv6_address() == where)
        fire_peer_service_update(device, sighting->info, sighting->flags);
}

// Tells the clients browsing this service name about the device; flags of 0 mean that the service
// is gone from both networks. It does not compare addresses itself, so the callers do that first.
void peer_manager::fire_peer_service_update(const device_ptr &device, const p2p_service_info &info,
                                            std::uint32_t flags)
{
    MK_LOG(log_, logging::debug)
        << "fire_peer_service_update - Device: "
        << du::ipv6_address_to_string(device->get_ipv6_address()) << " Service: " << info.name
        << "  Lan: " << ((flags & discovered_p2p_service::lan) ? " Enabled" : "Disabled")
        << " Wan: " << ((flags & discovered_p2p_service::wan) ? " Enabled" : "Disabled");
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    for (const auto &client : service_browsers_[info.name])
        client->handle_service_update(device, info, flags);
}

// Appends the sightings that have at least one bit of the mask and whose address matches a
// certificate of the device. The match does not depend on the device's current address, so
// sightings at its other addresses are found too. The output list is not cleared first.
void peer_manager::collect_device_sightings(const peer_device &device, const device_ptr &,
                                            std::uint32_t mask, std::vector<sighting_ptr> &out)
{
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    for (const auto &entry : service_sightings_) {
        for (const auto &sighting : entry.second) {
            if ((sighting->flags & mask) && device.has_certificate_for_address(sighting->address))
                out.push_back(sighting);
        }
    }
}

void peer_manager::do_update_tunnel_manager_peers()
{
    scoped_trace trace(log_, logging::info, "do_update_tunnel_manager_peers");
    // One list at a time, each built when it is sent: two jobs on two workers
    // must not hand over an older list after a newer one.
    std::lock_guard<std::mutex> sending(peer_list_lock_);
    std::vector<device_ptr> peers;
    {
        // The devices are copied out under the lock, which is released before the call to the
        // tunnel manager. Blacklisted ones are left out of the list.
        std::lock_guard<std::recursive_mutex> hold(devices_lock_);
        for (const auto &entry : devices_) {
            if (!is_blacklisted(entry.first))
                peers.push_back(entry.second);
        }
    }
    const auto link = tunnel_manager();
    // A missing link counts as result 1 and is logged as a failure. No retry is set up here;
    // act_on_burrowd_connection_update posts this job again when the link comes up.
    const std::int32_t result = link ? link->update_peer_information(peers) : 1;
    if (result != 0)
        MK_LOG(log_, logging::error)
            << "[do_update_tunnel_manager_peers] update tunnel manager peers failed. Error: 0x"
            << std::hex << result;
}
