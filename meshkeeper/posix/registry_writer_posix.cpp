#include "registry_writer_posix.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace registry_writer {

namespace {

// How long writes that nobody waits for are gathered before their round.
constexpr std::chrono::milliseconds kGatherUnawaited{100};

struct staged_value
{
    std::string folder;
    std::string path;
    std::string temporary;
    std::string content;
    int descriptor = -1;
    // Set once a round holds it: it is then renamed unless cancelled.
    bool taken = false;
    bool cancelled = false;
};

using value_ptr = std::shared_ptr<staged_value>;

void discard(staged_value &value)
{
    if (value.descriptor >= 0) {
        ::close(value.descriptor);
        value.descriptor = -1;
    }
    if (!value.temporary.empty())
        ::unlink(value.temporary.c_str());
    value.temporary.clear();
}

// A new temporary file beside path holding content; -errno on failure.
int write_temporary(const std::string &path, const std::string &content, std::string &temporary)
{
    const auto slash = path.rfind('/');
    temporary =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".tmp-XXXXXX";
    const int descriptor = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (descriptor < 0) {
        temporary.clear();
        return -errno;
    }
    ::fchmod(descriptor, 0600);
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(descriptor, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            ::close(descriptor);
            ::unlink(temporary.c_str());
            temporary.clear();
            return -error;
        }
        written += static_cast<std::size_t>(n);
    }
    return descriptor;
}

bool sync_folder(const std::string &folder)
{
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return errno == ENOENT; // removed since: nothing of it to keep
    const bool synced = ::fsync(descriptor) == 0;
    ::close(descriptor);
    return synced;
}

class writer
{
public:
    static writer &instance()
    {
        // Never destroyed: values staged by threads still running at exit
        // are written by the final round that flush() runs from atexit.
        static writer *const one = new writer;
        return *one;
    }

    int stage(const std::string &folder, const std::string &path, const std::string &content,
              std::uint64_t &ticket)
    {
        std::string temporary;
        const int descriptor = write_temporary(path, content, temporary);
        if (descriptor < 0)
            return -descriptor;
        std::unique_lock<std::mutex> hold(lock_);
        auto &latest = staged_[path];
        if (latest && !latest->taken) {
            // Not in a round yet: the new bytes take its place in the queue.
            discard(*latest);
            latest->temporary = std::move(temporary);
            latest->descriptor = descriptor;
            latest->content = content;
        } else {
            latest = std::make_shared<staged_value>();
            latest->folder = folder;
            latest->path = path;
            latest->temporary = std::move(temporary);
            latest->content = content;
            latest->descriptor = descriptor;
            queue_.push_back(latest);
        }
        ticket = ++issued_;
        kick(hold);
        return 0;
    }

    bool staged(const std::string &path, std::string &content)
    {
        std::lock_guard<std::mutex> hold(lock_);
        const auto found = staged_.find(path);
        if (found == staged_.end())
            return false;
        content = found->second->content;
        return true;
    }

    bool cancel(const std::string &path, bool tree)
    {
        std::lock_guard<std::mutex> hold(lock_);
        bool any = false;
        const std::string below = path + "/";
        for (auto it = staged_.begin(); it != staged_.end();) {
            const bool match =
                tree ? it->first.compare(0, below.size(), below) == 0 : it->first == path;
            if (!match) {
                ++it;
                continue;
            }
            staged_value &value = *it->second;
            any = true;
            value.cancelled = true;
            if (!value.taken) {
                discard(value);
                queue_.erase(std::remove(queue_.begin(), queue_.end(), it->second), queue_.end());
            }
            it = staged_.erase(it);
        }
        return any;
    }

    std::uint64_t changed(const std::vector<std::string> &folders)
    {
        std::unique_lock<std::mutex> hold(lock_);
        folders_.insert(folders.begin(), folders.end());
        const std::uint64_t ticket = ++issued_;
        kick(hold);
        return ticket;
    }

    int wait(std::uint64_t ticket)
    {
        std::unique_lock<std::mutex> hold(lock_);
        if (written_ < ticket) {
            ++waiters_;
            work_.notify_one();
            done_.wait(hold, [&] { return written_ >= ticket; });
            --waiters_;
        }
        return error_of(ticket);
    }

    void when_written(std::uint64_t ticket, std::function<void(bool)> done)
    {
        std::unique_lock<std::mutex> hold(lock_);
        if (written_ < ticket) {
            waiting_.emplace(ticket, std::move(done));
            work_.notify_one();
            return;
        }
        const bool written = error_of(ticket) == 0;
        hold.unlock();
        done(written);
    }

    void write_all()
    {
        std::unique_lock<std::mutex> hold(lock_);
        const std::uint64_t ticket = issued_;
        hold.unlock();
        wait(ticket);
        hold.lock();
        // The callbacks run in order: once this one has, every earlier one has.
        if (!notifier_.joinable() || finished_)
            return;
        bool ran = false;
        ready_.push_back([this, &ran] {
            std::lock_guard<std::mutex> held(lock_);
            ran = true;
            done_.notify_all();
        });
        notify_.notify_one();
        done_.wait(hold, [&] { return ran; });
    }

    // Writes what is staged and ends the thread (the process is ending).
    // Later writes are written on their writer's own thread.
    void flush()
    {
        std::unique_lock<std::mutex> hold(lock_);
        // A child made by fork has no writer thread of its own to wait for.
        if (owner_ != ::getpid())
            return;
        stopping_ = true;
        work_.notify_one();
        hold.unlock();
        if (thread_.joinable())
            thread_.join();
        hold.lock();
        notifier_stopping_ = true;
        notify_.notify_one();
        hold.unlock();
        if (notifier_.joinable())
            notifier_.join();
        hold.lock();
        finished_ = true;
        // Staged while the threads were leaving.
        if (!queue_.empty() || !folders_.empty())
            round(hold);
        if (!ready_.empty())
            run_ready(hold);
    }

private:
    writer() = default;

    // Has the new work written: by the thread, started on first use, or at
    // once when the thread has ended with the process.
    void kick(std::unique_lock<std::mutex> &hold)
    {
        if (finished_) {
            round(hold);
            return;
        }
        if (!thread_.joinable() && !stopping_) {
            owner_ = ::getpid();
            thread_ = std::thread([this] { run(); });
            std::atexit([] { instance().flush(); });
        }
        work_.notify_one();
    }

    // Runs the ready callbacks without lock_, which they must not be made or
    // destroyed under (they hold replies, whose bus library has a lock of
    // its own that a bus loop writing a value holds).
    void run_callbacks(std::unique_lock<std::mutex> &hold)
    {
        std::deque<std::function<void()>> ready;
        ready.swap(ready_);
        hold.unlock();
        for (auto &done : ready)
            done();
        ready.clear();
        hold.lock();
    }

    // The error of the round that wrote ticket; under lock_.
    int error_of(std::uint64_t ticket) const
    {
        const auto failed = failures_.lower_bound(ticket);
        return failed == failures_.end() ? 0 : failed->second;
    }

    void run()
    {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            work_.wait(hold, [&] { return stopping_ || !queue_.empty() || !folders_.empty(); });
            if (queue_.empty() && folders_.empty())
                return; // stopping, with nothing left
            // Writes nobody waits for (a name typed) gather for a moment, so
            // that a burst of them costs one round.
            work_.wait_for(hold, kGatherUnawaited,
                           [&] { return stopping_ || waiters_ > 0 || !waiting_.empty(); });
            round(hold);
        }
    }

    void round(std::unique_lock<std::mutex> &hold)
    {
        std::vector<value_ptr> values;
        values.swap(queue_);
        std::set<std::string> folders;
        folders.swap(folders_);
        const std::uint64_t target = issued_;
        for (const value_ptr &value : values)
            value->taken = true;
        hold.unlock();

        int error = 0;
        for (const value_ptr &value : values)
            if (::fsync(value->descriptor) != 0 && error == 0)
                error = errno;

        hold.lock();
        for (const value_ptr &value : values) {
            if (!value->cancelled) {
                if (::rename(value->temporary.c_str(), value->path.c_str()) == 0) {
                    value->temporary.clear();
                    folders.insert(value->folder);
                } else if (error == 0) {
                    error = errno;
                }
                const auto found = staged_.find(value->path);
                if (found != staged_.end() && found->second == value)
                    staged_.erase(found);
            }
            discard(*value);
        }
        hold.unlock();

        for (const std::string &folder : folders)
            if (!sync_folder(folder) && error == 0)
                error = errno;

        hold.lock();
        written_ = target;
        if (error != 0) {
            failures_[target] = error;
            while (failures_.size() > 64)
                failures_.erase(failures_.begin());
        }
        while (!waiting_.empty() && waiting_.begin()->first <= target) {
            ready_.push_back(
                [done = std::move(waiting_.begin()->second), error] { done(error == 0); });
            waiting_.erase(waiting_.begin());
        }
        done_.notify_all();
        if (!ready_.empty())
            run_ready(hold);
    }

    // The callbacks of finished rounds run on a thread of their own: one may
    // wait for a thread that in turn waits for a round (a bus loop answering
    // its caller, or writing).
    void run_ready(std::unique_lock<std::mutex> &hold)
    {
        if (finished_) {
            run_callbacks(hold);
            return;
        }
        if (!notifier_.joinable())
            notifier_ = std::thread([this] {
                std::unique_lock<std::mutex> held(lock_);
                for (;;) {
                    notify_.wait(held, [&] { return notifier_stopping_ || !ready_.empty(); });
                    if (ready_.empty())
                        return;
                    run_callbacks(held);
                }
            });
        notify_.notify_one();
    }

    std::mutex lock_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::map<std::string, value_ptr> staged_;
    std::vector<value_ptr> queue_;
    std::set<std::string> folders_;
    std::uint64_t issued_ = 0;
    std::uint64_t written_ = 0;
    // Rounds that failed, by the last ticket they covered.
    std::map<std::uint64_t, int> failures_;
    std::multimap<std::uint64_t, std::function<void(bool)>> waiting_;
    // Threads waiting in wait().
    int waiters_ = 0;
    std::deque<std::function<void()>> ready_;
    std::condition_variable notify_;
    bool notifier_stopping_ = false;
    std::thread notifier_;
    bool stopping_ = false;
    bool finished_ = false;
    pid_t owner_ = 0;
    std::thread thread_;
};

} // namespace

int stage(const std::string &folder, const std::string &path, const std::string &content,
          std::uint64_t &ticket)
{
    return writer::instance().stage(folder, path, content, ticket);
}

bool staged(const std::string &path, std::string &content)
{
    return writer::instance().staged(path, content);
}

bool cancel(const std::string &path, bool tree)
{
    return writer::instance().cancel(path, tree);
}

std::uint64_t changed(const std::vector<std::string> &folders)
{
    return writer::instance().changed(folders);
}

int wait(std::uint64_t ticket)
{
    return writer::instance().wait(ticket);
}

void when_written(std::uint64_t ticket, std::function<void(bool)> done)
{
    writer::instance().when_written(ticket, std::move(done));
}

void write_all()
{
    writer::instance().write_all();
}

} // namespace registry_writer
