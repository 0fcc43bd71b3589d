// How the rest of Meshkeeper reaches the account manager: the interface the
// component server's account sign-in class calls, its result codes, and the
// reasons a principal is logged out.
#pragma once

#include "account/vexid_result.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zel {
namespace vexidex {

class vexid_principal;

enum vexid_logout_reason : int
{
    logout_unknown = 0,
    logout_user_requested = 1,
    logout_timeout = 2,
    logout_password_changed = 3,
    logout_peer_registration_denied = 4,
    logout_peer_device_count_exceeded = 5,
    logout_new_login_detected = 6,
    logout_vexid_error = 7,
};

// The component interface's VexidLogoutReason for a reason (0 for an unknown value).
std::int32_t component_logout_reason(int reason);

// Results of the sign-in operations.
enum : std::int32_t
{
    manager_success = 0,
    manager_failure = 1,
    manager_account_locked = 1000,
    manager_session_timeout = 1001,
};

// An account-library result as a manager result: 0, 1000 for a lockout, 1001 for a
// sign-in session that timed out, 1 for anything else.
std::int32_t manager_result(vexid_result result);

class vexid_manager_rpc_server_notify
{
public:
    using principal_ptr = std::shared_ptr<vexid_principal>;

    virtual ~vexid_manager_rpc_server_notify() = default;

    virtual std::int32_t create_login_session(const std::string &style, const std::string &locale,
                                              std::string &return_url, std::string &login_url,
                                              std::string &login_post_data,
                                              std::string &appid_token,
                                              std::int32_t &session_token) = 0;
    virtual std::int32_t
    create_oauth_login_session(const std::string &style, const std::string &locale,
                               std::string &return_url, std::string &login_url,
                               std::string &login_header, std::string &login_post_data,
                               std::string &appid_token, std::int32_t &session_token) = 0;
    virtual std::int32_t cancel_vexidloginsession(std::int32_t session_token) = 0;
    // login_error may be null.
    virtual std::int32_t verify_vexidloginsession(std::int32_t session_token,
                                                  const std::string &response,
                                                  std::uint32_t *login_error,
                                                  principal_ptr &principal) = 0;
    // Always 0.
    virtual std::int32_t principals(std::vector<principal_ptr> &list) = 0;
    // 0 logged out, 1 no such principal.
    virtual std::int32_t logout_principal(const std::string &ecoid_hash, int reason) = 0;
    // 0 found, 1 not found (principal untouched).
    virtual std::int32_t get_principal(const std::string &ecoid_hash, principal_ptr &principal) = 0;
};

// The component server's side of the account manager: while one exists, the
// account sign-in calls of the component server go to its target.
class vexid_manager_rpc_server
{
public:
    virtual ~vexid_manager_rpc_server() = default;
};

// Makes the target the one the component server's account calls reach. The
// returned object's end leaves the target in place. Never fails.
std::shared_ptr<vexid_manager_rpc_server>
create_vexid_manager_rpc_server(vexid_manager_rpc_server_notify *target);
// The target set last; null before any.
vexid_manager_rpc_server_notify *vexid_manager_rpc_target();

} // namespace vexidex
} // namespace zel
