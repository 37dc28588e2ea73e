// A clock that moves only when the test says so.
//
// Hand it to the component under test in place of async::real_time(). advance(d) moves now() and
// system_now() forward and fires every alarm whose deadline has passed, in deadline order (ties
// in the order they were armed); the woken coroutines resume on the event loop once the test
// coroutine yields. Alarms armed with a deadline that has already passed fire at once.
//
// until_pending(n) lets a test wait until the code under test has parked on its timers before it
// moves time, so no test has to guess how long the code needs to get there.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <vector>

#include "corvane/async/async.hpp"

namespace corvane::testing {

class ManualClock final : public async::TimeSource {
 public:
  // Starts at an arbitrary steady time point and at 2026-01-01T00:00:00Z on the wall clock.
  ManualClock();
  explicit ManualClock(async::SystemTime system_start);
  ~ManualClock() override;

  async::Clock::time_point now() override { return now_; }
  async::SystemTime system_now() override { return system_start_ + (now_ - start_); }

  // Moves time forward by `d` and fires the alarms that are due.
  void advance(async::Duration d);
  // Moves time to the earliest pending deadline and fires what is due there; false when no alarm
  // is pending.
  bool advance_to_next();
  // When set, every alarm fires as soon as it is armed, time jumping to its deadline (the code
  // under test never waits; waited() still records what it asked for).
  void set_auto_advance(bool on) { auto_advance_ = on; }

  // Alarms armed and not fired yet.
  size_t pending_timers() const { return alarms_.size(); }
  // The earliest pending deadline relative to now(); nullopt when none is pending.
  std::optional<async::Duration> next_timeout() const;
  // Suspends until at least `n` alarms are pending.
  async::Awaitable<void> until_pending(size_t n);
  // The duration of every alarm armed so far (deadline minus now() at the time), in order.
  const std::vector<async::Duration>& waited() const { return waited_; }
  // The same in seconds.
  std::vector<double> waited_seconds() const;
  void clear_waited() { waited_.clear(); }

  bool track(async::Alarm& alarm) override;
  void untrack(async::Alarm& alarm) noexcept override;

 private:
  void fire_due();

  async::Clock::time_point start_;
  async::Clock::time_point now_;
  async::SystemTime system_start_;
  std::multimap<async::Clock::time_point, async::Alarm*> alarms_;
  std::vector<async::Duration> waited_;
  async::detail::WaitList armed_;
  bool auto_advance_ = false;
};

// Lets the event loop run other handlers until `done()` holds: for waiting until the code under
// test has parked on a primitive (a queue, a lock, a one-shot) whose state the test can see.
// Fails the test when the condition does not come true in a million turns of the loop.
async::Awaitable<void> yield_until(std::function<bool()> done);

}  // namespace corvane::testing
