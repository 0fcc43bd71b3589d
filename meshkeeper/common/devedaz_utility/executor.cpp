#include "devedaz_utility/executor.h"

namespace zel {
namespace devedaz_utility {

executor::executor(unsigned thread_count)
    : io_service_(std::make_shared<boost::asio::io_context>(static_cast<int>(thread_count))),
      work_(new work_guard(io_service_->get_executor()))
{
    try {
        for (unsigned i = 0; i < thread_count; ++i) {
            // Each worker holds the service, so that it outlives a worker still
            // returning from its job when the executor has gone.
            // An error of the run loop is thrown on the worker thread.
            threads_.emplace_back([service = io_service_] { service->run(); });
        }
    } catch (...) {
        stop();
        throw;
    }
}

executor::~executor()
{
    io_service_->stop();
    join_others();
    work_.reset();
}

void executor::stop()
{
    io_service_->stop();
    join_others();
}

void executor::join_others()
{
    const auto self = boost::this_thread::get_id();
    for (auto &thread : threads_) {
        if (!thread.joinable())
            continue;
        if (thread.get_id() == self)
            thread.detach(); // it ends when the job it runs returns
        else
            thread.join();
    }
}

} // namespace devedaz_utility
} // namespace zel
