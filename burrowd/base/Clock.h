#pragma once

// The time base of the timer queue. SteadyClock follows the system's monotonic clock;
// ManualClock moves only when a test advances it, so timer tests need no sleeps.

#include <chrono>
#include <mutex>
#include <vector>

namespace burrowd {

class ClockListener
{
public:
    virtual ~ClockListener() = default;
    // Called after the clock moved; returns once the listener has caught up with it.
    virtual void OnClockAdvanced() = 0;
};

class Clock
{
public:
    using Ms = std::chrono::milliseconds;
    virtual ~Clock() = default;
    virtual Ms Now() const = 0;
    // True when the clock only moves through Advance and tells its listeners.
    virtual bool IsManual() const { return false; }
    virtual void AddListener(ClockListener *) {}
    virtual void RemoveListener(ClockListener *) {}
};

class SteadyClock : public Clock
{
public:
    Ms Now() const override;
};

class ManualClock : public Clock
{
public:
    Ms Now() const override;
    bool IsManual() const override { return true; }
    void AddListener(ClockListener *listener) override;
    void RemoveListener(ClockListener *listener) override;
    // Moves the clock on and returns once every timer that became due has fired and
    // its callback has returned.
    void Advance(Ms by);

private:
    mutable std::mutex lock_;
    Ms now_{0};
    std::vector<ClockListener *> listeners_;
};

} // namespace burrowd
