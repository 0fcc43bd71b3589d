// The peer manager over the real store in the test's folders, with its
// neighbours played by the doubles: loading devices, the identity and device
// queries, the blacklist, and the shutdown while the neighbours call back.
#include "base/Wait.h"
#include "configuration/peer_manager_configuration.h"
#include "configuration/vexid_principal_configuration.h"
#include "meshkeeper/configuration_fixture.h"
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager.h"
#include "peer_manager/tunnel_transport.h"
#include "peer_manager_doubles.h"
#include "sip/paired_senders.h"
#include "test_certificates.h"
#include "tunnel_addresses.h"
#include "xml_texts.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/core.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <future>
#include <sstream>

namespace {

using namespace doubles;
using certificate_ptr = std::shared_ptr<zel::certificate::X509Certificate>;
using device_ptr = std::shared_ptr<peer_device>;
using lines = std::vector<std::string>;
namespace du = zel::devedaz_utility;

// The default desktop name expected in the tests, Devedaz-cdef, ends in the same four characters
// as this id. Change the tail here and those expectations have to change with it.
const std::string ecoid = "W-0123456789abcdef0123456789abcdef";
// The two hashes are told apart by their first letter and hash_a sorts first. Tests rely on both:
// account links added in the order b, a are expected back as a, b, and describe() further down
// prints just the first character of a hash.
const std::string hash_a(40, 'a');
const std::string hash_b(40, 'b');
const char store[] = "ZELP2PSTORE";

certificate_ptr certificate(long serial)
{
    // The number goes into the subject name as well as the serial, so 7 gives a certificate named
    // "Phone 7". Tests that need the same certificate later keep the pointer instead of calling
    // this again with the same number.
    return test_certificates::make({"Phone " + std::to_string(serial), "", ""}, serial);
}

std::string text(const address &where)
{
    return du::ipv6_address_to_string(where);
}

std::string blacklist_key(const std::string &pin)
{
    return "SOFTWARE\\Zelwerk\\Meshkeeper\\PeerToPeer\\Blacklist\\" + pin;
}

std::vector<std::string> pins(const std::vector<device_ptr> &devices)
{
    // A null entry is rendered as "(none)" so that lists with a placeholder, and lookups that
    // found nothing, can be compared like the others without dereferencing a null pointer.
    std::vector<std::string> out;
    for (const auto &device : devices)
        out.push_back(device ? device->get_pin() : "(none)");
    return out;
}

// The stored values of a device, for comparing two loads.
std::string stored_values(const peer_device &device)
{
    // A missing certificate becomes "-", so a pairing that lost its certificate on the way through
    // the store yields a different string instead of a crash.
    const auto fingerprint = [](const certificate_ptr &certificate) {
        return certificate ? certificate->sha1_fingerprint_hex() : std::string("-");
    };
    std::string services;
    for (const auto &uid : device.enabled_workstation_services())
        services += uid + ",";
    // The operating system version and the tunnel address are not part of the string, so two loads
    // that differ in those alone compare equal here.
    return device.get_pin() + " " + device.get_type() + " " +
           std::to_string(device.get_hardware_id()) + " " + device.get_friendly_name() + " " +
           device.get_vexid_ecoid_hash() + " " + fingerprint(device.get_vexid_certificate()) + " " +
           fingerprint(device.get_manual_pairing_certificate()) + " " + services;
}

p2p_service_info service(const std::string &name, std::uint16_t port = 80)
{
    // The port is kept in host byte order, unlike the ports given to the tunnel library double,
    // which are written with htons. The TXT values stay empty.
    p2p_service_info info;
    info.name = name;
    info.protocol = "tcp";
    info.port = port;
    return info;
}

// Common fixture: it owns the doubles, and make_manager() wires them into a started peer manager.
// The order matters to a test. Devices, blacklist marks and the checks and sip members have to be
// set before make_manager(), because the manager loads the store at start and the two members are
// copied into its links there. The link member, by contrast, is usable only afterwards.
class PeerManager : public configuration_test
{
protected:
    void SetUp() override
    {
        // The base comes first because the lines below already write to the configuration store.
        configuration_test::SetUp();
        // The instance is global to the process. It is set before a manager can exist and
        // withdrawn in TearDown once the manager is gone.
        workstation_service_manager::set_instance(services);
        // The accounts the devices below are paired through are signed in with
        // their links enabled, so that start-up keeps those pairings.
        const auto store = create_peer_manager_configuration();
        // Both accounts are signed in and enabled for every test built on this fixture, so a test
        // that reads the enabled principals back finds hash_a and hash_b besides the ones it adds
        // itself.
        for (const auto &hash : {hash_a, hash_b}) {
            accounts->principals.push_back(std::make_shared<fake_principal>(hash));
            store->set_principal_enabled(hash, true);
        }
    }

    void TearDown() override
    {
        // The manager is destroyed while the workstation services are still installed. With the
        // two lines swapped, its shutdown would run after the global instance had been taken away.
        manager.reset();
        workstation_service_manager::set_instance(nullptr);
    }

    // A started peer manager over the doubles.
    std::unique_ptr<peer_manager> make_manager()
    {
        // The lambdas below capture the fixture, so a manager made here must not outlive it. Each
        // call builds a new manager from the current members, which lets a test restart the
        // manager over the same store.
        peer_manager_links links;
        links.vttun = vttun;
        links.cordlink = cordlink;
        // The same recording server is handed to every manager of a test, so its counters go on
        // across restarts and a test compares them with a value taken earlier.
        links.create_rpc_server = [this](peer_manager_rpc_server_notify &) { return rpc; };
        links.create_tunnel_manager_plugin = [this](const std::string &,
                                                    tunnel_manager_plugin_notify &notify) {
            // A new link double is made for each manager and the member follows the latest one.
            // After a restart its recorded lists start empty, and a pointer taken before the
            // restart refers to the old link.
            link = std::make_shared<fake_tunnel_manager>(notify);
            return link;
        };
        links.create_system_event_provider = [](const std::string &, system_event_notify &) {
            return std::make_shared<system_event_provider>();
        };
        links.create_p2p_client = [this](const std::shared_ptr<vexid_principal> &principal,
                                         const workstation_information &workstation) {
            // The member is read when the manager asks for a link, not when the manager is made. A
            // test can therefore swap the factory while the manager runs, and an empty one yields
            // no link.
            return p2p_factory ? p2p_factory(principal, workstation) : nullptr;
        };
        links.system_checks = checks;
        links.sip_diagnostics = sip;
        auto made = std::make_unique<peer_manager>(ecoid, accounts, nullptr, links);
        // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
        // function that returns one. A manager that failed to start is still handed back to the
        // test.
        EXPECT_TRUE(made->start());
        return made;
    }

    // A device paired before the peer manager starts, persisted in the store.
    static void pair(const std::string &pin, const std::string &hash, certificate_ptr vexid,
                     certificate_ptr manual)
    {
        // Constructing the object is what writes the device to the store; the object itself ends
        // with this function. The fixed values reappear in expectations: pair("A1", ...) gives
        // type phone, hardware id 3, the name "Phone A1" and OS 14.2.
        const peer_device device(pin, "phone", 3, "Phone " + pin, "14.2", address(), hash,
                                 std::move(vexid), std::move(manual));
        // A failed ASSERT leaves this helper but not the test that called it, so the pin is
        // printed to show which pairing went wrong.
        ASSERT_TRUE(device.is_valid()) << pin;
    }

    // Connects the link and waits until the peer manager has taken the event in.
    void connect_link()
    {
        link->connect();
        // The flag says that the connection event has arrived, not that the work it sets off is
        // finished. Tests that need the tunnel library up wait for that separately after this
        // call.
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return peer_manager_test_access::burrowd_connected(*manager); }));
    }

    // Counts over everything captured since the last log.clear(), so an expected total includes
    // lines from earlier steps of the test. It is also polled inside waits, where the line may not
    // have been written yet.
    std::size_t count(const std::string &what) { return count_of(log.text(), what); }

    // The fixture shares ownership of the doubles with the manager, so a test can still read what
    // they recorded after the manager has been destroyed.
    std::shared_ptr<fake_vttun> vttun = std::make_shared<fake_vttun>();
    std::shared_ptr<fake_cordlink> cordlink = std::make_shared<fake_cordlink>();
    std::shared_ptr<recording_rpc_server> rpc = std::make_shared<recording_rpc_server>();
    std::shared_ptr<fake_vexid_manager> accounts = std::make_shared<fake_vexid_manager>();
    std::shared_ptr<fake_workstation_services> services =
        std::make_shared<fake_workstation_services>();
    // Null until make_manager() has run, and replaced by each further call.
    std::shared_ptr<fake_tunnel_manager> link;
    // The account links the peer manager makes from now on; none when empty.
    std::function<std::shared_ptr<vexid_peer_to_peer_client>(
        const std::shared_ptr<vexid_principal> &, const workstation_information &)>
        p2p_factory;
    // The diagnostics' neighbours; none unless a test sets them.
    std::shared_ptr<p2p_diagnostic::system_checks> checks;
    // Copied into the manager's links by make_manager(); assigning it later has no effect on a
    // manager that is already running.
    std::shared_ptr<fake_sip_diagnostics> sip;
    // Declared after the doubles, so that even without TearDown it would be destroyed before them,
    // members being destroyed in reverse order of declaration.
    std::unique_ptr<peer_manager> manager;
};

} // namespace

// Follows one manager from start to destruction and then a second one over the same store. The
// first has no stored name and makes a default one, which it also persists; the second must take
// over the name set meanwhile.
TEST_F(PeerManager, StartAndShutdownWithItsNeighbours)
{
    manager = make_manager();
    EXPECT_TRUE(cordlink->advised);
    EXPECT_EQ(rpc, accounts->rpc_server);
    EXPECT_EQ(1, services->remote_access->startups);
    std::string name;
    manager->handle_get_workstation_friendly_name(name);
    EXPECT_EQ("Devedaz-cdef", name);
    // Read through a fresh configuration object, which shows that the default name was written to
    // the store and not merely kept in the manager.
    EXPECT_EQ("Devedaz-cdef", create_peer_manager_configuration()->get_friendly_name());
    EXPECT_EQ("Devedaz[windows]", peer_manager_test_access::workstation(*manager).type);
    EXPECT_EQ(ecoid, peer_manager_test_access::workstation(*manager).ecoid);

    // The stored name is taken as it is by the next start.
    EXPECT_EQ(0, manager->handle_set_workstation_friendly_name("Desk"));
    // An empty name is refused with -1 and must not replace "Desk"; the second start at the end
    // would show it if it did.
    EXPECT_EQ(-1, manager->handle_set_workstation_friendly_name(""));
    // One announcement in total: neither the default name made at start nor the refused empty name
    // is counted.
    EXPECT_EQ(1, rpc->name_changes);
    manager.reset();
    EXPECT_FALSE(cordlink->advised);
    EXPECT_EQ(7u, cordlink->unadvised_cookie);
    EXPECT_EQ(1, cordlink->deconstructed_managers);
    // Counted before the next manager is made, because its start reads the device list too and
    // could write the same line again.
    EXPECT_EQ(1u, count("3 peer_manager_configuration_win32: Found 0 devices.\n"));

    manager = make_manager();
    manager->handle_get_workstation_friendly_name(name);
    EXPECT_EQ("Desk", name);
}

// The same device is compared as created, after a first load and after a second load, by its
// string of stored values. It is then invalidated, and a third manager must not find it.
TEST_F(PeerManager, CreatedDeviceIsLoadedByASecondManagerUntilInvalidated)
{
    const auto account = certificate(1);
    const auto manual = certificate(2);
    const peer_device created("1a2b", "tablet", 0x51, "Bo's tablet", "15.1", address(), hash_a,
                              account, manual);
    ASSERT_TRUE(created.is_valid());
    // Taken from the object that wrote the device, before a manager has touched it, so both loads
    // are measured against the original values.
    const std::string values = stored_values(created);

    manager = make_manager();
    const auto first = manager->find_device_by_pin("1a2b");
    ASSERT_TRUE(first);
    EXPECT_EQ(values, stored_values(*first));
    EXPECT_FALSE(manager->find_device_by_pin("1A2B")); // pins are exact keys
    // The first manager is gone before the second is made, so the second can only get the device
    // from the store.
    manager.reset();

    manager = make_manager();
    const auto second = manager->find_device_by_pin("1a2b");
    ASSERT_TRUE(second);
    EXPECT_EQ(values, stored_values(*second));
    // Two certificates, two files: one for the account pairing and one for the manual pairing.
    // Loading the device twice must not add more.
    EXPECT_EQ(2u, store_files(store).size());

    // Invalidating removes the device's key and both certificate files at once, without a restart.
    second->invalidate();
    EXPECT_FALSE(key_exists("SOFTWARE\\Zelwerk\\Meshkeeper\\PeerToPeer\\Devices\\1a2b"));
    EXPECT_TRUE(store_files(store).empty());
    manager.reset();
    manager = make_manager();
    EXPECT_FALSE(manager->find_device_by_pin("1a2b"));
}

// Five devices cover the ways of pairing, and C3 is blacklisted before the manager starts. The
// lists, the lookup by address and the principal query must leave C3 out, while the lookup by pin
// and the transport query must still find it.
TEST_F(PeerManager, QueriesHideBlacklistedDevicesExceptByPin)
{
    const auto a = certificate(1), b = certificate(2), c = certificate(3), d = certificate(4);
    // The certificate named shared belongs to two devices, C3 and E5. An address derived from it
    // fits both, which is what the address table below uses.
    const auto shared = certificate(5), stranger = certificate(6);
    pair("A1", hash_a, a, certificate(7)); // paired both ways
    pair("B2", "", nullptr, b);
    pair("C3", hash_a, c, shared); // blacklisted below
    pair("D4", hash_b, d, nullptr);
    pair("E5", "", nullptr, shared);
    create_peer_manager_configuration()->set_blacklisted("C3", true);
    manager = make_manager();
    // Without the connection, the lookups by address would sit in their wait for the tunnel
    // service.
    connect_link();

    // The lists are appended to, in pin order, without the blacklisted device.
    peer_manager_rpc_server_notify::device_list list{nullptr};
    EXPECT_EQ(0, manager->handle_peer_devices_request(list));
    // The null entry put in beforehand stays in front, which shows that the request appends and
    // does not clear the caller's list.
    EXPECT_EQ((lines{"(none)", "A1", "B2", "D4", "E5"}), pins(list));
    list.clear();
    EXPECT_EQ(0, manager->handle_peer_devices_by_vexid_request(hash_a, list));
    EXPECT_EQ(lines{"A1"}, pins(list));
    EXPECT_EQ(0, manager->handle_peer_devices_by_vexid_request(hash_b, list));
    // The list was not cleared after the request for hash_a, so A1 is left over from it and D4 is
    // the one entry this request added.
    EXPECT_EQ((lines{"A1", "D4"}), pins(list));
    EXPECT_EQ(1, manager->handle_peer_devices_by_vexid_request("", list));
    EXPECT_EQ(1u, count("1 peer_manager: Invalid peer device request. Null ecoid hash\n"));
    // A refused request leaves the caller's list as it was.
    EXPECT_EQ((lines{"A1", "D4"}), pins(list));

    // By pin the blacklisted device is found; a malformed pin never is.
    device_ptr found;
    EXPECT_EQ(0, manager->handle_peer_device_request_by_pin("C3", found));
    EXPECT_EQ("C3", found->get_pin());
    EXPECT_EQ(1u,
              count("3 peer_manager: handle_peer_device_request_by_pin request. 0xC3 Matched.\n"));
    EXPECT_EQ(1, manager->handle_peer_device_request_by_pin("F6", found));
    EXPECT_EQ(1u, count("1 peer_manager: handle_peer_device_request_by_pin unable to locate "
                        "device: F6\n"));
    // A path step, a trailing space, nine characters and a line break. Each must be refused, and
    // the text itself must not turn up in the log, where a line break could split an entry.
    for (const char *bad : {"../C3", "c3 ", "123456789", "C3\n"}) {
        // The message is the same for each pin, so the log is emptied per round to let the
        // expected count stay at one.
        log.clear();
        EXPECT_EQ(1, manager->handle_peer_device_request_by_pin(bad, found)) << bad;
        // Counted, not compared whole: the library's start on the executor may
        // log meanwhile.
        EXPECT_EQ(1u, count("1 peer_manager: handle_peer_device_request_by_pin invalid pin.\n"));
        EXPECT_EQ(std::string::npos, log.text().find(bad)) << bad;
    }
    log.clear();
    // An empty pin is told apart from a malformed one by its own message, though both return 1.
    EXPECT_EQ(1, manager->handle_peer_device_request_by_pin("", found));
    EXPECT_EQ(1u, count("1 peer_manager: handle_peer_device_request_by_pin deviceUid is NULL.\n"));

    // By address: the first device in pin order whose certificate derives it and
    // that is not blacklisted.
    const struct
    {
        // C3's own address finds nothing because C3 is blacklisted. The third row fits C3 and E5
        // through their common certificate; C3 comes first in pin order but is skipped, so E5
        // answers. Its explicit five bytes show that a device is matched through its certificate
        // and not by one fixed address.
        address where;
        std::int32_t result;
        const char *pin;
    } by_address[] = {
        {tunnel_addresses::derive(*a), 0, "A1"},
        {tunnel_addresses::derive(*c), 1, "(none)"},
        {tunnel_addresses::derive(*shared, {9, 8, 7, 6, 5}), 0, "E5"},
        {tunnel_addresses::derive(*stranger), 1, "(none)"},
    };
    // Inside the loop c is the table row and hides the certificate of the same name; after the
    // loop c means C3's certificate again.
    for (const auto &c : by_address) {
        device_ptr device;
        EXPECT_EQ(c.result, manager->handle_peer_device_request_by_ipv6(&c.where, device))
            << text(c.where);
        // A null device becomes "(none)" here, so found and not found are checked by the same
        // comparison.
        EXPECT_EQ(c.pin, pins({device})[0]);
    }
    EXPECT_EQ(1, manager->handle_peer_device_request_by_ipv6(nullptr, found));
    // The link was connected earlier, so none of the lookups had to wait.
    EXPECT_EQ(0u, count("Waiting up to 30 seconds"));

    // Nor is it anyone's principal; the tunnel-transport request still reports on it.
    peer_manager_test_access::add_p2p_client(
        *manager, hash_a,
        std::make_shared<fake_p2p_client>(std::make_shared<fake_principal>(hash_a)));
    // C3 is paired through the same account as A1 and that account has a link, so the blacklist
    // mark alone makes the difference between this answer and the next.
    EXPECT_FALSE(manager->get_device_principal("C3"));
    EXPECT_EQ(hash_a, manager->get_device_principal("A1")->ecoid_hash());
    const address c_address = tunnel_addresses::derive(*c);
    manager->find_device_by_pin("C3")->set_ipv6_address(c_address);
    vttun->initialize(1, nullptr);
    // The value is 0x303. Together with the cases of the TunnelTransport test it reads as: 0x100
    // for connected, 0x200 for type 1 instead of 2, and the low part for the transport, here 3 for
    // Wi-Fi.
    vttun->set_transport(c_address, 0x100 | 0x200 | 3);
    bool connected = false;
    // The flags start at 9 so that the 0 expected below must have been written by the call.
    std::int32_t type = 0, transport = 0, flags = 9;
    EXPECT_EQ(0, manager->handle_get_tunnel_transport("C3", connected, type, transport, flags));
    EXPECT_TRUE(connected);
    EXPECT_EQ(1, type);
    EXPECT_EQ(eTT_Wifi, transport);
    EXPECT_EQ(0, flags);
}

// Runs one request per row against a device with an address, one without, and pins that name no
// device. A device that is known but cannot be asked about still gives result 0 with "not
// connected"; only an unknown or malformed pin gives -1.
TEST_F(PeerManager, TunnelTransport)
{
    const auto a = certificate(1);
    pair("A1", hash_a, a, nullptr);
    pair("B2", "", nullptr, certificate(2));
    manager = make_manager();
    const address where = tunnel_addresses::derive(*a);
    manager->find_device_by_pin("A1")->set_ipv6_address(where);

    // The state column is what the library double reports. 0x104 reads as connected (0x100), not
    // on the LAN, so type 2, transport 4 for WAN. 0x202 lacks 0x100, so it is down, but has 0x200,
    // so type 1, with transport 2 for USB. In 0x109 the 9 matches no known transport and becomes
    // eTT_Unknown while the connection still counts.
    const struct
    {
        const char *what;
        const char *pin;
        bool initialised;
        std::int32_t state;
        std::int32_t result;
        bool connected;
        std::int32_t type;
        std::int32_t transport;
    } cases[] = {
        {"no address", "B2", true, 0x104, 0, false, 2, eTT_Unknown},
        {"library down", "A1", false, 0x104, 0, false, 2, eTT_Unknown},
        {"WAN", "A1", true, 0x104, 0, true, 2, eTT_Wan},
        {"USB on the LAN, down", "A1", true, 0x202, 0, false, 1, eTT_Usb},
        {"odd transport value", "A1", true, 0x109, 0, true, 2, eTT_Unknown},
        {"unknown pin", "F6", true, 0x104, -1, false, 0, 0},
        {"malformed pin", "A1/..", true, 0x104, -1, false, 0, 0},
    };
    for (const auto &c : cases) {
        // The library's state is set anew for each row, since the "library down" row would
        // otherwise leave it down for those after it.
        if (c.initialised)
            vttun->initialize(1, nullptr);
        else
            vttun->uninitialize();
        vttun->set_transport(where, c.state);
        // The outputs start with values that no row expects for type, transport and flags, so an
        // output the call forgot to write shows up, also on the failing rows.
        bool connected = true;
        std::int32_t type = 7, transport = 7, flags = 7;
        EXPECT_EQ(c.result,
                  manager->handle_get_tunnel_transport(c.pin, connected, type, transport, flags))
            << c.what;
        EXPECT_EQ(c.connected, connected) << c.what;
        EXPECT_EQ(c.type, type) << c.what;
        EXPECT_EQ(c.transport, transport) << c.what;
        EXPECT_EQ(0, flags) << c.what;
    }
    EXPECT_EQ(1u, count("3 peer_manager: handle_get_tunnel_transport - device not found: F6\n"));
    // The unknown but well-formed pin F6 is named in the log, the malformed one is not.
    EXPECT_EQ(0u, count("A1/.."));
}

// The identity requests are put to the link directly and work before a connection event. The event
// then fills the workstation record; a second event with another root certificate moves the
// address but leaves the first certificate in the record.
TEST_F(PeerManager, WorkstationIdentityComesFromTheLink)
{
    const auto root = certificate(40);
    const auto other_root = certificate(41);
    manager = make_manager();
    link->workstation_address = tunnel_addresses::derive(*root);
    link->root_certificate_pem = root->to_pem();

    std::string id;
    EXPECT_EQ(0, manager->handle_workstation_ecoid_request(id));
    EXPECT_EQ(ecoid, id);
    certificate_ptr certificate;
    EXPECT_EQ(0, manager->handle_workstation_root_certificate_request(certificate));
    ASSERT_TRUE(certificate);
    EXPECT_EQ(root->sha1_fingerprint(), certificate->sha1_fingerprint());
    address where;
    EXPECT_EQ(0, manager->handle_workstation_ipv6_address_request(where));
    EXPECT_EQ(link->workstation_address, where);

    std::string key, pem;
    EXPECT_EQ(0, manager->generate_p2p_certificate("desk", key, pem));
    EXPECT_EQ("KEY FOR desk", key);
    EXPECT_EQ("CERTIFICATE FOR desk", pem);
    // The private key goes back to the caller and must not reach the log.
    EXPECT_EQ(0u, count("KEY FOR"));

    // The connection event fills the workstation record and tells the account
    // links; the first root certificate stays for the life of the process.
    const auto client = std::make_shared<fake_p2p_client>(std::make_shared<fake_principal>(hash_a));
    // Added before the connection so that the event finds a link to notify; the wait further down
    // expects exactly one update.
    peer_manager_test_access::add_p2p_client(*manager, hash_a, client);
    connect_link();
    auto record = peer_manager_test_access::workstation(*manager);
    EXPECT_EQ(root->to_pem(), record.root_certificate);
    EXPECT_EQ(link->workstation_address, record.ipv6_address);
    EXPECT_TRUE(testsupport::waitUntil([&] { return client->update_count() == 1; }));

    log.clear();
    link->root_certificate_pem = other_root->to_pem();
    link->workstation_address = tunnel_addresses::derive(*other_root);
    link->connect();
    // Waiting for the connected flag would return at once here, as it has been set since the first
    // event. The new address in the record is the sign that the second event has been handled.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return peer_manager_test_access::workstation(*manager).ipv6_address ==
               link->workstation_address;
    }));
    record = peer_manager_test_access::workstation(*manager);
    EXPECT_EQ(root->to_pem(), record.root_certificate);
    // Waited for separately, because the record can show the new address before the log line has
    // been written.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return count("3 peer_manager: tunnel ipv6 address update.  Old: " +
                     text(tunnel_addresses::derive(*root)) +
                     " New: " + text(link->workstation_address) + "\n") == 1;
    }));

    // A link that cannot answer: the requests fail with its result.
    link->configuration_result = 1;
    link->generate_result = false;
    EXPECT_EQ(1, manager->handle_workstation_root_certificate_request(certificate));
    EXPECT_EQ(1, manager->handle_workstation_ipv6_address_request(where));
    EXPECT_EQ(1, manager->generate_p2p_certificate("desk", key, pem));
    EXPECT_EQ(1u, count("1 peer_manager: generate_p2p_certificate - failed\n"));
}

// A lookup by address made before the tunnel service is connected has to block, not fail. The
// request runs on another thread, is seen waiting through its log line, and is released by the
// connection event.
TEST_F(PeerManager, RequestByAddressWaitsForTheTunnelService)
{
    const auto a = certificate(1);
    pair("A1", hash_a, a, nullptr);
    manager = make_manager();
    // The configuration cannot be read in this test, yet the event must still release the waiting
    // request.
    link->configuration_result = 1; // the connection event sets the flag even so

    const address where = tunnel_addresses::derive(*a);
    // Run on its own thread since it blocks until connect() below. It refers to locals of this
    // test; the future made by std::async waits for the thread in its destructor, so they stay
    // alive for it even when an assertion ends the test early.
    auto request = std::async(std::launch::async, [&] {
        device_ptr device;
        const auto result = manager->handle_peer_device_request_by_ipv6(&where, device);
        return std::make_pair(result, device);
    });
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return count("2 peer_manager: [wait_for_burrowd_connected] - Tunnel Manager not fully "
                     "established yet. Waiting up to 30 seconds.\n") == 1;
    }));
    // A wait of zero just asks for the state: the request must still be pending after it has
    // announced its wait.
    EXPECT_EQ(std::future_status::timeout, request.wait_for(std::chrono::milliseconds(0)));
    link->connect();
    ASSERT_EQ(std::future_status::ready, request.wait_for(std::chrono::seconds(30)));
    const auto answer = request.get();
    EXPECT_EQ(0, answer.first);
    EXPECT_EQ("A1", answer.second->get_pin());
    // This line shows that the signal ended the wait and not the time limit.
    EXPECT_EQ(1u, count("3 peer_manager: [wait_for_burrowd_connected] - Received signal of a "
                        "tunnel manager connection.\n"));

    // From then on it answers without waiting.
    device_ptr device;
    EXPECT_EQ(0, manager->handle_peer_device_request_by_ipv6(&where, device));
    // Still one such line, the one from the first request, so the second request did not wait.
    EXPECT_EQ(1u, count("Waiting up to 30 seconds"));
    // With the flag set the wait succeeds even with no time allowed.
    EXPECT_EQ(0, manager->wait_for_burrowd_connected(std::chrono::milliseconds(0)));
}

// The link is made but never connected, so the 20 milliseconds run out and the call gives -3. That
// value sets a timeout apart from the 0 of a connection.
TEST_F(PeerManager, WaitForTheTunnelServiceTimesOut)
{
    manager = make_manager();
    EXPECT_EQ(-3, manager->wait_for_burrowd_connected(std::chrono::milliseconds(20)));
    EXPECT_EQ(1u, count("1 peer_manager: [wait_for_burrowd_connected] - Did not receive signal of "
                        "a tunnel manager connection in a timely fashion.\n"));
}

// Goes from no account links to two. Without links there are no enabled hashes, the workstation
// services do not start and a paired device has no principal, even though its account is signed
// in.
TEST_F(PeerManager, AccountLinksAndPrincipals)
{
    pair("A1", hash_a, certificate(1), nullptr);
    pair("B2", "", nullptr, certificate(2));
    manager = make_manager();

    std::vector<std::string> hashes;
    EXPECT_EQ(0, manager->handle_enabled_p2p_link_vexids(hashes));
    EXPECT_TRUE(hashes.empty());
    EXPECT_EQ(1u, count("3 peer_manager: handle_enabled_p2p_link_vexids - Did not find any "
                        "enabled vexids\n"));
    peer_manager_test_access::start_workstation_services(*manager);
    EXPECT_EQ(0, services->starts);
    EXPECT_FALSE(manager->get_device_principal("A1"));

    // Added in the order b, a, while the hashes are expected in the order a, b: the answer is
    // sorted by hash and does not follow the order of adding.
    for (const auto &hash : {hash_b, hash_a})
        peer_manager_test_access::add_p2p_client(
            *manager, hash,
            std::make_shared<fake_p2p_client>(std::make_shared<fake_principal>(hash)));
    // The entry put in beforehand must survive, as the request appends to the caller's list.
    hashes = {"earlier"};
    EXPECT_EQ(0, manager->handle_enabled_p2p_link_vexids(hashes));
    EXPECT_EQ((lines{"earlier", hash_a, hash_b}), hashes);
    peer_manager_test_access::start_workstation_services(*manager);
    EXPECT_EQ(1, services->starts);

    EXPECT_EQ(hash_a, manager->get_device_principal("A1")->ecoid_hash());
    // B2 is paired by hand and so has no account to look a link up for; F6 does not exist. Both
    // give null.
    EXPECT_FALSE(manager->get_device_principal("B2"));
    EXPECT_FALSE(manager->get_device_principal("F6"));

    std::shared_ptr<vexid_principal> principal;
    EXPECT_EQ(0, manager->handle_vexid_information_request("A1", principal));
    EXPECT_EQ(hash_a, principal->ecoid_hash());
    // The part after the @ is an address. No device was seen at this one, so the request fails
    // although the pin alone succeeds two lines above.
    EXPECT_EQ(1, manager->handle_vexid_information_request("A1@fd00::1", principal));
    EXPECT_EQ(1, manager->handle_vexid_information_request("B2", principal));
    // The pointer held A1's principal from the first request, so a failing request must have
    // cleared it.
    EXPECT_FALSE(principal);
}

// The fixture gives the manager no SIP neighbour. The requests that need one must fail with a log
// line, while the account request, which needs only the device table and the account links, goes
// on working.
TEST_F(PeerManager, WithoutWanSignallingTheTunnelManagersWanRequestsFail)
{
    const auto phone = certificate(1);
    pair("A1", hash_a, phone, nullptr);
    manager = make_manager();
    peer_manager_test_access::add_p2p_client(
        *manager, hash_a,
        std::make_shared<fake_p2p_client>(std::make_shared<fake_principal>(hash_a)));
    const std::string home = text(tunnel_addresses::derive(*phone));
    std::string stun = "kept", turn = "kept";
    EXPECT_EQ(1, manager->handle_wan_invite_request(3, "A1", home));
    EXPECT_EQ(1, manager->handle_burrowd_wan_closed_request(3, "done"));
    EXPECT_EQ(1, manager->handle_burrowd_wan_connected_notice(3));
    EXPECT_EQ(1, manager->handle_burrowd_stun_turn_information(stun, turn));
    // Three lines for three different requests: the invite, the close and the connected notice log
    // this failure under the invite's name. The STUN and TURN request has a line of its own.
    EXPECT_EQ(3u, count("1 peer_manager: [handle_wan_invite_request] SIP notification is "
                        "unavailable\n"));
    EXPECT_EQ(1u, count("1 peer_manager: [handle_burrowd_stun_turn_information] SIP notification "
                        "is unavailable\n"));

    // The account request works as usual: a bare pin needs no address; an
    // empty or second address part is no WAN sighting and asks for a refresh.
    manager->on_service_available(tunnel_addresses::derive(*phone), service("files"),
                                  discovered_p2p_service::wan);
    std::shared_ptr<vexid_principal> principal;
    EXPECT_EQ(0, manager->handle_vexid_information_request("A1", principal));
    EXPECT_EQ(0, manager->handle_vexid_information_request("A1@" + home, principal));
    EXPECT_EQ(1, manager->handle_vexid_information_request("A1@", principal));
    EXPECT_EQ(1, manager->handle_vexid_information_request("A1@" + home + "@" + home, principal));
    // Two refreshes, one for the pin with the empty address and one for the pin with two
    // addresses. The two successful requests before them must not ask for any.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return count("do_request_korv_peer_refresh - Device: A1\n") == 2; }));
}

// Each registration sends the tunnel manager one list of addresses. With no devices an empty list
// is still sent; with devices, those that have an address at that moment are in it.
TEST_F(PeerManager, ARegistrationResetsTheWanThrottlesOfEveryDeviceWithAnAddress)
{
    manager = make_manager();
    manager->handle_sip_registered();
    ASSERT_TRUE(testsupport::waitUntil([&] { return link->resets().size() == 1; }));
    EXPECT_EQ(std::vector<std::string>{}, link->resets()[0]);
    // The next manager comes with a new link double, so the wait below counts its resets from zero
    // again.
    manager.reset();

    // In pin order, blacklisted ones too; one without an address is left out.
    for (const auto *pin : {"B2", "A1", "C3"})
        pair(pin, "", nullptr, certificate(pin[0]));
    manager = make_manager();
    // The address is kept in memory only.
    manager->find_device_by_pin("A1")->set_ipv6_address(du::ipv6_address_from_string("fd00::a1"));
    manager->find_device_by_pin("B2")->set_ipv6_address(du::ipv6_address_from_string("fd00::b2"));
    EXPECT_EQ(0, manager->handle_blacklist_device("B2", true));
    manager->handle_sip_registered();
    ASSERT_TRUE(testsupport::waitUntil([&] { return link->resets().size() == 1; }));
    // The devices were stored as B2, A1, C3 but come in pin order, and C3 is missing because it
    // was given no address.
    EXPECT_EQ((lines{"fd00::a1", "fd00::b2"}), link->resets()[0]);
    EXPECT_EQ(1u, count("Resetting wan throttle: fd00::b2\n"));
}

// Start-up meets two enabled accounts that are not signed in. The one with a saved sign-in keeps
// its pairing; the other is dropped from the enabled list and its pairings are undone, which
// removes D4 entirely but leaves E5 with its manual pairing.
TEST_F(PeerManager, AnEnabledPrincipalNotSignedInKeepsItsDevicesWhileItsSignInIsSaved)
{
    // Neither hash is among the signed-in principals that SetUp adds; what sets the two apart is
    // the saved sign-in created next for the first one.
    const std::string saved(40, 'c'), gone(40, 'd');
    const auto sign_in = vexid_principal_configuration::create(saved, login_type_oauth);
    ASSERT_TRUE(sign_in);
    sign_in->set_email("carol@example.invalid");
    const auto store = create_peer_manager_configuration();
    store->set_principal_enabled(saved, true);
    store->set_principal_enabled(gone, true);
    pair("C3", saved, certificate(3), nullptr);
    pair("D4", gone, certificate(4), nullptr);
    pair("E5", gone, certificate(5), certificate(6));
    manager = make_manager();

    const auto kept = manager->find_device_by_pin("C3");
    ASSERT_TRUE(kept);
    EXPECT_EQ(saved, kept->get_vexid_ecoid_hash());
    EXPECT_TRUE(kept->get_vexid_certificate());
    EXPECT_EQ(1u, count("Keeping enabled principal that is not signed in. Principal:" + saved));
    // Without a saved sign-in the account pairing goes; a manual one stays.
    EXPECT_FALSE(manager->find_device_by_pin("D4"));
    EXPECT_FALSE(key_exists("SOFTWARE\\Zelwerk\\Meshkeeper\\PeerToPeer\\Devices\\D4"));
    const auto manual = manager->find_device_by_pin("E5");
    ASSERT_TRUE(manual);
    // E5 stays in the table but loses the account half of its pairing; its hash is now empty.
    EXPECT_TRUE(manual->get_vexid_ecoid_hash().empty());
    EXPECT_TRUE(manual->get_manual_pairing_certificate());
    auto enabled = store->load_enabled_principals();
    // Sorted so that the comparison does not depend on the order in which the store lists the
    // principals. The hash made of d's must be gone.
    std::sort(enabled.begin(), enabled.end());
    EXPECT_EQ((lines{hash_a, hash_b, saved}), enabled);
}

// Covers the lookup of a USB device by pin and the search for a property of a device, where each
// property handed out has to be released again.
TEST_F(PeerManager, HelpersOfTheUsbSide)
{
    manager = make_manager();
    peer_manager_test_access::add_usb_device(*manager, "1A2B");
    {
        // The lock is held while the returned entry is read, as other threads of the manager can
        // change the table of USB devices.
        std::lock_guard<std::recursive_mutex> hold(
            peer_manager_test_access::devices_lock(*manager));
        // The device was added as "1A2B", so this lookup ignores case, unlike find_device_by_pin,
        // where pins are exact. A shortened pin still does not match.
        ASSERT_TRUE(manager->find_usb_device("1a2b"));
        EXPECT_EQ("1A2B", manager->find_usb_device("1a2b")->pin);
        EXPECT_FALSE(manager->find_usb_device("1a2"));
    }

    cordlink->device_properties = {"GUID", "VTPIN", "P2PAddress"};
    ZelDeviceProperties *properties = nullptr;
    ASSERT_EQ(0, cordlink->ZelGetDeviceProperties(&properties, nullptr));
    ZelDeviceProperty *property = nullptr;
    // The library calls the property "VTPIN" and the search asks for "VTPin", so names are
    // compared without regard to case. On success the caller owns the property found and has to
    // release it.
    ASSERT_TRUE(peer_manager::find_mux_device_property(*cordlink, "VTPin", properties, property));
    EXPECT_EQ(1u, cordlink->live_properties.size()); // every other item was released
    {
        // The holder takes over the found property and releases it at the end of this block; the
        // empty list of live properties after the block confirms it.
        scoped_mux_device_property held(*cordlink, property);
        EXPECT_EQ("VTPIN", *reinterpret_cast<std::string *>(held.get()));
    }
    EXPECT_TRUE(cordlink->live_properties.empty());
    // A search that finds nothing must release every property it looked at, since the caller gets
    // none to release.
    EXPECT_FALSE(peer_manager::find_mux_device_property(*cordlink, "Serial", properties, property));
    EXPECT_TRUE(cordlink->live_properties.empty());
}

// The diagnostics of the manager's own state: first with the tunnel service
// stopped, then with it up and a phone on the tunnel over USB with a sighting
// and a call; a manually paired phone's name needs escaping.
TEST_F(PeerManager, DiagnosticsShowTheManagersState)
{
    const auto a = certificate(1);
    const auto root = certificate(40);
    pair("A1", hash_a, a, nullptr);
    pair("B2", "", nullptr, certificate(2));
    pair("C3", hash_b, certificate(3), nullptr);
    // The checks get these folders instead of the system's, so the result depends on the files
    // written here and not on the machine that runs the test.
    p2p_diagnostic::system_roots roots;
    roots.class_net = env("TMPDIR") + "/diagnostics/net";
    roots.proc_sys = env("TMPDIR") + "/diagnostics/sys";
    roots.tunnel_adapter = "zizad0";
    boost::filesystem::create_directories(roots.class_net + "/zizad0");
    // The adapter stays down for the whole test. The first document reports it as a problem, yet
    // the second expects an empty list of detected issues, so this state alone does not put an
    // entry there.
    du::write_file(roots.class_net + "/zizad0/operstate", "down\n");
    boost::filesystem::create_directories(roots.proc_sys + "/net/ipv6/conf/all");
    du::write_file(roots.proc_sys + "/net/ipv6/conf/all/disable_ipv6", "0\n");
    checks = p2p_diagnostic::create_system_checks(
        roots, [] { return std::vector<p2p_diagnostic::interface_ipv4>{}; });
    sip = std::make_shared<fake_sip_diagnostics>();
    // Just one of the two accounts is registered, so the SipRegistered values have to differ: true
    // for a, false for b.
    sip->registered = {hash_a};
    p2p_diagnostic::wan_call_state call;
    call.uid = "call-1";
    // Lower case on purpose of the lookup: the device is A1, and the document must still put the
    // call under it.
    call.device_pin = "a1";
    sip->calls = {call};
    // Made after checks and sip are set, because they are copied into the manager's links here.
    manager = make_manager();
    manager->find_device_by_pin("B2")->set_friendly_name("Tom's <Phone> & Co");
    for (const auto &hash : {hash_b, hash_a}) {
        auto client = std::make_shared<fake_p2p_client>(std::make_shared<fake_principal>(hash));
        // The other account keeps an unset time, which must appear as an empty LastUpdate and not
        // as some formatted placeholder.
        if (hash == hash_a)
            client->korv_update = boost::posix_time::time_from_string("2026-03-04 05:06:07");
        peer_manager_test_access::add_p2p_client(*manager, hash, client);
    }

    // The old content must be replaced; text left in front of the document would make the parse
    // below fail.
    std::string document = "earlier";
    ASSERT_EQ(0, manager->handle_get_p2p_diagnostic_info(document));
    const xml_texts stopped(document);
    ASSERT_TRUE(stopped.parsed()) << document;
    EXPECT_EQ((lines{"TunnelManagerApiInitialized", "TunnelManagerConnected", "VpnStatus"}),
              stopped.children("DetectedIssues"));
    EXPECT_EQ(lines{""}, stopped.texts("TunnelIpv6"));
    EXPECT_EQ(lines{"true"}, stopped.texts("Ipv6Enabled"));
    // Only the first occurrence of each tag is compared. at() throws when a tag is missing, so an
    // absent element fails the test instead of reading past the end.
    EXPECT_EQ((lines{"true", "true", "2"}),
              (lines{stopped.texts("IsFound").at(0), stopped.texts("HasProblem").at(0),
                     stopped.texts("ProblemCode").at(0)}));
    EXPECT_EQ(lines{"0"}, stopped.texts("TunnelPacketCount"));
    EXPECT_EQ((lines{hash_a, hash_b}), stopped.texts("ActiveVexidPrincipal"));
    EXPECT_EQ((lines{"2026-03-04T05:06:07", ""}), stopped.texts("LastUpdate"));
    EXPECT_EQ((lines{"true", "false"}), stopped.texts("SipRegistered"));
    // The call is the first device's, whatever the case of its pin.
    EXPECT_EQ((lines{"A1", "call-1", "B2", "C3"}), stopped.texts("Uid"));
    // The texts are compared after parsing, so the name with its apostrophe, angle brackets and
    // ampersand must come back exactly as it was set.
    EXPECT_EQ((lines{"Phone A1", "Tom's <Phone> & Co", "Phone C3"}), stopped.texts("FriendlyName"));
    EXPECT_EQ((lines{"", "", ""}), stopped.texts("Ipv6"));
    EXPECT_EQ((lines{"false", "false", "false"}), stopped.texts("Connected"));
    EXPECT_EQ((lines{"false", "true", "false"}), stopped.texts("ManuallyPaired"));
    EXPECT_EQ((lines{hash_a, "", hash_b}), stopped.texts("VexidPrincipal"));

    // Set before the connection, because the event reads address and certificate from the link.
    link->workstation_address = tunnel_addresses::derive(*root);
    link->root_certificate_pem = root->to_pem();
    vttun->packet_count = 99;
    connect_link();
    ASSERT_TRUE(testsupport::waitUntil([&] { return vttun->is_initialized(); }));
    const address home = tunnel_addresses::derive(*a);
    manager->find_device_by_pin("A1")->set_ipv6_address(home);
    // Connected over USB and not on the LAN: 0x100 for the connection and 2 for the transport.
    // This gives Connected true and Transport USB for A1 alone.
    vttun->set_transport(home, 0x102);
    manager->on_service_available(home, service("files"), discovered_p2p_service::wan);
    // C3 is paired through account b and can be blacklisted. Unlike the device lists, the
    // diagnostics keep showing it, with IsBlacklisted set.
    EXPECT_EQ(0, manager->handle_blacklist_device("C3", true));

    ASSERT_EQ(0, manager->handle_get_p2p_diagnostic_info(document));
    const xml_texts up(document);
    ASSERT_TRUE(up.parsed()) << document;
    EXPECT_EQ(lines{}, up.children("DetectedIssues"));
    EXPECT_EQ(lines{text(link->workstation_address)}, up.texts("TunnelIpv6"));
    EXPECT_EQ(lines{"unblocked"}, up.texts("VpnStatus"));
    EXPECT_EQ(lines{"99"}, up.texts("TunnelPacketCount"));
    EXPECT_EQ((lines{"false", "false", "true"}), up.texts("IsBlacklisted"));
    EXPECT_EQ((lines{text(home), "", ""}), up.texts("Ipv6"));
    EXPECT_EQ((lines{"true", "false", "false"}), up.texts("Connected"));
    EXPECT_EQ(lines{"USB"}, up.texts("Transport"));
    EXPECT_EQ(lines{"files"}, up.texts("Name"));
    EXPECT_EQ((lines{text(home), text(home)}),
              (lines{up.texts("Address").at(0), up.texts("KnownEndpoint").at(0)}));
    EXPECT_EQ((lines{"true", "false"}),
              (lines{up.texts("DiscoveredWan").at(0), up.texts("DiscoveredLan").at(0)}));
}

// ---- the blacklist ----

class Blacklist : public PeerManager
{
protected:
    void SetUp() override
    {
        // The devices are paired before the manager loads the store, the link is connected before
        // the tests look devices up by address, and the browses are started last. The tests
        // therefore begin with a client that listens for "files" and "invoke" and has received
        // nothing so far.
        PeerManager::SetUp();
        pair("A1", hash_a, account, nullptr);
        pair("B2", "", nullptr, manual);
        manager = make_manager();
        connect_link();
        client = std::make_shared<recording_rpc_client>();
        manager->handle_start_service_browse(client, "files");
        manager->handle_start_service_browse(client, "invoke");
    }

    lines listed()
    {
        // Starts from an empty list on each call, since the request appends to what it is given.
        peer_manager_rpc_server_notify::device_list list;
        manager->handle_peer_devices_request(list);
        return pins(list);
    }

    // The last peer list that reached the tunnel manager.
    bool tunnel_manager_peers_are(const lines &expected)
    {
        // The list is sent from another thread, so it is polled. Just the last one is compared, as
        // earlier lists from the start or from previous steps may still be in the history.
        return testsupport::waitUntil([&] {
            const auto history = link->peer_list_history();
            return !history.empty() && history.back() == expected;
        });
    }

    const certificate_ptr account = certificate(1);
    const certificate_ptr manual = certificate(2);
    // home and away both belong to A1, as they derive from the same certificate. The initialisers
    // use account, so it has to stay declared above them.
    const address home = tunnel_addresses::derive(*account);
    const address away = tunnel_addresses::derive(*account, {2, 2, 2, 2, 2});
    std::shared_ptr<recording_rpc_client> client;
};

// Sights A1 at two addresses, blacklists it twice and clears it again, checking at each step what
// the browsers, the device list, the tunnel manager and the lookup by address get to see.
TEST_F(Blacklist, AccountPairedDeviceIsHiddenAndAnnouncedAgain)
{
    const auto stranger = certificate(3);
    manager->on_service_available(home, service("files"), discovered_p2p_service::lan);
    manager->on_service_available(home, service("invoke"), discovered_p2p_service::wan);
    manager->on_service_available(away, service("files"), discovered_p2p_service::wan);
    manager->on_service_available(tunnel_addresses::derive(*stranger), service("files"),
                                  discovered_p2p_service::lan);
    const std::string at = " " + text(home) + " ";
    // An event reads: pin, service, address and a number that is 1 for the LAN, 2 for the WAN, 3
    // for both and 0 for gone. The sighting at the second address and the stranger's are not
    // announced.
    EXPECT_EQ((lines{"A1 files" + at + "1", "A1 invoke" + at + "2"}), client->take());
    // Taken as a baseline, because connecting and the sightings may already have caused updates.
    const int updates = rpc->device_updates;

    // Blacklisted: every service at its own address is gone for the browsers, and
    // it leaves the lists at once; twice, twice.
    for (int round = 1; round <= 2; ++round) {
        EXPECT_EQ(0, manager->handle_blacklist_device("A1", true));
        EXPECT_EQ((lines{"A1 files" + at + "0", "A1 invoke" + at + "0"}), client->take());
        // The repeated call counts too: blacklisting a device that is already blacklisted sends
        // its withdrawals and an update again.
        EXPECT_EQ(updates + round, rpc->device_updates);
    }
    EXPECT_TRUE(create_peer_manager_configuration()->is_blacklisted("A1"));
    EXPECT_EQ(lines{"B2"}, listed());
    EXPECT_TRUE(tunnel_manager_peers_are({"B2"}));
    device_ptr device;
    EXPECT_EQ(1, manager->handle_peer_device_request_by_ipv6(&home, device));
    // A sighting of a blacklisted device reaches nobody.
    manager->on_service_available(home, service("files", 8080), discovered_p2p_service::lan);
    EXPECT_TRUE(client->take().empty());
    auto browser = std::make_shared<recording_rpc_client>();
    manager->handle_start_service_browse(browser, "files");
    // A new browser is normally told the known sightings at once; those of a blacklisted device
    // are withheld from it.
    EXPECT_TRUE(browser->take().empty());

    // Cleared: withdrawn and announced again, and listed again; the address stays.
    EXPECT_EQ(0, manager->handle_blacklist_device("A1", false));
    // The zeros come first, so a browser that had kept the device drops it before the services
    // appear again with their old flags, 1 for files and 2 for invoke.
    EXPECT_EQ((lines{"A1 files" + at + "0", "A1 invoke" + at + "0", "A1 files" + at + "1",
                     "A1 invoke" + at + "2"}),
              client->take());
    EXPECT_EQ(home, manager->find_device_by_pin("A1")->get_ipv6_address());
    EXPECT_FALSE(create_peer_manager_configuration()->is_blacklisted("A1"));
    EXPECT_EQ((lines{"A1", "B2"}), listed());
    EXPECT_TRUE(tunnel_manager_peers_are({"A1", "B2"}));
    EXPECT_EQ(0, manager->handle_peer_device_request_by_ipv6(&home, device));
}

// The remote access service must hear of each change that decides whether it serves the device:
// being enabled, the blacklist mark set and cleared, and a new tunnel address.
TEST_F(Blacklist, TellsTheWorkstationServicesOfTheDevice)
{
    const auto device = manager->find_device_by_pin("A1");
    device->enable_workstation_service("zel::remote_access", true);
    EXPECT_EQ(0, manager->handle_blacklist_device("A1", true));
    EXPECT_EQ(0, manager->handle_blacklist_device("A1", false));
    // A new tunnel address too; the same one again tells nobody.
    device->set_ipv6_address(away);
    device->set_ipv6_address(away);
    // The list can be appended to from other threads, so the double's lock is held while it is
    // compared.
    std::lock_guard<std::mutex> hold(services->remote_access->mutex);
    // In order: the enabling, the blacklisting, the clearing and the first new address. The
    // repeated address adds no fifth entry.
    EXPECT_EQ((lines{"A1 on", "A1 off", "A1 on", "A1 on"}),
              services->remote_access->device_changes);
}

TEST_F(Blacklist, ClearingKeepsTheDeviceAddress)
{
    // "alpha" is seen only at another address of the device, and its name comes
    // first; announcing it first would move the device there.
    manager->on_service_available(home, service("beta"), discovered_p2p_service::lan);
    manager->on_service_available(away, service("alpha"), discovered_p2p_service::wan);
    // Checked first, since the test means something only if the device sits at home although it
    // was seen at away as well.
    ASSERT_EQ(home, manager->find_device_by_pin("A1")->get_ipv6_address());
    // No mark was set before. The call is made for its second half, the renewed announcement of
    // the sightings.
    EXPECT_EQ(0, manager->handle_blacklist_device("A1", false));
    EXPECT_EQ(home, manager->find_device_by_pin("A1")->get_ipv6_address());
    const auto device = manager->find_device_by_pin("A1");
    // Both sightings survive the clearing, so the address was kept by choice and not because the
    // other sighting had been lost.
    EXPECT_EQ((std::set<address>{home, away}), device->sighting_addresses());
}

// The handler answers 0 in all these cases, so the test tells them apart by the log, the store and
// the silence towards clients.
TEST_F(Blacklist, ManualDevicesUnknownAndMalformedPins)
{
    manager->on_service_available(tunnel_addresses::derive(*manual), service("files"),
                                  discovered_p2p_service::lan);
    // Discards the announcement of B2's sighting, so that an event found later must come from the
    // blacklist calls.
    client->take();
    const int updates = rpc->device_updates;
    const std::string key = "SOFTWARE\\Zelwerk\\Meshkeeper\\PeerToPeer\\Blacklist";

    // Only devices paired through an account can be blacklisted.
    EXPECT_EQ(0, manager->handle_blacklist_device("B2", true));
    EXPECT_EQ(1u, count("3 peer_manager: handle_blacklist_device. device not paired to vexid "
                        "principal.\n"));
    EXPECT_EQ(0, manager->handle_blacklist_device("F6", true));
    EXPECT_EQ(1u, count("3 peer_manager: handle_blacklist_device. device not known\\paired.\n"));
    for (const char *bad : {"../B2", "", "B2\\x"})
        EXPECT_EQ(0, manager->handle_blacklist_device(bad, true)) << bad;
    // Not even the parent key exists: none of the refused requests, the malformed pins included,
    // wrote to the store.
    EXPECT_FALSE(key_exists(key));
    EXPECT_EQ((lines{"A1", "B2"}), listed());
    EXPECT_TRUE(client->take().empty());

    // Clearing an unknown pin removes the mark all the same, and tells nobody.
    EXPECT_EQ(0, manager->handle_blacklist_device("F6", false));
    EXPECT_EQ(
        1u, count("3 peer_manager: handle_blacklist_device disable. device not known\\paired.\n"));
    // Clearing leaves the value in place with a false content instead of deleting it, so it exists
    // while is_blacklisted says no.
    EXPECT_TRUE(has_value(blacklist_key("F6"), "IsBlacklisted"));
    EXPECT_FALSE(create_peer_manager_configuration()->is_blacklisted("F6"));
    EXPECT_EQ(0, manager->handle_blacklist_device("../x", false));
    // F6 is the single entry. A clear request with a malformed pin must not create a key, which
    // for "../x" could land outside the blacklist folder.
    EXPECT_EQ((std::set<std::string>{key_folder(blacklist_key("F6"))}), [&] {
        std::set<std::string> keys;
        for (boost::filesystem::directory_iterator it(key_folder(key)), end; it != end; ++it)
            keys.insert(it->path().string());
        return keys;
    }());
    // Refused and needless requests announce nothing: the count is the one taken before the first
    // of them.
    EXPECT_EQ(updates, rpc->device_updates);
    EXPECT_TRUE(client->take().empty());
}

// ---- shutdown ----

// The tunnel library, libcordlink and the link call back from their own threads
// without pause while the peer manager is destroyed; the library goes on
// calling afterwards. Run under the sanitizer build, a use after free fails.
TEST_F(PeerManager, ShutdownWhileTheNeighboursCallBack)
{
    const auto a = certificate(1);
    pair("A1", hash_a, a, nullptr);
    boost::log::core::get()->set_logging_enabled(false); // the storms would fill the capture
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // New doubles for each round, so that callbacks counted here belong to this round's
        // manager.
        vttun = std::make_shared<fake_vttun>();
        vttun->storm_on_initialize = true;
        // With answers delayed by 20 milliseconds, a callback is likely to be inside a library
        // call at the moment the manager is destroyed.
        vttun->slow_answer = std::chrono::milliseconds(20);
        // The last byte is the round number, so the address differs between rounds but still
        // derives from A1's certificate and is accepted as that device.
        vttun->storm_address =
            tunnel_addresses::derive(*a, {1, 1, 1, 1, static_cast<std::uint8_t>(round)});
        // Port 80 in network byte order, protocol 1 for tcp, and one TXT item: the length 5
        // followed by the five characters a=bcd.
        vttun->services[{vttun->storm_address, "storm"}] = {
            htons(80), 1, {5, 'a', '=', 'b', 'c', 'd'}};
        cordlink = std::make_shared<fake_cordlink>();
        cordlink->storm_on_advise = true;
        manager = make_manager();
        auto browser = std::make_shared<recording_rpc_client>();
        manager->handle_start_service_browse(browser, "storm");
        link->start_storm();
        // The manager is destroyed only once each neighbour is well into its callbacks and at
        // least one sighting has gone through to the browser. Destroying it earlier could miss the
        // overlap being tested.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return vttun->callbacks_storm.rounds() > 20 &&
                   cordlink->callbacks_storm.rounds() > 20 && link->callbacks_storm.rounds() > 20 &&
                   browser->size() > 0;
        }));
        manager.reset();
        EXPECT_FALSE(cordlink->advised);
        // The library double keeps calling after the manager is gone. Twenty further rounds give a
        // callback that still reaches into the destroyed manager a chance to show.
        const auto before = vttun->callbacks_storm.rounds();
        EXPECT_TRUE(
            testsupport::waitUntil([&] { return vttun->callbacks_storm.rounds() > before + 20; }));
        // The storm is stopped before the next round replaces the double.
        vttun->callbacks_storm.stop();
    }
}

// ---- services of the desktop, browses and progress over the tunnel library ----

namespace {

p2p_service_info service(const std::string &name, const std::string &protocol, std::uint16_t port,
                         const std::string &txt_value = "")
{
    // Fills in the details the shorter overload leaves at their defaults. A TXT text is stored
    // under the key "v", so "1" becomes v=1; an empty text adds no item.
    p2p_service_info info = service(name, port);
    info.protocol = protocol;
    if (!txt_value.empty())
        info.txt["v"] = std::vector<std::uint8_t>(txt_value.begin(), txt_value.end());
    return info;
}

class TunnelLibrary : public PeerManager
{
protected:
    void SetUp() override
    {
        // Ends with the library down, one account link in place and the desktop name recorded for
        // the WAN. The two waits let the start's own work finish, so that a test sees only the
        // calls it causes itself.
        PeerManager::SetUp();
        pair("A1", hash_a, account, nullptr);
        manager = make_manager();
        wan_client = std::make_shared<fake_p2p_client>(std::make_shared<fake_principal>(hash_a));
        peer_manager_test_access::add_p2p_client(*manager, hash_a, wan_client);
        // The desktop name's WAN record is the first, with cookie 0.
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return peer_manager_test_access::registrations(*manager).size() == 1; }));
        // The start's job for the name on the LAN has run and found the library
        // down (it tries again in two minutes): a loaded machine may otherwise run
        // it only once the library is up, and the name would go out twice.
        ASSERT_TRUE(
            testsupport::waitUntil([&] { return count("vttun api not initialized\n") >= 1; }));
    }

    // The ready notice, and the library initialised with the desktop's name pushed.
    void bring_up()
    {
        // The counts are taken before the notice and compared with "greater than", so this also
        // works when a test brings the library up a second time.
        const auto initialised = count("ZelInitialize Successful.\n");
        const auto named = count("do_update_friendly_name_lan.  Name: ");
        manager->handle_burrowd_vttun_ready();
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return count("ZelInitialize Successful.\n") > initialised &&
                   count("do_update_friendly_name_lan.  Name: ") > named;
        }));
        ASSERT_TRUE(vttun->is_initialized());
    }

    // The registrations of clients, without the desktop name's own WAN record.
    lines registrations()
    {
        lines out;
        // Nine characters are the word friendly and its trailing space. The space keeps a service
        // whose name merely begins with that word in the list.
        for (const auto &line : peer_manager_test_access::registrations(*manager))
            if (line.compare(0, 9, "friendly ") != 0)
                out.push_back(line);
        return out;
    }

    const certificate_ptr account = certificate(1);
    const address home = tunnel_addresses::derive(*account);
    std::shared_ptr<fake_p2p_client> wan_client;
};

} // namespace

// Follows the cookies of registrations. A record is shared by clients that register the same
// details and goes when its last cookie is withdrawn; the calls recorded by the library and the
// account link show which of these steps reach them.
TEST_F(TunnelLibrary, RegistrationsShareCookiesAndSurviveTheOtherProtocolsWithdrawal)
{
    bring_up();
    // Bringing the library up has pushed the desktop name; the calls are discarded so that the
    // comparisons start from nothing.
    vttun->take_calls();
    wan_client->take_wan_calls();
    std::uint32_t first = 0, second = 0, third = 0;

    // Two clients register the same service: one record; the first withdrawal
    // leaves it advertised, the second removes it.
    EXPECT_EQ(0,
              manager->register_p2p_service(service("files", "tcp", 8080, "1"), true, true, first));
    EXPECT_EQ(
        0, manager->register_p2p_service(service("files", "tcp", 8080, "1"), true, true, second));
    // Both clients get a cookie of their own even though they share one record.
    EXPECT_NE(first, second);
    // The second registration added no call. The TXT shows as <3>v=1: a length of 3 and then the
    // three characters.
    EXPECT_EQ(lines{"register files tcp 8080 txt=<3>v=1"}, vttun->take_calls());
    EXPECT_EQ(lines{"register files tcp"}, wan_client->take_wan_calls());
    EXPECT_EQ(1, manager->unregister_p2p_service(first));
    EXPECT_TRUE(vttun->take_calls().empty());
    EXPECT_TRUE(wan_client->take_wan_calls().empty());
    EXPECT_EQ(lines{"files tcp registered " + std::to_string(second)}, registrations());
    EXPECT_EQ(1, manager->unregister_p2p_service(second));
    EXPECT_EQ(lines{"unregister files"}, vttun->take_calls());
    EXPECT_EQ(lines{"unregister files tcp"}, wan_client->take_wan_calls());
    // The result is 1 for a known cookie and for one already withdrawn alike, so the log line is
    // what tells the two cases apart.
    EXPECT_EQ(1, manager->unregister_p2p_service(second));
    EXPECT_EQ(1u, count("3 peer_manager: Unregister service.  No service found\n"));

    // tcp and udp of one name are two registrations, withdrawn one at a time: the
    // library withdraws by name, so the survivor is registered again at once.
    manager->register_p2p_service(service("media", "tcp", 7000), true, false, first);
    manager->register_p2p_service(service("media", "udp", 7001), true, false, second);
    EXPECT_EQ((lines{"register media tcp 7000 txt=<0>", "register media udp 7001 txt=<0>"}),
              vttun->take_calls());
    manager->unregister_p2p_service(first);
    // Withdrawing the name takes the udp service down in the library as well, so it has to be
    // registered again right after; skipping that would leave a record marked registered that
    // nobody can see.
    EXPECT_EQ((lines{"unregister media", "register media udp 7001 txt=<0>"}), vttun->take_calls());
    EXPECT_EQ(lines{"media udp registered " + std::to_string(second)}, registrations());
    manager->unregister_p2p_service(second);
    EXPECT_EQ(lines{"unregister media"}, vttun->take_calls());
    EXPECT_TRUE(wan_client->take_wan_calls().empty()); // LAN only

    // Other details under the same name and protocol replace the record, with
    // every cookie it had; "UDP" is not "udp"; a WAN-only service stays off the LAN.
    manager->register_p2p_service(service("web", "tcp", 80), true, true, first);
    manager->register_p2p_service(service("web", "tcp", 80), true, true, second);
    manager->register_p2p_service(service("web", "tcp", 81), true, true, third);
    manager->register_p2p_service(service("dns", "UDP", 53), true, false, third);
    manager->register_p2p_service(service("far", "tcp", 1), false, true, third);
    // The second registration of port 80 makes no call. Port 81 differs, so the old record is
    // withdrawn and the new one registered. "UDP" in capitals is not recognised as udp and goes
    // out as tcp, and the WAN-only service is missing here.
    EXPECT_EQ((lines{"register web tcp 80 txt=<0>", "unregister web", "register web tcp 81 txt=<0>",
                     "register dns tcp 53 txt=<0>"}),
              vttun->take_calls());
    EXPECT_EQ(
        (lines{"register web tcp", "unregister web tcp", "register web tcp", "register far tcp"}),
        wan_client->take_wan_calls());
    // The record for port 81 still holds the other two cookies, so withdrawing this one leaves it
    // advertised.
    EXPECT_EQ(1, manager->unregister_p2p_service(first));
    EXPECT_TRUE(vttun->take_calls().empty());
}

// Takes two LAN registrations through the ways the library can be unavailable: not yet up,
// refusing, taken down with the tunnel service's link, and lost by itself. Each time they fall
// back to pending and are registered again later without the client's doing.
TEST_F(TunnelLibrary, LanRegistrationsWaitForTheLibraryAndFollowItsLoss)
{
    std::uint32_t cookie = 0;
    manager->register_p2p_service(service("files", "tcp", 8080), true, false, cookie);
    manager->register_p2p_service(service("late", "tcp", 9), true, false, cookie);
    EXPECT_EQ(3u, count("Lan service registration deferred until vttun api "
                        "initialized\\status check.\n"));
    // The cookies start at 1 because the desktop name's WAN record took 0.
    EXPECT_EQ((lines{"files tcp pending 1", "late tcp pending 2"}), registrations());

    // Brought up with one registration refused: the status check retries it.
    vttun->register_result = -32767;
    manager->handle_burrowd_vttun_ready();
    // Both refusals logged, and the start done to its last step, the name.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return count("1 peer_manager: check_lan_service_registration - "
                     "ZelRegisterServicePassthrough failed. Error: ffff8001 Service: ") == 2 &&
               count("do_update_friendly_name_lan.  Name: ") == 1;
    }));
    vttun->register_result = 0;
    // Drops the two refused attempts and the name push, so the next comparison holds only the
    // retry.
    vttun->take_calls();
    peer_manager_test_access::status_check(*manager);
    EXPECT_EQ((lines{"register files tcp 8080 txt=<0>", "register late tcp 9 txt=<0>"}),
              vttun->take_calls());
    EXPECT_EQ((lines{"files tcp registered 1", "late tcp registered 2"}), registrations());
    // With both registered, a further check must find nothing to do; otherwise the services would
    // be registered again on each check.
    peer_manager_test_access::status_check(*manager);
    EXPECT_EQ(lines{}, vttun->take_calls());

    // The tunnel service's link goes down: the flags clear; it comes back and
    // the library registers them again without anyone asking.
    manager->handle_burrowd_connection_update(false);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !vttun->is_initialized(); }));
    // Index 1 is the later of the two registrations, "late". It is waited for because the library
    // can already be down before the flags have been cleared.
    ASSERT_TRUE(testsupport::waitUntil([&] { return registrations()[1] == "late tcp pending 2"; }));
    EXPECT_EQ(1u, count("uninitialize_vttun_api - Update local service browse: late\n"));
    manager->handle_burrowd_vttun_ready();
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return registrations()[1] == "late tcp registered 2"; }));

    // The library's own link breaks under it (the tunnel service ended): the next
    // initialisation first clears what the lost link held.
    vttun->uninitialize();
    manager->handle_burrowd_vttun_ready();
    ASSERT_TRUE(testsupport::waitUntil([&] { return count("vttun link lost.\n") == 1; }));
    // Three in total: the first start, the return after the link went down, and this one.
    ASSERT_TRUE(testsupport::waitUntil([&] { return count("ZelInitialize Successful.\n") == 3; }));
    // The registrations follow the log line on the strand.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        // Four attempts for "late": the refused one, the status check's retry, the one after the
        // link came back and the one now.
        return registrations() == lines{"files tcp registered 1", "late tcp registered 2"} &&
               count("check_lan_service_registration - Register local service: late\n") == 4;
    }));
}

// The desktop name goes two ways: as device information on the LAN, which needs the library, and
// as a registration called friendly on the WAN. The test follows it from the start through quick
// changes to a push the library refuses.
TEST_F(TunnelLibrary, DesktopNameOnTheLanAndTheWan)
{
    // Down: the LAN push waits for the library; the WAN record is made at once.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return count("Unable to update desktop name.  Requeue request.\n") == 1; }));
    EXPECT_EQ(lines{"friendly tcp pending 0"}, peer_manager_test_access::registrations(*manager));
    bring_up();
    EXPECT_EQ(lines{"info fname=Devedaz-cdef\n"}, vttun->take_calls());

    // Two names in quick succession: the second one is the one that stays, on
    // both sides; the WAN record is replaced, never doubled.
    wan_client->take_wan_calls();
    EXPECT_EQ(0, manager->handle_set_workstation_friendly_name("First"));
    EXPECT_EQ(0, manager->handle_set_workstation_friendly_name("Second"));
    // The last call is waited for, not a number of calls, since whether "First" still goes out
    // depends on how quickly the second change follows.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const auto calls = vttun->calls();
        return !calls.empty() && calls.back() == "info fname=Second\n";
    }));
    ASSERT_TRUE(testsupport::waitUntil([&] {
        // Taking the calls empties the list, so each poll sees just what came since the previous
        // one; the wait ends with a batch whose last call is the new registration.
        const auto wan = wan_client->take_wan_calls();
        return !wan.empty() && wan.back() == "register friendly tcp";
    }));
    EXPECT_EQ(1u, peer_manager_test_access::registrations(*manager).size());
    std::string name;
    manager->handle_get_workstation_friendly_name(name);
    EXPECT_EQ("Second", name);

    // The same name again queues nothing; a refused push is retried later.
    vttun->take_calls();
    // As an unsigned 32-bit value, -32764 is the 0xffff8004 expected in the log.
    vttun->device_info_result = -32764;
    EXPECT_EQ(0, manager->handle_set_workstation_friendly_name("Second"));
    EXPECT_EQ(0, manager->handle_set_workstation_friendly_name("Third"));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return count("ZelSetDeviceInfo failed. Error: 0xffff8004\n") == 1; }));
    // The second such line: the first came from the start, when the library was down, and this one
    // from the refused push. Setting "Second" once more added neither a call nor a line.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return count("Unable to update desktop name.  Requeue request.\n") == 2; }));
    EXPECT_EQ(lines{"info fname=Third\n"}, vttun->take_calls());
}

// Follows one browse through two clients, a loss of the library and its return. The library is
// asked once however many clients there are, and each client is told of changes to the sighting's
// LAN and WAN halves.
TEST_F(TunnelLibrary, BrowsesFollowTheLibraryAndItsSightings)
{
    connect_link(); // which initialises the library
    ASSERT_TRUE(testsupport::waitUntil([&] { return count("ZelInitialize Successful.\n") == 1; }));
    manager->find_device_by_pin("A1")->set_ipv6_address(home);
    auto first = std::make_shared<recording_rpc_client>();
    auto second = std::make_shared<recording_rpc_client>();
    // Started while the library comes up: browsed once, by the start or by the
    // library's initialisation.
    manager->handle_start_service_browse(first, "files");
    manager->handle_start_service_browse(first, "files");
    EXPECT_TRUE(testsupport::waitUntil([&] { return vttun->browses_made() == lines{"files"}; }))
        << ::testing::PrintToString(vttun->browses_made());

    // A LAN sighting through the library, its TXT larger than the first buffer;
    // the same service seen over the WAN too.
    std::vector<std::uint8_t> txt;
    // Each item is a length byte of 254 followed by 254 characters: a letter, the equals sign and
    // 252 times x. Twelve of them make 12 * 255 = 3060 bytes.
    for (int i = 0; i < 12; ++i) {
        txt.push_back(254);
        txt.push_back(static_cast<std::uint8_t>('a' + i));
        txt.push_back('=');
        txt.insert(txt.end(), 252, 'x');
    }
    vttun->services[{home, "files"}] = {htons(8080), 1, txt};
    // Port and TXT are acceptable here; the protocol value 7 is what makes the sighting fail. The
    // service "gone", asked for below, is not in the table at all and fails at the port.
    vttun->services[{home, "other"}] = {htons(1), 7, {}};
    ASSERT_NE(nullptr, vttun->progress);
    EXPECT_EQ(0, manager->on_lan_service_available(home, "files"));
    EXPECT_EQ(1, manager->on_lan_service_available(home, "other"));
    EXPECT_EQ(1u, count("on_lan_service_available - Unknown protocol specified: 7\n"));
    EXPECT_EQ(1, manager->on_lan_service_available(home, "gone"));
    EXPECT_EQ(1u,
              count("on_lan_service_available - ZelGetServicePort failed. Error: [0x1] error 1\n"));
    manager->on_service_available(home, service("files", "tcp", 8080), discovered_p2p_service::wan);
    const std::string at = " " + text(home) + " ";
    // The client started the browse twice and so gets each event twice. The number goes from 1,
    // the LAN, to 3 once the WAN sighting has joined it.
    EXPECT_EQ((lines{"A1 files" + at + "1", "A1 files" + at + "1", "A1 files" + at + "3",
                     "A1 files" + at + "3"}),
              first->take());

    // A second client is told the known sighting at once, without a second browse.
    manager->handle_start_service_browse(second, "files");
    EXPECT_EQ(lines{"A1 files" + at + "3"}, second->take());
    EXPECT_EQ(lines{"files"}, vttun->browses);

    // The library goes: the LAN half of the sighting goes with it, the WAN half
    // stays; back up, the browse is made again for its clients.
    manager->handle_burrowd_connection_update(false);
    ASSERT_TRUE(testsupport::waitUntil([&] { return second->size() == 1; }));
    // From 3 to 2: the LAN part is taken off and the WAN part stays, so the service is not
    // reported as gone.
    EXPECT_EQ(lines{"A1 files" + at + "2"}, second->take());
    bring_up();
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return vttun->browses_made() == lines{"files", "files"};
    })) << ::testing::PrintToString(vttun->browses_made());

    // A client that started twice stops once; the browse stops with the last one.
    manager->handle_stop_service_browse(first, "files");
    // One stop ends both starts of the first client, but the second client still needs the browse,
    // so the library must not be told yet.
    EXPECT_TRUE(vttun->stopped_browses.empty());
    manager->handle_stop_service_browse(second, "files");
    EXPECT_EQ(lines{"files"}, vttun->stopped_browses);
    manager->handle_burrowd_connection_update(false);
    bring_up();
    // Still the two browses from before: with no client left, the library's return does not start
    // a third.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return vttun->browses_made() == lines{"files", "files"};
    }));
}

// Each row goes in through the library's callback and must come out twice: as a log line with
// names, and to the RPC clients as the bare numbers under the device's pin.
TEST_F(TunnelLibrary, ConnectionProgressIsLoggedInWordsAndForwardedUnchanged)
{
    bring_up();
    ASSERT_NE(nullptr, vttun->progress);
    const std::string device = "Device: " + text(home);
    const struct
    {
        // Type 1 is worded as Lan, and 0, 2 and 3 as Wan. The type also selects the names of the
        // states, so LAN state 5 is known while 6 is not. A state or error without a name is
        // logged as Unknown and still forwarded with its number.
        std::int32_t type, state, error, code;
        const char *words;
    } cases[] = {
        {2, 3, 8, 0,
         " Type: Wan Progress: WanConnection_Connecting_EstablshingConnection Error: "
         "WanConnectionErrorICE ErrorCode: 0"},
        {1, 5, 0, -4,
         " Type: Lan Progress: LanConnection_Connecting_Connected Error: "
         "LanConnectionErrorOk ErrorCode: -4"},
        {1, 6, 7, 1, " Type: Lan Progress: Unknown Error: Unknown ErrorCode: 1"},
        {0, 0, 10, 9,
         " Type: Wan Progress: WanConnection_Disconnected Error: "
         "WanConnectionErrorSipInternal ErrorCode: 9"},
        {3, -1, 11, 2, " Type: Wan Progress: Unknown Error: Unknown ErrorCode: 2"},
    };
    lines forwarded;
    for (const auto &c : cases) {
        vttun->progress(&home, c.type, c.state, c.error, c.code);
        EXPECT_EQ(1u, count("3 peer_manager: on_connection_progress - " + device + c.words + "\n"))
            << c.words;
        forwarded.push_back("A1 " + std::to_string(c.type) + " " + std::to_string(c.state) + " " +
                            std::to_string(c.error) + " " + std::to_string(c.code));
    }
    // Compared once after the loop, so the order of the events is checked along with their
    // content.
    EXPECT_EQ(forwarded, rpc->take_connection_events());

    // Nobody's address, and a blacklisted phone's: dropped.
    const address stranger = tunnel_addresses::derive(*certificate(9));
    vttun->progress(&stranger, 1, 1, 0, 0);
    EXPECT_EQ(0, manager->handle_blacklist_device("A1", true));
    vttun->progress(&home, 1, 1, 0, 0);
    // Both drops are logged alike, so a blacklisted device is treated as if the address matched
    // nobody.
    EXPECT_EQ(2u, count("1 peer_manager: on_connection_progress - no matching peer.\n"));
    EXPECT_TRUE(rpc->take_connection_events().empty());
}

// Resume registers again on the WAN only what was registered for the WAN;
// log-off and suspend have every account link withdraw it all at once.
TEST_F(TunnelLibrary, WanServicesRegisteredAgainAndWithdrawnAtOnce)
{
    std::uint32_t lan_only = 0, wan = 0;
    ASSERT_EQ(0, manager->register_p2p_service(service("files"), true, false, lan_only));
    ASSERT_EQ(0, manager->register_p2p_service(service("media"), false, true, wan));
    // Removes the calls made by the registrations themselves, so that only the ones of the resume
    // remain to be compared.
    wan_client->take_wan_calls();

    EXPECT_EQ(0, manager->register_immediate_all_wan_p2p_services());
    // Before a service is registered again its mark is cleared on the account link. The desktop
    // name is among them, being registered for the WAN, and the LAN-only "files" is not.
    EXPECT_EQ((lines{"clear mark", "register friendly tcp", "clear mark", "register media tcp"}),
              wan_client->take_wan_calls());
    EXPECT_EQ(0, manager->unregister_immediate_all_wan_p2p_services());
    // One call for everything, not one per service.
    EXPECT_EQ(lines{"unregister all"}, wan_client->take_wan_calls());
}

TEST_F(PeerManager, CallersAreDevicesPairedThroughTheAccountCallingFromTheirAddress)
{
    const auto a = certificate(1), c = certificate(3), m = certificate(4);
    pair("A1", hash_a, a, nullptr);
    pair("C3", hash_a, c, nullptr); // blacklisted below
    pair("M4", "", nullptr, m);     // paired by hand only
    create_peer_manager_configuration()->set_blacklisted("C3", true);
    manager = make_manager();
    peer_manager_test_access::add_p2p_client(
        *manager, hash_a,
        std::make_shared<fake_p2p_client>(std::make_shared<fake_principal>(hash_a)));
    // The predicate takes an account hash, a pin and an address, and accepts a caller only if all
    // three belong to one device that is not blacklisted.
    const auto may_call = paired_device_senders(*manager);
    // The first row is the accepted case and the others each break one condition. C3 and M4 call
    // from their own addresses, so the blacklist mark and the missing account pairing are what
    // refuse them. Text that is no address must be refused without an exception.
    const struct
    {
        const char *what;
        std::string hash;
        std::string pin;
        std::string address;
        bool allowed;
    } cases[] = {
        {"paired device from its address", hash_a, "A1", text(tunnel_addresses::derive(*a)), true},
        {"another account", hash_b, "A1", text(tunnel_addresses::derive(*a)), false},
        {"foreign address", hash_a, "A1", text(tunnel_addresses::derive(*c)), false},
        {"blacklisted", hash_a, "C3", text(tunnel_addresses::derive(*c)), false},
        {"paired by hand only", hash_a, "M4", text(tunnel_addresses::derive(*m)), false},
        {"unknown pin", hash_a, "Z9", text(tunnel_addresses::derive(*a)), false},
        {"no address", hash_a, "A1", "not an address", false},
    };
    for (const auto &entry : cases)
        EXPECT_EQ(entry.allowed, may_call(entry.hash, entry.pin, entry.address)) << entry.what;
}

// ---- the accounts' device tables and links ----

namespace {

// Fixture for the device tables that account links fetch from the registration service. D4 can
// fall back on its manual pairing when its account no longer lists it; E5 belongs to the other
// account and must be left alone by updates for account a.
class AccountDevices : public PeerManager
{
protected:
    void SetUp() override
    {
        PeerManager::SetUp();
        // D4 paired through account a and by hand, E5 through account b.
        pair("D4", hash_a, d4, certificate(40));
        pair("E5", hash_b, e5, nullptr);
        manager = make_manager();
        connect_link();
        browser = std::make_shared<recording_rpc_client>();
        manager->handle_start_service_browse(browser, "files");
        // The client is made but not added to the manager. Tests pass it in through update() or
        // add it themselves when the manager has to find it as a link.
        client = std::make_shared<fake_p2p_client>(std::make_shared<fake_principal>(hash_a));
    }

    static korv_device_entry entry(const certificate_ptr &cert, const std::string &name,
                                   const std::string &os, std::uint32_t hardware_id,
                                   const address &where, bool files = true)
    {
        korv_device_entry e;
        e.type = "phone";
        // A null certificate stands for one that cannot be parsed, which lets a test put a broken
        // row in the table.
        e.certificate = cert ? cert->to_pem() : "not a certificate";
        e.friendly_name = name;
        e.os_version = os;
        e.hardware_id = hardware_id;
        e.address = where;
        if (files)
            e.services.push_back(service("files"));
        return e;
    }

    // Hands the link's table to the peer manager as the link's worker does.
    void update(std::map<std::string, korv_device_entry> table)
    {
        // The table has to be in place before the notice, because the notice carries just the link
        // and the manager reads the table from it.
        client->set_table(std::move(table));
        manager->handle_vexid_peer_device_update(client);
    }

    // "PIN ACCOUNT NAME OS HWID FINGERPRINT4 manual|- SERVICES", or "PIN gone".
    std::string describe(const std::string &pin)
    {
        const auto device = manager->find_device_by_pin(pin);
        if (!device)
            return pin + " gone";
        const auto account = device->get_vexid_certificate();
        std::string services;
        for (const auto &uid : device->enabled_workstation_services())
            services += uid;
        std::ostringstream hwid;
        hwid << std::hex << device->get_hardware_id();
        // An empty part leaves two spaces in a row, as in "D4  Phone D" for a device without an
        // account. The hardware id is in hexadecimal, so 0x10 prints as 10.
        return pin + " " + device->get_vexid_ecoid_hash().substr(0, 1) + " " +
               device->get_friendly_name() + " " + device->get_os_version() + " " + hwid.str() +
               " " + (account ? account->sha1_fingerprint_hex().substr(0, 4) : "-") + " " +
               (device->is_manually_paired() ? "manual" : "-") + " " + services;
    }

    const certificate_ptr d4 = certificate(4);
    const certificate_ptr e5 = certificate(5);
    std::shared_ptr<recording_rpc_client> browser;
    std::shared_ptr<fake_p2p_client> client;
};

std::string fingerprint4(const certificate_ptr &cert)
{
    return cert->sha1_fingerprint_hex().substr(0, 4);
}

} // namespace

// Feeds three tables of account a to the manager: the first creates devices, the second changes,
// drops and unpairs them, and the third differs only in an address that must not be taken over.
TEST_F(AccountDevices, TheAccountsTableIsMergedIntoTheDeviceTable)
{
    const auto a1 = certificate(11), a1_new = certificate(12), b2 = certificate(21);
    const auto f6 = certificate(61);
    const address b2_home = tunnel_addresses::derive(*b2);
    const address f6_mux = tunnel_addresses::derive(*f6);
    // F6 is attached over USB before the account lists it. Its row in the table has no address, so
    // the mux address given here is the one its services can be announced at.
    peer_manager_test_access::add_usb_device(*manager, "F6", f6_mux);
    const int updates = rpc->device_updates;

    // New devices are created and paired, with the default services; a bad pin
    // and an unparsable certificate are skipped; D4, known, takes name and OS.
    update({{"A1", entry(a1, "Phone A", "14", 0x10, address())},
            {"B2", entry(b2, "Phone B", "15", 0, b2_home)},
            {"C3", entry(nullptr, "Phone C", "15", 0, address())},
            {"x!", entry(certificate(31), "Bad", "1", 0, address())},
            {"D4", entry(d4, "Phone D", "16", 0, address(), false)},
            {"F6", entry(f6, "Phone F", "17", 0, address())}});
    EXPECT_EQ("A1 a Phone A 14 10 " + fingerprint4(a1) + " - zel::remote_access", describe("A1"));
    EXPECT_EQ("C3 gone", describe("C3"));
    EXPECT_EQ(1u, count("Unable to parse certificate for device: 0xC3"));
    EXPECT_EQ(1u, count("Skipping a device of the registration service whose pin is not valid."));
    // The row for D4 has hardware id 0, which leaves the stored 3 in place. Its services stay
    // empty too, because the default ones are given to newly created devices only.
    EXPECT_EQ("D4 a Phone D 16 3 " + fingerprint4(d4) + " manual ", describe("D4"));
    // One event for the whole table, not one per device.
    EXPECT_EQ(updates + 1, rpc->device_updates);
    // Without an address the services wait; a USB phone's are announced at its
    // mux address.
    EXPECT_EQ(1u, manager->find_device_by_pin("A1")->get_pending_wan_services().size());
    EXPECT_EQ((lines{"B2 files " + text(b2_home) + " 2", "F6 files " + text(f6_mux) + " 2"}),
              browser->take());
    EXPECT_EQ((lines{"F6 " + text(f6_mux) + " disconnected override " + text(f6_mux)}),
              peer_manager_test_access::usb_devices(*manager));
    EXPECT_TRUE(peer_device("A1").is_valid()); // persisted, its certificate in the store
    EXPECT_EQ(1u, store_files(store).count(a1->sha1_fingerprint_hex() + ".pem"));
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const auto history = link->peer_list_history();
        return !history.empty() && history.back() == lines{"A1", "B2", "D4", "E5", "F6"};
    }));

    // A1 changes name, OS (to none), hardware id, certificate and address; B2 and
    // D4 are no longer listed; E5 belongs to another account.
    ASSERT_EQ(0, manager->handle_enable_workstation_service("D4", "zel::remote_access", true));
    const address a1_home = tunnel_addresses::derive(*a1_new);
    update({{"A1", entry(a1_new, "Phone A2", "", 0x20, a1_home)},
            {"F6", entry(f6, "Phone F", "17", 0, address())}});
    // The empty OS version does replace the old one, hence the two spaces before the hardware id
    // 20.
    EXPECT_EQ("A1 a Phone A2  20 " + fingerprint4(a1_new) + " - zel::remote_access",
              describe("A1"));
    // B2 was paired through the account alone, so with its row gone nothing holds it and it is
    // removed from the table and the store.
    EXPECT_EQ("B2 gone", describe("B2"));
    EXPECT_FALSE(peer_device("B2").is_valid());
    // D4 loses hash, account certificate and enabled services, but keeps its name, OS and manual
    // pairing.
    EXPECT_EQ("D4  Phone D 16 3 - manual ", describe("D4"));
    lines d4_changes;
    // The double records the changes of all devices in one list; those of the other devices are
    // left out of this comparison.
    for (const auto &change : services->remote_access->device_changes)
        if (change.rfind("D4 ", 0) == 0)
            d4_changes.push_back(change);
    EXPECT_EQ((lines{"D4 on", "D4 off"}), d4_changes);
    EXPECT_EQ("E5 b Phone E5  3 " + fingerprint4(e5) + " - ", describe("E5"));
    // B2's service is withdrawn. A1's service had been waiting for an address and is announced now
    // that the table supplies one.
    EXPECT_EQ((lines{"B2 files " + text(b2_home) + " 0", "A1 files " + text(a1_home) + " 2"}),
              browser->take());
    EXPECT_LT(updates + 1, rpc->device_updates);

    // A new address for a device that has one (and is seen there) is only
    // logged; nothing changed, so no update event, but the tunnel manager's list
    // is sent again.
    manager->on_service_available(a1_home, service("invoke"), discovered_p2p_service::lan);
    // Taken after the sighting, which may itself cause an update, so the later comparison covers
    // just the third table.
    const int after_sighting = rpc->device_updates;
    const auto lists = link->peer_list_history().size();
    update({{"A1", entry(a1_new, "Phone A2", "", 0x20,
                         tunnel_addresses::derive(*a1_new, {3, 3, 3, 3, 3}))},
            {"F6", entry(f6, "Phone F", "17", 0, address())}});
    EXPECT_EQ(a1_home, manager->find_device_by_pin("A1")->get_ipv6_address());
    EXPECT_EQ(2u, count("KORV device ipv6 address does not match current address. Device: 0xA1"));
    // The differing address is not a change to the device, so the clients are not told to reload
    // their lists.
    EXPECT_EQ(after_sighting, rpc->device_updates);
    EXPECT_TRUE(testsupport::waitUntil([&] { return link->peer_list_history().size() > lists; }));
}

// Asks for fetches while there is no link, and while the link fails, hangs or is stopped. A named
// account reports the failure; the empty hash, which addresses all links, gives 0 even when there
// is none to ask.
TEST_F(AccountDevices, RefreshRequests)
{
    pair("G7", hash_a, certificate(7), nullptr);
    // The manager from SetUp loaded its devices before G7 was stored, so a new one has to be made
    // to know it.
    manager.reset();
    manager = make_manager();
    // Shortens the wait for a fetch, so the one that hangs further down ends after 300
    // milliseconds.
    manager->set_refresh_wait_limit(std::chrono::milliseconds(300));
    peer_manager_rpc_server_notify::device_list list;

    // No links: nothing to ask.
    EXPECT_EQ(0, manager->handle_request_peer_device_refresh(""));
    EXPECT_EQ(1, manager->handle_request_peer_device_refresh(hash_a));
    EXPECT_EQ(1, manager->handle_refresh_peer_devices(hash_a, list));

    peer_manager_test_access::add_p2p_client(*manager, hash_a, client);
    EXPECT_EQ(0, manager->handle_blacklist_device("G7", true));
    // A failed fetch gives its code and the account's devices the table holds,
    // blacklisted ones left out.
    client->refresh_result = 7;
    list.push_back(nullptr);
    // The link's own code is passed on, and the devices already known are appended behind the null
    // entry. G7 belongs to the same account but is blacklisted.
    EXPECT_EQ(7, manager->handle_refresh_peer_devices(hash_a, list));
    EXPECT_EQ((lines{"(none)", "D4"}), pins(list));

    // A fetch that never ends fails once the wait is over, with the same devices.
    client->hang_refreshes = true;
    list.clear();
    EXPECT_EQ(1, manager->handle_refresh_peer_devices(hash_a, list));
    EXPECT_EQ(lines{"D4"}, pins(list));

    // A stopped link refuses at once.
    client->running = false;
    list.clear();
    EXPECT_EQ(1, manager->handle_refresh_peer_devices(hash_a, list));
    // A fetch that was started and failed still gives the known devices, but a link that refuses
    // to start one gives none.
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(1, manager->handle_request_peer_device_refresh(hash_a));
    EXPECT_EQ(2u, count("refresh_peer_devices request failed user: " + hash_a + " Error: 0x1"));
    EXPECT_EQ(0, manager->handle_request_peer_device_refresh(""));
    client->running = true;
    EXPECT_EQ(0, manager->handle_request_peer_device_refresh(""));
    // Three fetches reached the link: the one that failed with 7, the one that hung, and the last
    // one through the empty hash. The requests made while it was stopped are not among them.
    EXPECT_EQ(3u, client->refreshes.size());

    // A WAN connection from an address the table does not know makes every link
    // fetch its table.
    std::shared_ptr<vexid_principal> principal;
    // The pin is known but the address is not, so the request itself fails and the fetch it causes
    // runs in the background.
    EXPECT_EQ(1, manager->handle_vexid_information_request("D4@fd00::1", principal));
    EXPECT_TRUE(testsupport::waitUntil([&] { return client->update_requests == 1; }));
}

// A service can be switched per device or updated by its uid. An unknown pin or uid gives -1;
// repeating a switch succeeds but is not announced again.
TEST_F(AccountDevices, WorkstationServicesPerDeviceAndByUid)
{
    EXPECT_EQ(-1, manager->handle_enable_workstation_service("9999", "zel::remote_access", true));
    EXPECT_EQ(0, manager->handle_enable_workstation_service("D4", "zel::remote_access", true));
    EXPECT_EQ(0, manager->handle_enable_workstation_service("D4", "zel::remote_access", true));
    // Two successful calls, one announcement: the second changed nothing.
    EXPECT_EQ(lines{"D4 on"}, services->remote_access->device_changes);
    EXPECT_EQ(-1, manager->handle_workstation_service_update("zel::other", "<x/>"));
    EXPECT_EQ(0, manager->handle_workstation_service_update("zel::remote_access", "<x/>"));
}

// Gives the manager a factory that makes real entries for its links and follows them through
// creation at start-up, a link that asks to be dropped, and one that fails to start.
TEST_F(AccountDevices, LinksAreMadeStoppedAndForceStopped)
{
    std::vector<std::shared_ptr<fake_p2p_client>> made;
    p2p_factory = [&](const std::shared_ptr<vexid_principal> &principal,
                      const workstation_information &) {
        made.push_back(std::make_shared<fake_p2p_client>(principal));
        return made.back();
    };
    // Start-up makes the links of the two enabled, signed-in principals.
    manager.reset();
    manager = make_manager();
    connect_link();
    ASSERT_EQ(2u, made.size());
    std::vector<std::string> enabled;
    manager->handle_enabled_p2p_link_vexids(enabled);
    EXPECT_EQ((lines{hash_a, hash_b}), enabled);

    // A link whose principal went offline asks to be disabled; its
    // unregistration goes on while it is stopping.
    const auto first = made[0];
    first->ask_to_be_dropped(first);
    EXPECT_TRUE(testsupport::waitUntil([&] {
        // A new list for each poll, as the request appends and the hashes would otherwise pile up
        // until the comparison could no longer succeed.
        std::vector<std::string> now;
        manager->handle_enabled_p2p_link_vexids(now);
        return now == lines{hash_b};
    }));
    // The link is asked to stop but is not forced. The workstation services keep running, because
    // the link of the other account is still there.
    EXPECT_EQ(1, first->stop_requests);
    EXPECT_EQ(0, services->stops);

    // A link that fails to start is dropped with its result.
    p2p_factory = [&](const std::shared_ptr<vexid_principal> &principal,
                      const workstation_information &) {
        made.push_back(std::make_shared<fake_p2p_client>(principal));
        made.back()->start_result = 2;
        return made.back();
    };
    // The link's start result, 2, is returned unchanged, and the enabled list read next must not
    // contain the account whose link failed.
    EXPECT_EQ(2, manager->handle_enable_vexid_p2p_link(hash_a, true));
    EXPECT_EQ(1u, count("[handle_enable_vexid_p2p_link] failed. Error: 0x2"));
    enabled.clear();
    manager->handle_enabled_p2p_link_vexids(enabled);
    EXPECT_EQ(lines{hash_b}, enabled);
    // Enabling again first force-stops the links still stopping.
    EXPECT_EQ(1, first->forced_stops);
}
