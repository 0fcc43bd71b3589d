/*
 * Supplies the time in milliseconds, either from the system's monotonic clock or from a counter
 * moved by hand, whose listeners are called after each move.
 */
#include "Clock.h"

#include <algorithm>

namespace burrowd {

Clock::Ms SteadyClock::Now() const
{
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now().time_since_epoch());
}

Clock::Ms ManualClock::Now() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return now_;
}

void ManualClock::AddListener(ClockListener *listener)
{
    std::lock_guard<std::mutex> guard(lock_);
    listeners_.push_back(listener);
}

void ManualClock::RemoveListener(ClockListener *listener)
{
    std::lock_guard<std::mutex> guard(lock_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void ManualClock::Advance(Ms by)
{
    std::vector<ClockListener *> listeners;
    {
        std::lock_guard<std::mutex> guard(lock_);
        now_ += by;
        // Calling a copy without the lock lets listeners call Now, which takes it, without a
        // deadlock.
        listeners = listeners_;
    }
    for (ClockListener *listener : listeners)
        listener->OnClockAdvanced();
}

} // namespace burrowd
