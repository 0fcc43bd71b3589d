#include "system_events.h"

#include "BusLoopThread.h"
#include "devedaz_utility/route_info.h"
#include "logging/logging.h"
#include "sleep_delay_lock.h"

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace du = zel::devedaz_utility;

namespace meshkeeper_program {

namespace {

// A new route is watched this long after a change, or after a look-up failed.
constexpr std::chrono::milliseconds kRewatchDelay(5000);

const char kLogin[] = "org.freedesktop.login1";
const char kLoginManager[] = "org.freedesktop.login1.Manager";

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

    // Reported once, whichever source tells it first.
    void session_end()
    {
        if (!session_ended_.exchange(true))
            target_.handle_sysevent_workstation_user_logout();
    }

private:
    // Suspend and resume as the login manager announces them, with its delay
    // lock held while awake, and the end of this user's session. Without a
    // system bus (or a login manager on it) they are not reported.
    void watch_sleep()
    {
        try {
            system_bus_ = sdbus::createSystemBusConnection();
            sleep_signal_ = sdbus::createProxy(*system_bus_, kLogin, "/org/freedesktop/login1");
            sleep_signal_->uponSignal("PrepareForSleep")
                .onInterface(kLoginManager)
                .call([this](bool sleeping) { on_prepare_for_sleep(sleeping); });
            session_ = own_session();
            sleep_signal_->uponSignal("SessionRemoved")
                .onInterface(kLoginManager)
                .call([this](const std::string &id, const sdbus::ObjectPath &) {
                    if (!session_.empty() && id == session_) {
                        MK_LOG(log_, logging::info) << "The login session " << id << " ended";
                        session_end();
                    }
                });
            sleep_signal_->finishRegistration();
            sleep_lock_.take();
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

    // The suspend's work is done before the machine sleeps: the delay lock
    // goes once the WAN services are withdrawn (or its time ran out), and is
    // taken again on resume.
    void on_prepare_for_sleep(bool sleeping)
    {
        if (sleeping) {
            sleep_lock_.arm();
            target_.handle_sysevent_workstation_suspend();
            sleep_lock_.release();
        } else {
            sleep_lock_.take();
            target_.handle_sysevent_workstation_resume();
        }
    }

    // This process's login session: the one the environment names, else the
    // user's display session; empty (logged) when there is none.
    std::string own_session()
    {
        if (const char *id = std::getenv("XDG_SESSION_ID"); id && *id)
            return id;
        try {
            sdbus::ObjectPath user;
            sleep_signal_->callMethod("GetUser")
                .onInterface(kLoginManager)
                .withArguments(static_cast<std::uint32_t>(::getuid()))
                .storeResultsTo(user);
            auto user_object = sdbus::createProxy(*system_bus_, kLogin, user);
            const sdbus::Struct<std::string, sdbus::ObjectPath> display =
                user_object->getProperty("Display").onInterface("org.freedesktop.login1.User");
            if (!std::get<0>(display).empty())
                return std::get<0>(display);
        } catch (const sdbus::Error &error) {
            MK_LOG(log_, logging::debug) << "No display session: " << error.getMessage();
        }
        MK_LOG(log_, logging::info)
            << "No login session: its end is seen only as the end of the program";
        return std::string();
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
    std::atomic<bool> session_ended_{false};
    std::string session_; // set before the system bus's loop starts
    std::unique_ptr<sdbus::IConnection> system_bus_;
    std::unique_ptr<sdbus::IProxy> sleep_signal_;
    sleep_delay_lock sleep_lock_;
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
