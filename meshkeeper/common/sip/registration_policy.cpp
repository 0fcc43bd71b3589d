/*
 * Works out the waits that sip_account turns into timers: the retry after a failed REGISTER, the
 * credential renewal and the re-registration after a route change. Only route_change_delay keeps
 * state between calls; the rest is arithmetic on the arguments.
 */
#include "sip/registration_policy.h"

#include <algorithm>

namespace zel {
namespace sip {

unsigned retry_delay_seconds(unsigned attempts, unsigned requested, const retry_settings &settings,
                             int last_code)
{
    unsigned delay = 0;
    if (attempts > 0) {
        delay = settings.retry_step != 0 ? settings.retry_step : settings.retry_interval;
        // Integer division makes the growth stepwise: with a step of 15, attempts 1 to 5 give 15 s
        // and attempts 6 to 8 give 30 s.
        if (attempts >= 3)
            delay *= attempts / 3;
    } else
        delay = requested != 0 ? requested : settings.first_retry;
    const unsigned cap = last_code == 403 ? 900u : settings.retry_interval;
    return std::min(delay, cap);
}

std::chrono::milliseconds with_jitter(unsigned seconds,
                                      const std::function<std::uint32_t()> &random)
{
    // At exactly 10 s the lowest result is 0 ms, so the wait cannot become negative.
    if (seconds >= 10)
        return std::chrono::milliseconds(static_cast<long long>(seconds) * 1000 +
                                         static_cast<long long>(random() % 20000) - 10000);
    return std::chrono::milliseconds(random() % 10000);
}

bool is_retried(int code)
{
    switch (code) {
    case 403:
    case 408:
    case 500:
    case 502:
    case 503:
    case 504:
        return true;
    default:
        return code >= 600 && code < 700;
    }
}

long long credential_update_in(long long now, long long expiry, unsigned granted)
{
    if (expiry == 0 || now + granted <= expiry - 3600)
        return -1;
    // With now 0, expiry 4000 and 600 granted, the refresh would pass second 400, so the update is
    // due in 400 s.
    const long long until_margin = expiry - 3600 - now;
    return until_margin > 0 ? until_margin : 5;
}

unsigned credential_retry_seconds(unsigned attempts)
{
    const unsigned delay = attempts > 2 ? (attempts / 2) * 120 : 120;
    return std::min(delay, 1800u);
}

unsigned route_change_delay::on_change(long long now_ms, bool usable, unsigned retry_interval,
                                       bool &reset_attempts)
{
    // Changes less than a minute apart give 8, 28, then 48 s.
    if (!has_last_ || (now_ms >= last_ms_ && now_ms - last_ms_ > 60000))
        delay_ = 8;
    else if (now_ms >= last_ms_)
        delay_ += 20;
    // A previous change in the future keeps the delay.
    has_last_ = true;
    last_ms_ = now_ms;
    reset_attempts = usable && !usable_;
    if (reset_attempts)
        delay_ = 5;
    usable_ = usable;
    return std::min(delay_, retry_interval);
}

} // namespace sip
} // namespace zel
