// An account sign-in through Meshkeeper's bus objects against the simulated
// cloud: the session, the browser's part at the cloud, the verification that
// yields a principal object, the results of tokens that name no session, and
// the principal's object after its logout; the results of a verification as a
// table (a locked account, a timed-out session, a reused or unknown token);
// a verification and a refresh that wait on a slow service answer in time and
// hold up no other call.

#include "MeshkeeperBus.h"
#include "base/Wait.h"
#include "com.vantor.VEXIDManager_proxy.h"
#include "com.vantor.VEXIDPrincipal_proxy.h"
#include "meshkeeper/account_sign_in.h"
#include "meshkeeper/cloud_environment.h"
#include "meshkeeper/meshkeeper_log.h"
#include "meshkeeper_process.h"
#include "meshkeeper_proxies.h"
#include "tunnelmgr/test_host_process.h"

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <regex>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mb = meshkeeper_bus;
using namespace com::vantor::Meshkeeper;
using testsupport::alice;

namespace {

std::string errorOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const sdbus::Error &error) {
        return error.getName() + " " + error.getMessage();
    }
    return std::string();
}

// Meshkeeper started with this process's settings (the cloud's CA bundle and
// the registry it was given), ended with SIGTERM.
class meshkeeper_signin_test : public cloud_account_test
{
protected:
    void SetUp() override
    {
        cloud_account_test::SetUp();
        ASSERT_NE(cloud, nullptr);
        use_cloud(*cloud);
        connection_ = sdbus::createSessionBusConnection();
        pid_ = startMeshkeeper({});
        ASSERT_TRUE(meshkeeperOnBus(*connection_));
        accounts_ = std::make_unique<Accounts>(*connection_);
    }
    void TearDown() override
    {
        accounts_.reset();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            EXPECT_EQ(exitCodeOf(pid_), 0);
        }
    }

    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<Accounts> accounts_;
    pid_t pid_ = -1;
};

// A call on a connection of its own that waits for its answer as long as a
// client does (25 s); error is empty once it succeeded.
class call_in_flight
{
public:
    explicit call_in_flight(std::function<void(sdbus::IConnection &)> call)
        : thread_([this, call = std::move(call)] {
              auto connection = sdbus::createSessionBusConnection();
              connection->setMethodCallTimeout(25000000);
              try {
                  call(*connection);
                  error_.clear();
              } catch (const sdbus::Error &failure) {
                  error_ = failure.getName();
              }
              answered_ = true;
          })
    {
    }
    ~call_in_flight()
    {
        if (thread_.joinable())
            thread_.join();
    }
    bool answered() const { return answered_; }
    // The answer's error name, once it came.
    std::string error()
    {
        if (thread_.joinable())
            thread_.join();
        return error_;
    }

private:
    std::atomic<bool> answered_{false};
    std::string error_ = "no answer";
    std::thread thread_;
};

class meshkeeper_waits_test : public cloud_account_test
{
};

} // namespace

TEST_F(meshkeeper_signin_test, OAuthSignInYieldsAPrincipalObjectUntilItsLogout)
{
    const auto session = accounts_->CreateOAuthVEXIDLoginSession("", "en-US");
    const auto &[returnUrl, loginUrl, header, postData, appid, token] = session;
    EXPECT_FALSE(appid.empty());
    const std::string landing =
        cloud->signInAsBrowser(loginUrl, header, postData, alice.email, alice.password);
    ASSERT_EQ(landing.rfind(returnUrl + "?", 0), 0u) << landing;

    const auto [loginError, path] = accounts_->VerifyVEXIDLoginSessionResponseEx(token, landing);
    EXPECT_EQ(loginError, 0u);
    Principal principal(*connection_, path);
    EXPECT_EQ(principal.EmailAddress(), alice.email);
    EXPECT_EQ(principal.FirstName(), alice.firstname);
    EXPECT_EQ(principal.DisplayName(), "");
    EXPECT_EQ(principal.IsLoggedIn(), mb::kVariantTrue);
    const std::string hash = principal.EcoIDHash();
    EXPECT_EQ(hash.size(), 40u);
    EXPECT_EQ(accounts_->VEXIDPrincipals(), std::vector<sdbus::ObjectPath>{path});
    EXPECT_EQ(accounts_->GetPrincipal(hash), path);
    EXPECT_EQ(errorOf([&] { principal.AccessToken(); }),
              mb::errorName(mb::kENotImpl) + " E_NOTIMPL");

    // A token verifies once; one that was never issued fails the same way, and
    // neither carries a login error.
    const std::string noSession = mb::errorName(mb::kEFail) + " 0";
    EXPECT_EQ(errorOf([&] { accounts_->VerifyVEXIDLoginSessionResponseEx(token, landing); }),
              noSession);
    EXPECT_EQ(errorOf([&] { accounts_->VerifyVEXIDLoginSessionResponseEx(4711, landing); }),
              noSession);

    accounts_->LogoutPrincipal(hash);
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return principal.IsLoggedIn() == mb::kVariantFalse; }));
    EXPECT_TRUE(accounts_->VEXIDPrincipals().empty());
    EXPECT_NE(errorOf([&] { accounts_->GetPrincipal(hash); }), "");
}

// The results of a verification through the OpenID sign-in (the one whose
// failures the service gives codes): error name and message (the login error).
TEST_F(meshkeeper_signin_test, VerificationResultsOverTheBus)
{
    put_string(account_key, "vexid_server_override", cloud->oauthUrl() + "/openid");
    const auto provider = [&](const std::string &form) {
        return cloud
                   ->request("POST", cloud->oauthUrl() + "/cloudsim/openid", form,
                             {"Content-Type: application/x-www-form-urlencoded"})
                   .status == 204;
    };
    const auto lock = [&](bool locked) {
        return cloud->changeAccount("{\"login\": \"" + alice.email +
                                    "\", \"locked\": " + (locked ? "true" : "false") + "}");
    };
    const auto encode = [](const std::string &text) {
        static const char digits[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '.' || c == '-' || c == '_')
                out += char(c);
            else
                out += {'%', digits[c >> 4], digits[c & 15]};
        }
        return out;
    };
    // The browser's part: the provider's login page, then its redirect back.
    const auto browser = [&](const std::string &loginUrl, const std::string &postData) {
        const auto page = cloud->request("POST", loginUrl, postData,
                                         {"Content-Type: application/x-www-form-urlencoded"});
        std::smatch session;
        if (!std::regex_search(page.body, session,
                               std::regex("name=\"session\" value=\"([A-Za-z0-9]+)\"")))
            return std::string();
        const auto landing =
            cloud->request("POST", cloud->oauthUrl() + "/openid/login",
                           "session=" + session[1].str() + "&login=" + encode(alice.email) +
                               "&password=" + encode(alice.password) + "&action=login",
                           {"Content-Type: application/x-www-form-urlencoded"});
        const std::string location = landing.header("Location");
        return location.substr(std::min(location.size(), location.find('?') + 1));
    };
    const std::string timedOut = mb::errorName(mb::E_MESHKEEPER_LOGIN_SESSION_TIMEOUT);
    struct row
    {
        const char *what;
        std::function<bool()> before, after;
        std::string expected; // error name and message; empty: signed in
    };
    const row rows[] = {
        {"signed in", [] { return true; }, [] { return true; }, ""},
        {"locked account", [&] { return lock(true); }, [&] { return lock(false); },
         mb::errorName(mb::E_MESHKEEPER_ACCOUNTLOCKED) + " 8"},
        {"timed-out session", [&] { return provider("session_lifetime=0"); },
         [&] { return provider("session_lifetime=600"); }, timedOut + " 12"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(r.before());
        const auto [returnUrl, loginUrl, postData, appid, token] =
            accounts_->CreateVEXIDLoginSession("", "en-US");
        const std::string response = browser(loginUrl, postData);
        ASSERT_TRUE(r.after());
        ASSERT_FALSE(response.empty());
        const std::string result = errorOf(
            [&, token = token] { accounts_->VerifyVEXIDLoginSessionResponseEx(token, response); });
        EXPECT_EQ(result, r.expected);
        // Whatever the first answer, the token is spent.
        EXPECT_EQ(errorOf([&, token = token] {
                      accounts_->VerifyVEXIDLoginSessionResponseEx(token, response);
                  }),
                  mb::errorName(mb::kEFail) + " 0");
        if (r.expected.empty())
            for (const auto &path : accounts_->VEXIDPrincipals())
                accounts_->LogoutPrincipal(Principal(*connection_, path).EcoIDHash());
    }
    EXPECT_EQ(errorOf([&] { accounts_->VerifyVEXIDLoginSessionResponseEx(4712, "a=b"); }),
              mb::errorName(mb::kEFail) + " 0");
}

TEST_F(meshkeeper_waits_test, CallsWaitingOnASlowServiceAnswerInTimeAndHoldUpNoOther)
{
    ASSERT_NE(cloud, nullptr);
    use_cloud(*cloud);
    tunnelmgr_test::test_host host(tunnelmgr_test::make_folder("run"),
                                   tunnelmgr_test::make_folder("programdata"), "fd12:3456:789a::5");
    ASSERT_TRUE(host.start());
    ::setenv("VANTOR_RUNDIR", host.run_folder().c_str(), 1);
    const pid_t pid = startMeshkeeperOn(env("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/nonexistent");
    auto connection = sdbus::createSessionBusConnection();
    Accounts accounts(*connection);
    MeshkeeperProxy meshkeeper(*connection);
    // Answered at once, and the account table readable, while another call waits.
    const auto othersAnswer = [&] {
        meshkeeper.VerifyStatus();
        meshkeeper.GetWorkstationFriendlyName();
        accounts.VEXIDPrincipals();
        return errorOf([&] { accounts.GetPrincipal(std::string(40, 'b')); }) ==
               mb::errorName(mb::kEFail) + " E_FAIL";
    };

    // The account service takes 8 s to verify the sign-in.
    const auto session = accounts.CreateOAuthVEXIDLoginSession("", "en-US");
    const auto &[returnUrl, loginUrl, header, postData, appid, token] = session;
    (void)appid;
    const std::string landing =
        cloud->signInAsBrowser(loginUrl, header, postData, alice.email, alice.password);
    ASSERT_EQ(landing.rfind(returnUrl + "?", 0), 0u) << landing;
    ASSERT_TRUE(
        cloud->addFaults(R"({"faults": [{"path": "/token", "delay_ms": 8000, "times": 1}]})"));
    std::string path;
    call_in_flight verifying([&, token = token](sdbus::IConnection &own) {
        path = std::get<1>(Accounts(own).VerifyVEXIDLoginSessionResponseEx(token, landing));
    });
    ASSERT_TRUE(logHas("Verify login session: Token: 0x"));
    EXPECT_TRUE(othersAnswer());
    EXPECT_FALSE(verifying.answered()) << "the other calls waited for the verification";
    ASSERT_EQ(verifying.error(), "");
    const std::string hash = Principal(*connection, path).EcoIDHash();

    meshkeeper.EnableVEXIDPeerToPeerLink(hash, mb::kVariantTrue);

    // The link lists the account's devices at its start; a refresh within
    // ten seconds of a listing answers from it.
    ASSERT_TRUE(logHas("[do_peer_device_update] Found: "));
    const auto listed = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return std::chrono::steady_clock::now() > listed + std::chrono::seconds(11); }));

    // Now the registration service takes longer than the refresh waits (and
    // the program's end waits for the request): the refresh answers with a
    // failure in time for its caller.
    ASSERT_TRUE(cloud->addFaults(R"({"faults": [{"path": "/korv-bridge/subscriber/)" + alice.ecoid +
                                 R"(/device", "delay_ms": 22000, "times": 1}]})"));
    call_in_flight refreshing(
        [&](sdbus::IConnection &own) { MeshkeeperProxy(own).RefreshPeerDevices(hash); });
    ASSERT_TRUE(logHas("handle_refresh_peer_devices. User: " + hash + " waiting."));
    EXPECT_TRUE(othersAnswer());
    EXPECT_FALSE(refreshing.answered()) << "the other calls waited for the refresh";
    EXPECT_EQ(refreshing.error(), mb::errorName(mb::kEFail));
    EXPECT_TRUE(logHas("refresh_peer_devices request failed user: " + hash + " timed out."));

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(exitCodeOf(pid), 0);
}
