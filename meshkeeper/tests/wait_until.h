// Waits for a condition that other threads make true, looking every 20 ms.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// False when the condition is still false after the deadline.
inline bool wait_until(const std::function<bool()> &condition,
                       std::chrono::seconds deadline = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
