// Running a risky computation (a parser of hostile files) in a forked child with a time limit
// and an output cap, from a worker thread. The child only runs `work` and writes its result
// into a pipe; a child that runs past the limit or writes too much is killed and collected.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace corvane::proc {

class IsolatedFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Forks, runs `work` in the child and returns the text it produced. An exception in the child
// comes back as IsolatedFailure with its message; so do a time-out ("timed out after N ms"),
// an output above `max_output` bytes, and a child that dies by a signal. Blocking: call it from
// a worker thread, never from the event loop.
std::string run_isolated(const std::function<std::string()>& work,
                         std::chrono::milliseconds time_limit, size_t max_output);

}  // namespace corvane::proc
