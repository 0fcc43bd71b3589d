// One account that is signed in, or that an earlier run signed in and that is
// being restored: its profile, its saved record, its identity and a small login
// state. It restores its login at start-up with the saved app token, retrying
// every 60 s while the account service cannot answer, and asks the account
// manager to log it out when the account is no longer usable.
#pragma once

#include "account/vexid_manager_rpc.h"
#include "devedaz_utility/clock_timer.h"
#include "devedaz_utility/executor.h"
#include "logging/logging.h"
#include "vexid/vexid_manager.h"

#include <boost/signals2/signal.hpp>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

class vexid_principal_configuration;

namespace zel {
namespace vexidex {

class vexid_profile_ex;

enum vexid_principal_state : int
{
    principal_offline = 0,
    principal_online_invalid = 1,
    principal_online_disconnected = 2,
    principal_online = 3,
};

// "offline", "online_invalid", "online_disconnected", "online"; "unknown" else.
const char *vexid_principal_state_name(int state);
// SHA-1 of the ecoid as 40 lower-case hexadecimal digits; empty for an empty ecoid.
std::string make_ecoid_hash(const std::string &ecoid);
// Two characters of the e-mail address, "_", four of the ecoid hash.
std::string make_log_id(const std::string &email, const std::string &ecoid_hash);

class vexid_principal : public ::vexid_principal,
                        public std::enable_shared_from_this<vexid_principal>
{
public:
    using pointer = std::shared_ptr<vexid_principal>;
    using signal_type = boost::signals2::signal<void(const pointer &)>;

    // After a verified sign-in: online, with its saved record created and filled.
    // Null when the record cannot be made.
    static pointer sign_in(std::shared_ptr<vexid_profile_ex> profile,
                           vexid_manager_rpc_server_notify *manager);
    // From a saved record: online_disconnected, its login restore started on its
    // own thread.
    static pointer restore(std::shared_ptr<vexid_profile_ex> profile,
                           std::shared_ptr<vexid_principal_configuration> configuration,
                           vexid_manager_rpc_server_notify *manager);
    ~vexid_principal() override;
    vexid_principal(const vexid_principal &) = delete;
    vexid_principal &operator=(const vexid_principal &) = delete;

    vexid_principal_state state();
    // online_disconnected or online.
    bool is_logged_in();
    std::string ecoid_hash() const override;
    std::string email() const override;
    std::string first_name() const;
    std::string last_name() const;
    std::string log_id() const override;
    std::time_t last_login_time() const;
    std::shared_ptr<vexid_profile_ex> profile() const { return profile_; }
    vexid_result revalidate_login();
    // Another service's token: 0, or 1 when the profile failed (logged).
    int get_token(const std::string &token_type, const std::string &applies_to, std::string &token,
                  std::string &secret, std::time_t *expiry) override;

    // For the manager only: offline, saved record deleted, retry cancelled,
    // state_changed raised. Nothing but a log line when already offline.
    void logout();
    // Asks the manager to log this principal out; its result (0, or 1 when the
    // manager no longer holds it).
    int system_logout(int reason);

    boost::signals2::connection connect_state_changed(const signal_type::slot_type &slot);
    boost::signals2::connection connect_properties_changed(const signal_type::slot_type &slot);

private:
    vexid_principal(std::shared_ptr<vexid_profile_ex> profile,
                    vexid_manager_rpc_server_notify *manager);
    static pointer own(vexid_principal *made);
    void connect_profile();
    void restore_login_session();
    void do_token_login_timer(const boost::system::error_code &error);
    void on_profile_update(bool silent);
    void raise(signal_type &signal);

    logging::logger_type logger_;
    std::shared_ptr<vexid_profile_ex> profile_;
    std::shared_ptr<vexid_principal_configuration> configuration_;
    mutable std::shared_mutex properties_lock_;
    std::mutex state_lock_;
    vexid_principal_state state_ = principal_offline;
    std::string ecoid_;
    std::string ecoid_hash_;
    std::string app_token_;
    std::string email_;
    std::string first_name_;
    std::string last_name_;
    std::time_t token_time_ = 0;
    vexid_manager_rpc_server_notify *const manager_;
    signal_type state_changed_;
    signal_type properties_changed_;
    boost::signals2::connection profile_connection_;
    zel::devedaz_utility::executor executor_;
    zel::devedaz_utility::clock_timer token_login_timer_;
};

} // namespace vexidex
} // namespace zel
