// The component server as the peer manager sees it: the requests it forwards
// (peer_manager_rpc_server_notify, answered on its threads), the events told
// to every advised client (peer_manager_rpc_server) and one browsing client
// (peer_manager_rpc_client).
#pragma once

#include "crossplatform/certificates/x509_certificate.h"
#include "devedaz_utility/devedaz_utility.h"
#include "peer_manager/p2p_service.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class peer_device;

// A client of the component server. Calls only queue the event on the
// client's own worker; they never block.
class peer_manager_rpc_client
{
public:
    virtual ~peer_manager_rpc_client() = default;

    // flags: where the service is available now (1 LAN, 2 WAN), 0 when gone.
    virtual void handle_service_update(const std::shared_ptr<peer_device> &device,
                                       const p2p_service_info &service, std::uint32_t flags) = 0;
};

class peer_manager_rpc_server
{
public:
    virtual ~peer_manager_rpc_server() = default;

    // The paired-device list changed (event 1).
    virtual void fire_peer_device_update() = 0;
    // The desktop's name changed (event 7).
    virtual void fire_devedaz_name_changed() = 0;
    virtual void fire_connection_status_event(const std::shared_ptr<peer_device> &device,
                                              std::int32_t type, std::int32_t state,
                                              std::int32_t error, std::int32_t error_code) = 0;
    // A signed-in account's names changed (event 2).
    virtual void fire_principal_update() = 0;
    virtual void fire_vexid_login_event(const std::string &ecoid_hash) = 0;
    // reason: a vexid_logout_reason, told to the clients as the component
    // interface's VexidLogoutReason (component_logout_reason).
    virtual void fire_vexid_logout_event(const std::string &ecoid_hash, int reason) = 0;
};

// Requests of the component server's clients. Results: 0 success; 1 not found
// or unusable input; -1 unknown device or service; -2 invalid device; -3 the
// tunnel service did not connect in time.
class peer_manager_rpc_server_notify
{
public:
    using certificate_ptr = std::shared_ptr<zel::certificate::X509Certificate>;
    using device_list = std::vector<std::shared_ptr<peer_device>>;
    using address = zel::devedaz_utility::ipv6_address;

    virtual ~peer_manager_rpc_server_notify() = default;

    virtual std::int32_t handle_workstation_ecoid_request(std::string &ecoid) = 0;
    virtual std::int32_t
    handle_workstation_root_certificate_request(certificate_ptr &certificate) = 0;
    virtual std::int32_t handle_workstation_ipv6_address_request(address &ipv6) = 0;
    virtual std::int32_t handle_add_manual_pairing_request(std::string pin, std::string type,
                                                           certificate_ptr certificate) = 0;
    virtual std::int32_t handle_remove_manual_pairing_request(std::string pin) = 0;
    virtual std::int32_t handle_peer_devices_by_vexid_request(std::string ecoid_hash,
                                                              device_list &devices) = 0;
    virtual std::int32_t handle_peer_devices_request(device_list &devices) = 0;
    virtual std::int32_t handle_enable_workstation_service(std::string pin, std::string uid,
                                                           bool enable) = 0;
    virtual std::int32_t
    handle_peer_device_request_by_pin(std::string pin, std::shared_ptr<peer_device> &device) = 0;
    // ipv6 may be null.
    virtual std::int32_t
    handle_peer_device_request_by_ipv6(const address *ipv6,
                                       std::shared_ptr<peer_device> &device) = 0;
    virtual std::int32_t handle_enable_vexid_p2p_link(std::string ecoid_hash, bool enable) = 0;
    virtual std::int32_t handle_enabled_p2p_link_vexids(std::vector<std::string> &ecoid_hashes) = 0;
    virtual std::int32_t handle_set_workstation_friendly_name(std::string name) = 0;
    virtual std::int32_t handle_get_workstation_friendly_name(std::string &name) = 0;
    virtual std::int32_t register_p2p_service(const p2p_service_info &service, bool lan_enabled,
                                              bool wan_enabled, std::uint32_t &cookie) = 0;
    virtual std::int32_t unregister_p2p_service(std::uint32_t cookie) = 0;
    virtual std::int32_t handle_refresh_peer_devices(std::string ecoid_hash,
                                                     device_list &devices) = 0;
    virtual std::int32_t handle_request_peer_device_refresh(std::string ecoid_hash) = 0;
    virtual std::int32_t handle_workstation_service_update(std::string uid,
                                                           std::string configuration) = 0;
    virtual std::int32_t handle_blacklist_device(std::string pin, bool blacklist) = 0;
    virtual std::int32_t
    handle_start_service_browse(const std::shared_ptr<peer_manager_rpc_client> &client,
                                const std::string &service) = 0;
    virtual std::int32_t
    handle_stop_service_browse(const std::shared_ptr<peer_manager_rpc_client> &client,
                               const std::string &service) = 0;
    virtual std::int32_t generate_p2p_certificate(std::string common_name, std::string &key,
                                                  std::string &certificate) = 0;
    virtual std::int32_t handle_get_p2p_diagnostic_info(std::string &document) = 0;
    // connection_type: 1 LAN, 2 otherwise; transport: an eTunnelTransport.
    virtual std::int32_t handle_get_tunnel_transport(std::string pin, bool &connected,
                                                     std::int32_t &connection_type,
                                                     std::int32_t &transport,
                                                     std::int32_t &flags) = 0;
};
