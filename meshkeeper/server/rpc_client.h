// One advised client: its callback object, called over the program's one
// callback connection in the order the events were raised, with at most a
// few calls out at a time (the bus hands them over in order; the client's
// loop takes them one after another). Calls go out without waiting (the
// reply is taken on the connection's loop), so a client that is slow or gone
// delays only its own queue, and clients cost no thread or descriptor of
// their own.
//
// A client stops reading when a call to it gets no answer within its time
// limit, when the bus cannot hand it the call, or when more events wait for
// it than its queue holds: it is then given up (told to its owner once) and
// gets no more events.
#pragma once

#include "logging/logging.h"
#include "peer_manager/peer_manager_rpc.h"

#include "BusLoopThread.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sdbus {
class IConnection;
class MethodCall;
} // namespace sdbus

// The session-bus connection every callback goes out on, with its loop on a
// thread of its own.
class callback_channel
{
public:
    // Null (and a log line) when there is no session bus.
    static std::shared_ptr<callback_channel> open();
    ~callback_channel();
    callback_channel(const callback_channel &) = delete;
    callback_channel &operator=(const callback_channel &) = delete;

    sdbus::IConnection &connection() { return *connection_; }
    // Ends the loop: replies still to come are not taken any more. Not from
    // the loop's own thread.
    void stop();

private:
    explicit callback_channel(std::unique_ptr<sdbus::IConnection> connection);

    std::unique_ptr<sdbus::IConnection> connection_;
    busloop::BusLoopThread loop_;
};

class peer_manager_rpc_client_dbus final : public peer_manager_rpc_client
{
public:
    struct limits
    {
        std::chrono::milliseconds call_timeout{10000};
        std::size_t queue_length = 256;
        // Calls sent and not yet answered.
        std::size_t calls_out = 4;
    };
    // Told, once and on the channel's thread, that the client of cookie
    // stopped reading; keep it short.
    using unresponsive_function = std::function<void(std::int32_t cookie)>;

    // owner: the client's unique bus name; path: its callback object.
    peer_manager_rpc_client_dbus(std::shared_ptr<callback_channel> channel, std::string owner,
                                 std::string path, std::int32_t cookie, limits bounds,
                                 unresponsive_function unresponsive);
    // Discards the queued events; a reply still to come is ignored.
    ~peer_manager_rpc_client_dbus() override;

    peer_manager_rpc_client_dbus(const peer_manager_rpc_client_dbus &) = delete;
    peer_manager_rpc_client_dbus &operator=(const peer_manager_rpc_client_dbus &) = delete;

    const std::string &owner() const { return owner_; }
    std::int32_t cookie() const { return cookie_; }

    // Later events are logged and not delivered; queued ones are discarded.
    void invalidate();
    // Queued and later events are dropped without a word.
    void stop();

    void handle_service_update(const std::shared_ptr<peer_device> &device,
                               const p2p_service_info &service, std::uint32_t flags) override;
    void fire_meshkeeper_update(std::int32_t event);
    void fire_vexid_login_event(const std::string &ecoid_hash);
    void fire_vexid_logout_event(const std::string &ecoid_hash, int internal_reason);
    void fire_connection_progress_event(const std::shared_ptr<peer_device> &device,
                                        std::int32_t type, std::int32_t status, std::int32_t error,
                                        std::int32_t error_detailed);
    // Asks the client for a window id, waiting on the caller's thread (never
    // the channel's); false when it has none or does not answer.
    bool handle_hwnd_request(std::int32_t &hwnd);

    // One call to the client: its method and callback interface version, its
    // arguments, and what a failed call logs (the error's name and message).
    struct delivery
    {
        const char *name; // starts the "no longer valid" line
        const char *method;
        int version;
        std::function<void(sdbus::MethodCall &)> arguments;
        std::function<void(const std::string &error, const std::string &message)> failed;
    };
    struct state;

private:
    void post(delivery work);

    const std::string owner_;
    const std::int32_t cookie_;
    std::shared_ptr<state> state_;
    logging::logger_type log_;
};
