#include "system_events.h"

#include "BusLoopThread.h"
#include "devedaz_utility/route_info.h"
#include "logging/logging.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace du = zel::devedaz_utility;

namespace meshkeeper_program {

namespace {

// A new route is watched this long after a change, or after a look-up failed.
constexpr std::chrono::milliseconds kRewatchDelay(5000);

class system_event_provider_posix : public system_event_provider
{
public:
    system_event_provider_posix(const std::string &host, system_event_notify &target)
        : host_(host), target_(target), log_(logging::make_logger("system_event_provider_posix"))
    {
        watch_sleep();
        watcher_ = std::thread([this] { watch_network(); });
    }

    ~system_event_provider_posix() override
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        watcher_.join();
        system_loop_.stop();
        sleep_signal_.reset();
    }

    void session_end() { target_.handle_sysevent_workstation_user_logout(); }

private:
    // Suspend and resume as the login manager announces them. Without a system
    // bus (or a login manager on it) they are not reported.
    void watch_sleep()
    {
        try {
            system_bus_ = sdbus::createSystemBusConnection();
            sleep_signal_ = sdbus::createProxy(*system_bus_, "org.freedesktop.login1",
                                               "/org/freedesktop/login1");
            sleep_signal_->uponSignal("PrepareForSleep")
                .onInterface("org.freedesktop.login1.Manager")
                .call([this](bool sleeping) {
                    if (sleeping)
                        target_.handle_sysevent_workstation_suspend();
                    else
                        target_.handle_sysevent_workstation_resume();
                });
            sleep_signal_->finishRegistration();
            system_loop_.start(*system_bus_, [this](const sdbus::Error &error) {
                MK_LOG(log_, logging::error)
                    << "System bus lost; suspend and resume are no longer watched: "
                    << error.getMessage();
            });
        } catch (const sdbus::Error &error) {
            MK_LOG(log_, logging::error)
                << "No system bus; suspend and resume are not watched: " << error.getMessage();
            sleep_signal_.reset();
            system_bus_.reset();
        }
    }

    // Watches the best route to the host; a change is reported once, and the
    // route it moved to is watched again after kRewatchDelay.
    void watch_network()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            lock.unlock();
            du::route_info *record = du::get_route_info_for_host(host_);
            lock.lock();
            if (record) {
                changed_ = false;
                lock.unlock();
                const bool listening =
                    du::route_monitor_add_listener(record, &on_route_changed, this);
                lock.lock();
                if (listening) {
                    MK_LOG(log_, logging::debug)
                        << "Watching the route to " << host_ << ": local " << record->local_address
                        << ", gateway " << record->gateway;
                    wake_.wait(lock, [this] { return changed_ || stopping_; });
                    lock.unlock();
                    // Gone already after a change; on the way out this waits
                    // for a call in progress.
                    du::route_monitor_remove_listener(record);
                    lock.lock();
                }
                du::route_info_free(record);
            } else {
                MK_LOG(log_, logging::debug) << "No route to " << host_;
            }
            wake_.wait_for(lock, kRewatchDelay, [this] { return stopping_; });
        }
    }

    // On the route monitor's thread, with its lock held.
    static bool on_route_changed(du::route_info *, void *context)
    {
        auto *self = static_cast<system_event_provider_posix *>(context);
        MK_LOG(self->log_, logging::info) << "The route to " << self->host_ << " changed";
        self->target_.handle_sysevent_network_change();
        {
            std::lock_guard<std::mutex> hold(self->mutex_);
            self->changed_ = true;
        }
        self->wake_.notify_all();
        return false;
    }

    const std::string host_;
    system_event_notify &target_;
    logging::logger_type log_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool changed_ = false;  // guarded by mutex_
    bool stopping_ = false; // guarded by mutex_
    std::thread watcher_;
    std::unique_ptr<sdbus::IConnection> system_bus_;
    std::unique_ptr<sdbus::IProxy> sleep_signal_;
    busloop::BusLoopThread system_loop_;
};

std::mutex provider_lock;
std::weak_ptr<system_event_provider_posix> current_provider; // guarded by provider_lock

} // namespace

std::shared_ptr<system_event_provider> create_system_event_provider(const std::string &host,
                                                                    system_event_notify &target)
{
    std::lock_guard<std::mutex> hold(provider_lock);
    auto provider = std::make_shared<system_event_provider_posix>(host, target);
    current_provider = provider;
    return provider;
}

bool report_session_end()
{
    std::shared_ptr<system_event_provider_posix> provider;
    {
        std::lock_guard<std::mutex> hold(provider_lock);
        provider = current_provider.lock();
    }
    if (!provider)
        return false;
    provider->session_end();
    return true;
}

} // namespace meshkeeper_program
