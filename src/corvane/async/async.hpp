// The asynchronous primitives of the whole system, on Boost.Asio coroutines.
//
// One io_context on the main thread is "the event loop"; everything here is meant to be used
// from that one thread (no mutexes). Blocking work goes to a worker pool via run_blocking().
//
// Cancellation: the primitives here throw `Cancelled` when the awaiting coroutine is cancelled
// (Task::cancel(), a `||` time-out, a cancellation slot). Asio's own operations report
// cancellation as operation_aborted; `is_cancelled()` recognises both, so layers that catch
// broad exceptions write `catch (const std::exception& e) { if (async::is_cancelled(e)) throw; }`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "corvane/async/clock.hpp"

namespace corvane::async {

namespace asio = boost::asio;
template <class T = void>
using Awaitable = asio::awaitable<T>;
using Executor = asio::any_io_executor;
// True for Cancelled and for Asio's operation_aborted.
bool is_cancelled(const std::exception& e) noexcept;
bool is_cancelled(const std::exception_ptr& e) noexcept;

// The shared worker pool behind run_blocking (created on first use).
asio::thread_pool& blocking_pool();

// Suspends for `d` on `clock`. Throws Cancelled when cancelled.
Awaitable<void> sleep(Duration d, TimeSource& clock = real_time());

namespace detail {

// Coroutines waiting for a notification. Each waiter parks on its own alarm; notify wakes
// waiters in FIFO order. A notification always wins over a cancellation that races with it,
// so whatever was handed over on notify is never lost.
class WaitList {
 public:
  // Waits until notified (returns true) or until `deadline` on `clock` passes (returns false).
  // Throws Cancelled when cancelled first.
  Awaitable<bool> wait(Clock::time_point deadline = Clock::time_point::max(),
                       TimeSource& clock = real_time());
  bool notify_one();
  void notify_all();
  bool empty() const { return nodes_.empty(); }
  size_t size() const { return nodes_.size(); }

 private:
  std::list<Alarm*> nodes_;
};

}  // namespace detail

// A one-shot completion: set once, awaited by any number of coroutines.
template <class T>
class OneShot {
 public:
  bool ready() const { return state_->value.has_value() || state_->error != nullptr; }
  size_t waiting() const { return state_->waiters.size(); }  // coroutines parked in wait()
  // Returns false when it was already set.
  bool set_value(T value) {
    if (ready()) return false;
    state_->value.emplace(std::move(value));
    state_->waiters.notify_all();
    return true;
  }
  bool set_exception(std::exception_ptr e) {
    if (ready()) return false;
    state_->error = std::move(e);
    state_->waiters.notify_all();
    return true;
  }
  // Waits for the value (a copy) or rethrows the stored exception.
  Awaitable<T> wait() const {
    auto state = state_;
    while (!(state->value.has_value() || state->error)) {
      bool notified = co_await state->waiters.wait();
      (void)notified;
    }
    if (state->error) std::rethrow_exception(state->error);
    co_return *state->value;
  }
  // Same with a time limit on `clock`: nullopt when it ran out.
  Awaitable<std::optional<T>> wait_for(Duration d, TimeSource& clock = real_time()) const {
    auto state = state_;
    auto deadline = clock.now() + d;
    while (!(state->value.has_value() || state->error)) {
      bool notified = co_await state->waiters.wait(deadline, clock);
      if (!notified && !(state->value.has_value() || state->error)) co_return std::nullopt;
    }
    if (state->error) std::rethrow_exception(state->error);
    co_return *state->value;
  }

 private:
  struct State {
    std::optional<T> value;
    std::exception_ptr error;
    detail::WaitList waiters;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Unbounded FIFO queue. push never blocks; pop suspends until an item is there.
template <class T>
class AsyncQueue {
 public:
  void push(T item) {
    items_.push_back(std::move(item));
    waiters_.notify_one();
  }
  Awaitable<T> pop() {
    while (items_.empty()) {
      bool notified = co_await waiters_.wait();
      (void)notified;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }
  // Waits at most `d` on `clock`; nullopt when nothing arrived. An item is never lost to the
  // time-out.
  Awaitable<std::optional<T>> pop_for(Duration d, TimeSource& clock = real_time()) {
    auto deadline = clock.now() + d;
    while (items_.empty()) {
      bool notified = co_await waiters_.wait(deadline, clock);
      if (!notified && items_.empty()) co_return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    co_return std::optional<T>(std::move(item));
  }
  std::optional<T> try_pop() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  size_t waiting() const { return waiters_.size(); }  // coroutines parked in pop()

 private:
  std::deque<T> items_;
  detail::WaitList waiters_;
};

// A FIFO mutex for coroutines: the lock is handed directly to the oldest waiter on release.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  Awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  bool locked() const { return locked_; }
  size_t waiting() const { return waiters_.size(); }

 private:
  void unlock();
  bool locked_ = false;
  detail::WaitList waiters_;
};

// Locks by key (one per session key, ...). Entries vanish when nobody holds or waits for them.
class KeyedMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(KeyedMutex* owner, std::string key, AsyncMutex::Guard inner)
        : owner_(owner), key_(std::move(key)), inner_(std::move(inner)) {}
    Guard(Guard&& o) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
        key_ = std::move(o.key_);
        inner_ = std::move(o.inner_);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (inner_.owns()) {
        inner_.release();
        if (owner_) owner_->release_user(key_);
      }
      owner_ = nullptr;
    }

   private:
    KeyedMutex* owner_ = nullptr;
    std::string key_;
    AsyncMutex::Guard inner_;
  };

  Awaitable<Guard> lock(std::string key);
  bool locked(const std::string& key) const;
  size_t size() const { return entries_.size(); }  // keys currently held or awaited

 private:
  struct Entry {
    AsyncMutex mutex;
    int users = 0;
  };
  void release_user(const std::string& key);
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

// A spawned coroutine: cancel it, await its completion, ask whether it is done.
// Dropping the handle does not cancel the coroutine.
template <class T = void>
class Task {
  struct State {
    bool done = false;
    bool cancel_requested = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    detail::WaitList waiters;
    asio::cancellation_signal signal;
  };

 public:
  Task() = default;

  static Task spawn(Executor ex, Awaitable<T> body) {
    Task task;
    task.state_ = std::make_shared<State>();
    auto state = task.state_;
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(
          ex, std::move(body),
          asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
            state->error = std::move(e);
            state->done = true;
            state->waiters.notify_all();
          }));
    } else {
      asio::co_spawn(
          ex, std::move(body),
          asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e, T v) {
            if (e)
              state->error = std::move(e);
            else
              state->value.emplace(std::move(v));
            state->done = true;
            state->waiters.notify_all();
          }));
    }
    return task;
  }

  bool valid() const { return state_ != nullptr; }
  bool done() const { return state_ && state_->done; }
  bool cancel_requested() const { return state_ && state_->cancel_requested; }
  // True when the task ended through cancellation.
  bool cancelled() const { return state_ && state_->done && is_cancelled(state_->error); }

  // Requests cancellation; the coroutine sees it at its next suspension point.
  void cancel() {
    if (!state_ || state_->done) return;
    state_->cancel_requested = true;
    state_->signal.emit(asio::cancellation_type::terminal);
  }

  // Awaits completion; returns the result or rethrows the task's exception.
  Awaitable<T> wait() const {
    auto state = state_;
    while (!state->done) {
      bool notified = co_await state->waiters.wait();
      (void)notified;
    }
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*state->value);
  }

  // Awaits completion without rethrowing (used when draining background work).
  Awaitable<void> join() const {
    auto state = state_;
    while (!state->done) {
      bool notified = co_await state->waiters.wait();
      (void)notified;
    }
  }

 private:
  std::shared_ptr<State> state_;
};

// Runs `op`; returns nullopt (and cancels `op`) when `d` passes first on `clock`.
// Do not wrap operations that hand over data (queue pops): use their timed forms instead.
template <class T>
Awaitable<std::optional<T>> with_timeout(Awaitable<T> op, Duration d,
                                         TimeSource& clock = real_time());
Awaitable<bool> with_timeout(Awaitable<void> op, Duration d, TimeSource& clock = real_time());

// Runs `fn` on the worker pool and resumes on the calling executor with its result or exception.
template <class F>
auto run_blocking(F fn) -> Awaitable<std::invoke_result_t<F&>>;

// Runs `aw` on `ctx` until it completes and returns its result (tests, command entry points).
template <class T>
T run_until_complete(asio::io_context& ctx, Awaitable<T> aw);

}  // namespace corvane::async

#include "corvane/async/async_impl.hpp"
