// The session and network events of this platform, delivered to the peer
// manager: the end of the session (SIGTERM or the loss of the session bus),
// suspend and resume (the login manager's PrepareForSleep signal on the system
// bus) and changes of the route to the account service's host.
#pragma once

#include "peer_manager/system_event.h"

#include <memory>
#include <string>

namespace meshkeeper_program {

// Makes the process-wide provider that watches the route to host and the
// system bus for target. The caller owns it; the process-wide reference is weak.
std::shared_ptr<system_event_provider> create_system_event_provider(const std::string &host,
                                                                    system_event_notify &target);

// The session ends: runs the target's user-logout handler on the calling
// thread. False when no provider is alive.
bool report_session_end();

} // namespace meshkeeper_program
