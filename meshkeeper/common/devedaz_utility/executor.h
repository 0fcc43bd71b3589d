// A pool of worker threads running one I/O service. Owners post jobs to
// io_service(), build strands on it and arm timers with it.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>

#include <memory>

namespace zel {
namespace devedaz_utility {

class executor
{
public:
    // Starts thread_count threads, each running the service's run loop.
    // Throws the thread library's error when a thread cannot be made.
    explicit executor(unsigned thread_count);
    ~executor();

    executor(const executor &) = delete;
    executor &operator=(const executor &) = delete;

    // Stops the service (queued jobs are not run) and joins every worker. Must not
    // be called from one of this executor's own threads.
    void stop();

    boost::asio::io_context &io_service() { return *io_service_; }

private:
    using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::unique_ptr<boost::thread_group> threads_;
    std::unique_ptr<boost::asio::io_context> io_service_;
    std::unique_ptr<work_guard> work_;
};

} // namespace devedaz_utility
} // namespace zel
