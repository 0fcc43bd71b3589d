// The one clock Meshkeeper's account and registration code reads "now" from: the
// system clock, or a clock that a test installs and moves by hand.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include <chrono>
#include <ctime>
#include <memory>

namespace zel {
namespace devedaz_utility {

class clock_source
{
public:
    virtual ~clock_source() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
};

// Installs the clock that every reading below goes through; null restores the
// system clock. Safe to call while other threads read the clock.
void set_clock_source(std::shared_ptr<const clock_source> source);

std::chrono::system_clock::time_point clock_now();
// Whole seconds since 1970 (C time).
std::time_t clock_time();
// The current UTC time to the second, as the second clock of Boost.Date_Time gives it.
boost::posix_time::ptime clock_universal_time();

} // namespace devedaz_utility
} // namespace zel
