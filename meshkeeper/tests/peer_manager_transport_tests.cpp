// The tunnel service's transport notices as the peer manager takes them: frames
// from a scripted Burrowd through the real client library, one table of cases,
// each on a phone of its own.
#include "base/Wait.h"
#include "burrowd/scripted_peer.h"
#include "meshkeeper/configuration_fixture.h"
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager.h"
#include "peer_manager_doubles.h"
#include "test_certificates.h"
#include "tunnel_addresses.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace doubles;
using lines = std::vector<std::string>;
namespace du = zel::devedaz_utility;

// Identity the manager is constructed with. It stays the same throughout because the cases differ
// in their phones and notices, not in the host.
const std::string ecoid = "W-0123456789abcdef0123456789abcdef";

std::string text(const address &where)
{
    return du::ipv6_address_to_string(where);
}

// One service description is reused for every sighting, so what differs between sightings is the
// address and the flag passed beside it.
p2p_service_info files()
{
    p2p_service_info info;
    info.name = "files";
    info.protocol = "tcp";
    info.port = 8080;
    return info;
}

// One phone of a case: its certificate and three addresses that it derives.
struct phone
{
    // The initialisers depend on one another: the certificate's subject uses pin, and the three
    // addresses are derived from the certificate. Members are initialised in declaration order, so
    // pin, certificate and the addresses must stay declared in that sequence. Serial 2, for
    // example, gives pin "C2".
    explicit phone(long serial)
        : pin("C" + std::to_string(serial)),
          certificate(test_certificates::make({"Phone " + pin, "", ""}, serial)),
          a(tunnel_addresses::derive(*certificate, {1, 1, 1, 1, 1})),
          b(tunnel_addresses::derive(*certificate, {2, 2, 2, 2, 2})),
          c(tunnel_addresses::derive(*certificate, {3, 3, 3, 3, 3}))
    {
    }
    std::string pin;
    std::shared_ptr<zel::certificate::X509Certificate> certificate;
    address a, b, c;
};

// A notice: the phone's tunnel at an address, of a transport kind (0 none, 2 USB,
// 3 Wi-Fi) and over the WAN or not.
struct notice
{
    address where;
    std::uint32_t kind;
    std::uint8_t wan;
};

// Pairs the phones, brings the real tunnel client up against the scripted peer, then pushes frames
// through it. Results are read back from four places: the device object, the rpc recorder, the
// browser recorder and the log.
class TransportNotices : public configuration_test
{
protected:
    // The manager goes first, while the scripted peer, both recorders and the base fixture's
    // configuration still exist, since its links refer back to this fixture.
    void TearDown() override
    {
        manager.reset();
        configuration_test::TearDown();
    }

    // Pairs all phones before the manager starts. The peer_device objects are temporaries and are
    // not handed to the manager; it later finds the phones by pin. They are created with an empty
    // address, so a first sighting decides where a phone is.
    void start(const std::vector<phone> &phones)
    {
        for (const auto &paired : phones)
            ASSERT_TRUE(peer_device(paired.pin, "phone", 3, "P", "17", address(), "", nullptr,
                                    paired.certificate)
                            .is_valid());
        peer_manager_links links;
        links.vttun = create_vttun_api();
        links.create_rpc_server = [this](peer_manager_rpc_server_notify &) { return rpc; };
        manager = std::make_unique<peer_manager>(ecoid, std::make_shared<fake_vexid_manager>(),
                                                 nullptr, links);
        ASSERT_TRUE(manager->start());
        manager->handle_start_service_browse(browser, "files");
        // Accept runs on a second thread because the ready call below is what sends the client to
        // the scripted peer, and both ends have to be active for the greeting to go through.
        auto accepted = std::async(std::launch::async, [&] {
            return burrowd.Accept(vttun_test::ScriptedPeer::Greeting());
        });
        manager->handle_burrowd_vttun_ready();
        ASSERT_TRUE(accepted.get());
        // Having sent the greeting does not mean the client has processed it, so wait for its
        // initialised state before a test sends notices.
        ASSERT_TRUE(testsupport::waitUntil([&] { return links.vttun->is_initialized(); }));
    }

    // Sends the notices and waits until the peer manager has taken each in.
    void send(const std::vector<notice> &notices)
    {
        // A notice counts as taken in once its " Flag: " line is logged, and this includes notices
        // that are then ignored or match no phone. The comparison is exact: two notices sent with
        // 5 such lines present wait for 7. Clear the log before calling send, not while it is
        // waiting.
        const auto taken = [&] { return count_of(log.text(), " Flag: "); };
        const std::size_t before = taken();
        for (const auto &next : notices) {
            ZelAddress where{};
            std::memcpy(where.address, next.where.bytes, 16);
            burrowd.Send(vttun_test::TransportFrame(where, next.kind, next.wan));
        }
        ASSERT_TRUE(testsupport::waitUntil([&] { return taken() == before + notices.size(); }));
    }

    std::shared_ptr<peer_device> device(const phone &which)
    {
        std::shared_ptr<peer_device> found;
        manager->handle_peer_device_request_by_pin(which.pin, found);
        return found;
    }

    // The number shown is the device's own transport value, not the kind in the notice. Kind 3
    // without WAN reads "connected 2 lan", kind 2 reads "connected 1", the WAN notice reads
    // "connected 3" and kind 0 reads "disconnected 0". The phone must have been passed to start.
    std::string transport(const phone &which)
    {
        const auto state = device(which)->get_transport_state();
        return std::string(state.connected ? "connected " : "disconnected ") +
               std::to_string(state.transport) + (state.lan ? " lan" : "");
    }

    vttun_test::ScriptedPeer burrowd;
    std::shared_ptr<recording_rpc_server> rpc = std::make_shared<recording_rpc_server>();
    std::shared_ptr<recording_rpc_client> browser = std::make_shared<recording_rpc_client>();
    std::unique_ptr<peer_manager> manager;
};

TEST_F(TransportNotices, Cases)
{
    const std::uint32_t lan = discovered_p2p_service::lan, wan = discovered_p2p_service::wan;
    struct transport_case
    {
        const char *what;
        phone at;
        std::function<void(peer_manager &, const phone &)> before;
        std::vector<notice> notices;
        // What the phone then shows.
        std::string transport;
        int address; // 0 a, 1 b, 2 c
        // Counts updates caused by the notices alone; those from the sightings are subtracted.
        int device_updates;
        std::vector<std::string> browsing; // "service address flags" told to the browser
        int search;                        // addresses probed, -1 for no search
        // Text that must appear exactly once in the log, or null to skip the check.
        const char *logged;
    };
    // Builds a step that replays sightings in order as pairs of address index and flag. With {{0,
    // lan}, {1, wan}} the phone is first seen at a, which becomes its address, and then at b as a
    // further candidate.
    const auto seen_at = [](std::vector<std::pair<int, std::uint32_t>> sightings) {
        return [sightings](peer_manager &manager, const phone &p) {
            for (const auto &sighting : sightings)
                manager.on_service_available(sighting.first == 0   ? p.a
                                             : sighting.first == 1 ? p.b
                                                                   : p.c,
                                             files(), sighting.second);
        };
    };
    std::vector<transport_case> cases;
    {
        phone p(1);
        cases.push_back({"connected at its own address",
                         p,
                         seen_at({{0, lan}}),
                         {{p.a, 3, 0}},
                         "connected 2 lan",
                         0,
                         1,
                         {},
                         -1,
                         nullptr});
    }
    {
        phone p(2);
        // The second sighting leaves the phone at a with a search running. The tunnel notice at b
        // settles the question: the search stops, and the browser hears the service withdrawn at a
        // (flags 0) before it is announced at b (flags 2).
        cases.push_back({"connected at another address",
                         p,
                         seen_at({{0, lan}, {1, wan}}),
                         {{p.b, 2, 0}},
                         "connected 1",
                         1,
                         2,
                         {"files " + text(p.a) + " 0", "files " + text(p.b) + " 2"},
                         -1,
                         "Stopping endpoint discovery session"});
    }
    {
        phone p(3);
        // The second notice names b while the phone is at a, so the connection made by the first
        // notice survives and adds no second update.
        cases.push_back({"disconnected at an address it no longer has",
                         p,
                         seen_at({{0, lan}}),
                         {{p.a, 2, 0}, {p.b, 0, 0}},
                         "connected 1",
                         0,
                         1,
                         {},
                         -1,
                         "ignoring disconnect as it does not match the current device"});
    }
    {
        phone p(5);
        cases.push_back({"WAN tunnel",
                         p,
                         seen_at({{0, wan}}),
                         {{p.a, 1, 1}},
                         "connected 3",
                         0,
                         1,
                         {},
                         -1,
                         nullptr});
    }
    // The manager is started once for the whole table, so every phone has to be paired beforehand,
    // including the two used after the loop.
    std::vector<phone> phones;
    for (const auto &row : cases)
        phones.push_back(row.at);
    const phone deferred(6), single(7);
    phones.push_back(deferred);
    phones.push_back(single);
    start(phones);

    for (const auto &row : cases) {
        SCOPED_TRACE(row.what);
        // The order matters: the log is cleared before the sightings so that their messages count
        // too, while the browser's events and the update count are taken after them, leaving just
        // the effects of the notices.
        log.clear();
        row.before(*manager, row.at);
        browser->take();
        const int updates = rpc->device_updates;
        send(row.notices);
        EXPECT_EQ(row.transport, transport(row.at));
        const address expected = row.address == 0   ? row.at.a
                                 : row.address == 1 ? row.at.b
                                                    : row.at.c;
        EXPECT_EQ(text(expected), text(device(row.at)->get_ipv6_address()));
        EXPECT_EQ(row.device_updates, rpc->device_updates - updates);
        // Each update as the browser hears it, by the phone's address at that moment.
        lines told;
        // Drops the leading pin from an event, so "C2 files <address> 0" is compared as "files
        // <address> 0".
        for (const auto &event : browser->take())
            told.push_back(event.substr(event.find(' ') + 1));
        EXPECT_EQ(row.browsing, told);
        EXPECT_EQ(row.search, peer_manager_test_access::discovery_endpoints(*manager, row.at.pin));
        if (row.logged) {
            EXPECT_EQ(1u, count_of(log.text(), row.logged));
        }
    }

    // Endpoints seen while the tunnel is up are searched once it goes down: three
    // candidates make a search of three; a single other one becomes the address.
    for (const phone *p : {&deferred, &single}) {
        SCOPED_TRACE(p->pin);
        manager->on_service_available(p->a, files(), lan);
        send({{p->a, 3, 0}});
        manager->on_service_available(p->b, files(), lan);
        // The deferred phone ends up with a, b and c as candidates. The single phone loses a and
        // keeps b, although its tunnel is still up at a.
        if (p == &deferred)
            manager->on_service_available(p->c, files(), lan);
        else
            manager->on_service_unavailable(p->a, "files", lan);
        // No search may run while the tunnel is up; the new sightings are just remembered until
        // the disconnect below.
        EXPECT_EQ(-1, peer_manager_test_access::discovery_endpoints(*manager, p->pin));
        send({{p->a, 0, 0}});
        EXPECT_EQ("disconnected 0", transport(*p));
    }
    // The deferred phone keeps a as its address while the three candidates are probed. The single
    // phone needs no probing and has moved straight to b.
    EXPECT_EQ(3, peer_manager_test_access::discovery_endpoints(*manager, deferred.pin));
    EXPECT_EQ(text(deferred.a), text(device(deferred)->get_ipv6_address()));
    EXPECT_EQ(-1, peer_manager_test_access::discovery_endpoints(*manager, single.pin));
    EXPECT_EQ(text(single.b), text(device(single)->get_ipv6_address()));

    // A notice for an address no paired phone owns.
    log.clear();
    send({{du::ipv6_address_from_string("fd99::1"), 2, 0}});
    EXPECT_EQ(1u, count_of(log.text(), "no matching device found.  Address: fd99::1"));
}

} // namespace
