// The session's events on the real Meshkeeper with a signed-in account whose
// link has a service on the WAN: SIGTERM runs the log-off handler, which
// withdraws the service at the simulated registration service before the
// program leaves, and the core ends while the log is still there; a suspend from
// the login manager withdraws it before the delay lock goes (or once the lock's
// time ran out), and resume registers it again.
#include "MeshkeeperBus.h"
#include "base/Wait.h"
#include "com.vantor.Meshkeeper_proxy.h"
#include "com.vantor.VEXIDManager_proxy.h"
#include "com.vantor.VEXIDPrincipal_proxy.h"
#include "login_manager.h"
#include "meshkeeper/account_sign_in.h"
#include "meshkeeper/cloud_environment.h"
#include "meshkeeper/cloud_requests.h"
#include "meshkeeper/meshkeeper_log.h"
#include "meshkeeper_process.h"
#include "meshkeeper_proxies.h"
#include "tunnelmgr/test_host_process.h"

#include <sdbus-c++/sdbus-c++.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mb = meshkeeper_bus;
using namespace com::vantor::Meshkeeper;
using testsupport::alice;

namespace {

// Requests of the registration service to the desktop's WAN services with
// that method that succeeded.
int serviceRequests(const std::string &method)
{
    int count = 0;
    for (const auto &r : recorded_requests(*cloud, "bridge"))
        if (r.method == method && r.status < 300 &&
            r.target.rfind("/korv-bridge/device/", 0) == 0 &&
            r.target.find("/p2pservice") != std::string::npos)
            ++count;
    return count;
}

class meshkeeper_logoff_test : public cloud_account_test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(cloud, nullptr);
        use_cloud(*cloud);
        cloud->clearFaults();
        // The tunnel service's manager gives the desktop its address and certificate.
        ASSERT_TRUE(host.start());
        ::setenv("VANTOR_RUNDIR", host.run_folder().c_str(), 1);
    }
    void TearDown() override { cloud->clearFaults(); }

    // Meshkeeper with the system bus at systemBus, alice signed in through
    // it, her link enabled and a service of a client's on the WAN.
    pid_t startWithAWanService(const std::string &systemBus)
    {
        const pid_t pid = startMeshkeeperOn(bus, systemBus);
        Accounts accounts(*connection);
        MeshkeeperProxy meshkeeper(*connection);
        const auto session = accounts.CreateOAuthVEXIDLoginSession("", "en-US");
        const auto &[returnUrl, loginUrl, header, postData, appid, token] = session;
        (void)appid;
        const std::string landing =
            cloud->signInAsBrowser(loginUrl, header, postData, alice.email, alice.password);
        EXPECT_EQ(landing.rfind(returnUrl + "?", 0), 0u) << landing;
        const auto [loginError, path] = accounts.VerifyVEXIDLoginSessionResponseEx(token, landing);
        EXPECT_EQ(loginError, 0u);
        const std::string hash = Principal(*connection, path).EcoIDHash();
        EXPECT_EQ(hash.size(), 40u);

        meshkeeper.EnableVEXIDPeerToPeerLink(hash, mb::kVariantTrue);
        meshkeeper.RegisterP2PService("wanservice", "tcp", 4711, {}, 2, "win32_mutex::logoff-test");
        EXPECT_TRUE(logHas("Register wan p2p service.  Service: wanservice"));
        return pid;
    }

    tunnelmgr_test::test_host host{tunnelmgr_test::make_folder("run"),
                                   tunnelmgr_test::make_folder("programdata"), "fd12:3456:789a::3"};
    const std::string bus = env("DBUS_SESSION_BUS_ADDRESS");
    std::unique_ptr<sdbus::IConnection> connection = sdbus::createSessionBusConnection();
};

} // namespace

TEST_F(meshkeeper_logoff_test, SigtermWithdrawsTheWanServicesBeforeTheProgramLeaves)
{
    const pid_t pid = startWithAWanService("unix:path=/nonexistent");
    ASSERT_FALSE(HasFailure());
    cloud->state(true);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(exitCodeOf(pid), 0);
    EXPECT_EQ(serviceRequests("DELETE"), 1);
    const std::string log = meshkeeper_log();
    const auto stopping = log.find("Meshkeeper stopping");
    EXPECT_LT(log.find("handle_sysevent_workstation_user_logout completed"), stopping);
    // The core ends while the log still takes its lines, its threads (the SIP
    // stack's among them) with it: none is left to write into a log gone.
    EXPECT_NE(log.find("Destroying sip_manager", stopping), std::string::npos) << log;
}

TEST_F(meshkeeper_logoff_test, SuspendWithdrawsTheWanServicesBeforeTheDelayLockGoes)
{
    // The login manager stands on the session bus, which plays the system bus.
    auto loginConnection = sdbus::createSessionBusConnection();
    StandInLoginManager login(*loginConnection);
    login.delayUsec = 60'000'000;
    const pid_t pid = startWithAWanService(bus);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(login.lockTaken(0));
    // The registration service hears of it (the link sends its records after
    // a pause of its own).
    ASSERT_TRUE(testsupport::waitUntil([] { return serviceRequests("POST") == 1; }));
    cloud->state(true);

    // When the lock goes, the service is withdrawn already.
    login.prepareForSleep(true);
    ASSERT_TRUE(login.waitReleased(0));
    EXPECT_EQ(serviceRequests("DELETE"), 1);

    // Resume registers it again under a new lock, whose time is what the
    // login manager tells now.
    login.delayUsec = 1'000'000;
    login.prepareForSleep(false);
    ASSERT_TRUE(login.lockTaken(1));
    EXPECT_TRUE(testsupport::waitUntil([] { return serviceRequests("POST") == 1; }));
    EXPECT_TRUE(logHas("handle_sysevent_workstation_resume completed"));

    // A withdrawal that hangs keeps the machine awake no longer than the login
    // manager waits: the lock goes while the request is still out.
    cloud->state(true);
    ASSERT_TRUE(cloud->addFaults(
        R"({"faults": [{"prefix": "/korv-bridge/device/", "method": "DELETE", "delay_ms": 4000}]})"));
    login.prepareForSleep(true);
    ASSERT_TRUE(login.waitReleased(1));
    EXPECT_EQ(serviceRequests("DELETE"), 0);
    EXPECT_TRUE(logHas("The WAN services were not withdrawn within 1000 ms of the suspend"));
    EXPECT_TRUE(testsupport::waitUntil([] { return serviceRequests("DELETE") == 1; }));
    EXPECT_TRUE(logHas("handle_sysevent_workstation_suspend completed"));
    cloud->clearFaults();

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(exitCodeOf(pid), 0);
}
