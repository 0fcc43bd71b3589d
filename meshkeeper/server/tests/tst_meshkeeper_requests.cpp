// Requests that wait on the tunnel service (absent here) answer their caller
// as before, while every other client's calls are answered meanwhile.
#include "MeshkeeperBus.h"
#include "meshkeeper_log.h"
#include "meshkeeper_process.h"
#include "meshkeeper_proxies.h"
#include "wait_until.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <signal.h>
#include <string>
#include <thread>

namespace mb = meshkeeper_bus;

TEST(MeshkeeperRequests, EnablingALinkWithoutTheTunnelServiceHoldsUpNoOtherCall)
{
    const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    const pid_t pid = startMeshkeeperOn(bus, bus);

    // A hash of no signed-in account: the link cannot be enabled, and the
    // peer manager first waits for the tunnel service to connect.
    std::atomic<bool> answered{false};
    std::string error = "no answer";
    std::thread enabling([&] {
        auto connection = sdbus::createSessionBusConnection();
        auto meshkeeper = sdbus::createProxy(*connection, mb::kServiceName, mb::kMeshkeeperPath);
        try {
            meshkeeper->callMethod("EnableVEXIDPeerToPeerLink")
                .onInterface("com.vantor.Meshkeeper.IMeshkeeper")
                .withTimeout(std::chrono::seconds(120))
                .withArguments(std::string(40, 'a'), int16_t(mb::kVariantTrue));
            error.clear();
        } catch (const sdbus::Error &failure) {
            error = failure.getName();
        }
        answered = true;
    });
    EXPECT_TRUE(logHas("[wait_for_burrowd_connected] - Tunnel Manager not fully established"));

    auto connection = sdbus::createSessionBusConnection();
    MeshkeeperProxy meshkeeper(*connection);
    EXPECT_NO_THROW(meshkeeper.VerifyStatus());
    EXPECT_NO_THROW(meshkeeper.GetWorkstationFriendlyName());
    EXPECT_EQ(meshkeeper.WorkstationEcoID().size(), 34u);
    EXPECT_FALSE(answered) << "the other calls waited for the first";

    enabling.join();
    EXPECT_EQ(error, mb::errorName(mb::kEFail));
    EXPECT_TRUE(logHas("handle_enable_vexid_p2p_link failed."));

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(exitCodeOf(pid), 0);
}
