// Shared pieces of the provider tests: an event loop, a port on 127.0.0.1 that refuses
// connections, and providers whose retry sleeps are recorded instead of slept.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/providers/base.hpp"

namespace corvane::testing {

// A port that was bound on 127.0.0.1 and released again: connecting to it is refused.
inline uint16_t closed_port() {
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::acceptor acceptor(
      ctx, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

inline async::Awaitable<void> record_sleep(std::vector<double>* sleeps, double seconds) {
  sleeps->push_back(seconds);
  co_return;
}

// Replaces the provider's retry sleep by one that records the delays in `*sleeps`.
inline void record_sleeps(providers::LLMProvider& provider, std::vector<double>* sleeps) {
  provider.retry_sleep = [sleeps](double seconds) { return record_sleep(sleeps, seconds); };
}

}  // namespace corvane::testing
