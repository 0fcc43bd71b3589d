/*
 * Writes log lines to standard error, one at a time under a mutex, as many connection threads log
 * at once.
 */
#include "Log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace phonesim {

namespace {
// Atomic because logLine reads it before locking.
std::atomic<bool> gQuiet{false};
std::mutex gMutex;
std::string gProgram = "phonesim";
} // namespace

void setProgramName(const std::string &name)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gProgram = name;
}

void setQuiet(bool quiet)
{
    gQuiet = quiet;
}

void logLine(const std::string &text)
{
    if (gQuiet)
        return;
    std::lock_guard<std::mutex> lock(gMutex);
    std::fprintf(stderr, "%s: %s\n", gProgram.c_str(), text.c_str());
    std::fflush(stderr);
}

} // namespace phonesim
