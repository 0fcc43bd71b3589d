// The peer manager on the real libcordlink over the USB device manager of the
// test's private bus: the simulated phone plugged in, unplugged and plugged in
// again, phones attached directly through the device manager's attach API, and
// the peer manager destroyed while a phone comes and goes.
#include "base/Wait.h"
#include "meshkeeper/configuration_fixture.h"
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager.h"
#include "peer_manager_doubles.h"
#include "phonesim_process.h"
#include "test_certificates.h"
#include "tunnel_addresses.h"

#include <PhoneAttachment.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>

namespace {

using namespace doubles;
using certificate_ptr = std::shared_ptr<zel::certificate::X509Certificate>;
using lines = std::vector<std::string>;
namespace du = zel::devedaz_utility;

const std::string ecoid = "W-0123456789abcdef0123456789abcdef";
const std::string pin = "2A5B0C1D";

// Addresses are compared as text so that a failed expectation prints something readable.
std::string text(const address &where)
{
    return du::ipv6_address_to_string(where);
}

p2p_service_info service(const std::string &name)
{
    p2p_service_info info;
    info.name = name;
    info.protocol = "tcp";
    info.port = 8080;
    return info;
}

// Runs the manager with the real cordlink library and a fake tunnel client, so address changes
// here come from USB events and direct sightings. Tests watch the manager's USB cache, which fills
// asynchronously, and then check the device, the browser and the update count.
class UsbPeerManager : public configuration_test
{
protected:
    // A failed assertion here keeps the test body from running, so the tests can use cordlink
    // without checking it.
    void SetUp() override
    {
        configuration_test::SetUp();
        cordlink = create_cordlink_api();
        ASSERT_TRUE(cordlink) << "libcordlink.so did not load";
    }
    // The manager is destroyed before the phone stops, so it does not have to handle the removal
    // that stopping causes, and before the base fixture takes its configuration down.
    void TearDown() override
    {
        manager.reset();
        phone.stop();
        configuration_test::TearDown();
    }

    // Builds and starts a manager from the fixture's current state. The cordlink object is shared
    // by successive managers, while the fake tunnel client is new for each. A test that wants its
    // own system checks must set them before calling this; otherwise the pointer is null.
    std::unique_ptr<peer_manager> make_manager()
    {
        peer_manager_links links;
        links.vttun = std::make_shared<fake_vttun>();
        links.cordlink = cordlink;
        links.create_rpc_server = [this](peer_manager_rpc_server_notify &) { return rpc; };
        links.system_checks = checks;
        auto made = std::make_unique<peer_manager>(ecoid, std::make_shared<fake_vexid_manager>(),
                                                   nullptr, links);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(made->start());
        return made;
    }

    // The simulated phone plugged in with that pin and P2P address.
    void plug_phone(const std::string &p2p_address)
    {
        ASSERT_TRUE(phone.start({"--quiet", "--address", "127.0.0.1", "--port", "0", "--usb",
                                 "--usb-pin", pin, "--usb-p2p-address", p2p_address}));
    }

    // Waits until the complete cache equals the list, order included, newest arrival first. An
    // entry reads "pin address connected" or "pin address disconnected", followed by "override"
    // and the replaced address if there is one.
    bool usb_devices_are(const lines &expected)
    {
        return testsupport::waitUntil(
            [&] { return peer_manager_test_access::usb_devices(*manager) == expected; });
    }

    // Gives the empty address when no device is found for the pin, so a comparison fails instead
    // of dereferencing null.
    address device_address()
    {
        device_ptr_type device;
        manager->handle_peer_device_request_by_pin(pin, device);
        return device ? device->get_ipv6_address() : address();
    }

    // Matches text anywhere in the log since it was last cleared, so clear it first when an
    // earlier step could have written the same message.
    bool logged(const std::string &what)
    {
        return testsupport::waitUntil([&] { return count_of(log.text(), what) > 0; });
    }

    using device_ptr_type = std::shared_ptr<peer_device>;
    std::shared_ptr<cordlink_api> cordlink;
    std::shared_ptr<recording_rpc_server> rpc = std::make_shared<recording_rpc_server>();
    std::shared_ptr<p2p_diagnostic::system_checks> checks;
    std::unique_ptr<peer_manager> manager;
    phonesim_process phone;
    // Both addresses below come from this certificate, which is what entitles the paired phone to
    // move between them. It must stay declared before them because they are derived from it during
    // construction.
    const certificate_ptr certificate = test_certificates::make({"Phone", "", ""}, 1);
    const address wan = tunnel_addresses::derive(*certificate, {1, 1, 1, 1, 1});
    const address mux = tunnel_addresses::derive(*certificate, {2, 2, 2, 2, 2});
};

// A paired phone seen over the WAN: once plugged in, its mux address is its
// tunnel address, and its services move there.
TEST_F(UsbPeerManager, PairedPhoneMovesToItsMuxAddressAndStaysCachedWhenUnplugged)
{
    ASSERT_TRUE(
        peer_device(pin, "phone", 3, "P", "17", address(), "", nullptr, certificate).is_valid());
    manager = make_manager();
    auto browser = std::make_shared<recording_rpc_client>();
    manager->handle_start_service_browse(browser, "files");
    manager->on_service_available(wan, service("files"), discovered_p2p_service::wan);
    ASSERT_EQ(text(wan), text(device_address()));
    // Reading the events also empties the recorder, so the next take shows just what plugging in
    // caused.
    EXPECT_EQ(lines{pin + " files " + text(wan) + " 2"}, browser->take());

    plug_phone(text(mux));
    const std::string cached = pin + " " + text(mux);
    // The override is the WAN address that the mux address replaced; it is kept in the cache
    // entry.
    ASSERT_TRUE(usb_devices_are({cached + " connected override " + text(wan)}));
    EXPECT_EQ(text(mux), text(device_address()));
    // The withdrawal at the old address must reach the browser before the announcement at the new
    // one.
    EXPECT_EQ((lines{pin + " files " + text(wan) + " 0", pin + " files " + text(mux) + " 2"}),
              browser->take());

    // Unplugged: the entry stays with its address; the device is not touched.
    phone.signal(SIGUSR1);
    ASSERT_TRUE(usb_devices_are({cached + " disconnected override " + text(wan)}));
    EXPECT_EQ(text(mux), text(device_address()));

    // Plugged in again: one entry, the overridden WAN address carried over, and
    // with the services already at the mux address nothing moves.
    const int updates = rpc->device_updates;
    // SIGUSR2 plugs the simulated phone back in, as SIGUSR1 unplugged it.
    phone.signal(SIGUSR2);
    ASSERT_TRUE(usb_devices_are({cached + " connected override " + text(wan)}));
    EXPECT_EQ(updates, rpc->device_updates);
    EXPECT_TRUE(browser->take().empty());
}

// WAN services that the registration service announced without a usable
// address are announced at the mux address once the phone is plugged in.
TEST_F(UsbPeerManager, PendingWanServicesAreAnnouncedAtTheMuxAddress)
{
    ASSERT_TRUE(
        peer_device(pin, "phone", 3, "P", "17", address(), "", nullptr, certificate).is_valid());
    manager = make_manager();
    auto browser = std::make_shared<recording_rpc_client>();
    manager->handle_start_service_browse(browser, "files");
    std::shared_ptr<peer_device> device;
    // Pending services are set on the very object the manager holds, and before the phone is
    // plugged in, because the arrival is what consumes them.
    ASSERT_EQ(0, manager->handle_peer_device_request_by_pin(pin, device));
    device->set_pending_wan_services({service("files")});

    plug_phone(text(mux));
    // There is no override part here: the phone was paired with an empty address, so the mux
    // address replaced nothing.
    ASSERT_TRUE(usb_devices_are({pin + " " + text(mux) + " connected"}));
    EXPECT_TRUE(logged("[mux_device_connect] - Updating invalid WAN services with mux address."));
    EXPECT_TRUE(device->get_pending_wan_services().empty());
    EXPECT_EQ(text(mux), text(device->get_ipv6_address()));
    EXPECT_EQ(lines{pin + " files " + text(mux) + " 2"}, browser->take());
}

// The phone's USB properties alone do not move a paired device: the address
// must come from one of the device's certificates.
TEST_F(UsbPeerManager, MuxAddressNoCertificateDerivesIsRefused)
{
    ASSERT_TRUE(
        peer_device(pin, "phone", 3, "P", "17", address(), "", nullptr, certificate).is_valid());
    manager = make_manager();
    manager->on_service_available(wan, service("files"), discovered_p2p_service::wan);
    const int updates = rpc->device_updates;

    // Uses the same derivation input as mux but another certificate, so the result is a
    // well-formed tunnel address that the paired phone's certificate does not yield.
    const address stranger =
        tunnel_addresses::derive(*test_certificates::make({"Other", "", ""}, 2), {2, 2, 2, 2, 2});
    plug_phone(text(stranger));
    // The refusal concerns the paired device, not the cache: the USB entry is still listed as
    // connected, without an override.
    ASSERT_TRUE(usb_devices_are({pin + " " + text(stranger) + " connected"}));
    EXPECT_TRUE(logged("is not derived from the device's certificates"));
    EXPECT_EQ(text(wan), text(device_address()));
    EXPECT_EQ(updates, rpc->device_updates);
}

// Phones attached straight through the device manager's attach API.
class AttachedPhones : public UsbPeerManager
{
protected:
    void SetUp() override
    {
        UsbPeerManager::SetUp();
        std::string error;
        ASSERT_TRUE(attachment.connect(error)) << error;
    }

    // Returns the handle that detach needs. On failure it records the error and the handle may
    // still be 0.
    std::uint64_t attach(const usbdevmgr::PropertyList &properties)
    {
        std::uint64_t device = 0;
        std::string error;
        EXPECT_TRUE(attachment.attach(properties, false, device, error)) << error;
        return device;
    }

    // The pin travels as a number, while the manager's cache shows it in hexadecimal: 0xAB is
    // listed as "AB".
    static usbdevmgr::PropertyList phone_properties(std::uint32_t number,
                                                    const std::string &p2p_address)
    {
        return {{"VTPIN", number}, {"GUID", std::string("{guid}")}, {"P2PAddress", p2p_address}};
    }

    // The handlers do nothing, since these tests need the phones' properties and their coming and
    // going, not any traffic.
    usbdevmgr::PhoneAttachment attachment{usbdevmgr::PhoneAttachment::Handlers{
        [](std::uint64_t, const std::string &, bool, int) { return false; }, [](std::uint64_t) {}}};
};

TEST_F(AttachedPhones, PropertiesThatAreRefused)
{
    manager = make_manager();
    struct unusable_case
    {
        const char *what;
        usbdevmgr::PropertyList properties;
        const char *message;
    };
    // Each row spoils one property and leaves the others usable, so the message identifies the
    // check that refused it. The messages print the pin in decimal: 0xAB is 171.
    const std::vector<unusable_case> cases = {
        {"pin 0", phone_properties(0, "fd00::1"), "Unable to extract pin device property"},
        {"no GUID",
         {{"VTPIN", std::uint32_t(0xAB)}, {"P2PAddress", std::string("fd00::1")}},
         "Unable to acquire device guid property"},
        {"no P2PAddress",
         {{"VTPIN", std::uint32_t(0xAB)}, {"GUID", std::string("{guid}")}},
         "Unable to acquire device p2p address property"},
        {"empty address", phone_properties(0xAB, ""), "Device: 171 p2p Ipv6 addr is not an IPv6"},
        {"unspecified", phone_properties(0xAB, "::"), "Device: 171 p2p Ipv6 addr is unspecified"},
        {"link-local", phone_properties(0xAB, "fe80::1"),
         "Device: 171 p2p Ipv6 addr not in correct range"},
        {"global", phone_properties(0xAB, "2001:db8::1"),
         "Device: 171 p2p Ipv6 addr not in correct range"},
    };
    for (const auto &refused : cases) {
        SCOPED_TRACE(refused.what);
        log.clear();
        const auto device = attach(refused.properties);
        EXPECT_TRUE(logged(refused.message));
        std::string error;
        // Detaching proves the refusal. The cache would also be empty before the arrival was
        // handled, so the test waits for the removal to report no cached instance and then looks
        // at the list.
        attachment.detach(device, error);
        EXPECT_TRUE(logged("[mux_device_disconnect] - no cached instance found"));
        EXPECT_TRUE(peer_manager_test_access::usb_devices(*manager).empty());
    }

    // The same phone with a tunnel address: cached under its pin in hexadecimal.
    attach(phone_properties(0xAB, "fd00::1"));
    // No phone is paired in this test, so being cached depends on the USB properties and not on a
    // pairing.
    EXPECT_TRUE(usb_devices_are({"AB fd00::1 connected"}));
}

TEST_F(AttachedPhones, TheHundredAndFirstPhoneEvictsTheOldest)
{
    manager = make_manager();
    // The pin and the last group of the address carry the same number in hexadecimal, so phone 101
    // is "65" at fd00::65.
    for (std::uint32_t number = 1; number <= 101; ++number) {
        char p2p_address[32];
        std::snprintf(p2p_address, sizeof p2p_address, "fd00::%x", number);
        attach(phone_properties(number, p2p_address));
    }
    // Arrivals are handled asynchronously, so wait for the last phone to reach the front before
    // counting.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const auto cached = peer_manager_test_access::usb_devices(*manager);
        return !cached.empty() && cached.front() == "65 fd00::65 connected";
    }));
    const auto cached = peer_manager_test_access::usb_devices(*manager);
    // The cache holds 100 entries. The 101st arrival pushed out phone 1, which leaves phone 2 as
    // the oldest, at the back.
    EXPECT_EQ(100u, cached.size());
    EXPECT_EQ("2 fd00::2 connected", cached.back());
}

// The diagnostics list the attached phones whose USB network adapter is found:
// the adapter with an address in the subnet of the phone's USB address.
TEST_F(AttachedPhones, DiagnosticsListThePhonesWhoseAdapterIsFound)
{
    p2p_diagnostic::system_roots roots;
    // The checks read network state from a directory tree made by the test, so the result does not
    // depend on the machine's own adapters.
    roots.class_net = std::string(std::getenv("TMPDIR")) + "/diagnostics/net";
    boost::filesystem::create_directories(roots.class_net + "/usb0");
    du::write_file(roots.class_net + "/usb0/operstate", "up\n");
    checks = p2p_diagnostic::create_system_checks(roots, [] {
        return std::vector<p2p_diagnostic::interface_ipv4>{{"eth0", 0xc0a80114, 0xffffff00},
                                                           {"usb0", 0x0afe0001, 0xffffff00}};
    });
    // Must follow the assignment to checks, which make_manager copies into the links.
    manager = make_manager();
    const auto with_ipv4 = [](std::uint32_t number, const std::string &p2p_address,
                              const char *ipv4) {
        auto properties = phone_properties(number, p2p_address);
        in_addr where{};
        inet_pton(AF_INET, ipv4, &where);
        // The property carries the address as inet_pton stores it, in network byte order, unlike
        // the plain numbers in the adapter list above.
        properties.emplace_back("ipv4address", std::uint32_t(where.s_addr));
        return properties;
    };
    const auto near = attach(with_ipv4(0xA1, "fd00::a1", "10.254.0.2"));
    attach(with_ipv4(0xB2, "fd00::b2", "10.9.0.2"));
    attach(phone_properties(0xC3, "fd00::c3"));
    ASSERT_TRUE(usb_devices_are(
        {"C3 fd00::c3 connected", "B2 fd00::b2 connected", "A1 fd00::a1 connected"}));

    std::string document;
    ASSERT_EQ(0, manager->handle_get_p2p_diagnostic_info(document));
    // The match runs from the opening to the closing UsbDevices tag, so it also proves that B2 and
    // C3 are left out.
    EXPECT_NE(std::string::npos,
              document.find("<UsbDevices><UsbDevice><Uid>A1</Uid><NetworkAdapter><Name>usb0</"
                            "Name><Ipv4Address>10.254.0.1</Ipv4Address><CiscoFilterBindingEnabled>"
                            "false</CiscoFilterBindingEnabled><Win32SystemDeviceInfo><HasProblem>"
                            "false</HasProblem><ProblemCode>6</ProblemCode></"
                            "Win32SystemDeviceInfo></NetworkAdapter></UsbDevice></UsbDevices>"))
        << document;

    // Unplugged, the phone stays cached but is no longer listed.
    std::string error;
    ASSERT_TRUE(attachment.detach(near, error)) << error;
    // A1 keeps its place at the end of the list; a removal changes its state and not its position.
    ASSERT_TRUE(usb_devices_are(
        {"C3 fd00::c3 connected", "B2 fd00::b2 connected", "A1 fd00::a1 disconnected"}));
    ASSERT_EQ(0, manager->handle_get_p2p_diagnostic_info(document));
    EXPECT_NE(std::string::npos, document.find("<UsbDevices></UsbDevices>")) << document;
}

// Each destruction withdraws the advice before the manager's members go, so no
// arrival or removal reaches a freed manager (run under the sanitizers too).
TEST_F(UsbPeerManager, DestroyedWhileThePhoneComesAndGoes)
{
    // Plugged in before any manager exists, so the manager has to pick up a phone that is already
    // there as well as later arrivals.
    plug_phone(text(mux));
    manager = make_manager();
    ASSERT_TRUE(usb_devices_are({pin + " " + text(mux) + " connected"}));
    manager.reset();

    std::atomic<bool> running{true};
    std::atomic<int> toggles{0};
    // Starts with an unplug, since the phone is plugged in at this point, and then alternates.
    // Avoid fatal assertions between here and the join: returning early would destroy a joinable
    // thread, which ends the process.
    std::thread toggler([&] {
        while (running) {
            phone.signal(toggles++ % 2 == 0 ? SIGUSR1 : SIGUSR2);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    for (int round = 0; round < 30; ++round) {
        manager = make_manager();
        // Ten milliseconds against a toggle about every three lets arrivals and removals fall at
        // varying points of a manager's start, life and destruction.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        manager.reset();
    }
    running = false;
    // The thread uses the fixture's phone and the local counters, so it must finish before the
    // test returns.
    toggler.join();
    // Confirms that the phone really kept toggling: more signals than the 30 rounds.
    EXPECT_GT(toggles, 30);
}

} // namespace
