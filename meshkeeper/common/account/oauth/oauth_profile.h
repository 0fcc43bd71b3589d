// The OAuth 2 flavour of the account client: one account sign-in. It builds the
// sign-in form an embedded browser posts, turns the code of the landing address
// into a rotating app token, and with that token refreshes itself, reads the
// user's claims and obtains other services' tokens, every request signed and
// every reply checked. It also reads and writes the account's registration
// resources by URN. Not safe for concurrent use: its owner calls it one call at a
// time.
#pragma once

#include "account/account_text.h"
#include "account/registration_transport.h"
#include "account/urn_properties.h"
#include "account/vexid_result.h"

#include <cstdint>
#include <ctime>
#include <string>

namespace vexid {

class OpenIDLogger;

namespace oauth {

class VEXIDProfile
{
public:
    VEXIDProfile();
    virtual ~VEXIDProfile();
    VEXIDProfile(const VEXIDProfile &) = delete;
    VEXIDProfile &operator=(const VEXIDProfile &) = delete;

    // Once, right after construction. verbose switches the trace of the requests
    // on (headers, credential lines masked; sign-in bodies never).
    vexid_result initialize(const std::string &app_version, const std::string &os_version,
                            const std::string &server_url,
                            const std::string &registration_server_url,
                            const std::string &return_host, int body_format,
                            const std::string &oauth_credential, const std::string &guid,
                            const std::string &ca_file, OpenIDLogger *logger,
                            bool allow_self_signed, bool verbose);

    // The sign-in form: the caller posts body to url with headers (CRLF-terminated
    // lines). style and number are accepted and not used.
    vexid_result getLoginURL(const std::string &style, int number,
                             const std::string &accept_language, std::string &redirect_uri,
                             std::string &url, std::string &headers, std::string &body);
    // Reads the landing address; on success app_token holds a fresh app token.
    vexid_result verifyLoginResponse(const std::string &response_url, std::string &app_token);
    // "/refreshToken": on success app_token is the rotated token.
    vexid_result refreshToken(std::string &app_token);
    // "/userInfo": fills the user information.
    vexid_result getUserInfo(const std::string &app_token);
    // Renews an expired user information (which rotates app_token) and fetches a
    // missing one.
    vexid_result checkUserInfo(std::string &app_token);
    // "/token": another service's token and secret; rotates app_token.
    vexid_result getToken(const std::string &token_type, const std::string &applies_to,
                          std::string &app_token, std::string &token, std::string &secret,
                          std::string &expires_in);

    // ---- URN properties ----

    // Registration reads: certificates, service entries, an account's devices.
    vexid_result getProperty(const std::string &urn, const std::string &korv_token,
                             const std::string &secret, std::string &out);
    // An account value ("urn:vexid:email" ...) from the user information, after the
    // freshness rule of checkUserInfo (which may rotate app_token).
    vexid_result getClaimProperty(const std::string &urn, std::string &app_token, std::string &out);
    vexid_result putProperty(const std::string &urn, const std::string &body,
                             const std::string &korv_token, const std::string &secret);
    vexid_result postProperty(const std::string &urn, const std::string &body,
                              const std::string &korv_token, const std::string &secret);
    // Deletes on behalf of device_id (the workstation's own id or a peer's).
    vexid_result deleteProperty(const std::string &urn, const std::string &device_id,
                                const std::string &korv_token, const std::string &secret);

    const std::string &guid() const { return guid_; }

private:
    struct signed_reply
    {
        app_token_parts parts;
        std::string nonce;
        long status = 0;
        form_fields fields;
        // A 200 reply whose signature matched.
        bool genuine = false;
        // The service's error code of a refusal (already logged); empty when none.
        std::string error;
    };

    // What the three signed endpoint requests share: the app token split (9 when it
    // is malformed), the signed POST of the form with the token's refresh part as
    // token_field, and the reply read, checked or its error logged.
    vexid_result signed_request(const char *path, const std::string &app_token,
                                const char *token_field, form_fields form, signed_reply &reply);
    vexid_result registration_request(urn::operation op, const std::string &urn,
                                      const std::string &body, std::string *out,
                                      const registration_credential &credential);
    void log_error(const std::string &text) const;
    void log_info(const std::string &text) const;

    std::string server_url_;
    std::string registration_server_url_;
    int body_format_ = 0;
    std::string guid_;
    std::string redirect_uri_;
    std::string client_seed_;
    std::string oauth_credential_;
    std::string user_agent_header_;
    bool initialized_ = false;
    form_fields user_info_;
    std::time_t user_info_time_ = 0;
    std::int32_t user_info_lifetime_ = 0;
    OpenIDLogger *logger_ = nullptr;
    // The direct handle (signed sign-in requests) and the REST handle.
    registration_transport transport_;
};

} // namespace oauth
} // namespace vexid
