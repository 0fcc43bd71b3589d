#include "Log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace phonesim {

namespace {
std::atomic<bool> gQuiet{false};
std::mutex gMutex;
} // namespace

void setQuiet(bool quiet)
{
    gQuiet = quiet;
}

void logLine(const std::string &text)
{
    if (gQuiet)
        return;
    std::lock_guard<std::mutex> lock(gMutex);
    std::fprintf(stderr, "phonesim: %s\n", text.c_str());
    std::fflush(stderr);
}

} // namespace phonesim
