/*
 * Turns SIGTERM into a call of reportStopped on the worker pool, through one process-wide signal
 * set whose wait is renewed after each signal.
 */
#include "StopSignal.h"

#include "BaseTraces.h"
#include "TraceLogger.h"
#include "WorkerPool.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <memory>

namespace burrowd {

namespace {

void Arm(boost::asio::signal_set &signals, std::shared_ptr<std::function<void()>> reportStopped)
{
    signals.async_wait(
        [&signals, reportStopped](const boost::system::error_code &error, int number) {
            if (error)
                return;
            TraceWrite(traces::kStopRequested, TraceThreadId(), number);
            // Comes after the stop record is queued, so the flush covers that record too.
            TraceLogger::Instance().Flush();
            (*reportStopped)();
            // async_wait completes once, so without this a second SIGTERM would go unreported.
            Arm(signals, reportStopped);
        });
}

} // namespace

void InstallStopSignalHandler(std::function<void()> reportStopped)
{
    // Lives as long as the process, like the pool that serves it.
    static auto *signals = new boost::asio::signal_set(WorkerPool::Instance().Context(), SIGTERM);
    Arm(*signals, std::make_shared<std::function<void()>>(std::move(reportStopped)));
}

} // namespace burrowd
