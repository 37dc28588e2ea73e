/*
 * Keeps a time that moves only when a test advances it, or when auto-advance jumps to a deadline.
 * track() files a waiting alarm under its deadline, and untrack() takes it out again. Moving the
 * time runs fire_due(), which expires the alarms that have come due.
 */
#include "support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>

namespace corvane::testing {

namespace {
// 2026-01-01T00:00:00Z.
constexpr std::chrono::seconds kDefaultSystemStart{1767225600};
}  // namespace

ManualClock::ManualClock() : ManualClock(async::SystemTime(kDefaultSystemStart)) {}

ManualClock::ManualClock(async::SystemTime system_start)
    : start_(async::Clock::time_point(std::chrono::hours(1000))),
      now_(start_),
      system_start_(system_start) {}

ManualClock::~ManualClock() = default;

bool ManualClock::track(async::Alarm& alarm) {
  // Measured before auto-advance moves now_: at 10 s with a deadline of 15 s this stores 5 s,
  // where afterwards it would store 0.
  waited_.push_back(alarm.deadline() - now_);
  // max() keeps time from running backwards when the deadline has already passed.
  if (auto_advance_) now_ = std::max(now_, alarm.deadline());
  if (alarm.deadline() <= now_) {
    alarm.expire();
    return false;  // nothing left to untrack
  }
  alarms_.emplace(alarm.deadline(), &alarm);
  armed_.notify_all();
  return true;
}

void ManualClock::untrack(async::Alarm& alarm) noexcept {
  // Alarms may share a deadline, so the pointer decides which entry goes. The deadline must not
  // change while the alarm is tracked.
  auto range = alarms_.equal_range(alarm.deadline());
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == &alarm) {
      alarms_.erase(it);
      return;
    }
  }
}

void ManualClock::fire_due() {
  while (!alarms_.empty() && alarms_.begin()->first <= now_) {
    async::Alarm* alarm = alarms_.begin()->second;
    // Erased before expire(), and begin() is read afresh each round, so changes to alarms_ during
    // expire() leave no stale iterator here.
    alarms_.erase(alarms_.begin());
    alarm->expire();
  }
}

void ManualClock::advance(async::Duration d) {
  now_ += d;
  fire_due();
}

bool ManualClock::advance_to_next() {
  if (alarms_.empty()) return false;
  // With alarms at 5, 5 and 9 s, both at 5 fire and the one at 9 stays.
  now_ = std::max(now_, alarms_.begin()->first);
  fire_due();
  return true;
}

std::vector<double> ManualClock::waited_seconds() const {
  std::vector<double> out;
  for (auto d : waited_) out.push_back(std::chrono::duration<double>(d).count());
  return out;
}

std::optional<async::Duration> ManualClock::next_timeout() const {
  if (alarms_.empty()) return std::nullopt;
  return alarms_.begin()->first - now_;
}

async::Awaitable<void> ManualClock::until_pending(size_t n) {
  // Counted again after each wake-up, as alarms may have gone meanwhile.
  while (alarms_.size() < n) {
    bool notified = co_await armed_.wait();
    (void)notified;
  }
}

async::Awaitable<void> yield_until(std::function<bool()> done) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int turn = 0; turn < 1000000; ++turn) {
    if (done()) co_return;
    // Posting requeues this coroutine, letting handlers already queued run first.
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
  }
  ADD_FAILURE() << "condition never came true";
  throw std::runtime_error("yield_until: condition never came true");
}

}  // namespace corvane::testing
