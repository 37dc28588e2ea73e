// Shared pieces of the provider tests: a port on 127.0.0.1 that refuses connections, and
// providers whose retry back-off runs on a manual clock that records the delays instead of
// waiting them out.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

#include "corvane/providers/base.hpp"
#include "support/manual_clock.hpp"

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

// Puts the provider's retry back-off on `clock`, which jumps over every delay at once;
// clock.waited_seconds() lists the delays.
inline void record_sleeps(providers::LLMProvider& provider, ManualClock& clock) {
  clock.set_auto_advance(true);
  provider.clock = &clock;
}

}  // namespace corvane::testing
