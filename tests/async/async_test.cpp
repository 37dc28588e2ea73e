#include "corvane/async/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace async = corvane::async;
namespace asio = boost::asio;

namespace {

class AsyncTest : public ::testing::Test {
 protected:
  template <class T>
  T run(async::Awaitable<T> aw) {
    return async::run_until_complete(ctx, std::move(aw));
  }
  async::Executor ex() { return ctx.get_executor(); }
  asio::io_context ctx;
};

async::Awaitable<int> sleep_then(async::Duration d, int value) {
  co_await async::sleep(d);
  co_return value;
}

// Waits on `what` inside a task, cancels the task after 20 ms, and reports what happened.
template <class Fn>
async::Awaitable<std::string> cancel_while_waiting(Fn what) {
  auto ex = co_await asio::this_coro::executor;
  auto task = async::Task<void>::spawn(ex, what());
  co_await async::sleep(20ms);
  EXPECT_FALSE(task.done());
  auto start = async::Clock::now();
  task.cancel();
  co_await task.join();
  auto elapsed = async::Clock::now() - start;
  EXPECT_LT(elapsed, 500ms);
  std::string outcome = task.cancelled() ? "cancelled" : "finished";
  co_return outcome;
}

}  // namespace

TEST_F(AsyncTest, CancellationWhileWaitingInEachPrimitive) {
  auto queue = std::make_shared<async::AsyncQueue<int>>();
  auto mutex = std::make_shared<async::AsyncMutex>();
  auto keyed = std::make_shared<async::KeyedMutex>();
  async::OneShot<int> shot;

  struct Case {
    const char* name;
    std::function<async::Awaitable<void>()> body;
  };
  std::vector<Case> cases = {
      {"sleep", []() -> async::Awaitable<void> { co_await async::sleep(10s); }},
      {"queue pop",
       [queue]() -> async::Awaitable<void> {
         int v = co_await queue->pop();
         (void)v;
       }},
      {"queue timed pop",
       [queue]() -> async::Awaitable<void> {
         auto v = co_await queue->pop_for(10s);
         (void)v;
       }},
      {"one-shot",
       [shot]() -> async::Awaitable<void> {
         int v = co_await shot.wait();
         (void)v;
       }},
      {"mutex", [mutex]() -> async::Awaitable<void> { auto g = co_await mutex->lock(); }},
      {"keyed lock",
       [keyed]() -> async::Awaitable<void> { auto g = co_await keyed->lock("session"); }},
      {"with_timeout",
       []() -> async::Awaitable<void> {
         auto v = co_await async::with_timeout(sleep_then(10s, 1), 10s);
         (void)v;
       }},
      {"run_blocking",
       []() -> async::Awaitable<void> {
         co_await async::run_blocking([] { std::this_thread::sleep_for(300ms); });
       }},
  };

  // Hold the locks so that the cases have to wait for them.
  auto held = run([mutex]() -> async::Awaitable<async::AsyncMutex::Guard> {
    auto g = co_await mutex->lock();
    co_return g;
  }());
  auto held_key = run([keyed]() -> async::Awaitable<async::KeyedMutex::Guard> {
    auto g = co_await keyed->lock("session");
    co_return g;
  }());

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = run(cancel_while_waiting(c.body));
    EXPECT_EQ(outcome, "cancelled");
  }
  // Cancelled waiters left nothing behind: the queue still delivers, the locks still work.
  queue->push(7);
  EXPECT_EQ(run(queue->pop()), 7);
  EXPECT_EQ(mutex->waiting(), 0u);
  held = {};
  EXPECT_FALSE(mutex->locked());
  held_key = {};
  EXPECT_EQ(keyed->size(), 0u);
  // Let the detached blocking job finish before the pool's owner goes away.
  std::this_thread::sleep_for(350ms);
  ctx.poll();
}

TEST_F(AsyncTest, QueueIsFifoAndTimedPopLeavesItIntact) {
  async::AsyncQueue<std::string> q;
  auto result = run([&q]() -> async::Awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto start = async::Clock::now();
    auto none = co_await q.pop_for(50ms);
    EXPECT_FALSE(none.has_value());
    EXPECT_GE(async::Clock::now() - start, 45ms);
    q.push("A");
    q.push("B");
    auto a = co_await q.pop_for(1s);
    auto b = co_await q.pop();
    seen.push_back(*a);
    seen.push_back(b);
    co_return seen;
  }());
  EXPECT_EQ(result, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(q.empty());
}

TEST_F(AsyncTest, TimedPopNeverLosesAnItemPushedAtTheDeadline) {
  // Pushes land exactly around the deadline of the waiting pop many times; every item must come
  // out of the queue exactly once.
  async::AsyncQueue<int> q;
  int received = run([&q]() -> async::Awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    int got = 0;
    for (int i = 0; i < 200; ++i) {
      asio::steady_timer t(ex, 1ms);
      t.async_wait([&q, i](boost::system::error_code) { q.push(i); });
      auto v = co_await q.pop_for(1ms);
      if (v) ++got;
      co_await async::sleep(2ms);  // let the push happen if the pop timed out first
      while (auto w = q.try_pop()) ++got;
    }
    co_return got;
  }());
  EXPECT_EQ(received, 200);
}

TEST_F(AsyncTest, KeyedMutexSerialisesOneKeyInOrderAndRunsKeysInParallel) {
  async::KeyedMutex locks;
  std::vector<std::string> log;
  auto worker = [&locks, &log](std::string key, std::string name) -> async::Awaitable<void> {
    auto guard = co_await locks.lock(key);
    log.push_back(name + "+");
    co_await async::sleep(20ms);
    log.push_back(name + "-");
  };
  run([&]() -> async::Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a1 = async::Task<void>::spawn(ex, worker("a", "a1"));
    auto a2 = async::Task<void>::spawn(ex, worker("a", "a2"));
    auto a3 = async::Task<void>::spawn(ex, worker("a", "a3"));
    auto b1 = async::Task<void>::spawn(ex, worker("b", "b1"));
    co_await async::sleep(5ms);
    EXPECT_EQ(locks.size(), 2u);
    co_await a1.wait();
    co_await a2.wait();
    co_await a3.wait();
    co_await b1.wait();
  }());
  // Key "a" strictly in order, never overlapping; "b" overlapped with "a1".
  std::vector<std::string> a_only;
  for (auto& e : log)
    if (e[0] == 'a') a_only.push_back(e);
  EXPECT_EQ(a_only, (std::vector<std::string>{"a1+", "a1-", "a2+", "a2-", "a3+", "a3-"}));
  auto pos = [&](const std::string& s) {
    return std::find(log.begin(), log.end(), s) - log.begin();
  };
  EXPECT_LT(pos("b1+"), pos("a1-"));
  EXPECT_EQ(locks.size(), 0u);  // unused entries vanish
}

TEST_F(AsyncTest, OneShotWakesEveryWaiterAndTimesOut) {
  async::OneShot<int> shot;
  auto result = run([shot]() mutable -> async::Awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto timed = co_await shot.wait_for(20ms);
    EXPECT_FALSE(timed.has_value());
    auto w1 = async::Task<int>::spawn(ex, shot.wait());
    auto w2 = async::Task<int>::spawn(ex, shot.wait());
    co_await async::sleep(5ms);
    EXPECT_TRUE(shot.set_value(5));
    EXPECT_FALSE(shot.set_value(6));
    int a = co_await w1.wait();
    int b = co_await w2.wait();
    co_return a + b;
  }());
  EXPECT_EQ(result, 10);
}

TEST_F(AsyncTest, WithTimeoutReturnsValueOrNothing) {
  auto fast = run(async::with_timeout(sleep_then(1ms, 3), 1s));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, 3);
  auto start = async::Clock::now();
  auto slow = run(async::with_timeout(sleep_then(5s, 4), 30ms));
  EXPECT_FALSE(slow.has_value());
  EXPECT_LT(async::Clock::now() - start, 1s);
  // An early failure is reported at once, not swallowed until the time limit.
  start = async::Clock::now();
  auto failing = []() -> async::Awaitable<int> {
    co_await async::sleep(1ms);
    throw std::runtime_error("refused");
  };
  EXPECT_THROW(run(async::with_timeout(failing(), 5s)), std::runtime_error);
  EXPECT_LT(async::Clock::now() - start, 1s);
}

TEST_F(AsyncTest, RunBlockingRunsOnAWorkerAndPropagatesResultsAndErrors) {
  auto main_id = std::this_thread::get_id();
  auto worker_id = run(async::run_blocking([] { return std::this_thread::get_id(); }));
  EXPECT_NE(worker_id, main_id);
  EXPECT_THROW(run(async::run_blocking([]() -> int { throw std::runtime_error("boom"); })),
               std::runtime_error);
  // Many jobs at once all come back.
  int total = run([]() -> async::Awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<async::Task<int>> tasks;
    for (int i = 0; i < 20; ++i)
      tasks.push_back(async::Task<int>::spawn(ex, async::run_blocking([i] { return i; })));
    int sum = 0;
    for (auto& t : tasks) {
      int v = co_await t.wait();
      sum += v;
    }
    co_return sum;
  }());
  EXPECT_EQ(total, 190);
}

TEST_F(AsyncTest, TaskReportsResultErrorAndCancellation) {
  auto t = async::Task<int>::spawn(ex(), sleep_then(1ms, 9));
  EXPECT_EQ(run(t.wait()), 9);
  EXPECT_TRUE(t.done());
  EXPECT_FALSE(t.cancelled());

  auto failing = async::Task<void>::spawn(ex(), []() -> async::Awaitable<void> {
    co_await async::sleep(1ms);
    throw std::runtime_error("bad");
  }());
  EXPECT_THROW(run(failing.wait()), std::runtime_error);

  auto long_one = async::Task<int>::spawn(ex(), sleep_then(10s, 1));
  long_one.cancel();
  EXPECT_THROW(run(long_one.wait()), async::Cancelled);
  EXPECT_TRUE(long_one.cancelled());
}
