/*
 * Holds the one process-wide pointer through which calls reach the account manager, and translates
 * logout reasons and account results into the numbers used on the calling side. Creating a server
 * object publishes its target, vexid_manager_rpc_target() reads it, and destroying the object
 * withdraws it.
 */
#include "account/vexid_manager_rpc.h"

#include <atomic>

namespace zel {
namespace vexidex {

namespace {

std::atomic<vexid_manager_rpc_server_notify *> rpc_target{nullptr};

class vexid_manager_rpc_server_impl : public vexid_manager_rpc_server
{
public:
    explicit vexid_manager_rpc_server_impl(vexid_manager_rpc_server_notify *target)
        : target_(target)
    {
        rpc_target = target;
    }
    // A call that came after the manager ended would reach freed memory: the
    // target goes with this object unless another one has replaced it.
    ~vexid_manager_rpc_server_impl() override
    {
        vexid_manager_rpc_server_notify *expected = target_;
        // Clears the pointer only if it still holds this object's target: once a second server has
        // stored a different one, the exchange fails and that one stays.
        rpc_target.compare_exchange_strong(expected, nullptr);
    }

private:
    vexid_manager_rpc_server_notify *const target_;
};

} // namespace

// The two numberings differ, so a reason cannot be passed on as it is: logout_timeout is 2 here
// and 1 there.
std::int32_t component_logout_reason(int reason)
{
    switch (reason) {
    case logout_user_requested:
        return 4;
    case logout_timeout:
        return 1;
    case logout_password_changed:
        return 7;
    case logout_peer_registration_denied:
        return 2;
    case logout_peer_device_count_exceeded:
        return 3;
    case logout_new_login_detected:
        return 5;
    case logout_vexid_error:
        return 6;
    default:
        return 0;
    }
}

std::int32_t manager_result(vexid_result result)
{
    switch (result) {
    case vexid_success:
        return manager_success;
    case vexid_account_lockout:
        return manager_account_locked;
    case vexid_session_timeout:
        return manager_session_timeout;
    default:
        return manager_failure;
    }
}

std::shared_ptr<vexid_manager_rpc_server>
create_vexid_manager_rpc_server(vexid_manager_rpc_server_notify *target)
{
    return std::make_shared<vexid_manager_rpc_server_impl>(target);
}

vexid_manager_rpc_server_notify *vexid_manager_rpc_target()
{
    return rpc_target;
}

} // namespace vexidex
} // namespace zel
