/*
 * Tests the worker pool, reference counting, the activity gate, the common timer and the
 * overlapped reader, each against real threads. Most timer tests install a hand-driven clock in
 * the shared timer queue, so that time moves just when a test advances it and the order of firings
 * can be compared exactly. The reader tests send numbered packets through a socket pair and check
 * what comes back through the callback. Where something must block, it runs in a second thread: a
 * short wait shows that it is still blocked, then the test releases it and waits with a generous
 * limit.
 */
#include "ActivityGate.h"
#include "Clock.h"
#include "CommonTimer.h"
#include "ManagedObject.h"
#include "OverlappedReader.h"
#include "WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace burrowd;
using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = 10s; // upper bound of any wait; never reached when all is well

// A count that tests can wait on.
class Counter
{
public:
    // Notifies with the lock held, so a waiter cannot return and destroy a Counter on its stack
    // while notify_all is still using it.
    void Add(int n = 1)
    {
        std::lock_guard<std::mutex> guard(lock_);
        value_ += n;
        changed_.notify_all();
    }
    int Value()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return value_;
    }
    // Accepts more than the wanted count, since several additions may land before the waiter
    // wakes. Returns false once kPatience has run out.
    bool WaitFor(int wanted)
    {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, kPatience, [&] { return value_ >= wanted; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int value_ = 0;
};

// Records which timers fired, in order.
struct FiringLog
{
    std::mutex lock;
    std::vector<int> fired;
    // Empties the log as it reads it, so each call returns what fired since the previous one.
    std::vector<int> Take()
    {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(fired, {});
    }
};

// The callback argument of a timer. The tests declare their tags before the timers, so the tags
// are destroyed after them.
struct Tag
{
    FiringLog *log;
    int id;
};

void RecordFiring(void *raw)
{
    auto *tag = static_cast<Tag *>(raw);
    std::lock_guard<std::mutex> guard(tag->log->lock);
    tag->log->fired.push_back(tag->id);
}

// The queue shares this manual clock, and the tests read the log straight after Advance. They rely
// on the due callbacks having finished when Advance returns.
class TimerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clock = std::make_shared<ManualClock>();
        CommonTimer::CreateQueue(clock);
    }
    // NoCallbackRunsAfterTheQueueIsDeleted has already deleted the queue when this runs, so
    // deleting it twice has to work.
    void TearDown() override { CommonTimer::DeleteQueue(); }

    std::shared_ptr<ManualClock> clock;
    FiringLog log;
};

} // namespace

TEST(WorkerPoolTest, ThreadCountIsTwoPerProcessorAndAtLeastFour)
{
    // Twice the processors, but not below four: 1 gives 2, raised to 4, while 3 gives 6 and 8
    // gives 16.
    EXPECT_EQ(WorkerPool::ThreadCountFor(1), 4u);
    EXPECT_EQ(WorkerPool::ThreadCountFor(2), 4u);
    EXPECT_EQ(WorkerPool::ThreadCountFor(3), 6u);
    EXPECT_EQ(WorkerPool::ThreadCountFor(8), 16u);
    EXPECT_EQ(WorkerPool::Instance().ThreadCount(),
              WorkerPool::ThreadCountFor(WorkerPool::AffinityProcessors()));
}

TEST(WorkerPoolTest, EveryThreadServesWorkItems)
{
    // Each item waits until all have started: that only ends when every pool thread
    // runs one at the same time.
    const int threads = static_cast<int>(WorkerPool::Instance().ThreadCount());
    Counter started, finished;
    for (int i = 0; i < threads; ++i) {
        PostWorkItem([&] {
            started.Add();
            started.WaitFor(threads);
            finished.Add();
        });
    }
    EXPECT_TRUE(finished.WaitFor(threads));

    Counter withArgument;
    // The other form of posting, a plain function with an argument. The 7 arrives just if the
    // pointer is passed through unchanged.
    PostWorkItem([](void *raw) { static_cast<Counter *>(raw)->Add(7); }, &withArgument);
    EXPECT_TRUE(withArgument.WaitFor(7));
}

TEST(ManagedObjectTest, FinalReleaseDeletes)
{
    // Reports its destruction through a flag outside the object, because the object itself may not
    // be read after the final release.
    struct Probe : ManagedObject
    {
        explicit Probe(bool *gone) : gone_(gone) {}
        ~Probe() override { *gone_ = true; }
        bool *gone_;
    };
    bool gone = false;
    auto *probe = new Probe(&gone);
    // A new object already counts one reference, so the first AddRef gives 2. Two releases then
    // bring it to 0, which deletes it.
    EXPECT_EQ(probe->AddRef(), 2u);
    EXPECT_EQ(probe->Release(), 1u);
    EXPECT_FALSE(gone);
    EXPECT_EQ(probe->Release(), 0u);
    EXPECT_TRUE(gone);
}

TEST(ActivityGateTest, CloseWaitsForRunningOperationsAndRefusesNewOnes)
{
    ActivityGate gate;
    ASSERT_TRUE(gate.Enter());
    std::atomic<bool> closed{false};
    // Close blocks while an operation is inside the gate, so it needs a thread of its own; called
    // here it would keep the test from ever reaching Leave.
    auto closer = std::async(std::launch::async, [&] {
        gate.Close();
        closed = true;
    });
    // A slow machine cannot make this check fail, since a blocked Close stays blocked however long
    // the wait takes.
    EXPECT_EQ(closer.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(closed);
    gate.Leave();
    EXPECT_EQ(closer.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(gate.Enter());
}

TEST_F(TimerTest, TimersFireInDueOrderAtTheirTimes)
{
    Tag a{&log, 1}, b{&log, 2}, c{&log, 3}, d{&log, 4};
    CommonTimer ta(RecordFiring, &a), tb(RecordFiring, &b), tc(RecordFiring, &c),
        td(RecordFiring, &d);
    ta.Start(30);
    tb.Start(10);
    tc.Start(20);
    td.Start(10); // same time as b, started later
    clock->Advance(9ms);
    EXPECT_TRUE(log.Take().empty());
    clock->Advance(1ms);
    EXPECT_EQ(log.Take(), (std::vector<int>{2, 4}));
    // This single step passes both remaining times, 20 and 30, and the timers must still fire by
    // due time: c (3) before a (1).
    clock->Advance(100ms);
    EXPECT_EQ(log.Take(), (std::vector<int>{3, 1}));
    clock->Advance(1000ms);
    EXPECT_TRUE(log.Take().empty()); // one-shot
}

TEST_F(TimerTest, StartingAgainRestartsAndCancelStops)
{
    Tag a{&log, 1}, b{&log, 2};
    CommonTimer restarted(RecordFiring, &a), cancelled(RecordFiring, &b);
    restarted.Start(10);
    restarted.Start(50); // the first is cancelled
    cancelled.Start(10);
    cancelled.Cancel();
    // At 10 ms neither fires: the first start of restarted was replaced and cancelled was stopped.
    // At 50 ms, 40 later, the second start comes due.
    clock->Advance(10ms);
    EXPECT_TRUE(log.Take().empty());
    clock->Advance(40ms);
    EXPECT_EQ(log.Take(), std::vector<int>{1});
    clock->Advance(100ms);
    EXPECT_TRUE(log.Take().empty());

    // A timer restarted from its own callback fires again.
    struct Again
    {
        CommonTimer *timer;
        int runs = 0;
    } again{nullptr};
    CommonTimer self(
        [](void *raw) {
            auto *state = static_cast<Again *>(raw);
            if (++state->runs < 3)
                state->timer->Start(5);
        },
        &again);
    // The timer needs the address of again and again needs the timer, so this link is made after
    // both exist and before the start.
    again.timer = &self;
    self.Start(5);
    // It fires at 5, 10 and 15 ms, and the third run does not start it again. The two steps left
    // over show that it stays stopped.
    for (int i = 0; i < 5; ++i)
        clock->Advance(5ms);
    EXPECT_EQ(again.runs, 3);
}

TEST_F(TimerTest, CancellingFromOtherThreadsIsSafe)
{
    Counter fired;
    std::vector<std::unique_ptr<CommonTimer>> timers;
    for (int i = 0; i < 8; ++i)
        timers.push_back(std::make_unique<CommonTimer>(
            [](void *raw) { static_cast<Counter *>(raw)->Add(); }, &fired));
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; !done; ++round) {
                // With eight timers, threads 0 and 2 start the even ones in even rounds and cancel
                // the odd ones in odd rounds; threads 1 and 3 do the reverse. So each timer is
                // started and cancelled by different threads while the clock advances.
                CommonTimer &timer = *timers[(t + round) % timers.size()];
                if (round % 2)
                    timer.Cancel();
                else
                    timer.Start(1 + round % 3);
            }
        });
    }
    for (int step = 0; step < 2000; ++step)
        clock->Advance(1ms);
    done = true;
    for (auto &thread : threads)
        thread.join();
    // Done after the threads have been joined, so that none of them can start a timer again.
    for (auto &timer : timers)
        timer->Cancel();
    const int afterCancel = fired.Value();
    clock->Advance(100ms);
    EXPECT_EQ(fired.Value(), afterCancel);
    // Guards against an empty success: had nothing fired at all, the check above would hold as
    // well.
    EXPECT_GT(afterCancel, 0);
}

TEST_F(TimerTest, DestructorWaitsForARunningCallback)
{
    // The callback signals entered, then stays inside until the test fulfils release. It sets
    // finished as its last act, so the flag tells whether it ran to its end.
    struct Slow
    {
        std::promise<void> entered;
        std::promise<void> release;
        std::atomic<bool> finished{false};
    } slow;
    auto *timer = new CommonTimer(
        [](void *raw) {
            auto *state = static_cast<Slow *>(raw);
            state->entered.set_value();
            state->release.get_future().wait();
            state->finished = true;
        },
        &slow);
    timer->Start(1);
    auto advance = std::async(std::launch::async, [&] { clock->Advance(1ms); });
    ASSERT_EQ(slow.entered.get_future().wait_for(kPatience), std::future_status::ready);
    auto destroy = std::async(std::launch::async, [&] {
        delete timer;
        // Read right after the delete, so it is true just if the destructor waited for the
        // callback.
        return slow.finished.load();
    });
    EXPECT_EQ(destroy.wait_for(50ms), std::future_status::timeout);
    slow.release.set_value();
    ASSERT_EQ(destroy.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(destroy.get());
    advance.get();
}

TEST_F(TimerTest, DestroyingATimerFromItsOwnCallbackDoesNotHang)
{
    struct Holder
    {
        CommonTimer *timer = nullptr;
    } holder;
    holder.timer = new CommonTimer(
        [](void *raw) {
            auto *h = static_cast<Holder *>(raw);
            // The destructor runs inside the very callback it would normally wait for, so waiting
            // here would never end. Afterwards the callback touches the holder and no longer the
            // timer.
            delete h->timer;
            h->timer = nullptr;
        },
        &holder);
    holder.timer->Start(1);
    auto advance = std::async(std::launch::async, [&] { clock->Advance(1ms); });
    ASSERT_EQ(advance.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(holder.timer, nullptr);
}

TEST_F(TimerTest, NoCallbackRunsAfterTheQueueIsDeleted)
{
    Tag a{&log, 1}, b{&log, 2};
    CommonTimer pending(RecordFiring, &a), late(RecordFiring, &b);
    pending.Start(10);
    CommonTimer::DeleteQueue();
    late.Start(10); // no queue: traced, never fires
    clock->Advance(100ms);
    EXPECT_TRUE(log.Take().empty());
}

TEST(TimerRealClock, FiresOnTheMonotonicClock)
{
    CommonTimer::CreateQueue();
    // Declared outside the block so that it outlives the timer, whose callback adds to it. The
    // timer in turn is gone before the queue is deleted.
    Counter fired;
    {
        CommonTimer timer([](void *raw) { static_cast<Counter *>(raw)->Add(); }, &fired);
        timer.Start(1);
        EXPECT_TRUE(fired.WaitFor(1));
    }
    CommonTimer::DeleteQueue();
}

namespace {

// What a reader handed to its callback.
struct Received
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint32_t> numbers;
    std::vector<uint8_t *> kept;
    std::vector<uint32_t> keptNumbers;
    bool ended = false;
    // Starts at a value other than 0, so that the expected code 0 must have come from the
    // callback.
    uint32_t endCode = 99;

    static bool OnData(uint8_t *buffer, uint32_t bytes, void *raw)
    {
        auto *self = static_cast<Received *>(raw);
        std::lock_guard<std::mutex> guard(self->lock);
        // Notifying before the fields change is fine, as a waiter cannot look at them until the
        // lock is released.
        self->changed.notify_all();
        if (!buffer) {
            self->ended = true;
            self->endCode = bytes;
            return false;
        }
        uint32_t number = 0;
        std::memcpy(&number, buffer, sizeof number);
        EXPECT_EQ(bytes, 100u);
        self->numbers.push_back(number);
        if (number % 10 == 0) { // keep this buffer: the next read needs a fresh one
            self->kept.push_back(buffer);
            self->keptNumbers.push_back(number);
            return false;
        }
        return true;
    }
    // The condition runs with the lock held, so it may read the fields directly but must not take
    // the lock itself.
    bool WaitFor(std::function<bool()> done)
    {
        std::unique_lock<std::mutex> wait(lock);
        return changed.wait_for(wait, kPatience, done);
    }
};

} // namespace

TEST(OverlappedReaderTest, DeliversInIssueOrderAndHandsOverKeptBuffers)
{
    int pair[2];
    // SOCK_SEQPACKET keeps packet boundaries, so a read yields one whole packet of 100 bytes.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    Received received;
    OverlappedReader *reader = AttachDeviceToCompletionPort(pair[0], Received::OnData, &received);
    ASSERT_NE(reader, nullptr);
    const uint32_t count = 20000;
    std::thread sender([&] {
        uint8_t packet[100] = {};
        for (uint32_t i = 0; i < count; ++i) {
            std::memcpy(packet, &i, sizeof i);
            ASSERT_EQ(send(pair[1], packet, sizeof packet, 0), 100);
        }
        close(pair[1]); // the end of data
    });
    sender.join();
    ASSERT_TRUE(received.WaitFor([&] { return received.ended; }));
    // Comes before the lock is taken, so a callback that still needs the lock can finish.
    reader->Release(); // no callback runs after this
    std::lock_guard<std::mutex> guard(received.lock);
    EXPECT_EQ(received.endCode, 0u);
    ASSERT_EQ(received.numbers.size(), count);
    for (uint32_t i = 0; i < count; ++i)
        ASSERT_EQ(received.numbers[i], i);
    // Kept buffers were not reused: they still hold their own packet.
    ASSERT_EQ(received.kept.size(), count / 10);
    for (size_t i = 0; i < received.kept.size(); ++i) {
        uint32_t number;
        std::memcpy(&number, received.kept[i], sizeof number);
        EXPECT_EQ(number, received.keptNumbers[i]);
        std::free(received.kept[i]);
    }
    close(pair[0]);
}

TEST(OverlappedReaderTest, ReleaseCancelsOutstandingReadsWithoutCallingBack)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    Received received;
    OverlappedReader *reader = AttachToCompletionPort(pair[0], Received::OnData, &received);
    const uint8_t packet[100] = {1};
    // On a little-endian machine this packet reads as number 1. That is not divisible by 10, so
    // the callback returns the buffer and the test has none to free.
    ASSERT_EQ(send(pair[1], packet, sizeof packet, 0), 100);
    ASSERT_TRUE(received.WaitFor([&] { return received.numbers.size() == 1; }));
    reader->Release();
    // The descriptor stays the caller's and still works.
    ASSERT_EQ(send(pair[1], packet, sizeof packet, 0), 100);
    uint8_t back[100];
    // The packet must reach this recv; a read still outstanding in the reader would have taken it.
    EXPECT_EQ(recv(pair[0], back, sizeof back, 0), 100);
    close(pair[0]);
    close(pair[1]);
    std::lock_guard<std::mutex> guard(received.lock);
    EXPECT_FALSE(received.ended);
}
