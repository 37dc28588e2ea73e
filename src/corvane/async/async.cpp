/*
 * Implements the non-template waiting primitives on top of Alarm. A WaitList holds pointers to the
 * alarms of suspended coroutines, and notifying takes the oldest one out and wakes it. AsyncMutex
 * uses that list to pass ownership along, and KeyedMutex keeps a user-counted AsyncMutex for each
 * key.
 */
#include "corvane/async/async.hpp"

#include <boost/asio/error.hpp>

#include <thread>

namespace corvane::async {

bool is_cancelled(const std::exception& e) noexcept {
  if (dynamic_cast<const Cancelled*>(&e)) return true;
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&e))
    return se->code() == asio::error::operation_aborted;
  return false;
}

bool is_cancelled(const std::exception_ptr& e) noexcept {
  // Rethrowing a null pointer is undefined, and a task that succeeded has a null error.
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return is_cancelled(ex);
  } catch (...) {
    return false;
  }
}

Awaitable<void> sleep(Duration d, TimeSource& clock) {
  auto ex = co_await asio::this_coro::executor;
  // A duration too long to add to now() waits for ever (until cancelled).
  auto now = clock.now();
  // Comparing against the remaining room avoids overflow: with now at 100 and a maximum of 1000,
  // 899 gives 999 while 900 gives the maximum.
  auto deadline = d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
  Alarm alarm(ex, clock, deadline);
  bool expired = co_await alarm.wait();
  (void)expired;
}

Awaitable<bool> with_timeout(Awaitable<void> op, Duration d, TimeSource& clock) {
  auto wrapped = [](Awaitable<void> inner) -> Awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  };
  auto done = co_await with_timeout(wrapped(std::move(op)), d, clock);
  co_return done.has_value();
}

namespace detail {

Awaitable<bool> WaitList::wait(Clock::time_point deadline, TimeSource& clock) {
  auto ex = co_await asio::this_coro::executor;
  Alarm alarm(ex, clock, deadline);
  auto it = nodes_.insert(nodes_.end(), &alarm);
  // A notified waiter was removed from the list by notify_one; any other outcome leaves it there.
  try {
    bool expired = co_await alarm.wait();
    if (!expired) co_return true;
  } catch (...) {
    // The alarm lives on this coroutine's frame, so its pointer must leave the list before the
    // frame goes.
    nodes_.erase(it);
    throw;
  }
  nodes_.erase(it);
  co_return false;  // the deadline passed
}

bool WaitList::notify_one() {
  if (nodes_.empty()) return false;
  Alarm* alarm = nodes_.front();
  nodes_.pop_front();
  alarm->wake();
  return true;
}

void WaitList::notify_all() {
  while (notify_one()) {
  }
}

}  // namespace detail

Awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  // Ownership is handed over by unlock(): a notified waiter owns the mutex.
  bool notified = co_await waiters_.wait();
  (void)notified;
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  // When a waiter is woken, locked_ stays true, so no newcomer can take the lock before that
  // waiter resumes.
  if (!waiters_.notify_one()) locked_ = false;
}

Awaitable<KeyedMutex::Guard> KeyedMutex::lock(std::string key) {
  auto& slot = entries_[key];
  if (!slot) slot = std::make_unique<Entry>();
  Entry* entry = slot.get();
  // Counted before suspending, so the entry outlives the current holder: with one holder and one
  // waiter the count is 2, and the holder's release leaves 1.
  ++entry->users;
  try {
    auto inner = co_await entry->mutex.lock();
    co_return Guard(this, key, std::move(inner));
  } catch (...) {
    release_user(key);
    throw;
  }
}

bool KeyedMutex::locked(const std::string& key) const {
  auto it = entries_.find(key);
  return it != entries_.end() && it->second->mutex.locked();
}

void KeyedMutex::release_user(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (--it->second->users <= 0) entries_.erase(it);
}

asio::thread_pool& blocking_pool() {
  // hardware_concurrency() may return 0, which gives 2 threads; 4 gives 4 and 16 gives 8.
  static asio::thread_pool pool(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
  return pool;
}

}  // namespace corvane::async
