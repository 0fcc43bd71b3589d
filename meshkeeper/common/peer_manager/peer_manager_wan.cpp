// WAN connections: the tunnel manager's requests about them, answered through
// the SIP manager's calls; the SIP manager's signals; and the NAT traversal
// agent the calls use, installed over the tunnel manager link at start.
#include "peer_manager/peer_device.h"
#include "peer_manager/peer_manager.h"
#include "sip/sip_manager.h"
#include "tunnel_manager/nat_traversal_proxy.h"

#include <boost/date_time/posix_time/conversion.hpp>

namespace du = zel::devedaz_utility;

namespace {

// The SIP manager's registrations and table of calls, as the diagnostics show them.
class sip_manager_diagnostics final : public p2p_diagnostic::sip_diagnostics
{
public:
    // Shares ownership, so the diagnostics can go on asking for as long as they exist, whoever
    // else drops the SIP manager.
    explicit sip_manager_diagnostics(std::shared_ptr<sip_manager> sip) : sip_(std::move(sip)) {}

    bool is_account_registered(const std::string &ecoid_hash) override
    {
        return sip_->is_account_registered(ecoid_hash);
    }

    std::vector<p2p_diagnostic::wan_call_state> call_states() override
    {
        std::vector<sip_manager::call_state> calls;
        sip_->get_call_states(calls);
        std::vector<p2p_diagnostic::wan_call_state> out;
        out.reserve(calls.size());
        for (auto &call : calls) {
            p2p_diagnostic::wan_call_state entry;
            entry.uid = std::move(call.uid);
            entry.device_pin = std::move(call.device_pin);
            entry.address = std::move(call.address);
            // A start time that is not a date stays "no time".
            try {
                // ptime_from_tm throws on impossible fields. An all-zero tm, for example, has day
                // 0 of the month, so the entry keeps its default start time and the rest of the
                // call is still reported.
                entry.start_time = boost::posix_time::ptime_from_tm(call.start_time);
            } catch (const std::exception &) {
            }
            entry.ice_successful = call.ice_successful;
            entry.invite_failed = call.invite_failed;
            entry.time_connected = call.time_connected;
            entry.call_index = call.call_index;
            entry.state = call.state;
            entry.state_text = std::move(call.state_text);
            entry.last_sip_error_code = call.last_sip_error_code;
            entry.last_sip_error_text = std::move(call.last_sip_error_text);
            out.push_back(std::move(entry));
        }
        return out;
    }

private:
    const std::shared_ptr<sip_manager> sip_;
};

} // namespace

std::shared_ptr<p2p_diagnostic::sip_diagnostics>
create_sip_diagnostics(std::shared_ptr<sip_manager> sip)
{
    // Without a SIP manager the result is null, so callers have to test it before use.
    return sip ? std::make_shared<sip_manager_diagnostics>(std::move(sip)) : nullptr;
}

// ---- start and shutdown ----

void peer_manager::start_wan_signalling()
{
    if (!sip_manager_)
        return;
    // The SIP manager raises its signals on its own threads; they reach this
    // manager only while it has not begun to shut down.
    sip_connections_.emplace_back(
        sip_manager_->signal_ipv6_declined.connect([](const std::string &pin) {
            active_instance manager;
            if (manager)
                manager->handle_sip_manager_ipv6_declined(pin);
        }));
    sip_connections_.emplace_back(sip_manager_->signal_registered.connect([] {
        active_instance manager;
        if (manager)
            manager->handle_sip_registered();
    }));
    // The agent receives a plain pointer and does not share ownership of the link, which is why
    // stop_wan_signalling has to run before the link is destroyed.
    sip_manager_->set_nat_traversal_agent(
        std::make_shared<nat_traversal_proxy>(tunnel_manager().get()));
}

void peer_manager::stop_wan_signalling()
{
    if (!sip_manager_)
        return;
    sip_connections_.clear();
    // The agent points at the link, which goes with this manager; the SIP
    // manager may live on. Calls that come later are refused for want of it.
    sip_manager_->set_nat_traversal_agent(nullptr);
}

void peer_manager::tell_sip_workstation_address(const address &where)
{
    if (!sip_manager_)
        return;
    // An unspecified address is passed as nullopt, so that "no address" is not mistaken for the
    // text of a real one.
    sip_manager_->handle_workstation_info_update(
        du::is_unspecified(where) ? std::nullopt
                                  : std::optional<std::string>(du::ipv6_address_to_string(where)));
}

// ---- the tunnel manager's requests ----

std::int32_t peer_manager::handle_wan_invite_request(std::int32_t call_id, const std::string &pin,
                                                     const std::string &address_text)
{
    MK_LOG(log_, logging::info) << "<<[handle_wan_invite_request] Device: " << pin
                                << " Ipv6: " << address_text;
    if (!sip_manager_) {
        MK_LOG(log_, logging::error)
            << "[handle_wan_invite_request] SIP notification is unavailable";
        return 1;
    }
    const auto device = find_device_by_pin(pin);
    if (!device) {
        MK_LOG(log_, logging::error)
            << "<<[handle_wan_invite_request] Unable to locate device. [0x" << pin << "]";
        return 1;
    }
    // The user refused this device: it is off the WAN road both ways.
    if (is_blacklisted(pin)) {
        MK_LOG(log_, logging::error)
            << "[handle_wan_invite_request] Device is blacklisted. [0x" << pin << "]";
        return 1;
    }
    if (device->get_vexid_ecoid_hash().empty()) {
        MK_LOG(log_, logging::error)
            << "[handle_wan_invite_request] Unable to locate device vexid session. [0x" << pin
            << "]";
        return 1;
    }
    // The call may go only to an address at which the device has been sighted on WAN. The text is
    // parsed before comparing, so two spellings of one address, such as fd00::1 and fd00:0::1,
    // count as equal.
    if (!device->has_wan_sighting_at(du::ipv6_address_from_string(address_text))) {
        MK_LOG(log_, logging::error) << "[handle_wan_invite_request] Unknown ipv6 endpoint for wan "
                                        "connection request korv refresh. [0x"
                                     << pin << "]";
        // The refresh is only queued and this request still fails; the new endpoint can help a
        // later request. The pin is captured by value because the task outlives this call.
        post([this, pin] { do_request_korv_peer_refresh(pin); });
        return 1;
    }
    // The tunnel manager's call_id goes along with the call. The closed and connected requests
    // below pass the same kind of id to hangup_call and set_call_connected to name the call they
    // mean.
    return sip_manager_->make_call(pin, address_text, call_id);
}

std::int32_t peer_manager::handle_burrowd_wan_closed_request(std::int32_t call_id,
                                                             const std::string &reason)
{
    if (!sip_manager_) {
        MK_LOG(log_, logging::error)
            << "[handle_wan_invite_request] SIP notification is unavailable";
        return 1;
    }
    return sip_manager_->hangup_call(call_id, reason);
}

std::int32_t peer_manager::handle_burrowd_wan_connected_notice(std::int32_t call_id)
{
    if (!sip_manager_) {
        MK_LOG(log_, logging::error)
            << "[handle_wan_invite_request] SIP notification is unavailable";
        return 1;
    }
    return sip_manager_->set_call_connected(call_id);
}

std::int32_t peer_manager::handle_burrowd_stun_turn_information(std::string &stun,
                                                                std::string &turn)
{
    if (!sip_manager_) {
        MK_LOG(log_, logging::error)
            << "[handle_burrowd_stun_turn_information] SIP notification is unavailable";
        return 1;
    }
    sip_manager_->get_stun_turn_servers(stun, turn);
    // Both servers are needed for success: a STUN text with an empty TURN text gives 1, although
    // stun has been filled by then.
    return stun.empty() || turn.empty() ? 1 : 0;
}

std::int32_t
peer_manager::handle_vexid_information_request(const std::string &device_text,
                                               std::shared_ptr<vexid_principal> &principal)
{
    MK_LOG(log_, logging::info) << "handle_burrowd_vexid_information_request for " << device_text;
    // The text is a pin, optionally followed by '@' and an address: "1A2B3C4D@fd00::1" splits into
    // 1A2B3C4D and fd00::1. Without '@', find gives npos and substr takes the whole text as the
    // pin.
    const auto at = device_text.find('@');
    const std::string pin = device_text.substr(0, at);
    // Set before the device and endpoint are checked, so principal can be non-null although the
    // request returns 1. The return value decides, not the pointer.
    principal = get_device_principal(pin);
    if (!principal) {
        MK_LOG(log_, logging::error)
            << "[handle_vexid_information_request] Unable to locate device vexid session. [0x"
            << pin << "]";
        return 1;
    }
    const auto device = find_device_by_pin(pin);
    if (!device) {
        MK_LOG(log_, logging::error)
            << "[handle_vexid_information_request] Unable to locate device. [0x" << pin << "]";
        return 1;
    }
    // A bare pin is accepted without an endpoint check. The test for npos must come first: npos +
    // 1 wraps to 0, and the pin itself would then be parsed as an address.
    if (at == std::string::npos ||
        device->has_wan_sighting_at(du::ipv6_address_from_string(device_text.substr(at + 1)))) {
        MK_LOG(log_, logging::info)
            << "handle_burrowd_vexid_information_request found principal for " << pin;
        return 0;
    }
    MK_LOG(log_, logging::error) << "[handle_vexid_information_request] Unknown ipv6 endpoint for "
                                    "wan connection request korv refresh. [0x"
                                 << pin << "]";
    post([this, pin] { do_request_korv_peer_refresh(pin); });
    return 1;
}

// ---- the SIP manager's signals ----

void peer_manager::handle_sip_manager_ipv6_declined(const std::string &pin)
{
    MK_LOG(log_, logging::info) << "handle_sip_manager_ipv6_declined - Device: " << pin;
    // The refresh is posted, so the SIP manager's thread that raised the signal does not wait for
    // it.
    post([this, pin] { do_request_korv_peer_refresh(pin); });
}

void peer_manager::handle_sip_registered()
{
    MK_LOG(log_, logging::info) << "handle_sip_registered";
    // Only queues the work, which keeps the walk over the devices and its lock off the signalling
    // thread.
    post([this] { do_handle_sip_registered(); });
}

void peer_manager::do_handle_sip_registered()
{
    MK_LOG(log_, logging::info) << "do_handle_sip_registered";
    // The address texts are collected under devices_lock_ in the inner block, and the link is
    // called after that block has released it. A slow tunnel manager therefore does not hold up
    // other users of the device table.
    std::vector<std::string> addresses;
    {
        std::lock_guard<std::recursive_mutex> hold(devices_lock_);
        for (const auto &entry : devices_) {
            const address where = entry.second->get_ipv6_address();
            // A device without a tunnel address yet has nothing to reset, so it is left out of the
            // list.
            if (du::is_unspecified(where))
                continue;
            const std::string text = du::ipv6_address_to_string(where);
            MK_LOG(log_, logging::info) << "Resetting wan throttle: " << text;
            addresses.push_back(text);
        }
    }
    // The link may be absent, in which case nothing is reset. If no device has an address, it is
    // still called, with an empty list.
    if (const auto link = tunnel_manager())
        link->reset_wan_throttles(addresses);
}
