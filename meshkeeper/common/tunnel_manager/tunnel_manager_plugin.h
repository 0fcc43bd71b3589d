// The link to the tunnel manager that runs beside the tunnel service: what
// Meshkeeper asks of it, and what it asks of the peer manager in turn.
#pragma once

#include "crossplatform/certificates/x509_certificate.h"
#include "devedaz_utility/devedaz_utility.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class peer_device;
class vexid_principal;

// The peer manager's side, called on the link's threads.
class tunnel_manager_plugin_notify
{
public:
    virtual ~tunnel_manager_plugin_notify() = default;

    // 0 when an INVITE to the device is under way.
    virtual std::int32_t handle_wan_invite_request(std::int32_t call_id, const std::string &pin,
                                                   const std::string &address) = 0;
    virtual std::int32_t handle_burrowd_wan_closed_request(std::int32_t call_id,
                                                           const std::string &reason) = 0;
    virtual std::int32_t handle_burrowd_wan_connected_notice(std::int32_t call_id) = 0;
    virtual std::int32_t handle_burrowd_stun_turn_information(std::string &stun,
                                                              std::string &turn) = 0;
    // device: a pin, optionally "@" and an address.
    virtual std::int32_t
    handle_vexid_information_request(const std::string &device,
                                     std::shared_ptr<vexid_principal> &principal) = 0;
    // After every connection (true) and every loss of it (false).
    virtual void handle_burrowd_connection_update(bool connected) = 0;
    // The tunnel service's local API is ready.
    virtual void handle_burrowd_vttun_ready() = 0;
};

// Meshkeeper's side. Every operation answers failure at once while the tunnel
// manager is not connected.
class tunnel_manager_plugin
{
public:
    using certificate_ptr = std::shared_ptr<zel::certificate::X509Certificate>;

    virtual ~tunnel_manager_plugin() = default;

    // The workstation's tunnel address and the tunnel's root certificate
    // (empty when its text is not PEM); 0 on success, 1 on failure.
    virtual std::int32_t
    get_tunnel_manager_configuration(zel::devedaz_utility::ipv6_address &address,
                                     certificate_ptr &certificate) = 0;
    // Hands over the whole paired-device list; 0 on success, 1 on failure.
    virtual std::int32_t
    update_peer_information(const std::vector<std::shared_ptr<peer_device>> &devices) = 0;
    virtual bool get_local_wan_info(std::int32_t call_id, std::string &info) = 0;
    virtual bool set_remote_wan_info(std::int32_t call_id, const std::string &info) = 0;
    virtual bool notify_wan_session_closed(std::int32_t call_id, std::int32_t reason,
                                           std::int32_t sip_status, const std::string &text) = 0;
    virtual bool notify_incoming_wan_invite(const std::string &pin, const std::string &address,
                                            const std::string &offer, std::int32_t &call_id,
                                            std::string &answer) = 0;
    // A new private key and its certificate, both PEM.
    virtual bool generate_p2p_certificate(const std::string &common_name, std::string &key,
                                          std::string &certificate) = 0;
    virtual bool reset_wan_throttles(const std::vector<std::string> &addresses) = 0;
    // Ends the link: calls in flight return first, and no call reaches the
    // notify interface afterwards.
    virtual void stop() = 0;
};
