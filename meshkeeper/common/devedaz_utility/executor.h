// A pool of worker threads running one I/O service. Owners post jobs to
// io_service(), build strands on it and arm timers with it.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>

#include <memory>
#include <vector>

namespace zel {
namespace devedaz_utility {

class executor
{
public:
    // Starts thread_count threads, each running the service's run loop.
    // Throws the thread library's error when a thread cannot be made.
    explicit executor(unsigned thread_count);
    // May run on one of the executor's own threads (the last reference to its owner
    // let go by a job): that thread is left to return from its job on its own, with
    // the service kept until it has, and every other thread is joined.
    ~executor();

    executor(const executor &) = delete;
    executor &operator=(const executor &) = delete;

    // Stops the service (queued jobs are not run) and joins every worker but the
    // calling thread, when it is one of them.
    void stop();

    boost::asio::io_context &io_service() { return *io_service_; }

private:
    using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    void join_others();

    std::vector<boost::thread> threads_;
    std::shared_ptr<boost::asio::io_context> io_service_;
    std::unique_ptr<work_guard> work_;
};

} // namespace devedaz_utility
} // namespace zel
