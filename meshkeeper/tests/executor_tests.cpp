#include "devedaz_utility/executor.h"
#include "devedaz_utility/pj_thread_registration.h"
#include "logging/boost_logger.h"
#include "logging/logging.h"
#include "meshkeeper/log_capture.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

using zel::devedaz_utility::executor;

TEST(Executor, ZeroThreadsNeverRunsAJob)
{
    std::atomic<bool> ran{false};
    {
        executor pool(0);
        boost::asio::post(pool.io_service(), [&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

TEST(Executor, RunsJobsOnItsThreads)
{
    executor pool(3);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::promise<void> all_done;
    std::atomic<int> left{30};
    for (int i = 0; i < 30; ++i) {
        boost::asio::post(pool.io_service(), [&] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            if (--left == 0)
                all_done.set_value();
        });
    }
    ASSERT_EQ(std::future_status::ready, all_done.get_future().wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0u, threads.count(std::this_thread::get_id()));
    EXPECT_GE(threads.size(), 1u);
    EXPECT_LE(threads.size(), 3u);
}

TEST(Executor, StopLeavesQueuedJobsUnrunAndDestroysThem)
{
    // Every queued handler holds a copy of token; its use count shows how many live.
    auto token = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    std::promise<void> first_running;
    std::promise<void> let_first_finish;
    auto gate = let_first_finish.get_future().share();
    {
        executor pool(1);
        boost::asio::post(pool.io_service(), [&, gate] {
            first_running.set_value();
            gate.wait();
            ++ran;
        });
        ASSERT_EQ(std::future_status::ready,
                  first_running.get_future().wait_for(std::chrono::seconds(10)));
        for (int i = 0; i < 5; ++i)
            boost::asio::post(pool.io_service(), [&ran, token] { ++ran; });
        boost::asio::steady_timer timer(pool.io_service(), std::chrono::hours(1));
        timer.async_wait([&ran, token](const boost::system::error_code &) { ++ran; });
        EXPECT_EQ(7, token.use_count());

        std::thread stopper([&] { pool.stop(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pool.io_service().stopped() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        let_first_finish.set_value();
        stopper.join(); // stop waits for the running job, then returns
        EXPECT_EQ(1, ran.load());
        EXPECT_EQ(7, token.use_count()); // queued, neither run nor destroyed
        pool.stop();                     // a second stop finds nothing to do
        timer.cancel();                  // cancelling queues the timer's handler, unrun
    }
    // Destruction after stop destroys what was queued without running it.
    EXPECT_EQ(1, ran.load());
    EXPECT_EQ(1, token.use_count());
}

namespace {

class fake_sip_threads : public sip_thread_library
{
public:
    int init() override { return init_status; }
    void shutdown() override { ++shutdowns; }
    bool is_registered() override { return registered_here; }
    int register_thread(const char *name, void *descriptor) override
    {
        EXPECT_STREQ("PJ Client", name);
        EXPECT_NE(nullptr, descriptor);
        if (refuse)
            return 70013;
        registered_here = true;
        return 0;
    }

    int init_status = 0;
    bool refuse = false;
    std::atomic<int> shutdowns{0};
    static thread_local bool registered_here;
};

thread_local bool fake_sip_threads::registered_here = false;

} // namespace

// One process-wide state: the cases run in this order in one test.
TEST(PjThreadRegistration, Lifecycle)
{
    log_capture log;
    auto library = std::make_shared<fake_sip_threads>();

    // No library yet: registration fails and says so.
    EXPECT_FALSE(pj_thread_registration::validate_calling_thread());
    EXPECT_NE(std::string::npos, log.text().find("1 [pj_thread_registration::validate_calling_"
                                                 "thread] Failed to register PJ thread: "));

    pj_thread_registration::set_thread_library(library);
    // Clean-up before a successful initialisation: no shutdown.
    library->init_status = 1;
    pj_thread_registration::init_thread_registration();
    EXPECT_NE(std::string::npos, log.text().find("4 [pj_thread_registration::init_thread_"
                                                 "registration] pj_init failed. Status: 1"));
    EXPECT_TRUE(pj_thread_registration::validate_calling_thread());
    pj_thread_registration::clean_up_thread_registration();
    EXPECT_EQ(0, library->shutdowns.load());
    EXPECT_EQ(1u, count_of(log.text(), "] Clean up PJ thread registration data"));
    EXPECT_EQ(0u, count_of(log.text(), "Shutdown PJ"));

    library->init_status = 0;
    pj_thread_registration::init_thread_registration();

    // Twice on one thread: true both times, registered and logged once.
    std::thread worker([] {
        EXPECT_TRUE(pj_thread_registration::validate_calling_thread());
        EXPECT_TRUE(pj_thread_registration::validate_calling_thread());
    });
    worker.join();
    EXPECT_EQ(2u, count_of(log.text(), "] Registered thread with PJ: ")); // main thread + worker

    library->refuse = true;
    std::thread refused([] { EXPECT_FALSE(pj_thread_registration::validate_calling_thread()); });
    refused.join();

    pj_thread_registration::clean_up_thread_registration();
    EXPECT_EQ(1, library->shutdowns.load());
    EXPECT_EQ(1u, count_of(log.text(),
                           "4 [pj_thread_registration::clean_up_thread_registration] Shutdown PJ"));
    pj_thread_registration::set_thread_library(nullptr);
}

// The last reference to an executor's owner may be let go by one of its own jobs:
// the executor then ends on that thread, joins the others and leaves the job to
// return, where joining itself would end the process.
TEST(Executor, EndsOnOneOfItsOwnThreads)
{
    auto pool = std::make_shared<executor>(2);
    std::promise<void> other_running;
    std::promise<bool> job_went_on;
    std::atomic<bool> release{false};
    boost::asio::post(pool->io_service(), [&] {
        other_running.set_value();
        while (!release)
            std::this_thread::yield();
    });
    ASSERT_EQ(std::future_status::ready,
              other_running.get_future().wait_for(std::chrono::seconds(10)));
    auto done = job_went_on.get_future();
    auto &service = pool->io_service();
    boost::asio::post(service, [&, owner = std::move(pool)]() mutable {
        release = true;
        owner.reset(); // the executor ends here, on its own thread
        job_went_on.set_value(true);
    });
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(10)));
    EXPECT_TRUE(done.get());
}
