/*
 * Checks the condition before the clock, so one that already holds succeeds even with a zero
 * timeout, and sleeps 10 ms between checks.
 */
#include "base/Wait.h"

#include <thread>

namespace testsupport {

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace testsupport
