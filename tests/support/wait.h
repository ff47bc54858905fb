#pragma once
// For tests: waiting for a condition that another thread or process makes
// true, with a deadline instead of a sleep.

#include <chrono>
#include <functional>

namespace zelt::testkit {

// Checks done until it holds or within has passed, resting a few
// milliseconds between checks, and once more at the deadline: whether it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration within);

}  // namespace zelt::testkit
