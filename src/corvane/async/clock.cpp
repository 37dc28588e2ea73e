#include "corvane/async/clock.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::async {

namespace {

class RealTime final : public TimeSource {
 public:
  Clock::time_point now() override { return Clock::now(); }
  SystemTime system_now() override { return std::chrono::system_clock::now(); }
  bool track(Alarm&) override { return false; }
  void untrack(Alarm&) noexcept override {}
};

}  // namespace

TimeSource& real_time() {
  static RealTime clock;
  return clock;
}

Alarm::Alarm(boost::asio::any_io_executor ex, TimeSource& clock, Clock::time_point deadline)
    : clock_(clock), timer_(std::move(ex), Clock::time_point::max()), deadline_(deadline) {
  if (deadline_ == Clock::time_point::max()) return;
  tracked_ = clock_.track(*this);
  if (!tracked_ && !expired_) timer_.expires_at(deadline_);
}

Alarm::~Alarm() {
  if (tracked_) clock_.untrack(*this);
}

boost::asio::awaitable<bool> Alarm::wait() {
  boost::system::error_code ec;
  co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (woken_) co_return false;
  if (!ec || expired_) co_return true;
  throw Cancelled();
}

// Both set the timer to an expired time point rather than cancelling it: a pending wait completes
// at once, and a wait that has not started yet completes as soon as it starts.
void Alarm::wake() {
  woken_ = true;
  timer_.expires_at(Clock::time_point::min());
}

void Alarm::expire() {
  expired_ = true;
  timer_.expires_at(Clock::time_point::min());
}

}  // namespace corvane::async
