// Routes and route changes, seen in a network namespace that this process makes
// for itself at start (it vanishes with the process).
#include "base/private_network.h"
#include "devedaz_utility/route_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace du = zel::devedaz_utility;

namespace {

// Gives each listener a record of its own, since the monitor writes new routes into the record it
// was given. Null stays null.
std::unique_ptr<du::route_info> copy_of(const du::route_info *r)
{
    return r ? std::make_unique<du::route_info>(*r) : nullptr;
}

// Shared between the test and the callback, which may run on another thread, so the counters and
// strings are guarded by the mutex. It has to outlive its registration with the monitor.
struct listener_state
{
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    // What the callback returns to the monitor. False ends the listening after that call.
    bool keep = true;
    std::string last_gateway;
    std::string last_local;

    // Waits until at least n calls have been made since construction, not n further ones. The
    // condition is tested before sleeping, so an earlier call is not missed. False means that ten
    // seconds passed without reaching n.
    bool wait_calls(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls >= n; });
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// The context must be the listener_state given when the listener was added. The addresses are
// copied under the lock, so the test can compare them later without touching the monitor's record.
bool on_route_changed(du::route_info *record, void *context)
{
    auto *state = static_cast<listener_state *>(context);
    std::lock_guard<std::mutex> lock(state->mutex);
    ++state->calls;
    state->last_gateway = record->gateway;
    state->last_local = record->local_address;
    state->changed.notify_all();
    return state->keep;
}

} // namespace

TEST(Routes, RouteInfo)
{
    std::unique_ptr<du::route_info> r(du::get_route_info("10.9.9.9"));
    ASSERT_TRUE(r);
    EXPECT_EQ("10.1.0.2", r->local_address);
    EXPECT_EQ("10.1.0.1", r->gateway);
    EXPECT_EQ("10.9.9.9", r->destination);
    EXPECT_TRUE(du::is_route_usable(r.get()));

    std::unique_ptr<du::route_info> on_link(du::get_route_info("10.1.0.7"));
    ASSERT_TRUE(on_link);
    EXPECT_EQ("10.1.0.2", on_link->local_address);
    EXPECT_EQ("10.1.0.1", on_link->gateway); // the interface's default gateway

    // "10.1.0" matters because some classic parsers accept three-part addresses. "::1" is a valid
    // IPv6 address but is refused as a destination here.
    for (const char *bad : {"0.0.0.0", "255.255.255.255", "not an address", "10.1.0", "::1"})
        EXPECT_EQ(nullptr, du::get_route_info(bad)) << bad;

    // By host name: the record names the address, and loopback has no gateway.
    std::unique_ptr<du::route_info> local(du::get_route_info_for_host("localhost"));
    ASSERT_TRUE(local);
    EXPECT_EQ("127.0.0.1", local->destination);
    EXPECT_EQ("0.0.0.0", local->gateway);
    EXPECT_FALSE(du::is_route_usable(local.get()));
}

TEST(Routes, Usability)
{
    const struct
    {
        const char *local;
        const char *gateway;
        bool usable;
    } cases[] = {{"10.0.0.2", "10.0.0.1", true}, {"", "10.0.0.1", false},
                 {"10.0.0.2", "", false},        {"0.0.0.0", "10.0.0.1", false},
                 {"10.0.0.2", "0.0.0.0", false}, {"10.0.0.2", "garbage", false},
                 {"fd00::2", "fd00::1", true}};
    for (const auto &c : cases) {
        du::route_info r{c.local, c.gateway, "10.9.9.9"};
        EXPECT_EQ(c.usable, du::is_route_usable(&r)) << c.local << " " << c.gateway;
    }
    EXPECT_FALSE(du::is_route_usable(nullptr));

    // a and b are different objects with the same contents, so equality goes by value. The strings
    // need not be addresses. Null equals only null.
    du::route_info a{"1", "2", "3"}, b{"1", "2", "3"}, c{"1", "x", "3"};
    EXPECT_TRUE(du::route_info_equal(&a, &a));
    EXPECT_TRUE(du::route_info_equal(&a, &b));
    EXPECT_FALSE(du::route_info_equal(&a, &c));
    EXPECT_FALSE(du::route_info_equal(&a, nullptr));
    EXPECT_TRUE(du::route_info_equal(nullptr, nullptr));
}

// One long scenario whose steps build on each other: the call counts and the current default route
// carry over from block to block.
TEST(RouteMonitor, ListenersSeeRouteChanges)
{
    du::route_info never_added{"", "", "10.9.9.9"};
    EXPECT_FALSE(du::route_monitor_remove_listener(&never_added)); // no monitor yet

    std::unique_ptr<du::route_info> current(du::get_route_info("10.9.9.9"));
    ASSERT_TRUE(current);

    // Already current when added: no call.
    auto record_a = copy_of(current.get());
    listener_state a;
    // The record and the state are passed as pointers and used later, so both must stay alive
    // until the listener is removed.
    ASSERT_TRUE(du::route_monitor_add_listener(record_a.get(), on_route_changed, &a));
    auto record_b = copy_of(current.get());
    listener_state b;
    b.keep = false; // one-shot
    ASSERT_TRUE(du::route_monitor_add_listener(record_b.get(), on_route_changed, &b));
    // A stale record is called at once, in a scan that also compares a and b.
    du::route_info stale{"", "stale", "10.9.9.9"};
    listener_state probe;
    probe.keep = false;
    ASSERT_TRUE(du::route_monitor_add_listener(&stale, on_route_changed, &probe));
    ASSERT_TRUE(probe.wait_calls(1));
    EXPECT_EQ("10.1.0.1", probe.last_gateway);
    // Checking for zero calls straight after adding would prove little. Waiting for the probe
    // first shows that a scan has taken place and left these two alone.
    EXPECT_EQ(0, a.count());
    EXPECT_EQ(0, b.count());

    // The default route moves to another interface.
    ASSERT_EQ(0, ip({"link", "add", "d1", "type", "veth", "peer", "name", "d1p"}));
    ASSERT_EQ(0, ip({"addr", "add", "10.2.0.2/24", "dev", "d1"}));
    // Both ends of a veth pair have to be up before the link carries traffic.
    ASSERT_EQ(0, ip({"link", "set", "d1p", "up"}));
    ASSERT_EQ(0, ip({"link", "set", "d1", "up"}));
    ASSERT_EQ(0, ip({"route", "replace", "default", "via", "10.2.0.1"}));
    ASSERT_TRUE(a.wait_calls(1));
    ASSERT_TRUE(b.wait_calls(1));
    EXPECT_EQ("10.2.0.1", a.last_gateway);
    EXPECT_EQ("10.2.0.2", a.last_local);
    EXPECT_EQ("10.2.0.1", record_a->gateway);
    EXPECT_EQ("10.2.0.2", record_a->local_address);

    // And back: the kept listener is called again, the one-shot one is gone.
    ASSERT_EQ(0, ip({"route", "replace", "default", "via", "10.1.0.1"}));
    ASSERT_TRUE(a.wait_calls(2));
    EXPECT_EQ("10.1.0.1", a.last_gateway);
    EXPECT_TRUE(du::route_monitor_remove_listener(record_a.get())); // waits for the scan
    EXPECT_EQ(1, b.count());
    EXPECT_EQ(1, probe.count());

    // A removed listener is not called any more.
    ASSERT_EQ(0, ip({"route", "replace", "default", "via", "10.2.0.1"}));
    listener_state late;
    late.keep = false;
    du::route_info late_stale{"", "stale", "10.9.9.9"};
    ASSERT_TRUE(du::route_monitor_add_listener(&late_stale, on_route_changed, &late));
    ASSERT_TRUE(late.wait_calls(1));
    // Removal is expected to report true even though this listener's callback has already returned
    // false.
    EXPECT_TRUE(du::route_monitor_remove_listener(&late_stale));
    EXPECT_EQ(2, a.count());

    // The interface's address changes: the listener sees the new local address.
    std::unique_ptr<du::route_info> now(du::get_route_info("10.9.9.9"));
    ASSERT_TRUE(now);
    ASSERT_EQ("10.2.0.2", now->local_address);
    listener_state c;
    ASSERT_TRUE(du::route_monitor_add_listener(now.get(), on_route_changed, &c));
    ASSERT_EQ(0, ip({"addr", "del", "10.2.0.2/24", "dev", "d1"})); // takes the route with it
    ASSERT_EQ(0, ip({"addr", "add", "10.2.0.9/24", "dev", "d1"}));
    ASSERT_EQ(0, ip({"route", "replace", "default", "via", "10.2.0.1"}));
    ASSERT_TRUE(c.wait_calls(1));
    EXPECT_EQ("10.2.0.9", c.last_local);
    EXPECT_EQ("10.2.0.1", c.last_gateway);
    EXPECT_TRUE(du::route_monitor_remove_listener(now.get()));
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The network has to exist before any test runs, and a failure ends the process so the tests
    // never change the machine's own routes. The order counts: the kernel refuses the default
    // route unless d0 is up and has an address in the gateway's network. Loopback is needed for
    // the localhost test.
    if (!make_private_network({
            {"link", "set", "lo", "up"},
            {"link", "add", "d0", "type", "veth", "peer", "name", "d0p"},
            {"addr", "add", "10.1.0.2/24", "dev", "d0"},
            {"link", "set", "d0p", "up"},
            {"link", "set", "d0", "up"},
            {"route", "add", "default", "via", "10.1.0.1"},
        }))
        return 1;
    return RUN_ALL_TESTS();
}
