/*
 * Serves the current time from a replaceable source, with clock_now as the single point that the
 * other two readings pass through.
 */
#include "devedaz_utility/clock.h"

#include <boost/date_time/posix_time/conversion.hpp>

#include <atomic>

namespace zel {
namespace devedaz_utility {

namespace {

std::shared_ptr<const clock_source> installed_source;

} // namespace

void set_clock_source(std::shared_ptr<const clock_source> source)
{
    std::atomic_store(&installed_source, std::move(source));
}

std::chrono::system_clock::time_point clock_now()
{
    // This copy keeps the source alive during now(), even if another thread replaces it meanwhile.
    const auto source = std::atomic_load(&installed_source);
    return source ? source->now() : std::chrono::system_clock::now();
}

std::time_t clock_time()
{
    return std::chrono::system_clock::to_time_t(clock_now());
}

boost::posix_time::ptime clock_universal_time()
{
    return boost::posix_time::from_time_t(clock_time());
}

} // namespace devedaz_utility
} // namespace zel
