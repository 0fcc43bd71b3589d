// An account sign-in through Meshkeeper's bus objects against the simulated
// cloud: the session, the browser's part at the cloud, the verification that
// yields a principal object, the results of tokens that name no session, and
// the principal's object after its logout.

#include "MeshkeeperBus.h"
#include "account_sign_in.h"
#include "cloud_environment.h"
#include "com.vantor.VEXIDManager_proxy.h"
#include "com.vantor.VEXIDPrincipal_proxy.h"
#include "meshkeeper_process.h"
#include "wait_until.h"

#include <sdbus-c++/sdbus-c++.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mb = meshkeeper_bus;
using namespace com::vantor::Meshkeeper;
using cloudsim_test::alice;

namespace {

class Accounts
    : public sdbus::ProxyInterfaces<IVEXIDManager_proxy, IVEXIDManager2_proxy, IVEXIDManager3_proxy>
{
public:
    explicit Accounts(sdbus::IConnection &connection)
        : ProxyInterfaces(connection, mb::kServiceName, mb::kVexidManagerPath)
    {
        registerProxy();
    }
    ~Accounts() { unregisterProxy(); }
};

class Principal : public sdbus::ProxyInterfaces<IVEXIDPrincipal_proxy>
{
public:
    Principal(sdbus::IConnection &connection, const std::string &path)
        : ProxyInterfaces(connection, mb::kServiceName, path)
    {
        registerProxy();
    }
    ~Principal() { unregisterProxy(); }
};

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
    EXPECT_TRUE(wait_until([&] { return principal.IsLoggedIn() == mb::kVariantFalse; }));
    EXPECT_TRUE(accounts_->VEXIDPrincipals().empty());
    EXPECT_NE(errorOf([&] { accounts_->GetPrincipal(hash); }), "");
}
