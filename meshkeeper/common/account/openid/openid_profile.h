// The OpenID 2.0 flavour of the account client: its settings, state, construction
// and initialisation. One per login session or signed-in principal; its owner
// calls it one call at a time.
#pragma once

#include "account/registration_transport.h"
#include "account/urn_properties.h"
#include "account/vexid_result.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace vexid {

class OpenIDLogger;

namespace openid {

class memoryDB;

struct ProfileSettings
{
    std::string server_url;              // the service's OpenID identifier URL
    std::string registration_server_url; // base URL of the registration service
    std::string return_host;             // host of the return URL ("localhost")
    std::int32_t body_format = 0;        // registration bodies: 1 JSON, otherwise XML
    std::string app_credentials;         // sent on token login
    std::string guid;                    // the workstation's GUID text
    std::string ca_file;                 // CA bundle; empty: none
    std::string user_agent;              // empty: "VEXIDDevedazLibrary/1.0"
    OpenIDLogger *logger = nullptr;      // not owned, may be null
    bool allow_self_signed = false;      // certificate and host name checks off
    bool verbose = false;                // carried; this flavour never traces
};

class VEXIDProfile
{
public:
    VEXIDProfile();
    virtual ~VEXIDProfile();
    VEXIDProfile(const VEXIDProfile &) = delete;
    VEXIDProfile &operator=(const VEXIDProfile &) = delete;

    // Once: stores the settings, sets the process-wide OpenID transport settings
    // and makes the association store.
    vexid_result initialize(ProfileSettings settings);
    // Abandons a pending login.
    void cancelLogin();

    // ---- sign-in ----

    // OpenID field name ("openid." included) -> value, appended to a checkid
    // request; a value is appended to the default one of the same name.
    using extension_fields = std::map<std::string, std::string>;

    // An interactive login: the endpoint address and the form data of a
    // checkid_setup request for the user's browser to post. response_format 1 asks
    // for "RAW", 2 for "POST".
    vexid_result getLoginURL(const std::string &style_sheet, std::int32_t response_format,
                             const std::string &language, std::string &return_url,
                             std::string &login_url, std::string &post_data);
    // A checkid request for the service's endpoint with the attribute request and
    // these fields; sets the pending checkid.
    vexid_result beginCheckid(const extension_fields &fields, std::string &url);
    // Verifies the service's answer to the pending checkid (a form-encoded
    // parameter list) and keeps its signed attributes, app token and korv token.
    vexid_result verifyLoginResponse(const std::string &response);
    // Signs in again with the stored app token, without the user.
    vexid_result tokenLogin(const extension_fields &fields);
    // Stores app_token and signs in with it.
    vexid_result appTokenLogin(const std::string &app_token);
    // Renews the korv token when it is older than 300 s; 0 when none was needed.
    vexid_result refreshKorvAccess();
    // A token for applies_to ("urn:vexid:VERSION:NAME") and its remaining seconds.
    // The token type is not used by this flavour.
    vexid_result getToken(const std::string &token_type, const std::string &applies_to,
                          std::string &token, std::string &seconds);

    // ---- URN properties ----

    // Account values (urn:vexid:NAME) from the last verified sign-in, then the
    // registration resources.
    vexid_result getProperty(const std::string &urn, std::string &out);
    // "urn:vexid:vexidapptokentimestamp": when the current app token was stored.
    vexid_result getTimeProperty(const std::string &urn, std::int64_t &out);
    vexid_result putProperty(const std::string &urn, const std::string &body);
    vexid_result postProperty(const std::string &urn, const std::string &body);
    vexid_result deleteProperty(const std::string &urn);

private:
    // The pending checkid's return_to: the return URL with its session nonce.
    std::string pending_return_to() const;
    // One token sign-in attempt: the checkid POSTed with the app credentials.
    vexid_result token_login_attempt(const extension_fields &fields);
    // The result and log line of a relying-party failure of beginCheckid or of
    // verifyLoginResponse; called inside a catch block.
    vexid_result begin_failure();
    vexid_result verify_failure();
    vexid_result registration_request(urn::operation op, const std::string &urn,
                                      const std::string &body, std::string *out);
    void log_error(const std::string &text) const;
    void log_info(const std::string &text) const;

    std::string server_url_;
    std::string registration_server_url_;
    std::int32_t response_format_ = 0;
    std::string guid_;
    std::string return_url_;
    std::unique_ptr<memoryDB> association_store_;
    std::string session_nonce_;
    std::string app_credentials_;
    std::string app_token_;
    std::int64_t app_token_time_ = 0;
    bool initialized_ = false;
    bool checkid_pending_ = false;
    bool setup_mode_ = false;
    std::map<std::string, std::string> attributes_;
    std::int64_t korv_token_time_ = 0;
    std::string korv_token_;
    std::string korv_token_ts_;
    OpenIDLogger *logger_ = nullptr;
    // The direct handle (token login) and the REST handle (registration requests),
    // with the settings of their transfers: body format, user agent, CA file, the
    // self-sign switch and the trace switch (always off in this flavour).
    registration_transport transport_;
};

} // namespace openid
} // namespace vexid
