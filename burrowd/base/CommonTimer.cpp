/*
 * Starts and cancels one-shot timers on a process-wide queue that can be replaced while timers
 * exist. Each entry keeps a reference to the queue it was created on, so it can still be deleted
 * there after a swap. Once the gate is closed Start and Cancel do nothing, and the destructor
 * waits for the deletions to be signalled.
 */
#include "CommonTimer.h"

#include "BaseTraces.h"
#include "TimerQueue.h"

#include <algorithm>

namespace burrowd {

namespace {

std::mutex g_queueLock;
std::shared_ptr<TimerQueue> g_queue;

std::shared_ptr<TimerQueue> CurrentQueue()
{
    std::lock_guard<std::mutex> guard(g_queueLock);
    return g_queue;
}

} // namespace

bool CommonTimer::CreateQueue(std::shared_ptr<Clock> clock)
{
    if (!clock)
        clock = std::make_shared<SteadyClock>();
    auto queue = std::make_shared<TimerQueue>(std::move(clock));
    std::shared_ptr<TimerQueue> previous;
    {
        std::lock_guard<std::mutex> guard(g_queueLock);
        previous = std::move(g_queue);
        g_queue = std::move(queue);
    }
    // Done outside g_queueLock, because a callback that Shutdown waits for may call Start, which
    // takes that lock.
    if (previous)
        previous->Shutdown();
    TraceWriteValue(traces::kTimerQueueCreated, TraceThreadId());
    return true;
}

void CommonTimer::DeleteQueue()
{
    std::shared_ptr<TimerQueue> queue;
    {
        std::lock_guard<std::mutex> guard(g_queueLock);
        queue = std::move(g_queue);
    }
    if (!queue)
        return;
    queue->Shutdown();
    TraceWriteValue(traces::kTimerQueueDeleted, TraceThreadId());
}

CommonTimer::CommonTimer(Callback callback, void *userData)
    : callback_(callback), userData_(userData)
{
}

CommonTimer::~CommonTimer()
{
    // Comes first, so no Start can add an entry after the list is collected.
    gate_.Close();
    std::vector<std::shared_ptr<TimerDeletion>> deletions;
    bool onCallbackThread = false;
    {
        std::lock_guard<std::mutex> guard(listLock_);
        CancelAllLocked();
        for (const Entry &entry : entries_) {
            deletions.push_back(entry.deletion);
            onCallbackThread = onCallbackThread || entry.queue->OnCallbackThread();
        }
        entries_.clear();
    }
    if (onCallbackThread) {
        // Destroyed from a timer callback: waiting for it would wait for ourselves.
        TraceWriteValue(traces::kTimerOwnCallback, TraceThreadId());
        return;
    }
    // At most 64 deletions per wait, 5000 ms per wait.
    for (size_t first = 0; first < deletions.size(); first += 64) {
        // The group shares one deadline: if its first deletion takes 4000 ms, 1000 ms remain for
        // the others. A timeout gives up on this group only, so 130 deletions form three groups
        // and wait 15 seconds at most.
        const auto deadline = std::chrono::steady_clock::now() + kDeletionWait;
        const size_t last = std::min(deletions.size(), first + 64);
        for (size_t i = first; i < last; ++i) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (!deletions[i]->WaitFor(std::max(left, std::chrono::milliseconds(0)))) {
                TraceWrite(traces::kTimerWaitTimedOut, TraceThreadId(), last - i);
                break;
            }
        }
    }
}

void CommonTimer::CancelAllLocked()
{
    // Finished deletions are dropped so that restarts do not grow the list; pending ones stay for
    // the destructor to wait on. The caller holds listLock_.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [](const Entry &entry) {
                                      return entry.deletion && entry.deletion->IsSignalled();
                                  }),
                   entries_.end());
    for (Entry &entry : entries_) {
        if (!entry.deletion)
            entry.deletion = entry.queue->Delete(entry.id);
    }
}

void CommonTimer::Start(uint32_t dueMs)
{
    ActivityGate::Scope scope(gate_);
    if (!scope)
        return;
    std::lock_guard<std::mutex> guard(listLock_);
    CancelAllLocked();
    const std::shared_ptr<TimerQueue> queue = CurrentQueue();
    // The lambda copies the callback and its data instead of capturing this, so running it never
    // touches the timer object.
    const uint64_t id =
        queue ? queue->Create(dueMs, [callback = callback_, data = userData_] { callback(data); })
              : 0;
    // The earlier timer is already cancelled at this point, so nothing is armed.
    if (id == 0) {
        TraceWrite(traces::kTimerNoQueue, TraceThreadId(), dueMs);
        return;
    }
    entries_.push_back({queue, id, nullptr});
}

void CommonTimer::Cancel()
{
    ActivityGate::Scope scope(gate_);
    if (!scope)
        return;
    std::lock_guard<std::mutex> guard(listLock_);
    CancelAllLocked();
}

} // namespace burrowd
