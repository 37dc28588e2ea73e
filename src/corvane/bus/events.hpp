// The two events that cross the message bus.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "corvane/json/json.hpp"

namespace corvane::bus {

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
