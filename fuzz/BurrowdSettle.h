#pragma once

// For harnesses that drive Burrowd's code, whose work goes on in its worker
// pool and whose traces wait in a queue: each input ends with everything it
// set off finished and its traces written out, so that the next input starts
// afresh and the fuzzer's leak check finds nothing left to look at.

#include "TraceLogger.h"
#include "WorkerPool.h"

#include <condition_variable>
#include <mutex>

namespace fuzz {

// Starts the worker pool Burrowd has on one processor (the fewest threads it
// ever runs), so that waiting for every worker is brief. Call before anything
// else of Burrowd's.
inline void startSmallWorkerPool()
{
    size_t threads = 0;
    burrowd::SetThreadStartFilter(
        [&] { return threads++ < burrowd::WorkerPool::ThreadCountFor(1); });
    burrowd::WorkerPool::Instance();
    burrowd::SetThreadStartFilter(nullptr);
}

// Returns once every worker thread has finished what it was doing: each takes
// one item of a barrier. Then writes the queued traces out.
inline void settleBurrowd()
{
    const size_t threads = burrowd::WorkerPool::Instance().ThreadCount();
    std::mutex lock;
    std::condition_variable allArrived, allLeft;
    size_t arrived = 0, left = 0;
    for (size_t i = 0; i < threads; ++i)
        burrowd::PostWorkItem([&] {
            std::unique_lock<std::mutex> guard(lock);
            if (++arrived == threads)
                allArrived.notify_all();
            else
                allArrived.wait(guard, [&] { return arrived == threads; });
            if (++left == threads)
                allLeft.notify_one();
        });
    {
        std::unique_lock<std::mutex> guard(lock);
        allLeft.wait(guard, [&] { return left == threads; });
    }
    burrowd::TraceLogger::Instance().Flush();
}

} // namespace fuzz
