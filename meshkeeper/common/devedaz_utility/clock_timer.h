// A deadline timer that reads Meshkeeper's clock (clock.h): with a test clock
// installed, a wait ends once the test has moved the clock past its deadline.
// The timer looks at the clock at least once a second.
#pragma once

#include "devedaz_utility/clock.h"

#include <boost/asio/basic_waitable_timer.hpp>

#include <algorithm>
#include <chrono>

namespace zel {
namespace devedaz_utility {

struct meshkeeper_clock
{
    using duration = std::chrono::system_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::system_clock::time_point;
    static constexpr bool is_steady = false;
    static time_point now() { return clock_now(); }
};

struct meshkeeper_clock_wait_traits
{
    static meshkeeper_clock::duration to_wait_duration(const meshkeeper_clock::duration &d)
    {
        return std::min<meshkeeper_clock::duration>(d, std::chrono::seconds(1));
    }
    static meshkeeper_clock::duration to_wait_duration(const meshkeeper_clock::time_point &t)
    {
        return to_wait_duration(t - meshkeeper_clock::now());
    }
};

using clock_timer =
    boost::asio::basic_waitable_timer<meshkeeper_clock, meshkeeper_clock_wait_traits>;

} // namespace devedaz_utility
} // namespace zel
