#include "event_fanout.h"

#include "MeshkeeperBus.h"
#include "device_objects.h"
#include "logging/logging.h"
#include "meshkeeper_object.h"
#include "program_globals.h"

namespace mb = meshkeeper_bus;

namespace {

logging::logger_type &fanout_log()
{
    static logging::logger_type log = logging::make_logger("meshkeeper");
    return log;
}

// Runs visit on every advised client; logs and does nothing before the
// Meshkeeper object exists.
template <typename visitor> void fan_out(const char *name, visitor visit)
{
    const auto instance = meshkeeper_program::get_meshkeeper_instance();
    if (!instance) {
        MK_LOG(fanout_log(), logging::error) << name << ": no peer manager instance found";
        return;
    }
    instance->for_each_client(visit);
}

} // namespace

void fireMeshkeeperUpdate(std::int32_t event)
{
    MK_LOG(fanout_log(), logging::info) << "fireMeshkeeperUpdate";
    fan_out("fireMeshkeeperUpdate", [event](peer_manager_rpc_client_dbus &client) {
        client.fire_meshkeeper_update(event);
    });
}

void fireVexidLoginEvent(const std::string &ecoid_hash)
{
    MK_LOG(fanout_log(), logging::info) << "fireVexidLoginEvent.  Principal: " << ecoid_hash;
    fan_out("fireVexidLoginEvent", [&](peer_manager_rpc_client_dbus &client) {
        client.fire_vexid_login_event(ecoid_hash);
    });
}

void fireVexidLogoutEvent(const std::string &ecoid_hash, int reason)
{
    MK_LOG(fanout_log(), logging::info) << "fireVexidLogoutEvent.  Principal: " << ecoid_hash;
    fan_out("fireVexidLogoutEvent", [&](peer_manager_rpc_client_dbus &client) {
        client.fire_vexid_logout_event(ecoid_hash, reason);
    });
}

void fireConnectionStatusEvent(const std::shared_ptr<peer_device> &device, std::int32_t type,
                               std::int32_t status, std::int32_t error, std::int32_t error_detailed)
{
    MK_LOG(fanout_log(), logging::info) << "fireConnectionStatusEvent";
    const auto instance = meshkeeper_program::get_meshkeeper_instance();
    // The device's object must exist before a client can read it.
    if (instance && device)
        instance->devices().publish(device);
    fan_out("fireConnectionStatusEvent", [&](peer_manager_rpc_client_dbus &client) {
        client.fire_connection_progress_event(device, type, status, error, error_detailed);
    });
}

void peer_manager_rpc_server_dbus::fire_peer_device_update()
{
    // Clients read the devices again on this event: the objects of devices that
    // went are gone by then.
    if (const auto instance = meshkeeper_program::get_meshkeeper_instance())
        instance->devices().withdraw_gone();
    fireMeshkeeperUpdate(mb::MeshkeeperEvent_PeerDeviceUpdate);
}

void peer_manager_rpc_server_dbus::fire_principal_update()
{
    fireMeshkeeperUpdate(mb::MeshkeeperEvent_PrincipalUpdate);
}

void peer_manager_rpc_server_dbus::fire_devedaz_name_changed()
{
    fireMeshkeeperUpdate(mb::MeshkeeperEvent_DevedazName_Changed);
}

void peer_manager_rpc_server_dbus::fire_vexid_login_event(const std::string &ecoid_hash)
{
    fireVexidLoginEvent(ecoid_hash);
}

void peer_manager_rpc_server_dbus::fire_vexid_logout_event(const std::string &ecoid_hash,
                                                           int reason)
{
    fireVexidLogoutEvent(ecoid_hash, reason);
}

void peer_manager_rpc_server_dbus::fire_connection_status_event(
    const std::shared_ptr<peer_device> &device, std::int32_t type, std::int32_t state,
    std::int32_t error, std::int32_t error_code)
{
    fireConnectionStatusEvent(device, type, state, error, error_code);
}
