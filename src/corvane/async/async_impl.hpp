// Template definitions for async.hpp; include async.hpp instead.
#pragma once

#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace corvane::async {

namespace detail {
template <class T>
Awaitable<std::optional<T>> wrap_optional(Awaitable<T> op) {
  auto v = co_await std::move(op);
  co_return std::optional<T>(std::move(v));
}
}  // namespace detail

template <class T>
Awaitable<std::optional<T>> with_timeout(Awaitable<T> op, Duration d, TimeSource& clock) {
  auto ex = co_await asio::this_coro::executor;
  // The first completion decides, whatever its outcome: an early failure of `op` is reported
  // at once, not after the time limit.
  auto [order, op_error, op_value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::wrap_optional(std::move(op)), asio::deferred),
          asio::co_spawn(ex, sleep(d, clock), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return std::move(op_value);
  }
  if (timer_error) throw Cancelled();  // the caller was cancelled
  co_return std::nullopt;
}

template <class F>
auto run_blocking(F fn) -> Awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto loop = co_await asio::this_coro::executor;
  OneShot<Stored> done;
  // The loop must not run out of work while the job runs; the result is handed back on the
  // loop because OneShot belongs to it. A cancelled waiter leaves the job to finish alone.
  auto guard = asio::make_work_guard(loop);
  asio::post(blocking_pool(), [f = std::move(fn), done, guard = std::move(guard)]() mutable {
    std::exception_ptr error;
    std::optional<Stored> value;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        value.emplace(true);
      } else {
        value.emplace(f());
      }
    } catch (...) {
      error = std::current_exception();
    }
    auto ex = guard.get_executor();
    asio::post(ex, [done, error, value = std::move(value), g = std::move(guard)]() mutable {
      if (error)
        done.set_exception(error);
      else
        done.set_value(std::move(*value));
    });
  });
  auto result = co_await done.wait();
  if constexpr (!std::is_void_v<R>) co_return result;
}

template <class T>
T run_until_complete(asio::io_context& ctx, Awaitable<T> aw) {
  std::exception_ptr error;
  bool finished = false;
  if (ctx.stopped()) ctx.restart();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e) {
      error = e;
      finished = true;
    });
  } else {
    std::optional<T> value;
    asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) value.emplace(std::move(v));
      finished = true;
    });
    while (!finished)
      if (ctx.run_one() == 0) throw std::logic_error("event loop ran out of work");
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
  while (!finished)
    if (ctx.run_one() == 0) throw std::logic_error("event loop ran out of work");
  if (error) std::rethrow_exception(error);
}

}  // namespace corvane::async
