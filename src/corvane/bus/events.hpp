// The two events that cross the message bus.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "corvane/json/json.hpp"

namespace corvane::bus {

// What the front end that delivered a message can do. The engine adapts a turn to these and
// never to the channel's name; each channel sets them on the messages it publishes.
struct ChannelCapabilities {
  // The user can be shown a shell command and answer whether it may run.
  bool approvals = false;
  // The conversation view shows the message tool's output as the answer: the reply then carries
  // that output (and its files) instead of being left out.
  bool message_tool_is_reply = false;
  // The front end waits for a reply to every message, even an empty one.
  bool reply_always = false;
};

// A message received from a channel.
struct InboundMessage {
  std::string channel;
  std::string sender_id;
  std::string chat_id;
  std::string content;
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
  std::vector<std::string> media;
  json::Object metadata;
  std::optional<std::string> session_key_override;
  ChannelCapabilities capabilities;

  // The override when present and non-empty, otherwise "channel:chat_id".
  std::string session_key() const;
};

// A message to send to a channel.
struct OutboundMessage {
  std::string channel;
  std::string chat_id;
  std::string content;
  std::optional<std::string> reply_to;
  std::vector<std::string> media;
  json::Object metadata;
};

}  // namespace corvane::bus
