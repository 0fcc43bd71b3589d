// How the peer manager's events reach the advised clients: the event server
// it raises them through, and the fan-out that hands each event to the
// Meshkeeper object's events' thread, which queues it on every client in
// ascending cookie order. Raising an event never waits for the bus or for a
// client.
#pragma once

#include "peer_manager/peer_manager_rpc.h"

#include <cstdint>
#include <memory>
#include <string>

class peer_manager_rpc_server_dbus final : public peer_manager_rpc_server
{
public:
    void fire_peer_device_update() override;
    void fire_devedaz_name_changed() override;
    void fire_connection_status_event(const std::shared_ptr<peer_device> &device, std::int32_t type,
                                      std::int32_t state, std::int32_t error,
                                      std::int32_t error_code) override;
    void fire_principal_update() override;
    void fire_vexid_login_event(const std::string &ecoid_hash) override;
    void fire_vexid_logout_event(const std::string &ecoid_hash, int reason) override;
};

void fireMeshkeeperUpdate(std::int32_t event);
void fireVexidLoginEvent(const std::string &ecoid_hash);
void fireVexidLogoutEvent(const std::string &ecoid_hash, int reason);
void fireConnectionStatusEvent(const std::shared_ptr<peer_device> &device, std::int32_t type,
                               std::int32_t status, std::int32_t error,
                               std::int32_t error_detailed);
