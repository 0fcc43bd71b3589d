// The session's end on the real Meshkeeper with a signed-in account whose
// link has a service on the WAN: SIGTERM runs the log-off handler, which
// withdraws the service at the simulated registration service before the
// program leaves.
#include "MeshkeeperBus.h"
#include "account_sign_in.h"
#include "cloud_environment.h"
#include "cloud_requests.h"
#include "com.vantor.Meshkeeper_proxy.h"
#include "com.vantor.VEXIDManager_proxy.h"
#include "com.vantor.VEXIDPrincipal_proxy.h"
#include "meshkeeper_log.h"
#include "meshkeeper_process.h"
#include "meshkeeper_proxies.h"
#include "test_host_process.h"

#include <sdbus-c++/sdbus-c++.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mb = meshkeeper_bus;
using namespace com::vantor::Meshkeeper;
using cloudsim_test::alice;

namespace {

class meshkeeper_logoff_test : public cloud_account_test
{
};

} // namespace

TEST_F(meshkeeper_logoff_test, SigtermWithdrawsTheWanServicesBeforeTheProgramLeaves)
{
    ASSERT_NE(cloud, nullptr);
    use_cloud(*cloud);
    // The tunnel service's manager gives the desktop its address and certificate.
    tunnelmgr_test::test_host host(tunnelmgr_test::make_folder("run"),
                                   tunnelmgr_test::make_folder("programdata"), "fd12:3456:789a::3");
    ASSERT_TRUE(host.start());
    ::setenv("VANTOR_RUNDIR", host.run_folder().c_str(), 1);
    const std::string bus = env("DBUS_SESSION_BUS_ADDRESS");
    const pid_t pid = startMeshkeeperOn(bus, "unix:path=/nonexistent");
    auto connection = sdbus::createSessionBusConnection();
    Accounts accounts(*connection);
    MeshkeeperProxy meshkeeper(*connection);

    const auto session = accounts.CreateOAuthVEXIDLoginSession("", "en-US");
    const auto &[returnUrl, loginUrl, header, postData, appid, token] = session;
    (void)appid;
    const std::string landing =
        cloud->signInAsBrowser(loginUrl, header, postData, alice.email, alice.password);
    ASSERT_EQ(landing.rfind(returnUrl + "?", 0), 0u) << landing;
    const auto [loginError, path] = accounts.VerifyVEXIDLoginSessionResponseEx(token, landing);
    ASSERT_EQ(loginError, 0u);
    const std::string hash = Principal(*connection, path).EcoIDHash();
    ASSERT_EQ(hash.size(), 40u);

    meshkeeper.EnableVEXIDPeerToPeerLink(hash, mb::kVariantTrue);
    meshkeeper.RegisterP2PService("wanservice", "tcp", 4711, {}, 2, "win32_mutex::logoff-test");
    ASSERT_TRUE(logHas("Register wan p2p service.  Service: wanservice"));
    cloud->state(true);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(exitCodeOf(pid), 0);
    int withdrawn = 0;
    for (const auto &r : recorded_requests(*cloud, "bridge"))
        if (r.method == "DELETE" && r.status < 300 &&
            r.target.rfind("/korv-bridge/device/", 0) == 0 &&
            r.target.find("/p2pservice") != std::string::npos)
            ++withdrawn;
    EXPECT_EQ(withdrawn, 1);
    const std::string log = meshkeeper_log();
    EXPECT_LT(log.find("handle_sysevent_workstation_user_logout completed"),
              log.find("Meshkeeper stopping"));
}
