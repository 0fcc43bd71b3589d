// One account's peer-to-peer link with the registration service, as the peer
// manager uses it.
#pragma once

#include "devedaz_utility/devedaz_utility.h"
#include "peer_manager/p2p_service.h"
#include "peer_manager/workstation_information.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

class vexid_principal;

// One of the account's devices as the registration service reports it.
struct korv_device_entry
{
    // Hexadecimal device pin; the key of the device table.
    std::string pin;
    std::string type;
    // The device's certificate, PEM.
    std::string certificate;
    // Empty when the service gave none.
    std::string friendly_name;
    std::string os_version;
    // The device's tunnel address; all zero when the service gave none.
    zel::devedaz_utility::ipv6_address address;
    // 0 when the service gave none.
    std::uint32_t hardware_id = 0;
    // The device's services registered with the registration service.
    std::vector<p2p_service_info> services;
};

class vexid_peer_to_peer_client
{
public:
    using pointer = std::shared_ptr<vexid_peer_to_peer_client>;
    // Called on the client's own worker with the client itself.
    using event_handler = std::function<void(const pointer &)>;

    virtual ~vexid_peer_to_peer_client() = default;

    // 0 started; 3 the principal is no longer signed in; 1 already running; any
    // other value is the failing registration's result.
    virtual int start() = 0;
    // 0 stopped; 1 still stopping (the unregistration must be retried, which
    // request_stop starts).
    virtual int stop() = 0;
    // Retries the unregistration of a stopping link on a worker of its own.
    virtual void request_stop() = 0;
    // Ends a stopping link regardless of its pending work.
    virtual void force_stop() = 0;

    // The principal the link was made for; never empty.
    virtual std::shared_ptr<vexid_principal> get_principal() = 0;
    // False once the link has stopped.
    virtual bool is_running() = 0;
    // Queues the re-registration of the workstation's address and certificate.
    virtual void update_client_information(const workstation_information &information) = 0;
    // Queues the WAN advertisement of a service under its instance name.
    virtual void register_p2p_service(const std::string &instance_key,
                                      const p2p_service_info &service) = 0;
    // Queues the withdrawal of that advertisement.
    virtual void unregister_p2p_service(const p2p_service_info &service) = 0;
    // Withdraws every WAN service of the workstation in one request and marks the
    // client as having withdrawn them all.
    virtual void unregister_immediate_all_p2p_services() = 0;
    // Clears that mark, before the services are registered again.
    virtual void clear_all_services_withdrawn() = 0;

    // A copy of the account's device table by pin; 0.
    virtual int peer_devices(std::map<std::string, korv_device_entry> &devices) = 0;
    // Started: queues a fetch of the device table (none when the table is less
    // than 10 s old), gives the future of its result (0 success) and returns 0.
    // Otherwise 1 and no future.
    virtual int refresh_peer_devices(std::future<std::int32_t> &result) = 0;
    // Started: queues a rate-limited fetch of the device table.
    virtual void request_peer_device_update() = 0;
    // devices_updated runs after every refresh of the device table;
    // drop_requested when the link asks to be disabled (its principal went
    // offline). Set once, before start.
    virtual void set_event_handlers(event_handler devices_updated,
                                    event_handler drop_requested) = 0;

    // When the link last completed an update with the registration service; a
    // value that holds no time before the first.
    virtual boost::posix_time::ptime last_korv_update()
    {
        return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    }
};
