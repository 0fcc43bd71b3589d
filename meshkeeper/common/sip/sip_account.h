// One SIP account of the SIP manager: its configuration, its identity, route set
// and Contact, and the registration that keeps it reachable (retries with a
// growing randomised delay, credential renewal before the token expires,
// re-registration after route changes and lost transports).
//
// An account lives on the SIP stack's thread: every member function, every
// timer and every answer runs there. What it needs from the stack and its
// surroundings comes through account_host, so that tests drive it with their
// own clock, timers and random source.
#pragma once

#include "sip/registration_policy.h"
#include "sip/sip_stack.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zel {
namespace sip {

// Status numbers of account and call operations (0 is success).
namespace status {
constexpr int invalid_argument = 70004;       // EINVAL
constexpr int too_many = 70010;               // ETOOMANY
constexpr int busy = 70011;                   // EBUSY
constexpr int invalid_operation = 70013;      // EINVALIDOP
constexpr int no_route_set = 171005;          // ENOROUTESET
constexpr int invalid_uri = 171039;           // EINVALIDURI
constexpr int invalid_scheme = 171040;        // EINVALIDSCHEME
constexpr int uri_too_long = 171041;          // EURITOOLONG
constexpr int invalid_request_uri = 171042;   // EINVALIDREQURI
constexpr int unsupported_transport = 171060; // EUNSUPTRANSPORT
} // namespace status

struct sip_credential
{
    std::string realm;
    std::string scheme = "digest";
    std::string user;
    std::string password; // the digest password: the second text of the token
    std::string token;
};

struct sip_account_config
{
    int priority = 0;
    std::string id;            // "sip:user@realm", or a name-address
    std::string registrar_uri; // empty: no registration
    std::string forced_contact;
    std::string contact_parameters;     // after the closing ">"
    std::string contact_uri_parameters; // inside the URI, e.g. ";pin=..."
    std::vector<std::string> proxies;   // at most 8 route URIs
    unsigned registration_expiry = 300;
    unsigned unregistration_wait_ms = 4000;
    long long credential_expiry = 0; // of the first credential's token; 0: none
    std::vector<sip_credential> credentials;
    bool use_outbound = true;
    std::string outbound_instance_id;     // empty: generated from the host name
    std::string outbound_registration_id; // empty: "1"
    unsigned retry_interval = 300;        // 0: no automatic re-registration
    unsigned retry_step = 15;
    unsigned first_retry = 0;
    bool drop_calls_on_registration_failure = false;
    // Bit 1: the stack's global outbound proxies (none in this program) in the
    // REGISTER route set; bit 2: the account's own proxies.
    unsigned registration_route_use = 3;
    bool register_on_add = true;
    // What the account's call bodies carry.
    std::string device_id;
    std::string own_ipv6;
};

// A fresh credential from the account's principal.
struct account_token
{
    bool ok = false;
    std::string token;
    std::string secret;
    long long expiry = 0;
};

// The stack and the surroundings of an account, all called on the stack thread.
class account_host
{
public:
    virtual ~account_host() = default;

    // Registration sessions of the stack (sip_stack's bindings).
    virtual int register_binding(const registration_request &request,
                                 std::function<void(const registration_event &)> on_event) = 0;
    virtual void refresh_binding(int binding) = 0;
    virtual void unregister_binding(int binding) = 0;
    virtual void drop_binding(int binding) = 0;
    virtual void update_binding_credentials(int binding, const std::string &user,
                                            const std::string &password) = 0;
    // The local address and port of the stack's transport of that kind ("tls",
    // "tcp", "udp"); false when there is none.
    virtual bool local_address(const std::string &transport, std::string &host,
                               std::uint16_t &port) = 0;
    virtual std::string host_name() = 0;

    // One-shot timers; cancelling an unknown or fired timer does nothing.
    virtual int start_timer(std::chrono::milliseconds delay, std::function<void()> job) = 0;
    virtual void cancel_timer(int timer) = 0;
    virtual std::uint32_t random() = 0;

    // Follows the route towards the host from now on (replacing an earlier
    // watch of the account); a change is handed to the account's
    // handle_net_reachability_change on the stack thread.
    virtual void watch_route(int account_id, const std::string &host) = 0;
    virtual void stop_route_watch(int account_id) = 0;

    // Hangs up the account's calls; the number hung up.
    virtual int abort_calls(int account_id, const std::string &reason) = 0;
    // A REGISTER or un-REGISTER went out; a registration result was handled.
    virtual void registration_started(int account_id, bool renew) = 0;
    virtual void registration_state_changed(int account_id) = 0;
};

// Formats a calendar time as "%Y-%m-%d %H:%M:%S" in local time.
std::string format_credential_expiry(long long time);

class sip_account : public std::enable_shared_from_this<sip_account>
{
public:
    // Asks the principal for a token away from the stack thread; done runs on
    // the stack thread.
    using token_source = std::function<void(std::function<void(const account_token &)> done)>;

    sip_account(account_host &host, int index, const sip_account_config &config,
                token_source tokens);
    ~sip_account();
    sip_account(const sip_account &) = delete;
    sip_account &operator=(const sip_account &) = delete;

    // Parses the id, the registrar and the proxies and builds the route set and
    // the outbound parameters; 0 or a status. The account is valid after 0.
    int initialize();

    // true: REGISTER (refreshed from then on); false: un-REGISTER. 0 when the
    // request went out or waits for a credential, else a status.
    int set_registration(bool renew);

    // The Contact of outgoing requests towards target (generated from the
    // first route when there is one); 0 or a status.
    int create_uac_contact(const std::string &target, std::string &contact) const;

    // The transport under the account's registration has gone.
    void on_transport_lost();
    // The route towards the registrar changed; usable tells whether it can be used.
    void handle_net_reachability_change(bool usable);

    // Another account's call body address changed.
    void set_own_ipv6(const std::string &address) { config_.own_ipv6 = address; }

    bool is_valid() const { return valid_; }
    bool is_registered() const { return registered_; }
    bool registration_wanted() const { return wanted_; }
    int index() const { return index_; }
    int priority() const { return config_.priority; }
    const sip_account_config &config() const { return config_; }
    const std::string &display_name() const { return display_name_; }
    const std::string &user_part() const { return user_part_; }
    const std::string &server_domain() const { return server_domain_; }
    int server_port() const { return server_port_; }
    const std::string &contact() const { return contact_; }
    const std::string &registration_contact() const { return registration_contact_; }
    const std::vector<std::string> &route_set() const { return route_set_; }
    enum outbound_state
    {
        outbound_unused = 0,
        outbound_wanted = 1,
        outbound_active = 2,
        outbound_unavailable = 3
    };
    int outbound_status() const { return outbound_status_; }
    int last_registration_code() const { return last_code_; }
    bool has_registration_client() const { return binding_ != 0; }
    long long credential_expiry() const { return config_.credential_expiry; }

private:
    int create_registration_client();
    int send_registration();
    void update_outbound_contact();
    void on_registration_result(int binding, const registration_event &event);
    void failure_clean_up();
    void check_credential(unsigned granted);
    void schedule_reregistration(unsigned delay);
    void on_reregistration_timer();
    void update_credentials(std::function<void(bool)> done);
    void schedule_credential_update(unsigned delay);
    void on_credential_timer();
    // Hangs up the account's calls with the reason (empty: none) and logs the cause.
    void abort_calls(const std::string &reason, const char *cause);
    template <typename member> std::function<void()> bound(member function);

    account_host &host_;
    const int index_;
    sip_account_config config_;
    token_source tokens_;
    bool valid_ = false;

    std::string display_name_;
    std::string user_part_;
    std::string server_domain_;
    int server_port_ = 0;
    std::string contact_;
    std::string registration_contact_;
    std::vector<std::string> route_set_;
    std::size_t fixed_routes_ = 0;
    // Where REGISTER goes first: the first route's host, else the registrar's.
    std::string next_hop_;
    int outbound_status_ = outbound_unused;
    std::string instance_parameter_;
    std::string registration_id_parameter_;

    int binding_ = 0;
    int last_code_ = 0;
    bool registered_ = false;
    bool wanted_ = false;
    // Counts set_registration calls, so that a credential answer meant for an
    // earlier one sends nothing.
    unsigned registration_round_ = 0;

    bool retry_active_ = false;
    int retry_timer_ = 0;
    unsigned retry_attempts_ = 0;

    bool credential_active_ = false;
    int credential_timer_ = 0;
    unsigned credential_attempts_ = 0;
    bool credential_pending_ = false;

    // Set by a successful registration: route changes are followed from then on.
    bool route_known_ = false;
    route_change_delay route_delay_;
};

} // namespace sip
} // namespace zel
