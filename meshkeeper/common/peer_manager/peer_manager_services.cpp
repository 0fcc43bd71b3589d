// The desktop's own services: registrations of clients, kept per name and
// protocol, advertised on the LAN through the tunnel library and over the WAN
// through every account link, and the desktop's name on both.
#include "account/perform_with_proxy.h"
#include "logging/scoped_trace.h"
#include "peer_manager/peer_manager.h"
#include "vexid/vexid_peer_to_peer_client.h"

#include <algorithm>

namespace {

// Keeps one shared record per service name and protocol, with a cookie for each registration, and
// mirrors the records to the tunnel library on the LAN and to the clients in p2p_clients_ on the
// WAN. Registering adds a cookie or replaces the record; withdrawing the last cookie removes it
// from both sides. LAN entries that could not go out keep lan_registered false until
// check_lan_service_registration picks them up. services_lock_ guards the records and is taken
// before p2p_clients_lock_ where both are needed. The desktop's name goes to the library directly,
// and to the WAN as an ordinary service record.
const auto lan_name_retry = std::chrono::seconds(120);

const char *yes_no(bool value)
{
    return value ? "true" : "false";
}

} // namespace

// Files the service under its name and protocol and gives the caller a cookie for
// unregister_p2p_service. An identical repeat only adds a cookie, while a difference in the
// details or in either flag replaces the record. The result is 0 even when the LAN registration
// fails or is put off, since the record stays and is tried again later.
std::int32_t peer_manager::register_p2p_service(const p2p_service_info &service, bool lan_enabled,
                                                bool wan_enabled, std::uint32_t &cookie)
{
    MK_LOG(log_, logging::info) << "register_p2p_service. Service: " << service.name
                                << " Protocol: " << service.protocol << " Port: " << service.port
                                << " Lan Enabled: " << yes_no(lan_enabled)
                                << " Wan Enabled: " << yes_no(wan_enabled);
    std::lock_guard<std::recursive_mutex> hold(services_lock_);
    for (auto it = registered_services_.begin(); it != registered_services_.end(); ++it) {
        registered_p2p_service &existing = **it;
        // Replacing instead of adding keeps at most one record per name and protocol, so the
        // search can stop at the first match. The same name over tcp and over udp makes two
        // separate records.
        if (existing.info.name != service.name || existing.info.protocol != service.protocol)
            continue;
        if (existing.info == service && existing.lan_enabled == lan_enabled &&
            existing.wan_enabled == wan_enabled) {
            // The same service again (another client, or the same one anew): the
            // record is shared and stays until the last cookie is withdrawn.
            cookie = next_service_cookie_++;
            existing.cookies.push_back(cookie);
            MK_LOG(log_, logging::info)
                << "No change in service information.  New cookie: " << cookie;
            return 0;
        }
        // The old record goes together with all its cookies, so clients that held them will find
        // no service when they unregister. The loop has to end here because withdraw_service
        // erases the element the iterator points to.
        withdraw_service(it);
        break;
    }

    auto record = std::make_shared<registered_p2p_service>();
    // The key is built from the name and workstation_ecoid_ only. The protocol plays no part, so
    // the tcp and udp records of one name are made from the same input.
    record->instance_key =
        zel::devedaz_utility::make_service_instance_name(service.name, workstation_ecoid_);
    cookie = next_service_cookie_++;
    record->cookies.push_back(cookie);
    record->info = service;
    record->lan_enabled = lan_enabled;
    record->wan_enabled = wan_enabled;
    registered_services_.push_back(record);
    MK_LOG(log_, logging::info) << "Register new p2p service. Service: " << service.name
                                << " Protocol: " << service.protocol << " Port: " << service.port
                                << " Cookie: " << cookie;

    // Only the clients that exist now are told. The record keeps all that
    // register_immediate_all_wan_p2p_services needs to announce it again.
    if (wan_enabled) {
        std::lock_guard<std::recursive_mutex> clients(p2p_clients_lock_);
        for (const auto &entry : p2p_clients_)
            entry.second->register_p2p_service(record->instance_key, record->info);
    }
    // With the library down, lan_registered stays false, which is what
    // check_lan_service_registration looks for after the next successful initalize_vttun_api.
    if (!vttun_initialized()) {
        MK_LOG(log_, logging::info)
            << "Lan service registration deferred until vttun api initialized\\status check.";
    } else if (lan_enabled) {
        register_lan_service(*record, "", "register_p2p_service - ZelRegisterServicePassthrough");
    }
    return 0;
}

// Takes back one cookie, and the record itself only when that was its last. With cookies 5 and 6
// on a record, withdrawing 5 leaves the service advertised and withdrawing 6 takes it down. The
// result is 1 in each case, an unknown cookie included, so it does not tell the caller which one
// occurred.
std::int32_t peer_manager::unregister_p2p_service(std::uint32_t cookie)
{
    MK_LOG(log_, logging::info) << "unregister_p2p_service. Cookie: " << cookie;
    std::lock_guard<std::recursive_mutex> hold(services_lock_);
    const auto found = std::find_if(
        registered_services_.begin(), registered_services_.end(), [&](const auto &record) {
            return std::find(record->cookies.begin(), record->cookies.end(), cookie) !=
                   record->cookies.end();
        });
    if (found == registered_services_.end()) {
        MK_LOG(log_, logging::info) << "Unregister service.  No service found";
        return 1;
    }
    registered_p2p_service &record = **found;
    MK_LOG(log_, logging::info) << "Unregister service: " << record.info.name
                                << " Cookie: " << cookie;
    record.cookies.erase(std::find(record.cookies.begin(), record.cookies.end(), cookie));
    if (!record.cookies.empty()) {
        MK_LOG(log_, logging::info) << "Unregister service.  Still registered by "
                                    << record.cookies.size() << " other cookie(s).";
        return 1;
    }
    withdraw_service(found);
    return 1;
}

// Announces the stored WAN records to each client again after
// unregister_immediate_all_wan_p2p_services. This works because that method leaves
// registered_services_ as it is.
std::int32_t peer_manager::register_immediate_all_wan_p2p_services()
{
    std::lock_guard<std::recursive_mutex> hold(services_lock_);
    std::lock_guard<std::recursive_mutex> clients(p2p_clients_lock_);
    for (const auto &record : registered_services_) {
        // A service registered for the LAN only stays off the WAN here too.
        if (!record->wan_enabled)
            continue;
        MK_LOG(log_, logging::info)
            << "[register_immediate_all_wan_p2p_services] register_wan_p2p_service. Service: "
            << record->info.name;
        for (const auto &entry : p2p_clients_) {
            entry.second->clear_all_services_withdrawn();
            entry.second->register_p2p_service(record->instance_key, record->info);
        }
    }
    return 0;
}

// Takes the services off the WAN through each client but keeps the records and their cookies, so
// they can be announced again without the registering clients taking part. LAN registrations are
// not touched.
std::int32_t peer_manager::unregister_immediate_all_wan_p2p_services()
{
    MK_LOG(log_, logging::info) << "unregister_immediate_all_wan_p2p_services";
    std::lock_guard<std::recursive_mutex> hold(services_lock_);
    std::lock_guard<std::recursive_mutex> clients(p2p_clients_lock_);
    if (registered_services_.empty())
        return 0;
    for (const auto &entry : p2p_clients_)
        entry.second->unregister_immediate_all_p2p_services();
    return 0;
}

// Takes a record off the WAN and the LAN and drops it from the list. The caller must hold
// services_lock_ and pass a valid iterator, which may not be used after the call.
void peer_manager::withdraw_service(
    std::list<std::shared_ptr<registered_p2p_service>>::iterator position)
{
    // This copy of the pointer keeps the record alive past the erase, because its name is still
    // compared in the loop at the end.
    const auto record = *position;
    if (record->wan_enabled) {
        std::lock_guard<std::recursive_mutex> clients(p2p_clients_lock_);
        for (const auto &entry : p2p_clients_)
            entry.second->unregister_p2p_service(record->info);
    }
    const bool withdrawn_on_lan = record->lan_enabled && record->lan_registered && links_.vttun;
    if (withdrawn_on_lan) {
        // A failure here is only logged. The record is dropped all the same, and the other
        // protocol's registration is renewed as if the withdrawal had worked.
        const std::int32_t result = links_.vttun->unregister_service(record->info.name);
        if (result != 0)
            MK_LOG(log_, logging::error)
                << "ZelUnregisterService failed. Error: " << std::hex << result;
    }
    // The erase comes before the loop below; otherwise the record would match its own name there
    // and be registered again.
    registered_services_.erase(position);
    if (!withdrawn_on_lan)
        return;
    // The tunnel library withdraws by name alone, which takes the other
    // protocol's registration of that name along: it goes back at once.
    for (const auto &other : registered_services_) {
        if (other->info.name != record->info.name || !other->lan_enabled)
            continue;
        // Reset first, so that if the new registration fails the record is left for
        // check_lan_service_registration to try again.
        other->lan_registered = false;
        register_lan_service(*other, "", "register_p2p_service - ZelRegisterServicePassthrough");
    }
}

// Hands one record to the tunnel library and sets lan_registered only on success; after a failure
// the next check tries again. The caller must make sure that links_.vttun is set, as it is used
// here without a test. The prefix and trace_name only shape the log.
void peer_manager::register_lan_service(registered_p2p_service &record, const char *prefix,
                                        const char *trace_name)
{
    std::vector<std::uint8_t> txt;
    // The library takes the length as 16 bits: 65535 bytes still fit, while 65536 would be cast to
    // 0. TXT data that is too long or cannot be encoded is dropped, and the service goes out
    // without it.
    if (!dnstxtmap_to_buffer(record.info.txt, txt) || txt.size() > 0xffff) {
        MK_LOG(log_, logging::error) << prefix << "dnstxtmap_to_buffer failed. ";
        txt.clear();
    }
    scoped_trace trace(log_, logging::debug, trace_name);
    const std::int32_t result = links_.vttun->register_service_passthrough_with_txt(
        record.instance_key, record.info.name, record.info.protocol == "udp", record.info.port,
        txt.empty() ? nullptr : txt.data(), static_cast<std::uint16_t>(txt.size()));
    if (result != 0) {
        MK_LOG(log_, logging::error)
            << prefix << "ZelRegisterServicePassthrough failed. Error: " << std::hex << result
            << std::dec << " Service: " << record.info.name;
        return;
    }
    record.lan_registered = true;
}

// Registers the LAN services that were deferred, that failed, or whose flag uninitialize_vttun_api
// has reset. Records already registered are skipped, so the periodic calls from do_status_check do
// not register them twice.
void peer_manager::check_lan_service_registration()
{
    if (!vttun_initialized()) {
        MK_LOG(log_, logging::info) << "check_lan_service_registration - vttun api not initialized";
        return;
    }
    std::lock_guard<std::recursive_mutex> hold(services_lock_);
    for (const auto &record : registered_services_) {
        if (!record->lan_enabled || record->lan_registered)
            continue;
        MK_LOG(log_, logging::info)
            << "check_lan_service_registration - Register local service: " << record->info.name;
        register_lan_service(*record, "check_lan_service_registration - ",
                             "check_lan_service_registration - ZelRegisterServicePassthrough ");
    }
}

// ---- the desktop's name ----

void peer_manager::do_update_friendly_name_lan()
{
    scoped_trace trace(log_, logging::debug, "do_update_friendly_name_lan");
    std::string name;
    bool pushed = false;
    if (!vttun_initialized()) {
        MK_LOG(log_, logging::error) << "vttun api not initialized";
    } else {
        {
            // The lock covers only the copy and not the library call. The name may therefore
            // change during the push, which the comparison at the end catches.
            std::shared_lock<std::shared_mutex> hold(workstation_state_lock_);
            name = friendly_name_;
        }
        MK_LOG(log_, logging::info) << "do_update_friendly_name_lan.  Name: " << name;
        scoped_trace call(log_, logging::debug, "do_update_friendly_name_lan - ZelSetDeviceInfo");
        const std::int32_t result = links_.vttun->set_device_info("fname=" + name + "\n");
        if (result != 0)
            MK_LOG(log_, logging::error)
                << "ZelSetDeviceInfo failed. Error: 0x" << std::hex << result;
        pushed = result == 0;
    }
    if (!pushed) {
        MK_LOG(log_, logging::info) << "Unable to update desktop name.  Requeue request.";
        std::lock_guard<std::mutex> hold(timers_lock_);
        // Tested under the lock that also covers arming the timer, so no retry is armed once the
        // stop has been seen.
        if (timers_stopped_)
            return;
        // Setting the expiry cancels a wait still pending on this timer, and its handler then only
        // logs an error. However many attempts fail, one retry is outstanding, 120 seconds after
        // the latest.
        lan_name_timer_.expires_after(lan_name_retry);
        lan_name_timer_.async_wait([this](const boost::system::error_code &error) {
            do_update_friendly_name_lan_timer(error);
        });
        return;
    }
    std::unique_lock<std::shared_mutex> hold(workstation_state_lock_);
    // If the name went from "A" to "B" during the push, the library now holds "A", so another job
    // is posted and the pending flag stays set. The comparison and the clearing happen under one
    // exclusive lock, so a change made under that lock cannot slip in between.
    if (friendly_name_ != name) {
        MK_LOG(log_, logging::info) << "do_update_friendly_name_lan.  Name has changed.  Requeue.";
        post([this] { do_update_friendly_name_lan(); });
    } else {
        pending_name_updates_.lan = false;
    }
}

// Runs the retry when the wait has run out. A cancelled wait arrives as an error and must not push
// the name.
void peer_manager::do_update_friendly_name_lan_timer(const boost::system::error_code &error)
{
    if (!error) {
        do_update_friendly_name_lan();
        return;
    }
    MK_LOG(log_, logging::error) << "[do_update_friendly_name_lan_timer] error: "
                                 << error.category().name() << ":" << error.value();
}

// Publishes the name as the TXT entry of a service offered on the WAN only. When the new details
// differ from the stored ones, register_p2p_service replaces the record, which withdraws the old
// name from the clients and announces the new one.
void peer_manager::do_update_friendly_name_wan()
{
    scoped_trace trace(log_, logging::info, "do_update_friendly_name_wan");
    std::string name;
    {
        std::shared_lock<std::shared_mutex> hold(workstation_state_lock_);
        name = friendly_name_;
    }
    MK_LOG(log_, logging::info) << "do_update_friendly_name_wan.  Name: " << name;
    p2p_service_info service;
    service.name = "friendly";
    service.protocol = "tcp";
    service.port = 46263;
    service.lease_time = 864000;
    service.txt["fname"] = std::vector<std::uint8_t>(name.begin(), name.end());
    std::uint32_t cookie = 0;
    // Called with workstation_state_lock_ released, because it takes services_lock_ and
    // p2p_clients_lock_ and calls out to the clients.
    register_p2p_service(service, false, true, cookie);
    std::unique_lock<std::shared_mutex> hold(workstation_state_lock_);
    wan_friendly_name_cookie_ = cookie;
    if (friendly_name_ != name) {
        MK_LOG(log_, logging::info) << "do_update_friendly_name_wan.  Name has changed.  Requeue.";
        post([this] { do_update_friendly_name_wan(); });
    } else {
        pending_name_updates_.wan = false;
    }
}

// ---- session and network events ----

std::int32_t peer_manager::handle_sysevent_workstation_user_logout()
{
    MK_LOG(log_, logging::info) << "handle_sysevent_workstation_user_logout";
    const std::int32_t result = unregister_immediate_all_wan_p2p_services();
    MK_LOG(log_, logging::info) << "handle_sysevent_workstation_user_logout completed";
    return result;
}

// Withdraws from the WAN only. The records stay, so handle_sysevent_workstation_resume can
// announce them again.
std::int32_t peer_manager::handle_sysevent_workstation_suspend()
{
    MK_LOG(log_, logging::info) << "handle_sysevent_workstation_suspend";
    const std::int32_t result = unregister_immediate_all_wan_p2p_services();
    MK_LOG(log_, logging::info) << "handle_sysevent_workstation_suspend completed";
    return result;
}

// Asks for a new proxy detection first, then announces the stored WAN services again. LAN
// registrations are not handled here; do_status_check renews those that are missing.
std::int32_t peer_manager::handle_sysevent_workstation_resume()
{
    MK_LOG(log_, logging::info) << "handle_sysevent_workstation_resume";
    request_proxy_redetection();
    const std::int32_t result = register_immediate_all_wan_p2p_services();
    MK_LOG(log_, logging::info) << "handle_sysevent_workstation_resume completed";
    return result;
}

void peer_manager::handle_sysevent_network_change()
{
    request_proxy_redetection();
}
