/*
 * Sets up an account profile once: it checks the required settings, stores them, and configures
 * two separate transports from the same values. One is the profile's own transport_, the other the
 * OpenID settings shared by the process. The association store is created near the end, and
 * initialized_ then blocks any further initialize call.
 */
#include "account/openid/vexid_profile.h"

#include "account/openid/memory_db.h"
#include "account/openid/openid_transport.h"
#include "account/openid_logger.h"

namespace vexid {
namespace openid {

namespace {

const char default_user_agent[] = "VEXIDDevedazLibrary/1.0";

} // namespace

VEXIDProfile::VEXIDProfile() = default;

VEXIDProfile::~VEXIDProfile() = default;

vexid_result VEXIDProfile::initialize(ProfileSettings settings)
{
    if (initialized_) {
        if (settings.logger)
            settings.logger->logError("invalid state - initialize called multiple times");
        return vexid_invalid_state;
    }
    // Checked before anything is stored, so after vexid_bad_input the profile is unchanged and
    // initialize may be called again with complete settings.
    if (settings.server_url.empty() || settings.registration_server_url.empty() ||
        settings.return_host.empty() || settings.app_credentials.empty() || settings.guid.empty())
        return vexid_bad_input;

    server_url_ = settings.server_url;
    registration_server_url_ = settings.registration_server_url;
    if (registration_server_url_.back() == '/')
        registration_server_url_.pop_back();
    guid_ = settings.guid;
    app_credentials_ = settings.app_credentials;
    logger_ = settings.logger;
    // Resolved once, so both transports below send the same user agent.
    const std::string user_agent =
        settings.user_agent.empty() ? default_user_agent : settings.user_agent;

    transport_settings transfers;
    transfers.flavour = account_flavour::openid;
    transfers.body_format = settings.body_format;
    transfers.user_agent = user_agent;
    transfers.ca_file = settings.ca_file;
    transfers.allow_self_signed = settings.allow_self_signed;
    transfers.verbose_logging = false;
    transfers.logger = settings.logger;
    transport_.configure(transfers);

    openid_transport_settings shared;
    shared.perform_hook = account_perform_hook;
    shared.ca_file = settings.ca_file;
    shared.allow_self_signed = settings.allow_self_signed;
    shared.verbose = false;
    shared.debug_callback = curl_debug_trace;
    shared.debug_target = {settings.logger, false};
    shared.user_agent = user_agent;
    set_openid_transport_settings(shared);

    if (logger_) {
        logger_->logInfo("initializing VEXIDProfile object with the following settings");
        logger_->logInfo("VEXID Server: " + server_url_);
        logger_->logInfo("KORV Server: " + registration_server_url_);
        logger_->logInfo("GUID: " + guid_);
        logger_->logInfo(settings.allow_self_signed ? "Self Sign: Enabled" : "Self Sign: Disabled");
        logger_->logInfo("Verbose Logging: Disabled");
    }
    return_url_ = "https://" + settings.return_host + "/returnto";
    association_store_ = std::make_unique<memoryDB>();
    // Set only after the store exists; if an earlier step throws, the profile still counts as
    // uninitialised.
    initialized_ = true;
    if (logger_)
        logger_->logInfo("initialized VEXIDProfile object");
    return vexid_success;
}

// Clears just the pending flag; settings, tokens and the association store stay as they are.
void VEXIDProfile::cancelLogin()
{
    checkid_pending_ = false;
}

} // namespace openid
} // namespace vexid
