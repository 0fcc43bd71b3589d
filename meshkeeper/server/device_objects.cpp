/*
 * Puts peer devices on the bus and takes them off again. A table keyed by object path holds one
 * adaptor for each published device, and the adaptor answers calls from the device it currently
 * points to. publish adds an adaptor or swaps its device, and withdraw_gone moves adaptors of
 * invalid devices to a holding list that the next withdrawal empties. The table's lock guards both
 * containers, while the device pointer is read and swapped atomically, so answering a call needs
 * no lock.
 */
#include "device_objects.h"

#include "MeshkeeperBus.h"
#include "argument_checks.h"
#include "com.vantor.PeerDevice_adaptor.h"
#include "crossplatform/certificates/x509_certificate.h"
#include "peer_manager/peer_device.h"

using namespace com::vantor::Meshkeeper;
namespace mb = meshkeeper_bus;

namespace {

// Booleans cross the bus as int16_t, so each one answered here is mapped to the interface's own
// constants.
int16_t variant_bool(bool value)
{
    return value ? mb::kVariantTrue : mb::kVariantFalse;
}

// Thrown inside a method handler, an sdbus::Error reaches the caller as an error reply.
[[noreturn]] void fail()
{
    throw sdbus::Error(mb::errorName(mb::kEFail), "E_FAIL");
}

} // namespace

// The path is also the key in objects_, so publish finds an existing object only because the same
// pin gives the same path.
std::string device_object_path(const std::string &pin)
{
    return std::string(mb::kPeerDevicePathPrefix) + mb::pathElement(pin);
}

class device_objects::device_object
    : public sdbus::AdaptorInterfaces<IPeerDevice_adaptor, IPeerDevice2_adaptor,
                                      IPeerDevice3_adaptor>
{
public:
    device_object(sdbus::IConnection &connection, const std::string &path,
                  std::shared_ptr<peer_device> device)
        : AdaptorInterfaces(connection, path), device_(std::move(device))
    {
        // Registration comes last, once device_ is set, because a call may arrive as soon as the
        // object is on the bus.
        registerAdaptor();
    }
    // The handlers are virtual methods of this class, so the object leaves the bus before its
    // members are destroyed.
    ~device_object() { unregisterAdaptor(); }

    void retire() { unregisterAdaptor(); }

    // Returns an owning copy: a call that has begun keeps its device alive even when replace swaps
    // in another.
    std::shared_ptr<peer_device> device() const { return std::atomic_load(&device_); }
    void replace(std::shared_ptr<peer_device> device) { std::atomic_store(&device_, device); }

private:
    std::string pin() override { return device()->get_pin(); }
    std::string type() override { return device()->get_type(); }
    int16_t IsManuallyPaired() override { return variant_bool(device()->is_manually_paired()); }
    std::string VEXIDPrincipalEcoIDHash() override { return device()->get_vexid_ecoid_hash(); }
    std::string CertificateHashSha1() override
    {
        const auto certificate = device()->primary_certificate();
        return certificate ? certificate->sha1_fingerprint_hex() : std::string();
    }
    void EnableWorkstationService(const std::string &uid, const int16_t &enable) override
    {
        require_uid(uid);
        // Only kVariantTrue switches the service on; any other number switches it off.
        valid_device()->enable_workstation_service(uid.c_str(), enable == mb::kVariantTrue);
    }
    int16_t IsWorkstationServiceEnabled(const std::string &uid) override
    {
        require_uid(uid);
        return variant_bool(valid_device()->is_workstation_service_enabled(uid.c_str()));
    }
    std::string FriendlyName() override { return device()->get_friendly_name(); }
    int32_t HardwareId() override { return static_cast<int32_t>(device()->get_hardware_id()); }
    std::string OsVersion() override { return device()->get_os_version(); }
    std::string Ipv6() override
    {
        const auto address = device()->get_ipv6_address();
        return zel::devedaz_utility::is_unspecified(address)
                   ? std::string()
                   : zel::devedaz_utility::ipv6_address_to_string(address);
    }
    std::string Certificate() override
    {
        const auto certificate = device()->primary_certificate();
        return certificate ? certificate->to_pem() : std::string();
    }
    std::tuple<int16_t, int32_t, int16_t> TransportState() override
    {
        // One read supplies all three values, so they describe the same moment.
        const auto state = device()->get_transport_state();
        return {variant_bool(state.connected), state.transport, variant_bool(state.lan)};
    }

    // A service uid becomes a value name in the device's key.
    static void require_uid(const std::string &uid)
    {
        if (!argument_checks::fits(uid, argument_checks::kShortText))
            fail();
    }

    // The device for a call that changes or asks its services: a device the
    // peer manager has let go has none.
    std::shared_ptr<peer_device> valid_device() const
    {
        // The check and the caller's use share this one pointer, so a replace in between cannot
        // slip in a device that was not checked.
        auto current = device();
        if (!current->is_valid())
            fail();
        return current;
    }

    // Shared between threads; go through device() and replace() once the object is registered.
    std::shared_ptr<peer_device> device_;
};

device_objects::device_objects(sdbus::IConnection &connection) : connection_(connection) {}

// Defined here because the unique_ptr members need the complete device_object to delete it.
device_objects::~device_objects() = default;

sdbus::ObjectPath device_objects::publish(const std::shared_ptr<peer_device> &device)
{
    // The device must not be null: its pin is read before anything else.
    const std::string path = device_object_path(device->get_pin());
    std::lock_guard<std::mutex> hold(lock_);
    auto found = objects_.find(path);
    if (found == objects_.end())
        objects_.emplace(path, std::make_unique<device_object>(connection_, path, device));
    else if (found->second->device() != device)
        found->second->replace(device);
    return sdbus::ObjectPath(path);
}

void device_objects::withdraw_gone()
{
    std::lock_guard<std::mutex> hold(lock_);
    // A call the bus was serving on one of the last ones has long ended.
    retired_.clear();
    for (auto it = objects_.begin(); it != objects_.end();) {
        // A device that became invalid and was then replaced through publish is judged by its new
        // device, so its object stays.
        if (it->second->device()->is_valid()) {
            ++it;
            continue;
        }
        // Off the bus now; kept until the next withdrawal, as the bus may be
        // serving a call on it at this moment.
        it->second->retire();
        retired_.push_back(std::move(it->second));
        it = objects_.erase(it);
    }
}
