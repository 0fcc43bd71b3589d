/*
 * Keeps the program's shared pointers behind two separate mutexes, one for the component object
 * and one for the event server with its request interface. Getters return a copy of the shared
 * pointer, so a caller's object stays alive even if another thread replaces or releases the global
 * meanwhile.
 */
#include "program_globals.h"

#include "event_fanout.h"

#include <mutex>

namespace meshkeeper_program {

const char *const kClientMutexPrefix = "win32_mutex::";

namespace {

std::mutex instance_lock;
std::shared_ptr<meshkeeper_object> instance;

std::mutex server_lock;
std::shared_ptr<peer_manager_rpc_server> server;
peer_manager_rpc_server_notify *server_notify = nullptr;

} // namespace

std::shared_ptr<meshkeeper_object> get_meshkeeper_instance()
{
    std::lock_guard<std::mutex> hold(instance_lock);
    return instance;
}

void set_meshkeeper_instance(std::shared_ptr<meshkeeper_object> object)
{
    std::lock_guard<std::mutex> hold(instance_lock);
    instance = std::move(object);
}

peer_manager_rpc_server_notify *get_peer_manager_rpc_server_notify()
{
    std::lock_guard<std::mutex> hold(server_lock);
    return server_notify;
}

std::shared_ptr<peer_manager_rpc_server> get_peer_manager_rpc_server()
{
    std::lock_guard<std::mutex> hold(server_lock);
    return server;
}

std::shared_ptr<peer_manager_rpc_server>
create_peer_manager_rpc_server(peer_manager_rpc_server_notify &notify)
{
    std::lock_guard<std::mutex> hold(server_lock);
    // Only the address is kept, so notify must stay alive until release_globals or the next call
    // here replaces it.
    server_notify = &notify;
    server = std::make_shared<peer_manager_rpc_server_dbus>();
    return server;
}

void release_globals()
{
    // This takes and lets go of instance_lock before server_lock is taken below.
    set_meshkeeper_instance(nullptr);
    std::lock_guard<std::mutex> hold(server_lock);
    server.reset();
    server_notify = nullptr;
}

} // namespace meshkeeper_program
