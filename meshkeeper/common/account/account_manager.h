// Meshkeeper's account manager: runs sign-ins as login sessions, keeps the
// signed-in principals by ecoid hash, restores the saved ones at start-up, and
// tells the rest of Meshkeeper about sign-ins and logouts (its signal and the
// component server's client notifier).
#pragma once

#include "account/vexid_manager_rpc.h"
#include "account/vexid_principal.h"
#include "devedaz_utility/executor.h"
#include "logging/logging.h"
#include "vexid/vexid_manager.h"

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

class vexid_manager_configuration;
class peer_manager_rpc_server;

namespace vexid {
namespace openid {
class VEXIDProfile;
}
namespace oauth {
class VEXIDProfile;
}
} // namespace vexid

namespace zel {
namespace vexidex {

class account_manager : public ::vexid_manager, public vexid_manager_rpc_server_notify
{
public:
    using pointer = vexid_principal::pointer;

    // Restores the saved principals (each on its own thread) and becomes the
    // target of the component server's account calls.
    explicit account_manager(const std::string &workstation_ecoid);
    ~account_manager() override;
    account_manager(const account_manager &) = delete;
    account_manager &operator=(const account_manager &) = delete;

    std::int32_t create_login_session(const std::string &style, const std::string &locale,
                                      std::string &return_url, std::string &login_url,
                                      std::string &login_post_data, std::string &appid_token,
                                      std::int32_t &session_token) override;
    std::int32_t create_oauth_login_session(const std::string &style, const std::string &locale,
                                            std::string &return_url, std::string &login_url,
                                            std::string &login_header, std::string &login_post_data,
                                            std::string &appid_token,
                                            std::int32_t &session_token) override;
    std::int32_t cancel_vexidloginsession(std::int32_t session_token) override;
    std::int32_t verify_vexidloginsession(std::int32_t session_token, const std::string &response,
                                          std::uint32_t *login_error, pointer &principal) override;
    std::int32_t principals(std::vector<pointer> &list) override;
    std::int32_t logout_principal(const std::string &ecoid_hash, int reason) override;
    std::int32_t get_principal(const std::string &ecoid_hash, pointer &principal) override;

    // The principals in ascending order of their hash; list is emptied first.
    std::size_t get_principals(std::vector<pointer> &list);
    bool find_principal(const std::string &ecoid_hash, pointer &principal);
    // The peer manager's view of the same (get_principals appends).
    std::size_t get_principals(std::vector<std::shared_ptr<::vexid_principal>> &list) override;
    bool find_principal(const std::string &ecoid_hash,
                        std::shared_ptr<::vexid_principal> &principal) override;
    void set_rpc_server(std::shared_ptr<peer_manager_rpc_server> server) override;
    std::shared_ptr<peer_manager_rpc_server> rpc_server();

    // A profile of each flavour for the workstation, made from the account
    // settings; null (logged) when it cannot be set up.
    static std::shared_ptr<vexid::openid::VEXIDProfile>
    make_openid_profile(const std::string &workstation_ecoid,
                        vexid_manager_configuration &configuration);
    static std::shared_ptr<vexid::oauth::VEXIDProfile>
    make_oauth_profile(const std::string &workstation_ecoid,
                       vexid_manager_configuration &configuration);

    // Raised with true after a sign-in (no manager lock held), with false during a
    // logout (the table lock held: a slot must not call back into the manager).
    boost::signals2::signal<void(const pointer &, bool)> principal_login_changed;

private:
    struct internal_login_session
    {
        std::shared_ptr<vexid::openid::VEXIDProfile> openid_profile;
        std::shared_ptr<vexid::oauth::VEXIDProfile> oauth_profile;
    };

    std::shared_ptr<vexid::openid::VEXIDProfile> create_openid_profile();
    std::shared_ptr<vexid::oauth::VEXIDProfile> create_oauth_profile();
    // Whether a sign-in start gave what a browser needs; logs and empties the
    // addresses when not.
    bool login_url_usable(vexid_result result, std::string &return_url, std::string &login_url,
                          bool header_given);
    void restore_principals();
    void restore_principal(const std::shared_ptr<vexid_principal_configuration> &saved);
    // Records a started sign-in under a new token and hands the client the
    // flavour's app credentials; the token.
    std::int32_t store_session(std::shared_ptr<internal_login_session> session,
                               const std::string &credentials, std::string &appid_token);
    // The hash is a copy: it may name the entry that is removed.
    std::int32_t do_logout_principal(std::string ecoid_hash, int reason);
    void on_principal_update();
    void connect_principal(const pointer &principal);

    logging::logger_type logger_;
    std::shared_ptr<vexid_manager_rpc_server> vexid_rpc_server_;
    std::shared_ptr<vexid_manager_configuration> configuration_;
    std::shared_ptr<peer_manager_rpc_server> peer_rpc_server_;
    std::mutex peer_rpc_server_lock_;
    std::map<std::int32_t, std::shared_ptr<internal_login_session>> login_sessions_;
    std::shared_mutex table_lock_;
    const std::string workstation_ecoid_;
    std::map<std::string, pointer> principals_;
    std::mutex login_lock_;
    zel::devedaz_utility::executor executor_;
};

} // namespace vexidex
} // namespace zel
