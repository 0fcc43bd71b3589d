// Blacklisting: a phone paired through an account stays paired and saved but
// is hidden from the device lists, the address look-ups and the service
// announcements until the mark is cleared. The mark lives in the store only.
#include "configuration/peer_manager_configuration.h"
#include "configuration/store_names.h"
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager.h"

#include <algorithm>

std::int32_t peer_manager::handle_blacklist_device(std::string pin, bool blacklist)
{
    if (!is_valid_pin(pin)) {
        MK_LOG(log_, logging::info) << "handle_blacklist_device. invalid pin.";
        return 0;
    }
    MK_LOG(log_, logging::info) << "handle_blacklist_device.  Device: " << pin
                                << " Blacklist: " << (blacklist ? "true" : "false");
    const auto store = configuration();
    if (!store)
        return 0;
    {
        std::lock_guard<std::recursive_mutex> hold(devices_lock_);
        std::vector<sighting_ptr> sightings;
        if (blacklist) {
            const auto device = find_device_by_pin(pin);
            if (!device) {
                MK_LOG(log_, logging::info) << "handle_blacklist_device. device not known\\paired.";
                return 0;
            }
            if (device->get_vexid_ecoid_hash().empty()) {
                MK_LOG(log_, logging::info)
                    << "handle_blacklist_device. device not paired to vexid principal.";
                return 0;
            }
            collect_device_sightings(*device, device,
                                     discovered_p2p_service::lan | discovered_p2p_service::wan,
                                     sightings);
            store->set_blacklisted(pin, true);
            const address own = device->get_ipv6_address();
            for (const auto &sighting : sightings) {
                if (sighting->address == own)
                    fire_peer_service_update(device, sighting->info, 0);
            }
        } else {
            store->set_blacklisted(pin, false);
            const auto device = find_device_by_pin(pin);
            if (!device) {
                MK_LOG(log_, logging::info)
                    << "handle_blacklist_device disable. device not known\\paired.";
                return 0;
            }
            collect_device_sightings(*device, device,
                                     discovered_p2p_service::lan | discovered_p2p_service::wan,
                                     sightings);
            // The sightings at the device's own address are announced again first:
            // once all are withdrawn, the first one announced becomes the device's
            // address, which must stay where it was.
            const address own = device->get_ipv6_address();
            std::stable_partition(
                sightings.begin(), sightings.end(),
                [&](const sighting_ptr &sighting) { return sighting->address == own; });
            std::vector<std::uint32_t> kinds;
            for (const auto &sighting : sightings) {
                kinds.push_back(sighting->flags);
                on_service_unavailable(sighting->address, sighting->info.name, kinds.back());
            }
            for (std::size_t i = 0; i < sightings.size(); ++i)
                on_service_available(sightings[i]->address, sightings[i]->info, kinds[i]);
        }
    }
    post([this] { do_update_tunnel_manager_peers(); });
    if (const auto server = rpc_server())
        server->fire_peer_device_update();
    return 0;
}
