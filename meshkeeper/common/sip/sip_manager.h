// Meshkeeper's SIP manager: owns the SIP stack with its one TLS transport
// towards the SIP service and keeps one SIP account per signed-in principal,
// registered once the workstation's tunnel address is known.
//
// Account changes run under registration_lock_ on the caller's thread up to
// the point where the stack is touched; the accounts themselves live on the
// stack's thread ("SIP_MANAGER"), where every account job runs. Tokens are
// asked for on the manager's executor, never on the stack thread.
#pragma once

#include "account/account_manager.h"
#include "account/vexid_principal.h"
#include "devedaz_utility/executor.h"
#include "logging/logging.h"
#include "sip/sip_account.h"
#include "sip/sip_stack.h"
#include "sip/stack_account_host.h"
#include "tunnel_manager/nat_traversal_agent.h"

#include <boost/signals2/signal.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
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
                std::shared_ptr<zel::vexidex::account_manager> account_manager);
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

    // ---- calls ----
    static constexpr int max_calls = 4;

    // One entry of the table of calls the diagnostics show, newest first.
    struct call_state
    {
        std::string uid; // the SIP Call-ID
        std::string device_pin;
        std::string address;
        std::tm start_time{};
        bool ice_successful = false;
        bool invite_failed = false;
        std::uint32_t time_connected = 0;
        int call_index = 0;
        int state = 0; // 0 NULL ... 5 CONFIRMED, 6 DISCONNECTED
        std::string state_text;
        int last_sip_error_code = 0;
        std::string last_sip_error_text;
    };

    // Whether the device with this pin, calling from this address, may call the
    // account of the principal with this ecoid hash: a paired device of that
    // principal, not blacklisted, whose certificate derives the address.
    using sender_check = std::function<bool(const std::string &ecoid_hash, const std::string &pin,
                                            const std::string &ipv6)>;
    // Installs the agent (none: removes it) on the stack thread; waits for that
    // at most 2 s (a call may be inside the old agent), the change follows.
    void set_nat_traversal_agent(std::shared_ptr<nat_traversal_agent> agent);
    void set_sender_check(sender_check check);

    // Invites the device from the default account, the offer from the agent;
    // 0 when the INVITE went out, -1 when the manager does not run, else a
    // status (70013 while the account is not registered, 70011 while a call
    // with the device is on). Waits at most 2 s.
    std::int32_t make_call(const std::string &pin, const std::string &ipv6,
                           std::int32_t tunnel_call_id);
    // 0 when a call with that tunnel call id was hung up, -1 when there is none.
    std::int32_t hangup_call(std::int32_t tunnel_call_id, const std::string &reason);
    // Marks the call's tunnel established; 0 (also for an unknown id).
    std::int32_t set_call_connected(std::int32_t tunnel_call_id);
    void get_call_states(std::vector<call_state> &out);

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

    // One call slot; stack thread only.
    struct sip_call
    {
        int stack_call = 0; // the stack's id; 0: the slot is free
        bool incoming = false;
        int state = 0;
        int last_status = 0;
        std::string last_text;
        std::chrono::steady_clock::time_point connect_time;
        int account_id = -1;
        std::int32_t tunnel_call_id = 0; // kept when the slot is freed
        std::string device_pin;
        std::string device_ipv6;
        std::string call_id;
        bool connected = false;
        bool failed = false;
    };
    int take_call_slot();
    int slot_of_stack_call(int stack_call) const;
    int slot_of_tunnel_call(std::int32_t tunnel_call_id) const;
    int place_invite(int slot, const std::string &target);
    void fail_call(int slot);
    void on_call_event(int stack_call, const zel::sip::call_event &event);
    zel::sip::call_reply on_incoming_call(int stack_call, const zel::sip::incoming_call &call);
    zel::sip::call_reply on_call_offer(const zel::sip::call_offer &offer);
    // The slot of a call with that device that has not ended; -1 when none.
    int slot_of_device(const std::string &pin) const;
    zel::sip::call_reply refuse_incoming(int slot, int status, const std::string &phrase);
    int account_for_incoming(const std::string &to) const;
    void update_call_state(int slot);
    int abort_calls(int account_id);
    // Runs the job on the stack thread within the call lock's 2 s; false when it
    // did not start in time (it then never runs) or the stack does not run.
    bool on_stack_within(const std::function<void()> &job);

    // Runs the job on the stack thread and waits for it; false when the stack
    // does not run. Called with registration_lock_ held, which the shutdown
    // takes before it stops the stack.
    bool on_stack(const std::function<void()> &job);

    logging::logger_type log_;
    std::mutex registration_lock_;
    std::shared_ptr<zel::vexidex::account_manager> account_manager_;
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
    // Stack thread only.
    std::array<principal_pointer, 8> account_principals_;
    std::array<sip_call, 32> calls_;
    int next_call_slot_ = 0;
    std::shared_ptr<nat_traversal_agent> agent_;
    sender_check sender_check_;
    // Under call_state_lock_.
    std::vector<call_state> call_states_;
};
