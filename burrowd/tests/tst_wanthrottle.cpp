// The WAN throttle on a manual clock: credits, the doubling interval, the record's end
// after a quiet interval, and Reset.
#include "CommonTimer.h"
#include "WanThrottle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

using namespace burrowd;

namespace {

using Note = std::tuple<uint32_t, int32_t, uint8_t>; // interval, credits, active

class WanThrottleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clock = std::make_shared<ManualClock>();
        CommonTimer::CreateQueue(clock);
        throttle = std::make_unique<WanThrottle>(
            [this](const Ipv6Address &to, uint32_t interval, int32_t credits, uint8_t active) {
                std::lock_guard<std::mutex> guard(lock);
                EXPECT_EQ(to, peer);
                notes.emplace_back(interval, credits, active);
            });
    }
    void TearDown() override
    {
        throttle.reset();
        CommonTimer::DeleteQueue();
    }
    std::vector<Note> Notes()
    {
        std::lock_guard<std::mutex> guard(lock);
        return notes;
    }
    void Seconds(int seconds) { clock->Advance(std::chrono::seconds(seconds)); }

    const Ipv6Address peer{0xfd, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    std::shared_ptr<ManualClock> clock;
    std::unique_ptr<WanThrottle> throttle;
    std::mutex lock;
    std::vector<Note> notes;
};

TEST_F(WanThrottleTest, OneRequestPerIntervalBothReportedWithoutCredit)
{
    EXPECT_TRUE(throttle->Allow(peer));
    Seconds(1);
    EXPECT_FALSE(throttle->Allow(peer));
    EXPECT_EQ(Notes(), (std::vector<Note>{{30, 0, 1}, {30, 0, 1}}));
    // Another peer is not held back.
    EXPECT_TRUE(throttle->HasRecord(peer));
    EXPECT_FALSE(throttle->HasRecord(Ipv6Address{0xfd, 1}));
}

TEST_F(WanThrottleTest, IntervalDoublesUpToThreeMinutesWhileRequestsKeepComing)
{
    std::vector<uint32_t> intervals;
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(throttle->Allow(peer)) << round;
        intervals.push_back(std::get<0>(Notes().back()));
        // Just before the expiry the request is still denied.
        Seconds(static_cast<int>(intervals.back()) - 1);
        EXPECT_FALSE(throttle->Allow(peer)) << round;
        Seconds(1);
    }
    EXPECT_EQ(intervals, (std::vector<uint32_t>{30, 60, 120, 180, 180}));
}

TEST_F(WanThrottleTest, QuietIntervalDropsTheRecordSilently)
{
    ASSERT_TRUE(throttle->Allow(peer));
    Seconds(30); // the credit returns, the interval becomes 60
    EXPECT_TRUE(throttle->HasRecord(peer));
    Seconds(59);
    EXPECT_TRUE(throttle->HasRecord(peer));
    Seconds(1);
    EXPECT_FALSE(throttle->HasRecord(peer));
    EXPECT_EQ(Notes().size(), 1u);
    // A new record starts again at 30 s.
    EXPECT_TRUE(throttle->Allow(peer));
    EXPECT_EQ(Notes().back(), Note(30, 0, 1));
}

TEST_F(WanThrottleTest, ResetNotifiesOnceAndOnlyForAKnownPeer)
{
    throttle->Reset(peer);
    EXPECT_TRUE(Notes().empty());
    ASSERT_TRUE(throttle->Allow(peer));
    throttle->Reset(peer);
    throttle->Reset(peer);
    EXPECT_EQ(Notes(), (std::vector<Note>{{30, 0, 1}, {0, 0, 0}}));
    EXPECT_FALSE(throttle->HasRecord(peer));
    // The old timer is gone with its record: the next request is allowed at once.
    EXPECT_TRUE(throttle->Allow(peer));
    Seconds(200);
}

} // namespace
