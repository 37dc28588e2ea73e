/*
 * Polls a condition on the calling thread, sleeping 5, 10, 20 ms and so on up to 100 ms between
 * checks, until it holds or the deadline passes.
 */
#include "support/wait.hpp"

#include <algorithm>
#include <thread>

namespace corvane::testing {

bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  std::chrono::milliseconds pause(5);
  for (;;) {
    // Tested before the clock, so it runs once even with a zero deadline and again after the last
    // sleep.
    if (predicate()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace corvane::testing
