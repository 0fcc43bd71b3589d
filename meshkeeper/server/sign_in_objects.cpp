/*
 * Serves the sign-in calls of the bus by passing them to the account manager and turning its
 * nonzero codes into bus errors. Arguments are checked first, on the calling thread; the work then
 * goes to the request workers or, for the calls that only look principals up, to the events
 * object, and what it returns or throws becomes the reply. Principals leave as object paths:
 * publish() makes or refreshes the principal_object for a hash in principals_, guarded by lock_.
 * The bus reads such an object while another thread may be replacing its principal, so that
 * pointer is loaded and stored atomically.
 */
#include "sign_in_objects.h"

#include "MeshkeeperBus.h"
#include "account/vexid_manager_rpc.h"
#include "account/vexid_principal.h"
#include "argument_checks.h"
#include "com.vantor.VEXIDPrincipal_adaptor.h"
#include "configuration/store_names.h"
#include "meshkeeper_object.h"

#include <iomanip>
#include <sstream>

namespace mb = meshkeeper_bus;
namespace ac = argument_checks;
using zel::vexidex::vexid_manager_rpc_server_notify;

namespace {

// Ends the call by throwing; the caller sees the error name for hresult and the message. Being
// noreturn, it lets functions with a result end in it without a return statement.
[[noreturn]] void fail(uint32_t hresult = mb::kEFail, const std::string &message = "E_FAIL")
{
    throw sdbus::Error(mb::errorName(hresult), message);
}

// The account manager; calls after it has gone fail.
vexid_manager_rpc_server_notify &accounts()
{
    // Looked up for each call and not kept, so that work which was queued before the manager went
    // away fails with E_FAIL when it runs.
    vexid_manager_rpc_server_notify *const target = zel::vexidex::vexid_manager_rpc_target();
    if (!target)
        fail();
    return *target;
}

std::string hex(int32_t code)
{
    // A negative code comes out as its 32-bit pattern: -1 gives "ffffffff".
    std::ostringstream out;
    out << std::hex << code;
    return out.str();
}

// Refuses a text that does not fit where it goes.
void require(bool valid, const char *method, logging::logger_type &log)
{
    // Logs the method's name but not the refused text, which may be long or hold anything.
    if (!valid) {
        MK_LOG(log, logging::info) << method << ": Invalid input";
        fail();
    }
}

// The result of a failed verification.
uint32_t verify_failure(int32_t code)
{
    // Only a locked account and a timed-out session have results of their own; any other code
    // becomes the general failure.
    if (code == zel::vexidex::manager_account_locked)
        return mb::E_MESHKEEPER_ACCOUNTLOCKED;
    if (code == zel::vexidex::manager_session_timeout)
        return mb::E_MESHKEEPER_LOGIN_SESSION_TIMEOUT;
    return mb::kEFail;
}

} // namespace

// The bus object of one principal. It holds no copy of the account's data: each property is read
// from the current principal when asked for, so replace() changes what the object shows without
// changing its path.
class vexid_manager_object::principal_object
    : public sdbus::AdaptorInterfaces<com::vantor::Meshkeeper::IVEXIDPrincipal_adaptor>
{
public:
    principal_object(sdbus::IConnection &connection, const std::string &path,
                     std::shared_ptr<zel::vexidex::vexid_principal> principal)
        : AdaptorInterfaces(connection, path), principal_(std::move(principal))
    {
        // Comes last, when principal_ is set, because calls can arrive from the bus loop as soon
        // as the object is registered.
        registerAdaptor();
    }
    // Unregistered here, while principal_ and the overrides still exist, and not in a base class,
    // where a call in progress could find them gone.
    ~principal_object() { unregisterAdaptor(); }

    std::shared_ptr<zel::vexidex::vexid_principal> principal() const
    {
        // The caller gets its own reference, so a principal swapped out by replace() lives until
        // the last reader is done with it.
        return std::atomic_load(&principal_);
    }
    void replace(std::shared_ptr<zel::vexidex::vexid_principal> principal)
    {
        std::atomic_store(&principal_, principal);
    }

private:
    // The temporary pointer lasts until the return value is made, so the principal cannot be
    // destroyed during the read. The other properties rely on the same thing.
    std::string EmailAddress() override { return principal()->email(); }
    std::string ecoid() override { fail(mb::kENotImpl, "E_NOTIMPL"); }
    std::string FirstName() override { return principal()->first_name(); }
    std::string LastName() override { return principal()->last_name(); }
    std::string DisplayName() override { return std::string(); }
    int16_t IsLoggedIn() override
    {
        return principal()->is_logged_in() ? mb::kVariantTrue : mb::kVariantFalse;
    }
    std::string EcoIDHash() override { return principal()->ecoid_hash(); }
    std::string AccessToken() override { fail(mb::kENotImpl, "E_NOTIMPL"); }

    std::shared_ptr<zel::vexidex::vexid_principal> principal_;
};

vexid_manager_object::vexid_manager_object(sdbus::IConnection &connection, request_workers &workers,
                                           meshkeeper_object &events)
    : AdaptorInterfaces(connection, mb::kVexidManagerPath), workers_(workers), events_(events),
      log_(logging::make_logger("global"))
{
    registerAdaptor();
}

vexid_manager_object::~vexid_manager_object()
{
    // Calls to the manager object end before principals_ is destroyed and its objects leave the
    // bus.
    unregisterAdaptor();
}

sdbus::ObjectPath
vexid_manager_object::publish(const std::shared_ptr<zel::vexidex::vexid_principal> &principal)
{
    if (!principal)
        fail();
    // The path depends on the hash alone, so the same account gets the same object each time, also
    // after signing in again.
    const std::string path =
        std::string(mb::kPrincipalPathPrefix) + mb::pathElement(principal->ecoid_hash());
    // Held over both the search and the insertion; otherwise two threads publishing the same
    // account could both try to register an object at one path.
    std::lock_guard<std::mutex> hold(lock_);
    // Nothing is erased from the table, so a path once handed out stays on the bus for the manager
    // object's lifetime; after a logout, IsLoggedIn is what tells the state.
    auto found = principals_.find(path);
    if (found == principals_.end())
        principals_.emplace(
            path, std::make_unique<principal_object>(getObject().getConnection(), path, principal));
    else if (found->second->principal() != principal)
        found->second->replace(principal);
    return sdbus::ObjectPath(path);
}

void vexid_manager_object::CreateVEXIDLoginSession(
    sdbus::Result<std::string, std::string, std::string, std::string, int32_t> &&result,
    std::string style, std::string locale)
{
    // Checked before result is moved away, so a refusal is thrown straight out of the method and
    // no worker is used.
    require(ac::fits(style, ac::kShortText) && ac::fits(locale, ac::kShortText),
            "CreateVEXIDLoginSession", log_);
    // The texts are captured by value because the work runs after this method has returned.
    workers_.answer(std::move(result), "CreateVEXIDLoginSession", [this, style, locale] {
        std::string return_url, login_url, post_data, appid;
        int32_t token = 0;
        const int32_t code = accounts().create_login_session(style, locale, return_url, login_url,
                                                             post_data, appid, token);
        if (code != 0) {
            MK_LOG(log_, logging::error)
                << "handle_vexid_loginsession_request failed.  Error: 0x" << hex(code);
            fail();
        }
        // The order is that of the Result's template arguments. Four of the values are strings, so
        // the compiler would not notice two of them swapped.
        return std::make_tuple(return_url, login_url, post_data, appid, token);
    });
}

void vexid_manager_object::CreateOAuthVEXIDLoginSession(
    sdbus::Result<std::string, std::string, std::string, std::string, std::string, int32_t>
        &&result,
    std::string style, std::string locale)
{
    require(ac::fits(style, ac::kShortText) && ac::fits(locale, ac::kShortText),
            "CreateOAuthVEXIDLoginSession", log_);
    workers_.answer(std::move(result), "CreateOAuthVEXIDLoginSession", [this, style, locale] {
        std::string return_url, login_url, header, post_data, appid;
        int32_t token = 0;
        const int32_t code = accounts().create_oauth_login_session(
            style, locale, return_url, login_url, header, post_data, appid, token);
        // Logs the same text as CreateVEXIDLoginSession, so the line alone does not tell which of
        // the two calls failed.
        if (code != 0) {
            MK_LOG(log_, logging::error)
                << "handle_vexid_loginsession_request failed.  Error: 0x" << hex(code);
            fail();
        }
        return std::make_tuple(return_url, login_url, header, post_data, appid, token);
    });
}

void vexid_manager_object::CancelVEXIDLoginSession(const int32_t &loginSessionToken)
{
    // Answered directly on the calling thread, without a worker: a return is the empty reply and a
    // throw the error.
    const int32_t code = accounts().cancel_vexidloginsession(loginSessionToken);
    if (code != 0) {
        MK_LOG(log_, logging::error)
            << "handle_cancel_vexidloginsession failed.  Error: 0x" << hex(code);
        fail();
    }
}

std::tuple<uint32_t, sdbus::ObjectPath> vexid_manager_object::verify(int32_t token,
                                                                     const std::string &response)
{
    // A token that names no session leaves the value as it was: 0 here.
    uint32_t login_error = 0;
    vexid_manager_rpc_server_notify::principal_ptr principal;
    const int32_t code =
        accounts().verify_vexidloginsession(token, response, &login_error, principal);
    // A failure has no reply values, so login_error travels as decimal text: a locked account with
    // login_error 7 gives the account-locked error with the message "7".
    if (code != 0) {
        MK_LOG(log_, logging::error)
            << "handle_verify_vexidloginsession failed.  Error: 0x" << hex(code);
        // The one out value that travels with a failure, as the error's message.
        fail(verify_failure(code), std::to_string(login_error));
    }
    // Code 0 with a null principal still fails, as publish() throws E_FAIL for it.
    return {login_error, publish(principal)};
}

void vexid_manager_object::VerifyVEXIDLoginSessionResponseEx(
    sdbus::Result<uint32_t, sdbus::ObjectPath> &&result, int32_t loginSessionToken,
    std::string response)
{
    // Not done through require(), whose message is "E_FAIL": callers of this method find the login
    // error in the message, so a refusal must carry a number, here "0".
    if (response.size() > ac::kSignInResponse) {
        MK_LOG(log_, logging::info) << "VerifyVEXIDLoginSessionResponseEx: Invalid input";
        fail(mb::kEFail, "0");
    }
    workers_.answer(std::move(result), "VerifyVEXIDLoginSessionResponseEx",
                    [this, loginSessionToken, response = std::move(response)] {
                        return verify(loginSessionToken, response);
                    });
}

void vexid_manager_object::VerifyVEXIDLoginSessionResponse(
    sdbus::Result<sdbus::ObjectPath> &&result, int32_t loginSessionToken, std::string response)
{
    require(response.size() <= ac::kSignInResponse, "VerifyVEXIDLoginSessionResponse", log_);
    workers_.answer(std::move(result), "VerifyVEXIDLoginSessionResponse",
                    [this, loginSessionToken, response = std::move(response)] {
                        // Only the path is returned. On success the login error is dropped; on
                        // failure verify() has already thrown it as the message.
                        return std::make_tuple(std::get<1>(verify(loginSessionToken, response)));
                    });
}

void vexid_manager_object::VEXIDPrincipals(sdbus::Result<std::vector<sdbus::ObjectPath>> &&result)
{
    // Runs on the events' thread, in order with the events, and so off the bus loop, as publish()
    // requires.
    events_.answer_in_order(std::move(result), [this] {
        std::vector<vexid_manager_rpc_server_notify::principal_ptr> list;
        const int32_t code = accounts().principals(list);
        if (code != 0) {
            MK_LOG(log_, logging::error)
                << "handle_get_vexidprinciapls failed.  Error: 0x" << hex(code);
            fail();
        }
        std::vector<sdbus::ObjectPath> paths;
        // Null entries are skipped, since publish() would throw for one and the whole list would
        // be lost.
        for (const auto &principal : list)
            if (principal)
                paths.push_back(publish(principal));
        return std::make_tuple(paths);
    });
}

void vexid_manager_object::LogoutPrincipal(sdbus::Result<> &&result, std::string EcoIDHash)
{
    // The hash comes from the client; it is checked before it reaches the account manager.
    require(is_valid_ecoid_hash(EcoIDHash), "LogoutPrincipal", log_);
    // Logging out tells the registration and account services.
    workers_.answer(std::move(result), "LogoutPrincipal", [this, hash = std::move(EcoIDHash)] {
        const int32_t code = accounts().logout_principal(hash, zel::vexidex::logout_user_requested);
        if (code != 0) {
            MK_LOG(log_, logging::error)
                << "handle_logout_principal failed.  Error: 0x" << hex(code);
            fail();
        }
        return std::tuple<>();
    });
}

void vexid_manager_object::GetPrincipal(sdbus::Result<sdbus::ObjectPath> &&result,
                                        std::string EcoIDHash)
{
    require(is_valid_ecoid_hash(EcoIDHash), "GetPrincipal", log_);
    // A hash that passes the check may still name no account; that shows as a nonzero code, or as
    // a null principal refused by publish().
    events_.answer_in_order(std::move(result), [this, hash = std::move(EcoIDHash)] {
        vexid_manager_rpc_server_notify::principal_ptr principal;
        const int32_t code = accounts().get_principal(hash, principal);
        if (code != 0) {
            MK_LOG(log_, logging::error)
                << "handle_get_vexidprincipal failed.  Error: 0x" << hex(code);
            fail();
        }
        return std::make_tuple(publish(principal));
    });
}
