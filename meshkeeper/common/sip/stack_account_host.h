// The SIP accounts' host in the running program: the stack's registration
// sessions and timers, its TLS listener as the local address, the host name
// and a random source seeded once.
#pragma once

#include "sip/sip_account.h"
#include "sip/sip_stack.h"

#include <functional>
#include <map>
#include <memory>
#include <random>

namespace zel {
namespace sip {

class stack_account_host : public account_host
{
public:
    // host and port: where the stack's TLS listener accepts connections.
    stack_account_host(sip_stack &stack, std::string host, std::uint16_t port);

    // Set before the first account registers.
    std::function<int(int account_id, const std::string &reason)> on_abort_calls;
    std::function<void(int account_id, bool renew)> on_registration_started;
    std::function<void(int account_id)> on_registration_state;
    // A route change of an account, on the stack thread.
    std::function<void(int account_id, bool usable)> on_route_change;

    ~stack_account_host() override;

    int register_binding(const registration_request &request,
                         std::function<void(const registration_event &)> on_event) override;
    void refresh_binding(int binding) override;
    void unregister_binding(int binding) override;
    void drop_binding(int binding) override;
    void update_binding_credentials(int binding, const std::string &user,
                                    const std::string &password) override;
    bool local_address(const std::string &transport, std::string &host,
                       std::uint16_t &port) override;
    std::string host_name() override;
    int start_timer(std::chrono::milliseconds delay, std::function<void()> job) override;
    void cancel_timer(int timer) override;
    std::uint32_t random() override;
    int abort_calls(int account_id, const std::string &reason) override;
    void registration_started(int account_id, bool renew) override;
    void registration_state_changed(int account_id) override;
    void watch_route(int account_id, const std::string &host) override;
    void stop_route_watch(int account_id) override;

private:
    sip_stack &stack_;
    std::string host_;
    std::uint16_t port_;
    std::mt19937 random_;
    struct route_watch;
    std::map<int, std::unique_ptr<route_watch>> routes_;
};

} // namespace sip
} // namespace zel
