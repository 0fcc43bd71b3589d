// The process-wide objects of the Meshkeeper program that outlive any one
// component object: the one Meshkeeper object clients talk to, the event
// server the peer manager raises events through, and the monitor-text prefix.
// Each pointer is read and written only under its own lock.
#pragma once

#include <memory>

class meshkeeper_object;
class peer_manager_rpc_server;
class peer_manager_rpc_server_notify;

namespace meshkeeper_program {

// Prefix of a client's service monitor text that names its lock file.
extern const char *const kClientMutexPrefix;

// The Meshkeeper object; empty until it has been made.
std::shared_ptr<meshkeeper_object> get_meshkeeper_instance();
void set_meshkeeper_instance(std::shared_ptr<meshkeeper_object> instance);

// The peer manager's request interface, set by create_peer_manager_rpc_server;
// null before.
peer_manager_rpc_server_notify *get_peer_manager_rpc_server_notify();

// The event server handed to the peer manager; empty before it is made.
std::shared_ptr<peer_manager_rpc_server> get_peer_manager_rpc_server();

// Stores notify and replaces the event server with a new one, which it returns.
std::shared_ptr<peer_manager_rpc_server>
create_peer_manager_rpc_server(peer_manager_rpc_server_notify &notify);

// Drops the pointers above (at the end of the run, before the core goes).
void release_globals();

} // namespace meshkeeper_program
