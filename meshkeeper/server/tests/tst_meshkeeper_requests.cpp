// Requests that wait on the tunnel service (absent here) answer their caller
// within the time a client waits for an answer (25 s), while every other
// client's calls are answered meanwhile.
#include "MeshkeeperBus.h"
#include "base/Wait.h"
#include "meshkeeper/meshkeeper_log.h"
#include "meshkeeper_process.h"
#include "meshkeeper_proxies.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

namespace mb = meshkeeper_bus;

namespace {

// A call in flight on a connection of its own, waiting for its answer as long
// as a client does; error is empty once it succeeded.
struct SlowCall
{
    std::atomic<bool> answered{false};
    std::string error = "no answer";
    std::thread thread;

    template <typename... Arguments>
    SlowCall(const char *method, const Arguments &...arguments)
        : thread([this, method, arguments...] {
              auto connection = sdbus::createSessionBusConnection();
              auto meshkeeper =
                  sdbus::createProxy(*connection, mb::kServiceName, mb::kMeshkeeperPath);
              try {
                  meshkeeper->callMethod(method)
                      .onInterface("com.vantor.Meshkeeper.IMeshkeeper")
                      .withTimeout(std::chrono::seconds(25))
                      .withArguments(arguments...);
                  error.clear();
              } catch (const sdbus::Error &failure) {
                  error = failure.getName();
              }
              answered = true;
          })
    {
    }
    ~SlowCall()
    {
        if (thread.joinable())
            thread.join();
    }
};

} // namespace

TEST(MeshkeeperRequests, RequestsWaitingForTheTunnelServiceHoldUpNoOtherCall)
{
    const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    const pid_t pid = startMeshkeeperOn(bus, bus);

    // A hash of no signed-in account: the link cannot be enabled, and the
    // peer manager first waits for the tunnel service to connect; a device
    // looked up by address waits for it too, and none matches. Both waits
    // end in time for an answer.
    SlowCall enabling("EnableVEXIDPeerToPeerLink", std::string(40, 'a'), int16_t(mb::kVariantTrue));
    EXPECT_TRUE(logHas("[wait_for_burrowd_connected] - Tunnel Manager not fully established"));
    SlowCall lookingUp("GetPeerDeviceByIpV6", std::vector<uint8_t>(16, 0xfd));

    auto connection = sdbus::createSessionBusConnection();
    MeshkeeperProxy meshkeeper(*connection);
    EXPECT_NO_THROW(meshkeeper.VerifyStatus());
    EXPECT_NO_THROW(meshkeeper.GetWorkstationFriendlyName());
    EXPECT_EQ(meshkeeper.WorkstationEcoID().size(), 34u);
    EXPECT_FALSE(enabling.answered) << "the other calls waited for the first";
    EXPECT_FALSE(lookingUp.answered) << "the other calls waited for the look-up";

    enabling.thread.join();
    EXPECT_EQ(enabling.error, mb::errorName(mb::kEFail));
    EXPECT_TRUE(logHas("handle_enable_vexid_p2p_link failed."));
    lookingUp.thread.join();
    EXPECT_EQ(lookingUp.error, mb::errorName(mb::kEFail));
    EXPECT_TRUE(logHas("handle_peer_device_request_by_ipv6 failed."));

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(exitCodeOf(pid), 0);
}
