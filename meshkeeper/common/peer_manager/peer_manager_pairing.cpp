// Phones paired without an account: the desktop application has exchanged
// certificates with the phone and tells the peer manager to add or drop that
// pairing.
#include "configuration/store_names.h"
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager.h"

// Adds and drops certificate pairings in the device table, holding devices_lock_ for the whole
// change. A new device is validated, stored, given an address and announced; a known one keeps its
// object and gets only the certificate or type that differs. Removal drops the device only when no
// account link remains, and otherwise just clears the certificate. Changes to the tunnel's peer
// set go through a queued do_update_tunnel_manager_peers job, and the component server is told so
// that its clients can refresh.
std::int32_t peer_manager::handle_add_manual_pairing_request(std::string pin, std::string type,
                                                             certificate_ptr certificate)
{
    // The pin comes from a client, so it is written to the log only once it has the expected form.
    MK_LOG(log_, logging::info) << "Incoming manual pairing request.  Device: 0x"
                                << (is_valid_pin(pin) ? pin : std::string("(invalid)"));
    if (pin.empty() || !certificate)
        return 1;
    if (!is_valid_pin(pin)) {
        MK_LOG(log_, logging::error) << "Manual pairing refused: the device pin is malformed.";
        return 1;
    }
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    device_ptr device = find_device_by_pin(pin);
    const bool is_new = !device;
    if (is_new) {
        MK_LOG(log_, logging::info) << "Adding new device. Device: 0x:" << pin;
        // No address is passed in; if the device has none, setup_new_device picks one from its
        // sightings.
        device = std::make_shared<peer_device>(pin, type, 0, std::string(), std::string(),
                                               address(), std::string(), nullptr, certificate);
        // Checked before the insertion below, so an invalid device does not enter devices_.
        if (!device->is_valid()) {
            MK_LOG(log_, logging::error) << "Device invalid. Device: 0x:" << pin;
            return 1;
        }
        devices_[pin] = device;
        setup_new_device(device);
    } else {
        MK_LOG(log_, logging::info)
            << "Device already paired. Updating information. Current manual pairing: "
            << (device->is_manually_paired() ? 1 : 0);
        const auto current = device->get_manual_pairing_certificate();
        // Compares fingerprints, not pointers: the same certificate loaded into another object
        // counts as unchanged. A device without a manual certificate takes the other branch and
        // gets this one.
        if (current && current->sha1_fingerprint() == certificate->sha1_fingerprint()) {
            MK_LOG(log_, logging::info) << "No change to manual pairing certificate";
        } else {
            MK_LOG(log_, logging::info) << "Manually pairing Device";
            device->set_manual_pairing_certificate(certificate);
        }
        if (device->get_type() != type) {
            MK_LOG(log_, logging::info) << "type update";
            device->set_type(type);
        }
    }
    post([this] { do_update_tunnel_manager_peers(); });
    if (const auto server = rpc_server())
        server->fire_peer_device_update();
    // Must come after setup_new_device, which may have just chosen the address compared here. A
    // device still without a matching sighting announces nothing.
    if (is_new) {
        std::vector<sighting_ptr> sightings;
        collect_device_sightings(
            *device, device, discovered_p2p_service::lan | discovered_p2p_service::wan, sightings);
        const address where = device->get_ipv6_address();
        for (const auto &sighting : sightings) {
            if (sighting->address == where)
                fire_peer_service_update(device, sighting->info, sighting->flags);
        }
    }
    return 0;
}

std::int32_t peer_manager::handle_remove_manual_pairing_request(std::string pin)
{
    MK_LOG(log_, logging::info) << "Incoming remove manual pairing request.  Device: 0x"
                                << (is_valid_pin(pin) ? pin : std::string("(invalid)"));
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    // A malformed pin is handled like an unknown one and ends in result 1.
    const device_ptr device = is_valid_pin(pin) ? find_device_by_pin(pin) : nullptr;
    if (!device) {
        MK_LOG(log_, logging::info) << "Unable to locate device";
        return 1;
    }
    // The wanted state already holds, so this counts as success and changes nothing.
    if (!device->is_manually_paired()) {
        MK_LOG(log_, logging::info) << "Device not paired.";
        return 0;
    }
    // A non-empty hash means an account still links this device, so it must stay in devices_; only
    // the manual certificate goes.
    if (!device->get_vexid_ecoid_hash().empty()) {
        MK_LOG(log_, logging::info) << "Device still paired via vexid.";
        device->clear_manual_pairing_certificate();
        if (const auto server = rpc_server())
            server->fire_peer_device_update();
        return 0;
    }
    MK_LOG(log_, logging::info) << "Device no longer paired.";
    // Its services are withdrawn while its certificate still names its addresses.
    remove_peer_device(device);
    device->clear_manual_pairing_certificate();
    // Clients may still hold this object, since the device requests hand out shared pointers.
    // Erasing it from the table does not end it, so it is marked invalid for them.
    device->invalidate();
    post([this] { do_update_tunnel_manager_peers(); });
    if (const auto server = rpc_server())
        server->fire_peer_device_update();
    return 0;
}
