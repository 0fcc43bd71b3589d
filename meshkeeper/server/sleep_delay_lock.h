// The login manager's delay lock on sleep ("Inhibit" with the mode "delay").
// While it is held, a suspend waits for its release, so that what has to
// happen before the machine sleeps (the WAN services withdrawn) gets done. It
// is taken at start and again after every resume, and released once the
// suspend's work is done, or once a bound has passed: the login manager's own
// longest wait (InhibitDelayMaxUSec), at most 30 s, so that a hung request
// never keeps the machine awake.
#pragma once

#include "logging/logging.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace meshkeeper_program {

class sleep_delay_lock
{
public:
    sleep_delay_lock();
    ~sleep_delay_lock();
    sleep_delay_lock(const sleep_delay_lock &) = delete;
    sleep_delay_lock &operator=(const sleep_delay_lock &) = delete;

    // Takes the lock from the login manager of the system bus unless it is
    // held already; false (logged) when none was given.
    bool take();
    // A suspend has begun: the lock goes when the bound has passed, at the latest.
    void arm();
    // The suspend's work is done: the lock goes now.
    void release();
    bool held();

private:
    void release_locked(const char *why);
    void watch();

    logging::logger_type log_;
    std::mutex mutex_;
    std::condition_variable wake_;
    int descriptor_ = -1;                                           // guarded by mutex_
    std::chrono::milliseconds bound_;                               // guarded by mutex_
    std::optional<std::chrono::steady_clock::time_point> deadline_; // guarded by mutex_
    bool stopping_ = false;                                         // guarded by mutex_
    std::thread watcher_;
};

} // namespace meshkeeper_program
