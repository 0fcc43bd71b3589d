// The search for a phone's tunnel endpoint in a network namespace of the test's
// own: TCP probes to port 80 of the phone's candidate addresses on loopback, the
// simulated phone listening on one, the schedule driven on the test's clock, a
// connect that nobody answers, and the search stopped by a connected tunnel or
// by removing the phone.
#include "base/Wait.h"
#include "base/private_network.h"
#include "manual_clock.h"
#include "meshkeeper/configuration_fixture.h"
#include "peer_manager/endpoint_discovery.h"
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager.h"
#include "peer_manager_doubles.h"
#include "phonesim_process.h"
#include "test_certificates.h"
#include "tunnel_addresses.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <numeric>

namespace {

using namespace doubles;
using lines = std::vector<std::string>;
namespace du = zel::devedaz_utility;

const std::string ecoid = "W-0123456789abcdef0123456789abcdef";

std::string text(const address &where)
{
    return du::ipv6_address_to_string(where);
}

// True once something accepts TCP connections at [where]:80.
bool accepts(const address &where)
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(80);
    std::memcpy(&to.sin6_addr, where.bytes, 16);
    const bool connected = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    close(fd);
    return connected;
}

TEST(ProbeSchedule, DelaysGrowEveryThirdAttemptUpToTwelveMinutes)
{
    struct row
    {
        std::uint32_t attempt;
        bool connected;
        std::uint32_t delay;
    };
    const std::vector<row> table = {
        {1, false, 15},    {2, false, 15},   {3, false, 30},   {5, false, 30},
        {6, false, 45},    {1, true, 25},    {3, true, 40},    {140, false, 705},
        {141, false, 720}, {140, true, 715}, {141, true, 720}, {4000000000u, false, 720},
    };
    for (const auto &expected : table)
        EXPECT_EQ(expected.delay,
                  discovery_session::next_delay(expected.attempt, expected.connected))
            << expected.attempt << (expected.connected ? " connected" : "");
}

class EndpointDiscovery : public configuration_test
{
protected:
    void SetUp() override
    {
        configuration_test::SetUp();
        for (const auto &where : {listening, refusing})
            ASSERT_EQ(0, ip({"-6", "addr", "replace", text(where) + "/128", "dev", "lo", "nodad"}));
    }
    void TearDown() override
    {
        manager.reset();
        phone.stop();
        configuration_test::TearDown();
    }

    void make_manager()
    {
        peer_manager_links links;
        links.vttun = vttun;
        links.create_rpc_server = [this](peer_manager_rpc_server_notify &) { return rpc; };
        manager = std::make_unique<peer_manager>(ecoid, std::make_shared<fake_vexid_manager>(),
                                                 nullptr, links);
        ASSERT_TRUE(manager->start());
    }

    // The phone seen at both addresses before it is paired, then paired by hand:
    // the search starts with the pairing.
    void pair_phone_seen_twice()
    {
        p2p_service_info files;
        files.name = "files";
        files.protocol = "tcp";
        files.port = 8080;
        manager->on_service_available(listening, files, discovered_p2p_service::lan);
        manager->on_service_available(refusing, files, discovered_p2p_service::wan);
        ASSERT_EQ(0, manager->handle_add_manual_pairing_request(pin, "phone", certificate));
    }

    // The attempts each probed address has logged: their "Next attempt secs".
    std::map<std::string, std::vector<int>> attempts()
    {
        std::map<std::string, std::vector<int>> out;
        const std::string channel = "discovery_session::" + pin + "::";
        const std::string marker = " Next attempt secs: ";
        for (const auto &line : log.lines()) {
            const auto at = line.find(channel);
            const auto delay = line.find(marker);
            if (at == std::string::npos || delay == std::string::npos)
                continue;
            const auto start = at + channel.size();
            const auto end = line.find(": discovery_session Attempt", start);
            if (end != std::string::npos)
                out[line.substr(start, end - start)].push_back(
                    std::stoi(line.substr(delay + marker.size())));
        }
        return out;
    }

    const std::string pin = "D1";
    const std::shared_ptr<zel::certificate::X509Certificate> certificate =
        test_certificates::make({"Phone", "", ""}, 7);
    const address listening = tunnel_addresses::derive(*certificate, {3, 3, 3, 3, 3});
    const address refusing = tunnel_addresses::derive(*certificate, {4, 4, 4, 4, 4});
    std::shared_ptr<fake_vttun> vttun = std::make_shared<fake_vttun>();
    std::shared_ptr<recording_rpc_server> rpc = std::make_shared<recording_rpc_server>();
    std::unique_ptr<peer_manager> manager;
    phonesim_process phone;
};

TEST_F(EndpointDiscovery, BothCandidatesProbedOnTheScheduleUntilTheTunnelConnects)
{
    scoped_manual_clock clock;
    ASSERT_TRUE(
        phone.start({"--quiet", "--address", text(listening), "--port", "0", "--http-port", "80"}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return accepts(listening); }));
    make_manager();
    pair_phone_seen_twice();

    const address lower = std::min(listening, refusing);
    std::shared_ptr<peer_device> device;
    ASSERT_EQ(0, manager->handle_peer_device_request_by_pin(pin, device));
    EXPECT_EQ(text(lower), text(device->get_ipv6_address()));
    EXPECT_EQ(1u, count_of(log.text(), "setup_new_device - Default endpoint:  " + text(lower)));
    EXPECT_EQ(2, peer_manager_test_access::discovery_endpoints(*manager, pin));

    // Each probe's attempts come when the clock reaches them, never before: the
    // clock jumps to the next attempt due, and the attempts seen must match.
    const std::vector<int> refused = {15, 15, 30, 30, 30, 45, 45, 45};
    const std::vector<int> answered = {25, 25, 40, 40, 40, 55, 55};
    const int horizon = 170; // the sixth attempt of the answered probe
    const auto due = [](const std::vector<int> &delays, int elapsed) {
        std::size_t count = 1;
        for (int sum = 0; count <= delays.size() && (sum += delays[count - 1]) <= elapsed;)
            ++count;
        return count;
    };
    const auto seen_as_due = [&](int elapsed) {
        return testsupport::waitUntil([&] {
            auto seen = attempts();
            return seen[text(refusing)].size() == due(refused, elapsed) &&
                   seen[text(listening)].size() == due(answered, elapsed);
        });
    };
    std::vector<int> moments;
    for (const auto *delays : {&refused, &answered})
        for (int sum = 0, i = 0; (sum += (*delays)[static_cast<std::size_t>(i)]) <= horizon; ++i)
            moments.push_back(sum);
    std::sort(moments.begin(), moments.end());
    moments.erase(std::unique(moments.begin(), moments.end()), moments.end());
    ASSERT_TRUE(seen_as_due(0));
    int elapsed = 0;
    for (const int moment : moments) {
        clock->advance(std::chrono::seconds(moment - elapsed));
        elapsed = moment;
        ASSERT_TRUE(seen_as_due(elapsed)) << "at " << elapsed << " s";
    }
    auto seen = attempts();
    EXPECT_EQ(std::vector<int>(refused.begin(), refused.begin() + 7), seen[text(refusing)]);
    EXPECT_EQ(std::vector<int>(answered.begin(), answered.begin() + 6), seen[text(listening)]);

    // The tunnel reports the phone connected at the other address: the search
    // stops and the address moves.
    vttun->initialize(1, nullptr);
    vttun->set_transport(listening, 0x100 | 2);
    manager->on_peer_transport_changed(listening);
    EXPECT_EQ(-1, peer_manager_test_access::discovery_endpoints(*manager, pin));
    EXPECT_EQ(1u, count_of(log.text(), "Stopping endpoint discovery session"));
    EXPECT_EQ(text(listening), text(device->get_ipv6_address()));
}

TEST_F(EndpointDiscovery, RemovingThePhoneStopsItsSearch)
{
    make_manager();
    pair_phone_seen_twice();
    ASSERT_EQ(2, peer_manager_test_access::discovery_endpoints(*manager, pin));
    EXPECT_EQ(0, manager->handle_remove_manual_pairing_request(pin));
    EXPECT_FALSE(peer_manager_test_access::has_discovery_info(*manager, pin));
    EXPECT_EQ(1u, count_of(log.text(), "remove_peer_device - Stopping endpoint discovery session"));
    std::shared_ptr<peer_device> device;
    EXPECT_NE(0, manager->handle_peer_device_request_by_pin(pin, device));
}

// A connect that nobody answers ends at its time-out on the test's clock, and
// stopping the search does not wait for a probe in flight.
TEST_F(EndpointDiscovery, UnansweredConnectTimesOutAndStopDoesNotWait)
{
    // Sent out of one end of a link whose other end takes nothing addressed to
    // that hardware address: nothing ever answers.
    ASSERT_EQ(0, ip({"link", "add", "void0", "type", "veth", "peer", "name", "void1"}));
    ASSERT_EQ(0, ip({"link", "set", "void0", "up"}));
    ASSERT_EQ(0, ip({"link", "set", "void1", "up"}));
    ASSERT_EQ(0, ip({"-6", "route", "add", "fd77::/16", "dev", "void0"}));
    ASSERT_EQ(0, ip({"-6", "neigh", "add", "fd77::7", "lladdr", "02:00:00:00:00:07", "dev", "void0",
                     "nud", "permanent"}));
    const address unanswered = du::ipv6_address_from_string("fd77::7");

    scoped_manual_clock clock;
    tunnel_endpoint_discovery discovery(pin);
    address scoped = unanswered;
    scoped.scope_id = 1;
    discovery.add_endpoint(unanswered);
    EXPECT_TRUE(discovery.has_endpoint(unanswered));
    EXPECT_FALSE(discovery.has_endpoint(scoped));
    const auto connecting = [&](std::size_t times) {
        return testsupport::waitUntil(
            [&] { return count_of(log.text(), "discovery_session-start_connect") == times; });
    };
    ASSERT_TRUE(connecting(1));
    clock->advance(discovery_session::connect_timeout);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !attempts()[text(unanswered)].empty(); }));
    EXPECT_EQ(std::vector<int>{15}, attempts()[text(unanswered)]);
    EXPECT_EQ(1u, count_of(log.text(), "handle_connect. Error:110 "));

    // The next probe starts and hangs; stopping ends it at once.
    clock->advance(std::chrono::seconds(15));
    ASSERT_TRUE(connecting(2));
    const auto started = std::chrono::steady_clock::now();
    discovery.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    discovery.stop();
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!make_private_network({{"link", "set", "lo", "up"}}))
        return 1;
    return RUN_ALL_TESTS();
}
