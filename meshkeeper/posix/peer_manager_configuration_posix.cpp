// The peer manager's part of the registry store.
#include "configuration/peer_manager_configuration.h"

#include "configuration/registry_access.h"
#include "configuration/store_names.h"
#include "configuration_keys.h"
#include "crossplatform/certificates/certificate_store.h"
#include "devedaz_utility/devedaz_utility.h"
#include "logging/logging.h"
#include "peer_manager/peer_device.h"
#include "registry/reg_key.h"

#include <cctype>
#include <set>

namespace {

namespace keys = configuration_keys;
using fingerprint = std::vector<unsigned char>;

// As X509Certificate::sha1_fingerprint_hex writes it: upper-case digits.
std::string hex_text(const fingerprint &bytes)
{
    std::string text;
    zel::devedaz_utility::hex_string(bytes.data(), bytes.size(), text);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF. Upper case lets these log lines be compared directly with the removal lines, which
    // print sha1_fingerprint_hex.
    for (char &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Holds the device certificate store open for its lifetime, but uses it just for the cleanup at
// construction; the other methods work on the registry and do not depend on the store having
// opened.
class peer_manager_configuration_posix : public peer_manager_configuration
{
public:
    peer_manager_configuration_posix()
        : store_(zel::certificate::create_certificate_store()),
          log_(logging::make_logger("peer_manager_configuration_win32"))
    {
        if (store_->open(keys::device_store) != 0) {
            MK_LOG(log_, logging::error) << "Unable to open certificate store";
            return;
        }
        // Has to run before devices are being paired: store_device_certificate adds a certificate
        // first and writes its fingerprint afterwards, so in between the certificate would look
        // orphaned here.
        remove_orphaned_certificates();
    }

    void set_friendly_name(const std::string &name) override
    {
        registry_set_string(keys::peer_to_peer, "friendlyname", name);
    }

    std::string get_friendly_name() override
    {
        std::string name;
        registry_get_string(keys::peer_to_peer, "friendlyname", name, true);
        return name;
    }

    std::vector<std::string> load_enabled_principals() override
    {
        MK_LOG(log_, logging::info) << "Loading principals from configuration store.";
        std::vector<std::string> hashes;
        // The presence of a sub-key is what marks a principal as enabled; its "enabled" value is
        // not read. This fits set_principal_enabled, which deletes the key to disable a principal
        // instead of storing false.
        for (const auto &name : registry_sub_key_names(keys::principals)) {
            if (!check_ecoid_hash("load_enabled_principals", name))
                continue;
            MK_LOG(log_, logging::info) << "found saved enabled principal instance" << name;
            hashes.push_back(name);
        }
        MK_LOG(log_, logging::info) << "Found " << hashes.size() << " principals.";
        return hashes;
    }

    void set_principal_enabled(const std::string &ecoid_hash, bool enabled) override
    {
        // The hash becomes a key name and, on disabling, the name of a key to delete, so an
        // invalid one must not get past this point.
        if (!check_ecoid_hash("set_principal_enabled", ecoid_hash))
            return;
        const std::string key = std::string(keys::principals) + "\\" + ecoid_hash;
        if (enabled)
            registry_set_bool(key, "enabled", true);
        else
            registry_delete_key(key);
    }

    std::vector<std::shared_ptr<peer_device>> load_devices() override
    {
        MK_LOG(log_, logging::info) << "Loading devices from configuration store.";
        std::vector<std::shared_ptr<peer_device>> devices;
        for (const auto &name : registry_sub_key_names(keys::devices)) {
            auto device = std::make_shared<peer_device>(name);
            // A device that does not load is logged and left out of the result, but its key stays
            // in place and is tried again on the next call.
            if (device->is_valid()) {
                MK_LOG(log_, logging::info)
                    << "Create saved device instance. Device: " << device->get_id();
                // Comes after the log line because the move leaves device null.
                devices.push_back(std::move(device));
            } else {
                MK_LOG(log_, logging::error) << "Error loading the peer device. Device: " << name;
            }
        }
        MK_LOG(log_, logging::info) << "Found " << devices.size() << " devices.";
        return devices;
    }

    bool is_blacklisted(const std::string &pin) override
    {
        // An invalid pin gives the same answer as a pin that is not on the list; the difference
        // shows only in the log.
        if (!check_pin("is_blacklisted", pin))
            return false;
        bool blacklisted = false;
        return registry_get_bool(blacklist_key(pin), "IsBlacklisted", blacklisted, false) &&
               blacklisted;
    }

    void set_blacklisted(const std::string &pin, bool blacklisted) override
    {
        // Taking a pin off the list stores false and keeps its entry, which is_blacklisted reads
        // as not listed. Entries themselves go with clear_blacklist.
        if (check_pin("set_blacklisted", pin))
            registry_set_bool(blacklist_key(pin), "IsBlacklisted", blacklisted);
    }

    void clear_blacklist() override
    {
        // The parent key is opened because the deletion is made from there. The entries of the
        // single pins lie below "Blacklist", as blacklist_key builds them. If the parent does not
        // open, nothing happens.
        RegKey key(HKEY_CURRENT_USER, keys::peer_to_peer, false, KEY_READ_WRITE);
        if (key.IsOpen())
            key.DeleteSubKey("Blacklist");
    }

private:
    // Does not check the pin; callers pass it through check_pin first.
    static std::string blacklist_key(const std::string &pin)
    {
        return std::string(keys::peer_to_peer) + "\\Blacklist\\" + pin;
    }

    bool check_pin(const char *operation, const std::string &pin)
    {
        if (is_valid_pin(pin))
            return true;
        MK_LOG(log_, logging::error) << "[" << operation << "] Invalid pin.";
        return false;
    }

    bool check_ecoid_hash(const char *operation, const std::string &hash)
    {
        if (is_valid_ecoid_hash(hash))
            return true;
        MK_LOG(log_, logging::error) << "[" << operation << "] Invalid ecoid hash.";
        return false;
    }

    // Removes the certificates that no device key refers to. A device counts
    // whether or not it loads at this start, so a device whose values cannot be
    // read once keeps its pairing for the next start.
    void remove_orphaned_certificates()
    {
        // Collects the fingerprints of all device keys first and only then goes through the store,
        // since a certificate may belong to any device. If devices refer to A and B and the store
        // holds A, B and C, just C is removed. A set suffices because it does not matter how many
        // devices share a certificate.
        std::set<fingerprint> referenced;
        for (const auto &name : registry_sub_key_names(keys::devices)) {
            const std::string key = std::string(keys::devices) + "\\" + name;
            // These are the same three values that certificate_references counts. A pairing value
            // left out here would have its certificate deleted at the next start.
            const struct
            {
                const char *value;
                const char *label;
            } pairings[] = {{"CertHash-vexid", " VEXID Pairing: "},
                            {"CertHash-manual", " Manual Pairing: "},
                            {"CertHash", nullptr}}; // the older layout, not yet converted
            for (const auto &pairing : pairings) {
                fingerprint hash;
                if (!registry_get_bytes(key, pairing.value, hash, false))
                    continue;
                // Recorded whether or not there is a label; the older layout's value protects its
                // certificate without a log line.
                referenced.insert(hash);
                if (pairing.label)
                    MK_LOG(log_, logging::info)
                        << "Device: " << name << pairing.label << hex_text(hash);
            }
        }
        for (const auto &certificate : store_->get_certificates()) {
            const auto hash = certificate->sha1_fingerprint();
            if (referenced.count(hash))
                continue;
            MK_LOG(log_, logging::info)
                << "Remove orphaned certificate. Hash: " << certificate->sha1_fingerprint_hex();
            // The result is not checked; a certificate that stays behind is found again the next
            // time this object is created.
            store_->remove_certificate(hash);
        }
    }

    std::shared_ptr<zel::certificate::certificate_store> store_;
    logging::logger_type log_;
};

} // namespace

std::shared_ptr<peer_manager_configuration> create_peer_manager_configuration()
{
    return std::make_shared<peer_manager_configuration_posix>();
}
