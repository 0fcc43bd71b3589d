/*
 * Holds a delay lock of the login manager, which puts off a suspend while the WAN services are
 * withdrawn, and lets it go in time. take() gets the lock as a descriptor, arm() starts the
 * countdown when a suspend begins, and release() closes the descriptor once the work is done. If
 * release() does not come before the deadline, the watcher thread closes it instead. descriptor_,
 * bound_, deadline_ and stopping_ are shared under mutex_, and wake_ tells the watcher of a new
 * deadline or the end.
 */
#include "sleep_delay_lock.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace meshkeeper_program {

namespace {

// The well-known names of systemd-logind on the system bus.
const char kLogin[] = "org.freedesktop.login1";
const char kLoginPath[] = "/org/freedesktop/login1";
const char kLoginManager[] = "org.freedesktop.login1.Manager";
// The login manager waits this long by default; an answer it does not give
// changes nothing, a longer one is cut to kLongestBound.
constexpr std::chrono::milliseconds kDefaultBound(5000);
constexpr std::chrono::milliseconds kLongestBound(30000);
// How long the login manager may take to answer.
constexpr std::uint64_t kCallTimeoutUsec = 5 * 1000 * 1000;

// The lock's descriptor (close-on-exec) and the login manager's longest wait.
// -1 and a message when none was given.
int inhibit(std::chrono::milliseconds &bound, std::string &problem)
{
    sd_bus *bus = nullptr;
    int result = sd_bus_open_system(&bus);
    if (result < 0) {
        problem = "no system bus";
        return -1;
    }
    sd_bus_message *call = nullptr;
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int descriptor = -1;
    // Each step runs only if the one before it succeeded, so all paths reach the one cleanup at
    // the end; the unref calls accept null.
    result =
        sd_bus_message_new_method_call(bus, &call, kLogin, kLoginPath, kLoginManager, "Inhibit");
    if (result >= 0)
        result = sd_bus_message_append(call, "ssss", "sleep", "Meshkeeper",
                                       "Withdrawing the WAN services", "delay");
    if (result >= 0)
        result = sd_bus_call(bus, call, kCallTimeoutUsec, &error, &reply);
    int received = -1;
    if (result >= 0)
        result = sd_bus_message_read(reply, "h", &received);
    // The message's descriptor goes with the message; ours is a copy.
    if (result >= 0)
        descriptor = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
    // error.message is set only when the call itself was answered with an error or failed; the
    // fallback text covers the other steps.
    if (descriptor < 0)
        problem = error.message ? error.message : "no descriptor in the answer";
    sd_bus_error_free(&error);

    // The property is in microseconds: 5000000 gives 5000 ms, while 60000000 gives 60000 ms and is
    // cut to 30000. If it cannot be read, the default stays and the lock is still good.
    std::uint64_t longest = 0;
    bound = kDefaultBound;
    if (descriptor >= 0 &&
        sd_bus_get_property_trivial(bus, kLogin, kLoginPath, kLoginManager, "InhibitDelayMaxUSec",
                                    &error, 't', &longest) >= 0)
        bound = std::min(kLongestBound, std::chrono::milliseconds(longest / 1000));
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    return descriptor;
}

} // namespace

// The watcher may run before this constructor ends, so the mutex, the condition variable and the
// state it reads must be declared before watcher_ in the class.
sleep_delay_lock::sleep_delay_lock()
    : log_(logging::make_logger("sleep_delay_lock")), bound_(kDefaultBound),
      watcher_([this] { watch(); })
{
}

sleep_delay_lock::~sleep_delay_lock()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
        // A null reason releases without a log line.
        release_locked(nullptr);
    }
    wake_.notify_all();
    watcher_.join();
}

bool sleep_delay_lock::take()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (descriptor_ >= 0)
            return true;
    }
    // Asked without the mutex, since the login manager may take seconds to answer and arm(),
    // release() and the watcher must not wait for that.
    std::chrono::milliseconds bound(0);
    std::string problem;
    const int descriptor = inhibit(bound, problem);
    if (descriptor < 0) {
        MK_LOG(log_, logging::warning)
            << "No sleep delay lock (" << problem
            << "): the machine may sleep before the WAN services are withdrawn";
        return false;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    // The state may have changed during the call: another take() may have won, or the object may
    // be ending. The extra descriptor is closed, and the result tells whether a lock is held all
    // the same.
    if (descriptor_ >= 0 || stopping_) {
        ::close(descriptor);
        return descriptor_ >= 0;
    }
    descriptor_ = descriptor;
    bound_ = bound;
    MK_LOG(log_, logging::info) << "Took the sleep delay lock; a suspend waits at most "
                                << bound.count() << " ms for it";
    return true;
}

void sleep_delay_lock::arm()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Without a lock there is nothing to time, and the watcher stays asleep. Calling again
        // while the lock is held starts the time afresh.
        if (descriptor_ < 0)
            return;
        deadline_ = std::chrono::steady_clock::now() + bound_;
    }
    wake_.notify_all();
}

void sleep_delay_lock::release()
{
    std::lock_guard<std::mutex> hold(mutex_);
    release_locked("the suspend's work is done");
}

bool sleep_delay_lock::held()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return descriptor_ >= 0;
}

// The caller holds mutex_. Calling it with no lock held does no harm, so release() and the timeout
// may come in either order.
void sleep_delay_lock::release_locked(const char *why)
{
    // Cleared first, and even when no lock is held, so that an old deadline cannot run out against
    // a lock taken later.
    deadline_.reset();
    if (descriptor_ < 0)
        return;
    ::close(descriptor_);
    // Marks the lock as gone, so the number is not closed twice; it may soon belong to another
    // file.
    descriptor_ = -1;
    if (why)
        MK_LOG(log_, logging::info) << "Released the sleep delay lock: " << why;
}

void sleep_delay_lock::watch()
{
    std::unique_lock<std::mutex> hold(mutex_);
    while (!stopping_) {
        if (!deadline_) {
            wake_.wait(hold, [this] { return stopping_ || deadline_; });
            continue;
        }
        // A copy, because deadline_ may be cleared or moved while the wait has let go of the
        // mutex. If it differs from the copy, the loop starts over with the new state; only an
        // unchanged deadline that has passed leads to the forced release.
        const auto deadline = *deadline_;
        if (wake_.wait_until(hold, deadline, [this, deadline] {
                return stopping_ || !deadline_ || *deadline_ != deadline;
            }))
            continue;
        MK_LOG(log_, logging::warning) << "The WAN services were not withdrawn within "
                                       << bound_.count() << " ms of the suspend";
        release_locked("its time ran out");
    }
}

} // namespace meshkeeper_program
