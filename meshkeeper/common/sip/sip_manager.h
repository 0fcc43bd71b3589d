// Meshkeeper's SIP manager: owns the SIP stack with its one TLS transport
// towards the SIP service and keeps one SIP account per signed-in principal,
// registered once the workstation's tunnel address is known.
//
// Account changes run under registration_lock_ on the caller's thread up to
// the point where the stack is touched; the accounts themselves live on the
// stack's thread ("SIP_MANAGER"), where every account job runs. Tokens are
// asked for on the manager's executor, never on the stack thread.
#pragma once

#include "account/vexid_manager.h"
#include "account/vexid_principal.h"
#include "devedaz_utility/executor.h"
#include "logging/logging.h"
#include "sip/sip_account.h"
#include "sip/sip_stack.h"
#include "sip/stack_account_host.h"

#include <boost/signals2/signal.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class sip_manager_configuration;

class sip_manager
{
public:
    using principal_pointer = zel::vexidex::vexid_principal::pointer;

    enum manager_state
    {
        state_null = 0,
        state_created = 1,
        state_init = 2,
        state_starting = 3,
        state_running = 4,
        state_closing = 5,
    };

    // The account settings' SIP servers, realm and CA bundle; the TLS listener
    // on the port the firewall configuration gives. Never throws: a failure is
    // logged and leaves the manager short of running.
    sip_manager(const std::string &workstation_id,
                std::shared_ptr<zel::vexidex::vexid_manager> account_manager);
    virtual ~sip_manager();
    sip_manager(const sip_manager &) = delete;
    sip_manager &operator=(const sip_manager &) = delete;

    manager_state state() const { return state_.load(); }

    // Whether the principal with this ecoid hash has an account that is registered.
    bool is_account_registered(const std::string &ecoid_hash);
    // Registers the account of an online principal that has none.
    void check_vexid_registration(const principal_pointer &principal);
    // The workstation's tunnel IPv6 address (none: withdrawn).
    void handle_workstation_info_update(const std::optional<std::string> &ipv6);
    void get_stun_turn_servers(std::string &stun, std::string &turn);

    // Emitted on the stack thread when an account reports a registration change
    // and is registered.
    boost::signals2::signal<void()> signal_registered;
    // Emitted with a device pin when a call to it is declined (calls come later).
    boost::signals2::signal<void(const std::string &)> signal_ipv6_declined;

    // The id of the account added last (-1: none) and the account of a principal.
    int default_account() const;
    int account_of(const std::string &ecoid_hash);

private:
    void set_uris(const std::string &proxy, const std::string &registrar, const std::string &realm);
    bool start_stack();
    void set_state(manager_state next);

    void handle_event_vexid_login_update(const principal_pointer &principal, bool logged_in);
    void handle_vexid_principal_state_update(const principal_pointer &principal);
    void follow_principal(const principal_pointer &principal);
    // Called with registration_lock_ held.
    void handle_account_registration(const principal_pointer &principal, bool online);
    int add_account(const principal_pointer &principal, const std::string &email,
                    const zel::sip::account_token &token);
    void remove_account(int account_id);
    zel::sip::sip_account::token_source token_source_for(const principal_pointer &principal);

    // Runs the job on the stack thread and waits for it; false when the stack
    // does not run. Called with registration_lock_ held, which the shutdown
    // takes before it stops the stack.
    bool on_stack(const std::function<void()> &job);

    logging::logger_type log_;
    std::mutex registration_lock_;
    std::shared_ptr<zel::vexidex::vexid_manager> account_manager_;
    std::shared_ptr<sip_manager_configuration> configuration_;
    std::map<std::string, int> principal_accounts_;
    std::string outbound_route_;
    std::string registrar_uri_;
    std::string realm_;
    std::vector<std::string> server_names_;
    const std::string workstation_id_;
    std::string workstation_ipv6_;
    std::mutex call_state_lock_;
    principal_pointer last_principal_;
    zel::devedaz_utility::executor executor_;
    std::vector<boost::signals2::scoped_connection> connections_;
    std::atomic<manager_state> state_{state_null};

    zel::sip::sip_stack stack_;
    std::unique_ptr<zel::sip::stack_account_host> host_;
    // Stack thread only.
    std::array<std::shared_ptr<zel::sip::sip_account>, 8> accounts_;
    std::atomic<int> default_account_{-1};
};
