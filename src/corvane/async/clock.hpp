// Where the asynchronous layer gets its time from.
//
// Everything that waits for a duration or a deadline (sleep, OneShot::wait_for,
// AsyncQueue::pop_for, with_timeout, WaitList deadlines) goes through a TimeSource. The default,
// real_time(), is the steady clock with Asio timers; tests hand a ManualClock
// (tests/support/manual_clock.hpp) to the component under test and move time forward themselves.
//
// Contract of a TimeSource:
//  - now() is monotonic (steady); deadlines are expressed on it.
//  - system_now() is the wall clock, for timestamps only (never for deadlines).
//  - An Alarm armed with a deadline completes once now() has reached it. The clock fires it on the
//    event loop: the awaiting coroutine resumes from the loop, never inside the clock's own call.
//  - An alarm whose deadline is Clock::time_point::max() never expires and is not handed to the
//    clock at all (a plain wait for a notification).
// A TimeSource is used from the event loop thread only and must outlive every alarm armed on it.
// Components keep a pointer to one (an options field or constructor argument defaulting to
// &real_time()); they do not own it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <stdexcept>

namespace corvane::async {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using SystemTime = std::chrono::system_clock::time_point;

class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("operation cancelled") {}
};

class Alarm;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point now() = 0;
  virtual SystemTime system_now() = 0;

  // Called when an alarm with a finite deadline starts to wait and when it goes away. A clock that
  // keeps its own time returns true from track() and later calls Alarm::expire(); returning false
  // lets the alarm's Asio timer expire at the deadline on the steady clock.
  virtual bool track(Alarm& alarm) = 0;
  virtual void untrack(Alarm& alarm) noexcept = 0;
};

// The steady clock and the system clock, with Asio timers.
TimeSource& real_time();

// One wait until a deadline, which a notifier may end early. Lives on the waiting coroutine's
// frame.
class Alarm {
 public:
  Alarm(boost::asio::any_io_executor ex, TimeSource& clock, Clock::time_point deadline);
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Suspends until the deadline passes (returns true) or wake() is called (returns false).
  // Throws Cancelled when the awaiting coroutine is cancelled first. A wake wins over an expiry or
  // a cancellation that races with it, so whatever the waker handed over is never lost.
  boost::asio::awaitable<bool> wait();
  // Ends the wait early; wait() returns false.
  void wake();
  // The deadline has passed (called by a clock that tracks this alarm).
  void expire();

  Clock::time_point deadline() const { return deadline_; }

 private:
  TimeSource& clock_;
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_;
  bool tracked_ = false;
  bool woken_ = false;
  bool expired_ = false;
};

}  // namespace corvane::async
