// Paired devices, their certificates in "ZELP2PSTORE", the device list, the
// enabled principals and the blacklist, on the real store in the test's folders.
#include "configuration/peer_device_configuration.h"
#include "configuration/peer_manager_configuration.h"
#include "configuration/store_names.h"
#include "crossplatform/certificates/certificate_store.h"
#include "meshkeeper/configuration_fixture.h"
#include "peer_manager/peer_device.h"
#include "test_certificates.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace {

using certificate_ptr = std::shared_ptr<zel::certificate::X509Certificate>;
using lines = std::vector<std::string>;

// Parent of the device keys. Tests also write below it directly, to set up states that the
// configuration classes would not produce themselves.
const char devices_key[] = "SOFTWARE\\Zelwerk\\Meshkeeper\\PeerToPeer\\Devices";
const char store[] = "ZELP2PSTORE";
// Forty lowercase hex digits, the one form is_valid_ecoid_hash accepts.
const std::string hash_a(40, 'a');

std::string device_key(const std::string &pin)
{
    return std::string(devices_key) + "\\" + pin;
}

// The store keeps a certificate in a file named after its SHA-1 fingerprint. Pairings that use the
// same certificate therefore share one file, which is what the deletion tests below depend on.
std::string pem_name(const certificate_ptr &certificate)
{
    return certificate->sha1_fingerprint_hex() + ".pem";
}

// Tests that need certificates they can tell apart pass different serials; the serial also goes
// into the subject name.
certificate_ptr certificate(long serial)
{
    return test_certificates::make({"Phone " + std::to_string(serial), "", ""}, serial);
}

class DeviceConfiguration : public configuration_test
{
protected:
    // The prefix a device's own log lines carry after the level digit. Lines from the static
    // create and load use "global: " instead, as no device object exists yet.
    std::string channel(const std::string &pin)
    {
        return "peer_device_configuration_win32::" + pin + ": ";
    }
};

class PeerManagerConfiguration : public configuration_test
{
};

} // namespace

TEST(StoreNames, Rules)
{
    // A pin is one to eight hex digits in either case.
    for (const char *pin : {"0", "1a2B3c4D", "ffffffff", "12345678"})
        EXPECT_TRUE(is_valid_pin(pin)) << pin;
    // Pins become part of key paths, so separators and dots must fail. The last entry checks that
    // a trailing newline is not overlooked after valid digits.
    for (const char *pin :
         {"", "..", ".", "a\\b", "../../etc", "123456789", "12 4", "g1", "1/2", "0x12", "12\n"})
        EXPECT_FALSE(is_valid_pin(pin)) << pin;
    // Unlike pins, these hashes accept lowercase only and have one exact length: 39 and 41 digits
    // both fail.
    EXPECT_TRUE(is_valid_ecoid_hash("0123456789abcdef0123456789abcdef01234567"));
    EXPECT_FALSE(is_valid_ecoid_hash("0123456789ABCDEF0123456789abcdef01234567"));
    EXPECT_FALSE(is_valid_ecoid_hash(std::string(39, 'a')));
    EXPECT_FALSE(is_valid_ecoid_hash(std::string(41, 'a')));
    // The limit of 255 characters is inclusive. Three dots pass, because only "." and ".." have a
    // special meaning in a path.
    for (const std::string &name : {std::string("zel::remote_access"), std::string(255, 'x'),
                                    std::string("a.b"), std::string("...")})
        EXPECT_TRUE(is_valid_service_name(name)) << name;
    // Besides the path forms, control characters are refused, including 0x7f, so a name cannot
    // break a log line in two.
    for (const std::string &name :
         {std::string(), std::string("."), std::string(".."), std::string("a\\b"),
          std::string("a/b"), std::string("a\nb"), std::string("a\x7f"), std::string(256, 'x')})
        EXPECT_FALSE(is_valid_service_name(name)) << name;
}

TEST_F(DeviceConfiguration, CreateLoadAndValues)
{
    // No device yet.
    EXPECT_FALSE(peer_device_configuration::load("1234"));
    EXPECT_EQ(1u, count_of(log.text(),
                           "1 global: peer_device_configuration::load failed.  Device:0x1234\n"));
    // A failed load must not create the key as a side effect; only create does that.
    EXPECT_FALSE(key_exists(device_key("1234")));

    const auto device = peer_device_configuration::create("1234");
    ASSERT_TRUE(device);
    device->set_type("phone");
    device->set_friendly_name("Ann's phone");
    device->set_os_version("14.2");
    // A missing hardware id reads as 0, so callers cannot tell it from a stored 0.
    EXPECT_EQ(0u, device->get_hardware_id());
    // The top bit is set in this value, so a detour through a signed type would show up in the
    // comparison below.
    device->set_hardware_id(0xDEADBEEF);

    // A second object over the same key sees every value; loading a device in
    // the current layout notes the missing older value.
    log.clear();
    const auto loaded = peer_device_configuration::load("1234");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(lines{"1 global: Unable to get required value length.  Path:" + device_key("1234") +
                    " Value:CertHash"},
              log.lines());
    EXPECT_EQ("1234", loaded->get_pin());
    EXPECT_EQ("phone", loaded->get_type());
    EXPECT_EQ("Ann's phone", loaded->get_friendly_name());
    EXPECT_EQ("14.2", loaded->get_os_version());
    EXPECT_EQ(0xDEADBEEFu, loaded->get_hardware_id());

    // Required reads of missing values log; the hardware id never does.
    const auto bare = peer_device_configuration::create("5678");
    // Cleared after create, so that the expected lines come from the three reads alone.
    log.clear();
    EXPECT_EQ("", bare->get_type());
    EXPECT_EQ("", bare->get_vexid_ecoid_hash());
    EXPECT_EQ(0u, bare->get_hardware_id());
    EXPECT_EQ((lines{"1 global: Unable to get required value.  Path:" + device_key("5678") +
                         " Value:type",
                     "1 global: Unable to get required value.  Path:" + device_key("5678") +
                         " Value:VexidHash"}),
              log.lines());
}

TEST_F(DeviceConfiguration, WorkstationServices)
{
    const auto device = peer_device_configuration::create("1234");
    ASSERT_TRUE(device);
    const std::string services = device_key("1234") + "\\Services";
    log.clear();
    // Listing a device without a Services key gives an empty set and logs nothing, whereas asking
    // for one service logs the path it could not open. Only that second line is expected below.
    EXPECT_TRUE(device->get_enabled_workstation_services().empty());
    EXPECT_FALSE(device->get_workstation_service_enabled("zel::remote_access"));
    EXPECT_EQ(lines{"1 global: Unable to open required path.  Path:" + services +
                    "\\zel::remote_access Value:Enabled"},
              log.lines());

    log.clear();
    // One service is switched on and then off again, to check that the listing goes by the current
    // state and not by whether a service was ever set.
    device->set_workstation_service_enabled("zel::remote_access", true);
    device->set_workstation_service_enabled("zel::files", true);
    device->set_workstation_service_enabled("zel::files", false);
    device->set_workstation_service_enabled("zel::invoke", true);
    EXPECT_EQ((lines{"3 " + channel("1234") + "Enable workstation service: zel::remote_access",
                     "3 " + channel("1234") + "Enable workstation service: zel::files",
                     "3 " + channel("1234") + "Disable workstation service: zel::files",
                     "3 " + channel("1234") + "Enable workstation service: zel::invoke"}),
              log.lines());
    EXPECT_TRUE(device->get_workstation_service_enabled("zel::remote_access"));
    EXPECT_FALSE(device->get_workstation_service_enabled("zel::files"));
    EXPECT_EQ((std::set<std::string>{"zel::invoke", "zel::remote_access"}),
              device->get_enabled_workstation_services());

    // A missing name and a name that is no plain name are refused before any key.
    const auto before = listing();
    // The cast is needed for the list to compile: a bare nullptr has a type of its own, and the
    // element type could not be deduced next to the string literals.
    for (const char *name :
         {static_cast<const char *>(nullptr), "", ".", "..", "..\\..\\x", "a/b", "bad\nname"}) {
        log.clear();
        device->set_workstation_service_enabled(name, true);
        EXPECT_FALSE(device->get_workstation_service_enabled(name));
        EXPECT_EQ(
            (lines{"1 " + channel("1234") + "[set_workstation_service_enabled] Invalid input",
                   "1 " + channel("1234") + "[get_workstation_service_enabled] Invalid input"}),
            log.lines())
            << (name ? name : "null");
    }
    // The refused calls may not leave even an empty key behind. For "..\\..\\x" such a key would
    // lie outside the device's own Services.
    EXPECT_EQ(before, listing());
}

TEST_F(DeviceConfiguration, MalformedPinsMakeNothing)
{
    // Created before the listing is taken, so that whatever its creation sets up belongs to the
    // baseline and is not blamed on the bad pins.
    const auto manager = create_peer_manager_configuration();
    const auto before = listing();
    for (const char *pin : {"..", "a\\b", "../../etc", "", "123456789", "12 4"}) {
        SCOPED_TRACE(pin);
        log.clear();
        EXPECT_FALSE(peer_device_configuration::create(pin));
        EXPECT_FALSE(peer_device_configuration::load(pin));
        manager->set_blacklisted(pin, true);
        EXPECT_FALSE(manager->is_blacklisted(pin));
        // One line for each of the four calls, in call order. The readers refuse a bad pin as the
        // writers do, instead of looking it up.
        EXPECT_EQ((lines{"1 global: [peer_device_configuration::create] Invalid pin.",
                         "1 global: [peer_device_configuration::load] Invalid pin.",
                         "1 peer_manager_configuration_win32: [set_blacklisted] Invalid pin.",
                         "1 peer_manager_configuration_win32: [is_blacklisted] Invalid pin."}),
                  log.lines());
    }
    // Forty characters in the wrong case and 39 in the right one: each breaks a single rule of the
    // hash.
    for (const std::string &hash : {std::string(40, 'A'), std::string(39, 'a')}) {
        log.clear();
        manager->set_principal_enabled(hash, true);
        EXPECT_EQ(lines{"1 peer_manager_configuration_win32: [set_principal_enabled] Invalid "
                        "ecoid hash."},
                  log.lines());
    }
    EXPECT_EQ(before, listing());

    // A valid device refuses a malformed account pairing hash and keeps its own.
    const auto device = peer_device_configuration::create("1234");
    const auto cert = certificate(1);
    device->set_vexid_pairing(hash_a, cert);
    log.clear();
    // The hash is malformed but the certificate is good. It must be refused before anything
    // changes, or the device would end up with the old hash and a new certificate.
    device->set_vexid_pairing(std::string(39, 'a'), certificate(2));
    EXPECT_EQ(lines{"1 " + channel("1234") + "[set_vexid_pairing] Invalid ecoid hash."},
              log.lines());
    EXPECT_EQ(hash_a, device->get_vexid_ecoid_hash());
    // The file of certificate 2 is absent too, so the refused call did not add it to the store.
    EXPECT_EQ(std::set<std::string>{pem_name(cert)}, store_files(store));
}

TEST_F(DeviceConfiguration, ReplacingACertificateDeletesTheOldOne)
{
    const auto device = peer_device_configuration::create("1234");
    const auto first = certificate(1);
    const auto second = certificate(2);
    device->set_manual_pairing_certificate(first);
    EXPECT_EQ(std::set<std::string>{pem_name(first)}, store_files(store));
    // The device key holds only the fingerprint and the issuer; the certificate itself is in the
    // store. The raw values are checked here because later reads find the file through them.
    EXPECT_EQ(first->sha1_fingerprint(), get_bytes(device_key("1234"), "CertHash-manual"));
    EXPECT_EQ(first->issuer_text(), get_string(device_key("1234"), "CertIssuer-manual"));

    log.clear();
    device->set_manual_pairing_certificate(second);
    // Replacing logs the deletion exactly once. The first pairing above had nothing to replace,
    // and the log was cleared after it.
    EXPECT_EQ(1u,
              count_of(log.text(), "3 " + channel("1234") +
                                       "Deleting existing manual certificate.  Device: 1234\n"));
    // Nothing else refers to the first certificate, so its file goes as soon as the second takes
    // its place.
    EXPECT_EQ(std::set<std::string>{pem_name(second)}, store_files(store));
    EXPECT_EQ(second->sha1_fingerprint(), get_bytes(device_key("1234"), "CertHash-manual"));
    EXPECT_EQ(second->issuer_text(), get_string(device_key("1234"), "CertIssuer-manual"));
    EXPECT_EQ(second->sha1_fingerprint(),
              device->get_manual_pairing_certificate()->sha1_fingerprint());

    // A certificate missing from the store reads as none.
    boost::filesystem::remove(meshkeeper_folder() + "/CertificateStores/" + store + "/" +
                              pem_name(second));
    log.clear();
    // The key still names the certificate, but its file was removed by hand. The caller gets an
    // empty pointer and one logged error, so code using this getter has to test the result.
    EXPECT_FALSE(device->get_manual_pairing_certificate());
    EXPECT_EQ(lines{"1 " + channel("1234") + "Reading the device certificate from store failed."},
              log.lines());
}

TEST_F(DeviceConfiguration, SharedCertificateStaysUntilBothPairingsAreGone)
{
    const auto device = peer_device_configuration::create("1234");
    const auto cert = certificate(1);
    device->set_vexid_pairing(hash_a, cert);
    // The same certificate now serves both pairing kinds of one device, so the store holds a
    // single file with two references to it.
    device->set_manual_pairing_certificate(cert);
    EXPECT_EQ(hash_a, device->get_vexid_ecoid_hash());
    EXPECT_EQ(cert->sha1_fingerprint(), device->get_vexid_certificate()->sha1_fingerprint());

    log.clear();
    // A null certificate clears the manual pairing. Its two values go, but the file has to stay,
    // since the account pairing still names the same fingerprint.
    device->set_manual_pairing_certificate(nullptr);
    EXPECT_EQ(1u, count_of(log.text(),
                           "3 " + channel("1234") +
                               "Certificate not deleted.  Referenced by other pairing type.\n"));
    EXPECT_FALSE(has_value(device_key("1234"), "CertHash-manual"));
    EXPECT_FALSE(has_value(device_key("1234"), "CertIssuer-manual"));
    EXPECT_EQ(std::set<std::string>{pem_name(cert)}, store_files(store));

    // An empty hash with a certificate removes the account pairing.
    device->set_vexid_pairing("", cert);
    // The hash and the fingerprint of the account pairing go together. As this was the last
    // reference, the file goes as well.
    EXPECT_FALSE(has_value(device_key("1234"), "VexidHash"));
    EXPECT_FALSE(has_value(device_key("1234"), "CertHash-vexid"));
    EXPECT_TRUE(store_files(store).empty());

    // remove: both pairings share the certificate; it goes with the second.
    device->set_vexid_pairing(hash_a, cert);
    device->set_manual_pairing_certificate(cert);
    // If remove took the other pairing for a live reference at both steps, the file would be left
    // behind with no device naming it.
    device->remove();
    EXPECT_FALSE(key_exists(device_key("1234")));
    EXPECT_TRUE(store_files(store).empty());
}

// Two devices that paired with one certificate: whichever pairing goes
// first, the certificate stays for the other, and goes with the last.
TEST_F(DeviceConfiguration, CertificateSharedByTwoDevicesGoesWithTheLast)
{
    // How a device refers to the shared certificate. The two kinds are stored under different
    // value names, so a search for other users has to look at both.
    enum class pairing
    {
        manual,
        vexid
    };
    // How a pairing ends: with its whole device, or alone while the device key stays.
    enum class end
    {
        remove_device,
        clear_pairing
    };
    // The rows cover the four orders of the two pairing kinds, two with each way of ending. The
    // same way is used for both devices of a row.
    const struct
    {
        const char *name;
        pairing first, second;
        end how;
    } cases[] = {
        {"both manual, first removed", pairing::manual, pairing::manual, end::remove_device},
        {"manual and account, first removed", pairing::manual, pairing::vexid, end::remove_device},
        {"account and manual, first cleared", pairing::vexid, pairing::manual, end::clear_pairing},
        {"both account, first cleared", pairing::vexid, pairing::vexid, end::clear_pairing},
    };
    const auto pair = [](const std::shared_ptr<peer_device_configuration> &device, pairing how,
                         const certificate_ptr &cert) {
        if (how == pairing::manual)
            device->set_manual_pairing_certificate(cert);
        else
            device->set_vexid_pairing(hash_a, cert);
    };
    // For remove_device the pairing kind plays no part, since remove drops whatever the device
    // has. Clearing an account pairing takes an empty hash.
    const auto unpair = [](const std::shared_ptr<peer_device_configuration> &device, pairing how,
                           end what) {
        if (what == end::remove_device)
            device->remove();
        else if (how == pairing::manual)
            device->set_manual_pairing_certificate(nullptr);
        else
            device->set_vexid_pairing("", nullptr);
    };
    const auto read = [](const std::shared_ptr<peer_device_configuration> &device, pairing how) {
        return how == pairing::manual ? device->get_manual_pairing_certificate()
                                      : device->get_vexid_certificate();
    };
    long serial = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = peer_device_configuration::create("1111");
        const auto second = peer_device_configuration::create("2222");
        // Each row gets a new serial, starting at 11, so a file left by an earlier row has another
        // name and cannot pass for this one.
        const auto shared = certificate(++serial);
        pair(first, c.first, shared);
        pair(second, c.second, shared);
        // Two devices but one file. The test stops here if not, as the later checks would prove
        // nothing.
        ASSERT_EQ(std::set<std::string>{pem_name(shared)}, store_files(store));

        unpair(first, c.first, c.how);
        // The central check: before deleting the file, the first device has to look beyond its own
        // key, or the second would lose its pairing.
        EXPECT_EQ(std::set<std::string>{pem_name(shared)}, store_files(store));
        const auto kept = read(second, c.second);
        // Stops the test before kept is dereferenced if the certificate has gone.
        ASSERT_TRUE(kept);
        EXPECT_EQ(shared->sha1_fingerprint(), kept->sha1_fingerprint());

        unpair(second, c.second, c.how);
        EXPECT_TRUE(store_files(store).empty());
        // The rows reuse both pins. After clear_pairing the keys still exist and must go before
        // the next row; after remove_device this second call finds nothing and only logs.
        first->remove();
        second->remove();
    }
}

TEST_F(DeviceConfiguration, RemoveOfAManuallyPairedDevice)
{
    const auto device = peer_device_configuration::create("1234");
    const auto other = peer_device_configuration::create("5678");
    const auto mine = certificate(1);
    const auto theirs = certificate(2);
    // The two devices hold different certificates, so removing one must delete exactly one file
    // and leave the other device alone.
    device->set_manual_pairing_certificate(mine);
    other->set_manual_pairing_certificate(theirs);
    log.clear();
    device->remove();
    // The device has no account pairing. The one read error logged for it must not stop the
    // removal, as the next checks show.
    EXPECT_EQ(1u, count_of(log.text(), "1 " + channel("1234") +
                                           "Error reading certificate hash.  Device: 1234\n"));
    EXPECT_FALSE(key_exists(device_key("1234")));
    EXPECT_TRUE(key_exists(device_key("5678")));
    EXPECT_EQ(std::set<std::string>{pem_name(theirs)}, store_files(store));

    log.clear();
    // Removing a device that is already gone is allowed: it logs a failure and changes nothing
    // else.
    device->remove();
    EXPECT_EQ(1u, count_of(log.text(),
                           "1 " + channel("1234") + "Failed to delete device configuration.\n"));
}

TEST_F(DeviceConfiguration, OlderLayoutConvertsOnLoad)
{
    const auto cert = certificate(1);
    const auto hash = cert->sha1_fingerprint();
    // The older layout had one certificate and a flag. The flag gives the manual pairing and a
    // stored hash gives the account pairing, so a device can come out with both, one or none: 1001
    // gets both, 1004 neither.
    const struct
    {
        const char *pin;
        bool manual;
        std::string ecoid_hash;
        bool has_manual;
        bool has_vexid;
    } cases[] = {
        {"1001", true, hash_a, true, true},
        {"1002", true, "", true, false},
        {"1003", false, hash_a, false, true},
        {"1004", false, "", false, false},
    };
    const auto store_object = zel::certificate::create_certificate_store();
    ASSERT_EQ(0, store_object->open(store));
    // Added to the store once, as all four devices name this certificate.
    ASSERT_EQ(0, store_object->add_certificate(cert));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pin);
        const std::string key = device_key(c.pin);
        put_string(key, "pin", c.pin);
        // Written value by value, because the setters write the current layout only.
        put_bytes(key, "CertHash", hash);
        put_string(key, "CertIssuer", cert->issuer_text());
        // The name has to be spelled exactly like this, since it is the one load looks for and
        // deletes.
        put_dword(key, "ManuallyParied", c.manual ? 1 : 0);
        if (!c.ecoid_hash.empty())
            put_string(key, "VexidHash", c.ecoid_hash);

        // The conversion is part of load; no separate call is needed.
        const auto device = peer_device_configuration::load(c.pin);
        ASSERT_TRUE(device);
        // A pairing the device did not have must leave no value behind: here an absent one reads
        // as empty bytes and its issuer as an empty string.
        EXPECT_EQ(c.has_manual ? hash : std::vector<unsigned char>{},
                  get_bytes(key, "CertHash-manual"));
        EXPECT_EQ(c.has_manual ? cert->issuer_text() : "", get_string(key, "CertIssuer-manual"));
        EXPECT_EQ(c.has_vexid ? hash : std::vector<unsigned char>{},
                  get_bytes(key, "CertHash-vexid"));
        EXPECT_EQ(c.has_vexid ? cert->issuer_text() : "", get_string(key, "CertIssuer-vexid"));
        // The old values go in every row, also for 1004, where nothing replaces them. Otherwise
        // the next load would convert again.
        for (const char *old : {"CertHash", "CertIssuer", "ManuallyParied"})
            EXPECT_FALSE(has_value(key, old)) << old;
        EXPECT_EQ(c.has_manual, device->get_manual_pairing_certificate() != nullptr);
        EXPECT_EQ(c.has_vexid, device->get_vexid_certificate() != nullptr);
    }
    // Conversion rewrites references only. Device 1004 drops its mention of the certificate, yet
    // the file stays for the other three.
    EXPECT_EQ(std::set<std::string>{pem_name(cert)}, store_files(store));
}

TEST_F(PeerManagerConfiguration, LoadDevicesKeepsOnlyValidOnes)
{
    const auto manual = certificate(1);
    const auto account = certificate(2);
    peer_device_configuration::create("a1")->set_manual_pairing_certificate(manual);
    const auto paired = peer_device_configuration::create("b2");
    paired->set_vexid_pairing(hash_a, account);
    paired->set_friendly_name("Bo's tablet");
    paired->set_workstation_service_enabled("zel::remote_access", true);
    paired->set_hardware_id(7);
    // c3 and d4 are written by hand and fail for different reasons: c3 has no pairing at all,
    // while d4 has an account hash but no certificate to go with it.
    put_string(device_key("c3"), "pin", "c3");         // no pairing at all
    put_string(device_key("d4"), "VexidHash", hash_a); // hash without certificate
    put_string(device_key("d4"), "pin", "d4");

    const auto manager = create_peer_manager_configuration();
    log.clear();
    const auto devices = manager->load_devices();
    // An ASSERT, since the lines below index the vector.
    ASSERT_EQ(2u, devices.size());
    EXPECT_EQ("a1", devices[0]->get_id());
    EXPECT_EQ(manual->sha1_fingerprint(),
              devices[0]->get_manual_pairing_certificate()->sha1_fingerprint());
    // A pairing kind that was never set reads as an empty pointer, and the device is still valid
    // with the other one.
    EXPECT_FALSE(devices[0]->get_vexid_certificate());
    EXPECT_EQ("b2", devices[1]->get_pin());
    EXPECT_EQ(hash_a, devices[1]->get_vexid_ecoid_hash());
    EXPECT_EQ("Bo's tablet", devices[1]->get_friendly_name());
    EXPECT_EQ(7u, devices[1]->get_hardware_id());
    EXPECT_EQ(std::set<std::string>{"zel::remote_access"},
              devices[1]->enabled_workstation_services());

    const std::string pm = "peer_manager_configuration_win32: ";
    // The order matters: devices are handled one by one, a bad one logs its reason and is skipped,
    // and the loop goes on. The final count covers loaded devices only, 2 of 4.
    const lines expected = {
        "3 " + pm + "Loading devices from configuration store.",
        "3 " + pm + "Create saved device instance. Device: a1",
        "3 " + pm + "Create saved device instance. Device: b2",
        "1 peer_device::c3: [validate] Device has no valid pairing.",
        "1 peer_device::c3: Validate failed",
        "1 " + pm + "Error loading the peer device. Device: c3",
        "1 peer_device::d4: [validate] Device has no valid certificate.",
        "1 peer_device::d4: Validate failed",
        "1 " + pm + "Error loading the peer device. Device: d4",
        "3 " + pm + "Found 2 devices.",
    };
    lines seen;
    // Keeps the lines of the manager and of the peer_device objects. Lines from
    // "peer_device_configuration_win32::" do not contain "peer_device::" and are dropped, so reads
    // of missing values do not disturb the comparison.
    for (const auto &line : log.lines()) {
        if (line.find(pm) != std::string::npos || line.find("peer_device::") != std::string::npos)
            seen.push_back(line);
    }
    EXPECT_EQ(expected, seen);
    EXPECT_TRUE(key_exists(device_key("c3"))); // a device that does not load stays
}

TEST_F(PeerManagerConfiguration, OrphanRemovalSparesEveryReferencedCertificate)
{
    const auto kept = certificate(1);
    const auto orphan = certificate(2);
    const auto older = certificate(3);
    const auto device = peer_device_configuration::create("1234");
    device->set_manual_pairing_certificate(kept);
    // A device in the older layout, not converted yet.
    put_string(device_key("5678"), "pin", "5678");
    // The fingerprint stands under the old value name only. The orphan search has to know that
    // name too, or it would delete the certificate before the first load could convert the device.
    put_bytes(device_key("5678"), "CertHash", older->sha1_fingerprint());
    put_dword(device_key("5678"), "ManuallyParied", 1);
    const auto store_object = zel::certificate::create_certificate_store();
    ASSERT_EQ(0, store_object->open(store));
    // Put into the store directly, without a device, so that no key refers to it.
    ASSERT_EQ(0, store_object->add_certificate(orphan));
    ASSERT_EQ(0, store_object->add_certificate(older));

    // At this start the device's "pin" cannot be read: it does not load, but its
    // certificate stays; the orphan goes.
    put_dword(device_key("1234"), "pin", 1234);
    // The clean-up runs while the manager is created, so the log is cleared just before that and
    // not before load_devices.
    log.clear();
    const auto manager = create_peer_manager_configuration();
    // The reference is found from the fingerprint in the key, although the same device fails to
    // load further down.
    EXPECT_EQ(1u, count_of(log.text(), "3 peer_manager_configuration_win32: Device: 1234 Manual "
                                       "Pairing: " +
                                           kept->sha1_fingerprint_hex() + "\n"));
    EXPECT_EQ(1u, count_of(log.text(), "3 peer_manager_configuration_win32: Remove orphaned "
                                       "certificate. Hash: " +
                                           orphan->sha1_fingerprint_hex() + "\n"));
    // Two of three files remain: one is held by a device that cannot load, the other by one not
    // converted yet.
    EXPECT_EQ((std::set<std::string>{pem_name(kept), pem_name(older)}), store_files(store));
    const auto first = manager->load_devices();
    // Device 1234 is left out for its unreadable pin, while 5678 is converted and loaded in the
    // same pass.
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ("5678", first[0]->get_pin());
    EXPECT_EQ(1u, count_of(log.text(), "1 peer_device::1234: [validate] Invalid pin.\n"));

    // Repaired, it loads again at the next start with its pairing.
    put_string(device_key("1234"), "pin", "1234");
    // A new manager stands for the next start, and its creation searches for orphans again. By now
    // 5678 is in the current layout, so both forms of reference have been through the search.
    const auto devices = create_peer_manager_configuration()->load_devices();
    ASSERT_EQ(2u, devices.size());
    // The repaired pin is enough to bring the device back, because neither its key nor its
    // certificate was touched while it was unreadable.
    EXPECT_EQ("1234", devices[0]->get_pin());
    EXPECT_EQ(kept->sha1_fingerprint(),
              devices[0]->get_manual_pairing_certificate()->sha1_fingerprint());
    EXPECT_EQ((std::set<std::string>{pem_name(kept), pem_name(older)}), store_files(store));
}

TEST_F(PeerManagerConfiguration, FriendlyNamePrincipalsAndBlacklist)
{
    const auto manager = create_peer_manager_configuration();
    const std::string pm = "peer_manager_configuration_win32: ";
    // An unset name reads as an empty string.
    EXPECT_EQ("", manager->get_friendly_name());
    manager->set_friendly_name("Desk");
    EXPECT_EQ("Desk", manager->get_friendly_name());

    const std::string hash_b = "0123456789abcdef0123456789abcdef01234567";
    manager->set_principal_enabled(hash_a, true);
    manager->set_principal_enabled(hash_b, true);
    // Switching a principal off takes it out of the stored set, so the listing below has hash_a
    // alone.
    manager->set_principal_enabled(hash_b, false);
    manager->set_principal_enabled(hash_b, false); // already gone: nothing to say
    log.clear();
    EXPECT_EQ(lines{hash_a}, manager->load_enabled_principals());
    EXPECT_EQ((lines{"3 " + pm + "Loading principals from configuration store.",
                     "3 " + pm + "found saved enabled principal instance" + hash_a,
                     "3 " + pm + "Found 1 principals."}),
              log.lines());

    log.clear();
    // Asking about a pin that was never listed is a normal case and logs nothing, unlike the
    // required device values above.
    EXPECT_FALSE(manager->is_blacklisted("1234"));
    EXPECT_EQ(lines{}, log.lines());
    manager->set_blacklisted("1234", true);
    // Taking a pin off a list it was never on must not put it there.
    manager->set_blacklisted("5678", false);
    EXPECT_TRUE(manager->is_blacklisted("1234"));
    EXPECT_FALSE(manager->is_blacklisted("5678"));
    manager->clear_blacklist();
    EXPECT_FALSE(manager->is_blacklisted("1234"));
    // Clearing deletes the whole key and not just its entries.
    EXPECT_FALSE(key_exists("SOFTWARE\\Zelwerk\\Meshkeeper\\PeerToPeer\\Blacklist"));
    // The key is already gone here; a second clearing has to get through without throwing.
    manager->clear_blacklist();
}
