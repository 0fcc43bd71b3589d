// Client-lifetime watching of registered services. A client names, with each
// service it registers, a lock file in its runtime folder that it holds with
// flock(LOCK_EX) for as long as the service should be offered. One thread
// tries, once a cycle, to take each watched lock without blocking: getting it
// means the client let go or ended, and the service is withdrawn, the lock
// given back and the file closed at once (so the client may use it again).
#pragma once

#include "logging/logging.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

class service_monitor
{
public:
    // Withdraws the service of a cookie; called on the monitor thread.
    using withdraw_function = std::function<void(std::uint32_t cookie)>;

    // Starts the monitor thread; cycle is the pause between two looks.
    service_monitor(withdraw_function withdraw, logging::logger_type log,
                    std::chrono::milliseconds cycle = std::chrono::seconds(1));
    // Stops the thread and closes the files; the services stay registered.
    ~service_monitor();
    service_monitor(const service_monitor &) = delete;
    service_monitor &operator=(const service_monitor &) = delete;

    // Watches the service of cookie through lock_name, a plain file name in
    // folder. Only a regular file of this user, opened without following a
    // link, is watched; false (and a log line) otherwise.
    bool watch(const std::string &folder, const std::string &lock_name, std::uint32_t cookie,
               const std::string &description);

    // $XDG_RUNTIME_DIR/vantor, where the clients keep their lock files; empty
    // when the runtime folder is unknown.
    static std::string lock_folder();

private:
    struct watched_service
    {
        int descriptor;
        std::uint32_t cookie;
        std::string description;
    };

    void run();
    // Withdraws every service whose lock could be taken, in list order.
    void look(std::unique_lock<std::mutex> &hold);

    const withdraw_function withdraw_;
    logging::logger_type log_;
    const std::chrono::milliseconds cycle_;

    std::mutex lock_;
    std::condition_variable wake_;
    std::list<watched_service> watched_;
    bool changed_ = false;
    bool stopping_ = false;
    std::thread thread_;
};
