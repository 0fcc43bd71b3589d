// The property cache over one signed-in account profile: the account's identity
// properties with a change signal, token sign-in and re-validation, the
// registration requests by URN (each preceded by a refresh of the registration
// token when it is missing or about to expire) and other services' tokens.
#pragma once

#include "account/vexid_result.h"
#include "logging/logging.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/signals2/signal.hpp>

#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace vexid {
namespace oauth {
class VEXIDProfile;
}
namespace openid {
class VEXIDProfile;
}
} // namespace vexid

namespace zel {
namespace vexidex {

struct profile_properties
{
    bool valid = false;
    std::string ecoid;
    std::string app_token;
    std::string email;
    std::string first_name;
    std::string last_name;
    std::time_t app_token_time = 0;
};

class vexid_profile_ex
{
public:
    // OAuth flavour: signed in when the app token is not empty. Construction may
    // already talk to the service (the e-mail read runs the user-info freshness
    // rule, which can rotate the token).
    vexid_profile_ex(std::shared_ptr<vexid::oauth::VEXIDProfile> profile,
                     const std::string &app_token);
    // OpenID flavour: signed in as the caller says (after a verified sign-in). The
    // profile keeps its registration token itself.
    vexid_profile_ex(std::shared_ptr<vexid::openid::VEXIDProfile> profile, bool logged_in);
    virtual ~vexid_profile_ex();
    vexid_profile_ex(const vexid_profile_ex &) = delete;
    vexid_profile_ex &operator=(const vexid_profile_ex &) = delete;

    // 1 OAuth, 2 OpenID.
    int login_type() const;
    // A copy of the cached record.
    profile_properties properties() const;

    vexid_result token_login(const std::string &app_token);
    vexid_result revalidate_login();
    vexid_result get_property(const std::string &urn, std::string &body);
    vexid_result put_property(const std::string &urn, const std::string &body);
    vexid_result post_property(const std::string &urn, const std::string &body);
    vexid_result delete_property(const std::string &urn);
    vexid_result delete_property_as_device(const std::string &device_id, const std::string &urn);
    // expiry (C time) may be null.
    vexid_result get_token(const std::string &token_type, const std::string &applies_to,
                           std::string &token, std::string &secret, std::time_t *expiry);

    // Raised after the cache changed, on the operation's thread, while the operation
    // lock is held: a handler may read properties() and login_type() only.
    boost::signals2::signal<void()> properties_changed;

private:
    enum class registration_call
    {
        get,
        put,
        post,
        remove,
        remove_as_device,
    };

    vexid_result registration_operation(registration_call call, const std::string &urn,
                                        const std::string &body, std::string *out,
                                        const std::string &device_id);
    vexid_result get_token_locked(const std::string &token_type, const std::string &applies_to,
                                  std::string &token, std::string &secret, std::time_t *expiry);
    vexid_result refresh_korv_token();
    void update_properties(bool initial);
    vexid_result read_property(const std::string &urn, std::string &value);
    // Names the log channel after the account's e-mail address.
    void name_log_channel(vexid_result read, const std::string &email);
    // The flavour's token sign-in with app_token.
    vexid_result flavour_token_login(std::string &app_token);

    std::mutex operation_lock_;
    std::shared_ptr<vexid::openid::VEXIDProfile> openid_profile_;
    std::shared_ptr<vexid::oauth::VEXIDProfile> oauth_profile_;
    std::string oauth_app_token_;
    std::string korv_token_;
    std::string korv_digest_secret_;
    boost::posix_time::ptime korv_token_expiry_;
    boost::posix_time::ptime korv_token_refreshed_;
    profile_properties properties_;
    mutable std::shared_mutex cache_lock_;
    bool logged_in_ = false;
    logging::logger_type log_;
};

} // namespace vexidex
} // namespace zel
