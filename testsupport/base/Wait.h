// Waiting on a condition that another thread or process makes true.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// Polls the condition until it holds; false when it still does not at the
// deadline. The default is generous, for a loaded machine.
bool waitUntil(const std::function<bool()> &condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));

} // namespace testsupport
