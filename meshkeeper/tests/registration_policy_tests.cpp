// Retry, credential and route-change delays of a SIP account's registration.
#include "sip/registration_policy.h"

#include <gtest/gtest.h>

using namespace zel::sip;

TEST(registration_policy, retry_delays_grow_and_are_capped)
{
    const retry_settings defaults;
    const struct
    {
        unsigned attempts;
        int last_code;
        unsigned seconds;
    } cases[] = {
        {0, 503, 0},    {1, 503, 15},    {2, 503, 15},    {3, 503, 15},
        {6, 503, 30},   {59, 503, 285},  {60, 503, 300},  {600, 503, 300},
        {60, 403, 300}, {180, 403, 900}, {600, 403, 900},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.seconds, retry_delay_seconds(c.attempts, 0, defaults, c.last_code))
            << c.attempts << " attempts, last " << c.last_code;
    // With no failed attempt a requested delay is used, capped at the interval.
    EXPECT_EQ(8u, retry_delay_seconds(0, 8, defaults, 0));
    EXPECT_EQ(300u, retry_delay_seconds(0, 1000, defaults, 0));
    retry_settings no_step;
    no_step.retry_step = 0;
    EXPECT_EQ(300u, retry_delay_seconds(1, 0, no_step, 503));
}

TEST(registration_policy, jitter_bounds)
{
    const auto low = [] { return std::uint32_t{0}; };
    const auto high = [] { return std::uint32_t{0xffffffffu} - (0xffffffffu % 20000) - 1; };
    EXPECT_EQ(5000, with_jitter(15, low).count());
    EXPECT_EQ(24999, with_jitter(15, high).count());
    EXPECT_EQ(0, with_jitter(0, low).count());
    EXPECT_EQ(9999, with_jitter(9, [] { return std::uint32_t{19999}; }).count());
    EXPECT_EQ(290000, with_jitter(300, low).count());
}

TEST(registration_policy, retried_answers)
{
    for (int code : {403, 408, 500, 502, 503, 504, 600, 603, 699})
        EXPECT_TRUE(is_retried(code)) << code;
    for (int code : {200, 401, 404, 407, 501, 505, 700})
        EXPECT_FALSE(is_retried(code)) << code;
}

TEST(registration_policy, credential_updates)
{
    const long long now = 1'000'000;
    EXPECT_EQ(5, credential_update_in(now, now + 1800, 300));     // inside the margin
    EXPECT_EQ(-1, credential_update_in(now, now + 7200, 300));    // refresh comes in time
    EXPECT_EQ(3400, credential_update_in(now, now + 7000, 3600)); // before the margin
    EXPECT_EQ(-1, credential_update_in(now, 0, 300));
    const unsigned retries[][2] = {{1, 120}, {2, 120}, {3, 120}, {4, 240}, {10, 600}, {40, 1800}};
    for (const auto &r : retries)
        EXPECT_EQ(r[1], credential_retry_seconds(r[0])) << r[0];
}

TEST(registration_policy, route_change_delays)
{
    route_change_delay delays;
    delays.mark_usable();
    bool reset = false;
    EXPECT_EQ(8u, delays.on_change(0, true, 300, reset));
    EXPECT_FALSE(reset);
    EXPECT_EQ(28u, delays.on_change(30'000, true, 300, reset));
    EXPECT_EQ(8u, delays.on_change(30'000 + 120'000, true, 300, reset));
    // Lost, then usable again within the minute: 5 s and the attempts start over.
    EXPECT_EQ(28u, delays.on_change(160'000, false, 300, reset));
    EXPECT_EQ(5u, delays.on_change(170'000, true, 300, reset));
    EXPECT_TRUE(reset);
    // Capped at the retry interval.
    EXPECT_EQ(20u, delays.on_change(175'000, true, 20, reset));
}
