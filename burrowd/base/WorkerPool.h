#pragma once

// Burrowd's worker pool: one Asio io_context served by max(2 x processors of the
// affinity mask, 4) detached threads. It runs posted work items and the completions of
// asynchronous I/O. All threads are equal: items may run on any of them, several at a
// time, so objects guard their own state.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>

namespace burrowd {

class WorkerPool
{
public:
    // Created on first use; its threads end with the process.
    static WorkerPool &Instance();

    boost::asio::io_context &Context() { return context_; }
    size_t ThreadCount() const { return threads_; }

    // Threads for a number of processors: two per processor, at least four.
    static size_t ThreadCountFor(size_t processors);
    // Processors in the process affinity mask.
    static size_t AffinityProcessors();

private:
    WorkerPool();

    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    size_t threads_ = 0;
};

// Runs function(argument) on a worker thread.
void PostWorkItem(void (*function)(void *), void *argument);
void PostWorkItem(std::function<void()> work);

// The one entry routine through which Burrowd starts its threads: the new thread gets
// an alternate signal stack for the crash handler, runs function(argument) and ends.
// The thread is detached. False (traced) when it could not be started.
bool StartThread(unsigned (*function)(void *), void *argument);
bool StartThread(std::function<void()> body);

// Test seam: while set, every start first asks it; false makes the start fail as the
// system would without threads left (EAGAIN). None: every start goes to the system.
void SetThreadStartFilter(std::function<bool()> allow);

// Names the calling thread for debuggers (printf-style, formatted into 128 bytes; the
// system keeps the first 15 characters).
void SetThreadName(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Gives the calling thread an alternate signal stack, so that the crash handler also
// runs after a stack overflow. StartThread does this for its threads.
void EnsureAlternateSignalStack();

} // namespace burrowd
