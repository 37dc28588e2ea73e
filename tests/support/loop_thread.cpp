#include "support/loop_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <future>

namespace corvane::testing {

LoopThread::LoopThread() : work_(io.get_executor()), thread_([this] { io.run(); }) {}

LoopThread::~LoopThread() {
  work_.reset();
  io.stop();
  thread_.join();
}

void LoopThread::run(const std::function<async::Awaitable<void>()>& make) {
  std::promise<void> done;
  // The coroutine is made on the loop's thread, like everything else that runs there.
  boost::asio::post(io, [&make, &done, this] {
    boost::asio::co_spawn(io, make(), [&done](std::exception_ptr error) {
      if (error)
        done.set_exception(error);
      else
        done.set_value();
    });
  });
  done.get_future().get();
}

}  // namespace corvane::testing
