// The SIP manager's calls: each WAN connection to a phone is one call whose
// offer and answer come from and go to the NAT traversal agent, wrapped in our
// envelope. The slots live on the stack thread; other threads reach them by
// posting a job there and waiting at most the call lock's 2 s.
#include "sip/sip_envelope.h"
#include "sip/sip_manager.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <cstring>
#include <future>
#include <random>

using zel::sip::call_event;
using zel::sip::call_reply;
using zel::sip::incoming_call;

namespace {

// The limit for a job to begin on the stack thread, used by on_stack_within and for the change of
// agent.
const auto call_lock_limit = std::chrono::milliseconds(2000);

// Invite session states as the diagnostics name them.
enum invite_state
{
    // sip_manager has a state_null of its own, and that is the one its member functions see; both
    // are 0. The other names exist only here.
    state_null = 0,
    state_calling = 1,
    state_incoming = 2,
    state_early = 3,
    state_connecting = 4,
    state_confirmed = 5,
    state_disconnected = 6,
};

const char *invite_state_text(int state)
{
    // Indexed by invite_state, so the two lists have to keep the same order.
    static const char *const names[] = {"NULL",       "CALLING",   "INCOMING",  "EARLY",
                                        "CONNECTING", "CONFIRMED", "DISCONNCTD"};
    return state >= 0 && state <= 6 ? names[state] : "?";
}

// The agent's reasons for the end of a call.
enum disconnect_reason
{
    // The end of a call whose tunnel was up passes 0, a failure on this side while setting up
    // passes 4, and a call that ended without a tunnel passes 5 together with its last SIP status.
    reason_ended = 0,
    reason_local_failure = 4,
    reason_sip_error = 5,
};

const char *standard_reason(int status)
{
    switch (status) {
    case 0:
        return "Default status message";
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 406:
        return "Not Acceptable";
    case 408:
        return "Request Timeout";
    case 480:
        return "Temporarily Unavailable";
    case 486:
        return "Busy Here";
    case 487:
        return "Request Terminated";
    case 488:
        return "Not Acceptable Here";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 603:
        return "Decline";
    case 606:
        return "Not Acceptable";
    default:
        break;
    }
    // Statuses without a text of their own fall to their class, tested from the top down: 502
    // gives "Server Failure", 410 "Client Failure", 202 "Success" and 180 "Provisional".
    if (status >= 600)
        return "Global Failure";
    if (status >= 500)
        return "Server Failure";
    if (status >= 400)
        return "Client Failure";
    if (status >= 300)
        return "Redirection";
    return status >= 200 ? "Success" : "Provisional";
}

// A pin goes into a URI's user part as it stands: only characters that need no
// escaping there.
bool is_plain_pin(const std::string &pin)
{
    if (pin.empty() || pin.size() > 64)
        return false;
    // The cast matters where char is signed: a byte above 127 would reach isalnum as a negative
    // number, which is undefined.
    for (const char c : pin)
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("-_.", c) == nullptr)
            return false;
    return true;
}

std::string new_call_id()
{
    // One generator per thread, seeded at its first use, so no lock is needed.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char text[40];
    // Two 64-bit numbers, each padded to 16 hex digits, make 32 characters and a terminator, which
    // fit in the 40 bytes.
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    return text;
}

// The user and host of the URI inside a To header's text.
void user_and_host(const std::string &header, std::string &user, std::string &host)
{
    std::string uri = header;
    // Drops a display name and the brackets. When the closing bracket is missing, the length wraps
    // to a huge value and substr simply takes the rest.
    const auto open = uri.find('<');
    if (open != std::string::npos)
        uri = uri.substr(open + 1, uri.find('>', open) - open - 1);
    const auto colon = uri.find(':');
    // Without a scheme there is no URI to take apart, and user and host keep the values the caller
    // passed in.
    if (colon == std::string::npos)
        return;
    uri = uri.substr(colon + 1);
    // Parameters and headers are cut off before the "@" is looked for, so one inside them cannot
    // be mistaken for the separator.
    uri = uri.substr(0, uri.find_first_of(";?"));
    const auto at = uri.find('@');
    if (at != std::string::npos) {
        user = uri.substr(0, at);
        uri = uri.substr(at + 1);
    }
    // Cuts the port: "host:5061" gives "host". A bracketed IPv6 host is kept whole, as its own
    // colons would mislead the search. An empty text has no colon, so front() is never asked of
    // it.
    host = uri.substr(
        0, uri.rfind(':') == std::string::npos || uri.front() == '[' ? uri.size() : uri.rfind(':'));
}

} // namespace

void sip_manager::set_nat_traversal_agent(std::shared_ptr<nat_traversal_agent> agent)
{
    // When the manager does not run, no job would be waited for on the stack thread, so the agent
    // is stored directly.
    if (state_ != state_running) {
        agent_ = std::move(agent);
        return;
    }
    if (stack_.on_stack_thread()) {
        agent_ = std::move(agent);
        return;
    }
    // The stack thread may be inside the old agent, which may wait for the
    // caller: the change is queued and waited for a while, never for ever.
    auto installed = std::make_shared<std::promise<void>>();
    // The promise is shared with the job, because the job may run after this function has given up
    // waiting and returned.
    auto done = installed->get_future();
    stack_.post([this, agent = std::move(agent), installed]() mutable {
        agent_ = std::move(agent);
        installed->set_value();
    });
    if (done.wait_for(call_lock_limit) != std::future_status::ready)
        MK_LOG(log_, logging::warning)
            << "The SIP thread has not taken the NAT traversal agent within 2 s; it will once free";
}

void sip_manager::set_sender_check(sender_check check)
{
    // on_stack returns false only when it has not run the job, so check has not been moved from
    // and can still be stored here.
    if (!on_stack([&] { sender_check_ = std::move(check); }))
        sender_check_ = std::move(check);
}

// The caller's frame holds the job, so the stack thread may touch it only while the caller is
// waiting. The flags started and abandoned, both set under one lock, decide which side wins:
// either the job starts and the caller stays until it has finished, or the caller leaves and the
// job is skipped.
bool sip_manager::on_stack_within(const std::function<void()> &job)
{
    if (state_ != state_running)
        return false;
    if (stack_.on_stack_thread()) {
        job();
        return true;
    }
    struct progress
    {
        std::mutex lock;
        std::condition_variable changed;
        bool started = false;
        bool abandoned = false;
        bool finished = false;
    };
    // Shared and not on the stack, because an abandoned function may still be queued after the
    // caller has returned and then has to read the flag.
    auto shared = std::make_shared<progress>();
    stack_.post([shared, &job] {
        {
            std::lock_guard<std::mutex> hold(shared->lock);
            if (shared->abandoned)
                return;
            // No notification is sent here. The caller wakes when the job finishes or when the
            // time is up, and in both cases it tests started again.
            shared->started = true;
        }
        // Runs without the lock, so the caller can reach its time limit and look at the flags in
        // the meantime.
        job();
        std::lock_guard<std::mutex> hold(shared->lock);
        shared->finished = true;
        shared->changed.notify_all();
    });
    std::unique_lock<std::mutex> hold(shared->lock);
    // The limit covers the start and not the run: a job that begins after 1.9 s and takes 0.4 s
    // still gives true, while one that has not begun after 2 s never runs.
    if (!shared->changed.wait_for(hold, call_lock_limit, [&] { return shared->started; })) {
        shared->abandoned = true;
        return false;
    }
    // Once running, the job finishes without waiting on anything.
    shared->changed.wait(hold, [&] { return shared->finished; });
    return true;
}

// Hands out the slots in turn, so the slot of a call that has just ended is normally not the next
// one used. Only the first max_calls entries of calls_ take part. The caller must either give the
// slot a stack id or set stack_call back to 0, or it stays taken.
int sip_manager::take_call_slot()
{
    // After slot 3 the next number is 4, which starts over at 0.
    if (next_call_slot_ < 0 || next_call_slot_ >= max_calls)
        next_call_slot_ = 0;
    for (int tried = 0; tried < max_calls; ++tried) {
        // With 3 as the next slot, the order tried is 3, 0, 1, 2.
        const int slot = (next_call_slot_ + tried) % max_calls;
        if (calls_[static_cast<std::size_t>(slot)].stack_call == 0) {
            next_call_slot_ = slot + 1;
            sip_call &call = calls_[static_cast<std::size_t>(slot)];
            // The tunnel call id survives the reset, since on_incoming_call passes the slot's
            // former id to the agent with a new offer.
            const auto tunnel_call_id = call.tunnel_call_id;
            call = sip_call{};
            call.tunnel_call_id = tunnel_call_id;
            // Reserved until the stack's id arrives.
            call.stack_call = -1;
            return slot;
        }
    }
    return -1;
}

int sip_manager::slot_of_stack_call(int stack_call) const
{
    for (int slot = 0; slot < max_calls; ++slot)
        if (calls_[static_cast<std::size_t>(slot)].stack_call == stack_call)
            return slot;
    return -1;
}

int sip_manager::slot_of_device(const std::string &pin) const
{
    for (int slot = 0; slot < max_calls; ++slot) {
        const sip_call &call = calls_[static_cast<std::size_t>(slot)];
        // A call that was refused but has not yet had its ended event still holds its slot, yet no
        // longer counts as a call with the device, so a new one may begin.
        if (call.stack_call > 0 && call.state != state_disconnected &&
            boost::algorithm::iequals(call.device_pin, pin))
            return slot;
    }
    return -1;
}

int sip_manager::slot_of_tunnel_call(std::int32_t tunnel_call_id) const
{
    for (int slot = 0; slot < max_calls; ++slot) {
        const sip_call &call = calls_[static_cast<std::size_t>(slot)];
        // A freed slot keeps its old tunnel id, so the test for a live stack call is what prevents
        // a match with a finished call.
        if (call.stack_call > 0 && call.tunnel_call_id == tunnel_call_id)
            return slot;
    }
    return -1;
}

// The checks on account, device and slot run as one job on the stack thread, so no other call can
// slip in between them. A result of 0 means the INVITE was handed to the stack; how the call fares
// is reported later through on_call_event.
std::int32_t sip_manager::make_call(const std::string &pin, const std::string &ipv6,
                                    std::int32_t tunnel_call_id)
{
    if (state_ != state_running) {
        MK_LOG(log_, logging::error) << "SIP Manager is not ready [status=-1]";
        return -1;
    }
    // Tested before the pin becomes part of the target URI, into which it goes without escaping.
    if (!is_plain_pin(pin)) {
        MK_LOG(log_, logging::error)
            << "Invalid URL constructed [status=" << zel::sip::status::invalid_uri << "]";
        return zel::sip::status::invalid_uri;
    }
    const std::string target = "sip:" + pin + "@" + realm_ + ";addresstype=pin;service=P2P";
    std::int32_t status = -1;
    const bool ran = on_stack_within([&] {
        const int account_id = default_account_;
        MK_LOG(log_, logging::debug) << "Making call with acc #" << account_id << " to " << target;
        // For an id of -1 the reference is bound to slot 0 merely to have something to bind; the
        // next test refuses on the id before the account is used.
        const auto &account =
            account_id >= 0 ? accounts_[static_cast<std::size_t>(account_id)] : accounts_[0];
        if (account_id < 0 || !account || !account->is_valid()) {
            MK_LOG(log_, logging::error) << "Unable to make call because account is not valid";
            status = zel::sip::status::invalid_operation;
            return;
        }
        if (!account->is_registered()) {
            MK_LOG(log_, logging::error)
                << "Unable to make call because account is not currently registered";
            status = zel::sip::status::invalid_operation;
            return;
        }
        // One call per device: a second would reach the tunnel manager beside
        // the first (the device calling us at the same time, say).
        if (slot_of_device(pin) >= 0) {
            MK_LOG(log_, logging::error)
                << "Unable to make call: a call with device " << pin << " is on";
            status = zel::sip::status::busy;
            return;
        }
        const int slot = take_call_slot();
        if (slot < 0) {
            status = zel::sip::status::too_many;
            return;
        }
        sip_call &call = calls_[static_cast<std::size_t>(slot)];
        // place_invite reads all of these from the slot, so they are filled in first.
        call.tunnel_call_id = tunnel_call_id;
        call.device_pin = pin;
        call.device_ipv6 = ipv6;
        call.account_id = account_id;
        status = place_invite(slot, target);
        if (status != 0) {
            // place_invite leaves a failed slot reserved. Without this line it would stay at -1,
            // and after four failures no call could be made or taken.
            call.stack_call = 0;
            if (agent_)
                agent_->disconnect(tunnel_call_id, reason_local_failure, 0,
                                   "Unable to make a call");
        }
    });
    if (!ran) {
        MK_LOG(log_, logging::error)
            << "Timed-out trying to acquire mutex (possibly system has deadlocked) in make_call";
        // Separates a busy stack thread, where the job did not start in time, from a manager that
        // has stopped running meanwhile.
        return state_ == state_running ? 70009 : -1; // ETIMEDOUT
    }
    if (status != 0)
        MK_LOG(log_, logging::error) << "Error making call [status=" << status << "]";
    return status;
}

// The INVITE of a call whose slot is filled in; 0 or a status. On failure the
// agent hears of the end and the slot is left for the caller to free.
int sip_manager::place_invite(int slot, const std::string &target)
{
    sip_call &call = calls_[static_cast<std::size_t>(slot)];
    const auto &account = accounts_[static_cast<std::size_t>(call.account_id)];
    // The failed flag and the state are set before update_call_state copies them into the table.
    // As the Call-ID is assigned further down, a call that fails before that gets a row with an
    // empty uid.
    const auto failed = [&](const char *why, int status) {
        MK_LOG(log_, logging::error) << why << " [status=" << status << "]";
        call.failed = true;
        call.state = state_disconnected;
        update_call_state(slot);
        if (agent_)
            agent_->disconnect(call.tunnel_call_id, reason_local_failure, 0, nullptr);
        return status;
    };
    if (!agent_) {
        MK_LOG(log_, logging::error) << "Error NAT agent is not initialised yet [status=-1]";
        call.failed = true;
        return -1;
    }
    // The buffer starts as zeros, so an agent that writes nothing leaves an empty text, which is
    // taken as failure. The last byte is forced to zero afterwards so that the text always ends
    // inside the buffer.
    char offer[nat_traversal_agent::buffer_size] = {};
    agent_->create_offer(call.tunnel_call_id, offer);
    offer[sizeof offer - 1] = '\0';
    if (offer[0] == '\0')
        return failed("Error NAT agent failed to create offer", 503);
    // Tested before it is sent, so that an offer the parser cannot read ends the call here and not
    // at the device.
    if (!zel::sip::check_sdp(offer).parsed)
        return failed("Error initializing media channel", zel::sip::status::invalid_argument);
    std::string refused;
    // The offer travels with our tunnel address, the device's address and our device id. Answers
    // leave the device's address empty.
    const auto body = zel::sip::write_envelope(
        offer,
        zel::sip::envelope_fields{account->config().own_ipv6, call.device_ipv6,
                                  account->config().device_id},
        false, &refused);
    if (!body) {
        MK_LOG(log_, logging::error) << "Unable to create initial INVITE request: " << refused;
        return failed("Unable to create initial INVITE request",
                      zel::sip::status::invalid_argument);
    }
    zel::sip::call_request request;
    if (const int status = account->create_uac_contact(target, request.contact); status != 0)
        return failed("Unable to generate Contact header", status);
    request.call_id = new_call_id();
    request.target = target;
    request.from = account->config().id;
    // The routes are joined into one header value: a and b give "a, b", and a single route stays
    // as it is.
    for (const auto &route : account->route_set())
        request.route += (request.route.empty() ? "" : ", ") + route;
    request.content_type = zel::sip::envelope_content_type;
    request.body = *body;
    if (!account->config().credentials.empty()) {
        request.user = account->config().credentials.front().user;
        request.password = account->config().credentials.front().password;
    }
    // The callback recognizes the call by this value together with a positive stack id, so events
    // for a slot that is only reserved or already freed match nothing.
    call.call_id = request.call_id;
    call.stack_call = stack_.place_call(request, [this](const call_event &event) {
        // The event names no call: find it by the Call-ID we gave.
        for (int slot = 0; slot < max_calls; ++slot)
            if (calls_[static_cast<std::size_t>(slot)].stack_call > 0 &&
                calls_[static_cast<std::size_t>(slot)].call_id == event.call_id)
                on_call_event(calls_[static_cast<std::size_t>(slot)].stack_call, event);
    });
    call.state = state_calling;
    // This adds the row for the call; later events find it by its Call-ID.
    update_call_state(slot);
    return 0;
}

// Only asks the stack to end the call. The slot stays taken until the ended event passes through
// on_call_event, which informs the agent and frees it. The result is also -1 when the job could
// not start within the limit.
std::int32_t sip_manager::hangup_call(std::int32_t tunnel_call_id, const std::string &reason)
{
    std::int32_t result = -1;
    on_stack_within([&] {
        const int slot = slot_of_tunnel_call(tunnel_call_id);
        if (slot < 0)
            return;
        const sip_call &call = calls_[static_cast<std::size_t>(slot)];
        MK_LOG(log_, logging::debug)
            << "Call " << slot << " hanging up: code=0.. (" << reason << ")";
        stack_.hang_up(call.stack_call);
        result = 0;
    });
    return result;
}

std::int32_t sip_manager::set_call_connected(std::int32_t tunnel_call_id)
{
    on_stack_within([&] {
        const int slot = slot_of_tunnel_call(tunnel_call_id);
        if (slot < 0)
            return;
        // This flag decides how the end is reported: with it the agent gets reason_ended, without
        // it reason_sip_error. It also lets the table count the connected time.
        calls_[static_cast<std::size_t>(slot)].connected = true;
        update_call_state(slot);
    });
    return 0;
}

void sip_manager::get_call_states(std::vector<call_state> &out)
{
    // The table has a lock of its own, so a reader gets its copy without waiting for the stack
    // thread.
    std::lock_guard<std::mutex> hold(call_state_lock_);
    out = call_states_;
}

// Returns how many calls were asked to end, not how many have ended; the slots are freed by their
// ended events.
int sip_manager::abort_calls(int account_id)
{
    int count = 0;
    for (int slot = 0; slot < max_calls; ++slot) {
        const sip_call &call = calls_[static_cast<std::size_t>(slot)];
        if (call.stack_call > 0 && call.account_id == account_id) {
            stack_.hang_up(call.stack_call);
            ++count;
        }
    }
    return count;
}

void sip_manager::on_call_event(int stack_call, const call_event &event)
{
    // A freed slot holds 0, so an event that arrives after the end finds no slot and is dropped.
    const int slot = slot_of_stack_call(stack_call);
    if (slot < 0)
        return;
    sip_call &call = calls_[static_cast<std::size_t>(slot)];
    switch (event.what) {
    case call_event::answered: {
        call.last_status = event.answer.status;
        call.last_text = event.answer.phrase;
        // A refusal is only noted here. The table, the agent and the slot are left to the ended
        // event, so the agent hears of the refusal once.
        if (event.answer.status >= 300) {
            call.state = state_disconnected;
            return;
        }
        call.state = state_connecting;
        update_call_state(slot);
        const auto body = zel::sip::read_body(event.content_type, event.body);
        const std::string answer = body.sdp.value_or(std::string());
        // A missing body and an unreadable one are treated alike. The call was accepted by then,
        // so it has to be hung up and not merely forgotten.
        if (answer.empty() || !zel::sip::check_sdp(answer).parsed) {
            MK_LOG(log_, logging::error) << "SDP negotiation has failed";
            if (agent_)
                agent_->disconnect(call.tunnel_call_id, reason_local_failure, 0,
                                   "SDP negotiation has failed");
            call.connected = false;
            stack_.hang_up(stack_call);
            return;
        }
        if (!agent_) {
            MK_LOG(log_, logging::error) << "Error NAT agent is not initialised yet";
            return;
        }
        agent_->receive_answer(call.tunnel_call_id, answer.c_str());
        return;
    }
    case call_event::confirmed:
        call.state = state_confirmed;
        call.connect_time = std::chrono::steady_clock::now();
        update_call_state(slot);
        return;
    case call_event::ended:
        break;
    }
    call.state = state_disconnected;
    // The higher status wins, so an end without a status of its own keeps what the answer said:
    // 200 followed by 0 stays 200, while 200 followed by 408 becomes 408.
    if (event.answer.status > call.last_status) {
        call.last_status = event.answer.status;
        call.last_text = event.answer.phrase;
    }
    if (call.last_status == 603 || call.last_status == 606) {
        // The pin is copied because the slot may belong to another call by the time the executor
        // runs this.
        const std::string pin = call.device_pin;
        boost::asio::post(executor_.io_service(), [this, pin] { signal_ipv6_declined(pin); });
    }
    // Runs while the slot still holds its Call-ID, account and status, which the table row and a
    // possible sign-out are taken from.
    update_call_state(slot);
    if (agent_) {
        if (call.connected)
            agent_->disconnect(call.tunnel_call_id, reason_ended, 0, "Call disconnected");
        else
            agent_->disconnect(call.tunnel_call_id, reason_sip_error, call.last_status,
                               "Sip Error");
    }
    // Freed last. An agent that starts a call from within disconnect would run on this thread at
    // once and could otherwise be given this very slot while it is still in use.
    call.stack_call = 0;
}

// Copies the slot into its row of the table, adding the row on first sight. The slot itself is
// read without a lock, as this runs on the stack thread; call_state_lock_ guards the table against
// get_call_states.
void sip_manager::update_call_state(int slot)
{
    const sip_call &call = calls_[static_cast<std::size_t>(slot)];
    MK_LOG(log_, logging::info) << "Call " << slot << " state=" << invite_state_text(call.state);
    principal_pointer logout;
    {
        std::lock_guard<std::mutex> hold(call_state_lock_);
        auto found =
            std::find_if(call_states_.begin(), call_states_.end(), [&](const call_state &entry) {
                // Rows of finished calls are left out, so they keep their final values. A failed
                // attempt with an empty Call-ID therefore gets a new row each time.
                return boost::algorithm::iequals(entry.uid, call.call_id) &&
                       entry.state != state_disconnected;
            });
        if (found == call_states_.end()) {
            MK_LOG(log_, logging::info) << "Adding new call id:" << slot << " uid:" << call.call_id
                                        << " state=" << invite_state_text(call.state);
            call_state entry;
            entry.uid = call.call_id;
            entry.device_pin = call.device_pin;
            entry.address = call.device_ipv6;
            const std::time_t now = std::time(nullptr);
            // The start is kept in UTC.
            gmtime_r(&now, &entry.start_time);
            entry.call_index = slot;
            call_states_.insert(call_states_.begin(), entry);
            found = call_states_.begin();
            if (call_states_.size() > 100) {
                // The newest row is in front, so the search from the back meets the oldest
                // finished call first. With 101 rows that one goes; if none has finished, the last
                // row goes. The new row is safe from this, since its state is not yet filled in
                // and it stands in front.
                auto oldest = std::find_if(
                    call_states_.rbegin(), call_states_.rend(),
                    [](const call_state &old) { return old.state == state_disconnected; });
                // A reverse iterator's base lies one element behind the one it refers to, so it is
                // advanced once before the conversion to hit the same row.
                call_states_.erase(oldest != call_states_.rend() ? std::next(oldest).base()
                                                                 : std::prev(call_states_.end()));
                found = call_states_.begin();
            }
        }
        found->state = call.state;
        found->state_text = invite_state_text(call.state);
        found->ice_successful = call.connected;
        // Whole seconds since the confirmation, worked out at this update and not refreshed in
        // between. In other states it is 0, so the row of an ended call shows 0 as well.
        found->time_connected = call.connected && call.state == state_confirmed
                                    ? static_cast<std::uint32_t>(
                                          std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::steady_clock::now() - call.connect_time)
                                              .count())
                                    : 0;
        found->invite_failed = call.failed;
        if (call.last_status != 0) {
            // The text comes from our own table and not from the phrase the other side sent.
            found->last_sip_error_code = call.last_status;
            found->last_sip_error_text = standard_reason(call.last_status);
        }
        // An incoming call that we refuse with 403 does not get here with that status, because
        // refuse_incoming leaves last_status alone. Only the other side's refusal can sign a
        // principal out.
        if (call.last_status == 403 && call.account_id >= 0)
            logout = account_principals_[static_cast<std::size_t>(call.account_id)];
    }
    // The principal whose account made the request signs out, away from the
    // stack thread and outside the lock: its sign-out comes back into the accounts.
    if (logout && call.state == state_disconnected)
        boost::asio::post(executor_.io_service(), [this, logout] {
            MK_LOG(log_, logging::info)
                << "A call was refused with 403: signing out " << logout->log_id();
            logout->system_logout(2);
        });
}

int sip_manager::account_for_incoming(const std::string &to) const
{
    std::string user, host;
    user_and_host(to, user, host);
    // The best match wins across all accounts before a weaker one is tried: user and host
    // together, then host alone, then user alone. If the host fits account 0 and only the user
    // fits account 1, account 0 takes the call. Within a pass the lowest slot wins.
    for (int pass = 0; pass < 3; ++pass)
        for (const auto &account : accounts_) {
            if (!account || !account->is_valid())
                continue;
            const bool same_user = boost::algorithm::iequals(account->user_part(), user);
            const bool same_host = boost::algorithm::iequals(account->server_domain(), host);
            if ((pass == 0 && same_user && same_host) || (pass == 1 && same_host) ||
                (pass == 2 && same_user))
                return account->index();
        }
    // The default id may point to a slot that has been emptied since, hence the second test.
    const int fallback = default_account_;
    return fallback >= 0 && accounts_[static_cast<std::size_t>(fallback)] ? fallback : -1;
}

// Frees the reserved slot and builds a reply without a body. A slot of -1 means none was reserved
// yet. The other fields stay until take_call_slot clears them.
call_reply sip_manager::refuse_incoming(int slot, int status, const std::string &phrase)
{
    if (slot >= 0)
        calls_[static_cast<std::size_t>(slot)].stack_call = 0;
    call_reply reply;
    reply.answer = zel::sip::sip_answer{status, phrase};
    return reply;
}

// Reserves a slot and then checks the account, SDP, sender and addresses before the agent sees the
// offer. From the reservation on, each refusal has to go through refuse_incoming with the slot, or
// the slot would stay taken. Refused calls get no row in the table.
call_reply sip_manager::on_incoming_call(int stack_call, const incoming_call &invite)
{
    if (state_ != state_running)
        return refuse_incoming(-1, 480, "Temporarily Unavailable");
    MK_LOG(log_, logging::debug) << "Incoming INVITE " << invite.request_uri;
    const int slot = take_call_slot();
    if (slot < 0) {
        MK_LOG(log_, logging::warning) << "Unable to accept incoming call (too many calls)";
        return refuse_incoming(-1, 486, "Busy Here");
    }
    const int account_id = account_for_incoming(invite.to);
    if (account_id < 0) {
        MK_LOG(log_, logging::debug)
            << "Returning 404: No registered local account found to take this call";
        return refuse_incoming(slot, 404, "No registered local account found to take this call");
    }
    const auto &account = accounts_[static_cast<std::size_t>(account_id)];

    // The offer in our envelope, with who sends it and to which address.
    const auto body = zel::sip::read_body(invite.content_type, invite.body);
    // This has to stay ahead of the media check further down, which dereferences body.sdp. An
    // INVITE without a body skips it and is turned away next for its missing fields.
    if (!invite.body.empty()) {
        const auto sdp = body.sdp ? zel::sip::check_sdp(*body.sdp) : zel::sip::sdp_check{};
        if (!sdp.parsed) {
            MK_LOG(log_, logging::warning)
                << "Bad SDP in incoming INVITE: " << (body.sdp ? sdp.error : "no SDP");
            return refuse_incoming(slot, 400, "Bad SDP");
        }
    }
    if (body.fields.devid.empty() || body.fields.myipv6.empty() || body.fields.youripv6.empty()) {
        MK_LOG(log_, logging::warning) << "Rejecting call due to invalid ZEL extension data: \""
                                       << invite.body.substr(0, 4095) << "\"";
        return refuse_incoming(slot, 400, "INVITE is incorrect");
    }
    // The caller must be a device paired through this account's principal,
    // calling from the address its certificate derives.
    const principal_pointer &principal = account_principals_[static_cast<std::size_t>(account_id)];
    // Refuses when in doubt: without a principal, or before set_sender_check has installed a
    // check, the call ends with 403.
    if (!principal || !sender_check_ ||
        !sender_check_(principal->ecoid_hash(), body.fields.devid, body.fields.myipv6)) {
        MK_LOG(log_, logging::warning)
            << "Rejecting call with 403: device " << body.fields.devid
            << " is not a paired device of the account or does not own " << body.fields.myipv6;
        return refuse_incoming(slot, 403, "Forbidden");
    }
    const std::string own_ipv6 = account->config().own_ipv6;
    // The caller must have meant our present tunnel address. One that still uses an earlier
    // address gets 606.
    if (!boost::algorithm::iequals(body.fields.youripv6, own_ipv6)) {
        MK_LOG(log_, logging::warning)
            << "Rejecting call with 606 due to workstation IPv6 mismatching. Local IPv6: \""
            << own_ipv6 << "\", recieved IPv6: \"" << body.fields.youripv6 << "\"";
        return refuse_incoming(slot, 606, "youripv6 in the INVITE is incorrect");
    }
    if (!zel::sip::check_sdp(*body.sdp).has_media)
        return refuse_incoming(slot, 400, "Missing media in SDP");
    // One call per device: the device's second INVITE never reaches the agent,
    // unless it replaces the call the device has.
    const int busy_slot = slot_of_device(body.fields.devid);
    // If the device already has stack call 7, an INVITE that replaces 7 goes on, while one that
    // replaces nothing or another call gets 486.
    if (busy_slot >= 0 &&
        (invite.replaces == 0 ||
         calls_[static_cast<std::size_t>(busy_slot)].stack_call != invite.replaces)) {
        MK_LOG(log_, logging::warning)
            << "Refusing a second call of device " << body.fields.devid << " with 486";
        return refuse_incoming(slot, 486, "Busy Here");
    }

    sip_call &call = calls_[static_cast<std::size_t>(slot)];
    // The slot is filled in but still reserved, so lookups do not find the call until the agent
    // has answered.
    call.incoming = true;
    call.account_id = account_id;
    call.device_pin = body.fields.devid;
    call.device_ipv6 = body.fields.myipv6;
    call.call_id = invite.call_id;
    call.state = state_incoming;
    if (!agent_) {
        MK_LOG(log_, logging::error) << "Error NAT agent is not initialised yet";
        return refuse_incoming(slot, 406, "Not Acceptable");
    }
    char answer[nat_traversal_agent::buffer_size] = {};
    // A local copy goes in with the slot's former id and comes back with what the agent chose. It
    // is stored only once there is an answer, so a refused offer leaves the old id in place.
    std::int32_t tunnel_call_id = call.tunnel_call_id;
    agent_->receive_offer(call.device_pin.c_str(), call.device_ipv6.c_str(), body.sdp->c_str(),
                          &tunnel_call_id, answer);
    answer[sizeof answer - 1] = '\0';
    if (answer[0] == '\0') {
        MK_LOG(log_, logging::error) << "Error NAT agent failed to receive offer";
        return refuse_incoming(slot, 406, "Not Acceptable");
    }
    call.tunnel_call_id = tunnel_call_id;
    std::string refused;
    // An answer that does not parse gives no envelope and is handled like one that could not be
    // wrapped.
    const auto envelope =
        zel::sip::check_sdp(answer).parsed
            ? zel::sip::write_envelope(
                  answer,
                  zel::sip::envelope_fields{own_ipv6, std::string(), account->config().device_id},
                  true, &refused)
            : std::nullopt;
    if (!envelope) {
        MK_LOG(log_, logging::error) << "Error setting local SDP " << refused;
        // The agent has answered and holds a call by now, so it must be told to drop it; the
        // earlier refusals came before that point.
        agent_->disconnect(call.tunnel_call_id, reason_local_failure, 0,
                           "Unable to send answer to incoming INVITE");
        return refuse_incoming(slot, 406, "Not Acceptable");
    }
    if (invite.replaces != 0)
        MK_LOG(log_, logging::debug) << "Answering replacement call " << slot << " with 200/OK";
    else
        MK_LOG(log_, logging::info) << "Incoming call from " << invite.from << "!!";
    // From here on the slot is a live call that the lookups can find.
    call.stack_call = stack_call;
    // Set as if answered, so that an end without a higher status shows 200 in the table.
    call.last_status = 200;
    call.last_text = "OK";
    call.state = state_connecting;
    update_call_state(slot);
    call_reply reply;
    reply.answer = zel::sip::sip_answer{200, "OK"};
    reply.content_type = zel::sip::envelope_content_type;
    reply.body = *envelope;
    return reply;
}

// A new offer inside a call (a re-INVITE or UPDATE): the agent answers it as
// it answered the first, the hold of the offer carried into the answer.
call_reply sip_manager::on_call_offer(const zel::sip::call_offer &offer)
{
    call_reply reply;
    // Found by Call-ID, as the offer carries no stack id that this code uses.
    int slot = -1;
    for (int i = 0; i < max_calls; ++i)
        if (calls_[static_cast<std::size_t>(i)].stack_call > 0 &&
            calls_[static_cast<std::size_t>(i)].call_id == offer.call_id)
            slot = i;
    if (slot < 0) {
        reply.answer = zel::sip::sip_answer{481, "Call/Transaction Does Not Exist"};
        return reply;
    }
    sip_call &call = calls_[static_cast<std::size_t>(slot)];
    MK_LOG(log_, logging::debug) << "Call " << slot << ": received updated media offer";
    const auto body = zel::sip::read_body(offer.content_type, offer.body);
    // The refusal concerns only the new offer; the call goes on with what was agreed before.
    if (!body.sdp || !zel::sip::check_sdp(*body.sdp).parsed) {
        MK_LOG(log_, logging::warning) << "Bad SDP in the offer of call " << slot;
        reply.answer = zel::sip::sip_answer{488, "Not Acceptable Here"};
        return reply;
    }
    MK_LOG(log_, logging::trace) << "Offer: " << body.sdp->substr(0, 1024);
    if (!agent_) {
        MK_LOG(log_, logging::error) << "Error NAT agent is not initialised yet";
        reply.answer = zel::sip::sip_answer{488, "Not Acceptable Here"};
        return reply;
    }
    char answer[nat_traversal_agent::buffer_size] = {};
    // The agent gets a copy to write to. It is not stored back, so the call keeps the tunnel id it
    // has.
    std::int32_t tunnel_call_id = call.tunnel_call_id;
    agent_->receive_offer(call.device_pin.c_str(), call.device_ipv6.c_str(), body.sdp->c_str(),
                          &tunnel_call_id, answer);
    answer[sizeof answer - 1] = '\0';
    // Unlike an unreadable offer, a failing agent ends the whole call, as the tunnel can no longer
    // follow it.
    if (answer[0] == '\0') {
        MK_LOG(log_, logging::error) << "Error NAT agent failed to receive offer";
        MK_LOG(log_, logging::debug) << "Call " << slot << " hanging up: code=503..";
        // The BYE follows the refusal.
        stack_.hang_up(call.stack_call);
        reply.answer = zel::sip::sip_answer{503, "Service Unavailable"};
        return reply;
    }
    // The account may have been removed while the call went on. The slot is then empty and the
    // offer is refused with 488.
    const auto &account = accounts_[static_cast<std::size_t>(call.account_id)];
    const std::string held = zel::sip::answer_holding_as_offered(*body.sdp, answer);
    std::string refused;
    const auto envelope =
        account && zel::sip::check_sdp(held).parsed
            ? zel::sip::write_envelope(held,
                                       zel::sip::envelope_fields{account->config().own_ipv6,
                                                                 std::string(),
                                                                 account->config().device_id},
                                       true, &refused)
            : std::nullopt;
    if (!envelope) {
        MK_LOG(log_, logging::error) << "Unable to set answer " << refused;
        reply.answer = zel::sip::sip_answer{488, "Not Acceptable Here"};
        return reply;
    }
    // Slot and table stay as they are, because a renewed offer does not change the state of the
    // call.
    reply.answer = zel::sip::sip_answer{200, "OK"};
    reply.content_type = zel::sip::envelope_content_type;
    reply.body = *envelope;
    return reply;
}
