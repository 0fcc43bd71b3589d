/*
 * Signs a user in to an OpenID provider and uses the tokens obtained to call a registration
 * server. beginCheckid builds a request around a fresh nonce and marks it pending;
 * verifyLoginResponse consumes that mark, checks the answer and stores its signed attributes and
 * tokens. An interactive login runs these as two separate calls, while tokenLogin does both in
 * one, sending the stored app token. The property calls renew an aged KORV token that way before
 * their request. initialize must succeed before a login can start.
 */
#include "account/openid/openid_profile.h"

#include "account/account_text.h"
#include "account/openid/assertion_check.h"
#include "account/openid/memory_db.h"
#include "account/openid/openid_rp.h"
#include "account/openid/openid_transport.h"
#include "account/openid/rp_exceptions.h"
#include "account/openid_logger.h"
#include "devedaz_utility/clock.h"

#include <regex>

namespace vexid {
namespace openid {

namespace {

const char default_user_agent[] = "VEXIDDevedazLibrary/1.0";
// Both token names include the "openid." prefix, as the keys of attributes_ do.
const char korv_token_field[] = "openid.ext1.value.vexidtoken_korvwkm";
const char app_token_field[] = "openid.vexidapptoken";
// In seconds, compared with the time since the KORV token was stored.
constexpr std::int64_t korv_refresh_age = 300;

std::int64_t now()
{
    return static_cast<std::int64_t>(zel::devedaz_utility::clock_time());
}

// The attribute request of every checkid.
VEXIDProfile::extension_fields attribute_request(const std::string &guid)
{
    return {
        {"openid.ns.ext1", "http://openid.net/srv/ax/1.0"},
        {"openid.ext1.mode", "fetch_request"},
        {"openid.ext1.type.email", "http://axschema.org/contact/email"},
        {"openid.ext1.type.firstname", "http://axschema.org/namePerson/first"},
        {"openid.ext1.type.lastname", "http://axschema.org/namePerson/last"},
        {"openid.ext1.type.vexidtoken_korvwkm", "http://axschema.org/token/vexid/v1/korvwkm"},
        {"openid.ext1.required", "email,firstname,lastname,vexidtoken_korvwkm"},
        {"openid.guid", guid},
    };
}

// A token attribute "rpt=TOKEN&ts=SECONDS", the token running to the last "&ts=".
bool split_token_attribute(const std::string &value, std::string &token, std::string &seconds)
{
    // The whole value has to match, and "." matches no line break. Either part may be empty:
    // "rpt=&ts=" yields two empty strings. The seconds stay text and are not converted.
    static const std::regex pattern("rpt=(.*)&ts=(.*)");
    std::smatch match;
    if (!std::regex_match(value, match, pattern))
        return false;
    token = match[1].str();
    seconds = match[2].str();
    return true;
}

std::string text_field(const form_fields &fields, const std::string &name)
{
    // A missing field and an empty one look the same to the caller.
    const auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
}

} // namespace

VEXIDProfile::VEXIDProfile() = default;

VEXIDProfile::~VEXIDProfile() = default;

// Succeeds once per object. Rejected input leaves initialized_ false, so the call can be repeated
// with better settings.
vexid_result VEXIDProfile::initialize(ProfileSettings settings)
{
    if (initialized_) {
        if (settings.logger)
            settings.logger->logError("invalid state - initialize called multiple times");
        return vexid_invalid_state;
    }
    if (settings.server_url.empty() || settings.registration_server_url.empty() ||
        settings.return_host.empty() || settings.app_credentials.empty() || settings.guid.empty())
        return vexid_bad_input;

    server_url_ = settings.server_url;
    registration_server_url_ = settings.registration_server_url;
    // registration_request appends its path directly to this address, so one trailing slash is
    // dropped here.
    if (registration_server_url_.back() == '/')
        registration_server_url_.pop_back();
    guid_ = settings.guid;
    app_credentials_ = settings.app_credentials;
    logger_ = settings.logger;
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

    // These settings go to a free function and not to transport_, so the CA file, the self-signed
    // choice and the user agent are given to both to keep them in step.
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
    // Set after the return address and the store exist, since beginCheckid relies on both once
    // this flag is true.
    initialized_ = true;
    if (logger_)
        logger_->logInfo("initialized VEXIDProfile object");
    return vexid_success;
}

// Ends the wait for an answer: a response that arrives later is refused with vexid_invalid_state,
// and a new checkid may begin. The nonce and the association stay as they are.
void VEXIDProfile::cancelLogin()
{
    checkid_pending_ = false;
}

void VEXIDProfile::log_error(const std::string &text) const
{
    if (logger_)
        logger_->logError(text);
}

void VEXIDProfile::log_info(const std::string &text) const
{
    if (logger_)
        logger_->logInfo(text);
}

// Built from session_nonce_ for the request and again for the check of the answer, so the nonce
// must not change between the two.
std::string VEXIDProfile::pending_return_to() const
{
    return return_url_ + (return_url_.find('?') == std::string::npos ? "?" : "&") +
           "session.nonce=" + percent_encode(session_nonce_);
}

// Must be called from inside a catch block: the bare throw raises the current exception again to
// sort it by type, and with none active the program would terminate.
vexid_result VEXIDProfile::begin_failure()
{
    const auto failed = [this](const char *text, const std::exception &what, vexid_result code) {
        log_error(text + std::string(what.what()));
        return code;
    };
    try {
        throw;
    } catch (const rp::exception_openssl &e) {
        return failed("libopkele exception_openssl: ", e, vexid_exception_openssl);
    } catch (const rp::exception_network &e) {
        return failed("libopkele exception_network: ", e, vexid_exception_network);
    } catch (const rp::failed_xri_resolution &e) {
        return failed("libopkele failed_xri_resolution: ", e, vexid_not_found);
    } catch (const rp::failed_discovery &e) {
        return failed("libopkele failed_discovery: ", e, vexid_not_found);
    } catch (const rp::bad_input &e) {
        // The std::exception handler has to stay last, or it would take the more specific types
        // before their own handlers.
        return failed("libopkele bad_input: ", e, vexid_bad_input);
    } catch (const std::exception &e) {
        return failed("libopkele exception: ", e, vexid_unexpected_error);
    }
}

// The counterpart of begin_failure for answers, with the same need for an active exception.
// failed_lookup becomes vexid_retry, the code on which tokenLogin makes a second attempt.
vexid_result VEXIDProfile::verify_failure()
{
    const auto failed = [this](const char *text, const std::exception &what, vexid_result code) {
        log_error(text + std::string(what.what()));
        return code;
    };
    try {
        throw;
    } catch (const rp::exception_openssl &e) {
        return failed("libopkele exception exception_openssl: ", e, vexid_exception_openssl);
    } catch (const rp::exception_network &e) {
        return failed("libopkele exception exception_network: ", e, vexid_exception_network);
    } catch (const rp::failed_check_authentication &e) {
        return failed("libopkele exception failed_check_authentication: ", e, vexid_verify_failed);
    } catch (const rp::id_res_setup &e) {
        return failed("libopkele exception id_res_setup: ", e, vexid_login_required);
    } catch (const rp::id_res_mismatch &e) {
        return failed("libopkele exception id_res_mismatch: ", e, vexid_verify_failed);
    } catch (const rp::id_res_expired_on_delivery &e) {
        return failed("libopkele exception id_res_expired_on_delivery: ", e, vexid_timeout);
    } catch (const rp::id_res_cancel &e) {
        return failed("libopkele exception id_res_cancel: ", e, vexid_user_cancel);
    } catch (const rp::id_res_bad_nonce &e) {
        return failed("libopkele exception id_res_bad_nonce: ", e, vexid_replay_error);
    } catch (const rp::id_res_unauthorized &e) {
        return failed("libopkele exception id_res_unauthorized: ", e, vexid_not_authorized);
    } catch (const rp::failed_lookup &e) {
        return failed("libopkele exception failed_lookup: ", e, vexid_retry);
    } catch (const std::exception &e) {
        return failed("libopkele exception: ", e, vexid_unexpected_error);
    }
}

// Makes the checkid address from the default attribute request plus fields. url is written on
// success only. One checkid can be pending at a time, because a second would replace the nonce the
// first answer is checked against.
vexid_result VEXIDProfile::beginCheckid(const extension_fields &fields, std::string &url)
{
    if (!initialized_) {
        log_error("consumer not initialized");
        return vexid_not_initialized;
    }
    if (checkid_pending_) {
        log_error("invalid state - checkid already pending");
        return vexid_invalid_state;
    }
    const std::string nonce = make_random_text(10);
    // An empty text is treated as a failed random source, as a login must not go out without a
    // nonce.
    if (nonce.empty()) {
        log_error("libopkele exception_openssl: no random source");
        return vexid_exception_openssl;
    }
    session_nonce_ = nonce;
    try {
        OpenIDRP rp(association_store_.get(), session_nonce_, "/");
        rp.initiate(server_url_);
        std::string made = rp.checkid_url(!setup_mode_, pending_return_to(), return_url_);
        extension_fields request = attribute_request(guid_);
        for (const auto &extra : fields)
            request[extra.first] += extra.second;
        // Joining with "&" relies on checkid_url having already begun the query.
        for (const auto &field : request)
            made += "&" + field.first + "=" + percent_encode(field.second);
        rp.detach();
        url.swap(made);
    } catch (...) {
        return begin_failure();
    }
    // Set after the address is complete, so a failure above leaves the way open for another
    // attempt.
    checkid_pending_ = true;
    return vexid_success;
}

vexid_result VEXIDProfile::getLoginURL(const std::string &style_sheet, std::int32_t response_format,
                                       const std::string &language, std::string &return_url,
                                       std::string &login_url, std::string &post_data)
{
    // Format 1 asks for "RAW" and 2 for "POST"; for other values the field is left out.
    extension_fields fields;
    if (response_format == 1)
        fields["openid.res_format"] = "RAW";
    else if (response_format == 2)
        fields["openid.res_format"] = "POST";
    fields["openid.req_css"] = style_sheet;
    fields["openid.ns.ui"] = "http://specs.openid.net/extensions/ui/1.0";
    fields["openid.ui.lang"] = language;
    response_format_ = response_format;
    // beginCheckid reads this flag, so it has to be set before that call.
    setup_mode_ = true;
    return_url = return_url_;
    std::string url;
    const vexid_result begun = beginCheckid(fields, url);
    if (begun != vexid_success)
        return begun;
    // The part before "?" is the address and the part after it the form data. Another number of
    // pieces means the two cannot be told apart.
    const std::vector<std::string> pieces = split_text(url, "?");
    if (pieces.size() != 2) {
        log_error("invalid setup URL returned: " + url);
        return vexid_invalid_format;
    }
    login_url = pieces[0];
    post_data = pieces[1];
    return vexid_success;
}

// Accepts the answer to the pending checkid. Reported errors are sorted out first, then the
// assertion is verified, and after that its attributes and tokens replace the stored ones.
vexid_result VEXIDProfile::verifyLoginResponse(const std::string &response)
{
    if (!initialized_) {
        log_error("consumer not initialized");
        return vexid_not_initialized;
    }
    if (!checkid_pending_) {
        log_error("invalid state - no checkid pending");
        return vexid_invalid_state;
    }
    // Cleared before the answer is looked at, so a checkid is used up by one response, good or
    // bad, and a further login needs a new one.
    checkid_pending_ = false;

    form_fields all;
    openid_fields fields;
    // Two views of the response: all keeps the full names, including the unprefixed "error_code",
    // while fields holds the "openid." ones without their prefix, as id_res and signed_fields take
    // them.
    if (!parse_form(response, all) || !parse_query(response, fields)) {
        log_error("malformed login response");
        return vexid_invalid_format;
    }
    const std::string mode = text_field(all, "openid.mode");
    const std::string code = text_field(all, "error_code");
    const std::string code2 = text_field(all, "openid.error_code");
    if (mode == "error") {
        // The code may come with or without the prefix, so both spellings are compared.
        if (code == "30602" || code2 == "30602") {
            log_error("account locked out");
            return vexid_account_lockout;
        }
        if (code == "40001" || code2 == "40001") {
            log_error("session timed out");
            return vexid_session_timeout;
        }
        log_error("OpenID error: " + text_field(all, "openid.error"));
        return vexid_unexpected_error;
    }
    if (mode == "setup_needed") {
        log_error("OpenID error : server returned setup_needed");
        return vexid_login_required;
    }

    try {
        OpenIDRP rp(association_store_.get(), session_nonce_, pending_return_to());
        // Throws when the assertion is refused; the catch below turns the exception into a result
        // code.
        rp.id_res(fields);
        if (!rp.session_exists()) {
            rp.detach();
            log_error("error authentication session does not exist");
            return vexid_unexpected_error;
        }
        // Only what the service signed is kept: a relay may add fields to a
        // genuine assertion, and tokens among them must not count.
        const openid_fields signed_only = signed_fields(fields);
        for (const char *token_field : {app_token_field, korv_token_field}) {
            // Drops the 7 characters of "openid." because the names in fields have no prefix.
            const std::string name = std::string(token_field).substr(7);
            // A token that is absent altogether passes here; one that is present but unsigned
            // fails the login.
            if (fields.count(name) && !signed_only.count(name)) {
                rp.detach();
                log_error(std::string("libopkele exception id_res_mismatch: unsigned ") + name);
                return vexid_verify_failed;
            }
        }
        log_info("successfully verified login assertion");
        attributes_.clear();
        // Puts the prefix back so that the names match the constants: "ext1.value.email" is stored
        // as "openid.ext1.value.email".
        for (const auto &field : signed_only)
            attributes_["openid." + field.first] = field.second;
        // Empty when the signed fields hold no app token; the next tokenLogin then answers
        // vexid_login_required.
        app_token_ = text_field(attributes_, app_token_field);
        app_token_time_ = now();

        std::string token, seconds;
        if (!split_token_attribute(text_field(attributes_, korv_token_field), token, seconds)) {
            rp.detach();
            log_error("unexpected error - unable to fetch korvwkm token");
            return vexid_unexpected_error;
        }
        // Assigned after the split has succeeded, so a malformed attribute leaves the previous
        // token and its seconds in place.
        korv_token_ = token;
        korv_token_ts_ = seconds;
        log_info("updated VEXID attributes");
        korv_token_time_ = now();
        rp.end_session();
        rp.detach();
    } catch (...) {
        return verify_failure();
    }
    return vexid_success;
}

// One complete login without the user: builds a checkid, posts its query to the provider and
// verifies the body that comes back.
vexid_result VEXIDProfile::token_login_attempt(const extension_fields &fields)
{
    std::string url;
    const vexid_result begun = beginCheckid(fields, url);
    if (begun != vexid_success)
        return begun;
    const std::vector<std::string> pieces = split_text(url, "?");
    if (pieces.size() != 2) {
        // The query holds the app token: only the address is logged.
        log_error("invalid setup URL returned: " + url.substr(0, url.find('?')));
        return vexid_invalid_format;
    }
    std::string body;
    // body is handed over here and read as the response after performForm, so it must stay alive
    // across both calls.
    const vexid_result prepared = transport_.setupForm(pieces[1], body);
    if (prepared != vexid_success) {
        // With no answer to verify, the mark has to be cleared here, or the next beginCheckid
        // would refuse with vexid_invalid_state.
        checkid_pending_ = false;
        return prepared;
    }
    const std::vector<std::string> lines = {
        "Pragma: no-cache",
        "Cache-Control: no-cache, no-store, no-transform, max-age=0",
        "Authorization:" + app_credentials_,
        "Expect: ",
    };
    long status = 0;
    if (!transport_.performForm(pieces[0], lines, false, status)) {
        checkid_pending_ = false;
        return vexid_exception_network;
    }
    if (status == 200) {
        log_info("openid request returned 200 response");
        // Clears the pending mark itself, so this path does not.
        const vexid_result verified = verifyLoginResponse(body);
        if (verified == vexid_retry)
            log_error("association handle invalid. retrying tokenLogin");
        return verified;
    }
    log_error("openid request response: " + std::to_string(status));
    checkid_pending_ = false;
    // On either code tokenLogin forgets the app token.
    return status == 401 ? vexid_not_authorized : vexid_login_required;
}

// Logs in with the stored app token, trying a second time if the first attempt answers
// vexid_retry. A second vexid_retry goes back to the caller.
vexid_result VEXIDProfile::tokenLogin(const extension_fields &fields)
{
    if (app_token_.empty())
        return vexid_login_required;
    setup_mode_ = false;
    extension_fields request(fields);
    request["openid.vexidapptoken"] = app_token_;
    request["openid.res_format"] = "RAW";
    response_format_ = 1;
    vexid_result outcome = token_login_attempt(request);
    if (outcome == vexid_retry) {
        // A new checkid with a new nonce, and a new association.
        request["openid.vexidapptoken"] = app_token_;
        outcome = token_login_attempt(request);
    }
    // These outcomes drop the app token, so later calls ask for a login at once. Others, such as
    // vexid_exception_network, keep it for another try.
    if (outcome == vexid_account_lockout || outcome == vexid_login_required ||
        outcome == vexid_replay_error || outcome == vexid_not_authorized) {
        attributes_.clear();
        app_token_.clear();
        app_token_time_ = 0;
    }
    return outcome;
}

vexid_result VEXIDProfile::appTokenLogin(const std::string &app_token)
{
    app_token_ = app_token;
    return tokenLogin(extension_fields());
}

// Renews the KORV token through a token login once it is old enough. The property calls do not
// look at the result and go on with the token held.
vexid_result VEXIDProfile::refreshKorvAccess()
{
    const std::int64_t age = now() - korv_token_time_;
    // A time of 0 means no KORV token has been stored yet. An age of exactly 300 still counts as
    // fresh; 301 renews.
    if (korv_token_time_ == 0 || age <= korv_refresh_age)
        return vexid_success;
    log_info("Refreshing KORV access");
    // The copy keeps the argument apart from app_token_, which tokenLogin may clear while it runs.
    const vexid_result renewed = appTokenLogin(std::string(app_token_));
    if (renewed != vexid_success)
        log_info("KORV access refresh failed: " + std::to_string(renewed));
    return renewed;
}

// Obtains a token for the service named by applies_to through a token login that requests it as an
// extra attribute. The outputs are written on success only.
vexid_result VEXIDProfile::getToken(const std::string &, const std::string &applies_to,
                                    std::string &token, std::string &seconds)
{
    // "urn:vexid:v1:korvwkm" gives version "v1" and name "korvwkm". The first group is greedy, so
    // with more colons the name is what follows the last one.
    static const std::regex pattern("urn:vexid:(.*):(.*)");
    std::smatch match;
    if (!std::regex_match(applies_to, match, pattern)) {
        log_error("invalid token appliesTo: " + applies_to);
        return vexid_bad_input;
    }
    const std::string version = match[1].str();
    const std::string name = match[2].str();
    log_info("Token request for \"" + name + "\"");
    const std::string type_field = "openid.ext1.type.vexidtoken_" + name;
    const std::string type = "http://axschema.org/token/vexid/" + version + "/" + name;
    extension_fields fields;
    // The default request already asks for this very token: it is asked once.
    if (text_field(attribute_request(guid_), type_field) != type) {
        fields[type_field] = type;
        // Starts with a comma because beginCheckid appends it to the default list.
        fields["openid.ext1.required"] = ",vexidtoken_" + name;
    }
    const vexid_result signed_in = tokenLogin(fields);
    if (signed_in != vexid_success)
        return signed_in;
    std::string got_token, got_seconds;
    // tokenLogin has just refilled attributes_, so the value read here comes from the new answer.
    if (!split_token_attribute(text_field(attributes_, "openid.ext1.value.vexidtoken_" + name),
                               got_token, got_seconds)) {
        log_error("invalid token response format");
        return vexid_invalid_format;
    }
    token = got_token;
    seconds = got_seconds;
    return vexid_success;
}

// Sends one property operation to the registration server with the current KORV token. A null out
// means the caller has no use for the response body, which then goes to scratch.
vexid_result VEXIDProfile::registration_request(urn::operation op, const std::string &urn_text,
                                                const std::string &body, std::string *out)
{
    urn::rest_request request;
    const vexid_result mapped = urn::map_request(op, urn_text, request);
    if (mapped != vexid_success)
        return mapped;
    // The token and the workstation's id become header lines.
    if (!urn::is_plain_text(korv_token_) || !urn::is_plain_text(guid_))
        return vexid_bad_input;
    std::string scratch;
    const int status =
        transport_.send(request.method, registration_server_url_ + request.path, body,
                        out ? *out : scratch, {korv_token_, korv_token_ts_, guid_});
    return urn::status_result(request, status, account_flavour::openid);
}

// Account values are answered from attributes_ without a request; other names go to the
// registration server.
vexid_result VEXIDProfile::getProperty(const std::string &urn_text, std::string &out)
{
    std::string name;
    if (urn::account_value_name(urn_text, name)) {
        if (name == "ecoid") {
            const std::string identity = text_field(attributes_, "openid.identity");
            // The id is what follows the last "?id=", whose 4 characters are skipped: "x?id=42"
            // gives "42".
            const std::size_t mark = identity.rfind("?id=");
            if (mark == std::string::npos)
                return vexid_not_found;
            out = identity.substr(mark + 4);
            return vexid_success;
        }
        // Names outside this list are refused, so other stored attributes cannot be read this way.
        for (const char *known : {"vexidapptoken", "firstname", "lastname", "email"}) {
            if (name == known) {
                const std::string field = name == "vexidapptoken" ? std::string(app_token_field)
                                                                  : "openid.ext1.value." + name;
                // An attribute the login did not supply comes back as empty text with
                // vexid_success.
                out = attributes_[field];
                return vexid_success;
            }
        }
        return vexid_not_found;
    }
    refreshKorvAccess();
    return registration_request(urn::operation::get, urn_text, {}, &out);
}

vexid_result VEXIDProfile::getTimeProperty(const std::string &urn_text, std::int64_t &out)
{
    std::string name;
    if (!urn::account_value_name(urn_text, name) || name != "vexidapptokentimestamp")
        return vexid_not_found;
    const std::string stored = text_field(attributes_, app_token_field);
    // The time belongs to the token taken from the last verified answer. If app_token_ has since
    // been replaced or cleared, 0 is reported.
    out = !stored.empty() && stored == app_token_ ? app_token_time_ : 0;
    return vexid_success;
}

vexid_result VEXIDProfile::putProperty(const std::string &urn_text, const std::string &body)
{
    // Has to come first, because registration_request reads korv_token_ as it builds the call; the
    // other writing calls keep the same order.
    refreshKorvAccess();
    return registration_request(urn::operation::put, urn_text, body, nullptr);
}

vexid_result VEXIDProfile::postProperty(const std::string &urn_text, const std::string &body)
{
    refreshKorvAccess();
    return registration_request(urn::operation::post, urn_text, body, nullptr);
}

vexid_result VEXIDProfile::deleteProperty(const std::string &urn_text)
{
    refreshKorvAccess();
    return registration_request(urn::operation::remove, urn_text, {}, nullptr);
}

} // namespace openid
} // namespace vexid
