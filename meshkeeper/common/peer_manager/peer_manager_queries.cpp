// Who the workstation is and which devices it knows: the read-only requests
// of the component server's clients, answered on their threads, and the
// desktop's name.
#include "configuration/peer_manager_configuration.h"
#include "configuration/store_names.h"
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager.h"
#include "peer_manager/tunnel_transport.h"
#include "vexid/vexid_manager.h"
#include "vexid/vexid_peer_to_peer_client.h"

namespace du = zel::devedaz_utility;

// Answers clients from the peer manager's tables, each under its own lock: devices, account links,
// and the workstation's name. Results come back through reference parameters and the return code
// says whether they are usable; devices are handed out as shared pointers to the live objects, not
// as copies. Two requests do more than read: the lookup by address first waits for the tunnel
// service, and setting the name also stores it, queues the LAN and WAN updates and notifies the
// clients. get_device_principal joins the tables, going from pin to account hash to client to
// principal.
std::int32_t peer_manager::handle_workstation_ecoid_request(std::string &ecoid)
{
    MK_LOG(log_, logging::info) << "Incoming workstation ecoid request";
    ecoid = workstation_ecoid_;
    return 0;
}

std::int32_t peer_manager::handle_workstation_root_certificate_request(certificate_ptr &certificate)
{
    MK_LOG(log_, logging::info) << "Incoming workstation root certificate request";
    // read_tunnel_manager_configuration yields address and certificate together; this request and
    // the next each discard the half they were not asked for.
    address scratch;
    return read_tunnel_manager_configuration(scratch, certificate);
}

std::int32_t peer_manager::handle_workstation_ipv6_address_request(address &ipv6)
{
    MK_LOG(log_, logging::info) << "Incoming ipv6 address request";
    certificate_ptr discarded;
    return read_tunnel_manager_configuration(ipv6, discarded);
}

std::int32_t peer_manager::handle_peer_devices_request(device_list &devices)
{
    MK_LOG(log_, logging::info) << "Incoming peer devices request.";
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    for (const auto &entry : devices_) {
        // Appends to whatever the caller's list already holds. Blacklisted devices are skipped, so
        // an empty result with code 0 does not prove that devices_ is empty.
        if (!is_blacklisted(entry.first))
            devices.push_back(entry.second);
    }
    return 0;
}

std::int32_t peer_manager::handle_peer_devices_by_vexid_request(std::string ecoid_hash,
                                                                device_list &devices)
{
    MK_LOG(log_, logging::info) << "Incoming peer devices request. vexid: " << ecoid_hash;
    // Refused because an empty hash would match the devices paired without an account, whose hash
    // is empty too.
    if (ecoid_hash.empty()) {
        MK_LOG(log_, logging::error) << "Invalid peer device request. Null ecoid hash";
        return 1;
    }
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    // The table is keyed by pin, so finding an account's devices takes a full pass. A hash that
    // matches nothing still returns 0, with nothing appended.
    for (const auto &entry : devices_) {
        if (entry.second->get_vexid_ecoid_hash() == ecoid_hash && !is_blacklisted(entry.first))
            devices.push_back(entry.second);
    }
    return 0;
}

std::int32_t peer_manager::handle_peer_device_request_by_pin(std::string pin, device_ptr &device)
{
    if (pin.empty()) {
        MK_LOG(log_, logging::error) << "handle_peer_device_request_by_pin deviceUid is NULL.";
        return 1;
    }
    // Tested before the pin is logged or looked up; the message for a malformed one leaves its
    // text out.
    if (!is_valid_pin(pin)) {
        MK_LOG(log_, logging::error) << "handle_peer_device_request_by_pin invalid pin.";
        return 1;
    }
    MK_LOG(log_, logging::info) << "handle_peer_device_request_by_pin request. 0x" << pin;
    std::lock_guard<std::recursive_mutex> hold(devices_lock_);
    if (devices_.empty()) {
        MK_LOG(log_, logging::debug) << "No devices found";
        return 1;
    }
    const auto found = devices_.find(pin);
    if (found == devices_.end()) {
        MK_LOG(log_, logging::error)
            << "handle_peer_device_request_by_pin unable to locate device: " << pin;
        return 1;
    }
    MK_LOG(log_, logging::info) << "handle_peer_device_request_by_pin request. 0x" << pin
                                << " Matched.";
    // Written only on a match, so after a failure the caller's pointer is unchanged. The lookup by
    // address differs: it sets the pointer to null on a miss.
    device = found->second;
    return 0;
}

std::int32_t peer_manager::handle_peer_device_request_by_ipv6(const address *ipv6,
                                                              device_ptr &device)
{
    // Blocks the calling thread until the tunnel service connects or the limit passes. The result
    // is ignored on purpose of the lookup: after a timeout it still runs against the devices known
    // so far.
    wait_for_burrowd_connected(std::chrono::seconds(60));
    if (!ipv6) {
        MK_LOG(log_, logging::error) << "handle_peer_device_request_by_ipv6 - ipv6 is NULL.";
        return 1;
    }
    const std::string text = du::ipv6_address_to_string(*ipv6);
    MK_LOG(log_, logging::debug) << "handle_peer_device_request_by_ipv6 request. ipv6: " << text;
    device = find_device_by_address(*ipv6);
    if (!device) {
        MK_LOG(log_, logging::trace)
            << "handle_peer_device_request_by_ipv6: " << text << ". No match found.";
        return 1;
    }
    MK_LOG(log_, logging::debug) << "handle_peer_device_request_by_ipv6: " << text
                                 << ". Device Matched: " << device->get_pin();
    return 0;
}

std::int32_t peer_manager::handle_set_workstation_friendly_name(std::string name)
{
    MK_LOG(log_, logging::info) << "handle_set_workstation_friendly_name.  Name: " << name;
    {
        // The exclusive lock covers comparison, storage and the pending flags, so two callers
        // cannot interleave. The scope ends before the clients are notified, because the lock is
        // not recursive and a reader of the name needs it.
        std::unique_lock<std::shared_mutex> hold(workstation_state_lock_);
        // Comes before the empty test, so an empty name returns 0 when the current name is empty
        // too, and -1 otherwise.
        if (name == friendly_name_)
            return 0;
        if (name.empty()) {
            MK_LOG(log_, logging::warning)
                << "handle_set_workstation_friendly_name ignored. empty name provided.";
            return -1;
        }
        friendly_name_ = name;
        // Without a configuration store the new name is kept in memory only.
        if (const auto store = configuration())
            store->set_friendly_name(name);
        // A job already queued reads the name when it runs and queues itself
        // again when the name changed under it.
        if (!pending_name_updates_.wan) {
            // The flag stands for a job already in the queue: changing the name twice before the
            // job runs queues one WAN update, not two. The LAN flag below works the same way and
            // independently.
            pending_name_updates_.wan = true;
            post([this] { do_update_friendly_name_wan(); });
        }
        if (!pending_name_updates_.lan) {
            pending_name_updates_.lan = true;
            post([this] { do_update_friendly_name_lan(); });
        }
    }
    if (const auto server = rpc_server())
        server->fire_devedaz_name_changed();
    return 0;
}

std::int32_t peer_manager::handle_get_workstation_friendly_name(std::string &name)
{
    std::shared_lock<std::shared_mutex> hold(workstation_state_lock_);
    name = friendly_name_;
    return 0;
}

std::int32_t peer_manager::handle_enabled_p2p_link_vexids(std::vector<std::string> &ecoid_hashes)
{
    std::lock_guard<std::recursive_mutex> hold(p2p_clients_lock_);
    for (const auto &entry : p2p_clients_)
        ecoid_hashes.push_back(entry.second->get_principal()->ecoid_hash());
    // Having no enabled account is a normal answer; it is logged and still returns 0.
    if (ecoid_hashes.empty())
        MK_LOG(log_, logging::info)
            << "handle_enabled_p2p_link_vexids - Did not find any enabled vexids";
    return 0;
}

std::int32_t peer_manager::generate_p2p_certificate(std::string common_name, std::string &key,
                                                    std::string &certificate)
{
    MK_LOG(log_, logging::info) << "generate_p2p_certificate - name: " << common_name;
    // Fetched once so that the null test and the call use the same object, even if the tunnel
    // manager link changes meanwhile.
    const auto link = tunnel_manager();
    if (!link || !link->generate_p2p_certificate(common_name, key, certificate)) {
        MK_LOG(log_, logging::error) << "generate_p2p_certificate - failed";
        return 1;
    }
    return 0;
}

std::int32_t peer_manager::handle_get_tunnel_transport(std::string pin, bool &connected,
                                                       std::int32_t &connection_type,
                                                       std::int32_t &transport, std::int32_t &flags)
{
    // Cleared first so that every failure path returns defined values; flags stays 0 on success as
    // well.
    connected = false;
    connection_type = 0;
    transport = 0;
    flags = 0;
    if (!is_valid_pin(pin)) {
        MK_LOG(log_, logging::info) << "handle_get_tunnel_transport - invalid pin.";
        return -1;
    }
    const auto device = find_device_by_pin(pin);
    if (!device) {
        MK_LOG(log_, logging::info) << "handle_get_tunnel_transport - device not found: " << pin;
        return -1;
    }
    const address where = device->get_ipv6_address();
    // A device without an address keeps state 0 and the tunnel library is not asked. Both bit
    // tests then fail, giving connected false and connection_type 2, so a type of 2 says nothing
    // about a connection unless connected is true.
    std::int32_t state = 0;
    if (!du::is_unspecified(where))
        state = links_.vttun ? links_.vttun->get_current_transport(where) : 1;
    connected = (state & vttun_transport_connected) != 0;
    connection_type = (state & vttun_transport_lan) ? 1 : 2;
    transport = tunnel_transport_from_vttun(state & 0xff);
    return 0;
}

void peer_manager::set_burrowd_wait_limit(std::chrono::milliseconds limit)
{
    // Read when a wait begins; a wait already under way keeps the deadline it computed.
    burrowd_wait_limit_ms_ = limit.count();
}

std::int32_t peer_manager::wait_for_burrowd_connected(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> hold(burrowd_connected_.mutex);
    if (burrowd_connected_.connected)
        return 0;
    MK_LOG(log_, logging::warning) << "[wait_for_burrowd_connected] - Tunnel Manager not fully "
                                      "established yet. Waiting up to 30 seconds.";
    // The smaller value wins: a request for 60 seconds under a limit of 5000 ms waits 5 seconds,
    // while one for 2 seconds waits 2. A fixed deadline on the steady clock keeps early wakeups
    // and changes of the system time from stretching the wait.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::min(timeout, std::chrono::milliseconds(burrowd_wait_limit_ms_));
    // The predicate is tested again under the mutex after each wakeup, so a spurious one does not
    // count as a connection. Whoever sets connected has to do so under the same mutex, or the
    // signal could be missed.
    if (burrowd_connected_.condition.wait_until(hold, deadline,
                                                [&] { return burrowd_connected_.connected; })) {
        MK_LOG(log_, logging::info)
            << "[wait_for_burrowd_connected] - Received signal of a tunnel manager connection.";
        return 0;
    }
    MK_LOG(log_, logging::error) << "[wait_for_burrowd_connected] - Did not receive signal of a "
                                    "tunnel manager connection in a timely fashion.";
    return -3;
}

// Any broken link in the chain gives null: a blacklisted pin, an unknown device, one paired only
// by certificate and so without an account hash, or an account with no client.
std::shared_ptr<vexid_principal> peer_manager::get_device_principal(const std::string &pin)
{
    if (is_blacklisted(pin))
        return nullptr;
    MK_LOG(log_, logging::debug) << "get_device_principal. getting the device's ecoid_hash";
    const auto device = find_device_by_pin(pin);
    const std::string ecoid_hash = device ? device->get_vexid_ecoid_hash() : std::string();
    if (ecoid_hash.empty())
        return nullptr;
    MK_LOG(log_, logging::debug) << "get_device_principal. getting the principal";
    const auto client = find_p2p_client(ecoid_hash);
    return client ? client->get_principal() : nullptr;
}
