/*
 * A background thread finds out that clients are gone by trying to take the file locks they hold.
 * watch() opens a lock file and appends it to the shared list under lock_; run() wakes once a
 * cycle and calls look(), which tries each lock and, for those it gets, calls withdraw_, closes
 * the file and drops the entry. The list and both flags are guarded by lock_, while the
 * descriptors are tried and withdraw_ is called without it. Only the monitor thread closes watched
 * descriptors while it runs; the destructor closes the rest after joining it.
 */
#include "service_monitor.h"

#include "system/system_information.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A name from a client may only name a file directly inside the folder.
bool plain_file_name(const std::string &name)
{
    // An embedded NUL is refused because open() takes a C string and would stop there, opening a
    // shorter name than the one checked here.
    return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The name as it may go into a log line: printable, and not endless.
std::string loggable(const std::string &name)
{
    std::string text;
    for (const char c : name.substr(0, NAME_MAX))
        text += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return text;
}

// The open descriptor of a regular file of this user; -1 with errno set.
int open_lock_file(const std::string &folder, const std::string &name)
{
    if (folder.empty() || !plain_file_name(name)) {
        errno = EINVAL;
        return -1;
    }
    // Non-blocking, so that a FIFO put there cannot hold the caller.
    const int descriptor = ::open((folder + "/" + name).c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0)
        return -1;
    // The checks are made on the open descriptor, not on the path, so the file judged is the one
    // that will be watched even if the name is replaced meanwhile.
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid()) {
        ::close(descriptor);
        errno = EPERM;
        return -1;
    }
    return descriptor;
}

} // namespace

service_monitor::service_monitor(withdraw_function withdraw, logging::logger_type log,
                                 std::chrono::milliseconds cycle)
    : withdraw_(std::move(withdraw)), log_(std::move(log)), cycle_(cycle)
{
    thread_ = std::thread([this] { run(); });
}

service_monitor::~service_monitor()
{
    {
        // Set under the lock so that run() cannot test the flag, miss the notification and then
        // sleep a whole cycle.
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Only after the join: look() uses copies of these descriptors without the lock, and a number
    // closed early could already belong to another file.
    for (const watched_service &service : watched_)
        ::close(service.descriptor);
}

std::string service_monitor::lock_folder()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/')
        return std::string();
    return std::string(runtime) + "/vantor";
}

bool service_monitor::watch(const std::string &folder, const std::string &lock_name,
                            std::uint32_t cookie, const std::string &description)
{
    const int descriptor = open_lock_file(folder, lock_name);
    if (descriptor < 0) {
        // Saved before anything is logged, since the calls made for the log line may change errno.
        const int failure = errno;
        MK_LOG(log_, logging::error)
            << "OpenMutexA failed.  Event: " << loggable(lock_name) << " Error: "
            << zel::devedaz_utility::format_error_message("OpenMutexA",
                                                          static_cast<unsigned long>(failure));
        return false;
    }
    MK_LOG(log_, logging::info) << "Monitor service: " << description;
    {
        std::lock_guard<std::mutex> hold(lock_);
        watched_.push_back({descriptor, cookie, description});
        changed_ = true;
    }
    return true;
}

void service_monitor::run()
{
    MK_LOG(log_, logging::info) << "Start ThreadMonitorService.";
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        // Only stopping_ ends the wait early. A service added by watch() does not wake the thread
        // and is first tried at the next look, so up to about one cycle later.
        wake_.wait_for(hold, cycle_, [this] { return stopping_; });
        if (stopping_) {
            MK_LOG(log_, logging::info) << "ThreadMonitorService exit. Result: 0";
            return;
        }
        if (changed_) {
            changed_ = false;
            MK_LOG(log_, logging::info) << "ThreadMonitorService collection update";
        }
        look(hold);
    }
}

void service_monitor::look(std::unique_lock<std::mutex> &hold)
{
    // Only this thread closes descriptors, so the copies stay valid unlocked.
    std::vector<std::pair<int, std::uint32_t>> snapshot;
    snapshot.reserve(watched_.size());
    for (const watched_service &service : watched_)
        snapshot.emplace_back(service.descriptor, service.cookie);
    // Released so that watch() need not wait while locks are tried and services are withdrawn;
    // withdraw_ may take its time or call watch() itself.
    hold.unlock();

    std::vector<std::uint32_t> released;
    for (const auto &entry : snapshot) {
        // EWOULDBLOCK is the normal case, the client still holding its lock. After EINTR the entry
        // simply stays and is tried again next cycle.
        if (::flock(entry.first, LOCK_EX | LOCK_NB) == 0)
            released.push_back(entry.second);
        else if (errno != EWOULDBLOCK && errno != EINTR)
            MK_LOG(log_, logging::error) << "ThreadMonitorService Error: FAILED";
    }
    for (const std::uint32_t cookie : released) {
        // Withdrawn while our flock is still held, so a client cannot take the same lock again
        // before its old service is gone.
        withdraw_(cookie);
        std::lock_guard<std::mutex> again(lock_);
        // Searched afresh by cookie, because watch() may have added entries since the snapshot was
        // taken.
        for (auto it = watched_.begin(); it != watched_.end(); ++it) {
            if (it->cookie != cookie)
                continue;
            MK_LOG(log_, logging::info)
                << "ThreadMonitorService Removing service: " << it->description;
            // Closing gives the lock back: the client can register with it anew.
            ::close(it->descriptor);
            watched_.erase(it);
            break;
        }
    }
    // run() continues its wait with this lock, so it must be held again on return.
    hold.lock();
}
