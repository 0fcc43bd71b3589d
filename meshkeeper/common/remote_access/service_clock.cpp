/*
 * Adds a process-wide offset to the system time, so that log times and timers follow one shifted
 * clock. advance() raises the offset and switches driven on for good; to_wait_duration then limits
 * how long a timer sleeps before asio compares its expiry with now() again.
 */
#include "remote_access/service_clock.h"

#include <algorithm>
#include <atomic>

namespace {

std::atomic<service_clock::rep> offset{0};
std::atomic<bool> driven{false};

// How long a timer sleeps at most while tests drive the clock.
constexpr auto driven_slice = std::chrono::milliseconds(20);

} // namespace

service_clock::time_point service_clock::now() noexcept
{
    const auto real = base_clock::now().time_since_epoch();
    return time_point(real + duration(offset.load()));
}

std::time_t service_clock::to_time_t(const time_point &time) noexcept
{
    return base_clock::to_time_t(base_clock::time_point(time.time_since_epoch()));
}

service_clock::time_point service_clock::from_time_t(std::time_t time) noexcept
{
    return time_point(base_clock::from_time_t(time).time_since_epoch());
}

std::string service_clock::local_time_text(const time_point &time)
{
    const std::time_t seconds = to_time_t(time);
    std::tm local{};
    char text[64] = {};
    if (!::localtime_r(&seconds, &local) ||
        std::strftime(text, sizeof text, "%Y-%b-%d %H:%M:%S", &local) == 0)
        return std::to_string(seconds);
    return text;
}

void service_clock::advance(duration by) noexcept
{
    // Set before the offset, so that a thread which sees the moved time also sees that waits must
    // be cut.
    driven = true;
    offset += by.count();
}

bool service_clock::is_driven() noexcept
{
    return driven;
}

service_clock::duration service_wait_traits::to_wait_duration(const service_clock::duration &d)
{
    if (!service_clock::is_driven())
        return d;
    // A wait of an hour becomes 20 ms; a shorter or already negative one passes unchanged.
    return std::min<service_clock::duration>(d, driven_slice);
}

service_clock::duration service_wait_traits::to_wait_duration(const service_clock::time_point &t)
{
    return to_wait_duration(t - service_clock::now());
}
