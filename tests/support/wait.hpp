// Waiting on state that lives in another process (a child's HTTP answers, files it writes),
// where no notification reaches the test. State of the test's own process is waited on directly
// (condition variables, the fakes' recorded calls), never with this.
#pragma once

#include <chrono>
#include <functional>

namespace corvane::testing {

// Asks `predicate` until it holds, with a short back-off between the asks (a few milliseconds,
// growing to 100 ms); gives up once `deadline` has passed. Returns whether it held.
bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds deadline);

}  // namespace corvane::testing
