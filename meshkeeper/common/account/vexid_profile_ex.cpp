/*
 * Drives an OAuth or an OpenID profile through one set of methods, the flavour being fixed by the
 * constructor used. Operations that talk to the service take operation_lock_, make the flavour's
 * call and then re-read the account properties through update_properties, which compares them with
 * the cache and raises properties_changed on a difference. Registration requests first pass
 * through refresh_korv_token, which for OAuth fetches a token through get_token_locked under the
 * same lock. Token and registration requests return vexid_not_initialized until a constructor or
 * token_login has marked the profile signed in. The cache has its own lock, so properties() does
 * not wait for a running request.
 */
#include "account/vexid_profile_ex.h"

#include "account/oauth/oauth_profile.h"
#include "account/openid/openid_profile.h"
#include "account/urn_properties.h"
#include "devedaz_utility/clock.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace zel {
namespace vexidex {

namespace {

namespace pt = boost::posix_time;

std::string hex(vexid_result code)
{
    // The callers write the "0x" themselves, so code 19 gives just "13".
    std::ostringstream out;
    out << std::hex << code;
    return out.str();
}

// The service's expires_in as seconds, kept far from the limits of the time type.
long expires_in_seconds(const std::string &text)
{
    // The limit is 2^30 = 1073741824 seconds, about 34 years. Text that does not start with a
    // number gives 0, which get_token_locked takes as no lifetime; a number too large for long
    // comes back from strtol as LONG_MAX and is clamped here.
    constexpr long limit = 1L << 30;
    return std::clamp(std::strtol(text.c_str(), nullptr, 10), -limit, limit);
}

} // namespace

vexid_profile_ex::vexid_profile_ex(std::shared_ptr<vexid::oauth::VEXIDProfile> profile,
                                   const std::string &app_token)
    : oauth_profile_(std::move(profile)), oauth_app_token_(app_token),
      log_(logging::make_logger("vexid_profile_manager:unknown"))
{
    // The read goes through oauth_profile_ because the parameter is null after the move. No lock
    // is needed, as no other thread can hold the object yet.
    std::string email;
    const vexid_result read =
        oauth_profile_->getClaimProperty("urn:vexid:email", oauth_app_token_, email);
    name_log_channel(read, email);
    // Tested after the e-mail read, since that read may have replaced the token.
    logged_in_ = !oauth_app_token_.empty();
    if (logged_in_)
        update_properties(true);
}

vexid_profile_ex::vexid_profile_ex(std::shared_ptr<vexid::openid::VEXIDProfile> profile,
                                   bool logged_in)
    : openid_profile_(std::move(profile)),
      log_(logging::make_logger("vexid_profile_manager:unknown"))
{
    std::string email;
    const vexid_result read = openid_profile_->getProperty("urn:vexid:email", email);
    name_log_channel(read, email);
    logged_in_ = logged_in;
    if (logged_in_)
        update_properties(true);
}

void vexid_profile_ex::name_log_channel(vexid_result read, const std::string &email)
{
    // The address names the log channel, so a line break from the service must
    // not reach it.
    if (read == vexid_success && vexid::urn::is_plain_text(email))
        log_ = logging::make_logger("vexid_profile_manager:" + email);
    else if (read == vexid_success)
        MK_LOG(logging::global_logger(), logging::error)
            << "Extracting vexid profile email failed: control characters";
    else
        MK_LOG(logging::global_logger(), logging::error)
            << "Extracting vexid profile email failed.  Error: 0x" << hex(read);
}

vexid_profile_ex::~vexid_profile_ex() = default;

int vexid_profile_ex::login_type() const
{
    // Each constructor sets one of the two profile pointers and leaves the other null, so testing
    // either one decides the flavour.
    return oauth_profile_ ? 1 : 2;
}

profile_properties vexid_profile_ex::properties() const
{
    std::shared_lock<std::shared_mutex> guard(cache_lock_);
    return properties_;
}

vexid_result vexid_profile_ex::read_property(const std::string &urn, std::string &value)
{
    const vexid_result read = oauth_profile_
                                  ? oauth_profile_->getClaimProperty(urn, oauth_app_token_, value)
                                  : openid_profile_->getProperty(urn, value);
    if (read != vexid_success)
        MK_LOG(logging::global_logger(), logging::error)
            << "Extracting vexid profile property:" << urn << " failed. Error: 0x" << hex(read);
    return read;
}

// Builds a fresh record and puts it in the cache. With initial set it stores without comparing or
// signalling; otherwise it stores and signals only on a difference. Outside the constructors the
// caller must hold operation_lock_, so that no second update slips in between the copy of the
// cache and the store.
void vexid_profile_ex::update_properties(bool initial)
{
    const profile_properties cached = properties();
    profile_properties fresh;
    const bool ecoid_read = read_property("urn:vexid:ecoid", fresh.ecoid) == vexid_success;
    // An OpenID record is valid only when the ecoid, the token and the token's time stamp were all
    // read.
    if (ecoid_read && openid_profile_) {
        const char time_urn[] = "urn:vexid:vexidapptokentimestamp";
        std::int64_t stored_at = 0;
        const vexid_result time_read = openid_profile_->getTimeProperty(time_urn, stored_at);
        if (time_read != vexid_success)
            MK_LOG(logging::global_logger(), logging::error)
                << "Extracting vexid profile property:" << time_urn << " failed. Error: 0x"
                << hex(time_read);
        if (read_property("urn:vexid:vexidapptoken", fresh.app_token) == vexid_success &&
            time_read == vexid_success) {
            fresh.app_token_time = static_cast<std::time_t>(stored_at);
            fresh.valid = true;
        }
    } else if (ecoid_read && oauth_profile_ && !oauth_app_token_.empty()) {
        // Copied after the ecoid read, which may have rotated the token. A later update carries
        // the cached time over; if the token turns out to have changed, it gets a new time below.
        fresh.app_token = oauth_app_token_;
        fresh.app_token_time = initial ? devedaz_utility::clock_time() : cached.app_token_time;
        fresh.valid = true;
    }
    // A failed read here is logged but leaves the record valid. An invalid record skips these
    // reads, so its e-mail and names stay empty.
    if (fresh.valid) {
        read_property("urn:vexid:email", fresh.email);
        read_property("urn:vexid:firstname", fresh.first_name);
        read_property("urn:vexid:lastname", fresh.last_name);
    }

    if (initial) {
        std::unique_lock<std::shared_mutex> guard(cache_lock_);
        properties_ = fresh;
        return;
    }

    bool changed = false;
    // A valid record with another ecoid belongs to a different account than the cached one, so it
    // is stored as invalid and the listeners are told.
    if (fresh.valid && fresh.ecoid != cached.ecoid) {
        MK_LOG(log_, logging::error) << "ecoid mismatch - invalidating properties";
        fresh.valid = false;
        changed = true;
    }
    if (fresh.valid != cached.valid) {
        MK_LOG(log_, logging::info) << "validity update";
        changed = true;
    }
    if (fresh.app_token != cached.app_token) {
        MK_LOG(log_, logging::info) << "vexidapptoken update";
        // The OAuth token comes without a time stamp, so the moment the change is noticed serves
        // as its time. The OpenID time was already read from the profile.
        if (oauth_profile_)
            fresh.app_token_time = devedaz_utility::clock_time();
        changed = true;
    }
    if (fresh.email != cached.email) {
        MK_LOG(log_, logging::info) << "email update";
        changed = true;
    }
    if (fresh.first_name != cached.first_name) {
        MK_LOG(log_, logging::info) << "firstname update";
        changed = true;
    }
    if (fresh.last_name != cached.last_name) {
        MK_LOG(log_, logging::info) << "lastname update";
        changed = true;
    }
    if (!changed)
        return;
    {
        // The lock ends with this block, before the signal is raised. A handler that calls
        // properties() takes the same lock in shared mode and would deadlock if this thread still
        // held it exclusively.
        std::unique_lock<std::shared_mutex> guard(cache_lock_);
        properties_ = fresh;
    }
    properties_changed();
}

vexid_result vexid_profile_ex::flavour_token_login(std::string &app_token)
{
    // The token is handed on by reference, so a replacement written by the profile reaches the
    // caller's string.
    return oauth_profile_ ? oauth_profile_->refreshToken(app_token)
                          : openid_profile_->appTokenLogin(app_token);
}

vexid_result vexid_profile_ex::token_login(const std::string &app_token)
{
    std::lock_guard<std::mutex> guard(operation_lock_);
    // The login works on a copy, so a failed one leaves oauth_app_token_ as it was.
    std::string rotated = app_token;
    const vexid_result result = flavour_token_login(rotated);
    if (!logged_in_ && result == vexid_success) {
        if (oauth_profile_)
            oauth_app_token_ = rotated;
        logged_in_ = true;
        // An initial update does not signal, so the listeners are told separately that the
        // properties are there.
        update_properties(true);
        properties_changed();
    }
    return result;
}

vexid_result vexid_profile_ex::revalidate_login()
{
    std::lock_guard<std::mutex> guard(operation_lock_);
    std::string cached = properties().app_token;
    // For OAuth the member itself is passed, so a rotated token is kept for later requests. For
    // OpenID a copy is passed, and the update below reads the token back from the profile. That
    // update also runs after a failed login, so a loss of validity still reaches the listeners.
    const vexid_result result = flavour_token_login(oauth_profile_ ? oauth_app_token_ : cached);
    update_properties(false);
    return result;
}

vexid_result vexid_profile_ex::get_token(const std::string &token_type,
                                         const std::string &applies_to, std::string &token,
                                         std::string &secret, std::time_t *expiry)
{
    std::lock_guard<std::mutex> guard(operation_lock_);
    return get_token_locked(token_type, applies_to, token, secret, expiry);
}

// The caller must hold operation_lock_. refresh_korv_token comes here from inside an operation
// that already holds it, and locking the non-recursive mutex again would deadlock.
vexid_result vexid_profile_ex::get_token_locked(const std::string &token_type,
                                                const std::string &applies_to, std::string &token,
                                                std::string &secret, std::time_t *expiry)
{
    if (!logged_in_)
        return vexid_not_initialized;
    // Stays 0 when the answer carries no usable lifetime; refresh_korv_token relies on that.
    if (expiry)
        *expiry = 0;
    std::string expires_in;
    // The OpenID flavour's token comes with its seconds, which are also the
    // registration service's password for it.
    const vexid_result result =
        oauth_profile_ ? oauth_profile_->getToken(token_type, applies_to, oauth_app_token_, token,
                                                  secret, expires_in)
                       : openid_profile_->getToken(token_type, applies_to, token, secret);
    if (openid_profile_ && result == vexid_success)
        expires_in = secret;
    if (!expires_in.empty()) {
        // The lifetime is relative, so it is added to the current clock: "3600" at clock time 1000
        // gives an expiry of 4600.
        const long seconds = expires_in_seconds(expires_in);
        if (seconds != 0 && expiry)
            *expiry = devedaz_utility::clock_time() + seconds;
    }
    update_properties(false);
    return result;
}

// The caller must hold operation_lock_, which guards the korv members. OpenID returns at once
// because its registration calls do not use them.
vexid_result vexid_profile_ex::refresh_korv_token()
{
    if (openid_profile_)
        return vexid_success;
    const pt::ptime now = devedaz_utility::clock_universal_time();
    // The token is reused while at least 300 seconds remain, so that it does not run out during a
    // request: one that expires at 12:00:00 is still used at 11:55:00 and replaced at 11:55:01.
    // is_special covers the not-a-date-time value that the expiry has before the first refresh.
    if (!korv_token_.empty() && !korv_token_expiry_.is_special() &&
        korv_token_expiry_ - pt::seconds(300) >= now)
        return vexid_success;
    MK_LOG(logging::global_logger(), logging::info) << "Refreshing korv token";
    std::time_t expiry = 0;
    const vexid_result result = get_token_locked("VEXIDAuthN_1", "urn:vexid:v1:korvwkm",
                                                 korv_token_, korv_digest_secret_, &expiry);
    if (result != vexid_success)
        return result;
    const pt::ptime refreshed = devedaz_utility::clock_universal_time();
    // A token is kept for 24 hours at most, and for just that long when no lifetime is known. A
    // lifetime of 3600 seconds is used as it is; 172800 is cut to 86400.
    const pt::ptime longest = refreshed + pt::hours(24);
    korv_token_expiry_ = expiry != 0 ? std::min(pt::from_time_t(expiry), longest) : longest;
    MK_LOG(logging::global_logger(), logging::info)
        << "Korv token expiry: " << pt::to_simple_string(korv_token_expiry_);
    korv_token_refreshed_ = refreshed;
    return vexid_success;
}

// out is dereferenced for get alone, and the other calls pass null. body matters only to put and
// post, device_id only to remove_as_device.
vexid_result vexid_profile_ex::registration_operation(registration_call call,
                                                      const std::string &urn,
                                                      const std::string &body, std::string *out,
                                                      const std::string &device_id)
{
    std::lock_guard<std::mutex> guard(operation_lock_);
    if (!logged_in_)
        return vexid_not_initialized;
    // A failed refresh ends the operation before the request itself is made.
    const vexid_result refreshed = refresh_korv_token();
    if (refreshed != vexid_success)
        return refreshed;
    vexid_result result = vexid_success;
    if (openid_profile_) {
        switch (call) {
        case registration_call::get:
            result = openid_profile_->getProperty(urn, *out);
            break;
        case registration_call::put:
            result = openid_profile_->putProperty(urn, body);
            break;
        case registration_call::post:
            result = openid_profile_->postProperty(urn, body);
            break;
        case registration_call::remove:
            result = openid_profile_->deleteProperty(urn);
            break;
        case registration_call::remove_as_device:
            // OpenID has no delete for a given device id. Nothing was sent, so the property update
            // is skipped.
            return vexid_invalid_state;
        }
        update_properties(false);
        return result;
    }
    switch (call) {
    case registration_call::get:
        result = oauth_profile_->getProperty(urn, korv_token_, korv_digest_secret_, *out);
        break;
    case registration_call::put:
        result = oauth_profile_->putProperty(urn, body, korv_token_, korv_digest_secret_);
        break;
    case registration_call::post:
        result = oauth_profile_->postProperty(urn, body, korv_token_, korv_digest_secret_);
        break;
    case registration_call::remove:
        // The two deletes differ only in the device id: the profile's own guid here, the caller's
        // in the next case.
        result = oauth_profile_->deleteProperty(urn, oauth_profile_->guid(), korv_token_,
                                                korv_digest_secret_);
        break;
    case registration_call::remove_as_device:
        result = oauth_profile_->deleteProperty(urn, device_id, korv_token_, korv_digest_secret_);
        break;
    }
    // Runs whatever the outcome, since the call may have changed the account data; the caller
    // still gets the request's own result.
    update_properties(false);
    return result;
}

vexid_result vexid_profile_ex::get_property(const std::string &urn, std::string &body)
{
    return registration_operation(registration_call::get, urn, {}, &body, {});
}

vexid_result vexid_profile_ex::put_property(const std::string &urn, const std::string &body)
{
    return registration_operation(registration_call::put, urn, body, nullptr, {});
}

vexid_result vexid_profile_ex::post_property(const std::string &urn, const std::string &body)
{
    return registration_operation(registration_call::post, urn, body, nullptr, {});
}

vexid_result vexid_profile_ex::delete_property(const std::string &urn)
{
    return registration_operation(registration_call::remove, urn, {}, nullptr, {});
}

vexid_result vexid_profile_ex::delete_property_as_device(const std::string &device_id,
                                                         const std::string &urn)
{
    // The device id is this method's first parameter but the helper's last. Both are strings, so a
    // swap would compile unnoticed.
    return registration_operation(registration_call::remove_as_device, urn, {}, nullptr, device_id);
}

} // namespace vexidex
} // namespace zel
