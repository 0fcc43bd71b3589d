#include "rpc_client.h"

#include "MeshkeeperBus.h"
#include "account/vexid_manager_rpc.h"
#include "device_objects.h"
#include "meshkeeper_object.h"
#include "peer_manager/dnstxtmap.h"
#include "peer_manager/peer_device.h"
#include "program_globals.h"

#include <sdbus-c++/sdbus-c++.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace mb = meshkeeper_bus;

namespace {

constexpr const char *kClientInterface = "com.vantor.Meshkeeper.IMeshkeeperClient";

std::string client_interface(int version)
{
    return version == 1 ? std::string(kClientInterface)
                        : std::string(kClientInterface) + std::to_string(version);
}

// The client's object lacks the interface (or the method): it does not take
// this kind of callback.
bool is_missing_interface(const sdbus::Error &error)
{
    return error.getName() == "org.freedesktop.DBus.Error.UnknownInterface" ||
           error.getName() == "org.freedesktop.DBus.Error.UnknownMethod" ||
           error.getName() == "org.freedesktop.DBus.Error.UnknownObject";
}

std::string hresult_text(const sdbus::Error &error)
{
    char digits[9];
    std::snprintf(digits, sizeof digits, "%x",
                  static_cast<unsigned>(mb::hresultOf(error.getName())));
    return digits;
}

std::string device_path(const std::shared_ptr<peer_device> &device)
{
    return std::string(mb::kPeerDevicePathPrefix) +
           mb::pathElement(device ? device->get_pin() : std::string());
}

// The workers still running, so that the program can wait for them before it ends.
std::mutex workers_lock;
std::condition_variable workers_done;
int live_workers = 0;

} // namespace

bool peer_manager_rpc_client_dbus::wait_for_workers(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> hold(workers_lock);
    return workers_done.wait_for(hold, timeout, [] { return live_workers == 0; });
}

// What the worker thread shares with its owner. The worker keeps it alive, so
// an owner that goes while a call is in progress never waits for that call.
struct peer_manager_rpc_client_dbus::worker_state
{
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::pair<const char *, job>> queue;
    bool valid = true;
    bool stopping = false;
};

peer_manager_rpc_client_dbus::peer_manager_rpc_client_dbus(std::string owner, std::string path,
                                                           std::int32_t cookie, limits bounds)
    : owner_(std::move(owner)), path_(std::move(path)), cookie_(cookie), limits_(bounds),
      state_(std::make_shared<worker_state>()), log_(logging::make_logger("rpc_client"))
{
    // The worker has a connection of its own: calls on it never contend with
    // the connection that serves the clients' requests.
    std::unique_ptr<sdbus::IConnection> connection = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*connection, owner_, path_);
    {
        std::lock_guard<std::mutex> hold(workers_lock);
        ++live_workers;
    }
    std::thread([state = state_, connection = std::move(connection), proxy = std::move(proxy),
                 log = log_]() mutable {
        std::unique_lock<std::mutex> hold(state->lock);
        for (;;) {
            state->wake.wait(hold, [&] { return state->stopping || !state->queue.empty(); });
            if (state->stopping)
                break;
            auto next = std::move(state->queue.front());
            state->queue.pop_front();
            hold.unlock();
            next.second(*proxy);
            hold.lock();
        }
        hold.unlock();
        proxy.reset();
        connection.reset();
        std::lock_guard<std::mutex> done(workers_lock);
        --live_workers;
        workers_done.notify_all();
    }).detach();
}

peer_manager_rpc_client_dbus::~peer_manager_rpc_client_dbus()
{
    stop();
}

void peer_manager_rpc_client_dbus::stop()
{
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->stopping = true;
    state_->queue.clear();
    state_->wake.notify_all();
}

void peer_manager_rpc_client_dbus::invalidate()
{
    std::lock_guard<std::mutex> hold(state_->lock);
    MK_LOG(log_, logging::error) << "Invalidate RPC client.  Cookie: " << cookie_;
    state_->valid = false;
    // Whoever still holds the client (the peer manager, for one that was
    // browsing) gets the line above for every later event; the worker has
    // nothing more to deliver and ends now rather than when the last holder
    // lets go, which may be only after the program waited for it.
    state_->stopping = true;
    state_->queue.clear();
    state_->wake.notify_all();
}

void peer_manager_rpc_client_dbus::post(const char *name, job work)
{
    std::lock_guard<std::mutex> hold(state_->lock);
    if (!state_->valid) {
        MK_LOG(log_, logging::error)
            << name << " - RPC client no longer valid.  Cookie: " << cookie_;
        return;
    }
    // A stopped client's worker is gone: nothing queued would ever leave.
    if (state_->stopping)
        return;
    if (state_->queue.size() >= limits_.queue_length) {
        MK_LOG(log_, logging::error)
            << "RPC client queue full, dropping an event.  Cookie: " << cookie_;
        state_->queue.pop_front();
    }
    state_->queue.emplace_back(name, std::move(work));
    state_->wake.notify_one();
}

void peer_manager_rpc_client_dbus::fire_meshkeeper_update(std::int32_t event)
{
    post("do_fire_meshkeeper_update", [timeout = limits_.call_timeout, event,
                                       log = log_](sdbus::IProxy &proxy) mutable {
        try {
            proxy.callMethod("HandleMeshkeeperUpdate")
                .onInterface(client_interface(1))
                .withTimeout(timeout)
                .withArguments(event);
        } catch (const sdbus::Error &error) {
            MK_LOG(log, logging::error) << "HandleMeshkeeperUpdate(" << event << ") failed E:0x"
                                        << hresult_text(error) << " (" << error.getName() << ")";
        }
    });
}

void peer_manager_rpc_client_dbus::fire_vexid_login_event(const std::string &ecoid_hash)
{
    post("do_fire_vexidlogin_event",
         [timeout = limits_.call_timeout, ecoid_hash, log = log_](sdbus::IProxy &proxy) mutable {
             try {
                 proxy.callMethod("HandleVexidLoginEvent")
                     .onInterface(client_interface(4))
                     .withTimeout(timeout)
                     .withArguments(ecoid_hash);
             } catch (const sdbus::Error &error) {
                 if (is_missing_interface(error))
                     MK_LOG(log, logging::error) << "QueryInterface for IMeshkeeperClient4 failed";
                 else
                     MK_LOG(log, logging::error) << "HandleVexidLoginEvent(" << ecoid_hash
                                                 << ") failed E:0x" << hresult_text(error);
             }
         });
}

void peer_manager_rpc_client_dbus::fire_vexid_logout_event(const std::string &ecoid_hash,
                                                           int internal_reason)
{
    const std::int32_t reason = zel::vexidex::component_logout_reason(internal_reason);
    post("do_fire_vexidlogout_event", [timeout = limits_.call_timeout, ecoid_hash, reason,
                                       log = log_](sdbus::IProxy &proxy) mutable {
        try {
            proxy.callMethod("HandleVexidLogoutEvent")
                .onInterface(client_interface(4))
                .withTimeout(timeout)
                .withArguments(ecoid_hash, reason);
        } catch (const sdbus::Error &error) {
            if (is_missing_interface(error))
                MK_LOG(log, logging::error) << "QueryInterface for IMeshkeeperClient4 failed";
            else
                MK_LOG(log, logging::error) << "HandleVexidLogoutEvent(" << ecoid_hash
                                            << ") failed E:0x" << hresult_text(error);
        }
    });
}

void peer_manager_rpc_client_dbus::fire_connection_progress_event(
    const std::shared_ptr<peer_device> &device, std::int32_t type, std::int32_t status,
    std::int32_t error, std::int32_t error_detailed)
{
    post("do_fire_connection_progress_event",
         [timeout = limits_.call_timeout, device, type, status, error, error_detailed,
          log = log_](sdbus::IProxy &proxy) mutable {
             try {
                 proxy.callMethod("HandleConnectionStatusEvent")
                     .onInterface(client_interface(5))
                     .withTimeout(timeout)
                     .withArguments(sdbus::ObjectPath(device_path(device)), type, status, error,
                                    error_detailed);
             } catch (const sdbus::Error &failure) {
                 if (is_missing_interface(failure))
                     MK_LOG(log, logging::error) << "QueryInterface for IMeshkeeperClient5 failed";
                 else
                     MK_LOG(log, logging::error)
                         << "HandleConnectionStatusEvent failed E:0x" << hresult_text(failure);
             }
         });
}

void peer_manager_rpc_client_dbus::handle_service_update(const std::shared_ptr<peer_device> &device,
                                                         const p2p_service_info &service,
                                                         std::uint32_t flags)
{
    // The device's object must exist before the client can read it.
    if (const auto instance = meshkeeper_program::get_meshkeeper_instance())
        if (device)
            instance->devices().publish(device);
    post("do_handle_service_update", [timeout = limits_.call_timeout, device, service, flags,
                                      log = log_](sdbus::IProxy &proxy) mutable {
        std::vector<std::uint8_t> txt;
        if (!dnstxtmap_to_buffer(service.txt, txt)) {
            MK_LOG(log, logging::debug) << "dnstxtmap_to_buffer failed";
            return;
        }
        try {
            proxy.callMethod("HandleServiceAvailable")
                .onInterface(client_interface(3))
                .withTimeout(timeout)
                .withArguments(
                    service.name, service.protocol, static_cast<std::int16_t>(service.port), txt,
                    sdbus::ObjectPath(device_path(device)), static_cast<std::int32_t>(flags & 3));
        } catch (const sdbus::Error &error) {
            if (is_missing_interface(error))
                MK_LOG(log, logging::error) << "QueryInterface for IMeshkeeperClient3 failed";
            else
                MK_LOG(log, logging::error)
                    << "HandleServiceAvailable failed.  Result: " << hresult_text(error);
        }
    });
}

bool peer_manager_rpc_client_dbus::handle_hwnd_request(std::int32_t &hwnd)
{
    try {
        auto connection = sdbus::createSessionBusConnection();
        auto proxy = sdbus::createProxy(*connection, owner_, path_);
        proxy->callMethod("HandleHwndRequest")
            .onInterface(client_interface(2))
            .withTimeout(limits_.call_timeout)
            .storeResultsTo(hwnd);
    } catch (const sdbus::Error &error) {
        if (is_missing_interface(error))
            MK_LOG(log_, logging::error) << "QueryInterface for IMeshkeeperClient2 failed";
        else
            MK_LOG(log_, logging::info)
                << "HandleHwndRequest failed.  Error: " << hresult_text(error);
        return false;
    }
    return hwnd != 0;
}
