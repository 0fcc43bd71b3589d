// The peer manager on this platform's tunnel service library against the real
// burrowd on its scripted DNS-SD world: the desktop's services and name after
// the ready notice, a phone's service seen by browsing clients, and Burrowd
// killed and started again. Without its tunnel engine Burrowd runs no tunnel
// manager, so the tunnel manager's link is played by the double.
#include "base/Wait.h"
#include "burrowd/burrowd_under_test.h"
#include "meshkeeper/configuration_fixture.h"
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager.h"
#include "peer_manager_doubles.h"
#include "test_certificates.h"
#include "tunnel_addresses.h"

#include <zeldnssd/scripted.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>

namespace {

using namespace doubles;
using lines = std::vector<std::string>;
namespace du = zel::devedaz_utility;

const std::string ecoid = "W-0123456789abcdef0123456789abcdef";

p2p_service_info service(const std::string &name, const std::string &protocol, std::uint16_t port)
{
    p2p_service_info info;
    info.name = name;
    info.protocol = protocol;
    info.port = port;
    return info;
}

// Burrowd's host name of a tunnel address: its bytes 1 to 15 in hexadecimal.
std::string host_name(const address &where)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 1; i < 16; ++i) {
        out += digits[where.bytes[i] >> 4];
        out += digits[where.bytes[i] & 15];
    }
    return out;
}

class PeerManagerWithBurrowd : public configuration_test
{
protected:
    void TearDown() override
    {
        manager.reset();
        configuration_test::TearDown();
    }

    void make_manager()
    {
        peer_manager_links links = create_platform_peer_manager_links();
        links.create_rpc_server = [this](peer_manager_rpc_server_notify &) { return rpc; };
        links.create_tunnel_manager_plugin = [this](const std::string &,
                                                    tunnel_manager_plugin_notify &notify) {
            link = std::make_shared<fake_tunnel_manager>(notify);
            return link;
        };
        manager = std::make_unique<peer_manager>(ecoid, std::make_shared<fake_vexid_manager>(),
                                                 nullptr, links);
        ASSERT_TRUE(manager->start());
    }

    // The "kp2p" services Burrowd advertises, sorted: "type subtypes port".
    lines advertised()
    {
        zeldnssd::scripted::ControlClient dnssd(run.control);
        lines out;
        for (const auto &line : dnssd.Send("registrations")) {
            if (line.find("type=_kp2p.") == std::string::npos)
                continue;
            const auto field = [&](const std::string &key) {
                const auto at = line.find(" " + key + "=") + key.size() + 2;
                return line.substr(at, line.find(' ', at) - at);
            };
            out.push_back(field("type") + " " + field("subtypes") + " " + field("port"));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    bool advertised_is(const lines &expected)
    {
        return testsupport::waitUntil([&] { return advertised() == expected; });
    }

    std::size_t count(const std::string &what) { return count_of(log.text(), what); }

    BurrowdUnderTest run;
    std::shared_ptr<recording_rpc_server> rpc = std::make_shared<recording_rpc_server>();
    std::shared_ptr<fake_tunnel_manager> link;
    std::unique_ptr<peer_manager> manager;
};

} // namespace

TEST_F(PeerManagerWithBurrowd, ServicesAndSightingsComeBackWhenBurrowdRestarts)
{
    const auto certificate = test_certificates::make({"Phone", "", ""}, 1);
    const address home = tunnel_addresses::derive(*certificate);
    {
        const peer_device paired("A1", "phone", 3, "Phone", "14.2", address(), "", nullptr,
                                 certificate);
        ASSERT_TRUE(paired.is_valid());
    }
    const std::string phone_service = "add-instance name=phonefiles type=_kp2p._tcp "
                                      "subtypes=_files host=" +
                                      host_name(home) + " port=9000 txt=03763d31";
    const std::string phone_address = "add-address host=" + host_name(home) + " address=192.0.2.9";
    ASSERT_TRUE(run.Start());
    make_manager();

    // Registered before the ready notice: deferred, then made by the initialisation.
    std::uint32_t first = 0, second = 0, media_tcp = 0, media_udp = 0;
    manager->register_p2p_service(service("files", "tcp", 8080), true, false, first);
    manager->register_p2p_service(service("files", "tcp", 8080), true, false, second);
    auto browser = std::make_shared<recording_rpc_client>();
    manager->handle_start_service_browse(browser, "files");
    manager->handle_burrowd_vttun_ready();
    ASSERT_TRUE(advertised_is({"_kp2p._tcp _files 8080"}));
    // The desktop's name reaches Burrowd, which without its per-user contexts
    // refuses it; the push is retried later.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return count("do_update_friendly_name_lan.  Name: Devedaz-cdef\n") >= 1 &&
               count("ZelSetDeviceInfo failed. Error: 0xffff8004\n") >= 1;
    }));

    // Two clients, one service: it stays until both have withdrawn it.
    manager->unregister_p2p_service(first);
    manager->register_p2p_service(service("media", "tcp", 7000), true, false, media_tcp);
    EXPECT_TRUE(advertised_is({"_kp2p._tcp _files 8080", "_kp2p._tcp _media 7000"}));
    manager->unregister_p2p_service(second);
    EXPECT_TRUE(advertised_is({"_kp2p._tcp _media 7000"}));

    // Burrowd keeps one registration per name: the udp one waits for the tcp
    // one's withdrawal, and then goes on by itself.
    manager->register_p2p_service(service("media", "udp", 7001), true, false, media_udp);
    manager->unregister_p2p_service(media_tcp);
    EXPECT_TRUE(advertised_is({"_kp2p._udp _media 7001"}));
    manager->register_p2p_service(service("files", "tcp", 8080), true, false, first);
    manager->unregister_p2p_service(media_udp);
    EXPECT_TRUE(advertised_is({"_kp2p._tcp _files 8080"}));

    // A phone's service at its derived address: seen on the LAN, lost, seen again;
    // a second browsing client is told at once.
    zeldnssd::scripted::ControlClient dnssd(run.control);
    ASSERT_TRUE(dnssd.Ok(phone_address));
    ASSERT_TRUE(dnssd.Ok(phone_service));
    const std::string at = " " + du::ipv6_address_to_string(home) + " ";
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->size() == 1; }));
    EXPECT_EQ(lines{"A1 files" + at + "1"}, browser->take());
    ASSERT_TRUE(dnssd.Ok("remove-instance name=phonefiles type=_kp2p._tcp"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->size() == 1; }));
    EXPECT_EQ(lines{"A1 files" + at + "0"}, browser->take());
    ASSERT_TRUE(dnssd.Ok(phone_service));
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->size() == 1; }));
    browser->take();
    auto late = std::make_shared<recording_rpc_client>();
    manager->handle_start_service_browse(late, "files");
    EXPECT_EQ(lines{"A1 files" + at + "1"}, late->take());

    // Burrowd killed (its tunnel manager goes with it): the LAN sighting is
    // withdrawn and the registration is no longer held.
    run.child->Signal(SIGKILL);
    link->disconnect();
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->size() == 1 && late->size() == 1; }));
    EXPECT_EQ(lines{"A1 files" + at + "0"}, browser->take());
    EXPECT_EQ(lines{"A1 files" + at + "0"}, late->take());
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const auto held = peer_manager_test_access::registrations(*manager);
        return held.size() == 2 && held[1] == "files tcp pending " + std::to_string(first);
    }));

    // Started again, with the phone still there: registered and browsed again
    // without any client asking.
    std::ofstream(run.home + "/dnssd.setup") << phone_address << "\n" << phone_service << "\n";
    ASSERT_TRUE(run.Start());
    manager->handle_burrowd_vttun_ready();
    EXPECT_TRUE(advertised_is({"_kp2p._tcp _files 8080"}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->size() == 1 && late->size() == 1; }));
    EXPECT_EQ(lines{"A1 files" + at + "1"}, browser->take());
    EXPECT_EQ(lines{"A1 files" + at + "1"}, late->take());
}
