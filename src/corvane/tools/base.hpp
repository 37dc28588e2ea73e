// The tool framework: what every tool is (name, description, JSON-Schema parameters, an
// asynchronous execute), schema export, lenient casting and validation of model arguments.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/bus/events.hpp"
#include "corvane/json/json.hpp"

namespace corvane::tools {

// What the tools of one turn did, read by the turn when it finishes (files delivered, whether
// the message tool already answered). Shared by the calls of that turn only.
struct TurnRecords {
  bool message_sent = false;            // the message tool sent something to the turn's own chat
  json::Array sent_messages;            // {"channel", "chat_id", "content"} of every message sent
  std::string sent_content;             // what the message tool last sent to the turn's own chat
  std::vector<std::string> sent_media;  // media paths it sent there
  json::Array delivered_files;          // attachment records delivered by the attachment tool
  json::Array delivered_images;         // attachment records delivered by the image tool
};

// The routing and records of the turn a tool call belongs to. Every call gets its own copy;
// no tool keeps "current turn" state on itself, so concurrent turns never see each other's.
struct ToolContext {
  std::string channel;
  std::string chat_id;
  std::optional<std::string> message_id;
  std::string session_key;
  json::Object metadata;  // the inbound message's metadata (attachments, channel keys)
  std::string tool_call_id;
  // What the turn's channel can do (whether the message tool's output is the turn's reply).
  bus::ChannelCapabilities capabilities;
  std::shared_ptr<TurnRecords> records = std::make_shared<TurnRecords>();
};

class Tool {
 public:
  virtual ~Tool() = default;

  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  // JSON Schema of the arguments; top-level "type" is "object" (absent counts as "object").
  virtual const json::Object& parameters() const = 0;
  // Runs the call with cast arguments. A result beginning with "Error" is a failure.
  virtual async::Awaitable<std::string> execute(json::Object params, ToolContext ctx) = 0;

  // {"type": "function", "function": {"name", "description", "parameters"}}
  json::Object to_schema() const;
  // Casts declared arguments to their schema types (see cast_value); undeclared keys unchanged.
  json::Value cast_params(const json::Value& params) const;
  // Error messages, empty when valid. Throws std::invalid_argument when the tool's own schema is
  // not of type object.
  std::vector<std::string> validate_params(const json::Value& params) const;

  static json::Value cast_value(const json::Value& value, const json::Value& schema);
  static void validate_value(const json::Value& value, const json::Value& schema,
                             const std::string& path, std::vector<std::string>& errors);
};

}  // namespace corvane::tools
