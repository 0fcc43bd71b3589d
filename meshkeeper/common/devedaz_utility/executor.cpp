#include "devedaz_utility/executor.h"

namespace zel {
namespace devedaz_utility {

executor::executor(unsigned thread_count)
    : threads_(new boost::thread_group),
      io_service_(new boost::asio::io_context(static_cast<int>(thread_count))),
      work_(new work_guard(io_service_->get_executor()))
{
    try {
        for (unsigned i = 0; i < thread_count; ++i) {
            boost::asio::io_context *service = io_service_.get();
            // An error of the run loop is thrown on the worker thread.
            threads_->create_thread([service] { service->run(); });
        }
    } catch (...) {
        stop();
        throw;
    }
}

executor::~executor()
{
    io_service_->stop();
    threads_->join_all();
    work_.reset();
    io_service_.reset();
    threads_.reset();
}

void executor::stop()
{
    io_service_->stop();
    threads_->join_all();
}

} // namespace devedaz_utility
} // namespace zel
