#pragma once

// A queue of one-shot timers on a clock, served by one thread of its own. Timers fire
// in the order of their due times (timers due at the same time in the order they were
// created); callbacks run on the queue's thread, one at a time.

#include "Clock.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace burrowd {

// Signalled once a deleted timer will not run again and no callback of it is running.
class TimerDeletion
{
public:
    void Signal();
    bool IsSignalled();
    // False when the time ran out first.
    bool WaitFor(std::chrono::milliseconds timeout);

private:
    std::mutex lock_;
    std::condition_variable done_;
    bool signalled_ = false;
};

class TimerQueue : public ClockListener
{
public:
    using TimerId = uint64_t;

    explicit TimerQueue(std::shared_ptr<Clock> clock);
    ~TimerQueue() override;

    // A timer that calls callback once, dueMs after now; 0 once the queue is shut down.
    TimerId Create(uint32_t dueMs, std::function<void()> callback);
    // Removes a timer without waiting for it.
    std::shared_ptr<TimerDeletion> Delete(TimerId id);
    // Waits for a running callback; afterwards no callback runs.
    void Shutdown();
    bool OnCallbackThread() const { return std::this_thread::get_id() == threadId_; }

    void OnClockAdvanced() override;

private:
    using Key = std::pair<Clock::Ms, uint64_t>;
    void Loop();

    std::shared_ptr<Clock> clock_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable settled_;
    std::map<Key, std::function<void()>> pending_;
    std::unordered_map<TimerId, Key> keys_;
    TimerId nextId_ = 1;
    TimerId running_ = 0;
    std::shared_ptr<TimerDeletion> runningDeletion_;
    Clock::Ms processedUpTo_{-1};
    bool stop_ = false;
    std::thread thread_;
    std::thread::id threadId_;
};

} // namespace burrowd
