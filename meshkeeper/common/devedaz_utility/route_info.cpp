/*
 * Looks up the route to an IPv4 destination and keeps registered route records up to date from one
 * detached thread. The first listener starts that thread, which looks up every listener's
 * destination again after each wake-up or address change and calls back when the answer differs.
 * One mutex guards the monitor pointer and its listener list, and it is held during callbacks. The
 * thread owns the monitor and deletes it when notification fails.
 */
#include "devedaz_utility/route_info.h"

#include "logging/logging.h"

#include <boost/asio/ip/address.hpp>

#include <arpa/inet.h>
#include <list>
#include <mutex>
#include <netdb.h>
#include <thread>

namespace zel {
namespace devedaz_utility {

// Accepts dotted IPv4 text, not host names; the wildcard and broadcast addresses have no single
// route and give null. The caller releases the result with route_info_free.
route_info *get_route_info(const std::string &destination)
{
    in_addr address;
    if (inet_pton(AF_INET, destination.c_str(), &address) != 1)
        return nullptr;
    if (address.s_addr == htonl(INADDR_ANY) || address.s_addr == htonl(INADDR_BROADCAST))
        return nullptr;
    return platform_get_route_info(destination);
}

route_info *get_route_info_for_host(const std::string &host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result)
        return nullptr;
    char text[INET_ADDRSTRLEN] = {};
    // The hints ask for AF_INET alone, which makes this cast valid. The first address is used, and
    // it is copied to text before the list is freed.
    const auto *sin = reinterpret_cast<const sockaddr_in *>(result->ai_addr);
    const bool ok = inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr;
    freeaddrinfo(result);
    return ok ? get_route_info(text) : nullptr;
}

bool is_route_usable(const route_info *record)
{
    if (!record || record->local_address.empty() || record->gateway.empty())
        return false;
    boost::system::error_code e1, e2;
    const auto local = boost::asio::ip::make_address(record->local_address, e1);
    const auto gateway = boost::asio::ip::make_address(record->gateway, e2);
    return !e1 && !e2 && !local.is_unspecified() && !gateway.is_unspecified();
}

bool route_info_equal(const route_info *a, const route_info *b)
{
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    return a->destination == b->destination && a->gateway == b->gateway &&
           a->local_address == b->local_address;
}

void route_info_free(route_info *record)
{
    delete record;
}

namespace {

// record is borrowed from the caller, and its address is also the key for removal.
struct route_listener
{
    route_info *record;
    route_callback callback;
    void *context;
};

struct route_monitor
{
    std::unique_ptr<address_change_notifier> notifier;
    std::list<route_listener> listeners;
};

std::mutex monitor_mutex;
route_monitor *monitor = nullptr; // guarded by monitor_mutex

// The caller must hold monitor_mutex. A failed look-up keeps the listener and its record as they
// are.
void scan(route_monitor *m)
{
    for (auto it = m->listeners.begin(); it != m->listeners.end();) {
        route_info *current = get_route_info(it->record->destination);
        bool keep = true;
        if (current && !route_info_equal(current, it->record)) {
            // The record is updated before the callback, so the callback sees the new route and
            // the next scan compares against it: one change, one call.
            it->record->gateway = current->gateway;
            it->record->local_address = current->local_address;
            keep = it->callback(it->record, it->context);
        }
        route_info_free(current);
        it = keep ? std::next(it) : m->listeners.erase(it);
    }
}

void run_monitor(route_monitor *m)
{
    bool arm = true;
    while (true) {
        {
            std::lock_guard<std::mutex> lock(monitor_mutex);
            scan(m);
        }
        if (arm && !m->notifier->arm())
            break;
        // A plain wake-up leaves the earlier arming in force; a reported change uses it up, so the
        // next round arms again.
        arm = false;
        const auto result = m->notifier->wait();
        if (result == address_change_notifier::failed)
            break;
        arm = result == address_change_notifier::changed;
    }
    auto log = logging::make_logger("route_monitor");
    MK_LOG(log, 1) << "[route_monitor] address change notification failed; monitor ends";
    // Clearing the pointer and deleting under the lock keeps an add or remove from reaching a dead
    // monitor. A later add starts a new one.
    std::lock_guard<std::mutex> lock(monitor_mutex);
    if (monitor == m)
        monitor = nullptr;
    delete m;
}

} // namespace

bool route_monitor_add_listener(route_info *record, route_callback callback, void *context)
{
    std::lock_guard<std::mutex> lock(monitor_mutex);
    if (!monitor) {
        auto notifier = create_address_change_notifier();
        auto *m = new route_monitor{std::move(notifier), {}};
        try {
            // The new thread's first scan blocks on monitor_mutex until this function returns, so
            // it finds the listener already in the list.
            std::thread(run_monitor, m).detach();
        } catch (const std::system_error &) {
            delete m;
            return true;
        }
        monitor = m;
    }
    monitor->listeners.push_back(route_listener{record, callback, context});
    monitor->notifier->wake();
    return true;
}

// Callbacks run under the same mutex, so none is in progress once this returns. A record added
// twice has two entries, and one call removes the first.
bool route_monitor_remove_listener(route_info *record)
{
    std::lock_guard<std::mutex> lock(monitor_mutex);
    if (!monitor)
        return false;
    for (auto it = monitor->listeners.begin(); it != monitor->listeners.end(); ++it) {
        if (it->record == record) {
            monitor->listeners.erase(it);
            break;
        }
    }
    return true;
}

} // namespace devedaz_utility
} // namespace zel
