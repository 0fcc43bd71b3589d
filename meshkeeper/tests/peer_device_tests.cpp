// The paired-device record on the real store in the test's folders: creation
// and validity, write-through, invalidation, the certificate-derived address,
// workstation services, transport state and service sightings.
#include "meshkeeper/configuration_fixture.h"
#include "peer_manager/peer_device.h"
#include "peer_manager/tunnel_transport.h"
#include "peer_manager_doubles.h"
#include "test_certificates.h"
#include "tunnel_addresses.h"

#include <gtest/gtest.h>

namespace {

using certificate_ptr = std::shared_ptr<zel::certificate::X509Certificate>;
using address = zel::devedaz_utility::ipv6_address;
using lines = std::vector<std::string>;

// Drives peer_device through creation, setters, invalidation, address checks and service
// sightings, and compares what it keeps in memory with what it leaves in the store. Stored state
// is mostly read back through a second peer_device built from the pin alone, and otherwise
// straight from the device's key and the certificate files. Tests that compare log lines clear the
// log just before the step they examine, because device_lines returns everything logged for that
// pin since. Certificates are made from serial numbers and tunnel addresses are derived from them,
// which ties each address to a known certificate.
const char store[] = "ZELP2PSTORE";
const std::string hash_a(40, 'a');
const std::string hash_b(40, 'b');

// The pin is appended unchanged, so for the refused pin "../a8" this names the key that must not
// exist.
std::string device_key(const std::string &pin)
{
    return "SOFTWARE\\Zelwerk\\Meshkeeper\\PeerToPeer\\Devices\\" + pin;
}

// Certificate files are named by fingerprint, so a set of these names shows exactly which
// certificates the store still holds.
std::string pem_name(const certificate_ptr &certificate)
{
    return certificate->sha1_fingerprint_hex() + ".pem";
}

// The serial goes into both the subject and the serial number, so different serials give different
// certificates and fingerprints.
certificate_ptr certificate(long serial)
{
    return test_certificates::make({"Phone " + std::to_string(serial), "", ""}, serial);
}

// Uses the constructor that takes all values and saves a valid record. Type, name and hardware id
// 7 are constants that the creation test expects to load again. Without an address the device
// starts with the unspecified one.
std::shared_ptr<peer_device> make_device(const std::string &pin, const std::string &hash,
                                         certificate_ptr vexid, certificate_ptr manual,
                                         const address &where = address())
{
    return std::make_shared<peer_device>(pin, "phone", 7, "Ann's phone", "14.2", where, hash,
                                         std::move(vexid), std::move(manual));
}

// Each call makes a new object, even for equal arguments. That matters because a sighting is
// withdrawn by object identity; flags of 0 mean it is no longer seen.
std::shared_ptr<discovered_p2p_service> sighting(const address &where, const std::string &name,
                                                 std::uint32_t flags)
{
    p2p_service_info info;
    info.name = name;
    info.protocol = "tcp";
    info.port = 80;
    return std::make_shared<discovered_p2p_service>(where, info, flags);
}

class PeerDevice : public configuration_test
{
protected:
    // The lines of one device's channel, without the channel.
    lines device_lines(const std::string &pin)
    {
        // The colon after the pin ends the match, so the channel of b1 does not also pick up lines
        // of a pin such as b10.
        const std::string channel = " peer_device::" + pin + ": ";
        lines out;
        for (const auto &line : log.lines()) {
            const auto at = line.find(channel);
            // Keeps what stands before the channel and joins it to the message: "3
            // peer_device::b1: Invalidate device object." becomes "3 Invalidate device object."
            if (at != std::string::npos)
                out.push_back(line.substr(0, at) + " " + line.substr(at + channel.size()));
        }
        return out;
    }
};

} // namespace

TEST_F(PeerDevice, CreationValidatesAndPersistsOnlyValidRecords)
{
    const auto vexid = certificate(1);
    const auto manual = certificate(2);
    // A record is valid with a manual certificate, or with a hash and an account certificate
    // together. A hash without any certificate (a5) and a certificate without its hash (a6) fail
    // with different messages. In a4 the manual certificate is enough, although the account half
    // is incomplete.
    const struct
    {
        const char *pin;
        std::string hash;
        certificate_ptr vexid;
        certificate_ptr manual;
        bool valid;
        bool stored;
        lines logged;
    } cases[] = {
        {"a1", "", nullptr, manual, true, true, {}},
        {"a2", hash_a, vexid, nullptr, true, true, {}},
        {"a3", hash_a, vexid, manual, true, true, {}},
        {"a4", hash_a, nullptr, manual, true, true, {}},
        {"a5",
         hash_a,
         nullptr,
         nullptr,
         false,
         false,
         {"1 [validate] Device has no valid certificate.", "1 Validate failed"}},
        {"a6",
         "",
         vexid,
         nullptr,
         false,
         false,
         {"1 [validate] Device has no valid pairing.", "1 Validate failed"}},
        {"a7",
         "",
         nullptr,
         nullptr,
         false,
         false,
         {"1 [validate] Device has no valid pairing.", "1 Validate failed"}},
        // A pin the store refuses: valid in memory, never a key.
        {"../a8", "", nullptr, manual, true, false, {"1 Unable to create device configuration"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pin);
        log.clear();
        const auto device = make_device(c.pin, c.hash, c.vexid, c.manual);
        EXPECT_EQ(c.valid, device->is_valid());
        EXPECT_EQ(c.logged, device_lines(c.pin));
        // An invalid record must leave no key behind, not even an empty one.
        EXPECT_EQ(c.stored, key_exists(device_key(c.pin)));
        if (!c.stored)
            continue;
        // A second object made from the pin alone, so its values can come only from the store and
        // not from the device above.
        const peer_device loaded(c.pin);
        EXPECT_TRUE(loaded.is_valid());
        EXPECT_EQ("phone", loaded.get_type());
        EXPECT_EQ("Ann's phone", loaded.get_friendly_name());
        EXPECT_EQ("", loaded.get_os_version()); // neither written nor read
        EXPECT_EQ(7u, loaded.get_hardware_id());
        // The store keeps an account pairing only whole: hash and certificate.
        EXPECT_EQ(c.vexid ? c.hash : "", loaded.get_vexid_ecoid_hash());
        // In a4 the device was given a hash but no account certificate, so the loaded record has
        // neither and is valid through its manual pairing.
        EXPECT_EQ(c.vexid != nullptr, loaded.get_vexid_certificate() != nullptr);
        EXPECT_EQ(c.manual != nullptr, loaded.is_manually_paired());
    }
    // An empty pin is refused before anything else.
    log.clear();
    // Case a1 shows that a manual certificate alone is enough, so the refusal here is due to the
    // pin.
    EXPECT_FALSE(make_device("", "", nullptr, manual)->is_valid());
    EXPECT_EQ((lines{"1 [validate] Invalid pin.", "1 Validate failed"}), device_lines(""));
}

TEST_F(PeerDevice, SettersWriteThroughUntilInvalidated)
{
    const auto first = certificate(1);
    const auto second = certificate(2);
    const auto account = certificate(3);
    const auto device = make_device("b1", "", nullptr, first);
    device->set_type("tablet");
    device->set_friendly_name("Bo's tablet");
    device->set_os_version("15.0");
    device->set_hardware_id(9);
    // Replaces the certificate given at creation; the store must then drop the first one's file,
    // which the file list below confirms.
    device->set_manual_pairing_certificate(second);
    device->set_vexid_pairing(hash_b, account);
    {
        const peer_device loaded("b1");
        EXPECT_EQ("tablet", loaded.get_type());
        EXPECT_EQ("Bo's tablet", loaded.get_friendly_name());
        EXPECT_EQ(9u, loaded.get_hardware_id());
        EXPECT_EQ(second->sha1_fingerprint(),
                  loaded.get_manual_pairing_certificate()->sha1_fingerprint());
        EXPECT_EQ(hash_b, loaded.get_vexid_ecoid_hash());
        EXPECT_EQ(account->sha1_fingerprint(), loaded.get_vexid_certificate()->sha1_fingerprint());
        // Read from the key directly: the setter writes the OS version, but a record loaded from
        // the store does not return it.
        EXPECT_EQ("15.0", get_string(device_key("b1"), "OsVersion"));
    }
    // Only the current manual and account certificates are left; the file of the replaced first
    // certificate is gone.
    EXPECT_EQ((std::set<std::string>{pem_name(second), pem_name(account)}), store_files(store));

    // Clearing a pairing also deletes its certificate file, so after both calls the store is
    // empty.
    device->clear_vexid_pairing();
    device->clear_manual_pairing_certificate();
    EXPECT_TRUE(store_files(store).empty());
    EXPECT_EQ("", peer_device("b1").get_vexid_ecoid_hash());
    EXPECT_TRUE(device->is_valid()); // validity is only checked when asked

    // Puts a certificate back so that invalidate has both a key and a file to remove.
    device->set_manual_pairing_certificate(first);
    log.clear();
    device->invalidate();
    EXPECT_FALSE(device->is_valid());
    EXPECT_EQ(lines{"3 Invalidate device object."}, device_lines("b1"));
    EXPECT_FALSE(key_exists(device_key("b1")));
    EXPECT_TRUE(store_files(store).empty());
    // From here on setters change only the object in memory. If they still wrote, the key and the
    // certificate file just deleted would come back.
    device->set_type("phone");
    device->set_manual_pairing_certificate(second);
    EXPECT_EQ("phone", device->get_type());
    EXPECT_FALSE(key_exists(device_key("b1")));
    EXPECT_TRUE(store_files(store).empty());
}

// Checks how a device matches an address to its certificates, and which certificate it treats as
// primary when both, one or none of them match.
TEST_F(PeerDevice, AddressesDerivedFromTheCertificates)
{
    const auto account = certificate(1);
    const auto manual = certificate(2);
    const auto stranger = certificate(3);
    const address from_account = tunnel_addresses::derive(*account);
    // The second argument gives another address for the same certificate, and the device must
    // still recognise it, so one certificate can fit several addresses.
    const address from_manual = tunnel_addresses::derive(*manual, {1, 2, 3, 4, 5});
    const address from_stranger = tunnel_addresses::derive(*stranger);

    const auto both = make_device("c1", hash_a, account, manual);
    EXPECT_TRUE(both->has_certificate_for_address(from_account));
    EXPECT_TRUE(both->has_certificate_for_address(from_manual));
    EXPECT_FALSE(both->has_certificate_for_address(from_stranger));
    address changed = from_account;
    changed.bytes[0] = 0xfe; // byte 0 takes no part
    EXPECT_TRUE(both->has_certificate_for_address(changed));
    // Flips the lowest bit of one byte at a time, starting again from the valid address, so each
    // failure belongs to that byte alone.
    for (int byte : {1, 5, 6, 15}) {
        changed = from_account;
        changed.bytes[byte] ^= 1;
        EXPECT_FALSE(both->has_certificate_for_address(changed)) << byte;
    }

    const auto manual_only = make_device("c2", "", nullptr, manual);
    // The certificate that matches the address is primary, so from_manual selects the manual one
    // even though an account certificate is present. Without a match the account certificate is
    // preferred and the manual one is the fallback. An unspecified address is logged at level 4, a
    // mismatch at level 2.
    const struct
    {
        std::shared_ptr<peer_device> device;
        address where;
        certificate_ptr primary;
        const char *logged;
    } cases[] = {
        {both, address(), account, "4 primary_certificate-ipv6 address unspecified."},
        {both, from_account, account, nullptr},
        {both, from_manual, manual, nullptr},
        {both, from_stranger, account,
         "2 primary_certificate-ipv6 address does not match associated certificates."},
        {manual_only, from_stranger, manual,
         "2 primary_certificate-ipv6 address does not match associated certificates."},
    };
    for (const auto &c : cases) {
        // Set before the log is cleared, because a change of address logs a line of its own that
        // would spoil the comparison.
        c.device->set_ipv6_address(c.where);
        log.clear();
        // Compares pointers, so the device must hand back the very certificate object it was given
        // and not an equal copy.
        EXPECT_EQ(c.primary, c.device->primary_certificate());
        EXPECT_EQ(c.logged ? lines{c.logged} : lines{}, device_lines(c.device->get_pin()));
    }

    // The same bytes in another scope are another address.
    const auto device = make_device("c3", "", nullptr, manual, from_manual);
    log.clear();
    // The device already has this address, so nothing may be logged; the single line expected
    // below comes from the scope change.
    device->set_ipv6_address(from_manual);
    address scoped = from_manual;
    scoped.scope_id = 4;
    device->set_ipv6_address(scoped);
    EXPECT_EQ(4u, device->get_ipv6_address().scope_id);
    // The expected line gives the old address without a scope and the new one with "%4" added.
    const std::string text = zel::devedaz_utility::ipv6_address_to_string(from_manual);
    EXPECT_EQ(lines{"3 Updating device address. Old: " + text + " New: " + text + "%4"},
              device_lines("c3"));
}

TEST_F(PeerDevice, WorkstationServices)
{
    const auto services = std::make_shared<doubles::fake_workstation_services>();
    // The manager instance is shared beyond this test, so it is set back to null at the end;
    // otherwise later tests would reach this fake.
    workstation_service_manager::set_instance(services);
    const auto device = make_device("d1", "", nullptr, certificate(1));
    log.clear();
    // The repeated call is logged as already enabled and goes no further: the fake records a
    // single "d1 on".
    device->enable_workstation_service("zel::remote_access", true);
    device->enable_workstation_service("zel::remote_access", true);
    device->enable_workstation_service("zel::other", false);
    // A null name and ".." are both refused before the "Enable" line is logged, and neither
    // reaches the stored set.
    device->enable_workstation_service(nullptr, true);
    device->enable_workstation_service("..", true);
    EXPECT_TRUE(device->is_workstation_service_enabled("zel::remote_access"));
    // Asking about a null name gives false and logs nothing; the two "Invalid input" lines below
    // come from the enable calls.
    EXPECT_FALSE(device->is_workstation_service_enabled(nullptr));
    // Loaded anew from the pin, so this is the stored set and not the one in memory.
    EXPECT_EQ(std::set<std::string>{"zel::remote_access"},
              peer_device("d1").enabled_workstation_services());
    device->enable_workstation_service("zel::remote_access", false);
    EXPECT_EQ(std::set<std::string>{}, peer_device("d1").enabled_workstation_services());
    // Only real changes of remote access are passed on: one on and one off, despite four calls
    // that name other services, repeat a state or are refused.
    EXPECT_EQ((lines{"d1 on", "d1 off"}), services->remote_access->device_changes);
    EXPECT_EQ((lines{"3 Enable workstation service: zel::remote_access",
                     "3 Enable workstation service: zel::remote_access",
                     "3 Service already enabled", "3 Disable workstation service: zel::other",
                     "3 Service not enabled", "1 [enable_workstation_service] Invalid input",
                     "1 [enable_workstation_service] Invalid input",
                     "3 Disable workstation service: zel::remote_access"}),
              device_lines("d1"));
    workstation_service_manager::set_instance(nullptr);
}

TEST_F(PeerDevice, TransportAndSightings)
{
    const auto account = certificate(1);
    const address home = tunnel_addresses::derive(*account);
    // Derived from the same certificate as home but with other bytes, giving a second address that
    // the device does not know at first.
    const address away = tunnel_addresses::derive(*account, {2, 2, 2, 2, 2});
    const auto device = make_device("e1", hash_a, account, nullptr, home);

    // LAN and a transport are passed in, but the device is not connected, so all three parts of
    // the state must come out empty.
    device->update_transport(false, eTT_Wan, true);
    auto state = device->get_transport_state();
    EXPECT_FALSE(state.connected || state.lan || state.transport);
    device->update_transport(true, eTT_Wifi, true);
    state = device->get_transport_state();
    EXPECT_TRUE(state.connected && state.lan);
    EXPECT_EQ(eTT_Wifi, state.transport);
    EXPECT_TRUE(device->is_connected());

    // Known without any sighting, because it is the device's own address; away becomes known only
    // through a sighting.
    EXPECT_TRUE(device->knows_address(home));
    EXPECT_FALSE(device->knows_address(away));
    const auto lan = sighting(away, "files", discovered_p2p_service::lan);
    device->update_peer_service(lan);
    EXPECT_TRUE(device->knows_address(away));
    // The sighting at away has only the LAN flag, so the address is known but does not count as
    // seen over the WAN.
    EXPECT_FALSE(device->has_wan_sighting_at(away));
    const auto wan = sighting(home, "invoke", discovered_p2p_service::wan);
    device->update_peer_service(wan);
    EXPECT_TRUE(device->has_wan_sighting_at(home));
    EXPECT_EQ((std::set<address>{home, away}), device->sighting_addresses());

    // Withdrawn: only the very object that is listed goes.
    const auto twin = sighting(away, "files", 0);
    device->update_peer_service(twin);
    EXPECT_TRUE(device->knows_address(away));
    // The device shares this object, so the change reaches the listed sighting too; the update
    // that follows finds no flags left and removes it.
    lan->flags = 0;
    device->update_peer_service(lan);
    EXPECT_FALSE(device->knows_address(away));
    device->update_peer_service(sighting(away, "files", 0)); // unknown and unseen: nothing
    // Only the WAN sighting at home is left; the updates for away did not touch it.
    EXPECT_EQ(std::set<address>{home}, device->sighting_addresses());

    std::vector<p2p_service_info> pending(1);
    pending[0].name = "friendly";
    // Pending services are kept apart from the sightings: they are set as a whole list and cleared
    // as a whole.
    device->set_pending_wan_services(pending);
    EXPECT_EQ(1u, device->get_pending_wan_services().size());
    device->clear_pending_wan_services();
    EXPECT_TRUE(device->get_pending_wan_services().empty());
}
