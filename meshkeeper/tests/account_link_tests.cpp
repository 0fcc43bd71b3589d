// The peer manager's account links against the simulated cloud, signed in through
// the account manager: enabling and disabling a principal's link, the account's
// phones becoming paired devices, the links and devices a restart restores (also
// while the account service cannot be reached), and the session events that
// withdraw and register the WAN services.
#include "account/account_manager.h"
#include "account/perform_with_proxy.h"
#include "base/CloudSim.h"
#include "base/Wait.h"
#include "configuration/peer_manager_configuration.h"
#include "manual_clock.h"
#include "meshkeeper/account_sign_in.h"
#include "meshkeeper/cloud_environment.h"
#include "meshkeeper/cloud_requests.h"
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager.h"
#include "peer_manager_doubles.h"
#include "test_certificates.h"
#include "tunnel_addresses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using namespace doubles;
using testsupport::alice;
using testsupport::bob;
using certificate_ptr = std::shared_ptr<zel::certificate::X509Certificate>;
using lines = std::vector<std::string>;

const char workstation_ecoid[] = "W-0123456789abcdef0123456789abcdef";

certificate_ptr certificate(long serial)
{
    return test_certificates::make({"Phone " + std::to_string(serial), "", ""}, serial);
}

// The ids of an account's devices at the bridge.
std::set<std::string> bridge_devices(const testsupport::SeedAccount &account)
{
    std::set<std::string> ids;
    const auto state = cloud->state();
    for (const auto &item : state.get_child("accounts")) {
        if (item.second.get("login", "") != account.email)
            continue;
        for (const auto &device : item.second.get_child("devices"))
            ids.insert(device.second.get("id", ""));
    }
    return ids;
}

// Text as a JSON string; what the seeds hold needs no escapes but these.
std::string json_string(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out + "\"";
}

// A phone of the account as it publishes itself at the bridge: its certificate, its
// "friendly" service (name "Phone PIN" unless named, OS version, hardware id) and a
// "files" service; its address is the certificate's tunnel address.
struct phone_seed
{
    std::string pin;
    certificate_ptr cert;
    std::string fname; // empty: "Phone PIN"
    std::string os = "14";
    std::string hwid = "1f";
};

void seed_phones(const testsupport::SeedAccount &account, const std::vector<phone_seed> &phones)
{
    std::string devices;
    for (const auto &phone : phones)
        devices +=
            std::string(devices.empty() ? "" : ", ") + "{\"id\": " + json_string(phone.pin) +
            ", \"type\": \"smartphone\", \"certificate\": " + json_string(phone.cert->to_pem()) +
            ", \"phone\": {\"fname\": " +
            json_string(phone.fname.empty() ? "Phone " + phone.pin : phone.fname) +
            ", \"os\": " + json_string(phone.os) + ", \"hwid\": " + json_string(phone.hwid) +
            ", \"service\": {\"name\": \"files\", \"port\": 4443}}}";
    ASSERT_TRUE(cloud->controlBridge("{\"login\": " + json_string(account.email) +
                                     ", \"devices\": [" + devices + "]}"));
}

// The account's device goes from the bridge.
bool remove_phone(const testsupport::SeedAccount &account, const std::string &pin)
{
    return cloud->controlBridge("{\"login\": " + json_string(account.email) +
                                ", \"remove_device\": " + json_string(pin) + "}");
}

std::vector<std::string> enabled_principals()
{
    auto list = create_peer_manager_configuration()->load_enabled_principals();
    std::sort(list.begin(), list.end());
    return list;
}

class account_link_test : public cloud_account_test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(cloud, nullptr);
        use_cloud(*cloud);
        put_dword(account_key, "allow_multiple_login", 1);
        cloud->clearFaults();
        for (const auto *account : {&alice, &bob})
            ASSERT_TRUE(cloud->controlBridge("{\"login\": \"" + account->email +
                                             "\", \"clear_devices\": true}"));
        workstation_service_manager::set_instance(services);
        accounts = std::make_shared<zel::vexidex::account_manager>(workstation_ecoid);
    }
    void TearDown() override
    {
        manager.reset();
        accounts.reset();
        workstation_service_manager::set_instance(nullptr);
        if (HasFailure() && std::getenv("SHOW_LOG"))
            std::cerr << log.text();
    }

    std::string sign_in(const testsupport::SeedAccount &account)
    {
        const auto signed_in = oauth_sign_in(*accounts, *cloud, account);
        EXPECT_EQ(0, signed_in.result);
        return signed_in.principal ? signed_in.principal->ecoid_hash() : std::string();
    }

    // A started peer manager whose account links are this platform's.
    void start_manager()
    {
        peer_manager_links links;
        links.vttun = vttun;
        links.create_rpc_server = [this](peer_manager_rpc_server_notify &) { return rpc; };
        links.create_tunnel_manager_plugin = [this](const std::string &,
                                                    tunnel_manager_plugin_notify &notify) {
            link = std::make_shared<fake_tunnel_manager>(notify);
            link->workstation_address = zel::devedaz_utility::ipv6_address_from_string("fd00::7");
            link->root_certificate_pem = root->to_pem();
            return link;
        };
        links.create_p2p_client = create_platform_peer_manager_links().create_p2p_client;
        manager = std::make_unique<peer_manager>(workstation_ecoid, accounts, nullptr, links);
        ASSERT_TRUE(manager->start());
    }

    // The tunnel service connects: the desktop has its address and certificate,
    // and the workstation services were started if a link was already there.
    void connect_tunnel_service()
    {
        const std::size_t started = logged("[Exit] do_start_workstation_services");
        link->connect();
        ASSERT_TRUE(testsupport::waitUntil([&] {
            return manager->wait_for_burrowd_connected({}) == 0 &&
                   logged("[Exit] do_start_workstation_services") > started;
        }));
    }

    std::uint32_t register_service(const std::string &name, bool lan, bool wan)
    {
        p2p_service_info info;
        info.name = name;
        info.protocol = "tcp";
        info.port = 8080;
        std::uint32_t cookie = 0;
        manager->register_p2p_service(info, lan, wan, cookie);
        return cookie;
    }

    std::size_t logged(const std::string &text) { return count_of(log.text(), text); }

    // The device took what its account's table lists for it.
    bool listed(const std::string &pin)
    {
        const auto device = manager->find_device_by_pin(pin);
        return device && device->get_friendly_name() == "Phone " + pin &&
               device->get_hardware_id() == 0x1f;
    }

    const certificate_ptr root = certificate(99);
    std::shared_ptr<fake_vttun> vttun = std::make_shared<fake_vttun>();
    std::shared_ptr<recording_rpc_server> rpc = std::make_shared<recording_rpc_server>();
    std::shared_ptr<fake_workstation_services> services =
        std::make_shared<fake_workstation_services>();
    std::shared_ptr<fake_tunnel_manager> link;
    std::shared_ptr<zel::vexidex::account_manager> accounts;
    std::unique_ptr<peer_manager> manager;
};

TEST_F(account_link_test, EnablingRegistersTheDesktopAndDisablingTakesItBack)
{
    const std::string hash = sign_in(alice);
    start_manager();
    register_service("wanservice", false, true);
    register_service("lanservice", true, false);
    connect_tunnel_service();

    EXPECT_EQ(1, manager->handle_enable_vexid_p2p_link(std::string(40, 'f'), true));
    EXPECT_EQ(1, logged("Unable to local principal. eh: " + std::string(40, 'f')));
    EXPECT_EQ(1, manager->handle_enable_vexid_p2p_link(hash, false));

    ASSERT_EQ(0, manager->handle_enable_vexid_p2p_link(hash, true)) << log.text();
    EXPECT_EQ(std::set<std::string>{workstation_ecoid}, bridge_devices(alice));
    EXPECT_EQ(lines{hash}, enabled_principals());
    EXPECT_EQ(1, services->starts);
    std::vector<std::string> enabled;
    EXPECT_EQ(0, manager->handle_enabled_p2p_link_vexids(enabled));
    EXPECT_EQ(lines{hash}, enabled);
    // Only the service registered for the WAN goes to the new link.
    EXPECT_EQ(1,
              logged("[handle_enable_vexid_p2p_link] register_p2p_service. Service: wanservice"));
    EXPECT_EQ(0,
              logged("[handle_enable_vexid_p2p_link] register_p2p_service. Service: lanservice"));

    // A second enable leaves the running link alone.
    EXPECT_EQ(1, manager->handle_enable_vexid_p2p_link(hash, true));
    EXPECT_EQ(1, logged("Existing sessions found for vexid user."));

    EXPECT_EQ(0, manager->handle_enable_vexid_p2p_link(hash, false));
    EXPECT_TRUE(bridge_devices(alice).empty());
    EXPECT_TRUE(enabled_principals().empty());
    EXPECT_EQ(1, services->stops);
    EXPECT_EQ(1, manager->handle_enable_vexid_p2p_link(hash, false));
    EXPECT_EQ(2, logged("Unable to locate vexid p2p client."));
}

TEST_F(account_link_test, APhoneOfTheAccountBecomesAPairedDevice)
{
    scoped_manual_clock clock;
    const std::string hash = sign_in(alice);
    const auto phone = certificate(7);
    const auto home = tunnel_addresses::derive(*phone);
    seed_phones(alice, {{"0A0B", phone}});
    start_manager();
    const auto browser = std::make_shared<recording_rpc_client>();
    manager->handle_start_service_browse(browser, "files");
    connect_tunnel_service();

    ASSERT_EQ(0, manager->handle_enable_vexid_p2p_link(hash, true)) << log.text();
    EXPECT_EQ((std::set<std::string>{workstation_ecoid, "0A0B"}), bridge_devices(alice));
    // The registration's first update of the account's table pairs the phone
    // through the account, with what it publishes.
    ASSERT_TRUE(testsupport::waitUntil([&] { return listed("0A0B"); })) << log.text();
    const auto device = manager->find_device_by_pin("0A0B");
    EXPECT_EQ(hash, device->get_vexid_ecoid_hash());
    ASSERT_TRUE(device->get_vexid_certificate());
    EXPECT_EQ(phone->sha1_fingerprint_hex(),
              device->get_vexid_certificate()->sha1_fingerprint_hex());
    EXPECT_FALSE(device->is_manually_paired());
    EXPECT_EQ("14", device->get_os_version());
    EXPECT_EQ(home, device->get_ipv6_address());
    // Persisted, its certificate in the device store and in the tunnel
    // service's peer list; its service is a WAN sighting.
    EXPECT_TRUE(peer_device("0A0B").is_valid());
    EXPECT_EQ(1u, store_files("ZELP2PSTORE").count(phone->sha1_fingerprint_hex() + ".pem"));
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const auto history = link->peer_list_history();
        return !history.empty() && history.back() == lines{"0A0B"};
    }));
    EXPECT_TRUE(testsupport::waitUntil([&] { return browser->size() != 0; }));
    EXPECT_EQ(lines{"0A0B files " + zel::devedaz_utility::ipv6_address_to_string(home) + " 2"},
              browser->take());

    // A phone the account gains arrives with a refresh once the table is more
    // than 10 s old.
    seed_phones(alice, {{"0C0D", certificate(8)}});
    clock->advance(std::chrono::seconds(11));
    peer_manager_rpc_server_notify::device_list devices;
    ASSERT_EQ(0, manager->handle_refresh_peer_devices(hash, devices)) << log.text();
    EXPECT_TRUE(listed("0C0D"));
    lines pins;
    for (const auto &device : devices)
        pins.push_back(device->get_pin());
    std::sort(pins.begin(), pins.end());
    EXPECT_EQ((lines{"0A0B", "0C0D"}), pins);

    // Disabling the link takes the account pairing: the phone, paired only so,
    // is gone with its certificate.
    EXPECT_EQ(0, manager->handle_enable_vexid_p2p_link(hash, false));
    EXPECT_FALSE(manager->find_device_by_pin("0A0B"));
    EXPECT_FALSE(peer_device("0A0B").is_valid());
    EXPECT_EQ(0u, store_files("ZELP2PSTORE").count(phone->sha1_fingerprint_hex() + ".pem"));
}

// What the account's table says of its phones changes at the bridge, one change a
// phone, and one refresh merges them all.
TEST_F(account_link_test, ARefreshMergesWhatTheAccountChangedOfItsPhones)
{
    scoped_manual_clock clock;
    const std::string hash = sign_in(alice);
    std::vector<phone_seed> phones;
    for (const char *pin : {"A1", "B2", "C3", "D4", "E5", "F6", "A7"})
        phones.push_back({pin, certificate(phones.size() + 1)});
    {
        // A7 was also paired by hand.
        const peer_device both("A7", "phone", 0x1f, "Phone A7", "14", {}, hash, phones.back().cert,
                               certificate(17));
        ASSERT_TRUE(both.is_valid());
    }
    seed_phones(alice, phones);
    start_manager();
    connect_tunnel_service();
    ASSERT_EQ(0, manager->handle_enable_vexid_p2p_link(hash, true)) << log.text();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return std::all_of(phones.begin(), phones.end(),
                           [&](const phone_seed &phone) { return listed(phone.pin); });
    })) << log.text();

    using device_ptr = std::shared_ptr<peer_device>;
    const auto renewed = certificate(16);
    const struct
    {
        const char *name;
        std::size_t phone;
        std::function<void(phone_seed &)> change; // none: the phone leaves the account
        std::function<void(const device_ptr &)> expect;
    } cases[] = {
        {"a new name", 0, [](phone_seed &p) { p.fname = "Kitchen phone"; },
         [](const device_ptr &d) {
             ASSERT_TRUE(d);
             EXPECT_EQ("Kitchen phone", d->get_friendly_name());
         }},
        {"a new OS version", 1, [](phone_seed &p) { p.os = "15"; },
         [](const device_ptr &d) {
             ASSERT_TRUE(d);
             EXPECT_EQ("15", d->get_os_version());
         }},
        {"no OS version", 2, [](phone_seed &p) { p.os.clear(); },
         [](const device_ptr &d) {
             ASSERT_TRUE(d);
             EXPECT_EQ("", d->get_os_version());
         }},
        {"a new hardware id", 3, [](phone_seed &p) { p.hwid = "2e"; },
         [](const device_ptr &d) {
             ASSERT_TRUE(d);
             EXPECT_EQ(0x2eu, d->get_hardware_id());
         }},
        {"a new certificate", 4, [&](phone_seed &p) { p.cert = renewed; },
         [&](const device_ptr &d) {
             ASSERT_TRUE(d);
             ASSERT_TRUE(d->get_vexid_certificate());
             EXPECT_EQ(renewed->sha1_fingerprint_hex(),
                       d->get_vexid_certificate()->sha1_fingerprint_hex());
             EXPECT_EQ(hash, d->get_vexid_ecoid_hash());
             EXPECT_EQ(1u,
                       store_files("ZELP2PSTORE").count(renewed->sha1_fingerprint_hex() + ".pem"));
         }},
        {"dropped", 5, nullptr,
         [](const device_ptr &d) {
             EXPECT_FALSE(d);
             EXPECT_FALSE(peer_device("F6").is_valid());
         }},
        {"dropped, paired by hand too", 6, nullptr,
         [](const device_ptr &d) {
             ASSERT_TRUE(d);
             EXPECT_TRUE(d->get_vexid_ecoid_hash().empty());
             EXPECT_FALSE(d->get_vexid_certificate());
             EXPECT_TRUE(d->get_manual_pairing_certificate());
             EXPECT_TRUE(d->is_manually_paired());
         }},
    };
    std::vector<phone_seed> changed;
    for (const auto &c : cases) {
        if (c.change) {
            changed.push_back(phones[c.phone]);
            c.change(changed.back());
        } else {
            ASSERT_TRUE(remove_phone(alice, phones[c.phone].pin)) << c.name;
        }
    }
    seed_phones(alice, changed);
    EXPECT_FALSE(remove_phone(alice, "F6")); // gone already

    clock->advance(std::chrono::seconds(11));
    peer_manager_rpc_server_notify::device_list devices;
    ASSERT_EQ(0, manager->handle_refresh_peer_devices(hash, devices)) << log.text();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.expect(manager->find_device_by_pin(phones[c.phone].pin));
    }
    lines pins;
    for (const auto &device : devices)
        pins.push_back(device->get_pin());
    std::sort(pins.begin(), pins.end());
    EXPECT_EQ((lines{"A1", "B2", "C3", "D4", "E5"}), pins);
}

// Nobody waits for an asynchronous refresh: with no principal it asks nothing; with
// one, for every principal when no hash is given, the account's phones are fetched.
TEST_F(account_link_test, AnAsynchronousRefreshFetchesForEveryPrincipal)
{
    scoped_manual_clock clock;
    const std::string hash = sign_in(alice);
    start_manager();
    connect_tunnel_service();
    cloud->state(true);
    EXPECT_EQ(0, manager->handle_request_peer_device_refresh(""));
    EXPECT_EQ(1, logged("handle_request_peer_device_refresh. User: "));
    EXPECT_EQ(0, logged("refresh_peer_devices request failed"));
    EXPECT_TRUE(recorded_requests(*cloud, "bridge").empty());

    // The link's start fetches the account's table twice: once registered, and once
    // its services were withdrawn.
    ASSERT_EQ(0, manager->handle_enable_vexid_p2p_link(hash, true)) << log.text();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const auto requests = recorded_requests(*cloud, "bridge");
        return std::count_if(requests.begin(), requests.end(), [](const auto &r) {
                   return r.method == "GET" && r.status < 300 &&
                          r.target.find("/korv-bridge/subscriber/" + alice.ecoid + "/device") == 0;
               }) >= 2;
    })) << log.text();
    seed_phones(alice, {{"0C0D", certificate(8)}});
    clock->advance(std::chrono::seconds(11));
    EXPECT_EQ(0, manager->handle_request_peer_device_refresh(""));
    EXPECT_TRUE(testsupport::waitUntil([&] { return listed("0C0D"); })) << log.text();
}

TEST_F(account_link_test, AWaitingRefreshAgainstAHangingServiceAnswersWithTheHeldDevices)
{
    scoped_manual_clock clock;
    const std::string hash = sign_in(alice);
    seed_phones(alice, {{"0A0B", certificate(7)}});
    start_manager();
    connect_tunnel_service();
    ASSERT_EQ(0, manager->handle_enable_vexid_p2p_link(hash, true)) << log.text();
    ASSERT_TRUE(testsupport::waitUntil([&] { return listed("0A0B"); })) << log.text();

    manager->set_refresh_wait_limit(std::chrono::milliseconds(300));
    ASSERT_TRUE(cloud->addFaults(R"({"faults": [{"path": "/korv-bridge/subscriber/)" + alice.ecoid +
                                 R"(/device", "delay_ms": 3000}]})"));
    clock->advance(std::chrono::seconds(11));
    peer_manager_rpc_server_notify::device_list devices;
    EXPECT_EQ(1, manager->handle_refresh_peer_devices(hash, devices));
    EXPECT_EQ(1, logged("refresh_peer_devices request failed user: " + hash + " timed out."));
    ASSERT_EQ(1u, devices.size());
    EXPECT_EQ("0A0B", devices[0]->get_pin());
}

TEST_F(account_link_test, DisablingOneOfTwoKeepsTheOtherAccountsDevicesAndBlacklist)
{
    const std::string first = sign_in(alice);
    const std::string second = sign_in(bob);
    // Saved before the start, and listed by the accounts: A1 through alice
    // only, B2 through alice and manually, C3 through bob; B2 and C3
    // blacklisted.
    const auto a1 = certificate(1), b2 = certificate(2), c3 = certificate(3);
    seed_phones(alice, {{"A1", a1}, {"B2", b2}});
    seed_phones(bob, {{"C3", c3}});
    {
        const auto store = create_peer_manager_configuration();
        store->set_principal_enabled(first, true);
        store->set_principal_enabled(second, true);
        for (const auto &[pin, hash, cert, manual] :
             {std::make_tuple("A1", first, a1, false), std::make_tuple("B2", first, b2, true),
              std::make_tuple("C3", second, c3, false)}) {
            const peer_device device(pin, "phone", 0, pin, "14", {}, hash, cert,
                                     manual ? certificate(4) : nullptr);
            ASSERT_TRUE(device.is_valid());
        }
        store->set_blacklisted("B2", true);
        store->set_blacklisted("C3", true);
    }
    start_manager();
    connect_tunnel_service();
    // Both links were restored, register the desktop once the address is known
    // and hand over their accounts' tables.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return bridge_devices(alice).count(workstation_ecoid) &&
               bridge_devices(bob).count(workstation_ecoid) && listed("A1") && listed("B2") &&
               listed("C3");
    })) << log.text();

    EXPECT_EQ(0, manager->handle_enable_vexid_p2p_link(first, false));
    EXPECT_EQ(0, services->stops);
    EXPECT_FALSE(manager->find_device_by_pin("A1"));
    const auto kept = manager->find_device_by_pin("B2");
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->get_vexid_ecoid_hash().empty());
    EXPECT_TRUE(kept->get_manual_pairing_certificate());
    EXPECT_TRUE(manager->find_device_by_pin("C3"));
    const auto store = create_peer_manager_configuration();
    EXPECT_FALSE(store->is_blacklisted("B2"));
    EXPECT_TRUE(store->is_blacklisted("C3"));
    EXPECT_EQ(lines{second}, enabled_principals());

    EXPECT_EQ(0, manager->handle_enable_vexid_p2p_link(second, false));
    EXPECT_EQ(1, services->stops);
    EXPECT_FALSE(manager->find_device_by_pin("C3"));
}

TEST_F(account_link_test, ARestartRestoresTheLinkAlsoWhileTheServiceIsDown)
{
    scoped_manual_clock clock;
    const std::string hash = sign_in(alice);
    const auto a1 = certificate(1);
    seed_phones(alice, {{"A1", a1}});
    {
        const peer_device device("A1", "phone", 0, "A1", "14", {}, hash, a1, nullptr);
        ASSERT_TRUE(device.is_valid());
        // Paired through an account that is neither signed in nor saved.
        const peer_device orphan("D4", "phone", 0, "D4", "14", {}, std::string(40, 'd'),
                                 certificate(4), nullptr);
        ASSERT_TRUE(orphan.is_valid());
        const auto store = create_peer_manager_configuration();
        store->set_principal_enabled(std::string(40, 'd'), true);
        store->set_principal_enabled(hash, true);
    }
    start_manager();
    connect_tunnel_service();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return bridge_devices(alice).count(workstation_ecoid) != 0 && listed("A1"); }));
    EXPECT_FALSE(manager->find_device_by_pin("D4"));
    EXPECT_EQ(lines{hash}, enabled_principals());
    manager.reset();
    accounts.reset();

    // A second process over the same folders while the account service
    // refuses every connection.
    ASSERT_TRUE(cloud->addFaults(R"({"faults": [
        {"path": "/refreshToken", "refuse": "close"}, {"path": "/userInfo", "refuse": "close"},
        {"path": "/token", "refuse": "close"},
        {"path": "/korv-bridge", "prefix": true, "refuse": "close"}]})"));
    log.clear();
    accounts = std::make_shared<zel::vexidex::account_manager>(workstation_ecoid);
    start_manager();
    const auto device = manager->find_device_by_pin("A1");
    ASSERT_TRUE(device);
    EXPECT_EQ(hash, device->get_vexid_ecoid_hash());
    EXPECT_TRUE(device->get_vexid_certificate());
    EXPECT_EQ(lines{hash}, enabled_principals());
    std::vector<std::string> enabled;
    manager->handle_enabled_p2p_link_vexids(enabled);
    EXPECT_EQ(lines{hash}, enabled);
    EXPECT_EQ(0, logged("Removing invalid principal information"));
    connect_tunnel_service();

    // Once the service answers, the principal's next try signs it in and the
    // link registers the desktop again.
    ASSERT_TRUE(
        cloud->controlBridge("{\"login\": \"" + alice.email + "\", \"clear_devices\": true}"));
    cloud->clearFaults();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        clock->advance(std::chrono::seconds(60));
        return bridge_devices(alice).count(workstation_ecoid) != 0;
    })) << log.text();
}

TEST_F(account_link_test, SessionEventsWithdrawAndRegisterTheWanServices)
{
    const std::string hash = sign_in(alice);
    start_manager();
    // Nothing registered: the session end withdraws nothing.
    EXPECT_EQ(0, manager->handle_sysevent_workstation_user_logout());
    EXPECT_EQ(1, logged("handle_sysevent_workstation_user_logout completed"));

    register_service("wanservice", false, true);
    register_service("lanservice", true, false);
    connect_tunnel_service();
    ASSERT_EQ(0, manager->handle_enable_vexid_p2p_link(hash, true));

    cloud->state(true);
    EXPECT_EQ(0, manager->handle_sysevent_workstation_user_logout());
    const auto deletes = recorded_requests(*cloud, "bridge");
    const auto withdrawn = std::count_if(deletes.begin(), deletes.end(), [](const auto &r) {
        return r.method == "DELETE" && r.status < 300 &&
               r.target == "/korv-bridge/device/" + std::string(workstation_ecoid) + "/p2pservice";
    });
    EXPECT_EQ(1, withdrawn);

    // A network change only asks for the proxy to be looked up again.
    log.clear();
    const auto before = recorded_requests(*cloud).size();
    ASSERT_FALSE(proxy_redetection_requested());
    manager->handle_sysevent_network_change();
    EXPECT_TRUE(proxy_redetection_requested());
    EXPECT_EQ(before, recorded_requests(*cloud).size());
    EXPECT_TRUE(log.text().empty()) << log.text();

    // Resume puts only the WAN services back on the WAN.
    EXPECT_EQ(0, manager->handle_sysevent_workstation_resume());
    EXPECT_EQ(1, logged("register_wan_p2p_service. Service: wanservice"));
    EXPECT_EQ(0, logged("register_wan_p2p_service. Service: lanservice"));
    EXPECT_EQ(1, logged("handle_sysevent_workstation_resume completed"));
}

} // namespace
