// The bus calls whose work waits on others (the tunnel service, the account
// and registration services): the work runs on a few threads of their own,
// so that the bus loop goes on serving every other call, and each call is
// answered from there within a time a client waits for an answer. A request
// not done by then is answered with E_FAIL ("timed out"); one whose time ran
// out before a thread was free for it is not run at all. Too many requests
// waiting at once are refused at once with E_FAIL ("busy").
#pragma once

#include "MeshkeeperBus.h"
#include "devedaz_utility/executor.h"
#include "logging/logging.h"

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

class request_workers
{
public:
    struct limits
    {
        unsigned threads = 4;
        // Requests accepted and not yet answered.
        std::size_t waiting = 64;
        // Below the time a client's call waits for its answer (25 s).
        std::chrono::milliseconds answer_within{20000};
    };

    explicit request_workers(limits bounds);
    request_workers() : request_workers(limits()) {}
    // Requests still queued are not run.
    ~request_workers();
    request_workers(const request_workers &) = delete;
    request_workers &operator=(const request_workers &) = delete;

    // Runs work on a worker and answers result with what it returns (a
    // tuple of the results); an sdbus::Error it throws is the answer instead.
    // what names the request in log lines.
    template <typename... Results, typename Work>
    void answer(sdbus::Result<Results...> &&result, const char *what, Work work)
    {
        auto reply = std::make_shared<sdbus::Result<Results...>>(std::move(result));
        submit(
            what,
            [reply, work = std::move(work)](const std::function<bool()> &first) mutable {
                try {
                    const std::tuple<Results...> values = work();
                    if (first())
                        std::apply([&](const auto &...value) { reply->returnResults(value...); },
                                   values);
                } catch (const sdbus::Error &error) {
                    if (first())
                        reply->returnError(error);
                }
            },
            [reply](const sdbus::Error &error) { reply->returnError(error); });
    }

    // Runs job on a worker, with no answer to give (and no time limit).
    void post(std::function<void()> job);

private:
    // run gets first(): true for the one answer that may still be given.
    using run_function = std::function<void(const std::function<bool()> &first)>;
    void submit(const char *what, run_function run,
                std::function<void(const sdbus::Error &)> refuse);

    const limits limits_;
    logging::logger_type log_;
    std::atomic<std::size_t> waiting_{0};
    // The time limits' timers, on a thread that never waits for a request.
    zel::devedaz_utility::executor clock_{1};
    // Last, so that its threads end before the rest goes.
    zel::devedaz_utility::executor workers_;
};
