/*
 * Counts the operations running inside an object under one mutex, so that closing can refuse new
 * ones and wait for the rest.
 */
#include "ActivityGate.h"

#include "BaseTraces.h"

namespace burrowd {

bool ActivityGate::Enter()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_)
        return false;
    ++active_;
    return true;
}

void ActivityGate::Leave()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (--active_ <= 0)
        idle_.notify_all();
}

void ActivityGate::WaitIdle()
{
    std::unique_lock<std::mutex> lock(lock_);
    if (active_ < 0)
        TraceWrite(traces::kGateNegative, TraceThreadId(), static_cast<uint32_t>(active_));
    idle_.wait(lock, [this] { return active_ <= 0; });
}

void ActivityGate::Close()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_)
            return;
        closed_ = true;
    }
    // WaitIdle takes lock_ itself, so the block above must have released it.
    WaitIdle();
}

} // namespace burrowd
