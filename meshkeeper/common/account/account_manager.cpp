/*
 * Keeps the signed-in principals of a workstation and the login sessions still waiting for an
 * answer. A sign-in takes two calls: a create call builds a profile, asks it for a login URL and
 * stores it under a random token, then verify takes that session out, checks the response and
 * turns the profile into a principal. Saved principals are rebuilt at construction by another
 * route, from their configuration records. Both tables share table_lock_, while login_lock_ is
 * taken before it wherever sign-ins are restored or replaced. Changes go out through a signal and,
 * if one is set, the peer RPC server.
 */
#include "account/account_manager.h"

#include "account/curl_transfer.h"
#include "account/oauth/oauth_profile.h"
#include "account/openid/openid_profile.h"
#include "account/openid_log_sink.h"
#include "account/perform_with_proxy.h"
#include "account/vexid_profile_ex.h"
#include "configuration/configuration_store.h"
#include "configuration/vexid_manager_configuration.h"
#include "configuration/vexid_principal_configuration.h"
#include "peer_manager/peer_manager_rpc.h"

#include <boost/asio/post.hpp>

#include <random>
#include <sstream>

namespace zel {
namespace vexidex {

namespace {

// Writes the value in base 16 with no prefix, so 255 gives "ff"; a message that wants "0x" has to
// carry it in its own text.
template <typename Number> std::string hex(Number value)
{
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

} // namespace

account_manager::account_manager(const std::string &workstation_ecoid)
    : logger_(logging::make_logger("vexid_manager")), workstation_ecoid_(workstation_ecoid),
      executor_(1)
{
    // The configuration has to exist before restore_principals, which dereferences it straight
    // away to read the saved records and the active name.
    configuration_ = create_vexid_manager_configuration();
    vexid_rpc_server_ = create_vexid_manager_rpc_server(this);
    vexid::set_account_perform_hook(perform_with_proxy);
    restore_principals();
}

account_manager::~account_manager()
{
    principal_login_changed.disconnect_all_slots();
    vexid_rpc_server_.reset();
    executor_.stop();
    // The principals end while the manager is whole: a restore that is still
    // running may ask for its logout until its principal's thread is joined.
    std::map<std::string, pointer> held;
    {
        // The principals are moved out under the lock but destroyed after it is released. Clearing
        // the table in here would block a restoring thread that waits for table_lock_ in
        // logout_principal, while the principal's end waits for that same thread.
        std::unique_lock<std::shared_mutex> table(table_lock_);
        held.swap(principals_);
        login_sessions_.clear();
    }
    held.clear();
}

std::shared_ptr<vexid::openid::VEXIDProfile> account_manager::create_openid_profile()
{
    return make_openid_profile(workstation_ecoid_, *configuration_);
}

std::shared_ptr<vexid::oauth::VEXIDProfile> account_manager::create_oauth_profile()
{
    return make_oauth_profile(workstation_ecoid_, *configuration_);
}

// Works from its arguments alone and logs to the global logger, not logger_. A failed initialize
// gives null, so callers have to test the pointer before using it.
std::shared_ptr<vexid::openid::VEXIDProfile>
account_manager::make_openid_profile(const std::string &workstation_ecoid,
                                     vexid_manager_configuration &configuration)
{
    auto profile = std::make_shared<vexid::openid::VEXIDProfile>();
    vexid::openid::ProfileSettings settings;
    settings.server_url = configuration.get_vexid_server();
    settings.registration_server_url = configuration.get_korv_server();
    settings.return_host = "localhost";
    settings.body_format = 0;
    settings.app_credentials = configuration.get_vexid_app_credentials();
    settings.guid = workstation_ecoid;
    settings.ca_file = configuration.get_ca_file();
    settings.user_agent = configuration.get_user_agent();
    settings.logger = &openid_logger();
    settings.allow_self_signed = configuration.allow_selfsigned();
    settings.verbose = configuration.verbose_logging_enabled();
    const vexid_result result = profile->initialize(settings);
    if (result != vexid_success) {
        MK_LOG(logging::global_logger(), logging::error)
            << "Error initializing new vexid profile.  Error: 0x" << hex(result);
        return nullptr;
    }
    return profile;
}

// The OAuth counterpart of make_openid_profile, with the same null result on failure. It reads its
// own server addresses and app credentials from the configuration, and the settings go in by
// position, so their order matters.
std::shared_ptr<vexid::oauth::VEXIDProfile>
account_manager::make_oauth_profile(const std::string &workstation_ecoid,
                                    vexid_manager_configuration &configuration)
{
    auto profile = std::make_shared<vexid::oauth::VEXIDProfile>();
    const vexid_result result = profile->initialize(
        get_application_version(), get_os_version(), configuration.get_vexid_authz_server(),
        configuration.get_oauth_korv_server(), "localhost", 0,
        configuration.get_vexid_oauth_app_credentials(), workstation_ecoid,
        configuration.get_ca_file(), &openid_logger(), configuration.allow_selfsigned(),
        configuration.verbose_logging_enabled());
    if (result != vexid_success) {
        MK_LOG(logging::global_logger(), logging::error)
            << "Error initializing new vexid profile.  Error: 0x" << hex(result);
        return nullptr;
    }
    return profile;
}

// Decides which saved records come back. With multiple logins allowed each record is handed to
// restore_principal; otherwise just the one whose hash equals the active name is. login_lock_ is
// held throughout, so a sign-in being verified cannot put its principal in the table halfway
// through.
void account_manager::restore_principals()
{
    const auto saved = configuration_->load_principals();
    std::string active = configuration_->get_active_principal();
    const bool multiple = configuration_->allow_multiple_login();

    std::lock_guard<std::mutex> login(login_lock_);
    // Several saved sign-ins and none named active: keep the most recent one
    // signed in and leave the others saved, rather than signing the user out.
    const bool chosen_here = !multiple && active.empty() && saved.size() > 1;
    if (chosen_here) {
        // Starting below zero lets a record with time 0 still be chosen. The comparison is strict,
        // so on a tie the earlier record wins: times 100, 250, 250 pick the second record.
        std::time_t newest = -1;
        for (const auto &configuration : saved) {
            const std::time_t time = configuration->get_token_time();
            if (time > newest) {
                newest = time;
                active = configuration->get_ecoid_hash();
            }
        }
        MK_LOG(logging::global_logger(), logging::info)
            << "Restoring the principal with the newest app token. ecoid: " << active;
        // Stored so that the configuration names the same principal the loop below is about to
        // restore.
        configuration_->set_active_principal(active);
    }

    for (const auto &configuration : saved) {
        if (!multiple && configuration->get_ecoid_hash() != active) {
            // When the choice was made just above, the other records are skipped untouched; when
            // the configuration had already named an active principal, they are removed from
            // storage.
            if (chosen_here)
                continue;
            MK_LOG(logging::global_logger(), logging::info)
                << "Destroying non active vexid. ecoid: " << configuration->get_ecoid_hash();
            configuration->remove();
            continue;
        }
        restore_principal(configuration);
    }
}

// Turns a saved record into a live principal. A record without an email or with an unknown login
// type is deleted, since it cannot be used on a later start either. The caller holds login_lock_;
// table_lock_ is taken here, so it must not be held on entry.
void account_manager::restore_principal(const std::shared_ptr<vexid_principal_configuration> &saved)
{
    if (saved->get_email().empty()) {
        MK_LOG(logging::global_logger(), logging::error)
            << "No email addr found.  Destorying prinicpal.";
        saved->remove();
        return;
    }
    std::shared_ptr<vexid_profile_ex> profile;
    // The login type decides which kind of profile is wrapped. The OAuth one starts with an empty
    // app token and the OpenID one with false, whereas a fresh sign-in in verify_vexidloginsession
    // passes the token it received, or true.
    switch (saved->get_login_type()) {
    case login_type_oauth:
        if (const auto oauth = create_oauth_profile())
            profile = std::make_shared<vexid_profile_ex>(oauth, std::string());
        break;
    case login_type_openid:
        if (const auto openid = create_openid_profile())
            profile = std::make_shared<vexid_profile_ex>(openid, false);
        break;
    default:
        MK_LOG(logging::global_logger(), logging::error)
            << "Unknown login type.  Destroy principal object.";
        saved->remove();
        return;
    }
    // A profile that cannot be made says nothing about the account: the saved
    // sign-in stays for the next start.
    if (!profile) {
        MK_LOG(logging::global_logger(), logging::error)
            << "Unable to make the profile of a saved principal; it stays saved.";
        return;
    }
    // The lock is held from before the restore until the principal is in the table. A logout asked
    // for by a restore in progress therefore waits, and then finds the entry instead of failing
    // with "Unable to locate principal."
    std::unique_lock<std::shared_mutex> table(table_lock_);
    const pointer principal = vexid_principal::restore(profile, saved, this);
    connect_principal(principal);
    principals_[principal->ecoid_hash()] = principal;
}

// Passes a principal's property changes on to the RPC server. The event does not say which
// principal changed, so the argument is ignored. The callback captures the manager by bare
// pointer, which is why the manager has to outlive its principals.
void account_manager::connect_principal(const pointer &principal)
{
    principal->connect_properties_changed([this](const pointer &) { on_principal_update(); });
}

// Files the session under a fresh random token and hands out the app credentials that belong to
// its login kind. Tokens run from 1 to INT32_MAX, so 0 and negative values are not issued.
std::int32_t account_manager::store_session(std::shared_ptr<internal_login_session> session,
                                            const std::string &credentials,
                                            std::string &appid_token)
{
    static std::mt19937 draw{std::random_device{}()};
    std::uniform_int_distribution<std::int32_t> tokens(1, INT32_MAX);
    // Taken before the first draw, because the generator is static and shared between calls, and
    // held until the insert so that a token found free is still free when it is used.
    std::unique_lock<std::shared_mutex> table(table_lock_);
    std::int32_t token = tokens(draw);
    while (login_sessions_.count(token))
        token = tokens(draw);
    login_sessions_[token] = std::move(session);
    appid_token = credentials;
    MK_LOG(logger_, logging::info) << "Returning new vexid login session. Token:" << hex(token);
    return token;
}

// Starts an OpenID login. On failure session_token and appid_token are left as the caller passed
// them, because they are written only once the session is stored.
std::int32_t account_manager::create_login_session(const std::string &style,
                                                   const std::string &locale,
                                                   std::string &return_url, std::string &login_url,
                                                   std::string &login_post_data,
                                                   std::string &appid_token,
                                                   std::int32_t &session_token)
{
    MK_LOG(logger_, logging::info) << "Creating new vexid login session.";
    auto profile = create_openid_profile();
    if (!profile) {
        MK_LOG(logger_, logging::error) << "Error creating profile";
        return manager_failure;
    }
    const vexid_result result =
        profile->getLoginURL(style, 0, locale, return_url, login_url, login_post_data);
    // This flow has no login header, hence the fixed true. A call that succeeded but left a URL
    // empty is reported as manager_failure, since its own result code would not show that anything
    // went wrong.
    if (!login_url_usable(result, return_url, login_url, true))
        return result == vexid_success ? manager_failure : manager_result(result);
    auto session = std::make_shared<internal_login_session>();
    session->openid_profile = std::move(profile);
    session_token =
        store_session(std::move(session), configuration_->get_vexid_app_credentials(), appid_token);
    return manager_success;
}

// Accepts a login URL result only if the call succeeded and both URLs and the header are there.
// Otherwise both URLs are cleared, so the caller is not left with half an answer. The log gives
// their lengths in hex: a 26-character return URL with no login URL shows as "[1a:0]".
bool account_manager::login_url_usable(vexid_result result, std::string &return_url,
                                       std::string &login_url, bool header_given)
{
    if (result == vexid_success && !return_url.empty() && !login_url.empty() && header_given)
        return true;
    MK_LOG(logger_, logging::error)
        << "getLoginURL failed.  Error: 0x" << hex(result) << "[" << hex(return_url.size()) << ":"
        << hex(login_url.size()) << "]";
    return_url.clear();
    login_url.clear();
    return false;
}

// Starts an OAuth login the way create_login_session starts an OpenID one, except that the login
// header is also required: an empty one fails the call even when both URLs were filled in.
std::int32_t
account_manager::create_oauth_login_session(const std::string &style, const std::string &locale,
                                            std::string &return_url, std::string &login_url,
                                            std::string &login_header, std::string &login_post_data,
                                            std::string &appid_token, std::int32_t &session_token)
{
    MK_LOG(logger_, logging::info) << "Creating new vexid login session.";
    auto profile = create_oauth_profile();
    if (!profile) {
        MK_LOG(logger_, logging::error) << "Error creating profile";
        return manager_failure;
    }
    const vexid_result result = profile->getLoginURL(style, 0, locale, return_url, login_url,
                                                     login_header, login_post_data);
    if (!login_url_usable(result, return_url, login_url, !login_header.empty()))
        return result == vexid_success ? manager_failure : manager_result(result);
    auto session = std::make_shared<internal_login_session>();
    session->oauth_profile = std::move(profile);
    session_token = store_session(std::move(session),
                                  configuration_->get_vexid_oauth_app_credentials(), appid_token);
    return manager_success;
}

// Drops a waiting session, after which its token is unknown to verify_vexidloginsession. An OpenID
// profile is also told to cancel; an OAuth session is simply erased. An unknown token, or one
// already verified, gives manager_failure.
std::int32_t account_manager::cancel_vexidloginsession(std::int32_t session_token)
{
    MK_LOG(logger_, logging::info) << "Cancelling login session: Token: 0x" << hex(session_token);
    std::unique_lock<std::shared_mutex> table(table_lock_);
    const auto found = login_sessions_.find(session_token);
    if (found == login_sessions_.end()) {
        MK_LOG(logger_, logging::error)
            << "cancel_vexidloginsession. Unable to locate login session. Token:0x"
            << hex(session_token);
        return manager_failure;
    }
    if (found->second->openid_profile)
        found->second->openid_profile->cancelLogin();
    login_sessions_.erase(found);
    return manager_success;
}

// Finishes a login. The steps are ordered so that anything wrong with the response is found before
// the tables of principals are touched: a rejected response or an unusable ecoid leaves the
// current principal signed in.
std::int32_t account_manager::verify_vexidloginsession(std::int32_t session_token,
                                                       const std::string &response,
                                                       std::uint32_t *login_error,
                                                       pointer &principal)
{
    MK_LOG(logger_, logging::info) << "Verify login session: Token: 0x" << hex(session_token);
    std::shared_ptr<internal_login_session> session;
    {
        std::unique_lock<std::shared_mutex> table(table_lock_);
        const auto found = login_sessions_.find(session_token);
        if (found == login_sessions_.end()) {
            MK_LOG(logger_, logging::error)
                << "verify_vexidloginsession. Unable to locate login session. Token:0x"
                << hex(session_token);
            return manager_failure;
        }
        // The session leaves the table before it is checked, so a token is good for one attempt.
        // Of two calls with the same token the second finds nothing, and after a failed
        // verification a new login session is needed.
        session = found->second;
        login_sessions_.erase(found);
    }
    // The account service is asked with no lock held: the table's readers and
    // other sign-ins go on meanwhile.
    std::string app_token;
    const vexid_result result =
        session->oauth_profile ? session->oauth_profile->verifyLoginResponse(response, app_token)
                               : session->openid_profile->verifyLoginResponse(response);
    // The caller may pass null if it does not want the library's code. The value is written on
    // success too, but not when the token was unknown.
    if (login_error)
        *login_error = static_cast<std::uint32_t>(result);
    if (result != vexid_success) {
        MK_LOG(logger_, logging::error) << "verifyLoginResponse failed.  Error: 0x" << hex(result);
        return manager_result(result);
    }
    const auto profile = session->oauth_profile
                             ? std::make_shared<vexid_profile_ex>(session->oauth_profile, app_token)
                             : std::make_shared<vexid_profile_ex>(session->openid_profile, true);
    const std::string ecoid_hash = make_ecoid_hash(profile->properties().ecoid);
    if (ecoid_hash.empty()) {
        MK_LOG(logger_, logging::error) << "verifyLoginResponse invalid ecoid.  vexidlib issue.";
        return manager_failure;
    }

    // The login lock comes first so that a replaced principal is logged out before
    // the new one writes its record under the same key.
    std::unique_lock<std::mutex> login(login_lock_);
    std::unique_lock<std::shared_mutex> table(table_lock_);
    const bool multiple = configuration_->allow_multiple_login();
    // With one sign-in allowed, the first entry is taken as the one to replace, even if the same
    // account is signing in again. The internal do_logout_principal is called because table_lock_
    // is already held here and logout_principal would try to lock it again.
    if (!multiple && !principals_.empty())
        do_logout_principal(principals_.begin()->first, logout_new_login_detected);
    const pointer made = vexid_principal::sign_in(profile, this);
    if (!made)
        return manager_failure;
    connect_principal(made);
    MK_LOG(logger_, logging::info) << "VEXID login successful. email: " << made->email()
                                   << " EcoidHash: " << made->ecoid_hash();
    // Has to follow the logout above, which sets the active name to empty when multiple logins are
    // off; the other way round the new principal would lose its active mark.
    if (!multiple)
        configuration_->set_active_principal(ecoid_hash);
    principals_[ecoid_hash] = made;
    // Both locks are released before anyone is told, so a login handler may call get_principals or
    // find_principal, which take table_lock_ themselves.
    table.unlock();
    login.unlock();

    principal = made;
    principal_login_changed(made, true);
    if (const auto notifier = rpc_server())
        notifier->fire_vexid_login_event(ecoid_hash);
    return manager_success;
}

std::int32_t account_manager::principals(std::vector<pointer> &list)
{
    get_principals(list);
    return 0;
}

// The entry point for callers that do not hold table_lock_; the lock stays held for the whole
// logout, notifications included.
std::int32_t account_manager::logout_principal(const std::string &ecoid_hash, int reason)
{
    std::unique_lock<std::shared_mutex> table(table_lock_);
    return do_logout_principal(ecoid_hash, reason);
}

// The caller must hold table_lock_ exclusively. The hash is taken by value on purpose:
// verify_vexidloginsession passes the key of the very entry erased here, and the logout event
// still needs the text after the erase. An unknown hash returns 1 and changes nothing.
std::int32_t account_manager::do_logout_principal(std::string ecoid_hash, int reason)
{
    MK_LOG(logger_, logging::info)
        << "Logout vexid principal.  EcoidHash:" << ecoid_hash << ", Reason: " << reason;
    const auto found = principals_.find(ecoid_hash);
    if (found == principals_.end()) {
        MK_LOG(logger_, logging::error) << "Unable to locate principal.";
        return 1;
    }
    // This copy keeps the principal alive once its table entry is gone, until it is moved into the
    // cleanup task.
    pointer principal = found->second;
    principal->logout();
    // Slots run with table_lock_ held, unlike those for a login, so a handler must not call back
    // into methods that take this lock, such as find_principal.
    principal_login_changed(principal, false);
    principals_.erase(found);
    if (!configuration_->allow_multiple_login())
        configuration_->set_active_principal(std::string());
    if (const auto notifier = rpc_server())
        notifier->fire_vexid_logout_event(ecoid_hash, reason);
    // The principal ends on this manager's thread, never on its own.
    boost::asio::post(executor_.io_service(), [this, held = std::move(principal)]() mutable {
        MK_LOG(logger_, logging::info)
            << "Cleanup vexid principal.  EcoidHash:" << held->ecoid_hash();
        // Gives up the manager's reference. A copy handed out earlier by get_principals keeps the
        // object alive beyond this point.
        held.reset();
    });
    return 0;
}

std::int32_t account_manager::get_principal(const std::string &ecoid_hash, pointer &principal)
{
    return find_principal(ecoid_hash, principal) ? 0 : 1;
}

// Replaces the list's contents with a snapshot. The shared pointers in it stay valid after the
// lock is released, even if a principal is logged out meanwhile.
std::size_t account_manager::get_principals(std::vector<pointer> &list)
{
    list.clear();
    std::shared_lock<std::shared_mutex> table(table_lock_);
    for (const auto &entry : principals_)
        list.push_back(entry.second);
    return list.size();
}

// On a miss the output pointer is left unchanged, so callers go by the return value.
bool account_manager::find_principal(const std::string &ecoid_hash, pointer &principal)
{
    std::shared_lock<std::shared_mutex> table(table_lock_);
    const auto found = principals_.find(ecoid_hash);
    if (found == principals_.end())
        return false;
    principal = found->second;
    return true;
}

// Unlike the other overload this one appends, and it returns just the number added: a list of 2
// with 3 principals signed in ends with 5 entries and the call returns 3.
std::size_t account_manager::get_principals(std::vector<std::shared_ptr<::vexid_principal>> &list)
{
    std::vector<pointer> held;
    get_principals(held);
    list.insert(list.end(), held.begin(), held.end());
    return held.size();
}

bool account_manager::find_principal(const std::string &ecoid_hash,
                                     std::shared_ptr<::vexid_principal> &principal)
{
    // The lookup fills a pointer of the manager's own type, which is then converted to the base
    // type the caller asked for.
    pointer held;
    if (!find_principal(ecoid_hash, held))
        return false;
    principal = held;
    return true;
}

void account_manager::set_rpc_server(std::shared_ptr<peer_manager_rpc_server> server)
{
    std::lock_guard<std::mutex> hold(peer_rpc_server_lock_);
    peer_rpc_server_ = std::move(server);
}

// Returns a copy taken under the lock, so the caller can fire an event with the lock released
// while the server stays alive even if set_rpc_server replaces it. Null means that no server is
// set, and callers then skip the event.
std::shared_ptr<peer_manager_rpc_server> account_manager::rpc_server()
{
    std::lock_guard<std::mutex> hold(peer_rpc_server_lock_);
    return peer_rpc_server_;
}

void account_manager::on_principal_update()
{
    if (const auto notifier = rpc_server())
        notifier->fire_principal_update();
}

} // namespace vexidex
} // namespace zel
