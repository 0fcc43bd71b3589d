/*
 * Keeps one signed-in account in step with its profile and its saved record. A principal starts
 * online from a fresh sign-in, or disconnected from a saved record, in which case its own worker
 * logs in with the saved token and retries by timer while the service cannot be reached. Profile
 * updates are then copied into the fields and the record, and listeners are told by signals.
 * state_lock_ guards the state and properties_lock_ the copied values; the two are never held
 * together, and signals are raised with neither held.
 */
#include "account/vexid_principal.h"

#include "account/vexid_profile_ex.h"
#include "configuration/vexid_principal_configuration.h"
#include "devedaz_utility/devedaz_utility.h"

#include <boost/asio/post.hpp>
#include <openssl/sha.h>

#include <cctype>
#include <chrono>
#include <sstream>
#include <thread>

namespace zel {
namespace vexidex {

namespace {

// The wait between two attempts to restore a sign-in; attempts go on without a limit as long as
// the principal stays disconnected.
constexpr std::chrono::seconds token_login_retry(60);

// Results that say the account service could not be asked, not that it refused:
// the restore tries again later and the saved sign-in stays.
bool no_connectivity(vexid_result result)
{
    return result == vexid_exception_network || result == vexid_timeout ||
           result == vexid_server_error || result == vexid_service_unavailable;
}

// Prints the result without a prefix; the log lines add it, so a result of 16 is logged as 0x10.
std::string hex(vexid_result value)
{
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

} // namespace

const char *vexid_principal_state_name(int state)
{
    switch (state) {
    case principal_offline:
        return "offline";
    case principal_online_invalid:
        return "online_invalid";
    case principal_online_disconnected:
        return "online_disconnected";
    case principal_online:
        return "online";
    default:
        return "unknown";
    }
}

// The SHA-1 of the ecoid in lower-case hex. The case has to stay fixed, because
// restore_login_session compares this text with the hash from the saved record. An empty ecoid
// gives an empty hash, not the digest of nothing.
std::string make_ecoid_hash(const std::string &ecoid)
{
    if (ecoid.empty())
        return std::string();
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(ecoid.data()), ecoid.size(), digest);
    std::string text;
    zel::devedaz_utility::hex_string(digest, sizeof digest, text);
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Shortens both values so that logs do not carry them whole: an email starting with "ab" and a
// hash starting with "3fa9" give "ab_3fa9". Shorter or empty values are taken as they are.
std::string make_log_id(const std::string &email, const std::string &ecoid_hash)
{
    return email.substr(0, 2) + "_" + ecoid_hash.substr(0, 4);
}

// The timer is built on the executor's io_service, so the executor has to be constructed first.
// Waits then complete on the worker, where the restore runs too.
vexid_principal::vexid_principal(std::shared_ptr<vexid_profile_ex> profile,
                                 vexid_manager_rpc_server_notify *manager)
    : profile_(std::move(profile)), manager_(manager), executor_(1),
      token_login_timer_(executor_.io_service())
{
}

// The last reference may go on this principal's own worker (a job that raised a
// signal while the manager let go): its executor cannot be joined from there, so
// the principal then ends on a thread of its own.
vexid_principal::pointer vexid_principal::own(vexid_principal *made)
{
    // Constructing the shared pointer here also fills weak_from_this(), which raise() and
    // connect_profile() depend on; a principal made without own() would raise no signals.
    return pointer(made, [](vexid_principal *principal) {
        if (principal->executor_.io_service().get_executor().running_in_this_thread())
            std::thread([principal] { delete principal; }).detach();
        else
            delete principal;
    });
}

vexid_principal::pointer vexid_principal::sign_in(std::shared_ptr<vexid_profile_ex> profile,
                                                  vexid_manager_rpc_server_notify *manager)
{
    // Everything needed from the profile is read before it is moved into the principal below.
    const profile_properties cached = profile->properties();
    const std::string hash = make_ecoid_hash(cached.ecoid);
    const int type =
        profile->login_type() == login_type_openid ? login_type_openid : login_type_oauth;
    pointer principal = own(new vexid_principal(std::move(profile), manager));
    vexid_principal &p = *principal;
    p.logger_ = logging::make_logger("vexid_principal:" + make_log_id(cached.email, hash));
    // State and ecoid have to be set before on_profile_update runs: it returns at once for an
    // offline principal and asks for a logout when the profile's ecoid differs from ecoid_.
    p.state_ = principal_online;
    p.ecoid_ = cached.ecoid;
    p.ecoid_hash_ = hash;
    MK_LOG(p.logger_, logging::debug) << "Creating vexid principal: " << hash;
    // Without a record the sign-in could neither be kept nor logged out cleanly.
    p.configuration_ = vexid_principal_configuration::create(hash, type);
    if (!p.configuration_) {
        MK_LOG(p.logger_, logging::error) << "Unable to create the saved principal record.";
        // The principal is dropped before anything was connected to it, and the caller gets null.
        return nullptr;
    }
    // Writes token and names into the new record, so it has to follow the creation of
    // configuration_. It is silent because no one can have connected a slot yet.
    p.on_profile_update(true);
    p.connect_profile();
    return principal;
}

vexid_principal::pointer
vexid_principal::restore(std::shared_ptr<vexid_profile_ex> profile,
                         std::shared_ptr<vexid_principal_configuration> configuration,
                         vexid_manager_rpc_server_notify *manager)
{
    pointer principal = own(new vexid_principal(std::move(profile), manager));
    vexid_principal &p = *principal;
    p.configuration_ = std::move(configuration);
    // The record supplies only the hash, so ecoid_ stays empty until the token login delivers it.
    // No lock is needed, as no other thread knows the principal before the job is posted.
    p.ecoid_hash_ = p.configuration_->get_ecoid_hash();
    p.app_token_ = p.configuration_->get_token();
    p.email_ = p.configuration_->get_email();
    p.first_name_ = p.configuration_->get_firstname();
    p.last_name_ = p.configuration_->get_lastname();
    p.logger_ = logging::make_logger("vexid_principal:" + make_log_id(p.email_, p.ecoid_hash_));
    p.state_ = principal_online_disconnected;
    // The login runs on the worker, so the caller gets the principal at once, still disconnected.
    // The job holds a bare pointer and relies on the destructor stopping the executor before the
    // members go.
    boost::asio::post(p.executor_.io_service(), [raw = &p] { raw->restore_login_session(); });
    return principal;
}

vexid_principal::~vexid_principal()
{
    MK_LOG(logger_, logging::debug) << "Destroying vexid principal: " << ecoid_hash_;
    // Updates and listeners are cut off first, then the worker is stopped while the members its
    // jobs use still exist.
    profile_connection_.disconnect();
    state_changed_.disconnect_all_slots();
    properties_changed_.disconnect_all_slots();
    executor_.stop();
}

void vexid_principal::connect_profile()
{
    // A weak reference, because the principal owns the profile: a shared one kept in the profile's
    // signal would form a cycle and neither would be freed.
    const std::weak_ptr<vexid_principal> self = weak_from_this();
    profile_connection_ = profile_->properties_changed.connect([self] {
        if (const pointer principal = self.lock())
            principal->on_profile_update(false);
    });
}

vexid_principal_state vexid_principal::state()
{
    std::lock_guard<std::mutex> hold(state_lock_);
    return state_;
}

// A principal still waiting for its restore counts as logged in.
bool vexid_principal::is_logged_in()
{
    std::lock_guard<std::mutex> hold(state_lock_);
    return state_ == principal_online_disconnected || state_ == principal_online;
}

// This and the getters below return copies made under the shared lock, so an update on another
// thread cannot change a string while it is read.
std::string vexid_principal::ecoid_hash() const
{
    std::shared_lock<std::shared_mutex> hold(properties_lock_);
    return ecoid_hash_;
}

std::string vexid_principal::email() const
{
    std::shared_lock<std::shared_mutex> hold(properties_lock_);
    return email_;
}

std::string vexid_principal::first_name() const
{
    std::shared_lock<std::shared_mutex> hold(properties_lock_);
    return first_name_;
}

std::string vexid_principal::last_name() const
{
    std::shared_lock<std::shared_mutex> hold(properties_lock_);
    return last_name_;
}

std::string vexid_principal::log_id() const
{
    std::shared_lock<std::shared_mutex> hold(properties_lock_);
    // Reads the fields directly: calling email() and ecoid_hash() here would lock the same
    // shared_mutex twice on one thread, which is not allowed.
    return make_log_id(email_, ecoid_hash_);
}

// The time of the app token as the last profile update gave it, not a clock reading made here.
std::time_t vexid_principal::last_login_time() const
{
    std::shared_lock<std::shared_mutex> hold(properties_lock_);
    return token_time_;
}

vexid_result vexid_principal::revalidate_login()
{
    return profile_->revalidate_login();
}

// Reduces the outcome to 0 or 1; the exact result code appears only in the log.
int vexid_principal::get_token(const std::string &token_type, const std::string &applies_to,
                               std::string &token, std::string &secret, std::time_t *expiry)
{
    const vexid_result result = profile_->get_token(token_type, applies_to, token, secret, expiry);
    if (result != vexid_success) {
        MK_LOG(logger_, logging::error)
            << "getToken: " << applies_to << " failed. [0x" << hex(result) << "]";
        return 1;
    }
    return 0;
}

void vexid_principal::logout()
{
    bool changed = false;
    {
        std::lock_guard<std::mutex> hold(state_lock_);
        MK_LOG(logger_, logging::info)
            << "Logout vexid principal.  CurrentState: " << vexid_principal_state_name(state_);
        // Only the first logout passes. A later one must not remove the record again, since a new
        // sign-in to the same account may have written it anew.
        if (state_ != principal_offline) {
            state_ = principal_offline;
            configuration_->remove();
            changed = true;
        }
    }
    if (!changed)
        return;
    boost::system::error_code ignored;
    // With the state already offline, no new wait can be armed. A cancelled wait reaches
    // do_token_login_timer with an error, and one that had already expired is stopped by the
    // is_logged_in() check of the restore.
    token_login_timer_.cancel(ignored);
    raise(state_changed_);
}

// Hands the logout to the manager and does not change the state itself. It takes both locks in
// turn through state() and ecoid_hash(), so a caller must hold neither.
int vexid_principal::system_logout(int reason)
{
    MK_LOG(logger_, logging::info)
        << "Triggering system logout of vexid principal. Reason: " << reason
        << ", CurrentState: " << vexid_principal_state_name(state());
    return manager_->logout_principal(ecoid_hash(), reason);
}

boost::signals2::connection
vexid_principal::connect_state_changed(const signal_type::slot_type &slot)
{
    return state_changed_.connect(slot);
}

boost::signals2::connection
vexid_principal::connect_properties_changed(const signal_type::slot_type &slot)
{
    return properties_changed_.connect(slot);
}

// Slots run on the calling thread, and self keeps the principal alive until they return. If self
// turns out to be the last reference, the deleter from own() runs here, possibly on the worker.
void vexid_principal::raise(signal_type &signal)
{
    // Null only while the principal is being destroyed.
    if (const pointer self = weak_from_this().lock())
        signal(self);
}

// One attempt at the token login, run on the worker from restore() or the timer. It ends online,
// with another wait armed when the service could not be reached, or with a system logout for any
// other failure.
void vexid_principal::restore_login_session()
{
    if (!is_logged_in()) {
        MK_LOG(logger_, logging::error) << "Restoring vexid login session cancelled.";
        return;
    }
    std::string token;
    {
        std::shared_lock<std::shared_mutex> hold(properties_lock_);
        // Copied so that the lock is not held during the login, which would block updates
        // meanwhile.
        token = app_token_;
    }
    const vexid_result result = profile_->token_login(token);
    if (result == vexid_success) {
        {
            std::unique_lock<std::shared_mutex> hold(properties_lock_);
            ecoid_ = profile_->properties().ecoid;
            if (make_ecoid_hash(ecoid_) != ecoid_hash_) {
                MK_LOG(logger_, logging::error)
                    << "Restoring vexid login session failed; identity mismatch";
                // Has to come before system_logout, which reads the hash under this same lock and
                // would otherwise block on it.
                hold.unlock();
                system_logout(logout_unknown);
                return;
            }
        }
        {
            std::lock_guard<std::mutex> hold(state_lock_);
            // The state is checked again because a logout may have come while token_login was
            // running; setting it online regardless would revive a principal whose record is gone.
            if (state_ != principal_online_disconnected) {
                MK_LOG(logger_, logging::error)
                    << "Principal no longer in valid state to restore login.  CurrentState: "
                    << vexid_principal_state_name(state_);
                return;
            }
            state_ = principal_online;
        }
        // Runs before the state signal, so listeners told of the online state already find the new
        // names. The profile is connected only here, on success, so repeated attempts do not add
        // further connections.
        on_profile_update(false);
        connect_profile();
        raise(state_changed_);
        return;
    }
    if (no_connectivity(result)) {
        // Logged once the retry is armed (under the state lock), so that a logout
        // seen after this line always finds the timer to cancel.
        std::lock_guard<std::mutex> hold(state_lock_);
        if (state_ == principal_online_disconnected) {
            token_login_timer_.expires_after(token_login_retry);
            token_login_timer_.async_wait(
                [this](const boost::system::error_code &error) { do_token_login_timer(error); });
        }
        MK_LOG(logger_, logging::error)
            << "Restoring vexid login session deferred - no connectivity. Error:0x" << hex(result);
        return;
    }
    // Only the log text differs: both branches go on to the same system logout.
    if (result == vexid_login_required || result == vexid_not_authorized)
        MK_LOG(logger_, logging::error)
            << "Restored vexid login session invalid; logged out. Error:0x" << hex(result);
    else
        MK_LOG(logger_, logging::error)
            << "Restoring vexid login session failed; logged out. Error:0x" << hex(result);
    system_logout(logout_unknown);
}

void vexid_principal::do_token_login_timer(const boost::system::error_code &error)
{
    if (error) {
        MK_LOG(logger_, logging::error)
            << "[do_token_login_timer] error: " << error.category().name() << ":" << error.value();
        return;
    }
    MK_LOG(logger_, logging::info) << "[do_token_login_timer] execute";
    restore_login_session();
}

// Brings the fields and the record in line with the profile's current values, writing only what
// changed. With silent set, changes are stored but not signalled.
void vexid_principal::on_profile_update(bool silent)
{
    // A principal that was logged out no longer owns its saved record: a new
    // sign-in to the same account may have written it again.
    if (state() == principal_offline)
        return;
    std::unique_lock<std::shared_mutex> hold(properties_lock_);
    const profile_properties cached = profile_->properties();
    if (!cached.valid || cached.ecoid != ecoid_) {
        if (cached.valid)
            MK_LOG(logger_, logging::error) << "Unexpected ecoid mismatch; invalidating state";
        MK_LOG(logger_, logging::error) << "No longer logged in";
        // Posted instead of called, because system_logout needs properties_lock_, which is held
        // exclusively here.
        boost::asio::post(executor_.io_service(), [this] { system_logout(logout_vexid_error); });
        return;
    }
    // A new token is saved but does not count as a property change; only the names and the email
    // below raise the signal.
    if (cached.app_token != app_token_) {
        app_token_ = cached.app_token;
        configuration_->set_token(app_token_);
    }
    token_time_ = cached.app_token_time;
    bool changed = false;
    // Pairs each profile value with the field that keeps it and the setter that saves it. If only
    // the last name differs, set_lastname is the one setter called and one signal follows.
    const struct
    {
        const std::string &cached;
        std::string &kept;
        void (vexid_principal_configuration::*write)(const std::string &);
    } names[] = {{cached.email, email_, &vexid_principal_configuration::set_email},
                 {cached.first_name, first_name_, &vexid_principal_configuration::set_firstname},
                 {cached.last_name, last_name_, &vexid_principal_configuration::set_lastname}};
    for (const auto &name : names)
        if (name.cached != name.kept) {
            name.kept = name.cached;
            ((*configuration_).*name.write)(name.kept);
            changed = true;
        }
    // Raised with no lock held, so that a slot may read this principal.
    hold.unlock();
    if (changed && !silent)
        raise(properties_changed_);
}

} // namespace vexidex
} // namespace zel
