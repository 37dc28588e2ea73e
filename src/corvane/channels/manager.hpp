// The channel manager: builds the enabled channels from the settings, starts and stops them,
// applies changed channel settings while running, and (in the gateway) delivers the outbound
// traffic of the bus to the channels.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/bus/queue.hpp"
#include "corvane/channels/base.hpp"
#include "corvane/channels/registry.hpp"
#include "corvane/json/json.hpp"

namespace corvane::config {
class ConfigStore;
}

namespace corvane::channels {

// An enabled channel admits nobody (strict validation). what() is the text shown to the user.
class EmptyAllowFromError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `"name" has empty allowFrom (denies all). Set ["*"] to allow everyone, or add specific user
// IDs.`
std::string empty_allow_from_message(const std::string& name);

struct ChannelManagerOptions {
  // Strict (gateway): an enabled channel that admits nobody is refused with EmptyAllowFromError.
  // Lenient (web): a warning, and the channel stays (denying everyone).
  bool strict_allow_from = true;
  ChannelEnvironment env;
  // Given to every channel for transcribe_audio(). Absent: the GROQ_API_KEY variable.
  std::optional<std::string> transcription_api_key;
  // Replaces the hosted transcription service in every channel (tests).
  std::shared_ptr<Transcriber> transcriber;
  // The channel classes to use. Absent: discover_all().
  std::optional<std::vector<ChannelClass>> classes;
};

class ChannelManager {
 public:
  // Builds the enabled channels at once. Throws EmptyAllowFromError in strict mode.
  ChannelManager(std::shared_ptr<config::ConfigStore> config, bus::MessageBus& bus,
                 ChannelManagerOptions options);
  ~ChannelManager();
  ChannelManager(const ChannelManager&) = delete;
  ChannelManager& operator=(const ChannelManager&) = delete;

  // Starts the outbound dispatcher and every channel; returns when all channel starts ended.
  async::Awaitable<void> start_all();
  // Starts one channel in the background (nothing when unknown or already starting).
  void start_channel_background(const std::string& name);
  // Applies a channel section to the running manager; the channel afterwards, or nullptr when it
  // is off or unknown. A running channel takes the new settings in place, unless they change how
  // it connects: then it is stopped before this returns and a replacement starts in the
  // background. Invalid settings throw ChannelConfigError.
  async::Awaitable<BaseChannel*> refresh_channel(std::string name, json::Object section);
  // Follows the configuration service: a channel section that changed is applied with
  // refresh_channel() on the event loop.
  void watch_config();
  async::Awaitable<void> stop_all();

  BaseChannel* get_channel(const std::string& name) const;
  // name -> {"enabled": true, "running": bool}
  json::Object get_status() const;
  std::vector<std::string> enabled_channels() const;

  // The gateway's outbound loop (started by start_all()); runs until cancelled.
  async::Awaitable<void> _dispatch_outbound();

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<BaseChannel> channel;
  };
  std::shared_ptr<BaseChannel> _build_channel(const ChannelClass& cls, const json::Object& section);
  void _validate_allow_from();
  void _check_allow_from(const BaseChannel& channel);
  static async::Awaitable<void> _start_channel(std::shared_ptr<BaseChannel> channel);
  std::optional<ChannelClass> find_class(const std::string& name) const;
  async::Awaitable<void> apply_changed_sections();
  // Stops a channel that left `channels_` (or was replaced there; may be null) and ends the
  // background start task of `name`.
  async::Awaitable<void> retire(std::string name, std::shared_ptr<BaseChannel> channel);

  std::shared_ptr<config::ConfigStore> config_;
  bus::MessageBus& bus_;
  ChannelManagerOptions options_;
  std::vector<ChannelClass> classes_;
  std::vector<Entry> channels_;
  std::optional<async::Task<void>> dispatcher_;
  std::map<std::string, async::Task<void>> background_;
  std::map<std::string, std::string> applied_sections_;  // name -> compact JSON last applied
  async::KeyedMutex refreshing_;                         // one refresh per channel name at once
  std::vector<std::shared_ptr<BaseChannel>> retired_;    // stopped, kept for in-flight sends
  std::optional<std::uint64_t> subscription_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvane::channels
