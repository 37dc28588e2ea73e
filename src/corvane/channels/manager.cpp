/*
 * Keeps the set of live channels in step with the configuration and moves outbound messages to
 * them. The constructor builds channels_ from the enabled sections; after that refresh_channel()
 * is what changes the list, whether a caller or apply_changed_sections() asks for it.
 * applied_sections_ remembers the text last taken up for a name, which is how an unchanged section
 * is skipped. Coroutines hold shared_ptr copies of a channel while they wait, because the list may
 * change under them.
 */
#include "corvane/channels/manager.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdlib>

#include "corvane/config/store.hpp"
#include "corvane/log/log.hpp"

namespace corvane::channels {

std::string empty_allow_from_message(const std::string& name) {
  return "\"" + name +
         "\" has empty allowFrom (denies all). Set [\"*\"] to allow everyone, or add specific "
         "user IDs.";
}

namespace {

// A missing or non-object section comes back as {}, so deleting a section reads as a channel that
// is off.
json::Object section_of(const config::Config& cfg, const std::string& name) {
  const json::Value* v = json::find(cfg.channels.extra, name);
  if (v && v->is_object()) return v->get_object();
  return {};
}

bool has_section(const config::Config& cfg, const std::string& name) {
  const json::Value* v = json::find(cfg.channels.extra, name);
  return v && v->is_object();
}

bool meta_flag(const json::Object& meta, std::string_view key) {
  const json::Value* v = json::find(meta, key);
  return v && v->is_bool() && v->get_bool();
}

}  // namespace

ChannelManager::ChannelManager(std::shared_ptr<config::ConfigStore> config, bus::MessageBus& bus,
                               ChannelManagerOptions options)
    : config_(std::move(config)), bus_(bus), options_(std::move(options)) {
  // An explicit empty key is kept and leaves transcription off; the environment is read when no
  // key was given.
  if (!options_.transcription_api_key) {
    const char* key = std::getenv("GROQ_API_KEY");
    options_.transcription_api_key = key ? key : "";
  }
  classes_ = options_.classes ? *options_.classes : discover_all();
  auto snapshot = config_->current();
  for (const auto& cls : classes_) {
    if (!has_section(*snapshot, cls.name)) continue;
    json::Object section = section_of(*snapshot, cls.name);
    // Recorded for disabled sections too, and before building, so a channel that failed to build
    // is tried again when its text changes, not on the next notice.
    applied_sections_[cls.name] = json::dump_compact(section);
    json::Value section_value = section;
    if (!section_enabled(&section_value)) continue;
    auto channel = _build_channel(cls, section);
    if (channel) channels_.push_back({cls.name, std::move(channel)});
  }
  // Runs after the loop, so in strict mode one empty list refuses the whole manager, not just that
  // channel.
  _validate_allow_from();
}

// The flag goes down before unsubscribing: a notice already posted to the executor cannot be taken
// back, but it finds the flag false and leaves the manager untouched.
ChannelManager::~ChannelManager() {
  *alive_ = false;
  if (subscription_) config_->unsubscribe(*subscription_);
}

// A channel that cannot be built is logged and left out, so the others still come up.
// refresh_channel() creates its channel directly, because there the error must reach the caller.
std::shared_ptr<BaseChannel> ChannelManager::_build_channel(const ChannelClass& cls,
                                                            const json::Object& section) {
  try {
    std::unique_ptr<BaseChannel> made = cls.create(section, bus_, options_.env);
    std::shared_ptr<BaseChannel> channel(std::move(made));
    channel->transcription_api_key = options_.transcription_api_key.value_or("");
    if (options_.transcriber) channel->set_transcriber(options_.transcriber);
    log::info("{} channel enabled", cls.display_name);
    return channel;
  } catch (const std::exception& e) {
    log::warning("{} channel not available: {}", cls.name, e.what());
    return nullptr;
  }
}

void ChannelManager::_check_allow_from(const BaseChannel& channel) {
  if (!channel.common_config().allow_from.empty()) return;
  std::string message = empty_allow_from_message(channel.name());
  if (options_.strict_allow_from) throw EmptyAllowFromError(message);
  log::warning("{}", message);
}

void ChannelManager::_validate_allow_from() {
  for (const auto& entry : channels_) _check_allow_from(*entry.channel);
}

std::optional<ChannelClass> ChannelManager::find_class(const std::string& name) const {
  for (const auto& cls : classes_)
    if (cls.name == name) return cls;
  return std::nullopt;
}

// Holds the channel by value, so the start can go on after its entry was removed or replaced in
// channels_.
async::Awaitable<void> ChannelManager::_start_channel(std::shared_ptr<BaseChannel> channel) {
  try {
    co_await channel->start();
  } catch (const std::exception& e) {
    if (async::is_cancelled(e)) throw;
    log::error("Failed to start channel {}: {}", channel->name(), e.what());
  }
}

async::Awaitable<void> ChannelManager::start_all() {
  if (channels_.empty()) {
    log::warning("No channels enabled");
    co_return;
  }
  // Spawned before the joins below, which last as long as the starts do; a start() lasts as long
  // as its channel, and replies must flow meanwhile.
  dispatcher_ = async::Task<void>::spawn(options_.env.executor, _dispatch_outbound());
  std::vector<async::Task<void>> tasks;
  for (const auto& entry : channels_) {
    log::info("Starting {} channel...", entry.name);
    tasks.push_back(async::Task<void>::spawn(options_.env.executor, _start_channel(entry.channel)));
  }
  for (auto& task : tasks) co_await task.join();
}

void ChannelManager::start_channel_background(const std::string& name) {
  auto it = std::find_if(channels_.begin(), channels_.end(),
                         [&](const Entry& e) { return e.name == name; });
  if (it == channels_.end()) return;
  auto running = background_.find(name);
  if (running != background_.end() && !running->second.done()) return;
  background_[name] = async::Task<void>::spawn(options_.env.executor, _start_channel(it->channel));
}

async::Awaitable<void> ChannelManager::retire(std::string name,
                                              std::shared_ptr<BaseChannel> channel) {
  if (channel) {
    // Kept until the manager goes: a send through an earlier pointer may still be under way.
    retired_.push_back(channel);
    // A channel that is not running gets no stop(); cancelling its background start below ends it.
    if (channel->is_running()) co_await channel->stop();
  }
  auto bg = background_.find(name);
  if (bg != background_.end()) {
    // Copied and erased before waiting: other coroutines may change background_ during the join,
    // so no iterator is used after it.
    async::Task<void> task = bg->second;
    background_.erase(bg);
    task.cancel();
    co_await task.join();
  }
}

async::Awaitable<BaseChannel*> ChannelManager::refresh_channel(std::string name,
                                                               json::Object section) {
  std::optional<ChannelClass> cls = find_class(name);
  if (!cls) {
    log::warning("Cannot refresh unknown channel {}", name);
    co_return nullptr;
  }
  // Recorded before waiting, so that the configuration watcher does not apply it a second time.
  applied_sections_[name] = json::dump_compact(section);
  // One change of a channel at a time: a restart has stopped the running channel before a later
  // change looks at it.
  auto locking = refreshing_.lock(name);
  async::KeyedMutex::Guard guard = co_await std::move(locking);
  // Looked up once the lock is held, since an earlier refresh of this name may have changed
  // channels_ during the wait. No co_await may come between this and the last use of the iterator.
  auto it = std::find_if(channels_.begin(), channels_.end(),
                         [&](const Entry& e) { return e.name == name; });
  json::Value section_value = section;
  if (!section_enabled(&section_value)) {
    std::shared_ptr<BaseChannel> channel;
    if (it != channels_.end()) {
      channel = it->channel;
      // Leaves the list before it is stopped, so the dispatcher no longer picks it for messages
      // that arrive during the stop.
      channels_.erase(it);
    }
    co_await retire(name, channel);
    co_return nullptr;
  }
  // Parses and validates the new settings; invalid ones reach the caller.
  std::unique_ptr<BaseChannel> made = cls->create(section, bus_, options_.env);
  std::shared_ptr<BaseChannel> replacement(std::move(made));
  replacement->transcription_api_key = options_.transcription_api_key.value_or("");
  if (options_.transcriber) replacement->set_transcriber(options_.transcriber);
  if (it != channels_.end() && !it->channel->needs_restart(*replacement)) {
    it->channel->adopt_config(*replacement);
    log::info("{} channel config refreshed", cls->display_name);
    co_return it->channel.get();
  }
  if (it != channels_.end()) {
    // Refused settings leave the running channel as it is.
    _check_allow_from(*replacement);
    // New credentials: the old connection ends before the replacement opens its own, so that
    // the platform never sees two receivers of one bot.
    std::shared_ptr<BaseChannel> old = it->channel;
    it->channel = replacement;
    log::info("{} channel restarting with its new settings", cls->display_name);
    co_await retire(name, old);
  } else {
    log::info("{} channel enabled", cls->display_name);
    channels_.push_back({name, replacement});
    _check_allow_from(*replacement);
  }
  // Must come after retire(): while background_ still held an unfinished start of this name,
  // start_channel_background() would return without starting anything.
  start_channel_background(name);
  co_return replacement.get();
}

void ChannelManager::watch_config() {
  if (subscription_) return;
  std::shared_ptr<bool> alive = alive_;
  async::Executor ex = options_.env.executor;
  ChannelManager* self = this;
  subscription_ = config_->subscribe([alive, ex, self](const config::ConfigStore::Snapshot&) {
    // Listeners may run on any thread: the work happens on the event loop.
    boost::asio::post(ex, [alive, ex, self] {
      if (!*alive) return;
      async::Task<void>::spawn(ex, self->apply_changed_sections());
    });
  });
}

// Compares compact text with what was applied last. With {"enabled":true} recorded,
// {"enabled":false} goes to refresh_channel(); a deleted section reads as {}, differs likewise and
// switches the channel off.
async::Awaitable<void> ChannelManager::apply_changed_sections() {
  std::shared_ptr<bool> alive = alive_;
  auto snapshot = config_->current();
  for (const auto& cls : classes_) {
    if (!*alive) co_return;
    json::Object section = section_of(*snapshot, cls.name);
    std::string text = json::dump_compact(section);
    auto known = applied_sections_.find(cls.name);
    std::string before = known == applied_sections_.end() ? "{}" : known->second;
    if (before == text) continue;
    try {
      auto pending = refresh_channel(cls.name, std::move(section));
      BaseChannel* channel = co_await std::move(pending);
      (void)channel;
    } catch (const std::exception& e) {
      if (async::is_cancelled(e)) throw;
      // One bad section does not hold up the rest. Its text was already recorded, so it is logged
      // once and tried again after the next edit.
      log::warning("{} channel settings not applied: {}", cls.name, e.what());
    }
  }
}

async::Awaitable<void> ChannelManager::stop_all() {
  log::info("Stopping all channels...");
  // The dispatcher ends first so that it begins no send through a channel being stopped; then the
  // background starts end, and the channels come last.
  if (dispatcher_) {
    dispatcher_->cancel();
    co_await dispatcher_->join();
    dispatcher_.reset();
  }
  for (auto& [name, task] : background_) task.cancel();
  for (auto& [name, task] : background_) co_await task.join();
  background_.clear();
  // A copy, since channels_ may change during the waits. The originals stay listed, so
  // get_status() still reports them afterwards.
  std::vector<Entry> entries = channels_;
  for (auto& entry : entries) {
    try {
      co_await entry.channel->stop();
      log::info("Stopped {} channel", entry.name);
    } catch (const std::exception& e) {
      log::error("Error stopping {}: {}", entry.name, e.what());
    }
  }
}

BaseChannel* ChannelManager::get_channel(const std::string& name) const {
  for (const auto& entry : channels_)
    if (entry.name == name) return entry.channel.get();
  return nullptr;
}

json::Object ChannelManager::get_status() const {
  json::Object out;
  for (const auto& entry : channels_) {
    json::Object status;
    status["enabled"] = true;
    status["running"] = entry.channel->is_running();
    out[entry.name] = std::move(status);
  }
  return out;
}

std::vector<std::string> ChannelManager::enabled_channels() const {
  std::vector<std::string> out;
  for (const auto& entry : channels_) out.push_back(entry.name);
  return out;
}

// Sends one message at a time, in queue order; a slow send() delays the messages behind it,
// whatever their channel.
async::Awaitable<void> ChannelManager::_dispatch_outbound() {
  log::info("Outbound dispatcher started");
  while (true) {
    auto pending = bus_.consume_outbound_for(std::chrono::seconds(1), *options_.env.clock);
    std::optional<bus::OutboundMessage> next = co_await std::move(pending);
    if (!next) continue;
    if (meta_flag(next->metadata, "_progress")) {
      auto snapshot = config_->current();
      bool hint = meta_flag(next->metadata, "_tool_hint");
      // A tool hint obeys send_tool_hints alone: with send_progress on and send_tool_hints off it
      // is dropped, while plain progress goes out. The snapshot is taken per message, so a changed
      // setting works without a restart.
      if (hint && !snapshot->channels.send_tool_hints) continue;
      if (!hint && !snapshot->channels.send_progress) continue;
    }
    std::shared_ptr<BaseChannel> channel;
    for (const auto& entry : channels_)
      if (entry.name == next->channel) channel = entry.channel;
    if (!channel) {
      log::warning("Unknown channel: {}", next->channel);
      continue;
    }
    // Kept for the error line, as the message is moved into send().
    std::string channel_name = next->channel;
    try {
      co_await channel->send(std::move(*next));
    } catch (const std::exception& e) {
      if (async::is_cancelled(e)) throw;
      log::error("Error sending to {}: {}", channel_name, e.what());
    }
  }
}

}  // namespace corvane::channels
