// The accounts' peer-to-peer links: switching a principal's link on and off,
// merging the account's device table into the device table, the refresh
// requests and the workstation services' switches per device.
#include "configuration/peer_manager_configuration.h"
#include "configuration/store_names.h"
#include "logging/scoped_trace.h"
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager.h"
#include "vexid/vexid_manager.h"
#include "workstation/workstation_service.h"

#include <algorithm>
#include <sstream>

namespace du = zel::devedaz_utility;

namespace {

// Upper bound on how long enable_p2p_link waits for the tunnel service. Running out of time is no
// failure there: the link is then brought up with whatever workstation_info_ holds.
const auto burrowd_connect_wait = std::chrono::seconds(30);
const std::uint32_t wan = discovered_p2p_service::wan;

// Gives the digits without a prefix, so callers write 0x themselves: 26 becomes 1a. A negative int
// comes out as its two's complement, -1 as ffffffff where int has 32 bits.
template <typename number> std::string hex(number value)
{
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

// Without a workstation service manager the set is empty, and the merges below then switch on no
// default services for a device.
std::set<std::string> workstation_service_uids()
{
    const auto services = workstation_service_manager::instance();
    return services ? services->service_uids() : std::set<std::string>();
}

// Does nothing when there is no workstation service manager. The callers use it only when the
// first link comes up and when the last one goes.
void start_workstation_services(bool start)
{
    if (const auto services = workstation_service_manager::instance())
        services->start_services(start);
}

} // namespace

// ---- the link of one principal ----

std::shared_ptr<vexid_peer_to_peer_client>
peer_manager::make_p2p_client(const std::shared_ptr<vexid_principal> &principal)
{
    // A missing factory and a factory that returns null look the same to enable_p2p_link: both
    // make it fail with 1 before anything is recorded.
    if (!links_.create_p2p_client)
        return nullptr;
    workstation_information information;
    {
        // Copied under the shared lock, so that the factory below runs without holding it.
        std::shared_lock<std::shared_mutex> hold(workstation_state_lock_);
        information = workstation_info_;
    }
    const auto client = links_.create_p2p_client(principal, information);
    if (!client)
        return nullptr;
    // Both run on the client's worker; once the peer manager has begun to shut
    // down they find no instance and do nothing.
    client->set_event_handlers(
        [](const vexid_peer_to_peer_client::pointer &updated) {
            active_instance manager;
            if (manager)
                manager->handle_vexid_peer_device_update(updated);
        },
        [](const vexid_peer_to_peer_client::pointer &dropped) {
            active_instance manager;
            if (!manager)
                return;
            peer_manager *const self = manager.operator->();
            // The hash is taken out here and captured by value, so the posted task does not depend
            // on the client. Disabling is posted rather than called, because disable_p2p_link
            // stops this very client and would otherwise do so from inside the client's own
            // callback.
            const std::string hash = dropped->get_principal()->ecoid_hash();
            self->post([self, hash] { self->handle_enable_vexid_p2p_link(hash, false); });
        });
    return client;
}

std::int32_t peer_manager::handle_enable_vexid_p2p_link(std::string ecoid_hash, bool enable)
{
    scoped_trace trace(log_, logging::info, "handle_enable_vexid_p2p_link");
    return enable ? enable_p2p_link(ecoid_hash) : disable_p2p_link(ecoid_hash);
}

// Returns 0 on success, 1 when the principal is unknown, already linked or gets no client, and
// otherwise the client's own start error. The wait and the principal look-up come before the
// locks, so a slow tunnel service does not block other users of the clients or services tables.
std::int32_t peer_manager::enable_p2p_link(const std::string &ecoid_hash)
{
    // The workstation's address and certificate come with the tunnel service;
    // enabling goes on without them.
    wait_for_burrowd_connected(burrowd_connect_wait);

    std::shared_ptr<vexid_principal> principal;
    if (!vexid_manager_ || !vexid_manager_->find_principal(ecoid_hash, principal) || !principal) {
        MK_LOG(log_, logging::error)
            << "[handle_enable_vexid_p2p_link] Unable to local principal. eh: " << ecoid_hash;
        return 1;
    }
    MK_LOG(log_, logging::info) << "[handle_enable_vexid_p2p_link] Enable principal: "
                                << principal->log_id();

    // Lock order is services_lock_, then p2p_clients_lock_. disable_p2p_link takes them in the
    // same order and devices_lock_ after them; turning the order round in one place could
    // deadlock.
    std::lock_guard<std::recursive_mutex> services(services_lock_);
    std::lock_guard<std::recursive_mutex> clients(p2p_clients_lock_);
    // A second enable for the same principal is refused and leaves the running link as it is. It
    // has to be disabled first.
    if (p2p_clients_.count(ecoid_hash) != 0) {
        MK_LOG(log_, logging::error)
            << "[handle_enable_vexid_p2p_link] Existing sessions found for vexid user.";
        return 1;
    }
    // Clients that disable_p2p_link could not stop at once wait in this map. Whatever principal
    // they belong to, those still running are forced to stop here, before a new client is created,
    // and the map is then emptied.
    for (const auto &entry : stopping_p2p_clients_) {
        const bool running = entry.second->is_running();
        MK_LOG(log_, logging::info) << "[handle_enable_vexid_p2p_link]. Client: " << entry.first
                                    << " Running: " << (running ? 1 : 0);
        if (running) {
            MK_LOG(log_, logging::info)
                << "[handle_enable_vexid_p2p_link]. Force stop vexid client: " << entry.first;
            entry.second->force_stop();
        }
    }
    stopping_p2p_clients_.clear();

    const auto client = make_p2p_client(principal);
    if (!client) {
        MK_LOG(log_, logging::error) << "[handle_enable_vexid_p2p_link] no vexid p2p client.";
        return 1;
    }
    // Started before anything is recorded: on an error the principal is not marked enabled,
    // p2p_clients_ has no entry for it, and a later enable can try again.
    const int result = client->start();
    if (result != 0) {
        MK_LOG(log_, logging::error)
            << "[handle_enable_vexid_p2p_link] failed. Error: 0x" << hex(result);
        return result;
    }
    configuration()->set_principal_enabled(ecoid_hash, true);
    p2p_clients_[ecoid_hash] = client;
    // Size 1 right after the insertion means this is the first link, so the workstation services
    // start. A second principal brings the size to 2 and leaves them running.
    if (p2p_clients_.size() == 1)
        start_workstation_services(true);
    // Services registered while this link was down are handed to the new client now. Those not
    // enabled for WAN use stay out of it.
    for (const auto &record : registered_services_) {
        if (!record->wan_enabled)
            continue;
        MK_LOG(log_, logging::info)
            << "[handle_enable_vexid_p2p_link] register_p2p_service. Service: "
            << record->info.name;
        client->register_p2p_service(record->instance_key, record->info);
    }
    return 0;
}

// The order of steps matters here: take the client out of the table, note its devices, stop it,
// merge its device list, then clear the blacklist marks. Returns 1 without changing anything when
// the principal has no link, for example when a posted disable arrives after the link is already
// gone.
std::int32_t peer_manager::disable_p2p_link(const std::string &ecoid_hash)
{
    std::lock_guard<std::recursive_mutex> services(services_lock_);
    std::lock_guard<std::recursive_mutex> clients(p2p_clients_lock_);
    const auto found = p2p_clients_.find(ecoid_hash);
    if (found == p2p_clients_.end()) {
        MK_LOG(log_, logging::error)
            << "[handle_enable_vexid_p2p_link] Unable to locate vexid p2p client.";
        return 1;
    }
    // This copy of the pointer keeps the client alive after the erase below; it is still needed
    // for stopping and for the device update.
    const auto client = found->second;
    MK_LOG(log_, logging::info) << "[handle_enable_vexid_p2p_link] Disable principal: "
                                << client->get_principal()->log_id();
    p2p_clients_.erase(found);
    const auto store = configuration();
    store->set_principal_enabled(ecoid_hash, false);

    // The devices paired through this principal: their blacklist marks go with
    // the link, those of other accounts' devices stay.
    std::vector<std::string> account_pins;
    {
        // Collected before the device update further down, which clears the account pairing and
        // may remove devices from the table. Afterwards no device would match this hash and the
        // marks could not be found.
        std::lock_guard<std::recursive_mutex> hold(devices_lock_);
        for (const auto &entry : devices_) {
            if (entry.second->get_vexid_ecoid_hash() == ecoid_hash)
                account_pins.push_back(entry.first);
        }
    }

    // A result of 1 means the client has not finished stopping. It is kept in
    // stopping_p2p_clients_ so that it stays referenced, and the next enable of any principal
    // forces it to stop if it is still running.
    if (client->stop() == 1) {
        stopping_p2p_clients_[ecoid_hash] = client;
        client->request_stop();
    }
    // The stopped link lists no devices: every device of the principal loses
    // its account pairing.
    handle_vexid_peer_device_update(client);
    MK_LOG(log_, logging::info) << "[handle_enable_vexid_p2p_link] stop complete.";
    // The entry was erased above, so an empty table means this was the last link. With another
    // principal still linked the workstation services keep running.
    if (p2p_clients_.empty())
        start_workstation_services(false);
    for (const auto &pin : account_pins) {
        if (store->is_blacklisted(pin))
            store->set_blacklisted(pin, false);
    }
    return 0;
}

// ---- the account's device table ----

void peer_manager::set_refresh_wait_limit(std::chrono::milliseconds limit)
{
    // Read when handle_refresh_peer_devices begins its wait, so a new limit applies to later
    // waits. Zero makes that wait a mere check of whether the answer is already there.
    refresh_wait_limit_ms_ = limit.count();
}

// Brings devices_ into line with the client's list in two passes: first devices of this principal
// that are no longer listed lose the pairing, then each listed device is merged or added. Runs
// from the client's update handler and from disable_p2p_link.
void peer_manager::handle_vexid_peer_device_update(
    const std::shared_ptr<vexid_peer_to_peer_client> &client)
{
    const auto principal = client->get_principal();
    const std::string ecoid_hash = principal->ecoid_hash();
    MK_LOG(log_, logging::info) << "Handle vexid peer device update event.  Principal: "
                                << principal->log_id();
    std::map<std::string, korv_device_entry> table;
    // A failed query must not be taken for an empty list, which would unpair every device of the
    // principal. The table stays as it is.
    if (client->peer_devices(table) != 0) {
        MK_LOG(log_, logging::error) << "vexid p2p client peer_devices failed.";
        return;
    }
    const std::set<std::string> uids = workstation_service_uids();

    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    bool changed = false;

    // Devices the account no longer lists.
    std::vector<device_ptr> removed;
    // Devices of other accounts are left alone, and so are those still listed. The test is on the
    // pin alone: a listed device whose new certificate cannot be parsed is skipped in the second
    // pass but keeps its old pairing.
    for (const auto &entry : devices_) {
        const device_ptr &device = entry.second;
        if (device->get_vexid_ecoid_hash() != ecoid_hash || table.count(entry.first) != 0)
            continue;
        // Withdrawn while the account certificate still derives their
        // addresses, so that the browsers hear of them.
        std::vector<sighting_ptr> sightings;
        collect_device_sightings(*device, device, wan, sightings);
        for (const auto &sighting : sightings)
            on_service_unavailable(sighting->address, sighting->info.name, wan);
        MK_LOG(log_, logging::info) << "Removing vexid pairing.  Device: " << entry.first;
        changed = true;
        device->clear_vexid_pairing();
        MK_LOG(log_, logging::info) << "Removing enabled services. Device: " << entry.first;
        for (const auto &uid : device->enabled_workstation_services())
            device->enable_workstation_service(uid.c_str(), false);
        // A device that was also paired by hand stays in the table without its account pairing.
        // One known only through the account is invalidated and removed.
        if (!device->is_manually_paired()) {
            MK_LOG(log_, logging::info) << "Removing peer device.  Device: " << entry.first;
            device->invalidate();
            removed.push_back(device);
        }
        device->clear_pending_wan_services();
    }
    // Removal waits until the loop over devices_ has ended, since erasing the current entry inside
    // it would invalidate the iterator.
    for (const auto &device : removed)
        remove_peer_device(device);

    // The account's devices.
    std::vector<std::pair<device_ptr, sighting_ptr>> found;
    for (const auto &entry : table) {
        const std::string &pin = entry.first;
        // A bad pin, like a bad certificate below, costs only that one entry; the rest of the list
        // is still merged.
        if (!is_valid_pin(pin)) {
            MK_LOG(log_, logging::warning)
                << "Skipping a device of the registration service whose pin is not valid.";
            continue;
        }
        const auto certificate =
            zel::certificate::X509Certificate::from_pem(entry.second.certificate);
        if (!certificate) {
            MK_LOG(log_, logging::error) << "Unable to parse certificate for device: 0x" << pin;
            continue;
        }
        // The map key decides the pin. It is written into the copy because both merge functions
        // read the pin from the entry.
        korv_device_entry item = entry.second;
        item.pin = pin;
        const auto known = devices_.find(pin);
        // The merge results are joined with |= and not with ||, which would skip the merge of
        // later devices once one had changed.
        if (known != devices_.end())
            changed |= merge_known_device(known->second, item, ecoid_hash, certificate, uids);
        else
            changed |= merge_new_device(item, ecoid_hash, certificate, uids, found);
    }

    // Posted on each merge, whether or not changed is set: changed covers the devices' own
    // properties, not services that were announced or withdrawn.
    post([this] { do_update_tunnel_manager_peers(); });
    // One event covers the whole merge, however many devices changed. The services of new devices
    // are announced after it, so the device event comes first.
    if (changed) {
        if (const auto server = rpc_server())
            server->fire_peer_device_update();
    }
    for (const auto &item : found) {
        const p2p_service_info &info = item.second->info;
        MK_LOG(log_, logging::info)
            << "Found device service: " << info.name << ":" << info.protocol << ":" << info.port;
        fire_peer_service_update(item.first, info, item.second->flags);
    }
}

// Returns true when a stored property of the device changed. Services appearing or going do not
// count; those are handled through the service announcements at the end.
bool peer_manager::merge_known_device(const device_ptr &device, const korv_device_entry &entry,
                                      const std::string &ecoid_hash,
                                      const certificate_ptr &certificate,
                                      const std::set<std::string> &uids)
{
    const std::string &pin = entry.pin;
    bool changed = false;
    const std::string current_hash = device->get_vexid_ecoid_hash();
    // Covers a device moving from another account and one that had no account, whose hash is
    // empty. Default services are switched on only at this change, so a service later switched off
    // for the device stays off through further updates of the same account.
    if (current_hash != ecoid_hash) {
        MK_LOG(log_, logging::info) << "Assigning device to new ecoid.  Device: 0x" << pin;
        MK_LOG(log_, logging::info)
            << "Old Ecoid: " << current_hash << " New Ecoid: " << ecoid_hash;
        device->set_vexid_pairing(ecoid_hash, certificate);
        changed = true;
        for (const auto &uid : uids) {
            MK_LOG(log_, logging::info) << "Enabling default vexid service: " << uid;
            device->enable_workstation_service(uid.c_str(), true);
        }
    } else {
        // The same account may issue a new certificate. The fingerprints are compared because each
        // update parses a fresh certificate object; a missing current one counts as changed.
        const auto current = device->get_vexid_certificate();
        if (!current || current->sha1_fingerprint_hex() != certificate->sha1_fingerprint_hex()) {
            MK_LOG(log_, logging::info)
                << "Device already paired. Certificate changed. Device: 0x" << pin;
            device->set_vexid_pairing(ecoid_hash, certificate);
            changed = true;
        }
    }
    // A hardware id of 0 and, below, an empty name count as not supplied and keep the stored
    // value. The OS version has no such guard: any different value replaces it.
    if (entry.hardware_id != 0 && entry.hardware_id != device->get_hardware_id()) {
        MK_LOG(log_, logging::info) << "Updating device hardwareid.  Device: 0x" << pin
                                    << " Hwid: 0x" << hex(entry.hardware_id);
        device->set_hardware_id(entry.hardware_id);
        changed = true;
    }
    if (!entry.friendly_name.empty() && entry.friendly_name != device->get_friendly_name()) {
        MK_LOG(log_, logging::info) << "Updating device friendly name.  Device: 0x" << pin
                                    << " Name: " << entry.friendly_name;
        device->set_friendly_name(entry.friendly_name);
        changed = true;
    }
    if (entry.os_version != device->get_os_version()) {
        MK_LOG(log_, logging::info)
            << "Updating device os version.  Device: 0x" << pin << " Version: " << entry.os_version;
        device->set_os_version(entry.os_version);
        changed = true;
    }

    address where = entry.address;
    // For a device on USB, the mux address stands in for a missing one and is remembered. Say the
    // list gives none and the mux has M1: M1 is used. If the mux later has M2 and the list reports
    // M1, that equals the remembered address, is taken as stale, and M2 is used. A listed address
    // K that differs from M1 is kept.
    if (mux_device_entry *usb = find_usb_device(pin)) {
        if (where == usb->overridden_wan_address || du::is_unspecified(where)) {
            MK_LOG(log_, logging::info)
                << "Korv device address stale or unspecified.  Using mux address. Korv Addr: "
                << du::ipv6_address_to_string(where)
                << " Mux Address: " << du::ipv6_address_to_string(usb->mux_address);
            where = usb->mux_address;
            usb->overridden_wan_address = where;
        }
    }
    const address current_address = device->get_ipv6_address();
    if (where != current_address) {
        MK_LOG(log_, logging::info)
            << "KORV device ipv6 address does not match current address. Device: 0x" << pin
            << " Address: " << du::ipv6_address_to_string(where);
        // The device's own address is filled in here only while it has none. An existing address
        // that differs is logged and left, though the services below are still announced at the
        // new one.
        if (du::is_unspecified(current_address)) {
            device->set_ipv6_address(where);
            changed = true;
        }
    }

    // Withdraw first, announce after: WAN sightings at another address or no longer in the list
    // go. With services A and B known at the right address and only B listed, A is withdrawn and B
    // stays.
    std::vector<sighting_ptr> sightings;
    collect_device_sightings(*device, device, wan, sightings);
    for (const auto &sighting : sightings) {
        const bool listed = std::find(entry.services.begin(), entry.services.end(),
                                      sighting->info) != entry.services.end();
        if (sighting->address != where || !listed)
            on_service_unavailable(sighting->address, sighting->info.name, wan);
    }
    // Without an address nothing can be announced, so the services are parked on the device. Once
    // there is one they are announced directly, and the parked list is dropped so that it cannot
    // bring back outdated services.
    if (du::is_unspecified(where)) {
        device->set_pending_wan_services(entry.services);
    } else {
        device->clear_pending_wan_services();
        for (const auto &service : entry.services)
            on_service_available(where, service, wan);
    }
    return changed;
}

// Creates the device and adds to found the sightings to be announced, which the caller does after
// the device event. The caller has checked the pin and parsed the certificate.
bool peer_manager::merge_new_device(const korv_device_entry &entry, const std::string &ecoid_hash,
                                    const certificate_ptr &certificate,
                                    const std::set<std::string> &uids,
                                    std::vector<std::pair<device_ptr, sighting_ptr>> &found)
{
    const std::string &pin = entry.pin;
    MK_LOG(log_, logging::info) << "Adding new device.  Device: 0x:" << pin
                                << " Type: " << entry.type << " Name: " << entry.friendly_name;
    const auto device = std::make_shared<peer_device>(
        pin, entry.type, entry.hardware_id, entry.friendly_name, entry.os_version, entry.address,
        ecoid_hash, certificate, nullptr);
    // An invalid device stops here, before its services are announced and before it enters
    // devices_.
    if (!device->is_valid()) {
        MK_LOG(log_, logging::error) << "Device invalid. Device: 0x:" << pin;
        return true;
    }
    address where = entry.address;
    // Only an unspecified address gives way to the mux address here. It is remembered, so that
    // merge_known_device can recognise it as stale if a later list reports it back.
    if (mux_device_entry *usb = find_usb_device(pin)) {
        if (du::is_unspecified(where)) {
            MK_LOG(log_, logging::info)
                << "Korv device address unspecified.  Using cached mux address. Mux Address: "
                << du::ipv6_address_to_string(usb->mux_address);
            where = usb->mux_address;
            usb->overridden_wan_address = where;
        }
    }
    if (du::is_unspecified(where)) {
        device->set_pending_wan_services(entry.services);
    } else {
        for (const auto &service : entry.services)
            on_service_available(where, service, wan);
    }
    devices_[pin] = device;
    setup_new_device(device);
    for (const auto &uid : uids) {
        MK_LOG(log_, logging::info) << "Enabling default vexid service: " << uid;
        device->enable_workstation_service(uid.c_str(), true);
    }
    // LAN sightings are included because the phone may have been seen on the local network before
    // the account listed it. Only those at the device's own address are passed on.
    std::vector<sighting_ptr> sightings;
    collect_device_sightings(*device, device, discovered_p2p_service::lan | wan, sightings);
    const address own = device->get_ipv6_address();
    for (const auto &sighting : sightings) {
        if (sighting->address == own)
            found.emplace_back(device, sighting);
    }
    return true;
}

// ---- refresh requests ----

std::int32_t peer_manager::handle_refresh_peer_devices(std::string ecoid_hash, device_list &devices)
{
    MK_LOG(log_, logging::error) << "handle_refresh_peer_devices. User: " << ecoid_hash;
    const auto client = find_p2p_client(ecoid_hash);
    if (!client) {
        MK_LOG(log_, logging::error) << "Unable to locate vexid user: " << ecoid_hash;
        return 1;
    }
    std::future<std::int32_t> refreshed;
    const int answer = client->refresh_peer_devices(refreshed);
    // The future is checked as well as the answer, since waiting on one without a shared state is
    // undefined.
    if (answer != 0 || !refreshed.valid()) {
        MK_LOG(log_, logging::error) << "refresh_peer_devices request failed user: " << ecoid_hash
                                     << " Error: 0x" << hex(answer);
        return 1;
    }
    MK_LOG(log_, logging::error) << "handle_refresh_peer_devices. User: " << ecoid_hash
                                 << " waiting.";
    // Bounded: a registration service that never answers must not hold the
    // caller's thread for ever. The caller then gets the devices the table
    // holds, with a failure.
    const bool ready = refreshed.wait_for(std::chrono::milliseconds(refresh_wait_limit_ms_)) ==
                       std::future_status::ready;
    MK_LOG(log_, logging::error) << "handle_refresh_peer_devices. User: " << ecoid_hash
                                 << " complete.";
    // Stays 1 when the wait times out. The devices are still listed in that case, so a failure
    // code can come with a filled list.
    std::int32_t result = 1;
    if (ready) {
        // get() rethrows whatever the client stored, including a broken promise when the client
        // goes away without answering. That path returns 1 and adds no devices, unlike the
        // timeout.
        try {
            result = refreshed.get();
        } catch (const std::exception &) {
            MK_LOG(log_, logging::error)
                << "refresh_peer_devices request failed user: " << ecoid_hash
                << " no result available at end of wait.";
            return 1;
        }
    } else {
        MK_LOG(log_, logging::error)
            << "refresh_peer_devices request failed user: " << ecoid_hash << " timed out.";
    }
    {
        // Taken only after the wait, so that an update arriving meanwhile can merge its devices
        // under this lock. Matches are appended to what the caller's list already holds, and
        // blacklisted devices are left out.
        std::lock_guard<std::recursive_mutex> hold(devices_lock_);
        for (const auto &entry : devices_) {
            if (entry.second->get_vexid_ecoid_hash() == ecoid_hash && !is_blacklisted(entry.first))
                devices.push_back(entry.second);
        }
    }
    MK_LOG(log_, logging::info) << "refresh_peer_devices request succeeded. Found: "
                                << devices.size() << " devices.";
    return result;
}

// Asks for a refresh without waiting for it: the future is dropped unread, so 0 says no more than
// that the request was accepted.
std::int32_t peer_manager::handle_request_peer_device_refresh(std::string ecoid_hash)
{
    MK_LOG(log_, logging::error) << "handle_request_peer_device_refresh. User: " << ecoid_hash;
    const auto request = [&](vexid_peer_to_peer_client &client) {
        std::future<std::int32_t> dropped;
        const int answer = client.refresh_peer_devices(dropped);
        if (answer != 0)
            MK_LOG(log_, logging::error)
                << "refresh_peer_devices request failed user: " << ecoid_hash << " Error: 0x"
                << hex(answer);
        return answer;
    };
    if (!ecoid_hash.empty()) {
        const auto client = find_p2p_client(ecoid_hash);
        if (!client) {
            MK_LOG(log_, logging::error) << "Unable to locate vexid user: " << ecoid_hash;
            return 1;
        }
        return request(*client) == 0 ? 0 : 1;
    }
    // An empty hash asks each linked principal. Failures are logged one by one and do not stop the
    // loop or change the result, which is 0 even with no links.
    std::lock_guard<std::recursive_mutex> hold(p2p_clients_lock_);
    for (const auto &entry : p2p_clients_)
        request(*entry.second);
    return 0;
}

void peer_manager::do_request_korv_peer_refresh(const std::string &pin)
{
    MK_LOG(log_, logging::info) << "do_request_korv_peer_refresh - Device: " << pin;
    std::lock_guard<std::recursive_mutex> hold(p2p_clients_lock_);
    // The pin is used for the log only. Each linked account is asked for an update, whichever one
    // the device belongs to.
    for (const auto &entry : p2p_clients_) {
        MK_LOG(log_, logging::info)
            << "request korv peer refresh: " << entry.first << " device: " << pin;
        entry.second->request_peer_device_update();
    }
}

// ---- workstation services per device ----

std::int32_t peer_manager::handle_enable_workstation_service(std::string pin, std::string uid,
                                                             bool enable)
{
    // Held through the look-up and the switch, so the device cannot leave the table in between. An
    // unknown pin gives -1 and a device that is no longer valid gives -2; neither switches
    // anything.
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    const auto found = devices_.find(pin);
    const char *const verb = enable ? "Enabling" : "Disable";
    if (found == devices_.end()) {
        MK_LOG(log_, logging::warning)
            << verb << " Service failed.  " << uid << " Could not find device: " << pin;
        return -1;
    }
    if (!found->second->is_valid()) {
        MK_LOG(log_, logging::warning)
            << verb << " Service failed.  " << uid << " Device is not valid." << pin;
        return -2;
    }
    found->second->enable_workstation_service(uid.c_str(), enable);
    MK_LOG(log_, logging::info) << (enable ? "Enable" : "Disable") << " Service: " << uid
                                << " for device: " << pin;
    return 0;
}

std::int32_t peer_manager::handle_workstation_service_update(std::string uid,
                                                             std::string configuration_xml)
{
    MK_LOG(log_, logging::info) << "handle_workstation_service_update.  Service: " << uid;
    const auto services = workstation_service_manager::instance();
    // A missing service manager and an unknown uid both end in a null service and the same -1.
    const auto service = services ? services->get_service(uid) : nullptr;
    if (!service) {
        MK_LOG(log_, logging::warning)
            << "handle_workstation_service_update - Unable to locate service";
        return -1;
    }
    // A result of 0 means the configuration was handed to the service; nothing the service reports
    // back is passed on.
    service->apply_configuration(configuration_xml);
    return 0;
}
