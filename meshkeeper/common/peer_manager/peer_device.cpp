/*
 * Keeps one device's state in memory and mirrors the persisted part into its configuration object,
 * under a single reader-writer lock. Constructors fill the fields and validate them; setters then
 * change the field and the stored copy in one locked step, and a null configuration leaves the
 * change in memory only. Getters hand out copies made under the shared lock. Because the lock is
 * not recursive, methods that already hold it use the _locked helpers, and calls into workstation
 * services are made after it is released, with values copied beforehand.
 */
#include "peer_manager/peer_device.h"

#include "configuration/peer_device_configuration.h"
#include "configuration/store_names.h"
#include "peer_manager/tunnel_transport.h"
#include "workstation/workstation_service.h"

#include <algorithm>
#include <mutex>

namespace du = zel::devedaz_utility;

namespace {

using read_lock = std::shared_lock<std::shared_mutex>;
using write_lock = std::unique_lock<std::shared_mutex>;

} // namespace

peer_device::peer_device(const std::string &pin) : log_(logging::make_logger("peer_device::" + pin))
{
    configuration_ = peer_device_configuration::load(pin);
    if (!configuration_) {
        MK_LOG(log_, logging::error) << "Unable to load device configuration";
        return;
    }
    {
        // The lock lives only in this block because validate() below takes it again, and a second
        // lock on the same thread would hang. The OS version and the address are not read here;
        // they keep their initial values until a setter runs.
        write_lock hold(lock_);
        pin_ = configuration_->get_pin();
        type_ = configuration_->get_type();
        friendly_name_ = configuration_->get_friendly_name();
        vexid_ecoid_hash_ = configuration_->get_vexid_ecoid_hash();
        vexid_certificate_ = configuration_->get_vexid_certificate();
        manual_pairing_certificate_ = configuration_->get_manual_pairing_certificate();
        enabled_workstation_services_ = configuration_->get_enabled_workstation_services();
        hardware_id_ = configuration_->get_hardware_id();
    }
    if (!validate())
        MK_LOG(log_, logging::error) << "Validate failed";
}

peer_device::peer_device(const std::string &pin, const std::string &type, std::uint32_t hardware_id,
                         const std::string &friendly_name, const std::string &os_version,
                         const address &ipv6_address, const std::string &vexid_ecoid_hash,
                         certificate_ptr vexid_certificate,
                         certificate_ptr manual_pairing_certificate)
    : log_(logging::make_logger("peer_device::" + pin)), ipv6_address_(ipv6_address),
      vexid_certificate_(std::move(vexid_certificate)),
      manual_pairing_certificate_(std::move(manual_pairing_certificate)), type_(type), pin_(pin),
      vexid_ecoid_hash_(vexid_ecoid_hash), friendly_name_(friendly_name), os_version_(os_version),
      hardware_id_(hardware_id)
{
    // Runs before the write lock is taken, since validate() locks for itself. A record that fails
    // here never creates a stored configuration, so a bad pairing leaves nothing on disk and later
    // setters touch memory only.
    if (!validate()) {
        MK_LOG(log_, logging::error) << "Validate failed";
        return;
    }
    write_lock hold(lock_);
    configuration_ = peer_device_configuration::create(pin_);
    if (!configuration_) {
        MK_LOG(log_, logging::error) << "Unable to create device configuration";
        return;
    }
    configuration_->set_type(type_);
    configuration_->set_friendly_name(friendly_name_);
    // The hash and the account certificate are stored in one call because validate_locked()
    // accepts them only as a pair.
    configuration_->set_vexid_pairing(vexid_ecoid_hash_, vexid_certificate_);
    configuration_->set_manual_pairing_certificate(manual_pairing_certificate_);
    configuration_->set_hardware_id(hardware_id_);
}

bool peer_device::validate()
{
    // The exclusive lock is needed even for a check, because a passing one writes valid_. Code
    // that already holds lock_ must call validate_locked() instead.
    write_lock hold(lock_);
    return validate_locked();
}

bool peer_device::validate_locked()
{
    if (pin_.empty()) {
        MK_LOG(log_, logging::error) << "[validate] Invalid pin.";
        return false;
    }
    // A manual certificate is enough alone, so the account fields are not looked at. Without one,
    // both account parts are required: a hash with a null certificate returns false, and so does a
    // certificate with an empty hash. The failing paths leave valid_ as it was, so a record that
    // was valid before stays so until invalidate().
    if (manual_pairing_certificate_) {
        valid_ = true;
        return true;
    }
    if (vexid_ecoid_hash_.empty()) {
        MK_LOG(log_, logging::error) << "[validate] Device has no valid pairing.";
        return false;
    }
    if (!vexid_certificate_) {
        MK_LOG(log_, logging::error) << "[validate] Device has no valid certificate.";
        return false;
    }
    valid_ = true;
    return true;
}

void peer_device::invalidate()
{
    MK_LOG(log_, logging::info) << "Invalidate device object.";
    write_lock hold(lock_);
    valid_ = false;
    // The stored device is removed before the pointer is dropped. With the pointer null, a setter
    // called later by someone still holding this record cannot write the deleted device back, and
    // a second invalidate() only clears the flag again.
    if (configuration_)
        configuration_->remove();
    configuration_.reset();
}

bool peer_device::is_valid() const
{
    read_lock hold(lock_);
    return valid_;
}

std::string peer_device::get_pin() const
{
    // The return value is copied while the lock is held. Returning a reference would let the
    // caller read the string while a setter rewrites it.
    read_lock hold(lock_);
    return pin_;
}

std::string peer_device::get_id() const
{
    // Takes the lock inside get_pin(), so it must not be called with lock_ already held.
    return get_pin();
}

std::string peer_device::get_type() const
{
    read_lock hold(lock_);
    return type_;
}

std::string peer_device::get_friendly_name() const
{
    read_lock hold(lock_);
    return friendly_name_;
}

std::string peer_device::get_os_version() const
{
    read_lock hold(lock_);
    return os_version_;
}

std::uint32_t peer_device::get_hardware_id() const
{
    read_lock hold(lock_);
    return hardware_id_;
}

peer_device::address peer_device::get_ipv6_address() const
{
    read_lock hold(lock_);
    return ipv6_address_;
}

std::string peer_device::get_vexid_ecoid_hash() const
{
    read_lock hold(lock_);
    return vexid_ecoid_hash_;
}

peer_device::certificate_ptr peer_device::get_vexid_certificate() const
{
    // The shared pointer keeps the certificate alive for the caller even if the pairing is cleared
    // right afterwards.
    read_lock hold(lock_);
    return vexid_certificate_;
}

peer_device::certificate_ptr peer_device::get_manual_pairing_certificate() const
{
    read_lock hold(lock_);
    return manual_pairing_certificate_;
}

bool peer_device::is_manually_paired() const
{
    read_lock hold(lock_);
    return manual_pairing_certificate_ != nullptr;
}

bool peer_device::is_connected() const
{
    read_lock hold(lock_);
    return connected_;
}

peer_device::transport_state peer_device::get_transport_state() const
{
    // All three values come from one locked read, so a caller cannot see the connected flag of one
    // update combined with the transport of another.
    read_lock hold(lock_);
    return {connected_, transport_, lan_};
}

std::set<std::string> peer_device::enabled_workstation_services() const
{
    read_lock hold(lock_);
    return enabled_workstation_services_;
}

bool peer_device::is_workstation_service_enabled(const char *uid) const
{
    // Must come before the look-up, which builds a std::string from uid; doing that from a null
    // pointer is undefined.
    if (!uid)
        return false;
    read_lock hold(lock_);
    return enabled_workstation_services_.count(uid) != 0;
}

void peer_device::set_type(const std::string &type)
{
    // Field and stored value change under the same lock, so two setters running at once cannot
    // leave memory with one value and the configuration with the other. The setters below follow
    // the same pattern.
    write_lock hold(lock_);
    type_ = type;
    if (configuration_)
        configuration_->set_type(type);
}

void peer_device::set_friendly_name(const std::string &name)
{
    write_lock hold(lock_);
    friendly_name_ = name;
    if (configuration_)
        configuration_->set_friendly_name(name);
}

void peer_device::set_os_version(const std::string &version)
{
    write_lock hold(lock_);
    os_version_ = version;
    if (configuration_)
        configuration_->set_os_version(version);
}

void peer_device::set_hardware_id(std::uint32_t id)
{
    write_lock hold(lock_);
    hardware_id_ = id;
    if (configuration_)
        configuration_->set_hardware_id(id);
}

void peer_device::set_manual_pairing_certificate(const certificate_ptr &certificate)
{
    write_lock hold(lock_);
    manual_pairing_certificate_ = certificate;
    if (configuration_)
        configuration_->set_manual_pairing_certificate(certificate);
}

void peer_device::clear_manual_pairing_certificate()
{
    // Leaves valid_ alone even when no pairing remains. Whoever clears a pairing has to check what
    // is left and call invalidate(), as peer_manager::load_saved_devices does after clearing the
    // account pairing.
    set_manual_pairing_certificate(nullptr);
}

void peer_device::set_vexid_pairing(const std::string &ecoid_hash,
                                    const certificate_ptr &certificate)
{
    write_lock hold(lock_);
    vexid_ecoid_hash_ = ecoid_hash;
    vexid_certificate_ = certificate;
    if (configuration_)
        configuration_->set_vexid_pairing(ecoid_hash, certificate);
}

void peer_device::clear_vexid_pairing()
{
    set_vexid_pairing(std::string(), nullptr);
}

void peer_device::set_ipv6_address(const address &ipv6_address)
{
    std::string pin;
    std::set<std::string> services;
    {
        // The pin and the service set are copied together with the address change, so the
        // notification after the block works on one consistent state without holding the lock. An
        // unchanged address returns early and notifies nobody.
        write_lock hold(lock_);
        if (ipv6_address == ipv6_address_)
            return;
        MK_LOG(log_, logging::info)
            << "Updating device address. Old: " << du::ipv6_address_to_string(ipv6_address_)
            << " New: " << du::ipv6_address_to_string(ipv6_address);
        ipv6_address_ = ipv6_address;
        pin = pin_;
        services = enabled_workstation_services_;
    }
    // The services enabled for the device let it in by its address.
    tell_workstation_services(pin, services, true);
}

bool peer_device::derives_locked(const certificate_ptr &certificate,
                                 const address &ipv6_address) const
{
    // A missing certificate derives no address, which lets callers pass either pairing without a
    // null check. The caller holds lock_.
    return certificate &&
           du::ipv6_matches_certificate_hash(ipv6_address, certificate->sha1_fingerprint());
}

peer_device::certificate_ptr peer_device::primary_certificate() const
{
    read_lock hold(lock_);
    const certificate_ptr fallback =
        vexid_certificate_ ? vexid_certificate_ : manual_pairing_certificate_;
    if (du::is_unspecified(ipv6_address_)) {
        MK_LOG(log_, logging::debug) << "primary_certificate-ipv6 address unspecified.";
        return fallback;
    }
    // The address decides before the account preference does. With account certificate A, manual
    // certificate M and an address derived from M, the first test fails and M is returned; if
    // neither derives it, the fallback is A, with a warning.
    if (derives_locked(vexid_certificate_, ipv6_address_))
        return vexid_certificate_;
    if (derives_locked(manual_pairing_certificate_, ipv6_address_))
        return manual_pairing_certificate_;
    MK_LOG(log_, logging::warning)
        << "primary_certificate-ipv6 address does not match associated certificates.";
    return fallback;
}

bool peer_device::has_certificate_for_address(const address &ipv6_address) const
{
    // Tests the address passed in, not the device's own, so peer_manager::find_device_by_address
    // can match a device whose recorded address is different or not yet set.
    read_lock hold(lock_);
    return derives_locked(vexid_certificate_, ipv6_address) ||
           derives_locked(manual_pairing_certificate_, ipv6_address);
}

void peer_device::enable_workstation_service(const char *uid, bool enable)
{
    if (!uid || !is_valid_service_name(uid)) {
        MK_LOG(log_, logging::error) << "[enable_workstation_service] Invalid input";
        return;
    }
    MK_LOG(log_, logging::info) << (enable ? "Enable" : "Disable")
                                << " workstation service: " << uid;
    std::string pin;
    {
        write_lock hold(lock_);
        // Asking for the state already in force ends here, so the configuration is not rewritten
        // and the service is not told twice.
        const bool enabled = enabled_workstation_services_.count(uid) != 0;
        if (enable && enabled) {
            MK_LOG(log_, logging::info) << "Service already enabled";
            return;
        }
        if (!enable && !enabled) {
            MK_LOG(log_, logging::info) << "Service not enabled";
            return;
        }
        if (enable)
            enabled_workstation_services_.insert(uid);
        else
            enabled_workstation_services_.erase(uid);
        if (configuration_)
            configuration_->set_workstation_service_enabled(uid, enable);
        pin = pin_;
    }
    // Reached with the lock released: a service that asks this record something on the same thread
    // would otherwise hang on lock_. The manager and the service may each be missing; the change
    // is then still recorded and stored.
    const auto manager = workstation_service_manager::instance();
    if (const auto service = manager ? manager->get_service(uid) : nullptr)
        service->is_device_enabled(pin, enable);
}

void peer_device::update_transport(bool connected, std::int32_t transport, bool lan)
{
    MK_LOG(log_, logging::info) << "[update_transport] Connected: " << (connected ? 1 : 0)
                                << " Transport: " << transport_type_name(transport)
                                << " Lan: " << (lan ? 1 : 0);
    write_lock hold(lock_);
    connected_ = connected;
    // Transport details are reset with the connection: update_transport(false, 2, true) stores
    // false, 0, false, so no stale transport can be read for a disconnected device.
    transport_ = connected ? transport : 0;
    lan_ = connected && lan;
}

void peer_device::update_peer_service(const sighting_ptr &sighting)
{
    const std::string &name = sighting->info.name;
    const std::string where = du::ipv6_address_to_string(sighting->address);
    write_lock hold(lock_);
    // Indexing creates an empty list for a name not met before, even if nothing is added below.
    // The readers loop over the lists, so an empty one contributes nothing.
    auto &list = peer_services_[name];
    const bool found = std::any_of(list.begin(), list.end(), [&](const sighting_ptr &entry) {
        return entry->address == sighting->address;
    });
    const bool seen = sighting->flags != 0;
    if (found) {
        if (!seen) {
            MK_LOG(log_, logging::debug)
                << "[update_peer_service] Removing service.  Type: " << name
                << " Address: " << where;
            // Removal compares pointers while the search above compares addresses. If S1 is filed
            // and a different object S2 with the same address arrives with flags 0, S1 stays; the
            // sighting that was filed has to be the one passed in.
            list.remove(sighting);
        }
        MK_LOG(log_, logging::debug)
            << "[update_peer_service] Service updated.  Type: " << name << " Address: " << where;
    } else if (seen) {
        MK_LOG(log_, logging::debug)
            << "[update_peer_service] Adding service.  Type: " << name << " Address: " << where;
        list.push_back(sighting);
    }
}

bool peer_device::has_wan_sighting_at(const address &ipv6_address) const
{
    read_lock hold(lock_);
    for (const auto &entry : peer_services_) {
        for (const auto &sighting : entry.second) {
            // Tests the one bit, so a service seen both ways counts: flags 3 & 2 gives 2, true,
            // while a LAN-only sighting gives 1 & 2 = 0.
            if (sighting->address == ipv6_address &&
                (sighting->flags & discovered_p2p_service::wan))
                return true;
        }
    }
    return false;
}

bool peer_device::knows_address(const address &ipv6_address) const
{
    read_lock hold(lock_);
    if (ipv6_address == ipv6_address_)
        return true;
    for (const auto &entry : peer_services_) {
        for (const auto &sighting : entry.second) {
            if (sighting->address == ipv6_address)
                return true;
        }
    }
    return false;
}

std::map<std::string, std::list<peer_device::sighting_ptr>> peer_device::peer_services() const
{
    // Copies the map and lists but not the sightings, so the caller's pointers refer to the live
    // objects, whose fields go on changing.
    read_lock hold(lock_);
    return peer_services_;
}

std::set<peer_device::address> peer_device::sighting_addresses() const
{
    read_lock hold(lock_);
    // The set merges repeats: three services seen at one address yield a single entry.
    std::set<address> addresses;
    for (const auto &entry : peer_services_) {
        for (const auto &sighting : entry.second)
            addresses.insert(sighting->address);
    }
    return addresses;
}

std::vector<p2p_service_info> peer_device::get_pending_wan_services() const
{
    read_lock hold(lock_);
    return pending_wan_services_;
}

void peer_device::set_pending_wan_services(const std::vector<p2p_service_info> &services)
{
    write_lock hold(lock_);
    if (&services != &pending_wan_services_)
        pending_wan_services_ = services;
}

void peer_device::clear_pending_wan_services()
{
    write_lock hold(lock_);
    pending_wan_services_.clear();
}
