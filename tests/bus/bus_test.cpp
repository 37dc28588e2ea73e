/*
 * Checks the inbound and outbound queues of the message bus on a local io_context. A message's
 * session follows from its channel and chat unless it names its own, inbound messages come out in
 * the order they were published, and a timed consume that finds nothing leaves the queue usable.
 */
#include "corvane/bus/queue.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace async = corvane::async;
namespace bus = corvane::bus;

TEST(InboundMessage, SessionKeyRule) {
  struct Case {
    std::optional<std::string> override_key;
    std::string expected;
  };
  // An empty override counts as none, so channel and chat join to telegram:42; a non-empty one
  // replaces the whole key.
  for (const auto& c : std::vector<Case>{{std::nullopt, "telegram:42"},
                                         {std::string(""), "telegram:42"},
                                         {std::string("web:abc"), "web:abc"}}) {
    bus::InboundMessage m{.channel = "telegram", .sender_id = "u", .chat_id = "42", .content = ""};
    m.session_key_override = c.override_key;
    EXPECT_EQ(m.session_key(), c.expected);
  }
}

TEST(MessageBus, TimedConsumeLeavesQueueIntactAndKeepsOrder) {
  boost::asio::io_context ctx;
  bus::MessageBus b;
  auto got = async::run_until_complete(ctx, [&b]() -> async::Awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // Nothing has been published yet, so this wait runs out its 1 s and returns no message.
    auto none = co_await b.consume_inbound_for(1s);
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(b.inbound_size(), 0u);
    b.publish_inbound({.channel = "cli", .sender_id = "user", .chat_id = "direct", .content = "A"});
    b.publish_inbound({.channel = "cli", .sender_id = "user", .chat_id = "direct", .content = "B"});
    EXPECT_EQ(b.inbound_size(), 2u);
    auto a = co_await b.consume_inbound_for(1s);
    auto second = co_await b.consume_inbound();
    out.push_back(a->content);
    out.push_back(second.content);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"A", "B"}));
}

TEST(MessageBus, ReplyCarriesCopiedInboundMetadata) {
  bus::InboundMessage in{.channel = "telegram", .sender_id = "u", .chat_id = "42", .content = "hi"};
  in.metadata["message_id"] = "42";
  bus::OutboundMessage out{.channel = in.channel, .chat_id = in.chat_id, .content = "answer"};
  // Naming the same channel and chat does not carry the metadata over; it has to be copied, and
  // entries added afterwards join the copied ones.
  out.metadata = in.metadata;
  out.metadata["_citations"] = corvane::json::Array{};
  EXPECT_EQ(out.metadata.at("message_id").as_string(), "42");
  EXPECT_TRUE(out.metadata.contains("_citations"));
  boost::asio::io_context ctx;
  bus::MessageBus b;
  b.publish_outbound(out);
  auto consumed = async::run_until_complete(ctx, b.consume_outbound());
  EXPECT_EQ(consumed.metadata.at("message_id").as_string(), "42");
}
