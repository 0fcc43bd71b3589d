// Phones paired by hand, through the real tunnel manager link to tetherkit in its
// test host: what is paired reaches the host's trusted folder and the store, and
// what is unpaired or blacklisted leaves both.
#include "base/Wait.h"
#include "configuration/peer_manager_configuration.h"
#include "meshkeeper/configuration_fixture.h"
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager.h"
#include "peer_manager_doubles.h"
#include "test_certificates.h"
#include "tunnel_manager_plugin_posix.h"
#include "tunnelmgr/test_host_process.h"

#include <gtest/gtest.h>

namespace {

using namespace doubles;
using certificate_ptr = std::shared_ptr<zel::certificate::X509Certificate>;
using names = std::set<std::string>;

const std::string ecoid = "W-0123456789abcdef0123456789abcdef";
const std::string devices_key = "SOFTWARE\\Zelwerk\\Meshkeeper\\PeerToPeer\\Devices\\";

class ManualPairing : public configuration_test
{
protected:
    void SetUp() override
    {
        configuration_test::SetUp();
        // A phone paired through an account before the start; the account is
        // signed in with its link enabled.
        ASSERT_TRUE(peer_device("C3", "phone", 3, "C", "17", zel::devedaz_utility::ipv6_address(),
                                hash, third, nullptr)
                        .is_valid());
        create_peer_manager_configuration()->set_principal_enabled(hash, true);
        accounts->principals.push_back(std::make_shared<fake_principal>(hash));
        ASSERT_TRUE(host.start());
        ::setenv("VANTOR_RUNDIR", host.run_folder().c_str(), 1);
        make_manager();
    }
    void TearDown() override
    {
        manager.reset();
        host.kill();
        configuration_test::TearDown();
    }

    void make_manager()
    {
        peer_manager_links links;
        links.vttun = std::make_shared<fake_vttun>();
        links.create_rpc_server = [this](peer_manager_rpc_server_notify &) { return rpc; };
        links.create_tunnel_manager_plugin = create_tunnel_manager_plugin;
        manager = std::make_unique<peer_manager>(ecoid, accounts, nullptr, links);
        ASSERT_TRUE(manager->start());
    }

    // The certificates the host trusts for this user, by file name.
    names trusted()
    {
        names files;
        const std::string folder = host.trusted_folder(geteuid());
        if (boost::filesystem::is_directory(folder))
            for (boost::filesystem::directory_iterator it(folder), end; it != end; ++it)
                files.insert(it->path().filename().string());
        return files;
    }
    bool trusted_is(const names &expected)
    {
        if (testsupport::waitUntil([&] { return trusted() == expected; }))
            return true;
        for (const auto &name : trusted())
            ADD_FAILURE() << "trusted: " << name;
        return false;
    }
    static std::string file_of(const certificate_ptr &certificate)
    {
        return certificate->sha1_fingerprint_hex() + ".pem";
    }
    std::size_t peer_updates_sent()
    {
        return count_of(log.text(), "[Exit] do_update_tunnel_manager_peers");
    }

    tunnelmgr_test::test_host host{tunnelmgr_test::make_folder("run"),
                                   tunnelmgr_test::make_folder("programdata"), "fd12:3456:789a::3"};
    std::shared_ptr<recording_rpc_server> rpc = std::make_shared<recording_rpc_server>();
    std::shared_ptr<fake_vexid_manager> accounts = std::make_shared<fake_vexid_manager>();
    std::unique_ptr<peer_manager> manager;
    const certificate_ptr first = test_certificates::make({"Phone A", "", ""}, 31);
    const certificate_ptr third = test_certificates::make({"Phone C", "", ""}, 33);
    const std::string hash = std::string(40, 'a');
};

TEST_F(ManualPairing, PairedPhonesAreTrustedAndStoredUntilUnpaired)
{
    EXPECT_TRUE(trusted_is({file_of(third)}));

    // Unusable requests change nothing.
    for (const auto &pin : {std::string(), std::string("A1/../x"), std::string("123456789")})
        EXPECT_EQ(1, manager->handle_add_manual_pairing_request(pin, "phone", first)) << pin;
    EXPECT_EQ(1, manager->handle_add_manual_pairing_request("A1", "phone", nullptr));
    EXPECT_EQ(2u, count_of(log.text(), "Manual pairing refused: the device pin is malformed."));
    EXPECT_EQ(0, rpc->device_updates);

    // Added: stored, told to the clients and trusted by the tunnel manager.
    ASSERT_EQ(0, manager->handle_add_manual_pairing_request("A1", "phone", first));
    EXPECT_TRUE(peer_device("A1").is_valid());
    EXPECT_EQ(1, rpc->device_updates);
    EXPECT_TRUE(trusted_is({file_of(first), file_of(third)}));

    // Added again: nothing changes, and the clients and the tunnel manager still hear of it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return peer_updates_sent() >= 2; }));
    const std::size_t sent = peer_updates_sent();
    EXPECT_EQ(0, manager->handle_add_manual_pairing_request("A1", "phone", first));
    EXPECT_EQ(1u, count_of(log.text(), "No change to manual pairing certificate"));
    EXPECT_EQ(2, rpc->device_updates);
    EXPECT_TRUE(testsupport::waitUntil([&] { return peer_updates_sent() == sent + 1; }));

    // The account's phone blacklisted: left out of the tunnel manager's list.
    ASSERT_EQ(0, manager->handle_blacklist_device("C3", true));
    EXPECT_TRUE(trusted_is({file_of(first)}));

    // The only pairing removed: gone from the tunnel manager, the store, and a
    // peer manager started anew.
    EXPECT_EQ(0, manager->handle_remove_manual_pairing_request("A1"));
    EXPECT_TRUE(trusted_is({}));
    EXPECT_FALSE(key_exists(devices_key + "A1"));
    EXPECT_EQ(1, manager->handle_remove_manual_pairing_request("A1"));
    manager.reset();
    make_manager();
    std::shared_ptr<peer_device> device;
    EXPECT_NE(0, manager->handle_peer_device_request_by_pin("A1", device));
    EXPECT_EQ(0, manager->handle_peer_device_request_by_pin("C3", device));
}

// A phone paired through an account keeps that pairing when its manual one goes.
TEST_F(ManualPairing, AccountPairingOutlivesTheManualOne)
{
    EXPECT_EQ(0, manager->handle_remove_manual_pairing_request("C3"));
    EXPECT_EQ(1u, count_of(log.text(), "Device not paired."));

    ASSERT_EQ(0, manager->handle_add_manual_pairing_request("C3", "phone", first));
    EXPECT_EQ(1u, count_of(log.text(), "Current manual pairing: 0"));
    EXPECT_EQ(1u, count_of(log.text(), "Manually pairing Device"));
    EXPECT_TRUE(peer_device("C3").is_manually_paired());

    EXPECT_EQ(0, manager->handle_remove_manual_pairing_request("C3"));
    EXPECT_EQ(1u, count_of(log.text(), "Device still paired via vexid."));
    const peer_device stored("C3");
    EXPECT_TRUE(stored.is_valid());
    EXPECT_FALSE(stored.is_manually_paired());
    EXPECT_EQ(hash, stored.get_vexid_ecoid_hash());
}

} // namespace
