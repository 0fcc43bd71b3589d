// The real Meshkeeper and the session's events: suspend and resume announced
// by the login manager on the system bus (here a private bus stands in for
// it), and the session's end, by SIGTERM or by the loss of the session bus,
// which runs the log-off handler before the program leaves.
#include "MeshkeeperBus.h"
#include "meshkeeper_log.h"
#include "meshkeeper_process.h"
#include "session_bus_daemon.h"
#include "wait_until.h"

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

// The login manager's object on the bus standing in for the system bus.
class LoginManager
{
public:
    explicit LoginManager(sdbus::IConnection &connection)
    {
        connection.requestName("org.freedesktop.login1");
        object_ = sdbus::createObject(connection, "/org/freedesktop/login1");
        object_->registerSignal("PrepareForSleep")
            .onInterface("org.freedesktop.login1.Manager")
            .withParameters<bool>();
        object_->finishRegistration();
    }
    void prepareForSleep(bool sleeping)
    {
        object_->emitSignal("PrepareForSleep")
            .onInterface("org.freedesktop.login1.Manager")
            .withArguments(sleeping);
    }

private:
    std::unique_ptr<sdbus::IObject> object_;
};

} // namespace

TEST(MeshkeeperSession, SuspendResumeAndSigtermReachTheCore)
{
    const std::string bus = env("DBUS_SESSION_BUS_ADDRESS");
    auto connection = sdbus::createSessionBusConnection();
    LoginManager login(*connection);
    const pid_t pid = startMeshkeeperOn(bus, bus);

    login.prepareForSleep(true);
    EXPECT_TRUE(logHas("handle_sysevent_workstation_suspend completed"));
    login.prepareForSleep(false);
    EXPECT_TRUE(logHas("handle_sysevent_workstation_resume completed"));

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(exitCodeOf(pid), 0);
    const std::string log = meshkeeper_log();
    const auto logout = log.find("handle_sysevent_workstation_user_logout completed");
    ASSERT_NE(logout, std::string::npos) << log;
    EXPECT_LT(logout, log.find("Meshkeeper stopping"));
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
        EXPECT_TRUE(wait_until([&] {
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
