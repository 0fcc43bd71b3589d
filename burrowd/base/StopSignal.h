#pragma once

#include <functional>

namespace burrowd {

// SIGTERM is this platform's service stop and session end. On SIGTERM a work item on
// the worker pool traces, flushes the trace log so that every queued record reaches
// the file, and then calls reportStopped (which ends the program's run).
void InstallStopSignalHandler(std::function<void()> reportStopped);

} // namespace burrowd
