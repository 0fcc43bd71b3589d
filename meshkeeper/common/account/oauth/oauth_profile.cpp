/*
 * Signs a user in with an OAuth 2 authorization code and keeps the session alive through an app
 * token that joins a refresh part, a seed and a key. getLoginURL makes the seed,
 * verifyLoginResponse joins it to the values in the landing address, and signed_request uses the
 * three parts to sign a form post and check the reply. refreshToken and getToken hand back a new
 * app token, which the caller must store. The claims read by getUserInfo are cached with their
 * time and lifetime for getClaimProperty. Registration resources go through registration_request
 * with the caller's credentials.
 */
#include "account/oauth/oauth_profile.h"

#include "account/openid_logger.h"
#include "devedaz_utility/clock.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

namespace vexid {
namespace oauth {

namespace {

constexpr std::size_t seed_length = 34;
const char form_content_type[] = "Content-Type: application/x-www-form-urlencoded charset=utf-8";
const char signature_header[] = "X-authzservice-sig: ";
const char claim_list[] = "urn:vexid:uid;urn:vexid:email;urn:vexid:firstname;urn:vexid:lastname;"
                          "urn:vexid:username;urn:vexid:nickname";

std::string field(const form_fields &fields, const char *name)
{
    const auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
}

// The account service's error codes of the sign-in and of "/refreshToken".
vexid_result sign_in_error(int code)
{
    switch (code) {
    case 70023:
        return vexid_user_cancel;
    case 70025:
    case 70039:
        return vexid_not_found;
    case 70030:
    case 70038:
        return vexid_login_required;
    default:
        return vexid_server_error;
    }
}

// Unlike in sign_in_error, 70030 and 70038 have no case of their own: like unknown codes they
// become vexid_not_authorized, not vexid_login_required.
vexid_result user_info_error(int code)
{
    switch (code) {
    case 70023:
        return vexid_user_cancel;
    case 70025:
    case 70039:
        return vexid_not_found;
    default:
        return vexid_not_authorized;
    }
}

vexid_result token_error(int code)
{
    switch (code) {
    case 70025:
    case 70039:
        return vexid_not_found;
    case 70030:
    case 70038:
        return vexid_login_required;
    case 70034:
        return vexid_bad_input;
    default:
        return vexid_server_error;
    }
}

// A failed reply without an error field: the service could not answer, which a
// caller must not take for a sign-in that went through.
vexid_result unexplained_failure(long status)
{
    if (status == 503)
        return vexid_service_unavailable;
    if (status >= 500 && status <= 599)
        return vexid_server_error;
    return vexid_success;
}

// A number of seconds from the service, kept within 32 bits.
std::int32_t seconds_field(const std::string &text)
{
    // Text that does not start with a number gives 0, -5 is raised to 0 and 99999999999 is cut to
    // 2147483647. strtol saturates on overflow, so an overlong number ends at the limit whatever
    // the width of long.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<std::int32_t>(std::clamp<long>(value, 0, INT32_MAX));
}

// The size test must come first, as CRYPTO_memcmp reads a.size() bytes from both buffers. Its
// running time does not depend on where the bytes differ, so a wrong signature does not show how
// much of it matched.
bool equal_in_constant_time(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

VEXIDProfile::VEXIDProfile() = default;

VEXIDProfile::~VEXIDProfile() = default;

// Silent while logger_ is null, which it is until initialize has stored one; the logger is not
// owned and must outlive this object.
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

vexid_result VEXIDProfile::initialize(const std::string &app_version, const std::string &os_version,
                                      const std::string &server_url,
                                      const std::string &registration_server_url,
                                      const std::string &return_host, int body_format,
                                      const std::string &oauth_credential, const std::string &guid,
                                      const std::string &ca_file, OpenIDLogger *logger,
                                      bool allow_self_signed, bool verbose)
{
    // A second call changes nothing and reports to the logger passed with it. A call refused for
    // an empty argument leaves initialized_ false, so it may be repeated.
    if (initialized_) {
        if (logger)
            logger->logError("invalid state - initialize called multiple times");
        return vexid_invalid_state;
    }
    if (server_url.empty() || registration_server_url.empty() || return_host.empty() ||
        oauth_credential.empty() || guid.empty())
        return vexid_bad_input;

    server_url_ = server_url;
    registration_server_url_ = registration_server_url;
    if (!registration_server_url_.empty() && registration_server_url_.back() == '/')
        registration_server_url_.pop_back();
    body_format_ = body_format;
    oauth_credential_ = oauth_credential;
    guid_ = guid;
    logger_ = logger;
    user_agent_header_ = "User-Agent:VTIdentity PC Tessel/1.2.0/" + os_version + "/" + app_version;
    // The redirect scheme takes the first ten characters of the credential in lower case:
    // ABCDEF123456 gives idsabcdef1234. The cast to unsigned char is needed because tolower is
    // undefined for negative values other than EOF.
    std::string prefix = oauth_credential.substr(0, 10);
    for (char &c : prefix)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    redirect_uri_ = "ids" + prefix + "://localhost/authorize/";

    transport_settings settings;
    settings.flavour = account_flavour::oauth;
    settings.body_format = body_format;
    settings.ca_file = ca_file;
    settings.allow_self_signed = allow_self_signed;
    settings.verbose_logging = verbose;
    settings.logger = logger;
    transport_.configure(settings);

    log_info("initializing VEXIDProfile object with the following settings");
    log_info("VEXID Server: " + server_url_);
    log_info("KORV Server: " + registration_server_url_);
    log_info("GUID: " + guid_);
    log_info(allow_self_signed ? "Self Sign: Enabled" : "Self Sign: Disabled");
    log_info(verbose ? "Verbose Logging: Enabled" : "Verbose Logging: Disabled");
    log_info("returnURL : " + redirect_uri_);
    log_info("initialized VEXIDProfile object");
    initialized_ = true;
    return vexid_success;
}

// Each call draws a new seed into client_seed_, where verifyLoginResponse picks it up. The two
// calls form a pair: another getLoginURL in between replaces the seed, and a code from the earlier
// form would be joined to the wrong one.
vexid_result VEXIDProfile::getLoginURL(const std::string &, int, const std::string &accept_language,
                                       std::string &redirect_uri, std::string &url,
                                       std::string &headers, std::string &body)
{
    if (!initialized_) {
        log_error("consumer not initialized");
        return vexid_not_initialized;
    }
    redirect_uri = redirect_uri_;
    const std::string seed = make_random_text(seed_length);
    if (seed.empty())
        return vexid_exception_openssl;
    client_seed_ = seed;
    url = server_url_ + "/" + "authorize";
    body = serialize_form({{"client_id", oauth_credential_},
                           {"client_secret", guid_ + ":" + client_seed_},
                           {"redirect_uri", redirect_uri_},
                           {"response_type", "code"}});
    headers = user_agent_header_ + "\r\n" + form_content_type + "\r\n" +
              "Accept-Language: " + accept_language + "\r\n" +
              "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return vexid_success;
}

vexid_result VEXIDProfile::verifyLoginResponse(const std::string &response_url,
                                               std::string &app_token)
{
    if (!initialized_) {
        log_error("consumer not initialized");
        return vexid_not_initialized;
    }
    const std::vector<std::string> pieces = split_text(response_url, "?");
    if (pieces.size() < 2) {
        log_error("no parameters sent back");
        return vexid_exception_network;
    }
    form_fields parameters;
    if (!parse_form(pieces[1], parameters)) {
        log_error("malformed parameters sent back");
        return vexid_invalid_format;
    }
    const std::string error = field(parameters, "error");
    if (!error.empty()) {
        log_error(error + ": " + field(parameters, "error_description"));
        return sign_in_error(std::atoi(error.c_str()));
    }
    std::string key, refresh;
    if (!split_service_value(field(parameters, "code"), key, refresh))
        return vexid_unexpected_error;
    // The code carries a key and a refresh part; with the seed sent in the form they make a first
    // app token, which is exchanged at once. If that refresh fails, app_token already holds this
    // first token, so callers must go by the result.
    app_token = join_app_token(refresh, client_seed_, key);
    return refreshToken(app_token);
}

// Returns vexid_success for a completed exchange, not for an accepted one: a status other than 200
// gives success too, with genuine left false. Callers must look at status, then at genuine, before
// they use the fields.
vexid_result VEXIDProfile::signed_request(const char *path, const std::string &app_token,
                                          const char *token_field, form_fields form,
                                          signed_reply &reply)
{
    if (!split_app_token(app_token, reply.parts))
        return vexid_login_required;
    form[token_field] = reply.parts.refresh;
    const std::string body = serialize_form(form);
    std::string received;
    // received is handed over before the request is sent and read only after performForm has
    // returned, so it must stay in scope across both calls.
    const vexid_result prepared = transport_.setupForm(body, received);
    if (prepared != vexid_success)
        return prepared;
    // The nonce goes into the request signature and is needed twice more: to check the reply's
    // signature and, after a rotation, as the seed of the new app token.
    reply.nonce = make_random_text(seed_length);
    if (reply.nonce.empty())
        return vexid_exception_openssl;
    const std::vector<std::string> headers = {
        user_agent_header_,
        form_content_type,
        "Content-Length: " + std::to_string(body.size()),
        "Authorization: " + make_authorization(oauth_credential_, guid_, body, reply.parts.seed,
                                               reply.nonce, reply.parts.key),
    };
    if (!transport_.performForm(server_url_ + path, headers, true, reply.status))
        return vexid_exception_network;

    const std::vector<std::string> lines = split_text(received, "\n");
    // The form is the last line of the received text, after the header lines. The signature check
    // needs it raw, not decoded.
    const std::string last = lines.empty() ? std::string() : lines.back();
    if (!parse_form(last, reply.fields)) {
        log_error(std::string("malformed reply from ") + path);
        return vexid_invalid_format;
    }
    if (reply.status != 200) {
        reply.error = field(reply.fields, "error");
        if (!reply.error.empty())
            log_error(reply.error + ": " + field(reply.fields, "error_description"));
        return vexid_success;
    }
    std::string signature;
    bool signature_seen = false;
    const std::size_t prefix = sizeof signature_header - 1;
    for (const std::string &line : lines) {
        if (line.compare(0, prefix, signature_header) != 0)
            continue;
        // The last character is dropped because a header line split at the line feed still ends in
        // a carriage return: with a prefix of 20, a line of 49 characters gives 28 of signature.
        // The size test keeps a bare 20-character line from wrapping the unsigned length. If the
        // header repeats, the last one counts.
        signature = line.substr(prefix, line.size() > prefix ? line.size() - prefix - 1 : 0);
        signature_seen = true;
    }
    // The expected value uses the seed and key of the token that was sent, and covers the
    // credential, the guid, this request's nonce and the form. The nonce ties the reply to this
    // request, so a reply to an earlier one does not match.
    const std::string expected =
        compute_request_signature(oauth_credential_ + ":" + guid_ + ":" + reply.nonce + ":" + last,
                                  reply.parts.seed, reply.parts.key);
    reply.genuine = signature_seen && equal_in_constant_time(signature, expected);
    return vexid_success;
}

// app_token is replaced only after the status, the signature and the new value have passed, so a
// failed call leaves the caller's token as it was.
vexid_result VEXIDProfile::refreshToken(std::string &app_token)
{
    signed_reply reply;
    const vexid_result sent =
        signed_request("/refreshToken", app_token, "refresh_token",
                       {{"grant_type", "refresh_token"}, {"redirect_uri", redirect_uri_}}, reply);
    if (sent != vexid_success)
        return sent;
    if (reply.status != 200)
        return reply.error.empty() ? unexplained_failure(reply.status)
                                   : sign_in_error(std::atoi(reply.error.c_str()));
    if (!reply.genuine)
        return vexid_not_authorized;
    std::string key, refresh;
    if (!split_service_value(field(reply.fields, "refresh_token"), key, refresh))
        return vexid_unexpected_error;
    // The nonce just sent takes the place of the old seed, as the service value brings only a new
    // refresh part and key.
    app_token = join_app_token(refresh, reply.nonce, key);
    // Zero marks the user information as missing, so checkUserInfo skips its expiry branch, which
    // would call back into this method, and goes straight to getUserInfo. Its result is not used:
    // the rotation stands even if the claims cannot be read, and the zero left behind makes a
    // later checkUserInfo try again.
    user_info_time_ = 0;
    checkUserInfo(app_token);
    return vexid_success;
}

vexid_result VEXIDProfile::getUserInfo(const std::string &app_token)
{
    signed_reply reply;
    const vexid_result sent = signed_request(
        "/userInfo", app_token, "refresh_token",
        {{"claims", claim_list}, {"grant_type", "id_token"}, {"redirect_uri", redirect_uri_}},
        reply);
    if (sent != vexid_success)
        return sent;
    if (reply.status != 200)
        return reply.error.empty() ? unexplained_failure(reply.status)
                                   : user_info_error(std::atoi(reply.error.c_str()));
    if (!reply.genuine)
        return vexid_not_authorized;
    // Stored only once the reply is genuine; a failed call keeps the former claims together with
    // their time and lifetime.
    user_info_ = reply.fields;
    user_info_time_ = zel::devedaz_utility::clock_time();
    user_info_lifetime_ = seconds_field(field(reply.fields, "expires_in"));
    return vexid_success;
}

vexid_result VEXIDProfile::checkUserInfo(std::string &app_token)
{
    vexid_result result = vexid_success;
    // Claims read at 1000 with a lifetime of 600 are still used at 1600, since 600 is not greater
    // than 600, and are renewed at 1601. Renewal goes through refreshToken, so app_token may
    // change here.
    if (user_info_time_ != 0 &&
        zel::devedaz_utility::clock_time() - user_info_time_ > user_info_lifetime_) {
        result = refreshToken(app_token);
        if (result == vexid_success)
            result = getUserInfo(app_token);
    }
    if (user_info_time_ == 0)
        getUserInfo(app_token);
    return result;
}

vexid_result VEXIDProfile::getToken(const std::string &token_type, const std::string &applies_to,
                                    std::string &app_token, std::string &token, std::string &secret,
                                    std::string &expires_in)
{
    signed_reply reply;
    const vexid_result sent = signed_request("/token", app_token, "code",
                                             {{"grant_type", "authorization_code"},
                                              {"redirect_uri", redirect_uri_},
                                              {"scope", token_type + "," + applies_to}},
                                             reply);
    if (sent != vexid_success)
        return sent;
    if (reply.status != 200) {
        if (!reply.error.empty())
            return token_error(std::atoi(reply.error.c_str()));
        log_error("http status: " + std::to_string(reply.status));
        return vexid_server_error;
    }
    // A reply that fails the check asks for a new sign-in here, whereas refreshToken and
    // getUserInfo answer vexid_not_authorized.
    if (!reply.genuine) {
        log_error("signature error");
        return vexid_login_required;
    }
    const std::vector<std::string> access = split_text(field(reply.fields, "access_token"), ",");
    if (access.size() < 2)
        return vexid_unexpected_error;
    token = access[0];
    secret = access[1];
    // Form decoding turned the secret's "+" into blanks.
    std::replace(secret.begin(), secret.end(), ' ', '+');
    expires_in = field(reply.fields, "expires_in");
    const std::string service_value = field(reply.fields, "refresh_token");
    if (service_value.empty()) {
        log_error("Request token not found");
        return vexid_unexpected_error;
    }
    std::string key, refresh;
    if (!split_service_value(service_value, key, refresh)) {
        log_error("Error in request token");
        return vexid_unexpected_error;
    }
    // Set last, so an error above leaves app_token unrotated, although token, secret and
    // expires_in may already be written.
    app_token = join_app_token(refresh, reply.nonce, key);
    return vexid_success;
}

// Maps the URN to a method and path, sends it with the credential and translates the HTTP status
// for that request. A null out means the caller does not want the reply, which then goes to
// scratch.
vexid_result VEXIDProfile::registration_request(urn::operation op, const std::string &urn_text,
                                                const std::string &body, std::string *out,
                                                const registration_credential &credential)
{
    urn::rest_request request;
    const vexid_result mapped = urn::map_request(op, urn_text, request);
    if (mapped != vexid_success)
        return mapped;
    // The device id and the token become header lines.
    if (!urn::is_plain_text(credential.device_id) || !urn::is_plain_text(credential.token))
        return vexid_bad_input;
    std::string scratch;
    const int status = transport_.send(request.method, registration_server_url_ + request.path,
                                       body, out ? *out : scratch, credential);
    return urn::status_result(request, status, account_flavour::oauth);
}

vexid_result VEXIDProfile::getProperty(const std::string &urn_text, const std::string &korv_token,
                                       const std::string &secret, std::string &out)
{
    return registration_request(urn::operation::get, urn_text, {}, &out,
                                {korv_token, secret, guid_});
}

vexid_result VEXIDProfile::getClaimProperty(const std::string &urn_text, std::string &app_token,
                                            std::string &out)
{
    // Runs first, as it may replace user_info_. Its result is not used, so when a renewal fails
    // the lookup goes on with the claims last stored.
    checkUserInfo(app_token);
    std::string name;
    if (!urn::account_value_name(urn_text, name))
        return vexid_not_found;
    static const std::pair<const char *, const char *> claims[] = {
        {"ecoid", "urn:vexid:uid"},         {"firstname", "urn:vexid:firstname"},
        {"lastname", "urn:vexid:lastname"}, {"nickname", "urn:vexid:nickname"},
        {"username", "urn:vexid:username"}, {"email", "urn:vexid:email"},
    };
    for (const auto &claim : claims) {
        if (name == claim.first) {
            out = base64url_decode(field(user_info_, claim.second));
            return vexid_success;
        }
    }
    return vexid_not_found;
}

vexid_result VEXIDProfile::putProperty(const std::string &urn_text, const std::string &body,
                                       const std::string &korv_token, const std::string &secret)
{
    return registration_request(urn::operation::put, urn_text, body, nullptr,
                                {korv_token, secret, guid_});
}

vexid_result VEXIDProfile::postProperty(const std::string &urn_text, const std::string &body,
                                        const std::string &korv_token, const std::string &secret)
{
    return registration_request(urn::operation::post, urn_text, body, nullptr,
                                {korv_token, secret, guid_});
}

vexid_result VEXIDProfile::deleteProperty(const std::string &urn_text, const std::string &device_id,
                                          const std::string &korv_token, const std::string &secret)
{
    // The other registration calls send guid_ in the credential; here the caller's device_id takes
    // its place, so a device other than this one can be named.
    return registration_request(urn::operation::remove, urn_text, {}, nullptr,
                                {korv_token, secret, device_id});
}

} // namespace oauth
} // namespace vexid
