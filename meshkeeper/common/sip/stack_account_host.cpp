/*
 * Passes the accounts' registration and timer requests to the SIP stack, and their notices on to
 * optional handlers. Route changes take a longer path: the monitor calls a per-account watch on
 * its own thread, which posts the result to the stack, where on_route_change runs. The host must
 * outlive the posted jobs, as they hold a plain pointer to it.
 */
#include "sip/stack_account_host.h"

#include "devedaz_utility/route_info.h"
#include "logging/logging.h"

#include <unistd.h>

namespace zel {
namespace sip {

// One account's route record, listened to by the route monitor.
struct stack_account_host::route_watch
{
    stack_account_host *owner = nullptr;
    int account_id = -1;
    devedaz_utility::route_info *record = nullptr;

    ~route_watch()
    {
        if (record == nullptr)
            return;
        // The listener goes before the record it is attached to, so the monitor is not left with a
        // freed one.
        devedaz_utility::route_monitor_remove_listener(record);
        devedaz_utility::route_info_free(record);
    }

    // On the monitor's thread: only posts.
    static bool on_change(devedaz_utility::route_info *changed, void *context)
    {
        auto *watch = static_cast<route_watch *>(context);
        const bool usable = devedaz_utility::is_route_usable(changed);
        stack_account_host *owner = watch->owner;
        const int id = watch->account_id;
        // The job copies the owner, id and state instead of the watch, which may be erased before
        // it runs. A change already posted can therefore still arrive after stop_route_watch().
        owner->stack_.post([owner, id, usable] {
            if (owner->on_route_change)
                owner->on_route_change(id, usable);
        });
        return true;
    }
};

stack_account_host::stack_account_host(sip_stack &stack, std::string host, std::uint16_t port)
    : stack_(stack), host_(std::move(host)), port_(port), random_(std::random_device{}())
{
}

// Defined here because the map's unique_ptr needs the complete route_watch to delete it.
stack_account_host::~stack_account_host() = default;

void stack_account_host::watch_route(int account_id, const std::string &host)
{
    // The old watch goes first, so an account has one at most; if the new one fails, it is left
    // with none.
    routes_.erase(account_id);
    auto watch = std::make_unique<route_watch>();
    watch->owner = this;
    watch->account_id = account_id;
    watch->record = devedaz_utility::get_route_info_for_host(host);
    // The monitor is given watch.get() as context. That address stays valid after the move into
    // the map, since moving a unique_ptr does not move the object.
    if (watch->record == nullptr || !devedaz_utility::route_monitor_add_listener(
                                        watch->record, &route_watch::on_change, watch.get())) {
        static logging::logger_type log = logging::make_logger("sip_account");
        MK_LOG(log, logging::error) << "Unable to acquire registration connection context";
        return;
    }
    routes_[account_id] = std::move(watch);
}

void stack_account_host::stop_route_watch(int account_id)
{
    routes_.erase(account_id);
}

int stack_account_host::register_binding(const registration_request &request,
                                         std::function<void(const registration_event &)> on_event)
{
    return stack_.register_binding(request, std::move(on_event));
}

void stack_account_host::refresh_binding(int binding)
{
    stack_.refresh_binding(binding);
}

void stack_account_host::unregister_binding(int binding)
{
    stack_.unregister_binding(binding);
}

void stack_account_host::drop_binding(int binding)
{
    stack_.drop_binding(binding);
}

void stack_account_host::update_binding_credentials(int binding, const std::string &user,
                                                    const std::string &password)
{
    stack_.update_binding_credentials(binding, user, password);
}

bool stack_account_host::local_address(const std::string &transport, std::string &host,
                                       std::uint16_t &port)
{
    // The stack has its TLS transport only.
    if (transport != "tls")
        return false;
    // Written only for "tls"; for another transport the caller's values stay untouched.
    host = host_;
    port = port_;
    return true;
}

std::string stack_account_host::host_name()
{
    char name[256] = {};
    // One byte is held back so that the zeroed array stays terminated even when a long name is cut
    // off.
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}

int stack_account_host::start_timer(std::chrono::milliseconds delay, std::function<void()> job)
{
    return stack_.start_timer(delay, std::move(job));
}

void stack_account_host::cancel_timer(int timer)
{
    stack_.cancel_timer(timer);
}

std::uint32_t stack_account_host::random()
{
    return static_cast<std::uint32_t>(random_());
}

int stack_account_host::abort_calls(int account_id, const std::string &reason)
{
    // Without a handler the caller gets 0.
    return on_abort_calls ? on_abort_calls(account_id, reason) : 0;
}

void stack_account_host::registration_started(int account_id, bool renew)
{
    if (on_registration_started)
        on_registration_started(account_id, renew);
}

void stack_account_host::registration_state_changed(int account_id)
{
    if (on_registration_state)
        on_registration_state(account_id);
}

} // namespace sip
} // namespace zel
