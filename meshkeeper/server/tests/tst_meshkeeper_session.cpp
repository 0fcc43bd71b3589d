// The real Meshkeeper and the session's events: suspend and resume announced
// by the login manager on the system bus (here a private bus stands in for
// it) with its delay lock, and the session's end, by the login manager, by
// SIGTERM or by the loss of the session bus, which runs the log-off handler
// before the program leaves.
#include "MeshkeeperBus.h"
#include "base/Wait.h"
#include "base/session_bus_daemon.h"
#include "login_manager.h"
#include "meshkeeper/meshkeeper_log.h"
#include "meshkeeper_process.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace mb = meshkeeper_bus;

namespace {

std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

} // namespace

TEST(MeshkeeperSession, SuspendResumeAndSigtermReachTheCore)
{
    const std::string bus = env("DBUS_SESSION_BUS_ADDRESS");
    auto connection = sdbus::createSessionBusConnection();
    StandInLoginManager login(*connection);
    ::setenv("XDG_SESSION_ID", "c7", 1);
    const pid_t pid = startMeshkeeperOn(bus, bus);

    // A delay lock is held from the start, released by the suspend's end and
    // taken again on resume; none is left open in the program at its end.
    ASSERT_TRUE(login.lockTaken(0));
    EXPECT_EQ(
        login.locks()[0].arguments,
        (std::vector<std::string>{"sleep", "Meshkeeper", "Withdrawing the WAN services", "delay"}));
    EXPECT_FALSE(login.released(0));
    login.prepareForSleep(true);
    EXPECT_TRUE(login.waitReleased(0));
    EXPECT_TRUE(logHas("handle_sysevent_workstation_suspend completed"));
    login.prepareForSleep(false);
    EXPECT_TRUE(logHas("handle_sysevent_workstation_resume completed"));
    ASSERT_TRUE(login.lockTaken(1));
    EXPECT_FALSE(login.released(1));
    // Another session's end is not this one's.
    login.sessionRemoved("c8");

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(exitCodeOf(pid), 0);
    EXPECT_TRUE(login.released(1));
    const std::string log = meshkeeper_log();
    const auto logout = log.find("handle_sysevent_workstation_user_logout completed");
    ASSERT_NE(logout, std::string::npos) << log;
    EXPECT_LT(logout, log.find("Meshkeeper stopping"));
    EXPECT_EQ(log.find("The login session c8 ended"), std::string::npos);
}

TEST(MeshkeeperSession, TheLoginManagerEndsTheUsersDisplaySession)
{
    // Without a session in the environment, the user's display session is
    // Meshkeeper's; its end runs the log-off handler once, SIGTERM after it
    // no more.
    const std::string bus = env("DBUS_SESSION_BUS_ADDRESS");
    auto connection = sdbus::createSessionBusConnection();
    StandInLoginManager login(*connection, "c3");
    ::unsetenv("XDG_SESSION_ID");
    const std::size_t before = meshkeeper_log().size();
    const pid_t pid = startMeshkeeperOn(bus, bus);
    ASSERT_TRUE(login.lockTaken(0));
    login.sessionRemoved("c3");
    EXPECT_TRUE(logHas("The login session c3 ended"));
    EXPECT_TRUE(logHas("handle_sysevent_workstation_user_logout completed"));

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(exitCodeOf(pid), 0);
    const std::string log = meshkeeper_log().substr(before);
    const std::string done = "handle_sysevent_workstation_user_logout completed";
    const auto first = log.find(done);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(done, first + 1), std::string::npos) << log;
}

TEST(MeshkeeperSession, TheLossOfTheSessionBusEndsTheSession)
{
    // A session bus of this test's own, which starts the USB device manager as
    // the session's does and stands in for the system bus too, ended under the
    // running program: each of its bus connections loses its loop at once.
    pid_t daemon = -1;
    const std::string address = startSessionBusDaemon(daemon);
    ASSERT_FALSE(address.empty());

    const std::size_t before = meshkeeper_log().size();
    const pid_t pid = startMeshkeeperOn(address, address);
    {
        // The USB device listener's connection is up once the device manager runs.
        auto connection = sdbus::createSessionBusConnectionWithAddress(address);
        auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        EXPECT_TRUE(testsupport::waitUntil([&] {
            bool owned = false;
            bus->callMethod("NameHasOwner")
                .onInterface("org.freedesktop.DBus")
                .withArguments(std::string("org.vantor.VantorDeviceManager"))
                .storeResultsTo(owned);
            return owned;
        }));
    }
    endSessionBusDaemon(daemon);
    EXPECT_EQ(exitCodeOf(pid), 0);
    const std::string log = meshkeeper_log().substr(before);
    const auto logout = log.find("handle_sysevent_workstation_user_logout completed");
    ASSERT_NE(logout, std::string::npos) << log;
    EXPECT_LT(logout, log.find("Meshkeeper stopping"));
}
