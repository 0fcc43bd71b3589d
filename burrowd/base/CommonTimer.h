#pragma once

// One-shot timers on the process-wide timer queue.

#include "ActivityGate.h"
#include "Clock.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace burrowd {

class TimerDeletion;
class TimerQueue;

class Timer
{
public:
    virtual ~Timer() = default;
    virtual void Start(uint32_t dueMs) = 0;
    virtual void Cancel() = 0;
};

class CommonTimer : public Timer
{
public:
    using Callback = void (*)(void *);

    CommonTimer(Callback callback, void *userData);
    // Waits until no Start or Cancel runs and the callback is not running (at most
    // 5000 ms per wait); afterwards the callback is not called again.
    ~CommonTimer() override;

    // Fires once after dueMs; starting a running timer restarts it.
    void Start(uint32_t dueMs) override;
    void Cancel() override;

    // The process-wide queue; without a clock it follows the monotonic clock.
    static bool CreateQueue(std::shared_ptr<Clock> clock = nullptr);
    // Waits for running callbacks; afterwards no timer callback runs.
    static void DeleteQueue();

    static constexpr std::chrono::milliseconds kDeletionWait{5000};

private:
    struct Entry
    {
        std::shared_ptr<TimerQueue> queue;
        uint64_t id;
        std::shared_ptr<TimerDeletion> deletion;
    };
    void CancelAllLocked();

    Callback callback_;
    void *userData_;
    ActivityGate gate_;
    std::mutex listLock_;
    std::vector<Entry> entries_;
};

} // namespace burrowd
