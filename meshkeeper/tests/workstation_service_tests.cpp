// The workstation services registry: one service object per uid whatever the
// letter case, made once even when asked for from two threads at once.
#include "workstation/workstation_service.h"

#include <boost/algorithm/string/predicate.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Stands in for a real service and only counts starts and stops. The counters are atomic, so they
// stay right whichever thread the manager calls from.
class recording_service : public workstation_service
{
public:
    const char *name() const override { return remote_access_service_uid; }
    bool is_running() override { return false; }
    void startup() override { ++startups; }
    void shutdown() override { ++shutdowns; }
    bool apply_configuration(std::string) override { return true; }
    bool is_device_enabled(const std::string &, bool) override { return true; }

    std::atomic<int> startups{0};
    std::atomic<int> shutdowns{0};
};

// Makes the remote-access service and counts what it was asked for.
struct counting_factory
{
    // Raised before the uid is looked at, so requests answered with null count too.
    std::atomic<int> calls{0};
    std::shared_ptr<peer_manager> seen;

    workstation_service_factory get()
    {
        // The lambda captures this, so the counting_factory must outlive every manager holding the
        // function. The tests declare the factory first, which destroys it last.
        return [this](const std::string &uid, const std::shared_ptr<peer_manager> &manager)
                   -> std::shared_ptr<workstation_service> {
            ++calls;
            seen = manager;
            // Letter case is ignored here as well, so the factory does not depend on the form in
            // which the manager passes the uid on.
            if (!boost::algorithm::iequals(uid, "zel::remote_access"))
                return nullptr;
            return std::make_shared<recording_service>();
        };
    }
};

} // namespace

TEST(workstation_service_manager, one_service_for_any_letter_case)
{
    counting_factory factory;
    // Any object stands for the peer manager: the registry only hands it on.
    const auto owner = std::make_shared<int>(7);
    // The aliasing constructor shares ownership of the int but stores its address as a
    // peer_manager pointer. The test only compares that pointer and never dereferences it.
    const std::shared_ptr<peer_manager> manager(owner,
                                                reinterpret_cast<peer_manager *>(owner.get()));
    const auto services = make_workstation_service_manager(manager, factory.get());

    const auto first = services->get_service("ZEL::REMOTE_ACCESS");
    ASSERT_TRUE(first);
    // Equal shared pointers mean the very same object, not merely two services with one name.
    EXPECT_EQ(first, services->get_service("zel::remote_access"));
    EXPECT_EQ(first, services->get_service("Zel::Remote_Access"));
    EXPECT_EQ(1, factory.calls);
    EXPECT_EQ(manager, factory.seen);

    // A uid without a service: nothing, and the factory is asked again each time.
    EXPECT_FALSE(services->get_service("zel::printing"));
    EXPECT_FALSE(services->get_service("zel::printing"));
    // One call made the remote-access service and each of the two printing lookups added another:
    // a null answer is not remembered.
    EXPECT_EQ(3, factory.calls);
    EXPECT_EQ(first, services->get_service("zel::remote_access"));
}

TEST(workstation_service_manager, uids_and_starting)
{
    counting_factory factory;
    const auto services = make_workstation_service_manager(nullptr, factory.get());
    // Listing the uids must not make a service, which the zero call count below confirms.
    EXPECT_EQ(std::set<std::string>{"zel::remote_access"}, services->service_uids());
    EXPECT_EQ(0, factory.calls);

    // Shutting down before anything else makes the service, then queues its shutdown.
    services->start_services(false);
    // The unchecked cast holds because counting_factory makes nothing but recording_service
    // objects.
    const auto service =
        std::static_pointer_cast<recording_service>(services->get_service("zel::remote_access"));
    ASSERT_TRUE(service);
    // The count is read without waiting, so shutdown must have been called by the time get_service
    // has returned.
    EXPECT_EQ(1, service->shutdowns);
    EXPECT_EQ(0, service->startups);
    services->start_services(true);
    EXPECT_EQ(1, service->startups);
    // Stopping, looking up and starting all used one service object, so the factory ran once.
    EXPECT_EQ(1, factory.calls);

    // Without a service of that uid, starting does nothing.
    const auto empty = make_workstation_service_manager(
        nullptr,
        [](const std::string &, const std::shared_ptr<peer_manager> &) { return nullptr; });
    empty->start_services(true);
    EXPECT_FALSE(empty->get_service("zel::remote_access"));
}

TEST(workstation_service_manager, two_threads_get_one_service)
{
    // Only the first lookup in a manager can race to make the service, so each round needs a new
    // manager and factory.
    for (int round = 0; round < 200; ++round) {
        counting_factory factory;
        const auto services = make_workstation_service_manager(nullptr, factory.get());
        std::mutex lock;
        std::condition_variable go;
        bool started = false;
        // Each thread writes its own slot and the slots are read after the joins, so they need no
        // lock.
        std::shared_ptr<workstation_service> got[2];
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            // i is copied because the loop changes it while the threads run. The other locals are
            // taken by reference and outlive the threads, which are joined below.
            threads.emplace_back([&, i] {
                {
                    std::unique_lock<std::mutex> hold(lock);
                    // The predicate covers spurious wake-ups and a thread that arrives after the
                    // notify: it finds started true and does not wait.
                    go.wait(hold, [&] { return started; });
                }
                // The two spellings differ, so the race also runs through the matching of letter
                // case.
                got[i] = services->get_service(i ? "zel::remote_access" : "ZEL::remote_access");
            });
        }
        {
            // Setting the flag under the lock keeps a thread from reading false and then missing
            // the notify before it sleeps.
            std::lock_guard<std::mutex> hold(lock);
            started = true;
        }
        go.notify_all();
        // Both joins come before the ASSERTs, which return from the test on failure; destroying a
        // joinable std::thread would end the process.
        for (auto &thread : threads)
            thread.join();
        ASSERT_TRUE(got[0]);
        ASSERT_EQ(got[0], got[1]);
        ASSERT_EQ(1, factory.calls);
    }
}

TEST(workstation_service_manager, process_instance)
{
    counting_factory factory;
    workstation_service_manager::create_instance(nullptr, factory.get());
    const auto instance = workstation_service_manager::instance();
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->get_service("zel::remote_access"),
              workstation_service_manager::instance()->get_service("ZEL::REMOTE_ACCESS"));
    // Empties the process-wide slot, so no later test meets a manager whose factory points at this
    // test's local object.
    workstation_service_manager::set_instance(nullptr);
    EXPECT_FALSE(workstation_service_manager::instance());
}
