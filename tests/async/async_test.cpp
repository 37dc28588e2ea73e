/*
 * Checks the coroutine building blocks for sleeping, queueing, locking, one-shot values, time
 * limits, blocking jobs and tasks on one io_context that is driven from the test thread. Where a
 * deadline is stepped by hand, a coroutine first arms its alarm, the test sees it through
 * until_pending(), and then the clock is advanced. An advance made before the alarm is armed would
 * not count towards its deadline, so that order matters. Task::wait() hands on the result or the
 * error, and throws for a cancelled task, while join() just waits for the end.
 */
#include "corvane/async/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_clock.hpp"

using namespace std::chrono_literals;
namespace async = corvane::async;
namespace asio = boost::asio;
using corvane::testing::ManualClock;
using corvane::testing::yield_until;

namespace {

class AsyncTest : public ::testing::Test {
 protected:
  template <class T>
  T run(async::Awaitable<T> aw) {
    return async::run_until_complete(ctx, std::move(aw));
  }
  // Runs every handler that is ready: afterwards each spawned coroutine is parked somewhere.
  void settle() {
    // A context that ran out of work stays stopped, and poll() would then return without running
    // anything until it is restarted.
    if (ctx.stopped()) ctx.restart();
    ctx.poll();
  }
  async::Executor ex() { return ctx.get_executor(); }
  ManualClock clock;  // outlives the loop and whatever is parked on it
  asio::io_context ctx;
};

async::Awaitable<int> sleep_then(async::Duration d, int value, async::TimeSource& clock) {
  co_await async::sleep(d, clock);
  co_return value;
}

}  // namespace

TEST_F(AsyncTest, CancellationWhileWaitingInEachPrimitive) {
  auto queue = std::make_shared<async::AsyncQueue<int>>();
  auto mutex = std::make_shared<async::AsyncMutex>();
  auto keyed = std::make_shared<async::KeyedMutex>();
  async::OneShot<int> shot;
  async::TimeSource* clk = &clock;
  // The blocking job waits for the test to let it go, so it is still running when its waiter is
  // cancelled.
  std::promise<void> release_job;
  std::shared_future<void> job_released = release_job.get_future().share();
  auto job_finished = std::make_shared<std::promise<void>>();

  struct Case {
    const char* name;
    std::function<async::Awaitable<void>()> body;
  };
  // Each lambda is itself a coroutine and reads its captures through the closure, not from its own
  // frame. The closures sit in this vector until every task has been joined, so the captures stay
  // valid after body() has returned.
  std::vector<Case> cases = {
      {"sleep", [clk]() -> async::Awaitable<void> { co_await async::sleep(10s, *clk); }},
      {"queue pop",
       [queue]() -> async::Awaitable<void> {
         int v = co_await queue->pop();
         (void)v;
       }},
      {"queue timed pop",
       [queue, clk]() -> async::Awaitable<void> {
         auto v = co_await queue->pop_for(10s, *clk);
         (void)v;
       }},
      {"one-shot",
       [shot]() -> async::Awaitable<void> {
         int v = co_await shot.wait();
         (void)v;
       }},
      {"one-shot timed wait",
       [shot, clk]() -> async::Awaitable<void> {
         auto v = co_await shot.wait_for(10s, *clk);
         (void)v;
       }},
      {"mutex", [mutex]() -> async::Awaitable<void> { auto g = co_await mutex->lock(); }},
      {"keyed lock",
       [keyed]() -> async::Awaitable<void> { auto g = co_await keyed->lock("session"); }},
      {"with_timeout",
       [clk]() -> async::Awaitable<void> {
         auto v = co_await async::with_timeout(sleep_then(10s, 1, *clk), 10s, *clk);
         (void)v;
       }},
      {"run_blocking",
       [job_released, job_finished]() -> async::Awaitable<void> {
         // The job owns copies of both handles, since it keeps running on its worker after the
         // cancelled coroutine that started it is gone.
         auto job = [job_released, job_finished] {
           job_released.wait();
           job_finished->set_value();
         };
         co_await async::run_blocking(std::move(job));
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
    auto task = async::Task<void>::spawn(ex(), c.body());
    settle();
    ASSERT_FALSE(task.done());
    // The clock never moves here: only the cancellation can end the wait.
    task.cancel();
    run(task.join());
    EXPECT_TRUE(task.cancelled());
    EXPECT_EQ(clock.pending_timers(), 0u);
  }
  // Cancelled waiters left nothing behind: the queue still delivers, the locks still work.
  EXPECT_EQ(queue->waiting(), 0u);
  EXPECT_EQ(shot.waiting(), 0u);
  queue->push(7);
  // A waiter left in line by one of the cancelled pops could swallow the 7, and this pop would
  // find nothing.
  EXPECT_EQ(run(queue->pop()), 7);
  EXPECT_EQ(mutex->waiting(), 0u);
  // Assigning an empty guard releases the lock. No waiter is left to take it over, so the mutex
  // ends up free; the entry for the key disappears with its guard below.
  held = {};
  EXPECT_FALSE(mutex->locked());
  held_key = {};
  EXPECT_EQ(keyed->size(), 0u);
  // Let the detached blocking job finish and hand its result back before the loop goes away:
  // run() returns once the job's hold on the loop is gone.
  release_job.set_value();
  job_finished->get_future().wait();
  ctx.restart();
  ctx.run();
}

TEST_F(AsyncTest, ManualClockFiresDueAlarmsInDeadlineOrder) {
  std::vector<int> woke;
  auto sleeper = [](ManualClock& clock, async::Duration d, int id,
                    std::vector<int>* woke) -> async::Awaitable<void> {
    co_await async::sleep(d, clock);
    woke->push_back(id);
  };
  auto wall_start = clock.system_now();
  run([](ManualClock& clock, auto sleeper, std::vector<int>* woke) -> async::Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<async::Task<void>> tasks;
    // Armed out of deadline order; 2 and 4 share a deadline and keep the order they were armed in.
    for (auto [d, id] : std::vector<std::pair<async::Duration, int>>{
             {30ms, 3}, {20ms, 2}, {10ms, 1}, {20ms, 4}, {1h, 5}})
      tasks.push_back(async::Task<void>::spawn(ex, sleeper(clock, d, id, woke)));
    // All five sleepers have to arm at the same clock time; one that armed after an advance would
    // get a later deadline.
    co_await clock.until_pending(5);
    EXPECT_EQ(clock.next_timeout(), std::optional<async::Duration>(10ms));
    clock.advance(9ms);
    EXPECT_EQ(clock.pending_timers(), 5u);
    // The clock is now at 9 + 25 = 34 ms: the deadlines at 10, 20, 20 and 30 ms have passed, and
    // the one at 1 h is left.
    clock.advance(25ms);
    EXPECT_EQ(clock.pending_timers(), 1u);
    for (int i = 0; i < 4; ++i) co_await tasks[i].wait();
    EXPECT_FALSE(tasks[4].done());
    // A deadline that has already passed fires at once.
    co_await async::sleep(0ms, clock);
    // Jumps from 34 ms straight to the 1 h deadline, which is why the wall time has moved by
    // exactly 1 h at the end. With no alarm left, the second call returns false and moves nothing.
    EXPECT_TRUE(clock.advance_to_next());
    co_await tasks[4].wait();
    EXPECT_FALSE(clock.advance_to_next());
  }(clock, sleeper, &woke));
  EXPECT_EQ(woke, (std::vector<int>{1, 2, 4, 3, 5}));
  EXPECT_EQ(clock.system_now() - wall_start, 1h);
}

TEST_F(AsyncTest, QueueIsFifoAndTimedPopLeavesItIntact) {
  async::AsyncQueue<std::string> q;
  auto result = run([](async::AsyncQueue<std::string>& q,
                       ManualClock& clock) -> async::Awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> seen;
    auto timed = async::Task<std::optional<std::string>>::spawn(ex, q.pop_for(50ms, clock));
    co_await clock.until_pending(1);
    clock.advance(49ms);
    EXPECT_EQ(clock.pending_timers(), 1u);
    clock.advance(1ms);
    auto none = co_await timed.wait();
    EXPECT_FALSE(none.has_value());
    q.push("A");
    q.push("B");
    // An item is waiting, so the timed pop ends although nobody advances the clock. The pop that
    // timed out has left no claim on A, or A would be missing here.
    auto a = co_await q.pop_for(1s, clock);
    auto b = co_await q.pop();
    seen.push_back(*a);
    seen.push_back(b);
    co_return seen;
  }(q, clock));
  EXPECT_EQ(result, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(q.empty());
}

TEST_F(AsyncTest, TimedPopNeverLosesAnItemPushedAtTheDeadline) {
  // The push and the deadline of the waiting pop land in every order, including both before the
  // waiter resumes; the item must come out of the queue exactly once.
  struct Case {
    const char* name;
    bool push_first;
    bool resume_between;  // the waiter runs between the two events
    bool popped;          // the timed pop itself returns the item
  };
  // What decides is whether the waiter has resumed, not which event came first. In row one the
  // deadline has passed, but the item is there when the waiter runs, so it is returned. In row
  // three the waiter has already left with nothing, and the item stays queued.
  const Case cases[] = {
      {"deadline then push, same turn", false, false, true},
      {"push then deadline, same turn", true, false, true},
      {"deadline, waiter resumes, then push", false, true, false},
      {"push, waiter resumes, then deadline", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    async::AsyncQueue<int> q;
    auto [popped, left] = run([](async::AsyncQueue<int>& q, ManualClock& clock,
                                 Case c) -> async::Awaitable<std::pair<bool, int>> {
      auto ex = co_await asio::this_coro::executor;
      auto pop = async::Task<std::optional<int>>::spawn(ex, q.pop_for(1ms, clock));
      co_await clock.until_pending(1);
      auto first = [&] { c.push_first ? q.push(1) : clock.advance(1ms); };
      auto second = [&] { c.push_first ? clock.advance(1ms) : q.push(1); };
      first();
      // Without this yield both events fall into one turn, as no other coroutine runs on the loop
      // before the next co_await.
      if (c.resume_between) {
        std::function<bool()> resumed = [&pop] { return pop.done(); };
        co_await yield_until(resumed);
      }
      second();
      auto v = co_await pop.wait();
      int rest = 0;
      while (q.try_pop()) ++rest;
      co_return std::make_pair(v.has_value(), rest);
    }(q, clock, c));
    EXPECT_EQ(popped, c.popped);
    // An item taken once gives 1 + 0 or 0 + 1. A lost one would give 0, and one delivered twice 2.
    EXPECT_EQ(int(popped) + left, 1);
    EXPECT_EQ(q.waiting(), 0u);
  }
}

TEST_F(AsyncTest, KeyedMutexSerialisesOneKeyInOrderAndRunsKeysInParallel) {
  async::KeyedMutex locks;
  std::vector<std::string> log;
  // key and name are taken by value, as the coroutine outlives the strings made for the call.
  // guard lives to the end of the body, so the "-" entry is logged while the key is still held.
  auto worker = [](async::KeyedMutex& locks, ManualClock& clock, std::vector<std::string>& log,
                   std::string key, std::string name) -> async::Awaitable<void> {
    auto guard = co_await locks.lock(key);
    log.push_back(name + "+");
    co_await async::sleep(20ms, clock);
    log.push_back(name + "-");
  };
  run([](async::KeyedMutex& locks, ManualClock& clock, std::vector<std::string>& log,
         auto worker) -> async::Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a1 = async::Task<void>::spawn(ex, worker(locks, clock, log, "a", "a1"));
    auto a2 = async::Task<void>::spawn(ex, worker(locks, clock, log, "a", "a2"));
    auto a3 = async::Task<void>::spawn(ex, worker(locks, clock, log, "a", "a3"));
    auto b1 = async::Task<void>::spawn(ex, worker(locks, clock, log, "b", "b1"));
    // a1 and b1 hold their keys and sleep; a2 and a3 queue behind a1.
    co_await clock.until_pending(2);
    EXPECT_EQ(locks.size(), 2u);
    EXPECT_TRUE(locks.locked("a"));
    EXPECT_TRUE(locks.locked("b"));
    clock.advance(20ms);
    co_await a1.wait();
    co_await b1.wait();
    // a2 starts its sleep after a1 has released the key, and a3 after a2, so each round has one
    // alarm to wait for and to reach with 20 ms.
    for (auto* next : {&a2, &a3}) {
      co_await clock.until_pending(1);
      clock.advance(20ms);
      co_await next->wait();
    }
  }(locks, clock, log, worker));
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
  auto result = run([](async::OneShot<int> shot, ManualClock& clock) -> async::Awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto timed = async::Task<std::optional<int>>::spawn(ex, shot.wait_for(20ms, clock));
    co_await clock.until_pending(1);
    clock.advance(20ms);
    auto none = co_await timed.wait();
    EXPECT_FALSE(none.has_value());
    auto w1 = async::Task<int>::spawn(ex, shot.wait());
    auto w2 = async::Task<int>::spawn(ex, shot.wait());
    std::function<bool()> parked = [&shot] { return shot.waiting() == 2; };
    co_await yield_until(parked);
    // The first value stands: the second set_value() returns false, and both waiters get 5, which
    // makes the 10 below.
    EXPECT_TRUE(shot.set_value(5));
    EXPECT_FALSE(shot.set_value(6));
    int a = co_await w1.wait();
    int b = co_await w2.wait();
    co_return a + b;
  }(shot, clock));
  EXPECT_EQ(result, 10);
}

TEST_F(AsyncTest, WithTimeoutReturnsValueOrNothing) {
  auto outcome = [](ManualClock& clock, async::Awaitable<std::optional<int>> op,
                    async::Duration step) -> async::Awaitable<std::optional<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto task = async::Task<std::optional<int>>::spawn(ex, std::move(op));
    co_await clock.until_pending(2);  // the operation's timer and the time limit
    clock.advance(step);
    auto v = co_await task.wait();
    co_return v;
  };
  // The step of 1 ms reaches the operation's deadline but not the limit of 1 s. In the slow case
  // 30 ms reaches the limit while the operation still has most of its 5 s to go.
  auto fast = run(outcome(clock, async::with_timeout(sleep_then(1ms, 3, clock), 1s, clock), 1ms));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, 3);
  EXPECT_EQ(clock.pending_timers(), 0u);  // the time limit went away with it
  auto slow = run(outcome(clock, async::with_timeout(sleep_then(5s, 4, clock), 30ms, clock), 30ms));
  EXPECT_FALSE(slow.has_value());
  EXPECT_EQ(clock.pending_timers(), 0u);  // the operation was cancelled
  // An early failure is reported at once, not swallowed until the time limit.
  auto failing = [](ManualClock& clock) -> async::Awaitable<int> {
    co_await async::sleep(1ms, clock);
    throw std::runtime_error("refused");
  };
  // The error passes from the operation through with_timeout, the task's wait() and run() to the
  // test. The clock has moved by 1 ms, far short of the 5 s limit.
  EXPECT_THROW(run(outcome(clock, async::with_timeout(failing(clock), 5s, clock), 1ms)),
               std::runtime_error);
  EXPECT_EQ(clock.pending_timers(), 0u);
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
    // The results are collected in the order of spawning, whichever job ends first: 0 + 1 + ... +
    // 19 = 190.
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
  // With auto-advance the clock moves on by itself, so run() can wait for the sleeps without the
  // test stepping it.
  clock.set_auto_advance(true);
  auto t = async::Task<int>::spawn(ex(), sleep_then(1ms, 9, clock));
  EXPECT_EQ(run(t.wait()), 9);
  EXPECT_TRUE(t.done());
  EXPECT_FALSE(t.cancelled());

  // The closure is a temporary that is gone once this statement ends, so it captures nothing and
  // takes the clock as a parameter, which the coroutine keeps in its own frame.
  auto failing =
      async::Task<void>::spawn(ex(), [](async::TimeSource& clk) -> async::Awaitable<void> {
        co_await async::sleep(1ms, clk);
        throw std::runtime_error("bad");
      }(clock));
  EXPECT_THROW(run(failing.wait()), std::runtime_error);

  // The clock stands still again, so the 10 s sleep can end through the cancellation alone.
  clock.set_auto_advance(false);
  auto long_one = async::Task<int>::spawn(ex(), sleep_then(10s, 1, clock));
  long_one.cancel();
  EXPECT_THROW(run(long_one.wait()), async::Cancelled);
  EXPECT_TRUE(long_one.cancelled());
}
