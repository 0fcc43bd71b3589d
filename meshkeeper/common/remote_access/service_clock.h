// The remote-access service's clock: the system clock, which tests may move
// forward. Its timers (service_timer) fire by this clock; once a test has moved
// it, every wait is cut into short slices so that a timer notices the move.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>

#include <chrono>
#include <ctime>
#include <string>

struct service_clock
{
    using base_clock = std::chrono::system_clock;
    using duration = base_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<service_clock, duration>;
    static constexpr bool is_steady = false;

    static time_point now() noexcept;
    static std::time_t to_time_t(const time_point &time) noexcept;
    static time_point from_time_t(std::time_t time) noexcept;
    // "2014-Jan-31 23:30:00" in local time.
    static std::string local_time_text(const time_point &time);

    // For tests: moves the clock forward by that much.
    static void advance(duration by) noexcept;
    static bool is_driven() noexcept;
};

struct service_wait_traits
{
    static service_clock::duration to_wait_duration(const service_clock::duration &d);
    static service_clock::duration to_wait_duration(const service_clock::time_point &t);
};

using service_timer = boost::asio::basic_waitable_timer<service_clock, service_wait_traits>;
