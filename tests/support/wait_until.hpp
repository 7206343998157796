// Waiting for a condition with a deadline: tests poll until something is
// true rather than sleep a fixed time, so they hold on a loaded machine and
// under sanitizers.
#pragma once

#include <chrono>
#include <thread>

namespace kavrix::test {

inline constexpr std::chrono::milliseconds kDefaultDeadline{20000};

// True as soon as `condition()` is; false if it is still false at the deadline.
template <class Condition>
bool wait_until(Condition&& condition, std::chrono::milliseconds deadline = kDefaultDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kavrix::test
