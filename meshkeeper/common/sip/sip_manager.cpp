/*
 * Brings up the SIP stack and turns principals that come online into SIP accounts, each held in
 * one of eight slots. Login events, state changes and tunnel address updates take
 * registration_lock_ and meet in handle_account_registration, which fetches a token on the calling
 * thread and then has add_account or remove_account change the slots. The slots belong to the
 * stack thread, so that work goes through on_stack, which runs a job there and waits for it. The
 * map from ecoid hash to slot number, guarded by registration_lock_, records who has an account.
 * Nothing reaches the stack before the constructor sets state_running or after the destructor sets
 * state_closing.
 */
#include "sip/sip_manager.h"

#include "config_directory.h"
#include "configuration/sip_manager_configuration.h"
#include "devedaz_utility/devedaz_utility.h"
#include "remote_access/workstation_firewall_configuration.h"
#include "sip/sip_envelope.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <sstream>

using zel::sip::account_token;
using zel::sip::sip_account;
using zel::sip::sip_account_config;

namespace {

const char token_type[] = "VEXIDAuthN_1";
const char token_scope[] = "urn:vexid:v1:vvoip";

const char *state_name(int state)
{
    // The order has to follow the values of manager_state, since the state itself is the index; a
    // number outside 0 to 5 gives "?".
    static const char *const names[] = {"NULL",     "CREATED", "INIT",
                                        "STARTING", "RUNNING", "CLOSING"};
    return state >= 0 && state <= 5 ? names[state] : "?";
}

// The host of a "host:port" setting.
std::string host_of(const std::string &server)
{
    // The last colon is taken, so "host:5061" gives "host"; a setting without a port comes back
    // whole.
    const auto colon = server.rfind(':');
    return colon == std::string::npos ? server : server.substr(0, colon);
}

// The local address this host reaches the server from; 127.0.0.1 when the
// server cannot be resolved.
std::string local_address_towards(const std::string &server)
{
    std::string host = host_of(server);
    // Skips the host and its colon: "host:5071" gives "5071", while a bare "host" is no longer
    // than its host part and gets the default "5061".
    std::string port = server.size() > host.size() ? server.substr(host.size() + 1) : "5061";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    std::string local = "127.0.0.1";
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr)
        return local;
    // Connecting a UDP socket sends no packet. It only makes the kernel pick a route and a source
    // address, which getsockname then reads back.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    char text[INET_ADDRSTRLEN] = {};
    // Each step needs the one before it, and the first failure leaves local at 127.0.0.1.
    if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) != nullptr)
        local = text;
    // The socket call may have failed, so the descriptor is closed only when there is one; the
    // resolver's list is freed either way.
    if (fd >= 0)
        ::close(fd);
    ::freeaddrinfo(found);
    return local;
}

} // namespace

// Follows the principals first and starts the stack after that. Events that arrive meanwhile
// create no account, because the workstation address is still empty and
// handle_account_registration stops there. If the stack does not start, the state stays at
// state_init and on_stack refuses its jobs.
sip_manager::sip_manager(const std::string &workstation_id,
                         std::shared_ptr<zel::vexidex::account_manager> account_manager)
    : log_(logging::make_logger("sip_manager")), account_manager_(std::move(account_manager)),
      workstation_id_(workstation_id), executor_(1)
{
    configuration_ = create_sip_manager_configuration();
    set_uris(configuration_->get_sip_proxy_server(), configuration_->get_sip_registrar_server(),
             configuration_->get_sip_realm());

    // The login signal is connected before the present principals are listed. Those are only
    // followed here; their accounts are added once handle_workstation_info_update brings the first
    // address.
    if (account_manager_) {
        connections_.emplace_back(account_manager_->principal_login_changed.connect(
            [this](const principal_pointer &principal, bool logged_in) {
                handle_event_vexid_login_update(principal, logged_in);
            }));
        std::vector<principal_pointer> principals;
        account_manager_->get_principals(principals);
        for (const auto &principal : principals)
            follow_principal(principal);
    }

    set_state(state_created);
    set_state(state_init);
    if (!start_stack())
        return;
    set_state(state_starting);
    set_state(state_running);
}

sip_manager::~sip_manager()
{
    MK_LOG(log_, logging::info) << "Destroying sip_manager";
    // The order of the shutdown matters. Dropping the connections ends new events, and taking
    // registration_lock_ waits for a handler that is already inside. Once state_closing is set
    // under that lock, a later handler finds on_stack refusing and cannot wait for a job on a
    // stopped stack.
    connections_.clear();
    {
        std::lock_guard<std::mutex> hold(registration_lock_);
        set_state(state_closing);
    }
    // Stopped before the stack, because the token jobs on the executor post their results to the
    // stack.
    executor_.stop();
    // The stack's shutdown removes the bindings at the registrar.
    stack_.stop();
    // The slots belong to the stack thread, so this thread touches them only after the stack has
    // been stopped.
    for (auto &account : accounts_)
        account.reset();
    set_state(state_null);
}

void sip_manager::set_state(manager_state next)
{
    MK_LOG(log_, logging::debug) << "sip_manager state changed: " << state_name(state_.load())
                                 << " --> " << state_name(next);
    state_ = next;
}

void sip_manager::set_uris(const std::string &proxy, const std::string &registrar,
                           const std::string &realm)
{
    // The lr parameter marks the proxy as a loose router, so the request keeps its own target
    // while it travels through the route. A proxy "host:5061" becomes
    // "sip:host:5061;transport=tls;lr".
    outbound_route_ = "sip:" + proxy + ";transport=tls;lr";
    registrar_uri_ = "sip:" + registrar + ";transport=tls";
    realm_ = realm;
    // Host names without ports for the stack's settings: one entry when proxy and registrar share
    // a host, otherwise two with the proxy first.
    server_names_ = {host_of(proxy)};
    if (host_of(registrar) != host_of(proxy))
        server_names_.push_back(host_of(registrar));
}

// Returns false on the first step that cannot be completed, with the reason logged. The
// constructor then leaves the manager short of running.
bool sip_manager::start_stack()
{
    // The stack reads its authorities from "cafile.pem" in a folder of its own.
    const std::string folder = get_config_directory() + "/sip/";
    ::mkdir(folder.c_str(), 0700);
    const std::string cafile = folder + "cafile.pem";
    if (!zel::devedaz_utility::write_file_atomically(
            cafile, zel::devedaz_utility::read_file(configuration_->get_ca_file()), 0600,
            zel::devedaz_utility::file_sync::no_wait)) {
        MK_LOG(log_, logging::error) << "Error creating transport: cannot write " << cafile;
        return false;
    }

    zel::sip::sip_stack_settings settings;
    settings.certificate_folder = folder;
    settings.server_names = server_names_;
    // Bound to the address that faces the proxy rather than to all interfaces. The account host
    // gets the same address and the final port further down.
    settings.bind_host = local_address_towards(configuration_->get_sip_proxy_server());
    settings.accepted_types = {"application/sdp", zel::sip::envelope_content_type};
    // Both handlers are installed before the stack starts, so the first call to arrive already
    // finds them.
    stack_.set_call_handler(
        [this](int call, const zel::sip::incoming_call &invite) {
            return on_incoming_call(call, invite);
        },
        [this](int call, const zel::sip::call_event &event) { on_call_event(call, event); });
    stack_.set_offer_handler(
        [this](const zel::sip::call_offer &offer) { return on_call_offer(offer); });
    // The port is the first free one when asked; another process may take it
    // before the stack binds it, so a failed start asks again.
    const auto firewall = create_workstation_firewall_configuration("sip_manager", std::string());
    constexpr int start_attempts = 5;
    // Five attempts at most, each with a newly asked port. A port of 0 means there is none to be
    // had and ends the loop at once, without using up the remaining attempts.
    for (int attempt = 1;; ++attempt) {
        const auto port = firewall->get_port(0);
        settings.port = static_cast<std::uint16_t>(port);
        std::string error;
        if (port != 0 && stack_.start(settings, error))
            break;
        MK_LOG(log_, logging::error)
            << "Error creating transport: " << (port == 0 ? "no port" : error);
        if (port == 0 || attempt == start_attempts)
            return false;
    }
    // Created only after a successful start, when settings.port holds the port the stack really
    // bound. add_account depends on it, and its check for state_running keeps it from running
    // earlier.
    host_ =
        std::make_unique<zel::sip::stack_account_host>(stack_, settings.bind_host, settings.port);
    // The id is the slot number that add_account gave the account. The slot may have been emptied
    // since, so it is tested before use.
    host_->on_route_change = [this](int id, bool usable) {
        if (auto &account = accounts_[static_cast<std::size_t>(id)])
            account->handle_net_reachability_change(usable);
    };
    host_->on_abort_calls = [this](int id, const std::string &) { return abort_calls(id); };
    // The account is examined here on the stack thread, and only one that is registered raises the
    // signal; losing a registration raises nothing.
    host_->on_registration_state = [this](int id) {
        // Slots may ask the manager again: they run away from the stack thread.
        if (accounts_[static_cast<std::size_t>(id)] &&
            accounts_[static_cast<std::size_t>(id)]->is_registered())
            boost::asio::post(executor_.io_service(), [this] { signal_registered(); });
    };
    return true;
}

// A job must not take registration_lock_: callers such as is_account_registered hold it while they
// wait here, and the two threads would block each other.
bool sip_manager::on_stack(const std::function<void()> &job)
{
    if (state_ != state_running)
        return false;
    // Posting from the stack thread and then waiting would wait for itself, so the job runs in
    // place.
    if (stack_.on_stack_thread()) {
        job();
        return true;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // The posted function refers to job and done in this frame. The wait below has no time limit,
    // which keeps the frame alive until the job has run.
    stack_.post([&job, &done] {
        job();
        done.set_value();
    });
    finished.wait();
    return true;
}

int sip_manager::default_account() const
{
    // Remains at the id of the last added account even after remove_account has emptied that slot,
    // so make_call and account_for_incoming also test the slot.
    return default_account_;
}

int sip_manager::account_of(const std::string &ecoid_hash)
{
    std::lock_guard<std::mutex> hold(registration_lock_);
    const auto found = principal_accounts_.find(ecoid_hash);
    return found == principal_accounts_.end() ? -1 : found->second;
}

void sip_manager::get_stun_turn_servers(std::string &stun, std::string &turn)
{
    stun = configuration_->get_stun_server();
    turn = configuration_->get_turn_server();
}

void sip_manager::follow_principal(const principal_pointer &principal)
{
    // Kept as a scoped connection, so clearing connections_ in the destructor disconnects it.
    connections_.emplace_back(
        principal->connect_state_changed([this](const principal_pointer &changed) {
            handle_vexid_principal_state_update(changed);
        }));
}

void sip_manager::handle_event_vexid_login_update(const principal_pointer &principal,
                                                  bool logged_in)
{
    std::lock_guard<std::mutex> hold(registration_lock_);
    MK_LOG(log_, logging::info) << "handle_event_vexid_login_update. Login: " << logged_in;
    handle_account_registration(principal, logged_in);
}

void sip_manager::handle_vexid_principal_state_update(const principal_pointer &principal)
{
    MK_LOG(log_, logging::info) << "handle_vexid_principal_state_update: " << principal->log_id();
    std::lock_guard<std::mutex> hold(registration_lock_);
    // Read under the lock, so the decision and the account change belong together. States other
    // than online and offline leave the account as it is.
    const auto state = principal->state();
    if (state == zel::vexidex::principal_online)
        handle_account_registration(principal, true);
    else if (state == zel::vexidex::principal_offline)
        handle_account_registration(principal, false);
}

void sip_manager::check_vexid_registration(const principal_pointer &principal)
{
    MK_LOG(log_, logging::trace) << "check_vexid_registration: " << principal->log_id();
    std::lock_guard<std::mutex> hold(registration_lock_);
    // Repeated calls for a principal that is offline or already has an account end here, before an
    // attempt is logged.
    if (principal->state() != zel::vexidex::principal_online ||
        principal_accounts_.count(principal->ecoid_hash()) != 0)
        return;
    MK_LOG(log_, logging::info) << "check_vexid_registration -- attempting to register account. "
                                << principal->log_id();
    handle_account_registration(principal, true);
}

bool sip_manager::is_account_registered(const std::string &ecoid_hash)
{
    std::lock_guard<std::mutex> hold(registration_lock_);
    const auto found = principal_accounts_.find(ecoid_hash);
    if (found == principal_accounts_.end())
        return false;
    bool registered = false;
    const auto id = static_cast<std::size_t>(found->second);
    // The slot is looked at on the stack thread. If the stack does not run, the job is skipped and
    // the answer stays false.
    on_stack([&] { registered = accounts_[id] && accounts_[id]->is_registered(); });
    return registered;
}

// Adds or removes the account so that principal_accounts_ matches the online flag. An entry is
// written only after add_account has returned an id, so a missing address, a missing token or a
// full table leaves no trace and the next event can try again.
void sip_manager::handle_account_registration(const principal_pointer &principal, bool online)
{
    MK_LOG(log_, logging::info) << "handle_account_registration. Nickname: " << principal->log_id()
                                << ", online: " << online;
    const std::string hash = principal->ecoid_hash();
    if (online) {
        if (principal_accounts_.count(hash) != 0) {
            MK_LOG(log_, logging::debug)
                << "SIP account is already created for VEXID with nickname: "
                << principal->log_id();
            return;
        }
        // The workstation id goes into the contact's pin parameter and the address into the
        // account, so both are needed. When the address arrives, handle_workstation_info_update
        // comes back here for each principal.
        if (workstation_id_.empty() || workstation_ipv6_.empty()) {
            MK_LOG(log_, logging::debug)
                << "Can't register account yet - missing workstation information";
            return;
        }
        account_token token;
        std::time_t expiry = 0;
        // Fetched on the calling thread before any stack job starts, so a slow answer holds up
        // this caller but not the calls on the stack.
        token.ok =
            principal->get_token(token_type, token_scope, token.token, token.secret, &expiry) == 0;
        token.expiry = expiry;
        if (!token.ok) {
            MK_LOG(log_, logging::error) << "Failed to register account - missing VVOIP token";
            return;
        }
        const std::string email = principal->email();
        const int id = add_account(principal, email, token);
        if (id < 0)
            return;
        {
            // Taken while registration_lock_ is held, which sets the order: registration_lock_
            // first, then call_state_lock_. Taking them the other way round elsewhere could
            // deadlock.
            std::lock_guard<std::mutex> hold(call_state_lock_);
            last_principal_ = principal;
        }
        principal_accounts_[hash] = id;
        MK_LOG(log_, logging::debug)
            << "Added SIP account for VEXID with nickname: " << principal->log_id()
            << " email: " << email << " deviceID: " << workstation_id_
            << " myIPv6: " << workstation_ipv6_;
        return;
    }
    const auto found = principal_accounts_.find(hash);
    if (found == principal_accounts_.end())
        return;
    const int id = found->second;
    // The entry goes first, and id keeps the slot number for remove_account. A second offline
    // event then finds nothing and returns.
    principal_accounts_.erase(found);
    MK_LOG(log_, logging::debug) << "Removed SIP account for VEXID with nickname: "
                                 << principal->log_id();
    remove_account(id);
}

zel::sip::sip_account::token_source
sip_manager::token_source_for(const principal_pointer &principal)
{
    // Makes two hops: the token is asked for on the executor, and the result goes back to the
    // stack thread, where the account lives. The callback is posted on failure too, with ok set to
    // false. The principal is captured by value, since the account may ask again long after this
    // call.
    return [this, principal](std::function<void(const account_token &)> done) {
        boost::asio::post(executor_.io_service(), [this, principal, done] {
            account_token token;
            std::time_t expiry = 0;
            token.ok = principal->get_token(token_type, token_scope, token.token, token.secret,
                                            &expiry) == 0;
            token.expiry = expiry;
            stack_.post([done, token] { done(token); });
        });
    };
}

int sip_manager::add_account(const principal_pointer &principal, const std::string &email,
                             const account_token &token)
{
    if (state_ != state_running) {
        MK_LOG(log_, logging::error) << "SIP Manager is not ready [status=-1]";
        return -1;
    }
    const auto at = email.find('@');
    if (at == std::string::npos) {
        MK_LOG(log_, logging::error) << "Invalid email for sip registration [status=-1]";
        return -1;
    }
    sip_account_config config;
    // The email becomes the user part with its "@" written as "%2540", which decodes to "%40" once
    // and to "@" only when decoded twice. "ann@host" gives "sip:ann%2540host@" followed by the
    // realm, so the URI holds a single bare "@".
    config.id = "sip:" + email.substr(0, at) + "%2540" + email.substr(at + 1) + "@" + realm_;
    config.registrar_uri = registrar_uri_;
    config.contact_uri_parameters = ";pin=" + workstation_id_;
    config.proxies = {outbound_route_};
    config.credentials = {
        zel::sip::sip_credential{realm_, "digest", email, token.secret, token.token}};
    config.credential_expiry = token.expiry;
    config.device_id = workstation_id_;
    config.own_ipv6 = workstation_ipv6_;

    int id = -1;
    int status = 0;
    auto tokens = token_source_for(principal);
    const bool ran = on_stack([&] {
        MK_LOG(log_, logging::debug) << "Adding account: id=" << config.id;
        std::size_t slot = 0;
        // Takes the lowest free slot: with 0 and 2 in use the account gets 1. Running past the end
        // means all eight are taken.
        while (slot < accounts_.size() && accounts_[slot])
            ++slot;
        if (slot == accounts_.size()) {
            status = zel::sip::status::too_many;
            return;
        }
        auto account =
            std::make_shared<sip_account>(*host_, static_cast<int>(slot), config, tokens);
        // The account enters the slot only after it has initialized. On failure the local pointer
        // is the manager's only one, and dropping it leaves the slot free.
        status = account->initialize();
        if (status != 0)
            return;
        accounts_[slot] = account;
        account_principals_[slot] = principal;
        id = static_cast<int>(slot);
        default_account_ = id;
        MK_LOG(log_, logging::debug) << "Account " << config.id << " added with id " << id;
        if (config.register_on_add)
            account->set_registration(true);
    });
    // Either the stack does not run, and status is still 0, or the job left id at -1 because of a
    // full table or a failed initialize.
    if (!ran || id < 0) {
        MK_LOG(log_, logging::error) << "Error adding account [status=" << status << "]";
        return -1;
    }
    return id;
}

void sip_manager::remove_account(int account_id)
{
    on_stack([&] {
        auto &slot = accounts_[static_cast<std::size_t>(account_id)];
        if (!slot)
            return;
        slot->set_registration(false);
        // The un-REGISTER finishes in the stack; the slot is free at once.
        slot.reset();
        // Cleared together with the account, so a call that outlives it and ends with 403 finds no
        // principal to sign out in update_call_state.
        account_principals_[static_cast<std::size_t>(account_id)].reset();
    });
}

void sip_manager::handle_workstation_info_update(const std::optional<std::string> &ipv6)
{
    MK_LOG(log_, logging::info) << "handle_workstation_info_update: " << ipv6.value_or("");
    std::lock_guard<std::mutex> hold(registration_lock_);
    const std::string old = workstation_ipv6_;
    workstation_ipv6_ = ipv6.value_or(std::string());
    // Compared without regard to case, as the hex digits of an IPv6 address may be written either
    // way. An unchanged address causes no work.
    if (boost::algorithm::iequals(old, workstation_ipv6_))
        return;
    // One address replacing another: the accounts stay and only learn the new address. The two
    // cases left for the loop below are a first address, which adds accounts, and a withdrawn one,
    // which removes them.
    if (ipv6 && !old.empty()) {
        const std::string address = workstation_ipv6_;
        on_stack([&] {
            for (auto &account : accounts_)
                if (account)
                    account->set_own_ipv6(address);
        });
        return;
    }
    if (!account_manager_)
        return;
    std::vector<principal_pointer> principals;
    account_manager_->get_principals(principals);
    // workstation_ipv6_ already holds the new value here, which handle_account_registration reads
    // when it adds. Principals whose token cannot be had are passed over there.
    for (const auto &principal : principals)
        handle_account_registration(principal, ipv6.has_value());
}
