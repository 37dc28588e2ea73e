// The message bus: two unbounded FIFO queues between producers and the engine.
#pragma once

#include <optional>

#include "corvane/async/async.hpp"
#include "corvane/bus/events.hpp"

namespace corvane::bus {

class MessageBus {
 public:
  // Appends; never blocks.
  void publish_inbound(InboundMessage msg) { inbound_.push(std::move(msg)); }
  void publish_outbound(OutboundMessage msg) { outbound_.push(std::move(msg)); }

  // Suspend until a message is available and return the oldest. Cancellable.
  async::Awaitable<InboundMessage> consume_inbound() { return inbound_.pop(); }
  async::Awaitable<OutboundMessage> consume_outbound() { return outbound_.pop(); }

  // Wait at most `timeout`; nullopt when nothing arrived (the queue is left intact).
  async::Awaitable<std::optional<InboundMessage>> consume_inbound_for(
      async::Duration timeout, async::TimeSource& clock = async::real_time()) {
    return inbound_.pop_for(timeout, clock);
  }
  async::Awaitable<std::optional<OutboundMessage>> consume_outbound_for(
      async::Duration timeout, async::TimeSource& clock = async::real_time()) {
    return outbound_.pop_for(timeout, clock);
  }

  size_t inbound_size() const { return inbound_.size(); }
  size_t outbound_size() const { return outbound_.size(); }

  // The inbound queue itself, for producers that append directly.
  async::AsyncQueue<InboundMessage>& inbound() { return inbound_; }

 private:
  async::AsyncQueue<InboundMessage> inbound_;
  async::AsyncQueue<OutboundMessage> outbound_;
};

}  // namespace corvane::bus
