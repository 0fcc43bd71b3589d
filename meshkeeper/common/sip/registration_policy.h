// When a SIP account retries its registration, renews its credential and
// re-registers after a route change: the numbers, apart from the timers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace zel {
namespace sip {

struct retry_settings
{
    unsigned retry_interval = 300; // usual cap; 0 disables retries
    unsigned retry_step = 15;      // base of the growing delay
    unsigned first_retry = 0;      // delay before any failed attempt
};

// The retry delay in whole seconds before jitter: after a attempts the step,
// times a / 3 from the third on (the interval when the step is 0); with no
// attempt yet the requested delay, or the first retry delay when that is 0.
// Capped at the interval, or at 900 s after a 403.
unsigned retry_delay_seconds(unsigned attempts, unsigned requested, const retry_settings &settings,
                             int last_code);

// Spreads a delay: 10 s or more moves by -10 000 to +9 999 ms; a shorter one
// becomes 0 to 9 999 ms. random gives evenly spread 32-bit values.
std::chrono::milliseconds with_jitter(unsigned seconds,
                                      const std::function<std::uint32_t()> &random);

// Whether a final answer is retried: 403, 408, 500, 502, 503, 504 and any 6xx.
bool is_retried(int code);

// After a successful REGISTER granting `granted` seconds at `now`, with a
// credential expiring at `expiry` (0: none): the seconds until the credential
// update, or -1 when the next refresh comes early enough (more than an hour
// before the expiry).
long long credential_update_in(long long now, long long expiry, unsigned granted);

// The wait before the next credential try after `attempts` failed ones.
unsigned credential_retry_seconds(unsigned attempts);

// The delays of re-registration after route changes.
class route_change_delay
{
public:
    // A route change at `now_ms` (milliseconds of calendar time) with the route
    // usable or not. Returns the delay in seconds, capped at the interval;
    // reset_attempts is set when the route has just become usable again.
    unsigned on_change(long long now_ms, bool usable, unsigned retry_interval,
                       bool &reset_attempts);
    // A registration succeeded: the route to the registrar is usable.
    void mark_usable() { usable_ = true; }

private:
    long long last_ms_ = 0;
    bool has_last_ = false;
    unsigned delay_ = 0;
    bool usable_ = false;
};

} // namespace sip
} // namespace zel
