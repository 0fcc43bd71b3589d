// The tunnel service's side: the tunnel manager link coming and going, the
// client library's initialisation on the strand and the periodic status check.
#include "logging/scoped_trace.h"
#include "peer_manager/connection_progress.h"
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager.h"
#include "vexid/vexid_manager.h"
#include "vexid/vexid_peer_to_peer_client.h"

namespace du = zel::devedaz_utility;

// Follows the tunnel service's link up and down and keeps the client library in step with it. A
// change that arrives while the link is still being made is only stored, the latest replacing an
// earlier one; otherwise it is acted on at once. Jobs then send the peers and read the tunnel
// configuration, while initialising and uninitialising the library are posted to the strand so
// that they do not overlap. Initialising restores the name, browses and LAN registrations, and
// uninitialising marks registrations and LAN sightings as gone. do_status_check asks for an
// initialisation that is still outstanding.
void peer_manager::handle_burrowd_connection_update(bool connected)
{
    MK_LOG(log_, logging::info) << "handle_burrowd_connection_update. State: "
                                << (connected ? "connected" : "disconnected");
    {
        std::lock_guard<std::mutex> hold(link_making_lock_);
        if (making_link_) {
            update_while_making_link_ = connected;
            return;
        }
    }
    act_on_burrowd_connection_update(connected);
}

// The three jobs given to post may run side by side on different workers, so none may count on
// another having finished. Work on the library goes to the strand instead.
void peer_manager::act_on_burrowd_connection_update(bool connected)
{
    if (connected) {
        post([this] { do_update_tunnel_manager_peers(); });
        post([this] { do_handle_burrowd_connection_event(); });
        post([this] { do_start_workstation_services(); });
        post_to_strand([this] { initalize_vttun_api(); });
    } else {
        post_to_strand([this] { uninitialize_vttun_api(); });
    }
}

// Reads the tunnel address and root certificate, stores them in the workstation's state and passes
// a change on to the account clients. It sets burrowd_connected_ even when the reading fails, so
// those who wait on it learn that the link is up, not that an address is known.
void peer_manager::do_handle_burrowd_connection_event()
{
    scoped_trace trace(log_, logging::info, "do_handle_burrowd_connection_event");
    address tunnel_address;
    certificate_ptr root;
    const std::int32_t result = read_tunnel_manager_configuration(tunnel_address, root);
    if (result != 0) {
        MK_LOG(log_, logging::error)
            << "get_tunnel_manager_configuration failed.  Error: 0x" << std::hex << result;
    } else {
        bool changed = false;
        workstation_information information;
        {
            std::unique_lock<std::shared_mutex> hold(workstation_state_lock_);
            workstation_address_ = tunnel_address;
            if (tunnel_address != workstation_info_.ipv6_address) {
                MK_LOG(log_, logging::info)
                    << "tunnel ipv6 address update.  Old: "
                    << du::ipv6_address_to_string(workstation_info_.ipv6_address)
                    << " New: " << du::ipv6_address_to_string(tunnel_address);
                workstation_info_.ipv6_address = tunnel_address;
                changed = true;
            }
            // Only an empty certificate is filled in. A different root read on a later connection
            // does not replace the stored one.
            if (workstation_info_.root_certificate.empty() && root) {
                MK_LOG(log_, logging::info) << "Root certificate acquired.";
                workstation_info_.root_certificate = root->to_pem();
                MK_LOG(log_, logging::info) << "h: " << root->sha1_fingerprint_hex();
                changed = true;
            }
            // Copied under the lock, so the clients can be updated after workstation_state_lock_
            // has been released.
            information = workstation_info_;
        }
        if (changed) {
            MK_LOG(log_, logging::info) << "vexid client update required";
            std::lock_guard<std::recursive_mutex> hold(p2p_clients_lock_);
            for (const auto &entry : p2p_clients_)
                entry.second->update_client_information(information);
        }
        tell_sip_workstation_address(tunnel_address);
    }
    {
        // Set under the mutex and before the notify, so that a waiter between its test and its
        // wait cannot miss the change.
        std::lock_guard<std::mutex> hold(burrowd_connected_.mutex);
        burrowd_connected_.connected = true;
    }
    burrowd_connected_.condition.notify_all();
}

void peer_manager::handle_burrowd_vttun_ready()
{
    MK_LOG(log_, logging::info) << "handle_burrowd_vttun_ready";
    post_to_strand([this] { initalize_vttun_api(); });
}

// Returns true when the library is up, whether it came up now or was so before. A failure gives
// false and sets up no retry; do_status_check asks again.
bool peer_manager::initalize_vttun_api()
{
    scoped_trace trace(log_, logging::info, "initalize_vttun_api");
    if (vttun_initialized())
        return true;
    bool link_lost;
    {
        std::lock_guard<std::mutex> lifecycle(vttun_lifecycle_lock_);
        // Still marked as started but no longer initialised means a lost link. The flag is read in
        // a scope of its own because uninitialize_vttun_api locks the same mutex, which is not
        // recursive, and would deadlock if it were still held.
        link_lost = vttun_started_;
    }
    if (link_lost) {
        // The tunnel service went away under the library (it ended or dropped
        // the link): what was registered and seen through it is gone too.
        MK_LOG(log_, logging::warning) << "initalize_vttun_api - vttun link lost.";
        uninitialize_vttun_api();
    }
    {
        std::lock_guard<std::mutex> lifecycle(vttun_lifecycle_lock_);
        // With vttun_stopped_ set, a job still queued on the strand does not start the library
        // again.
        if (vttun_stopped_ || !links_.vttun)
            return false;
        const std::int32_t result = links_.vttun->initialize(1, &vttun_callbacks_);
        if (result != 0) {
            MK_LOG(log_, logging::error) << "ZelInitialize failed. Error: 0x" << std::hex << result;
            return false;
        }
        vttun_started_ = true;
    }
    links_.vttun->register_connection_progress_callback(on_vttun_connection_progress);
    MK_LOG(log_, logging::info) << "ZelInitialize Successful.";
    {
        std::unique_lock<std::shared_mutex> hold(workstation_state_lock_);
        // The name has to be pushed again after each initialisation. The flag stays set until
        // do_update_friendly_name_lan has delivered the current one.
        pending_name_updates_.lan = true;
    }
    post([this] { do_update_friendly_name_lan(); });
    {
        std::lock_guard<std::recursive_mutex> hold(devices_lock_);
        // The flag and the loop share one hold of devices_lock_. A client that starts browsing
        // before this is covered by the loop, and one that comes after it sees the flag and starts
        // its own browse, so none is missed or started twice.
        lan_browses_live_ = true;
        for (const auto &entry : service_browsers_) {
            if (entry.second.empty())
                continue;
            MK_LOG(log_, logging::info)
                << "initalize_vttun_api - Initiating lan browse for service: " << entry.first;
            links_.vttun->browse_for_service(entry.first);
        }
    }
    check_lan_service_registration();
    return true;
}

// Shuts the library down, then marks as gone what went through it. Service records and browser
// lists stay, so that the next initialisation can restore them. A library that was never started
// also gives true.
bool peer_manager::uninitialize_vttun_api()
{
    scoped_trace trace(log_, logging::info, "uninitialize_vttun_api");
    {
        std::lock_guard<std::mutex> lifecycle(vttun_lifecycle_lock_);
        if (!vttun_started_)
            return true;
        links_.vttun->uninitialize();
        vttun_started_ = false;
    }
    {
        std::lock_guard<std::recursive_mutex> hold(services_lock_);
        for (const auto &record : registered_services_) {
            if (!record->lan_enabled || !record->lan_registered)
                continue;
            MK_LOG(log_, logging::info)
                << "uninitialize_vttun_api - Update local service browse: " << record->info.name;
            // Clearing the flag makes check_lan_service_registration register the service again
            // after the next initialisation.
            record->lan_registered = false;
        }
    }
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    lan_browses_live_ = false;
    for (const auto &entry : devices_) {
        const device_ptr &device = entry.second;
        // The sightings are gathered in a list of their own first, because on_service_unavailable
        // erases from the table that a direct loop would still be walking. Only the LAN bit is
        // cleared, so a service also seen on the WAN stays listed.
        std::vector<sighting_ptr> sightings;
        collect_device_sightings(*device, device, discovered_p2p_service::lan, sightings);
        for (const auto &sighting : sightings)
            on_service_unavailable(sighting->address, sighting->info.name,
                                   discovered_p2p_service::lan);
        const address where = device->get_ipv6_address();
        if (!du::is_unspecified(where))
            on_peer_transport_changed(where, device, false, 0, false);
    }
    return true;
}

// Passes the progress on to the RPC server for the device that owns the address. An address
// without a device is logged and dropped.
void peer_manager::on_connection_progress(const address &where, std::int32_t type,
                                          std::int32_t state, std::int32_t error,
                                          std::int32_t error_code)
{
    const address copy = where;
    const auto device = find_device_by_address(copy);
    if (!device) {
        MK_LOG(log_, logging::error) << "on_connection_progress - no matching peer.";
        return;
    }
    MK_LOG(log_, logging::info) << "on_connection_progress - "
                                << format_connection_progress(copy, type, state, error, error_code);
    if (const auto server = rpc_server())
        server->fire_connection_status_event(device, type, state, error, error_code);
}

// Retries missing LAN registrations, or asks for the library when it is down, and then lets go of
// stopping account clients that no longer run.
void peer_manager::do_status_check()
{
    scoped_trace trace(log_, logging::info, "do_status_check");
    if (vttun_initialized()) {
        check_lan_service_registration();
    } else {
        MK_LOG(log_, logging::error) << "do_status_check - request vttun api initialization.";
        post_to_strand([this] { initalize_vttun_api(); });
    }
    {
        std::lock_guard<std::recursive_mutex> hold(p2p_clients_lock_);
        // Finished clients are noted first and erased in a second loop, since erasing inside the
        // first would invalidate the iterator it is using.
        std::vector<std::string> complete;
        for (const auto &entry : stopping_p2p_clients_) {
            const bool running = entry.second->is_running();
            MK_LOG(log_, logging::info)
                << "do_status_check. Client: " << entry.first << " Running: " << (running ? 1 : 0);
            if (!running)
                complete.push_back(entry.first);
        }
        for (const auto &key : complete) {
            MK_LOG(log_, logging::info) << "Client: " << key << " complete";
            stopping_p2p_clients_.erase(key);
        }
    }
    // Armed last, so the next wait starts only after this check is done.
    arm_status_check();
}

// Only a wait that ran out leads to a check. On an error, cancellation included, do_status_check
// does not run, so no further wait is armed from here.
void peer_manager::do_status_check_timer(const boost::system::error_code &error)
{
    if (!error) {
        do_status_check();
        return;
    }
    MK_LOG(log_, logging::error) << "[do_status_check_timer] error: " << error.category().name()
                                 << ":" << error.value();
}
