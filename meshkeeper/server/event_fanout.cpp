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

// Raises an event on the Meshkeeper object's events' thread: there prepare
// runs first (it makes or removes device objects on the bus), then visit on
// every advised client. Logs and does nothing before the Meshkeeper object
// exists.
template <typename preparation, typename visitor>
void fan_out(const char *name, preparation prepare, visitor visit)
{
    const auto instance = meshkeeper_program::get_meshkeeper_instance();
    if (!instance) {
        MK_LOG(fanout_log(), logging::error) << name << ": no peer manager instance found";
        return;
    }
    // No job runs once the object has begun to go.
    meshkeeper_object *const object = instance.get();
    object->raise([object, prepare = std::move(prepare), visit = std::move(visit)] {
        prepare(*object);
        object->for_each_client(visit);
    });
}

void nothing_to_prepare(meshkeeper_object &) {}

void raise_meshkeeper_update(std::int32_t event, void (*prepare)(meshkeeper_object &))
{
    MK_LOG(fanout_log(), logging::info) << "fireMeshkeeperUpdate";
    fan_out("fireMeshkeeperUpdate", prepare, [event](peer_manager_rpc_client_dbus &client) {
        client.fire_meshkeeper_update(event);
    });
}

} // namespace

void fireMeshkeeperUpdate(std::int32_t event)
{
    raise_meshkeeper_update(event, nothing_to_prepare);
}

void fireVexidLoginEvent(const std::string &ecoid_hash)
{
    MK_LOG(fanout_log(), logging::info) << "fireVexidLoginEvent.  Principal: " << ecoid_hash;
    fan_out("fireVexidLoginEvent", nothing_to_prepare,
            [ecoid_hash](peer_manager_rpc_client_dbus &client) {
                client.fire_vexid_login_event(ecoid_hash);
            });
}

void fireVexidLogoutEvent(const std::string &ecoid_hash, int reason)
{
    MK_LOG(fanout_log(), logging::info) << "fireVexidLogoutEvent.  Principal: " << ecoid_hash;
    fan_out("fireVexidLogoutEvent", nothing_to_prepare,
            [ecoid_hash, reason](peer_manager_rpc_client_dbus &client) {
                client.fire_vexid_logout_event(ecoid_hash, reason);
            });
}

void fireConnectionStatusEvent(const std::shared_ptr<peer_device> &device, std::int32_t type,
                               std::int32_t status, std::int32_t error, std::int32_t error_detailed)
{
    MK_LOG(fanout_log(), logging::info) << "fireConnectionStatusEvent";
    fan_out(
        "fireConnectionStatusEvent",
        // The device's object must exist before a client can read it.
        [device](meshkeeper_object &object) {
            if (device)
                object.devices().publish(device);
        },
        [device, type, status, error, error_detailed](peer_manager_rpc_client_dbus &client) {
            client.fire_connection_progress_event(device, type, status, error, error_detailed);
        });
}

void peer_manager_rpc_server_dbus::fire_peer_device_update()
{
    // Clients read the devices again on this event: the objects of devices that
    // went are gone by then.
    raise_meshkeeper_update(mb::MeshkeeperEvent_PeerDeviceUpdate,
                            [](meshkeeper_object &object) { object.devices().withdraw_gone(); });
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
