// The route watch of the system events, in a network namespace that this
// process makes for itself at start: one network change per change of the
// route to the account service's host, and the watch goes on on the new route.
#include "base/Wait.h"
#include "base/private_network.h"
#include "meshkeeper/log_capture.h"
#include "system_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace {

class counting_target : public system_event_notify
{
public:
    std::int32_t handle_sysevent_workstation_user_logout() override
    {
        ++logouts;
        return 0;
    }
    std::int32_t handle_sysevent_workstation_suspend() override { return 0; }
    std::int32_t handle_sysevent_workstation_resume() override { return 0; }
    void handle_sysevent_network_change() override { ++changes; }

    std::atomic<int> logouts{0};
    std::atomic<int> changes{0};
};

} // namespace

TEST(SystemEvents, OneNetworkChangePerRouteChangeAndTheWatchGoesOn)
{
    log_capture log;
    counting_target target;
    const std::string watching = "Watching the route to 10.9.9.9: local ";
    // Offline at first: nothing is watched or reported until a route appears,
    // and the route that comes is only watched.
    auto provider = meshkeeper_program::create_system_event_provider("10.9.9.9", target);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return log.text().find("No route to 10.9.9.9") != std::string::npos; }));
    ASSERT_EQ(0, ip({"route", "add", "default", "via", "10.1.0.1"}));
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return count_of(log.text(), watching) == std::size_t(1); }));
    EXPECT_NE(log.text().find(watching + "10.1.0.2, gateway 10.1.0.1"), std::string::npos);
    EXPECT_EQ(0, target.changes);

    // The default route moves to another interface: one call, however many
    // route messages the move makes, and the new route is watched again.
    ASSERT_EQ(0, ip({"link", "add", "d1", "type", "veth", "peer", "name", "d1p"}));
    ASSERT_EQ(0, ip({"addr", "add", "10.2.0.2/24", "dev", "d1"}));
    ASSERT_EQ(0, ip({"link", "set", "d1p", "up"}));
    ASSERT_EQ(0, ip({"link", "set", "d1", "up"}));
    ASSERT_EQ(0, ip({"route", "replace", "default", "via", "10.2.0.1"}));
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return count_of(log.text(), watching) == std::size_t(2); }));
    EXPECT_EQ(1, target.changes);
    EXPECT_NE(log.text().find(watching + "10.2.0.2, gateway 10.2.0.1"), std::string::npos);

    // The local address of the route changes.
    ASSERT_EQ(0, ip({"addr", "del", "10.2.0.2/24", "dev", "d1"}));
    ASSERT_EQ(0, ip({"addr", "add", "10.2.0.9/24", "dev", "d1"}));
    ASSERT_EQ(0, ip({"route", "replace", "default", "via", "10.2.0.1"}));
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return count_of(log.text(), watching) == std::size_t(3); }));
    EXPECT_EQ(2, target.changes);
    EXPECT_NE(log.text().find(watching + "10.2.0.9, gateway 10.2.0.1"), std::string::npos);
    EXPECT_EQ(0, target.logouts);

    // The session's end reaches the target once, on the calling thread.
    EXPECT_TRUE(meshkeeper_program::report_session_end());
    EXPECT_EQ(1, target.logouts);
    provider.reset();
    EXPECT_FALSE(meshkeeper_program::report_session_end());
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // No login manager here.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    if (!make_private_network({
            {"link", "set", "lo", "up"},
            {"link", "add", "d0", "type", "veth", "peer", "name", "d0p"},
            {"addr", "add", "10.1.0.2/24", "dev", "d0"},
            {"link", "set", "d0p", "up"},
            {"link", "set", "d0", "up"},
        }))
        return 1;
    return RUN_ALL_TESTS();
}
