// A clock the test moves by hand, installed as Meshkeeper's clock while it lives.
#pragma once

#include "devedaz_utility/clock.h"

#include <atomic>
#include <chrono>
#include <memory>

class manual_clock : public zel::devedaz_utility::clock_source
{
public:
    using time_point = std::chrono::system_clock::time_point;

    // Starts at the current time, in whole seconds.
    manual_clock()
        : now_(std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count())
    {
    }

    time_point now() const override { return time_point(std::chrono::seconds(now_.load())); }
    void advance(std::chrono::seconds by) { now_ += by.count(); }

private:
    std::atomic<long long> now_;
};

// Installs a manual clock for one scope.
class scoped_manual_clock
{
public:
    scoped_manual_clock() : clock_(std::make_shared<manual_clock>())
    {
        zel::devedaz_utility::set_clock_source(clock_);
    }
    ~scoped_manual_clock() { zel::devedaz_utility::set_clock_source(nullptr); }
    scoped_manual_clock(const scoped_manual_clock &) = delete;
    scoped_manual_clock &operator=(const scoped_manual_clock &) = delete;

    manual_clock &operator*() { return *clock_; }
    manual_clock *operator->() { return clock_.get(); }

private:
    std::shared_ptr<manual_clock> clock_;
};
