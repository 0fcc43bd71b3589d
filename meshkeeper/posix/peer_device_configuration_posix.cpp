// One paired device in the registry store; its certificates in "ZELP2PSTORE".
#include "configuration/peer_device_configuration.h"

#include "configuration/registry_access.h"
#include "configuration/store_names.h"
#include "configuration_keys.h"
#include "crossplatform/certificates/certificate_store.h"
#include "logging/logging.h"
#include "registry/reg_key.h"

#include <mutex>

namespace {

using zel::certificate::create_certificate_store;

// These texts are part of the stored value names, such as "CertHash-vexid", and not just labels
// for the log. Changing one would cut existing devices off from their certificates.
const char vexid_type[] = "vexid";
const char manual_type[] = "manual";

// How many pairings of the paired devices refer to the certificate: both
// pairing types, and the older layout's single value of a device not loaded
// since.
int certificate_references(const std::vector<unsigned char> &hash)
{
    // The count covers the caller's own device as well, so delete_device_certificate removes its
    // own value before asking. If two devices share a certificate, deleting the first device's
    // value leaves a count of 1 and the certificate stays; deleting the second leaves 0. One
    // device using it for both pairing types counts as 2.
    int references = 0;
    for (const auto &name : registry_sub_key_names(configuration_keys::devices)) {
        const std::string key = std::string(configuration_keys::devices) + "\\" + name;
        for (const char *value : {"CertHash-vexid", "CertHash-manual", "CertHash"}) {
            std::vector<unsigned char> referenced;
            if (registry_get_bytes(key, value, referenced, false) && referenced == hash)
                ++references;
        }
    }
    return references;
}

// Keeps no copy of a device's settings: getters and setters go to the registry key each time. A
// pairing is split in two, with the certificate itself in the certificate store and its
// fingerprint and issuer in the device key. The fingerprint is the link between them, so the two
// sides have to be changed in the order the private methods follow.
class peer_device_configuration_posix : public peer_device_configuration
{
public:
    peer_device_configuration_posix(const std::string &pin, bool create)
        : log_(logging::make_logger("peer_device_configuration_win32::" + pin)),
          key_path_(std::string(configuration_keys::devices) + "\\" + pin), pin_(pin)
    {
        // Writing "pin" is the create path's one write, and open_device afterwards expects the key
        // to open. The load path writes nothing for a device without the older layout, so loading
        // an unknown pin does not bring a key into being.
        if (create)
            registry_set_string(key_path_, "pin", pin);
        else
            convert_single_certificate_layout();
    }

    const std::string &key_path() const { return key_path_; }

    void remove() override
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        // The certificates go before the key, because their fingerprints are read from it; with
        // the key gone first they could no longer be found in the store. If both types use one
        // certificate, the first call keeps it for the other type and the second removes it.
        delete_device_certificate(vexid_type);
        delete_device_certificate(manual_type);
        if (!registry_delete_key(key_path_))
            MK_LOG(log_, logging::error) << "Failed to delete device configuration.";
    }

    std::string get_pin() override { return get_string("pin"); }

    void set_type(const std::string &type) override { set_string("type", type); }
    std::string get_type() override { return get_string("type"); }

    void set_friendly_name(const std::string &name) override { set_string("FriendlyName", name); }
    std::string get_friendly_name() override { return get_string("FriendlyName"); }

    void set_os_version(const std::string &version) override { set_string("OsVersion", version); }
    std::string get_os_version() override { return get_string("OsVersion"); }

    void set_hardware_id(std::uint32_t id) override
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        registry_set_dword(key_path_, "HardwareId", id);
    }

    std::uint32_t get_hardware_id() override
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        RegKey key(HKEY_CURRENT_USER, key_path_, false, KEY_READ);
        DWORD id = 0;
        // A missing value and a stored 0 look the same to the caller.
        return key.ReadDword("HardwareId", id) ? id : 0;
    }

    void set_vexid_pairing(const std::string &ecoid_hash,
                           const certificate_ptr &certificate) override
    {
        // A malformed hash changes nothing, so an existing pairing survives it. An empty hash is
        // let through here because it is the request to clear the pairing, and so is a missing
        // certificate: a valid hash with a null certificate also ends in the deletion below.
        if (!ecoid_hash.empty() && !is_valid_ecoid_hash(ecoid_hash)) {
            MK_LOG(log_, logging::error) << "[set_vexid_pairing] Invalid ecoid hash.";
            return;
        }
        std::lock_guard<std::recursive_mutex> hold(lock_);
        if (ecoid_hash.empty() || !certificate) {
            registry_delete_value(key_path_, "VexidHash");
            delete_device_certificate(vexid_type);
            return;
        }
        registry_set_string(key_path_, "VexidHash", ecoid_hash);
        store_device_certificate(vexid_type, certificate);
    }

    std::string get_vexid_ecoid_hash() override { return get_string("VexidHash"); }

    certificate_ptr get_vexid_certificate() override { return read_device_certificate(vexid_type); }

    void set_manual_pairing_certificate(const certificate_ptr &certificate) override
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        if (certificate)
            store_device_certificate(manual_type, certificate);
        else
            delete_device_certificate(manual_type);
    }

    certificate_ptr get_manual_pairing_certificate() override
    {
        return read_device_certificate(manual_type);
    }

    void set_workstation_service_enabled(const char *service, bool enabled) override
    {
        // The name becomes part of a registry path in service_key, so it is checked before use.
        // Null has to be tested first, since no std::string may be made from it.
        if (!service || !is_valid_service_name(service)) {
            MK_LOG(log_, logging::error) << "[set_workstation_service_enabled] Invalid input";
            return;
        }
        MK_LOG(log_, logging::info)
            << (enabled ? "Enable" : "Disable") << " workstation service: " << service;
        std::lock_guard<std::recursive_mutex> hold(lock_);
        registry_set_bool(service_key(service), "Enabled", enabled);
    }

    bool get_workstation_service_enabled(const char *service) override
    {
        if (!service || !is_valid_service_name(service)) {
            MK_LOG(log_, logging::error) << "[get_workstation_service_enabled] Invalid input";
            return false;
        }
        std::lock_guard<std::recursive_mutex> hold(lock_);
        bool enabled = false;
        // False covers a service that was never set, one whose value cannot be read and one
        // switched off.
        return registry_get_bool(service_key(service), "Enabled", enabled, true) && enabled;
    }

    std::set<std::string> get_enabled_workstation_services() override
    {
        std::set<std::string> services;
        const std::string services_key = key_path_ + "\\Services\\";
        // The stored sub-keys decide which services are looked at, so a service appears here after
        // set_workstation_service_enabled has written it, and drops out while its value is false.
        // Names that the setter would refuse are skipped.
        for (const auto &name : registry_sub_key_names(key_path_ + "\\Services")) {
            if (!is_valid_service_name(name))
                continue;
            bool enabled = false;
            if (registry_get_bool(services_key + name, "Enabled", enabled, true) && enabled)
                services.insert(name);
        }
        return services;
    }

private:
    // The names built here, "CertHash-vexid" and "CertHash-manual", are written out in full in
    // certificate_references and in the peer manager configuration's search for orphans. All three
    // places must agree, or certificates still in use would be taken for unreferenced and deleted.
    static std::string hash_value_name(const std::string &type) { return "CertHash-" + type; }
    static std::string issuer_value_name(const std::string &type) { return "CertIssuer-" + type; }

    std::string service_key(const std::string &service) const
    {
        return key_path_ + "\\Services\\" + service;
    }

    std::string get_string(const char *name)
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        std::string value;
        // The result of the read is not passed on, so a getter cannot tell a missing value from an
        // empty one.
        registry_get_string(key_path_, name, value, true);
        return value;
    }

    void set_string(const char *name, const std::string &value)
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        registry_set_string(key_path_, name, value);
    }

    // The older layout kept one certificate in "CertHash" and "CertIssuer" with the
    // flag "ManuallyParied"; it becomes the values of each pairing type it stood for.
    void convert_single_certificate_layout()
    {
        // Runs on each load and returns at once when "CertHash" is absent, which is the case after
        // a first conversion. New values are written before the old ones are deleted, so a
        // conversion broken off midway can be repeated: the fingerprint is still under "CertHash"
        // until the end.
        std::vector<unsigned char> hash;
        if (!registry_get_bytes(key_path_, "CertHash", hash, true))
            return;
        std::string issuer;
        registry_get_string(key_path_, "CertIssuer", issuer, true);
        bool manual = false;
        // The spelling is that of the stored value and has to stay, or manual pairings in the
        // older layout would not be recognised.
        registry_get_bool(key_path_, "ManuallyParied", manual, true);
        if (manual) {
            registry_set_bytes(key_path_, hash_value_name(manual_type), hash);
            registry_set_string(key_path_, issuer_value_name(manual_type), issuer);
        }
        // Goes only after the manual values are written. If a run stops right after this, the next
        // one finds no flag but also has no manual values left to write.
        registry_delete_value(key_path_, "ManuallyParied");
        std::string ecoid_hash;
        registry_get_string(key_path_, "VexidHash", ecoid_hash, true);
        // A stored ecoid hash is the sign of a VEXID pairing. With the flag set and a hash
        // present, both types receive the same fingerprint; with neither, no type receives it and
        // the old values are just dropped.
        if (!ecoid_hash.empty()) {
            registry_set_bytes(key_path_, hash_value_name(vexid_type), hash);
            registry_set_string(key_path_, issuer_value_name(vexid_type), issuer);
        }
        registry_delete_value(key_path_, "CertHash");
        registry_delete_value(key_path_, "CertIssuer");
    }

    // An empty result means that the type has no certificate; the methods below use it as that
    // test.
    std::vector<unsigned char> read_certificate_hash(const std::string &type)
    {
        std::vector<unsigned char> hash;
        registry_get_bytes(key_path_, hash_value_name(type), hash, true);
        return hash;
    }

    // True when either pairing type stores this fingerprint.
    bool is_certificate_hash_referenced(const std::vector<unsigned char> &hash)
    {
        // Meant to be asked after the value of the type being deleted is gone. Before that, the
        // fingerprint would match itself and the certificate would never be removed.
        std::lock_guard<std::recursive_mutex> hold(lock_);
        return hash == read_certificate_hash(vexid_type) ||
               hash == read_certificate_hash(manual_type);
    }

    // The certificate must not be null; both callers see to that. The type's old certificate is
    // removed first, as its fingerprint is about to be overwritten and would then be lost. A
    // failure after that point is only logged and leaves the type without a certificate.
    void store_device_certificate(const std::string &type, const certificate_ptr &certificate)
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        if (!read_certificate_hash(type).empty()) {
            MK_LOG(log_, logging::info)
                << "Deleting existing " << type << " certificate.  Device: " << pin_;
            delete_device_certificate(type);
        }
        const auto store = create_certificate_store();
        if (store->open(configuration_keys::device_store) != 0) {
            MK_LOG(log_, logging::error) << "Unable to open certificate store";
            return;
        }
        if (store->add_certificate(certificate) != 0) {
            MK_LOG(log_, logging::error) << "Adding device certificate to store failed.";
            return;
        }
        // Written after the store has accepted the certificate, so a failed addition does not
        // leave a fingerprint that points at nothing.
        registry_set_bytes(key_path_, hash_value_name(type), certificate->sha1_fingerprint());
        registry_set_string(key_path_, issuer_value_name(type), certificate->issuer_text());
    }

    // Takes away the type's registry values first and the certificate last, and the latter only
    // when nothing refers to it any more. Either check below that finds a reference ends the
    // method with the values gone and the certificate kept.
    void delete_device_certificate(const std::string &type)
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        const auto hash = read_certificate_hash(type);
        // Also reached in ordinary use: remove() asks for both types, so a device paired in one
        // way logs this error for the other. Nothing needs deleting then.
        if (hash.empty()) {
            MK_LOG(log_, logging::error) << "Error reading certificate hash.  Device: " << pin_;
            return;
        }
        // Must come before the two reference checks, which would otherwise find the very value
        // being deleted.
        registry_delete_value(key_path_, hash_value_name(type));
        registry_delete_value(key_path_, issuer_value_name(type));
        if (is_certificate_hash_referenced(hash)) {
            MK_LOG(log_, logging::info)
                << "Certificate not deleted.  Referenced by other pairing type.";
            return;
        }
        // Two devices may have paired with one certificate: it goes with the last.
        if (const int references = certificate_references(hash)) {
            MK_LOG(log_, logging::info) << "Certificate not deleted.  Referenced by " << references
                                        << " pairings of other devices.";
            return;
        }
        const auto store = create_certificate_store();
        if (store->open(configuration_keys::device_store) != 0) {
            MK_LOG(log_, logging::error) << "Unable to open certificate store.  Device: " << pin_;
            return;
        }
        if (store->remove_certificate(hash) != 0)
            MK_LOG(log_, logging::error)
                << "Remove device certificate to store failed.  Device: " << pin_;
    }

    // Looks up the fingerprint in the device key, then the certificate in the store. Null can mean
    // no pairing of this type, a store that does not open, or a fingerprint without its
    // certificate; the log tells them apart.
    certificate_ptr read_device_certificate(const std::string &type)
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        const auto hash = read_certificate_hash(type);
        if (hash.empty()) {
            MK_LOG(log_, logging::error) << "Error reading certificate hash.";
            return nullptr;
        }
        const auto store = create_certificate_store();
        if (store->open(configuration_keys::device_store) != 0) {
            MK_LOG(log_, logging::error) << "Unable to open certificate store";
            return nullptr;
        }
        auto certificate = store->find_certificate(hash);
        if (!certificate)
            MK_LOG(log_, logging::error) << "Reading the device certificate from store failed.";
        return certificate;
    }

    logging::logger_type log_;
    std::string key_path_;
    std::string pin_;
    // Recursive because public methods hold it while calling the certificate methods, which lock
    // it again; store_device_certificate in turn calls delete_device_certificate. A plain mutex
    // would deadlock there.
    std::recursive_mutex lock_;
};

// create and load: the object, when its key opens afterwards.
std::shared_ptr<peer_device_configuration> open_device(const std::string &pin, bool create)
{
    const char *const operation =
        create ? "peer_device_configuration::create" : "peer_device_configuration::load";
    // The pin becomes the name of the device's key, so it is checked before the constructor
    // touches the registry.
    if (!is_valid_pin(pin)) {
        MK_LOG(logging::global_logger(), logging::error) << "[" << operation << "] Invalid pin.";
        return nullptr;
    }
    auto configuration = std::make_shared<peer_device_configuration_posix>(pin, create);
    // For load this is the test whether the device exists; for create it shows whether the write
    // in the constructor took effect. The constructor itself has no way to report either.
    if (!RegKey(HKEY_CURRENT_USER, configuration->key_path(), false, KEY_READ).IsOpen()) {
        MK_LOG(logging::global_logger(), logging::error)
            << operation << " failed.  Device:0x" << pin;
        return nullptr;
    }
    return configuration;
}

} // namespace

// Creating a device whose key already exists writes its pin again and keeps its other values,
// pairings included.
std::shared_ptr<peer_device_configuration> peer_device_configuration::create(const std::string &pin)
{
    return open_device(pin, true);
}

std::shared_ptr<peer_device_configuration> peer_device_configuration::load(const std::string &pin)
{
    return open_device(pin, false);
}
