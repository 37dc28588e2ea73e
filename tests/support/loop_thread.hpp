// An event loop on a thread of its own, for in-process fakes that serve a child process while
// the test's thread waits on them.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <thread>

#include "corvane/async/async.hpp"

namespace corvane::testing {

class LoopThread {
 public:
  LoopThread();
  // Stops the loop and joins its thread.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  async::Executor executor() { return io.get_executor(); }
  // Runs the coroutine made by `make` on the loop and blocks until it has ended; its exception
  // is rethrown here. A lambda coroutine given here captures by value (pointers to the fakes).
  void run(const std::function<async::Awaitable<void>()>& make);

  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace corvane::testing
