// Where a phone's tunnel is: the address chosen for a new device, the search
// among its candidate addresses, the tunnel service's transport notices, and the
// removal of a device from the tables.
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager.h"
#include "peer_manager/tunnel_transport.h"

namespace du = zel::devedaz_utility;

namespace {

// Chooses the one tunnel address a device currently uses and revises it as the tunnel reports
// back. A new device gets its first candidate as a default and, with two or more, a search over
// all of them; further addresses join that search or, while the tunnel is up, set
// discovery_deferred. A connect ends the search and adopts the address that answered, and a
// disconnect starts the deferred search. The device table and the search records share
// devices_lock_, which is recursive because these methods call one another while holding it.
const std::uint32_t both_kinds = discovered_p2p_service::lan | discovered_p2p_service::wan;

} // namespace

// Returns the search record for the device's pin and creates it on first use, so the result is not
// null. The reference into the map matters: assigning through it stores the new record. The record
// stays until remove_peer_device erases it.
std::shared_ptr<peer_manager::peer_endpoint_discovery_info>
peer_manager::get_endpoint_discovery_info(const device_ptr &device)
{
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    auto &info = endpoint_discovery_[device->get_pin()];
    if (!info)
        info = std::make_shared<peer_endpoint_discovery_info>();
    return info;
}

void peer_manager::setup_new_device(const device_ptr &device)
{
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    const std::string pin = device->get_pin();
    MK_LOG(log_, logging::info) << "setup_new_device - Device: " << pin;
    std::vector<sighting_ptr> sightings;
    collect_device_sightings(*device, device, both_kinds, sightings);
    if (sightings.empty()) {
        MK_LOG(log_, logging::info) << "setup_new_device - No services found";
        return;
    }
    // Recorded before the address test below, so a device that already has an address still learns
    // its sightings.
    for (const auto &sighting : sightings)
        device->update_peer_service(sighting);
    if (!du::is_unspecified(device->get_ipv6_address()))
        return;
    MK_LOG(log_, logging::info) << "setup_new_device - No ipv6 address configured";
    const auto candidates = device->sighting_addresses();
    if (candidates.empty()) {
        MK_LOG(log_, logging::info) << "setup_new_device - No services found";
        return;
    }
    MK_LOG(log_, logging::info) << "setup_new_device - Found " << candidates.size()
                                << " endpoints.";
    // A provisional choice, simply the first in the container's order. With candidates A and B, A
    // becomes the default and both are searched; if the tunnel then connects at B,
    // on_peer_transport_changed moves the device to B.
    device->set_ipv6_address(*candidates.begin());
    MK_LOG(log_, logging::info) << "setup_new_device - Default endpoint:  "
                                << du::ipv6_address_to_string(*candidates.begin());
    // A single candidate leaves nothing to choose between, so no search is started.
    if (candidates.size() < 2)
        return;
    MK_LOG(log_, logging::info) << "setup_new_device - Initiate tunnel endpoint discovery session";
    const auto info = get_endpoint_discovery_info(device);
    auto discovery = std::make_shared<tunnel_endpoint_discovery>(pin);
    // An earlier session for the same pin must be stopped before its pointer is overwritten, or
    // nothing here could reach it to stop it later.
    if (info->discovery)
        info->discovery->stop();
    info->discovery = discovery;
    for (const auto &candidate : candidates)
        discovery->add_endpoint(candidate);
}

// A further address of a phone whose tunnel address is known: searched now, or,
// while its tunnel is up, once the tunnel goes down.
void peer_manager::note_new_endpoint(const device_ptr &device, const address &where,
                                     std::uint32_t kind)
{
    const std::string pin = device->get_pin();
    MK_LOG(log_, logging::info) << "on_service_available - Device: " << pin
                                << " New endpoint: " << du::ipv6_address_to_string(where);
    // kind is a bit mask. The refresh is queued before the connection test, so it happens even
    // when the search itself is deferred; the job copies pin because it may run after this call
    // has returned.
    if (kind & discovered_p2p_service::lan) {
        MK_LOG(log_, logging::info)
            << "on_service_available - Unknown lan endpoint. Requesting korv refresh.";
        post([this, pin] { do_request_korv_peer_refresh(pin); });
    }
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    const auto info = get_endpoint_discovery_info(device);
    if (device->is_connected()) {
        MK_LOG(log_, logging::info) << "on_service_available - Device: " << pin
                                    << " Tunnel in connected state defer discovery.";
        // Only the flag is kept, not the address. The search started after the disconnect takes
        // its candidates from sighting_addresses(), so this endpoint takes part only if it is
        // among them.
        info->discovery_deferred = true;
        return;
    }
    // A running session is reused and extended; on_peer_transport_changed resets the pointer on
    // connect so that a new one can be created here.
    if (!info->discovery) {
        MK_LOG(log_, logging::info)
            << "on_service_available - Device: " << pin << " Creating new discovery session";
        info->discovery = std::make_shared<tunnel_endpoint_discovery>(pin);
    }
    const auto known = device->sighting_addresses();
    MK_LOG(log_, logging::info) << "on_service_available - Device: " << pin
                                << " Discovery known endpoints: " << known.size();
    // has_endpoint keeps duplicates out. With A already in the session, A and B known and B as the
    // new address, A is skipped, B is added here, and the last check finds it present.
    for (const auto &candidate : known) {
        if (!info->discovery->has_endpoint(candidate))
            info->discovery->add_endpoint(candidate);
    }
    if (!info->discovery->has_endpoint(where))
        info->discovery->add_endpoint(where);
}

// The notice carries only an address, so the state is queried now and the current state is acted
// on, not the one at the time of the notice. The overload below applies it to the device.
void peer_manager::on_peer_transport_changed(const address &where)
{
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    const std::int32_t state =
        links_.vttun ? links_.vttun->get_current_transport(where) : std::int32_t(1);
    const device_ptr device = find_device_by_address(where);
    const std::string where_text = du::ipv6_address_to_string(where);
    MK_LOG(log_, logging::info) << "on_peer_transport_changed - Device: "
                                << (device ? device->get_pin() : std::string("Unknown"))
                                << " Address: " << where_text << " Flag: " << state << " "
                                << vttun_transport_state_text(state);
    if (!device) {
        MK_LOG(log_, logging::info)
            << "on_peer_transport_changed - no matching device found.  Address: " << where_text;
        return;
    }
    const bool connected = (state & vttun_transport_connected) != 0;
    // A disconnect counts only for the address in use: with the device already moved to B, a late
    // disconnect of A must not mark it as down. A connect is let through from another address,
    // because that is how a device moves.
    if (!connected && device->get_ipv6_address() != where) {
        MK_LOG(log_, logging::info)
            << "ignoring disconnect as it does not match the current device address. Device: "
            << device->get_pin()
            << " Address: " << du::ipv6_address_to_string(device->get_ipv6_address());
        return;
    }
    // Only the low eight bits select the transport, so a state of 0x0203 passes 0x03; the
    // connected and LAN bits are tested on the full state.
    on_peer_transport_changed(where, device, connected, tunnel_transport_from_vttun(state & 0xff),
                              (state & vttun_transport_lan) != 0);
    // Sent after the device has been updated, so a client that reads the list again in response
    // finds the new state.
    if (const auto server = rpc_server())
        server->fire_peer_device_update();
}

void peer_manager::on_peer_transport_changed(const address &where, const device_ptr &device,
                                             bool connected, std::int32_t transport, bool lan)
{
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    const std::string pin = device->get_pin();
    // Must be read before update_transport overwrites it; the disconnect path below depends on the
    // old value.
    const bool was_connected = device->is_connected();
    device->update_transport(connected, transport, lan);
    if (connected) {
        const auto info = get_endpoint_discovery_info(device);
        // The tunnel is up, so the search has served its purpose. Resetting the pointer as well as
        // stopping matters, since both places that start a search later test it for null.
        if (info->discovery) {
            MK_LOG(log_, logging::info) << "on_peer_transport_changed - Device: " << pin
                                        << " Stopping endpoint discovery session";
            info->discovery->stop();
            info->discovery.reset();
        }
        if (device->get_ipv6_address() == where)
            return;
        MK_LOG(log_, logging::info)
            << "on_peer_transport_changed - Device: " << pin << " Device ipv6 update.";
        // The tunnel came up at an address other than the current one, for example at B while A
        // was only the default.
        move_device_address(device, where);
        return;
    }
    // Only a real change from connected to disconnected may start the deferred search; a repeated
    // disconnect notice ends here.
    if (!was_connected)
        return;
    const auto info = get_endpoint_discovery_info(device);
    if (!info->discovery_deferred)
        return;
    MK_LOG(log_, logging::info) << "on_peer_transport_changed - Device: " << pin
                                << " Endpoint discovery required";
    // Cleared before the candidates are counted, so one deferral leads to one attempt at most,
    // even if no search turns out to be needed.
    info->discovery_deferred = false;
    const auto candidates = device->sighting_addresses();
    MK_LOG(log_, logging::info) << "on_peer_transport_changed - Device: " << pin
                                << " Discovery endpoints: " << candidates.size();
    if (candidates.size() < 2) {
        const std::string not_required =
            "on_peer_transport_changed - Device: " + pin + " Endpoint discovery not required";
        MK_LOG(log_, logging::info) << not_required;
        // With a single candidate it becomes the address directly: current A and only B sighted
        // gives B. With no candidates the old address stays.
        if (candidates.size() == 1 && *candidates.begin() != device->get_ipv6_address()) {
            MK_LOG(log_, logging::info) << not_required;
            device->set_ipv6_address(*candidates.begin());
        }
        return;
    }
    if (info->discovery)
        return;
    info->discovery = std::make_shared<tunnel_endpoint_discovery>(pin);
    for (const auto &candidate : candidates)
        info->discovery->add_endpoint(candidate);
}

// Withdraws the services, then drops the table entry, then ends the search. The device object
// itself outlives this while someone holds a pointer to it; handle_remove_manual_pairing_request
// goes on using its own.
void peer_manager::remove_peer_device(const device_ptr &device)
{
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    const std::string pin = device->get_pin();
    MK_LOG(log_, logging::info) << "remove_peer_device - Device: " << pin;
    std::vector<sighting_ptr> sightings;
    collect_device_sightings(*device, device, both_kinds, sightings);
    const address current = device->get_ipv6_address();
    for (const auto &sighting : sightings) {
        // Only services at the address in use are withdrawn, with flags 0 meaning gone. This
        // mirrors handle_add_manual_pairing_request, which announces only the sightings at that
        // address.
        if (sighting->address == current)
            fire_peer_service_update(device, sighting->info, 0);
    }
    devices_.erase(pin);
    // Looked up with find because get_endpoint_discovery_info would create a record just to have
    // it erased.
    const auto found = endpoint_discovery_.find(pin);
    if (found == endpoint_discovery_.end())
        return;
    if (found->second->discovery) {
        MK_LOG(log_, logging::info) << "remove_peer_device - Stopping endpoint discovery session";
        found->second->discovery->stop();
        found->second->discovery.reset();
    }
    endpoint_discovery_.erase(found);
}

// Every search ends with the peer manager; called once the callbacks can no
// longer start one.
void peer_manager::stop_endpoint_discoveries()
{
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    // The records stay in the map and only their sessions are dropped, so a second call finds
    // nothing left to stop.
    for (auto &entry : endpoint_discovery_) {
        if (entry.second->discovery) {
            entry.second->discovery->stop();
            entry.second->discovery.reset();
        }
    }
}
