// The Telegram channel: a bot on the Bot API with long polling (no public address needed).
//
// Inbound: text, photos, voice notes, audio and documents from admitted senders; media are saved
// in the channel's media directory under names Telegram chose (never the sender's), voice and
// audio are transcribed, the replied-to message is added as context, forum topics get their own
// sessions, albums arrive as one message, and a typing indicator runs while the agent works.
// Outbound: Telegram HTML from the agent's Markdown in chunks of at most 4000 characters, media
// by type, replies and topics, a draft preview in private chats.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/channels/base.hpp"
#include "corvane/channels/registry.hpp"
#include "corvane/channels/telegram_api.hpp"

namespace corvane::channels {

inline constexpr size_t TELEGRAM_MAX_MESSAGE_LEN = 4000;

struct TelegramConfig {
  bool enabled = false;
  std::string token;
  std::vector<std::string> allow_from;
  std::optional<std::string> proxy;
  bool reply_to_message = false;
  std::string group_policy = "mention";  // "open" or "mention"
  int connection_pool_size = 32;
  double pool_timeout = 5.0;

  // Reads a section (camelCase or snake_case keys); throws ChannelConfigError.
  static TelegramConfig parse(const json::Object& section);
  json::Object to_json() const;  // camelCase keys
};

class TelegramChannel final : public BaseChannel {
 public:
  TelegramChannel(TelegramConfig config, bus::MessageBus& bus, ChannelEnvironment env);
  ~TelegramChannel() override;

  async::Awaitable<void> start() override;
  async::Awaitable<void> stop() override;
  async::Awaitable<void> send(bus::OutboundMessage msg) override;
  void adopt_config(BaseChannel& replacement) override;
  // A new token or proxy: the poller connects afresh.
  bool needs_restart(const BaseChannel& replacement) const override;
  // Also admits "id|username" when the id alone or the username alone is listed.
  bool is_allowed(std::string_view sender_id) const override;

  const TelegramConfig& config() const { return config_; }

  // Where the API lives (default: CORVANE_TELEGRAM_API_BASE or Telegram's host).
  std::string api_base;
  // Seconds one getUpdates call waits for updates.
  int poll_timeout_s = 30;
  // The preview through sendMessageDraft before a private-chat answer.
  bool stream_preview = true;

  // Handles one update as the poll loop does (tests feed updates directly through this too).
  async::Awaitable<void> handle_update(json::Value update);
  // Chats with a running typing indicator.
  std::vector<std::string> typing_chats() const;

 private:
  struct MediaGroup {
    std::string sender_id;
    std::string chat_id;
    json::Object metadata;
    std::optional<std::string> session_key;
    std::vector<std::string> contents;
    std::vector<std::string> files;
  };
  struct Downloaded {
    std::vector<std::string> files;
    std::vector<std::string> parts;
  };

  async::Awaitable<void> poll_loop();
  async::Awaitable<void> on_message(json::Object message);
  async::Awaitable<void> reply_plain(const json::Object& message, std::string text);
  async::Awaitable<Downloaded> download_message_media(json::Object message, bool failure_notes);
  async::Awaitable<void> flush_media_group(std::string key);
  async::Awaitable<bool> bot_mentioned(const json::Object& message);
  void remember_thread(const json::Object& message);
  void start_typing(const std::string& chat_id);
  void stop_typing(const std::string& chat_id);
  async::Awaitable<void> typing_loop(std::string chat_id);
  async::Awaitable<json::Value> call_with_retry(std::string method, json::Object params);
  async::Awaitable<void> send_text(int64_t chat_id, std::string text, json::Object extra);
  async::Awaitable<void> send_with_streaming(int64_t chat_id, std::string text, json::Object extra);
  async::Awaitable<void> send_media(int64_t chat_id, std::string path, json::Object extra);
  std::string media_dir() const;

  TelegramConfig config_;
  std::shared_ptr<TelegramBotApi> api_;
  std::optional<async::Task<void>> poll_task_;
  std::optional<int64_t> bot_id_;
  std::string bot_username_;
  std::map<std::string, async::Task<void>> typing_;
  std::map<std::string, MediaGroup> media_groups_;
  std::map<std::string, async::Task<void>> media_group_tasks_;
  std::deque<std::pair<std::pair<std::string, int64_t>, int64_t>> thread_cache_;
};

// The registry's entry for Telegram.
ChannelClass telegram_channel_class();

// Whether a group message addresses the bot: a reply to one of its messages (`bot_id`), a
// mention entity of its @name (offsets in UTF-16 units, as Telegram counts), a text mention of
// its id, or its @name anywhere in the text or caption. Case-insensitive.
bool telegram_mentions_bot(const json::Object& message, std::string_view bot_username,
                           std::optional<int64_t> bot_id);

}  // namespace corvane::channels
