// The OpenID 2.0 flavour of the account client: its settings, state, construction
// and initialisation. One per login session or signed-in principal; its owner
// calls it one call at a time.
#pragma once

#include "account/registration_transport.h"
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

private:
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
