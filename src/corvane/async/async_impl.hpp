// Template definitions for async.hpp; include async.hpp instead.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace corvane::async {

template <class T>
Awaitable<std::optional<T>> with_timeout(Awaitable<T> op, Duration d) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
  co_return std::nullopt;
}

template <class F>
auto run_blocking(F fn) -> Awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto result = co_await asio::co_spawn(
      blocking_pool().get_executor(),
      [f = std::move(fn)]() mutable -> Awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          f();
          co_return;
        } else {
          co_return f();
        }
      },
      asio::use_awaitable);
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
