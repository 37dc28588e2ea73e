// What every chat channel shares: the sender allow-list, the hand-off of accepted messages to the
// bus, and the audio transcription hook.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/bus/events.hpp"
#include "corvane/bus/queue.hpp"
#include "corvane/json/json.hpp"

namespace corvane::channels {

// A channel section that cannot be read as that channel's settings.
class ChannelConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The settings every channel has. An absent "allowFrom" is an empty list: nobody is admitted
// until the user names senders or writes "*".
struct CommonChannelConfig {
  bool enabled = false;
  std::vector<std::string> allow_from;
};

// Reading a channel section: a key in camelCase or snake_case, typed; a value of the wrong type
// throws ChannelConfigError naming the key.
const json::Value* section_value(const json::Object& section, std::string_view camel,
                                 std::string_view snake);
bool section_bool(const json::Object& section, std::string_view camel, std::string_view snake,
                  bool fallback);
std::string section_string(const json::Object& section, std::string_view camel,
                           std::string_view snake, std::string_view fallback);
std::optional<std::string> section_optional_string(const json::Object& section,
                                                   std::string_view camel, std::string_view snake);
double section_number(const json::Object& section, std::string_view camel, std::string_view snake,
                      double fallback);
std::vector<std::string> section_strings(const json::Object& section, std::string_view camel,
                                         std::string_view snake);
CommonChannelConfig parse_common(const json::Object& section);

// Whether a section turns its channel on ("enabled": true; absent is off).
bool section_enabled(const json::Value* section);

// Where a channel runs and what it reaches outside.
struct ChannelEnvironment {
  async::Executor executor;
  async::TimeSource* clock = &async::real_time();
  // The process's media directory (a channel keeps its files in a subdirectory named after it).
  std::string media_dir;
};

// Turns an audio file into text; "" when there is no transcription.
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual async::Awaitable<std::string> transcribe(std::string file_path) = 0;
};

class BaseChannel {
 public:
  BaseChannel(std::string name, std::string display_name, bus::MessageBus& bus,
              ChannelEnvironment env);
  virtual ~BaseChannel();
  BaseChannel(const BaseChannel&) = delete;
  BaseChannel& operator=(const BaseChannel&) = delete;

  const std::string& name() const { return name_; }
  const std::string& display_name() const { return display_name_; }
  bool is_running() const { return running_; }
  const CommonChannelConfig& common_config() const { return common_; }

  // Connects and keeps receiving until stop(); lasts for the channel's whole life.
  virtual async::Awaitable<void> start() = 0;
  virtual async::Awaitable<void> stop() = 0;
  // Delivers one outbound message; may throw.
  virtual async::Awaitable<void> send(bus::OutboundMessage msg) = 0;
  // Takes over the parsed settings of `replacement` (a channel of the same kind built from a new
  // section). Settings read only by start() apply at the next start.
  virtual void adopt_config(BaseChannel& replacement);
  // Whether the settings of `replacement` change how the channel connects (credentials, proxy),
  // so that a running channel must be stopped and the replacement started instead of adopting
  // them. The base: never.
  virtual bool needs_restart(const BaseChannel& replacement) const;

  // Allow-list check: empty denies everyone (with a warning), "*" admits everyone, otherwise the
  // sender id must equal an entry exactly.
  virtual bool is_allowed(std::string_view sender_id) const;

  // The key for transcribe_audio(); "" turns transcription off.
  std::string transcription_api_key;
  // Replaces the transcription service (tests, other back ends). Absent: the hosted one.
  void set_transcriber(std::shared_ptr<Transcriber> transcriber) {
    transcriber_ = std::move(transcriber);
  }
  // Text of an audio file; "" without a key or on any failure (logged).
  async::Awaitable<std::string> transcribe_audio(std::string file_path);

  // The single entry of inbound messages: checks the sender again, then publishes.
  async::Awaitable<void> _handle_message(std::string sender_id, std::string chat_id,
                                         std::string content, std::vector<std::string> media = {},
                                         json::Object metadata = {},
                                         std::optional<std::string> session_key = std::nullopt);

 protected:
  void set_common(CommonChannelConfig common) { common_ = std::move(common); }
  void set_running(bool running) { running_ = running; }
  bus::MessageBus& bus() { return bus_; }
  const ChannelEnvironment& env() const { return env_; }
  // What the engine may rely on for this channel's messages.
  bus::ChannelCapabilities capabilities;

 private:
  std::string name_;
  std::string display_name_;
  bus::MessageBus& bus_;
  ChannelEnvironment env_;
  CommonChannelConfig common_;
  bool running_ = false;
  std::shared_ptr<Transcriber> transcriber_;
};

}  // namespace corvane::channels
