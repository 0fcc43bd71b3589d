// Phones on USB: the libcordlink arrivals and removals, the cache of the USB
// devices seen, and the mux address made the tunnel address of a paired phone.
#include "configuration/store_names.h"
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager.h"

#include <boost/asio/ip/address_v6.hpp>

#include <cstdio>
#include <cstring>

namespace du = zel::devedaz_utility;

namespace {

const std::size_t usb_cache_limit = 100;

// A textual IPv6 address with an optional scope; false for anything else.
bool parse_mux_address(const char *text, du::ipv6_address &out)
{
    boost::system::error_code error;
    const auto parsed = boost::asio::ip::make_address_v6(text, error);
    if (error)
        return false;
    const auto bytes = parsed.to_bytes();
    std::memcpy(out.bytes, bytes.data(), bytes.size());
    out.scope_id = static_cast<std::uint32_t>(parsed.scope_id());
    return true;
}

} // namespace

// Reads the pin, the guid and the mux address from the USB properties and checks each one. The
// outputs are filled one after another, so a false return can leave pin or guid already written;
// use them only when it returns true.
bool peer_manager::get_mux_device_properties(ZelDevice *device, std::string &pin, std::string &guid,
                                             address &mux_address)
{
    cordlink_api &cordlink = *links_.cordlink;
    ZelDeviceProperties *list = nullptr;
    if (cordlink.ZelGetDeviceProperties(&list, device) != 0) {
        MK_LOG(log_, logging::error)
            << "[get_mux_device_properties] - Unable to acquire device properties";
        return false;
    }
    // The guards take each handle as soon as it is obtained, so the early returns below need no
    // clean-up of their own. They are destroyed in reverse order, the properties before the list
    // they were found in, and found can be reused for the next lookup.
    scoped_mux_device_properties properties(cordlink, list);
    ZelDeviceProperty *found = nullptr;
    if (!find_mux_device_property(cordlink, "VTPin", list, found)) {
        MK_LOG(log_, logging::error)
            << "[get_mux_device_properties] - Unable to acquire device pin property";
        return false;
    }
    scoped_mux_device_property pin_property(cordlink, found);
    if (!find_mux_device_property(cordlink, "GUID", list, found)) {
        MK_LOG(log_, logging::error)
            << "[get_mux_device_properties] - Unable to acquire device guid property";
        return false;
    }
    scoped_mux_device_property guid_property(cordlink, found);
    if (!find_mux_device_property(cordlink, "P2PAddress", list, found)) {
        MK_LOG(log_, logging::error)
            << "[get_mux_device_properties] - Unable to acquire device p2p address property";
        return false;
    }
    scoped_mux_device_property address_property(cordlink, found);

    char *text = nullptr;
    if (cordlink.ZelDevicePropertyGetValueAsString(&text, guid_property.get()) != 0 || !text) {
        MK_LOG(log_, logging::error)
            << "[get_mux_device_properties] - Unable to extract guid device property";
        return false;
    }
    guid = text;

    // Zero counts as no pin, even when the library call itself succeeds.
    std::uint32_t number = 0;
    if (cordlink.ZelDevicePropertyGetValueAsUnsignedInteger(&number, pin_property.get()) != 0 ||
        number == 0) {
        MK_LOG(log_, logging::error)
            << "[get_mux_device_properties] - Unable to extract pin device property";
        return false;
    }
    // The pin is the number in upper-case hex without leading zeros: 439041101 is 0x1A2B3C4D and
    // becomes "1A2B3C4D". A 32-bit value needs at most eight digits and the terminator, so 16
    // bytes are enough.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", number);
    pin = hex;
    if (!is_valid_pin(pin)) {
        MK_LOG(log_, logging::error)
            << "[get_mux_device_properties] - Unable to extract pin device property";
        return false;
    }

    // Cleared so that a call which reports success without setting a text is caught by the null
    // test, rather than passing the guid's text off as the address.
    text = nullptr;
    if (cordlink.ZelDevicePropertyGetValueAsString(&text, address_property.get()) != 0 || !text) {
        MK_LOG(log_, logging::error)
            << "[get_mux_device_properties] - Unable to extract p2p addr device property";
        return false;
    }
    mux_address = address();
    if (!parse_mux_address(text, mux_address)) {
        MK_LOG(log_, logging::error) << "[get_mux_device_properties] - Device: " << number
                                     << " p2p Ipv6 addr is not an IPv6 address";
        return false;
    }
    if (du::is_unspecified(mux_address)) {
        MK_LOG(log_, logging::error) << "[get_mux_device_properties] - Device: " << number
                                     << " p2p Ipv6 addr is unspecified";
        return false;
    }
    // Only addresses starting with 0xfd, the locally assigned half of the IPv6 unique local range,
    // are accepted: fd12::1 passes, while fe80::1 and 2001:db8::1 are refused.
    if (mux_address.bytes[0] != 0xfd) {
        MK_LOG(log_, logging::error) << "[get_mux_device_properties] - Device: " << number
                                     << " p2p Ipv6 addr not in correct range";
        return false;
    }
    return true;
}

// Finds the library's own item for the arriving phone, reads its properties, then replaces the
// cache entry for its pin and lets a paired device follow the mux address. It returns 0 on failure
// too, so the result does not tell whether the phone was cached.
int peer_manager::mux_device_connect(ZelDevice *arrived)
{
    cordlink_api *const cordlink = links_.cordlink.get();
    if (!cordlink || !mux_device_manager_)
        return 0;
    // The arriving handle is lent for the call: keep the list's copy of it.
    ZelDevices *list = nullptr;
    if (cordlink->ZelGetDevices(&list, mux_device_manager_) != 0) {
        MK_LOG(log_, logging::error) << "ZelGetDevices failed";
        return 0;
    }
    ZelDevice *kept = nullptr;
    const int count = cordlink->ZelDevicesGetCount(list);
    // Each item fetched has to be released here unless it is the match. The loop stops at the
    // first match, so no later item is fetched and left unreleased.
    for (int index = 0; index < count && !kept; ++index) {
        ZelDevice *item = nullptr;
        if (cordlink->ZelDevicesGetItem(&item, list, index) != 0) {
            MK_LOG(log_, logging::error) << "ZelDevicesGetItem failed";
            continue;
        }
        if (cordlink->ZelDeviceEquals(arrived, item))
            kept = item;
        else
            cordlink->ZelDeviceDeconstruct(item);
    }
    cordlink->ZelDevicesDeconstruct(list);
    if (!kept) {
        MK_LOG(log_, logging::error) << "Unable to acquire copy of connected mux device.";
        return 0;
    }

    mux_device_entry entry;
    // The properties are read before devices_lock_ is taken, so the lock is not held during these
    // library calls. No entry owns the handle yet, hence its release on failure.
    if (!get_mux_device_properties(kept, entry.pin, entry.guid, entry.mux_address)) {
        cordlink->ZelDeviceDeconstruct(kept);
        return 0;
    }
    entry.connected = true;
    entry.device = kept;
    entry.usb_ipv4 = mux_device_ipv4(kept);

    // Held from the lookup to the insertion, so that a removal or another arrival cannot change
    // the cache in between. The calls below that take the same lock rely on it being recursive.
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    // A pin has one entry at most. The old one is dropped, but the WAN address it had overridden
    // is carried over, because after a reconnect the sightings may already show the mux address
    // and the earlier one could not be found again.
    if (mux_device_entry *const previous = find_usb_device(entry.pin)) {
        entry.overridden_wan_address = previous->overridden_wan_address;
        // A removal in between has released its handle; otherwise it goes now.
        if (previous->device)
            cordlink->ZelDeviceDeconstruct(previous->device);
        // Matched by object address, so exactly the entry found above goes. After this, previous
        // points to nothing and must not be used.
        usb_devices_.remove_if(
            [previous](const mux_device_entry &cached) { return &cached == previous; });
    }
    const std::string where_text = du::ipv6_address_to_string(entry.mux_address);
    MK_LOG(log_, logging::info) << "[mux_device_connect] - Device: " << entry.pin
                                << " Address: " << where_text;

    if (const device_ptr device = find_device_by_pin(entry.pin))
        adopt_mux_address(device, entry);

    // Inserted only after adopt_mux_address, which may still change the overridden address in
    // entry; the list gets a copy. New entries go to the front, so when a 101st arrives the one
    // dropped from the back is the one whose last arrival is oldest.
    usb_devices_.push_front(entry);
    if (usb_devices_.size() > usb_cache_limit) {
        if (usb_devices_.back().device)
            cordlink->ZelDeviceDeconstruct(usb_devices_.back().device);
        usb_devices_.pop_back();
    }
    return 0;
}

// The paired device's WAN services and tunnel address follow the mux address,
// but only when one of its certificates derives that address: the phone's USB
// properties alone do not prove who it is.
void peer_manager::adopt_mux_address(const device_ptr &device, mux_device_entry &entry)
{
    const std::string pin = device->get_pin();
    if (!device->has_certificate_for_address(entry.mux_address)) {
        MK_LOG(log_, logging::error)
            << "[mux_device_connect] - Device: " << pin
            << " Address: " << du::ipv6_address_to_string(entry.mux_address)
            << " is not derived from the device's certificates; the device is left unchanged.";
        return;
    }
    // Services still pending are announced at the mux address and then cleared, so they are not
    // announced twice. No earlier WAN address was replaced in this case, so the overridden one is
    // reset.
    const auto pending = device->get_pending_wan_services();
    if (!pending.empty()) {
        MK_LOG(log_, logging::info)
            << "[mux_device_connect] - Updating invalid WAN services with mux address.";
        for (const auto &info : pending)
            on_service_available(entry.mux_address, info, discovered_p2p_service::wan);
        entry.overridden_wan_address = address();
        device->clear_pending_wan_services();
        post([this, pin] { do_request_korv_peer_refresh(pin); });
    } else {
        std::vector<sighting_ptr> wan;
        collect_device_sightings(*device, device, discovered_p2p_service::wan, wan);
        // One WAN sighting at another address is enough to re-announce them all. If all are at the
        // mux address already, the overridden address carried over from the previous entry stays.
        const auto differing =
            std::find_if(wan.begin(), wan.end(), [&](const sighting_ptr &sighting) {
                return sighting->address != entry.mux_address;
            });
        if (differing != wan.end()) {
            entry.overridden_wan_address = (*differing)->address;
            MK_LOG(log_, logging::info)
                << "[mux_device_connect] - Overriding existing WAN address with mux address: "
                << du::ipv6_address_to_string(entry.overridden_wan_address)
                << ". Requesting KORV refresh";
            post([this, pin] { do_request_korv_peer_refresh(pin); });
            // The vector's shared pointers keep the sightings alive while the calls change the
            // device's services. The info is copied first, so the new announcement does not depend
            // on the sighting after its removal.
            for (const auto &sighting : wan) {
                const p2p_service_info info = sighting->info;
                on_service_unavailable(sighting->address, info.name, discovered_p2p_service::wan);
                on_service_available(entry.mux_address, info, discovered_p2p_service::wan);
            }
        }
    }
    // Checked whichever branch ran, so a device without any WAN service still gets the mux
    // address. An unchanged address skips the move and spares clients a needless removal and
    // announcement.
    if (device->get_ipv6_address() != entry.mux_address) {
        MK_LOG(log_, logging::info)
            << "[mux_device_connect] - Overriding device address with mux address";
        move_device_address(device, entry.mux_address);
    }
}

// Tells browsing clients that the services at the old address went, moves the
// device and announces the services at the new one.
void peer_manager::move_device_address(const device_ptr &device, const address &where)
{
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    std::vector<sighting_ptr> sightings;
    // One snapshot serves both loops. With the old address A and the new one M, a sighting at A is
    // withdrawn with flags 0 and one at M is announced with its own flags; a sighting at a third
    // address is left alone.
    collect_device_sightings(*device, device,
                             discovered_p2p_service::lan | discovered_p2p_service::wan, sightings);
    const address old_address = device->get_ipv6_address();
    for (const auto &sighting : sightings) {
        if (sighting->address == old_address)
            fire_peer_service_update(device, sighting->info, 0);
    }
    // Set between the two loops, so clients receive the withdrawals while the device still has its
    // old address and the announcements once it has the new one.
    device->set_ipv6_address(where);
    if (const auto server = rpc_server())
        server->fire_peer_device_update();
    for (const auto &sighting : sightings) {
        if (sighting->address == where)
            fire_peer_service_update(device, sighting->info, sighting->flags);
    }
}

// Releases the handle but keeps the entry, so its properties and overridden address are still
// there when the phone returns. The null handle marks it as released: this search skips it, and
// mux_device_connect does not release it a second time.
int peer_manager::mux_device_disconnect(ZelDevice *removed)
{
    cordlink_api *const cordlink = links_.cordlink.get();
    if (!cordlink)
        return 0;
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    for (auto &entry : usb_devices_) {
        if (entry.device && cordlink->ZelDeviceEquals(removed, entry.device)) {
            entry.connected = false;
            cordlink->ZelDeviceDeconstruct(entry.device);
            entry.device = nullptr;
            return 0;
        }
    }
    MK_LOG(log_, logging::warning) << "[mux_device_disconnect] - no cached instance found";
    return 0;
}
