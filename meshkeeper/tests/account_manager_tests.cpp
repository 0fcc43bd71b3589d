// The account manager against the simulated cloud: OAuth sign-ins through login
// sessions, the saved principals and their restore after a restart (retries on a
// test clock), single and multiple login, logouts asked for by other parts of
// Meshkeeper, and the account requests through the user's proxy.
#include "account/account_manager.h"
#include "account/perform_with_proxy.h"
#include "account/vexid_profile_ex.h"
#include "base/CloudSim.h"
#include "base/Wait.h"
#include "configuration/vexid_manager_configuration.h"
#include "configuration/vexid_principal_configuration.h"
#include "manual_clock.h"
#include "meshkeeper/account_sign_in.h"
#include "meshkeeper/cloud_environment.h"
#include "meshkeeper/configuration_fixture.h"
#include "peer_manager/peer_manager_rpc.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace zel::vexidex;
using testsupport::alice;
using testsupport::bob;

namespace {

// The manager's own classes, not the peer manager's view of them.
using zel::vexidex::account_manager;
using zel::vexidex::vexid_principal;

// Every manager that start() makes gets this same value, so a restart within a test looks like the
// same workstation.
const char workstation_ecoid[] = "0123456789abcdef0123456789abcdef";

// Returns 0 both for a login the cloud does not know and for an account without a counter, so a
// mistyped login looks like one that never signed in. Tests compare against a count taken at their
// start instead of expecting a fixed number.
unsigned sign_ins(const std::string &login)
{
    // The tree needs a name that lives through the loop, because get_child returns a reference
    // into it.
    const auto state = cloud->state();
    for (const auto &account : state.get_child("accounts"))
        if (account.second.get("login", "") == login)
            return account.second.get("sign_ins", 0u);
    return 0;
}

// The manager, the saved records and the notifier's events name an account by this hash, not by
// its e-mail address, so nearly all expectations are built from it.
std::string hash_of(const testsupport::SeedAccount &account)
{
    return make_ecoid_hash(account.ecoid);
}

// Holds one manager at a time over folders and a registry that only SetUp resets. A test can
// therefore call start(), stop() and restart() repeatedly, and what one manager saved is what the
// next one finds. Two recorders watch it: the notifier for what clients are told, and
// login_signals for the manager's own signal.
class account_manager_test : public cloud_account_test
{
protected:
    // The cloud is shared by the tests of a process, so faults, locks, moved addresses and swapped
    // identities left by an earlier test must be undone here before the next sign-in.
    void SetUp() override
    {
        // The data folder keeps the CA bundle, written once a process.
        reset_registry();
        ASSERT_NE(cloud, nullptr);
        use_cloud(*cloud);
        cloud->clearFaults();
        cloud->state(true);
        // The account is looked up by its login, which stays the original address, so this works
        // even after a test gave it another e-mail address. The lock and the ecoid are put back by
        // the same request.
        for (const auto *account : {&alice, &bob})
            ASSERT_TRUE(cloud->changeAccount(
                "{\"login\": \"" + account->email + "\", \"locked\": false, \"email\": \"" +
                account->email + "\", \"ecoid\": \"" + account->ecoid + "\"}"));
    }
    void TearDown() override
    {
        // The manager ends before the log is printed, so lines it writes while shutting down are
        // included. It must also end before the fixture's members are destroyed.
        stop();
        if (::testing::Test::HasFailure() && std::getenv("SHOW_LOG"))
            std::cerr << log.text();
    }

    // The notifier and the signal handler are attached after the constructor has run, so a login
    // change raised during construction would not be recorded in login_signals.
    void start()
    {
        manager = std::make_unique<account_manager>(workstation_ecoid);
        manager->set_rpc_server(notifier);
        manager->principal_login_changed.connect(
            [this](const vexid_principal::pointer &principal, bool in) {
                // signals() takes the same lock, so a signal raised on another thread cannot
                // collide with a test reading the list.
                std::lock_guard<std::mutex> hold(signals_lock);
                login_signals.push_back((in ? "in " : "out ") + principal->ecoid_hash());
            });
    }
    // A restart: the manager ends and a new one starts over the same folders.
    void restart()
    {
        // The old manager has to be gone before the recorders are replaced, or its last events
        // could land among those of the new one.
        stop();
        // A fresh notifier makes events() start empty, so a test sees only what the new manager
        // reports. A plain stop() and start() keeps the old notifier and its events.
        notifier = std::make_shared<recording_notifier>();
        {
            std::lock_guard<std::mutex> hold(signals_lock);
            login_signals.clear();
        }
        start();
    }
    // Calling this without a manager does nothing, which lets TearDown and restart() call it after
    // a test has already stopped. A principal that a test still holds outlives the manager.
    void stop() { manager.reset(); }

    // A whole OAuth sign-in: the session, the browser's part, the verification.
    sign_in_result sign_in(const testsupport::SeedAccount &account, bool cancel = false)
    {
        return oauth_sign_in(*manager, *cloud, account, cancel);
    }

    // The OpenID flavour: the service's identifier and the desktop's credentials.
    void use_openid()
    {
        // Both overrides are registry values, so the reset in SetUp keeps them from reaching the
        // next test. The two OpenID tests set them before start().
        put_string(account_key, "vexid_server_override", cloud->oauthUrl() + "/openid");
        put_string(account_key, "vexid_app_credentials_override",
                   "VantorDesktop:b3BlbmlkLWFwcC1zZWNyZXQ=");
    }

    // A whole OpenID sign-in as alice; next scripts the provider's assertion.
    sign_in_result openid_sign_in(const std::string &next = {})
    {
        // Plays each side in turn: it scripts the provider, opens a session with the manager,
        // posts the login form as a browser would, and hands the query of the final redirect back
        // to the manager. The token returned by the session's creation ties the last step to the
        // first.
        sign_in_result out;
        const auto script =
            cloud->request("POST", cloud->oauthUrl() + "/cloudsim/openid",
                           "clear=1" + (next.empty() ? std::string() : "&next=" + next),
                           {"Content-Type: application/x-www-form-urlencoded"});
        EXPECT_EQ(script.status, 204);
        std::string return_url, login_url, post_data, appid;
        // The five strings and the token are all outputs. Only login_url and post_data drive the
        // browser's part; return_url is kept to check the redirect.
        EXPECT_EQ(manager->create_login_session("", "en-US", return_url, login_url, post_data,
                                                appid, out.token),
                  0);
        EXPECT_EQ(appid, "VantorDesktop:b3BlbmlkLWFwcC1zZWNyZXQ=");
        const std::string form = "Content-Type: application/x-www-form-urlencoded";
        const auto page = cloud->request("POST", login_url, post_data, {form});
        // The login page carries the provider's session in a form field, which has to be sent back
        // with the credentials.
        const std::string marker = "name=\"session\" value=\"";
        const auto at = page.body.find(marker);
        EXPECT_NE(at, std::string::npos) << page.body;
        // If the marker is missing, at is npos and adding the marker's 22 characters wraps round
        // to 21. The min keeps begin inside a shorter body, so substr does not throw and the test
        // fails through the expectation above, with the page shown.
        const auto begin = std::min(page.body.size(), at + marker.size());
        const std::string session = page.body.substr(begin, page.body.find('"', begin) - begin);
        const auto landing = cloud->request("POST", cloud->oauthUrl() + "/openid/login",
                                            "session=" + session + "&login=" + alice.email +
                                                "&password=" + alice.password + "&action=login",
                                            {form});
        // The redirect is read from the header and not fetched, since its address is meant for the
        // desktop and has to begin with the return_url that the manager gave out.
        const std::string location = landing.header("Location");
        EXPECT_EQ(location.rfind(return_url, 0), 0u) << landing.status << " " << landing.body;
        // Everything after the question mark is the provider's response. Without one, npos + 1 is
        // 0 and the whole string is passed on.
        const std::string response = location.substr(location.find('?') + 1);
        out.result =
            manager->verify_vexidloginsession(out.token, response, &out.login_error, out.principal);
        return out;
    }

    // Gives the registry key of one saved principal, for tests that look at or damage raw values
    // behind the configuration class.
    static std::string record_key(const std::string &hash)
    {
        return std::string(account_key) + "\\" + hash;
    }
    // Loads the saved principals anew on each call, so it shows what is stored and not what a
    // running manager holds in memory. The result is null when no record has the hash, and tests
    // use that to prove a deletion.
    static std::shared_ptr<vexid_principal_configuration> record(const std::string &hash)
    {
        for (const auto &saved : create_vexid_manager_configuration()->load_principals())
            if (saved->get_ecoid_hash() == hash)
                return saved;
        return nullptr;
    }
    // An empty string is taken to mean that no account is named active, as after a logout or with
    // multiple login.
    static std::string active() { return get_string(account_key, "activeprincipal"); }

    // Returns a copy made under the lock, so the caller can compare it while further signals
    // arrive.
    std::vector<std::string> signals()
    {
        std::lock_guard<std::mutex> hold(signals_lock);
        return login_signals;
    }

    // Shared with the manager through set_rpc_server, and replaced by restart().
    std::shared_ptr<recording_notifier> notifier = std::make_shared<recording_notifier>();
    // Members are destroyed in reverse order, so signals_lock and login_signals would go before a
    // manager left here, while its handler uses both. TearDown's stop() prevents that and must
    // stay.
    std::unique_ptr<account_manager> manager;
    std::mutex signals_lock;
    std::vector<std::string> login_signals;
};

// Checks pure functions only, so it needs neither the cloud nor a manager.
TEST(account_manager_codes, LibraryResultsAndLogoutReasonsMapAsTheComponentServerExpects)
{
    // Only lockout and session timeout keep a code of their own. Any other failure listed here,
    // negative values included, collapses to 1, so callers need the separate login error to learn
    // the cause.
    const std::pair<vexid_result, std::int32_t> results[] = {
        {vexid_success, 0},   {vexid_account_lockout, 1000}, {vexid_session_timeout, 1001},
        {vexid_not_found, 1}, {vexid_server_error, 1},       {-5, 1}};
    for (const auto &c : results)
        EXPECT_EQ(manager_result(c.first), c.second) << c.first;
    // The numbers told to clients differ from the internal reasons: reason 6 arrives as 5, for
    // example, and reason 1 as 4. Values outside 1 to 7, such as 8 and -1, become 0.
    const std::pair<int, std::int32_t> reasons[] = {{0, 0}, {1, 4}, {2, 1}, {3, 7}, {4, 2},
                                                    {5, 3}, {6, 5}, {7, 6}, {8, 0}, {-1, 0}};
    for (const auto &c : reasons)
        EXPECT_EQ(component_logout_reason(c.first), c.second) << c.first;

    const std::string hash = make_ecoid_hash("ecoid-alice-0001");
    EXPECT_EQ(hash.size(), 40u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    // An empty ecoid gives an empty hash, not the hash of an empty string.
    EXPECT_EQ(make_ecoid_hash(""), "");
    // A log id joins the start of the name and the first four digits of the hash with an
    // underscore. A name shorter than two characters is used as it is, and two empty inputs leave
    // just the underscore.
    EXPECT_EQ(make_log_id("a", hash), "a_" + hash.substr(0, 4));
    EXPECT_EQ(make_log_id("", ""), "_");
    EXPECT_STREQ(vexid_principal_state_name(principal_online_disconnected), "online_disconnected");
    EXPECT_STREQ(vexid_principal_state_name(9), "unknown");
}

TEST_F(account_manager_test, OAuthSignInSavesThePrincipalWithItsTokenProtectedAndTellsEveryone)
{
    // Taken before the sign-in, so the later check for one more holds whatever count the account
    // already had.
    const unsigned sign_ins_before = sign_ins(alice.email);
    start();
    const sign_in_result signed_in = sign_in(alice);
    ASSERT_EQ(signed_in.result, 0);
    EXPECT_EQ(signed_in.login_error, 0u);
    const auto principal = signed_in.principal;
    ASSERT_TRUE(principal);
    const std::string hash = hash_of(alice);
    EXPECT_EQ(principal->ecoid_hash(), hash);
    EXPECT_EQ(principal->state(), principal_online);
    EXPECT_EQ(principal->email(), alice.email);
    EXPECT_EQ(principal->first_name(), alice.firstname);
    EXPECT_EQ(principal->log_id(), "al_" + hash.substr(0, 4));
    // Comparing the whole list, not searching it, also proves that the sign-in was signalled
    // exactly once.
    EXPECT_EQ(signals(), std::vector<std::string>{"in " + hash});
    EXPECT_EQ(notifier->events(), std::vector<std::string>{"login " + hash});
    EXPECT_EQ(sign_ins(alice.email), sign_ins_before + 1);

    vexid_principal::pointer found;
    EXPECT_EQ(manager->get_principal(hash, found), 0);
    // The lookup must give the very object that the verification returned, not a second one for
    // the same account.
    EXPECT_EQ(found, principal);
    EXPECT_EQ(active(), hash);

    // The saved record holds the current app token, protected, in files only the
    // user can read; neither the token nor a service token reaches the log.
    const auto saved = record(hash);
    ASSERT_TRUE(saved);
    // Read from the live profile, so the comparison below shows that the record holds the token
    // currently in use.
    const std::string app_token = principal->profile()->properties().app_token;
    ASSERT_FALSE(app_token.empty());
    EXPECT_EQ(saved->get_token(), app_token);
    EXPECT_EQ(saved->get_email(), alice.email);
    EXPECT_EQ(saved->get_login_type(), login_type_oauth);
    // The record yields the token through its class, yet the registry key has no plain value of
    // that name.
    EXPECT_FALSE(has_value(record_key(hash), "token"));
    std::string service_token, secret;
    // A service token is requested before the log is read, so the search further down covers this
    // request's log lines as well.
    EXPECT_EQ(
        principal->get_token("VEXIDAuthN_1", "urn:vexid:v1:vvoip", service_token, secret, nullptr),
        0);
    EXPECT_FALSE(service_token.empty());
    // Walks all listed files, not just the record, because the app token must not appear in clear
    // text in any of them.
    for (const auto &path : listing()) {
        if (!boost::filesystem::is_regular_file(path))
            continue;
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(bytes.find(app_token), std::string::npos) << path;
        // Files with the hash in their path must give no rights to group or others. Mode 0600
        // masked with 0077 leaves 0 and passes, while 0644 would leave 044 and fail.
        if (path.find(hash) != std::string::npos) {
            struct stat info = {};
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0077, 0u) << path;
        }
    }
    const std::string logged = log.text();
    EXPECT_NE(logged.find("VEXID login successful. email: " + alice.email), std::string::npos);
    for (const std::string &secret_text : {app_token, service_token, secret})
        EXPECT_EQ(logged.find(secret_text), std::string::npos);

    // A session is verified at most once, and is gone for a cancel after that.
    vexid_principal::pointer again;
    // The response is made up, but the call fails because the first verification already used up
    // the session; the cancel below fails for the same reason.
    EXPECT_EQ(
        manager->verify_vexidloginsession(signed_in.token, "ids://x?code=a:b", nullptr, again), 1);
    EXPECT_EQ(manager->cancel_vexidloginsession(signed_in.token), 1);
    EXPECT_FALSE(again);
}

TEST_F(account_manager_test, FailedSignInsLeaveNoSessionAndNoPrincipal)
{
    const unsigned sign_ins_before = sign_ins(alice.email);
    start();
    // The user cancels in the browser; the account is locked.
    sign_in_result cancelled = sign_in(alice, true);
    // The result is only the general failure 1; the login error is what tells a user's cancel from
    // a server's refusal.
    EXPECT_EQ(cancelled.result, 1);
    EXPECT_EQ(cancelled.login_error, static_cast<std::uint32_t>(vexid_user_cancel));
    ASSERT_TRUE(cloud->changeAccount("{\"login\": \"" + alice.email + "\", \"locked\": true}"));
    sign_in_result locked = sign_in(alice);
    EXPECT_EQ(locked.result, 1);
    // With OAuth a locked account shows up as a server error with result 1, unlike the OpenID
    // lockout, which has its own result 1000.
    EXPECT_EQ(locked.login_error, static_cast<std::uint32_t>(vexid_server_error));
    EXPECT_FALSE(locked.principal);
    // A failed verification uses up its session just as a successful one does, so neither token
    // can be verified again or cancelled.
    for (const std::int32_t token : {cancelled.token, locked.token}) {
        vexid_principal::pointer principal;
        EXPECT_EQ(manager->verify_vexidloginsession(token, "ids://x", nullptr, principal), 1);
        EXPECT_EQ(manager->cancel_vexidloginsession(token), 1);
    }

    // A session cancelled before its verification.
    std::string return_url, login_url, header, post_data, appid;
    std::int32_t token = 0;
    // This session never reaches a browser. It shows that the language argument ends up in the
    // request header and that an open session can be cancelled once, with result 0.
    ASSERT_EQ(manager->create_oauth_login_session("", "de-DE", return_url, login_url, header,
                                                  post_data, appid, token),
              0);
    EXPECT_NE(header.find("Accept-Language: de-DE"), std::string::npos);
    EXPECT_EQ(manager->cancel_vexidloginsession(token), 0);
    vexid_principal::pointer none;
    EXPECT_EQ(manager->verify_vexidloginsession(token, "ids://x", nullptr, none), 1);

    // Unknown hashes.
    vexid_principal::pointer untouched = none;
    EXPECT_EQ(manager->logout_principal(hash_of(alice), logout_user_requested), 1);
    EXPECT_EQ(manager->get_principal(hash_of(alice), untouched), 1);
    EXPECT_EQ(untouched, none);
    // The list starts with three null entries, so finding it empty proves that the call clears
    // what the caller passed in.
    std::vector<vexid_principal::pointer> list(3);
    EXPECT_EQ(manager->principals(list), 0);
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(notifier->events().empty());
    EXPECT_EQ(sign_ins(alice.email), sign_ins_before);
}

TEST_F(account_manager_test, ARestartRestoresTheSavedPrincipalByTokenLogin)
{
    // The one sign-in before the restart is the only one allowed. The restore has to work from the
    // saved token, so the count must end at exactly one more than this.
    const unsigned sign_ins_before = sign_ins(alice.email);
    start();
    ASSERT_EQ(sign_in(alice).result, 0);
    const std::string hash = hash_of(alice);
    // The account's e-mail address changes while Meshkeeper is away.
    const std::string moved = "alice.new@example.org";
    // Only the address moves; the login and the ecoid stay, so the restored account still matches
    // its record.
    ASSERT_TRUE(
        cloud->changeAccount("{\"login\": \"" + alice.email + "\", \"email\": \"" + moved + "\"}"));
    restart();

    vexid_principal::pointer principal;
    ASSERT_EQ(manager->get_principal(hash, principal), 0);
    // The principal is available as soon as the manager has started, but its token login finishes
    // later, hence the wait on the state.
    ASSERT_TRUE(testsupport::waitUntil([&] { return principal->state() == principal_online; }));
    EXPECT_TRUE(testsupport::waitUntil([&] { return notifier->has("update"); }));
    EXPECT_EQ(principal->email(), moved);
    // The restore writes back to the record as well: the new address and the token that the live
    // profile now holds.
    EXPECT_EQ(record(hash)->get_email(), moved);
    EXPECT_EQ(record(hash)->get_token(), principal->profile()->properties().app_token);
    EXPECT_EQ(sign_ins(alice.email), sign_ins_before + 1) << "no new sign-in";
    EXPECT_TRUE(signals().empty()) << "a restore is no sign-in";
    EXPECT_FALSE(notifier->has("login " + hash));
}

TEST_F(account_manager_test, AnUnansweredRestoreKeepsThePrincipalAndRetriesEveryMinute)
{
    start();
    ASSERT_EQ(sign_in(alice).result, 0);
    const std::string hash = hash_of(alice);
    // Installed before the restarts below, so their retry timers follow the test clock and a
    // minute passes only when the test says so.
    scoped_manual_clock clock;
    // Connections dropped unanswered, then a service that answers 503.
    for (const char *refusal : {"\"close\"", "503"}) {
        SCOPED_TRACE(refusal);
        // The first manager ends before the fault is set, so the refusals meet only the restore of
        // the next one. The second stop inside restart() then does nothing.
        stop();
        cloud->clearFaults();
        // The refusal is pasted into the JSON unquoted, which is why the word close brings its own
        // quotes while 503 stays a number.
        ASSERT_TRUE(cloud->addFaults(std::string("{\"faults\": [{\"path\": \"/refreshToken\", "
                                                 "\"refuse\": ") +
                                     refusal + "}]}"));
        log.clear();
        restart();
        vexid_principal::pointer principal;
        ASSERT_EQ(manager->get_principal(hash, principal), 0);
        // Counts the deferral lines since the log was cleared, one for each unanswered attempt.
        const auto deferrals = [this] {
            const std::string text = log.text();
            std::size_t n = 0;
            for (auto at = text.find("Restoring vexid login session deferred");
                 at != std::string::npos;
                 at = text.find("Restoring vexid login session deferred", at + 1))
                ++n;
            return n;
        };
        ASSERT_TRUE(testsupport::waitUntil([&] { return deferrals() == 1; }));
        // Without an answer the account still counts as logged in: its record stays and it remains
        // the active one. Only a clear refusal may end it.
        EXPECT_EQ(principal->state(), principal_online_disconnected);
        EXPECT_TRUE(principal->is_logged_in());
        EXPECT_TRUE(record(hash));
        EXPECT_EQ(active(), hash);
        // Registered after the first deferral, so that change is not counted. The second
        // unanswered try leaves the state as it was and must raise nothing, which is why the final
        // count is exactly 1. It is atomic because the callback may run on another thread.
        std::atomic<int> state_changes{0};
        principal->connect_state_changed(
            [&](const vexid_principal::pointer &) { ++state_changes; });

        // A minute later it asks again, and again finds no answer.
        clock->advance(std::chrono::seconds(60));
        ASSERT_TRUE(testsupport::waitUntil([&] { return deferrals() == 2; }));
        EXPECT_EQ(principal->state(), principal_online_disconnected);

        // Once the service answers, the next try signs it in.
        cloud->clearFaults();
        // The service already answers, but nothing happens until the next minute is up, since
        // retries are driven by the timer alone.
        clock->advance(std::chrono::seconds(60));
        ASSERT_TRUE(testsupport::waitUntil([&] { return principal->state() == principal_online; }));
        EXPECT_TRUE(testsupport::waitUntil([&] { return state_changes == 1; }));
        EXPECT_NE(log.text().find("[do_token_login_timer] execute"), std::string::npos);
        // The update may or may not have been reported by now. What this rules out is a login or
        // logout event caused by the outage.
        EXPECT_TRUE(notifier->events().empty() ||
                    notifier->events() == std::vector<std::string>{"update"});
    }
}

TEST_F(account_manager_test, ARefusedOrForeignRestoreLogsThePrincipalOutAndDeletesItsRecord)
{
    const std::string hash = hash_of(alice);
    // Each change is pasted into the account request and paired with the log line it must cause:
    // tokens revoked by the service, and a token that now belongs to another identity.
    const struct
    {
        const char *change;
        const char *logged;
    } cases[] = {
        {"\"revoke_tokens\": true", "Restored vexid login session invalid; logged out. Error:0x9"},
        {"\"ecoid\": \"ecoid-someone-else\"",
         "Restoring vexid login session failed; identity mismatch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.change);
        start();
        ASSERT_EQ(sign_in(alice).result, 0);
        stop();
        // The change is made between two managers, so the record was saved in good order and only
        // the restore meets the new situation.
        ASSERT_TRUE(cloud->changeAccount("{\"login\": \"" + alice.email + "\", " + c.change + "}"));
        log.clear();
        start();
        // The refusal arrives after start() has returned. The cleanup line is awaited first, and
        // the log and the record are examined after it.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return log.text().find("Cleanup vexid principal.  EcoidHash:" + hash) !=
                   std::string::npos;
        }));
        const std::string logged = log.text();
        EXPECT_NE(logged.find(c.logged), std::string::npos);
        EXPECT_NE(logged.find("Logout vexid principal.  EcoidHash:" + hash + ", Reason: 0"),
                  std::string::npos);
        vexid_principal::pointer principal;
        // Nothing of the principal may remain: not in the manager, not as a record, and not as the
        // active account.
        EXPECT_EQ(manager->get_principal(hash, principal), 1);
        EXPECT_FALSE(record(hash));
        EXPECT_EQ(active(), "");
        stop();
    }
}

TEST_F(account_manager_test, StartUpDropsSavedPrincipalsThatCannotBeRestored)
{
    // No e-mail address; no known login type.
    const std::string a = hash_of(alice), b = hash_of(bob);
    // With single login just one saved principal would be picked for restoring and the other left
    // alone. Both records have to be tried here.
    put_dword(account_key, "allow_multiple_login", 1);
    // Created without an address, which is all that is wrong with this record.
    ASSERT_TRUE(vexid_principal_configuration::create(a, login_type_oauth));
    const auto typeless = vexid_principal_configuration::create(b, login_type_oauth);
    ASSERT_TRUE(typeless);
    typeless->set_email(bob.email);
    // Written straight to the registry over the valid type that create() stored, so that this
    // record fails on its type and not on its address.
    put_string(record_key(b), "logintype", "xx");
    start();
    std::vector<vexid_principal::pointer> list;
    // Checked without waiting: unusable records are dropped before start() returns, as no request
    // to the service is needed.
    EXPECT_EQ(manager->get_principals(list), 0u);
    EXPECT_FALSE(record(a));
    EXPECT_FALSE(record(b));
    const std::string logged = log.text();
    EXPECT_NE(logged.find("No email addr found.  Destorying prinicpal."), std::string::npos);
    EXPECT_NE(logged.find("Unknown login type.  Destroy principal object."), std::string::npos);
    // The target is the live manager while it runs and null once it has ended.
    EXPECT_EQ(vexid_manager_rpc_target(), manager.get());
    stop();
    EXPECT_EQ(vexid_manager_rpc_target(), nullptr) << "no call reaches a manager that ended";
}

TEST_F(account_manager_test, ALogoutWhileARestoreWaitsCancelsItsRetry)
{
    start();
    ASSERT_EQ(sign_in(alice).result, 0);
    const std::string hash = hash_of(alice);
    stop();
    // Set while no manager runs, so the very first restore attempt is already refused and leaves a
    // retry pending.
    ASSERT_TRUE(cloud->addFaults(R"({"faults": [{"path": "/refreshToken", "refuse": 503}]})"));
    log.clear();
    start();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return log.text().find("Restoring vexid login session deferred - no connectivity. "
                               "Error:0x13") != std::string::npos;
    }));
    // Held here, the principal lives on after its logout and runs the handler.
    vexid_principal::pointer held;
    ASSERT_EQ(manager->get_principal(hash, held), 0);
    // The retry is still pending at this point. The logout cancels the timer, whose handler then
    // runs with an error and logs that instead of executing the login.
    EXPECT_EQ(manager->logout_principal(hash, logout_user_requested), 0);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return log.text().find("[do_token_login_timer] error: ") != std::string::npos; }));
    EXPECT_EQ(held->state(), principal_offline);
    // The user's request is told to clients as 4, in line with the reason table tested above.
    EXPECT_TRUE(notifier->has("logout " + hash + " 4"));
    EXPECT_FALSE(record(hash));
}

TEST_F(account_manager_test, SingleLoginKeepsOneAccountAndItSurvivesARestart)
{
    start();
    ASSERT_EQ(sign_in(alice).result, 0);
    const std::string a = hash_of(alice), b = hash_of(bob);
    const sign_in_result second = sign_in(bob);
    ASSERT_EQ(second.result, 0);
    // The order matters to clients: the first account's logout is reported before the second one's
    // login, so they never see two accounts at once.
    EXPECT_EQ(notifier->events(),
              (std::vector<std::string>{"login " + a, "logout " + a + " 5", "login " + b}));
    EXPECT_EQ(signals(), (std::vector<std::string>{"in " + a, "out " + a, "in " + b}));
    EXPECT_FALSE(record(a));
    EXPECT_TRUE(record(b));
    EXPECT_EQ(active(), b);
    std::vector<vexid_principal::pointer> list;
    EXPECT_EQ(manager->get_principals(list), 1u);

    // The same account again: the old principal goes with reason 6, the new one
    // keeps its record.
    const sign_in_result again = sign_in(bob);
    ASSERT_EQ(again.result, 0);
    // The test still holds the replaced principal, which is how its final state can be read after
    // the manager has let go of it.
    EXPECT_EQ(second.principal->state(), principal_offline);
    EXPECT_TRUE(notifier->has("logout " + b + " 5"));
    // Old and new principal share one hash and so one record. Logging out the old one must not
    // delete what the new sign-in saved, and the token check below confirms that it is the new
    // one's.
    ASSERT_TRUE(record(b));
    EXPECT_EQ(record(b)->get_token(), again.principal->profile()->properties().app_token);
    EXPECT_EQ(active(), b);

    restart();
    vexid_principal::pointer restored;
    ASSERT_EQ(manager->get_principal(b, restored), 0);
    EXPECT_TRUE(testsupport::waitUntil([&] { return restored->state() == principal_online; }));
    EXPECT_EQ(manager->get_principals(list), 1u);
}

TEST_F(account_manager_test, MultipleLoginReplacesAPrincipalWithoutALogout)
{
    put_dword(account_key, "allow_multiple_login", 1);
    // Lets the test set the sign-ins ten seconds apart, so that one app token is clearly the
    // newest when single login has to choose at the end.
    scoped_manual_clock clock;
    start();
    ASSERT_EQ(sign_in(alice).result, 0);
    clock->advance(std::chrono::seconds(10));
    const sign_in_result first_bob = sign_in(bob);
    ASSERT_EQ(first_bob.result, 0);
    clock->advance(std::chrono::seconds(10));
    const sign_in_result second_bob = sign_in(bob);
    ASSERT_EQ(second_bob.result, 0);
    const std::string a = hash_of(alice), b = hash_of(bob);
    // Two logins for the second account with no logout between them: the replacement is silent
    // here, whereas single login reports one.
    EXPECT_EQ(notifier->events(),
              (std::vector<std::string>{"login " + a, "login " + b, "login " + b}));
    vexid_principal::pointer stored;
    ASSERT_EQ(manager->get_principal(b, stored), 0);
    EXPECT_EQ(stored, second_bob.principal);
    std::vector<vexid_principal::pointer> list;
    EXPECT_EQ(manager->get_principals(list), 2u);
    // The list comes ordered by hash, not by time of sign-in, so the smaller of the two is first
    // whoever signed in earlier.
    EXPECT_EQ(list[0]->ecoid_hash(), std::min(a, b));
    // Starts with one null entry, so the size grows from 1 to 3 while the return value is still
    // the 2 that were found. The manager's own call above replaces the list instead.
    std::vector<std::shared_ptr<::vexid_principal>> seen(1);
    EXPECT_EQ(static_cast<::vexid_manager &>(*manager).get_principals(seen), 2u);
    EXPECT_EQ(seen.size(), 3u) << "the peer manager's view appends";
    std::shared_ptr<::vexid_principal> view;
    EXPECT_TRUE(static_cast<::vexid_manager &>(*manager).find_principal(a, view));
    EXPECT_EQ(view->email(), alice.email);
    // With multiple login no single account is named active, which is what later forces the choice
    // by token age.
    EXPECT_EQ(active(), "");
    // References to the old principals are dropped so that the restart does not leave them alive
    // beside the restored ones.
    stored.reset();
    list.clear();

    restart();
    EXPECT_EQ(manager->get_principals(list), 2u);
    // Each restore has written its rotated token before the clock moves on.
    for (const auto &principal : list)
        EXPECT_TRUE(testsupport::waitUntil([&] {
            const auto saved = record(principal->ecoid_hash());
            return principal->state() == principal_online && saved &&
                   saved->get_token() == principal->profile()->properties().app_token;
        }));
    list.clear();
    // The sign-ins were at 0, 10 and 20 seconds and the restart renewed both tokens at 20. This
    // sign-in at 30 makes the second account's token the newest, so the choice below has one right
    // answer.
    clock->advance(std::chrono::seconds(10));
    ASSERT_EQ(sign_in(bob).result, 0);

    // Back to single login with both saved and none named active: the one
    // with the newest app token is restored, the other stays saved.
    stop();
    // Switched while no manager runs, so the next one starts in single mode and finds two records.
    put_dword(account_key, "allow_multiple_login", 0);
    start();
    EXPECT_EQ(manager->get_principals(list), 1u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->ecoid_hash(), b);
    EXPECT_EQ(active(), b);
    // Not being chosen is no logout: the other account's record has to survive for a later return
    // to multiple login.
    EXPECT_TRUE(record(a));
    EXPECT_TRUE(testsupport::waitUntil([&] { return list[0]->state() == principal_online; }));
}

TEST_F(account_manager_test, LogoutsAskedForByOtherPartsReachTheClientsAndEndThePrincipal)
{
    start();
    const std::string hash = hash_of(alice);
    // Pairs each internal reason with the number clients receive. The numbers all differ, so has()
    // cannot be satisfied by an event of an earlier round even though the notifier is kept
    // throughout.
    const std::pair<vexid_logout_reason, int> cases[] = {{logout_peer_registration_denied, 2},
                                                         {logout_peer_device_count_exceeded, 3},
                                                         {logout_vexid_error, 6},
                                                         {logout_user_requested, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        log.clear();
        vexid_principal::pointer principal = sign_in(alice).principal;
        ASSERT_TRUE(principal);
        // The user's logout goes through the manager by hash; the other reasons go through the
        // principal itself, as the other parts would do it.
        if (c.first == logout_user_requested)
            EXPECT_EQ(manager->logout_principal(hash, c.first), 0);
        else
            EXPECT_EQ(principal->system_logout(c.first), 0);
        EXPECT_TRUE(notifier->has("logout " + hash + " " + std::to_string(c.second)));
        EXPECT_EQ(principal->state(), principal_offline);
        EXPECT_FALSE(record(hash));
        // A second logout fails, because the first took the principal out of the manager.
        EXPECT_EQ(principal->system_logout(c.first), 1) << "no longer held";

        // With the test's own reference dropped, the weak pointer expires only when nobody else
        // holds the principal, so a leaked reference in the manager would fail the wait.
        const std::weak_ptr<vexid_principal> gone = principal;
        principal.reset();
        EXPECT_TRUE(testsupport::waitUntil([&] { return gone.expired(); }));
        const std::string logged = log.text();
        const auto cleanup = logged.find("Cleanup vexid principal.  EcoidHash:" + hash);
        ASSERT_NE(cleanup, std::string::npos);
        // The search starts at the cleanup line, which proves that the cleanup was logged before
        // the destruction and not just that both lines exist.
        EXPECT_NE(logged.find("Destroying vexid principal: " + hash, cleanup), std::string::npos);
    }
}

TEST_F(account_manager_test, OpenIDSignInIsSavedAndRestoredByTokenLogin)
{
    use_openid();
    start();
    const sign_in_result signed_in = openid_sign_in();
    ASSERT_EQ(signed_in.result, 0);
    EXPECT_EQ(signed_in.login_error, 0u);
    ASSERT_TRUE(signed_in.principal);
    const std::string hash = hash_of(alice);
    EXPECT_EQ(signed_in.principal->ecoid_hash(), hash);
    EXPECT_EQ(signed_in.principal->email(), alice.email);
    EXPECT_EQ(notifier->events(), std::vector<std::string>{"login " + hash});
    ASSERT_TRUE(record(hash));
    // The type is saved with the record, because a manager that starts later must know how to
    // restore it; an unknown type would get the record dropped.
    EXPECT_EQ(record(hash)->get_login_type(), login_type_openid);
    EXPECT_FALSE(record(hash)->get_token().empty());
    EXPECT_FALSE(has_value(record_key(hash), "token"));
    EXPECT_EQ(manager->cancel_vexidloginsession(signed_in.token), 1);

    restart();
    vexid_principal::pointer restored;
    ASSERT_EQ(manager->get_principal(hash, restored), 0);
    // No provider page is involved after the restart: the saved token alone has to bring the
    // account online. The log is printed if it does not.
    EXPECT_TRUE(testsupport::waitUntil([&] { return restored->state() == principal_online; }))
        << log.text();
    EXPECT_EQ(restored->email(), alice.email);
}

TEST_F(account_manager_test, OpenIDLockoutAndSessionTimeoutHaveTheirOwnResults)
{
    use_openid();
    start();
    // Each row gives the scripted provider error, the manager's result and the login error. The
    // error 30602 must give 1000 with 8, and 40001 must give 1001 with 12, so callers can tell
    // these two from the general failure 1.
    const struct
    {
        const char *next;
        std::int32_t result;
        std::uint32_t login_error;
    } cases[] = {{"error:30602", 1000, 8}, {"error:40001", 1001, 12}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.next);
        const sign_in_result refused = openid_sign_in(c.next);
        EXPECT_EQ(refused.result, c.result);
        EXPECT_EQ(refused.login_error, c.login_error);
        EXPECT_FALSE(refused.principal);
        vexid_principal::pointer none;
        // The refusal has used up the session, so a second try gets the plain 1 and not the
        // special result again.
        EXPECT_EQ(manager->verify_vexidloginsession(refused.token, "", nullptr, none), 1);
    }
    std::vector<vexid_principal::pointer> list;
    EXPECT_EQ(manager->get_principals(list), 0u);
    EXPECT_TRUE(notifier->events().empty());
}

// A plain HTTP proxy that tunnels CONNECT requests to loopback ports.
class connect_proxy
{
public:
    // Binds to port 0 so that the system picks a free port, then reads the chosen one back. A
    // fixed port could clash with another process.
    connect_proxy()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            ADD_FAILURE() << "proxy listener";
        port_ = ntohs(address.sin_port);
        // Started last, when the listener is ready and all members are initialised, since serve()
        // uses them at once.
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes the blocked accept, so serve() returns and the join can finish. The
    // descriptor is closed only after that, so its number cannot be reused while the thread still
    // accepts on it.
    ~connect_proxy()
    {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Counts only requests whose onward connection succeeded; one answered with 502 leaves it
    // unchanged.
    int tunnels() const { return tunnels_; }

private:
    void serve()
    {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // This is the loop's way out, reached when the destructor shuts the listener down.
            if (client < 0)
                return;
            // Each client gets its own thread, so a long tunnel does not hold up the next
            // connection.
            std::thread([this, client] { tunnel(client); }).detach();
        }
    }
    void tunnel(int client)
    {
        std::string head;
        char buffer[16384];
        // The request may arrive in pieces, so it reads on until the blank line that ends the
        // headers. The size limit stops a client that never sends one.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        const auto colon = head.find(':');
        const auto blank = head.find(' ', colon);
        int server = -1;
        if (head.rfind("CONNECT ", 0) == 0 && colon != std::string::npos &&
            blank != std::string::npos) {
            sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(
                static_cast<std::uint16_t>(std::stoi(head.substr(colon + 1, blank - colon - 1))));
            server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
                ::close(server);
                server = -1;
            }
        }
        const std::string answer = server >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                               : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
        ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (server >= 0) {
            // Counted before any byte is relayed, so a client that has finished its transfer is
            // already included when the test reads the count.
            ++tunnels_;
            pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            // Ends when either side closes or fails, or after 30 seconds without traffic in either
            // direction.
            for (bool open = true; open && ::poll(ends, 2, 30000) > 0;) {
                for (int i = 0; i < 2 && open; ++i) {
                    // A hang-up or error also leads to a read, whose result of 0 or less then
                    // closes the tunnel.
                    if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    const ssize_t n = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
                    // What one end sends goes to the other, at index 1 - i. A send that takes
                    // fewer bytes than were read ends the tunnel, so no data is silently lost in
                    // the middle of a stream.
                    open = n > 0 && ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(n),
                                           MSG_NOSIGNAL) == n;
                }
            }
            ::close(server);
        }
        ::close(client);
    }

    int listener_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
    std::atomic<int> tunnels_{0};
};

// A closed loopback port.
unsigned short closed_port()
{
    // The system assigns a free port, and the socket is closed without ever listening. Connections
    // to it are refused as long as no other process takes the port in the meantime.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr *>(&address), length);
    ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

// Returns the outcome of the transfer, not the HTTP status. The cloud's own CA file is needed for
// its certificate to be accepted, and no body is fetched because only the route matters.
CURLcode fetch(const std::string &url)
{
    CURL *handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_CAINFO, cloud->caFile().c_str());
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    const CURLcode code = perform_with_proxy(handle, url);
    curl_easy_cleanup(handle);
    return code;
}

TEST_F(account_manager_test, AccountRequestsGoThroughTheProxyLookedUpAgainAfterAFailure)
{
    connect_proxy proxy;
    const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
    // The no_proxy variables are cleared below because an entry for loopback would send these
    // transfers past the proxy.
    const std::string service = cloud->oauthUrl() + "/cloudsim/state";
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");

    // Whatever an earlier transfer chose, a look-up asked for (the network
    // changed) happens after the next failed connection: here the environment
    // names a proxy that does not answer.
    ::setenv("https_proxy", dead.c_str(), 1);
    request_proxy_redetection();
    // Fails on purpose to supply the failed connection that the requested look-up waits for. Its
    // code is not checked, as it depends on the proxy remembered from before.
    fetch("https://127.0.0.1:" + std::to_string(closed_port()) + "/");
    EXPECT_EQ(fetch(service), CURLE_COULDNT_CONNECT);
    // The user fixes the setting: failures alone keep the remembered proxy, a
    // new request and a failure make the next transfer look again.
    ::setenv("https_proxy", proxy.address().c_str(), 1);
    // The environment is right by now, yet the remembered dead proxy is still used, because no
    // look-up has been asked for.
    EXPECT_EQ(fetch(service), CURLE_COULDNT_CONNECT);
    request_proxy_redetection();
    // This transfer still goes to the dead proxy; its failure is what makes the next one look
    // again.
    EXPECT_EQ(fetch(service), CURLE_COULDNT_CONNECT);
    log.clear();
    EXPECT_EQ(fetch(service), CURLE_OK);
    EXPECT_EQ(proxy.tunnels(), 1);
    EXPECT_NE(log.text().find("Found proxy: "), std::string::npos);
    // A working proxy is kept: no look-up before the next transfer.
    ::setenv("https_proxy", dead.c_str(), 1);
    // The environment names the dead proxy again, so success with a second tunnel proves that the
    // remembered one was used.
    EXPECT_EQ(fetch(service), CURLE_OK);
    EXPECT_EQ(proxy.tunnels(), 2);

    // The manager's requests go through the proxy it found; the browser's part of
    // the sign-in goes direct.
    ::unsetenv("https_proxy");
    start();
    ASSERT_EQ(sign_in(alice).result, 0);
    // Only growth is checked, since the number of connections a sign-in needs is not this test's
    // concern.
    EXPECT_GT(proxy.tunnels(), 2);
    stop();
    fetch("https://127.0.0.1:" + std::to_string(closed_port()) + "/");
}

} // namespace
