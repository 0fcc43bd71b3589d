/*
 * Runs slow requests on worker threads and races each one against a timer on a separate clock
 * thread. Whichever side first turns the shared answered flag to true gives the answer, and the
 * loser stays silent. Work that overruns its limit is not interrupted; its late result is dropped.
 */
#include "request_workers.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace mb = meshkeeper_bus;

namespace {

// One accepted request: answered once, by its work or by its time limit.
struct pending_request
{
    explicit pending_request(boost::asio::io_context &clock) : timer(clock) {}
    std::atomic<bool> answered{false};
    boost::asio::steady_timer timer;
};

sdbus::Error failure(const char *message)
{
    return sdbus::Error(mb::errorName(mb::kEFail), message);
}

} // namespace

request_workers::request_workers(limits bounds)
    : limits_(bounds), log_(logging::make_logger("meshkeeper")), workers_(bounds.threads)
{
}

request_workers::~request_workers()
{
    // Workers stop first, because a request that finishes still posts its timer's cancellation to
    // clock_.
    workers_.stop();
    clock_.stop();
}

void request_workers::post(std::function<void()> job)
{
    boost::asio::post(workers_.io_service(), std::move(job));
}

void request_workers::submit(const char *what, run_function run,
                             std::function<void(const sdbus::Error &)> refuse)
{
    // fetch_add returns the count before this request: with a limit of 64, the 64th sees 63 and is
    // accepted, the 65th sees 64, takes its increment back and is refused.
    if (waiting_.fetch_add(1) >= limits_.waiting) {
        waiting_.fetch_sub(1);
        MK_LOG(log_, logging::error)
            << what << ": " << limits_.waiting << " requests wait already; refused";
        refuse(failure("busy"));
        return;
    }
    auto pending = std::make_shared<pending_request>(clock_.io_service());
    pending->timer.expires_after(limits_.answer_within);
    pending->timer.async_wait(
        [this, pending, refuse, what](const boost::system::error_code &error) {
            if (error || pending->answered.exchange(true))
                return;
            MK_LOG(log_, logging::error) << what << " did not finish within "
                                         << limits_.answer_within.count() << " ms; answered E_FAIL";
            refuse(failure("timed out"));
        });
    boost::asio::post(workers_.io_service(), [this, pending, run = std::move(run)] {
        // Answered by its time limit already: the caller was told it failed.
        if (!pending->answered) {
            run([this, &pending] {
                if (pending->answered.exchange(true))
                    return false;
                // The timer is cancelled on the clock's thread because a timer object must not be
                // used from two threads at once.
                boost::asio::post(clock_.io_service(), [pending] { pending->timer.cancel(); });
                return true;
            });
        }
        // The place is freed here, not when the time limit answers.
        waiting_.fetch_sub(1);
    });
}
