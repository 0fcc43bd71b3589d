// One advised client: its callback object on its own bus connection, called
// from a worker thread of its own, one call at a time, in the order the events
// were raised. A client that is slow or gone delays only its own queue: every
// call has a time limit and the queue holds a bounded number of events (the
// oldest is dropped, and logged, when it is full).
#pragma once

#include "logging/logging.h"
#include "peer_manager/peer_manager_rpc.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sdbus {
class IProxy;
}

class peer_manager_rpc_client_dbus final : public peer_manager_rpc_client
{
public:
    struct limits
    {
        std::chrono::milliseconds call_timeout{10000};
        std::size_t queue_length = 256;
    };

    // owner: the client's unique bus name; path: its callback object.
    peer_manager_rpc_client_dbus(std::string owner, std::string path, std::int32_t cookie,
                                 limits bounds);
    // Discards the queued events; a call in progress ends within its time limit
    // on the worker, which then ends by itself.
    ~peer_manager_rpc_client_dbus() override;

    peer_manager_rpc_client_dbus(const peer_manager_rpc_client_dbus &) = delete;
    peer_manager_rpc_client_dbus &operator=(const peer_manager_rpc_client_dbus &) = delete;

    const std::string &owner() const { return owner_; }
    std::int32_t cookie() const { return cookie_; }

    // Later events are logged and not delivered; queued ones are discarded and
    // the worker ends once a call in progress returns.
    void invalidate();
    // Ends the worker: queued and later events are dropped without a word.
    void stop();

    void handle_service_update(const std::shared_ptr<peer_device> &device,
                               const p2p_service_info &service, std::uint32_t flags) override;
    void fire_meshkeeper_update(std::int32_t event);
    void fire_vexid_login_event(const std::string &ecoid_hash);
    void fire_vexid_logout_event(const std::string &ecoid_hash, int internal_reason);
    void fire_connection_progress_event(const std::shared_ptr<peer_device> &device,
                                        std::int32_t type, std::int32_t status, std::int32_t error,
                                        std::int32_t error_detailed);
    // Asks the client for a window id on the caller's thread; false when it
    // has none or does not answer.
    bool handle_hwnd_request(std::int32_t &hwnd);

    // Waits until every client's worker has ended (their owners gone and any
    // call in progress over), at most timeout; false when some still run.
    static bool wait_for_workers(std::chrono::milliseconds timeout);

    struct worker_state;

private:
    using job = std::function<void(sdbus::IProxy &)>;
    // Queues job; name starts the "no longer valid" line.
    void post(const char *name, job work);

    const std::string owner_;
    const std::string path_;
    const std::int32_t cookie_;
    const limits limits_;
    std::shared_ptr<worker_state> state_;
    logging::logger_type log_;
};
