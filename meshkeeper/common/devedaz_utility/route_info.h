// Which local interface and gateway carry traffic to an IPv4 destination, and a
// process-wide monitor that tells listeners when that answer changes.
#pragma once

#include <memory>
#include <string>

namespace zel {
namespace devedaz_utility {

struct route_info
{
    std::string local_address; // first IPv4 address of the interface carrying the route
    std::string gateway;       // the interface's first default gateway, or "0.0.0.0"
    std::string destination;   // the destination as given
};

// Called on the monitor thread with the monitor's lock held: must not add or
// remove listeners and must not block. Return false to be dropped.
using route_callback = bool (*)(route_info *record, void *context);

route_info *get_route_info(const std::string &destination);
route_info *get_route_info_for_host(const std::string &host);
bool is_route_usable(const route_info *record);
bool route_info_equal(const route_info *a, const route_info *b);
void route_info_free(route_info *record);

// The record stays owned by the caller and must outlive the listener.
bool route_monitor_add_listener(route_info *record, route_callback callback, void *context);
bool route_monitor_remove_listener(route_info *record);

// What the monitor needs of the platform: wake-ups and address changes.
class address_change_notifier
{
public:
    enum wait_result
    {
        woken,
        changed,
        failed
    };
    virtual ~address_change_notifier() = default;
    virtual bool arm() = 0;
    virtual wait_result wait() = 0;
    virtual void wake() = 0;
};

// This platform's route look-up and notifier.
route_info *platform_get_route_info(const std::string &destination);
std::unique_ptr<address_change_notifier> create_address_change_notifier();

} // namespace devedaz_utility
} // namespace zel
