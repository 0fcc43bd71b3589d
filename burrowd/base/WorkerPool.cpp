/*
 * Runs posted work on a fixed set of threads and starts separate detached threads on request. Both
 * kinds go through StartThread and ThreadEntry, which sets up a signal stack before the thread's
 * function runs. Posted items wait in one io_context shared by the workers, so they may run at the
 * same time and finish in any order. The first use of Instance creates the pool.
 */
#include "WorkerPool.h"

#include "BaseTraces.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace burrowd {

namespace {

struct ThreadStart
{
    unsigned (*function)(void *);
    void *argument;
};

// Destroyed as its thread ends. The stack is disabled before it is freed, so that no signal
// handler runs on released memory.
struct AlternateStack
{
    void *memory = nullptr;
    ~AlternateStack()
    {
        if (!memory)
            return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        std::free(memory);
    }
};

void *ThreadEntry(void *raw)
{
    const ThreadStart start = *static_cast<ThreadStart *>(raw);
    delete static_cast<ThreadStart *>(raw);
    EnsureAlternateSignalStack();
    start.function(start.argument);
    return nullptr;
}

unsigned RunFunction(void *raw)
{
    // Takes ownership, so the function and its captures are destroyed on the new thread.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()> *>(raw));
    (*body)();
    return 0;
}

unsigned WorkerLoop(void *raw)
{
    // The work guard keeps run() from returning when the queue is empty.
    static_cast<boost::asio::io_context *>(raw)->run();
    return 0;
}

void RunWorkItem(void (*function)(void *), void *argument)
{
    function(argument);
}

std::mutex g_filterLock;
std::function<bool()> g_startFilter;
std::atomic<bool> g_haveFilter{false};

bool StartAllowed()
{
    if (!g_haveFilter.load())
        return true;
    // The flag spares the lock while no filter is set; the filter is tested again because it may
    // have been cleared since. It runs with the lock held, so it must not start threads or set a
    // filter itself.
    std::lock_guard<std::mutex> guard(g_filterLock);
    return !g_startFilter || g_startFilter();
}

} // namespace

void EnsureAlternateSignalStack()
{
    thread_local AlternateStack stack;
    if (stack.memory)
        return;
    const size_t size = std::max<size_t>(SIGSTKSZ, 64 * 1024);
    stack.memory = std::malloc(size);
    // memory stays null here, so a later call on this thread tries again.
    if (!stack.memory)
        return;
    stack_t alt{};
    alt.ss_sp = stack.memory;
    alt.ss_size = size;
    sigaltstack(&alt, nullptr);
}

size_t WorkerPool::ThreadCountFor(size_t processors)
{
    // One processor gives 4 threads, eight give 16.
    return std::max<size_t>(2 * processors, 4);
}

size_t WorkerPool::AffinityProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<size_t>(CPU_COUNT(&set));
}

WorkerPool &WorkerPool::Instance()
{
    static WorkerPool *pool = new WorkerPool(); // never destroyed: threads end with the process
    return *pool;
}

WorkerPool::WorkerPool() : work_(boost::asio::make_work_guard(context_))
{
    const size_t processors = AffinityProcessors();
    const size_t wanted = ThreadCountFor(processors);
    // Stops at the first failure and keeps the threads already running. Workers get context_
    // directly, since Instance is still initialising its static at this point.
    while (threads_ < wanted && StartThread(WorkerLoop, &context_))
        ++threads_;
    TraceWrite(traces::kPoolStarted, TraceThreadId(), threads_, processors);
}

void PostWorkItem(void (*function)(void *), void *argument)
{
    boost::asio::post(WorkerPool::Instance().Context(),
                      [function, argument] { RunWorkItem(function, argument); });
}

void PostWorkItem(std::function<void()> work)
{
    boost::asio::post(WorkerPool::Instance().Context(), std::move(work));
}

bool StartThread(unsigned (*function)(void *), void *argument)
{
    auto *start = new ThreadStart{function, argument};
    pthread_t thread;
    // A refused start reports EAGAIN, as pthread_create does when resources run out, and so takes
    // the same failure path.
    const int error =
        StartAllowed() ? pthread_create(&thread, nullptr, ThreadEntry, start) : EAGAIN;
    // Once creation succeeds, start belongs to ThreadEntry and must not be touched here. On false
    // the caller still owns argument.
    if (error != 0) {
        delete start;
        TraceWrite(traces::kThreadStartFailed, TraceThreadId(), error);
        return false;
    }
    pthread_detach(thread);
    return true;
}

bool StartThread(std::function<void()> body)
{
    auto *owned = new std::function<void()>(std::move(body));
    if (StartThread(RunFunction, owned))
        return true;
    delete owned;
    return false;
}

void SetThreadStartFilter(std::function<bool()> allow)
{
    std::lock_guard<std::mutex> guard(g_filterLock);
    g_startFilter = std::move(allow);
    // Stored under the lock so that the flag and the filter change together; an empty function
    // removes the filter.
    g_haveFilter.store(static_cast<bool>(g_startFilter));
}

void SetThreadName(const char *format, ...)
{
    char name[128] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(name, sizeof name, format, args);
    va_end(args);
    char kept[16] = {};
    // Linux rejects a name of more than 15 characters instead of cutting it, so it is cut here:
    // "worker-connection-12" becomes "worker-connecti".
    std::snprintf(kept, sizeof kept, "%s", name);
    pthread_setname_np(pthread_self(), kept);
}

} // namespace burrowd
