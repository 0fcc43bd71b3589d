// What happens to the session and the network, reported to the peer manager.
#pragma once

#include <cstdint>

class system_event_notify
{
public:
    virtual ~system_event_notify() = default;

    virtual std::int32_t handle_sysevent_workstation_user_logout() = 0;
    virtual std::int32_t handle_sysevent_workstation_suspend() = 0;
    virtual std::int32_t handle_sysevent_workstation_resume() = 0;
    virtual void handle_sysevent_network_change() = 0;
};

// Watches the session and the route towards the account service's host.
class system_event_provider
{
public:
    virtual ~system_event_provider() = default;
};
