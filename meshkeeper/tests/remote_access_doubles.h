// The peer manager as the remote-access service sees it: the workstation's
// tunnel address, the paired devices (without the blacklisted ones), and the
// "webdav" registrations it records.
#pragma once

#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager_rpc.h"
#include "workstation/workstation_service.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace doubles {

// Keeps devices, blacklist and registrations in memory and answers the service's calls from them,
// so a test can add a device, blacklist it and then read back what the service registered. Calls
// may come from the service's threads as well as the test's, so one mutex guards all that changes.
// The calls listed as not used only return a failure code and touch nothing.
class recording_peer_manager : public peer_manager_rpc_server_notify
{
public:
    using device_ptr = std::shared_ptr<peer_device>;

    explicit recording_peer_manager(const std::string &workstation_address)
        : workstation_(zel::devedaz_utility::ipv6_address_from_string(workstation_address))
    {
    }

    // Filed by pin, so a second device with the same pin takes the place of the first. device must
    // not be null, and nobody is told of the addition.
    void add_device(const device_ptr &device)
    {
        std::lock_guard<std::mutex> hold(lock_);
        devices_[device->get_pin()] = device;
    }

    // "register webdav tcp 4000 lan wan" / "unregister <cookie>", in order.
    std::vector<std::string> registrations()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return registrations_;
    }
    // The port of the registration in force, 0 when none.
    std::uint16_t webdav_port()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return registered_.empty() ? 0 : registered_.begin()->second.port;
    }

    std::int32_t handle_workstation_ipv6_address_request(address &ipv6) override
    {
        // Read without the lock, as the address is const and set in the constructor.
        ipv6 = workstation_;
        return 0;
    }
    std::int32_t handle_peer_devices_request(device_list &devices) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const auto &device : devices_) {
            // Appends to the caller's list without emptying it. A blacklisted device stays in
            // devices_ and is merely left out here, so lifting the blacklisting brings it back.
            if (!blacklisted_.count(device.first))
                devices.push_back(device.second);
        }
        return 0;
    }
    std::int32_t handle_blacklist_device(std::string pin, bool blacklist) override
    {
        device_ptr device;
        {
            // The lock covers only the change and the look-up. It must be free before the
            // listeners are told: one that asks for the devices in turn would lock the same mutex
            // again, which std::mutex doesn't allow.
            std::lock_guard<std::mutex> hold(lock_);
            if (blacklist)
                blacklisted_.insert(pin);
            else
                blacklisted_.erase(pin);
            // Asks count() first, as operator[] alone would file a null device under an unknown
            // pin, and the device list would then hand it out.
            device = devices_.count(pin) ? devices_[pin] : nullptr;
        }
        // An unknown pin is remembered as blacklisted but nobody is told. The last argument is
        // true when the blacklisting is lifted.
        if (device)
            tell_workstation_services(pin, device->enabled_workstation_services(), !blacklist);
        return 0;
    }
    std::int32_t register_p2p_service(const p2p_service_info &service, bool lan_enabled,
                                      bool wan_enabled, std::uint32_t &cookie) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Cookies start at 1, which leaves 0 free to mean no registration, and aren't reused after
        // an unregistration.
        cookie = ++next_cookie_;
        registered_[cookie] = service;
        // The optional words appear only when they apply: with the wide-area flag off the line
        // ends in "lan", and a service with a txt record adds " txt" at the end.
        registrations_.push_back("register " + service.name + " " + service.protocol + " " +
                                 std::to_string(service.port) + (lan_enabled ? " lan" : "") +
                                 (wan_enabled ? " wan" : "") + (service.txt.empty() ? "" : " txt"));
        return 0;
    }
    std::int32_t unregister_p2p_service(std::uint32_t cookie) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        // An unknown cookie removes nothing, but the call is still recorded, so a test can see a
        // withdrawal made twice.
        registered_.erase(cookie);
        registrations_.push_back("unregister " + std::to_string(cookie));
        return 1;
    }

    // ---- not used by the service ----
    std::int32_t handle_workstation_ecoid_request(std::string &) override { return 1; }
    std::int32_t handle_workstation_root_certificate_request(certificate_ptr &) override
    {
        return 1;
    }
    std::int32_t handle_add_manual_pairing_request(std::string, std::string,
                                                   certificate_ptr) override
    {
        return 1;
    }
    std::int32_t handle_remove_manual_pairing_request(std::string) override { return 1; }
    std::int32_t handle_peer_devices_by_vexid_request(std::string, device_list &) override
    {
        return 1;
    }
    std::int32_t handle_enable_workstation_service(std::string, std::string, bool) override
    {
        return 1;
    }
    std::int32_t handle_peer_device_request_by_pin(std::string, device_ptr &) override { return 1; }
    std::int32_t handle_peer_device_request_by_ipv6(const address *, device_ptr &) override
    {
        return 1;
    }
    std::int32_t handle_enable_vexid_p2p_link(std::string, bool) override { return 1; }
    std::int32_t handle_enabled_p2p_link_vexids(std::vector<std::string> &) override { return 1; }
    std::int32_t handle_set_workstation_friendly_name(std::string) override { return 1; }
    std::int32_t handle_get_workstation_friendly_name(std::string &) override { return 1; }
    std::int32_t handle_refresh_peer_devices(std::string, device_list &) override { return 1; }
    std::int32_t handle_request_peer_device_refresh(std::string) override { return 1; }
    std::int32_t handle_workstation_service_update(std::string, std::string) override { return 1; }
    std::int32_t handle_start_service_browse(const std::shared_ptr<peer_manager_rpc_client> &,
                                             const std::string &) override
    {
        return 1;
    }
    std::int32_t handle_stop_service_browse(const std::shared_ptr<peer_manager_rpc_client> &,
                                            const std::string &) override
    {
        return 1;
    }
    std::int32_t generate_p2p_certificate(std::string, std::string &, std::string &) override
    {
        return 1;
    }
    std::int32_t handle_get_p2p_diagnostic_info(std::string &) override { return 1; }
    std::int32_t handle_get_tunnel_transport(std::string, bool &, std::int32_t &, std::int32_t &,
                                             std::int32_t &) override
    {
        return -1;
    }

private:
    const address workstation_;
    // Guards the members below, not workstation_. It isn't recursive, so a method that holds it
    // must not call another that takes it.
    std::mutex lock_;
    std::map<std::string, device_ptr> devices_;
    // May hold pins without a device; one added later under such a pin is left out of the device
    // list from the start.
    std::set<std::string> blacklisted_;
    std::map<std::uint32_t, p2p_service_info> registered_;
    // Only grows: an unregistration adds a line and removes none, so the order of all calls can be
    // checked.
    std::vector<std::string> registrations_;
    std::uint32_t next_cookie_ = 0;
};

} // namespace doubles
