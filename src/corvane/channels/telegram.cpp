/*
 * Connects the chat system to Telegram by long polling the Bot API for messages and by sending
 * outbound messages back through it. start() creates the shared client api_, learns the bot's own
 * id and username, and then waits on poll_loop(), which passes updates one at a time to
 * handle_update(). Commands are dealt with there, and other messages go through on_message(),
 * which filters them, downloads media, collects albums and hands the result to _handle_message().
 * Outbound messages enter at send(), which needs a running channel and uses the topics remembered
 * from inbound messages to pick a thread. stop() cancels the typing, album and polling tasks,
 * waits for them and releases the client.
 */
#include "corvane/channels/telegram.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "corvane/agent/helpers.hpp"
#include "corvane/channels/telegram_html.hpp"
#include "corvane/log/log.hpp"
#include "corvane/security/network_guard.hpp"
#include "corvane/security/paths.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::channels {

namespace fs = std::filesystem;

namespace {

// Upper bound on remembered message-to-topic entries; remember_thread() drops the oldest beyond
// it, so a reply to a very old message may no longer find its topic there.
constexpr size_t kThreadCacheSize = 1000;
// 20 MiB, or 20,971,520 bytes, passed to the client as the size limit for one download.
constexpr size_t kMaxDownloadBytes = 20 * 1024 * 1024;
// Telegram clears a typing status after about five seconds, so repeating it every four keeps it
// visible without gaps.
constexpr auto kTypingPeriod = std::chrono::seconds(4);
// Counted from the first stored item of an album; later items do not extend it.
constexpr auto kMediaGroupDelay = std::chrono::milliseconds(600);

// The {} is filled with the sender's first name by plain text replacement in handle_update(), not
// by a formatting library.
const char* kStartText =
    "👋 Hi {}! I'm corvane.\n\nSend me a message and I'll respond!\nType /help to see available "
    "commands.";
const char* kHelpText =
    "🐈 corvane commands:\n/new — Start a new conversation\n/stop — Stop the current task\n"
    "/restart — Restart the bot\n/help — Show available commands";

// Reads an id that may be a JSON number or a decimal string, and gives nullopt for a null pointer
// or anything else. Outbound chat ids are strings and pass through here too: "-1001234" becomes
// -1001234, while "+5", " 5" and "5a" are refused.
std::optional<int64_t> int_of(const json::Value* v) {
  if (!v) return std::nullopt;
  // Numbers: whole ones that fit (an id of 2e19 or 1.5 is no id).
  if (v->is_int64() || v->is_uint64() || v->is_double()) return json::whole_number(*v);
  if (v->is_string()) {
    std::string s(v->get_string());
    if (s.empty()) return std::nullopt;
    size_t i = s[0] == '-' ? 1 : 0;
    // A lone "-" has a sign but no digits.
    if (i == s.size()) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    // The characters are already known to be digits, so what stoll can still throw is
    // out_of_range, for a value beyond 64 bits.
    try {
      return std::stoll(s);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The returned pointer refers into `o` and is valid only while that object lives unchanged. A
// missing key and a value of another type both give null.
const json::Object* obj_of(const json::Object& o, std::string_view key) {
  const json::Value* v = json::find(o, key);
  return v ? v->if_object() : nullptr;
}

// A missing key, a value of another type and an empty string all look the same to the caller.
std::string str_of(const json::Object& o, std::string_view key) {
  const json::Value* v = json::find(o, key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Byte offset of the UTF-16 position `units` in `text` (text.size() when past the end).
size_t utf16_to_byte(std::string_view text, int64_t units) {
  size_t pos = 0;
  int64_t count = 0;
  // A zero or negative `units` never enters the loop and yields offset 0.
  while (pos < text.size() && count < units) {
    char32_t cp = util::utf8_next(text, pos);
    // Code points from U+10000 up take a surrogate pair in UTF-16. In "😀@x" the "@" is at UTF-16
    // position 2 but at byte 4.
    count += cp >= 0x10000 ? 2 : 1;
  }
  return pos;
}

// The characters allowed in names we make from Telegram's ids and suffixes.
std::string keep_name_chars(std::string_view s, bool allow_dot) {
  std::string out;
  // Other characters are dropped, not replaced, so "a b/c" becomes "abc" and two different inputs
  // can give the same name.
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || (allow_dot && c == '.');
    if (ok) out += c;
  }
  return out;
}

// Tries the MIME type first, then the kind, and only then the sender's file name. The last step is
// reached by the kinds "file", "video" and "animation" when their MIME type is not in the table;
// an empty result means no extension.
std::string extension_for(const std::string& mime, const std::string& kind,
                          const std::string& file_name) {
  static const std::vector<std::pair<std::string, std::string>> by_mime = {
      {"image/jpeg", ".jpg"}, {"image/png", ".png"},  {"image/gif", ".gif"},
      {"audio/ogg", ".ogg"},  {"audio/mpeg", ".mp3"}, {"audio/mp4", ".m4a"}};
  for (const auto& [m, ext] : by_mime)
    if (mime == m) return ext;
  if (kind == "image") return ".jpg";
  if (kind == "voice") return ".ogg";
  if (kind == "audio") return ".mp3";
  // The sender's file name gives only its suffixes, reduced to plain characters.
  std::optional<std::string> base = security::safe_name(file_name);
  if (!base) return "";
  // The search starts at index 1 so that a leading dot does not count as the start of a suffix. It
  // finds the first later dot, so "a.tar.gz" keeps ".tar.gz".
  size_t dot = base->find('.', 1);
  if (dot == std::string::npos) return "";
  std::string ext = keep_name_chars(base->substr(dot), true);
  // The length includes the dot: a bare "." is refused, and so is anything over 16 characters.
  // Filtering can bring dots together, hence the check for ".." after it.
  if (ext.size() < 2 || ext.size() > 16 || ext.find("..") != std::string::npos) return "";
  return ext;
}

// Picks the Bot API method from the text after the last dot, ignoring case, and sets `*field` to
// the parameter that must carry the file for that method. Unknown or missing extensions are sent
// as documents.
std::string media_method(const std::string& path, std::string* field) {
  std::string ext;
  size_t dot = path.rfind('.');
  if (dot != std::string::npos) ext = util::to_lower(path.substr(dot + 1));
  if (ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "gif" || ext == "webp") {
    *field = "photo";
    return "sendPhoto";
  }
  if (ext == "ogg") {
    *field = "voice";
    return "sendVoice";
  }
  if (ext == "mp3" || ext == "m4a" || ext == "wav" || ext == "aac") {
    *field = "audio";
    return "sendAudio";
  }
  *field = "document";
  return "sendDocument";
}

// Only a real JSON `true` counts; 1 or "true" does not.
bool meta_flag(const json::Object& meta, std::string_view key) {
  const json::Value* v = json::find(meta, key);
  return v && v->is_bool() && v->get_bool();
}

}  // namespace

// Builds the settings from a JSON section, passing each lookup a camelCase and a snake_case key
// along with its default. A wrong group policy or pool size throws ChannelConfigError, so no
// half-valid config is returned.
TelegramConfig TelegramConfig::parse(const json::Object& section) {
  TelegramConfig c;
  CommonChannelConfig common = parse_common(section);
  c.enabled = common.enabled;
  c.allow_from = std::move(common.allow_from);
  c.token = section_string(section, "token", "token", "");
  c.proxy = section_optional_string(section, "proxy", "proxy");
  // An empty proxy string means no proxy, so the rest of the code has just one form of "none" to
  // test and compare.
  if (c.proxy && c.proxy->empty()) c.proxy.reset();
  c.reply_to_message = section_bool(section, "replyToMessage", "reply_to_message", false);
  c.group_policy = section_string(section, "groupPolicy", "group_policy", "mention");
  if (c.group_policy != "open" && c.group_policy != "mention")
    throw ChannelConfigError("groupPolicy: \"open\" or \"mention\" expected");
  double pool = section_number(section, "connectionPoolSize", "connection_pool_size", 32);
  // Refuses 0, negative values and fractions such as 2.5. NaN also fails, because it never equals
  // its own floor.
  if (pool < 1 || pool != std::floor(pool))
    throw ChannelConfigError("connectionPoolSize: a positive integer expected");
  c.connection_pool_size = static_cast<int>(pool);
  c.pool_timeout = section_number(section, "poolTimeout", "pool_timeout", 5.0);
  return c;
}

// Writes the camelCase keys that parse() looks up, so the result can be read back. An unset proxy
// is written as null, which keeps the key visible in a generated config.
json::Object TelegramConfig::to_json() const {
  json::Object o;
  o["enabled"] = enabled;
  o["token"] = token;
  json::Array allow;
  for (const auto& a : allow_from) allow.emplace_back(a);
  o["allowFrom"] = std::move(allow);
  if (proxy)
    o["proxy"] = *proxy;
  else
    o["proxy"] = nullptr;
  o["replyToMessage"] = reply_to_message;
  o["groupPolicy"] = group_policy;
  o["connectionPoolSize"] = connection_pool_size;
  o["poolTimeout"] = pool_timeout;
  return o;
}

TelegramChannel::TelegramChannel(TelegramConfig config, bus::MessageBus& bus,
                                 ChannelEnvironment env)
    : BaseChannel("telegram", "Telegram", bus, std::move(env)), config_(std::move(config)) {
  // `config` has already been moved from, so the values must come from config_.
  set_common({config_.enabled, config_.allow_from});
  // start() reads api_base when it creates the client; a change after that has no effect on the
  // client in use.
  api_base = telegram_api_base_from_env();
}

// A destructor cannot co_await, so it only requests cancellation. stop() is the path that also
// waits for the tasks to end.
TelegramChannel::~TelegramChannel() {
  for (auto& [chat, task] : typing_) task.cancel();
  for (auto& [key, task] : media_group_tasks_) task.cancel();
  if (poll_task_) poll_task_->cancel();
}

// Takes over new settings without reconnecting. Group policy, allow list and reply setting are
// read from config_ for each message and so apply from the next one; what the client received at
// start() is covered by needs_restart().
void TelegramChannel::adopt_config(BaseChannel& replacement) {
  BaseChannel::adopt_config(replacement);
  if (auto* other = dynamic_cast<TelegramChannel*>(&replacement)) config_ = other->config_;
}

// Token and proxy are the settings given to the client when start() creates it, so a change in
// either needs a new client. A replacement of another channel type yields false.
bool TelegramChannel::needs_restart(const BaseChannel& replacement) const {
  const auto* other = dynamic_cast<const TelegramChannel*>(&replacement);
  return other && (other->config_.token != config_.token || other->config_.proxy != config_.proxy);
}

// Matches a sender written as "id" or "id|username" against the allow list, as a whole or by
// either half. With the list {"alice"}, "42|alice" passes and "42|bob" does not; the comparison is
// case-sensitive.
bool TelegramChannel::is_allowed(std::string_view sender_id) const {
  const auto& allow = config_.allow_from;
  // An empty list and the "*" wildcard are left to the base class, so the shared policy for them
  // stays in one place.
  if (allow.empty() || std::find(allow.begin(), allow.end(), "*") != allow.end())
    return BaseChannel::is_allowed(sender_id);
  if (std::find(allow.begin(), allow.end(), sender_id) != allow.end()) return true;
  // Exactly one bar is required; otherwise it would be unclear where the id ends and the username
  // begins.
  if (std::count(sender_id.begin(), sender_id.end(), '|') != 1) return false;
  size_t bar = sender_id.find('|');
  std::string id(sender_id.substr(0, bar));
  std::string username(sender_id.substr(bar + 1));
  if (id.empty() || username.empty()) return false;
  // A non-numeric first half is refused even when the second half is on the list, so a username
  // only counts next to a proper id.
  if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::find(allow.begin(), allow.end(), id) != allow.end() ||
         std::find(allow.begin(), allow.end(), username) != allow.end();
}

std::string TelegramChannel::media_dir() const {
  fs::path base = env().media_dir.empty() ? fs::path("media") : fs::path(env().media_dir);
  return (base / "telegram").string();
}

// A typing loop that ended by itself after an error stays in the map until stop_typing() removes
// it, so finished tasks are filtered out here.
std::vector<std::string> TelegramChannel::typing_chats() const {
  std::vector<std::string> out;
  for (const auto& [chat, task] : typing_)
    if (!task.done()) out.push_back(chat);
  return out;
}

// Runs for as long as the channel polls and returns once the poll task ends. An empty token
// returns early without marking the channel as running. A failing getMe is fatal and rethrown,
// while failures of the two later setup calls are only logged.
async::Awaitable<void> TelegramChannel::start() {
  if (config_.token.empty()) {
    log::error("Telegram bot token not configured");
    co_return;
  }
  // Set before the first suspension, so a stop() that runs during the calls below can clear it and
  // be noticed before polling begins.
  set_running(true);
  // The local copy keeps the client alive across the awaits even if stop() resets api_ in the
  // meantime.
  auto api = std::make_shared<TelegramBotApi>(env().executor, config_.token, api_base,
                                              config_.proxy, env().clock);
  api_ = api;
  log::info("Starting Telegram bot (polling mode)...");
  json::Value me;
  bool connected = false;
  try {
    auto pending = api->call("getMe", {});
    me = co_await std::move(pending);
    connected = true;
  } catch (const std::exception& e) {
    // Cancellation arrives as an exception. It is passed on here and in the other request handlers
    // so that a cancelled task ends instead of treating it as a failed request.
    if (async::is_cancelled(e)) throw;
    set_running(false);
    api_.reset();
    throw std::runtime_error(std::string("getMe failed: ") + e.what());
  }
  (void)connected;
  // Id and username are stored before polling starts because mention checks and commands of the
  // form "/new@name" depend on them.
  bot_id_ = int_of(json::find(me, "id"));
  bot_username_ = json::get_string(me, "username");
  log::info("Telegram bot @{} connected", bot_username_);

  json::Array commands;
  for (auto [cmd, desc] :
       std::vector<std::pair<const char*, const char*>>{{"start", "Start the bot"},
                                                        {"new", "Start a new conversation"},
                                                        {"stop", "Stop the current task"},
                                                        {"help", "Show available commands"},
                                                        {"restart", "Restart the bot"}}) {
    json::Object c;
    c["command"] = cmd;
    c["description"] = desc;
    commands.emplace_back(std::move(c));
  }
  try {
    json::Object params;
    params["commands"] = std::move(commands);
    auto pending = api->call("setMyCommands", std::move(params));
    json::Value ignored = co_await std::move(pending);
    (void)ignored;
  } catch (const std::exception& e) {
    if (async::is_cancelled(e)) throw;
    log::warning("Failed to register bot commands: {}", e.what());
  }
  try {
    json::Object params;
    // Telegram refuses getUpdates while a webhook is set, so it is removed first. The flag also
    // discards messages that queued up while the bot was away.
    params["drop_pending_updates"] = true;
    auto pending = api->call("deleteWebhook", std::move(params));
    json::Value ignored = co_await std::move(pending);
    (void)ignored;
  } catch (const std::exception& e) {
    if (async::is_cancelled(e)) throw;
    log::warning("Telegram error: {}", e.what());
  }
  // stop() may have run during one of the awaits above; starting the poll task now would leave it
  // behind.
  if (!is_running()) co_return;
  poll_task_ = async::Task<void>::spawn(env().executor, poll_loop());
  // stop() resets poll_task_ while this coroutine may still be joining, so the join works on its
  // own copy of the handle.
  async::Task<void> poll = *poll_task_;
  co_await poll.join();
}

// Fetches updates until the channel stops running. Each update is fully handled before the next,
// so messages keep their order and a slow one delays the following poll.
async::Awaitable<void> TelegramChannel::poll_loop() {
  std::shared_ptr<TelegramBotApi> api = api_;
  std::optional<int64_t> offset;
  while (is_running()) {
    json::Value updates;
    bool failed = false;
    try {
      json::Object params;
      // Sending an offset tells Telegram that all updates with lower ids are done. The first
      // request has none, as no id is known yet.
      if (offset) params["offset"] = *offset;
      params["timeout"] = poll_timeout_s;
      params["allowed_updates"] = json::Array{"message"};
      // The request may last ten seconds longer than the server holds the poll open, so a quiet
      // chat does not look like a network timeout.
      auto limit = std::chrono::seconds(poll_timeout_s + 10);
      auto pending = api->call("getUpdates", std::move(params), limit);
      updates = co_await std::move(pending);
    } catch (const std::exception& e) {
      if (async::is_cancelled(e)) throw;
      log::warning("Telegram error: {}", e.what());
      failed = true;
    }
    // C++ does not allow co_await inside a catch block, so the handler only sets a flag and the
    // one-second pause happens here. Without the pause a lost connection would be retried in a
    // tight loop.
    if (failed) {
      co_await async::sleep(std::chrono::seconds(1), *env().clock);
      continue;
    }
    if (!updates.is_array()) continue;
    for (const auto& update : updates.get_array()) {
      // The offset moves on before the update is handled, so an update that makes handling throw
      // is not fetched again. After ids 100 and 101 the next request asks for 102; max() keeps it
      // from moving backwards.
      if (auto id = int_of(json::find(update, "update_id")))
        offset = std::max(offset.value_or(0), *id + 1);
      json::Value copy = update;
      // An error in one update is logged and the loop goes on with the next one.
      try {
        co_await handle_update(std::move(copy));
      } catch (const std::exception& e) {
        if (async::is_cancelled(e)) throw;
        log::error("Telegram error: {}", e.what());
      }
    }
  }
}

// Shuts down in a fixed order: clear the running flag, end the helper tasks, end polling, then
// drop the client. Albums still being collected are discarded, not delivered.
async::Awaitable<void> TelegramChannel::stop() {
  set_running(false);
  // Handles are copied out and the maps emptied before any await, so nothing that runs in between
  // can alter a map being iterated. All tasks are cancelled first and joined afterwards, so they
  // wind down together and not one by one.
  std::vector<async::Task<void>> tasks;
  for (auto& [chat, task] : typing_) tasks.push_back(task);
  typing_.clear();
  for (auto& [key, task] : media_group_tasks_) tasks.push_back(task);
  media_group_tasks_.clear();
  media_groups_.clear();
  for (auto& task : tasks) task.cancel();
  for (auto& task : tasks) co_await task.join();
  if (api_) {
    log::info("Stopping Telegram bot...");
    if (poll_task_) {
      async::Task<void> poll = *poll_task_;
      poll.cancel();
      co_await poll.join();
    }
    api_.reset();
  }
  poll_task_.reset();
}

// Sends each message down one of two paths. /start and /help are answered here, /new, /stop and
// /restart are forwarded to _handle_message(), and unknown commands are dropped. Text without a
// command goes to on_message(). Updates lacking a message or its "from" object are ignored.
async::Awaitable<void> TelegramChannel::handle_update(json::Value update) {
  const json::Object* message =
      update.is_object() ? obj_of(update.get_object(), "message") : nullptr;
  if (!message || !obj_of(*message, "from")) co_return;
  json::Object msg = *message;
  std::string text = str_of(msg, "text");
  // Commands: a bot_command entity at the start of the text.
  bool is_command = false;
  // The leading slash alone is not enough: Telegram must also have marked a command at offset 0,
  // otherwise the text is treated as an ordinary message.
  if (!text.empty() && text[0] == '/') {
    if (const json::Value* entities = json::find(msg, "entities"); entities && entities->is_array())
      for (const auto& e : entities->get_array())
        if (json::get_string(e, "type") == "bot_command" &&
            int_of(json::find(e, "offset")).value_or(-1) == 0)
          is_command = true;
  }
  if (!is_command) {
    co_await on_message(std::move(msg));
    co_return;
  }
  // Cuts the command word out between the slash and the first space or newline. For "/new@Bot hi"
  // the space is at 8, so 7 characters from index 1 give "new@Bot".
  std::string word = text.substr(1, text.find_first_of(" \n") == std::string::npos
                                        ? std::string::npos
                                        : text.find_first_of(" \n") - 1);
  if (size_t at = word.find('@'); at != std::string::npos) {
    if (!util::iequals(word.substr(at + 1), bot_username_)) co_return;  // for another bot
    word = word.substr(0, at);
  }
  word = util::to_lower(word);
  // This refers into `msg`, which therefore must not be moved while `from` is in use.
  const json::Object& from = *obj_of(msg, "from");
  if (word == "start") {
    std::string reply = util::replace_all(kStartText, "{}", str_of(from, "first_name"));
    co_await reply_plain(msg, std::move(reply));
  } else if (word == "help") {
    std::string reply = kHelpText;
    co_await reply_plain(msg, std::move(reply));
  } else if (word == "new" || word == "stop" || word == "restart") {
    // This branch bypasses on_message(), so the topic has to be remembered here for send() to find
    // it later.
    remember_thread(msg);
    const json::Object* chat = obj_of(msg, "chat");
    int64_t chat_id = chat ? int_of(json::find(*chat, "id")).value_or(0) : 0;
    std::string sender = std::to_string(int_of(json::find(from, "id")).value_or(0));
    // Produces the "id|username" form that is_allowed() takes apart; without a username the id
    // stands alone.
    if (std::string u = str_of(from, "username"); !u.empty()) sender += "|" + u;
    json::Object meta;
    meta["message_id"] = int_of(json::find(msg, "message_id")).value_or(0);
    meta["user_id"] = int_of(json::find(from, "id")).value_or(0);
    meta["username"] = str_of(from, "username");
    meta["first_name"] = str_of(from, "first_name");
    bool is_group = chat && str_of(*chat, "type") != "private";
    meta["is_group"] = is_group;
    std::optional<int64_t> thread = int_of(json::find(msg, "message_thread_id"));
    if (thread)
      meta["message_thread_id"] = *thread;
    else
      meta["message_thread_id"] = nullptr;
    std::optional<std::string> session_key;
    // Each topic of a group gets a separate session, for example "telegram:-100123:topic:7".
    // Elsewhere the key stays unset.
    if (is_group && thread)
      session_key = "telegram:" + std::to_string(chat_id) + ":topic:" + std::to_string(*thread);
    std::string chat_text = std::to_string(chat_id);
    std::vector<std::string> no_media;
    // The original text is forwarded, with the slash and any "@name" suffix still in it.
    co_await _handle_message(std::move(sender), std::move(chat_text), std::move(text),
                             std::move(no_media), std::move(meta), std::move(session_key));
  }
}

// Sends one unformatted message to the chat and topic of `message`, without retries; a failure is
// logged and not thrown. `message` is a reference, so the caller must keep it alive until the
// await completes, as handle_update() does.
async::Awaitable<void> TelegramChannel::reply_plain(const json::Object& message, std::string text) {
  std::shared_ptr<TelegramBotApi> api = api_;
  if (!api) co_return;
  const json::Object* chat = obj_of(message, "chat");
  if (!chat) co_return;
  json::Object params;
  params["chat_id"] = int_of(json::find(*chat, "id")).value_or(0);
  params["text"] = std::move(text);
  if (auto thread = int_of(json::find(message, "message_thread_id")))
    params["message_thread_id"] = *thread;
  try {
    auto pending = api->call("sendMessage", std::move(params));
    json::Value ignored = co_await std::move(pending);
    (void)ignored;
  } catch (const std::exception& e) {
    if (async::is_cancelled(e)) throw;
    log::warning("Telegram error: {}", e.what());
  }
}

// Records which topic a message belongs to, so that send() can answer in that topic knowing only
// the chat and message id. Messages outside a topic add nothing.
void TelegramChannel::remember_thread(const json::Object& message) {
  auto thread = int_of(json::find(message, "message_thread_id"));
  if (!thread) return;
  const json::Object* chat = obj_of(message, "chat");
  if (!chat) return;
  std::string chat_id = std::to_string(int_of(json::find(*chat, "id")).value_or(0));
  int64_t message_id = int_of(json::find(message, "message_id")).value_or(0);
  // Entries are appended even if the message is already known. send() searches from the newest
  // end, so the latest entry wins.
  thread_cache_.push_back({{chat_id, message_id}, *thread});
  while (thread_cache_.size() > kThreadCacheSize) thread_cache_.pop_front();
}

// Asks Telegram for the bot's identity again only if neither id nor username is known. If that
// fails too, the check below finds no match and the message counts as not mentioning the bot.
async::Awaitable<bool> TelegramChannel::bot_mentioned(const json::Object& message) {
  if (!bot_id_ && bot_username_.empty() && api_) {
    try {
      std::shared_ptr<TelegramBotApi> api = api_;
      auto pending = api->call("getMe", {});
      json::Value me = co_await std::move(pending);
      bot_id_ = int_of(json::find(me, "id"));
      bot_username_ = json::get_string(me, "username");
    } catch (const std::exception& e) {
      if (async::is_cancelled(e)) throw;
    }
  }
  co_return telegram_mentions_bot(message, bot_username_, bot_id_);
}

bool telegram_mentions_bot(const json::Object& message, std::string_view bot_username,
                           std::optional<int64_t> bot_id) {
  // A reply to one of the bot's own messages.
  if (const json::Object* reply = obj_of(message, "reply_to_message"))
    if (const json::Object* from = obj_of(*reply, "from"))
      if (bot_id && int_of(json::find(*from, "id")) == bot_id) return true;
  // Without a username the handle would be just "@", and the text search below would match any
  // message containing one.
  if (bot_username.empty()) return false;
  std::string handle = "@" + util::to_lower(bot_username);
  for (auto [text_key, entities_key] :
       {std::pair{"text", "entities"}, std::pair{"caption", "caption_entities"}}) {
    std::string text = str_of(message, text_key);
    if (const json::Value* entities = json::find(message, entities_key);
        entities && entities->is_array()) {
      for (const auto& e : entities->get_array()) {
        std::string type = json::get_string(e, "type");
        // A text_mention points at a user without using a handle, so it is compared by user id.
        if (type == "text_mention") {
          const json::Value* user = json::find(e, "user");
          if (user && bot_id && int_of(json::find(*user, "id")) == bot_id) return true;
        } else if (type == "mention") {
          auto off = int_of(json::find(e, "offset"));
          auto len = int_of(json::find(e, "length"));
          // Skips entities with missing or negative numbers, and those where offset plus length
          // would overflow 64 bits in the addition below.
          if (!off || !len || *off < 0 || *len < 0 ||
              *len > std::numeric_limits<int64_t>::max() - *off)
            continue;
          // Entity positions count UTF-16 units. In "😀 @corvane" the mention has offset 3 and
          // length 8, which maps to bytes 5 to 13.
          size_t begin = utf16_to_byte(text, *off);
          size_t end = utf16_to_byte(text, *off + *len);
          if (util::to_lower(text.substr(begin, end - begin)) == handle) return true;
        }
      }
    }
    // Also finds the handle where Telegram supplied no mention entity for it; both sides are
    // lowercased, so case does not matter.
    if (util::to_lower(text).find(handle) != std::string::npos) return true;
  }
  return false;
}

// Saves the first attachment found and returns its path together with a text note for the
// conversation. Failures other than cancellation are not thrown: they give an empty result, or a
// single failure note if `failure_notes` is set.
async::Awaitable<TelegramChannel::Downloaded> TelegramChannel::download_message_media(
    json::Object message, bool failure_notes) {
  Downloaded out;
  const json::Object* media = nullptr;
  std::string kind;
  if (const json::Value* photo = json::find(message, "photo");
      photo && photo->is_array() && !photo->get_array().empty()) {
    // Telegram lists the sizes of a photo from small to large, so the last entry is the best one.
    media = photo->get_array().back().if_object();
    kind = "image";
  } else {
    for (auto [key, k] :
         std::vector<std::pair<const char*, const char*>>{{"voice", "voice"},
                                                          {"audio", "audio"},
                                                          {"document", "file"},
                                                          {"video", "video"},
                                                          {"video_note", "video"},
                                                          {"animation", "animation"}}) {
      // The first match wins. `kind` labels the note and helps to choose the file extension;
      // documents become "file" and round video notes count as "video".
      if ((media = obj_of(message, key))) {
        kind = k;
        break;
      }
    }
  }
  std::shared_ptr<TelegramBotApi> api = api_;
  // Having no attachment or a stopped channel is not a failure, so no note is produced.
  if (!media || !is_running() || !api) co_return out;
  json::Object info = *media;
  bool failed = false;
  try {
    std::string file_id = str_of(info, "file_id");
    std::string unique = keep_name_chars(str_of(info, "file_unique_id"), false);
    // The unique id is preferred for naming, as it stays the same when a file is sent again; the
    // ordinary id is the fallback. The request below needs the unfiltered file_id.
    if (unique.empty()) unique = keep_name_chars(file_id, false);
    if (unique.empty()) throw std::runtime_error("no file id");
    json::Object params;
    params["file_id"] = file_id;
    auto pending = api->call("getFile", std::move(params));
    json::Value file = co_await std::move(pending);
    std::string file_path = json::get_string(file, "file_path");
    if (file_path.empty()) throw std::runtime_error("no file path (file too big?)");
    std::string ext = extension_for(str_of(info, "mime_type"), kind, str_of(info, "file_name"));
    // The name is Telegram's unique id plus a plain suffix; the directory is fixed.
    std::string name = unique.substr(0, 128) + ext;
    // At most 128 characters of id and 16 of extension reach this check, so a name has no more
    // than 144.
    if (!security::is_safe_name(name)) throw std::runtime_error("unusable file name");
    auto fetch = api->download(file_path, kMaxDownloadBytes);
    std::string bytes = co_await std::move(fetch);
    fs::path dir = media_dir();
    fs::create_directories(dir);
    fs::path target = dir / name;
    // The same file received twice gets the same name and replaces its earlier copy; the atomic
    // write means a reader does not see a partly written file.
    util::write_file_atomic(target, bytes);
    std::string path = target.string();
    out.files.push_back(path);
    if (kind == "voice" || kind == "audio") {
      auto transcribing = transcribe_audio(path);
      std::string transcript = co_await std::move(transcribing);
      // A transcript takes the place of the path in the text, but the audio file is still listed
      // in out.files. An empty transcript falls back to the path note.
      if (!transcript.empty()) {
        log::info("Transcribed {}: {}...", kind, std::string(util::utf8_prefix(transcript, 50)));
        out.parts.push_back("[transcription: " + transcript + "]");
      } else {
        out.parts.push_back("[" + kind + ": " + path + "]");
      }
    } else {
      out.parts.push_back("[" + kind + ": " + path + "]");
    }
  } catch (const std::exception& e) {
    if (async::is_cancelled(e)) throw;
    log::warning("Failed to download message media: {}", e.what());
    failed = true;
  }
  // A transcription error can come after the path was already added, so both lists are emptied to
  // keep a failed attachment from being half reported.
  if (failed) {
    out.files.clear();
    out.parts.clear();
    if (failure_notes) out.parts.push_back("[" + kind + ": download failed]");
  }
  co_return out;
}

// Turns an ordinary message into text, files and metadata. The mention filter and the allow list
// both run before any download, so messages that are turned away cost no file transfer.
async::Awaitable<void> TelegramChannel::on_message(json::Object message) {
  const json::Object* from_ptr = obj_of(message, "from");
  const json::Object* chat_ptr = obj_of(message, "chat");
  if (!from_ptr || !chat_ptr) co_return;
  json::Object from = *from_ptr;
  json::Object chat = *chat_ptr;
  // Done before the filters, so even messages that are ignored below are available for topic
  // lookup.
  remember_thread(message);
  int64_t chat_id = int_of(json::find(chat, "id")).value_or(0);
  bool is_group = str_of(chat, "type") != "private";
  // Private chats skip this check, and so do groups with the "open" policy.
  if (is_group && config_.group_policy == "mention") {
    bool mentioned = co_await bot_mentioned(message);
    if (!mentioned) co_return;
  }
  std::string sender = std::to_string(int_of(json::find(from, "id")).value_or(0));
  if (std::string u = str_of(from, "username"); !u.empty()) sender += "|" + u;
  if (!is_allowed(sender)) {
    log::warning(
        "Access denied for sender {} on channel {}. Add them to allowFrom list in config to grant "
        "access.",
        sender, name());
    co_return;
  }

  // The final order is reply tag, text, caption, then attachment notes, joined by newlines.
  std::vector<std::string> parts;
  if (std::string t = str_of(message, "text"); !t.empty()) parts.push_back(t);
  if (std::string c = str_of(message, "caption"); !c.empty()) parts.push_back(c);
  auto own_pending = download_message_media(message, true);
  Downloaded own = co_await std::move(own_pending);
  for (auto& p : own.parts) parts.push_back(p);
  std::vector<std::string> files;

  std::optional<int64_t> reply_to_id;
  if (const json::Object* reply_ptr = obj_of(message, "reply_to_message")) {
    json::Object reply = *reply_ptr;
    reply_to_id = int_of(json::find(reply, "message_id"));
    std::string reply_text = str_of(reply, "text");
    if (reply_text.empty()) reply_text = str_of(reply, "caption");
    // The limit counts characters, not bytes, and the three dots are added on top of it.
    if (util::utf8_length(reply_text) > TELEGRAM_MAX_MESSAGE_LEN)
      reply_text = std::string(util::utf8_prefix(reply_text, TELEGRAM_MAX_MESSAGE_LEN)) + "...";
    // No failure note is requested: a quoted attachment that cannot be fetched is left out without
    // disturbing the new message.
    auto reply_pending = download_message_media(reply, false);
    Downloaded replied = co_await std::move(reply_pending);
    files = replied.files;
    std::string tag;
    if (!reply_text.empty())
      tag = "[Reply to: " + reply_text + "]";
    else if (!replied.parts.empty())
      tag = "[Reply to: " + replied.parts.front() + "]";
    // Placed at the front so that the quoted context is read before the answer to it. A quoted
    // photo without text gives a tag such as "[Reply to: [image: path]]".
    if (!tag.empty()) parts.insert(parts.begin(), tag);
  }
  // Files of the quoted message come first, followed by the message's own.
  for (auto& f : own.files) files.push_back(f);
  // This placeholder is a marker as well: album collection skips it and send() does not deliver
  // it, so the spelling must be the same in all places.
  std::string content = parts.empty() ? "[empty message]" : util::join(parts, "\n");

  json::Object meta;
  // send() looks for message_id and message_thread_id under these same names in outbound metadata.
  meta["message_id"] = int_of(json::find(message, "message_id")).value_or(0);
  meta["user_id"] = int_of(json::find(from, "id")).value_or(0);
  meta["username"] = str_of(from, "username");
  meta["first_name"] = str_of(from, "first_name");
  meta["is_group"] = is_group;
  std::optional<int64_t> thread = int_of(json::find(message, "message_thread_id"));
  if (thread)
    meta["message_thread_id"] = *thread;
  else
    meta["message_thread_id"] = nullptr;
  const json::Value* forum = json::find(chat, "is_forum");
  meta["is_forum"] = forum && forum->is_bool() && forum->get_bool();
  if (reply_to_id)
    meta["reply_to_message_id"] = *reply_to_id;
  else
    meta["reply_to_message_id"] = nullptr;
  std::optional<std::string> session_key;
  if (is_group && thread)
    session_key = "telegram:" + std::to_string(chat_id) + ":topic:" + std::to_string(*thread);
  std::string chat_text = std::to_string(chat_id);

  std::string group_id = str_of(message, "media_group_id");
  if (!group_id.empty()) {
    // The chat id is part of the key, so equal group ids in different chats stay apart.
    std::string key = chat_text + ":" + group_id;
    auto it = media_groups_.find(key);
    bool first = it == media_groups_.end();
    if (first) {
      // Telegram delivers an album as separate messages with a common group id. Sender, metadata
      // and session come from the first one; later ones add only text and files.
      MediaGroup group{sender, chat_text, meta, session_key, {}, {}};
      it = media_groups_.emplace(key, std::move(group)).first;
      start_typing(chat_text);
    }
    if (content != "[empty message]") it->second.contents.push_back(content);
    for (auto& f : files) it->second.files.push_back(f);
    // Only the first item starts the timer. There is no co_await between the lookup and this
    // point, so `it` stays valid throughout.
    if (first)
      media_group_tasks_[key] = async::Task<void>::spawn(env().executor, flush_media_group(key));
    co_return;
  }
  // The indicator starts before the message is handed over and runs until send() delivers
  // something other than progress for this chat.
  start_typing(chat_text);
  co_await _handle_message(std::move(sender), std::move(chat_text), std::move(content),
                           std::move(files), std::move(meta), std::move(session_key));
}

// Waits once and then passes the collected album on as a single message. An item stored after 400
// ms is still included; one stored after the flush opens a new group.
async::Awaitable<void> TelegramChannel::flush_media_group(std::string key) {
  co_await async::sleep(kMediaGroupDelay, *env().clock);
  // The task's own handle and the group are removed before _handle_message() is awaited, so an
  // item arriving during that wait starts a fresh group and is not added to one already taken.
  media_group_tasks_.erase(key);
  auto it = media_groups_.find(key);
  // stop() empties the groups, in which case there is nothing left to deliver.
  if (it == media_groups_.end()) co_return;
  MediaGroup group = std::move(it->second);
  media_groups_.erase(it);
  std::vector<std::string> files;
  // Album items can refer to the same file, for example one they all quote. Duplicates are removed
  // with the first occurrence kept in place, which sorting would not do.
  for (auto& f : group.files)
    if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
  std::string content =
      group.contents.empty() ? "[empty message]" : util::join(group.contents, "\n");
  co_await _handle_message(std::move(group.sender_id), std::move(group.chat_id), std::move(content),
                           std::move(files), std::move(group.metadata),
                           std::move(group.session_key));
}

// Any earlier loop for the chat is cancelled first, so a chat has at most one entry and repeated
// messages do not stack up requests.
void TelegramChannel::start_typing(const std::string& chat_id) {
  stop_typing(chat_id);
  typing_[chat_id] = async::Task<void>::spawn(env().executor, typing_loop(chat_id));
}

// Only requests cancellation and does not wait for the loop to end, which lets it be called from
// ordinary functions. A chat without a loop is ignored.
void TelegramChannel::stop_typing(const std::string& chat_id) {
  auto it = typing_.find(chat_id);
  if (it == typing_.end()) return;
  it->second.cancel();
  typing_.erase(it);
}

// Repeats the typing action until it is cancelled or a request fails. It ends after the first
// error, since losing the indicator does not affect the messages.
async::Awaitable<void> TelegramChannel::typing_loop(std::string chat_id) {
  std::shared_ptr<TelegramBotApi> api = api_;
  if (!api) co_return;
  try {
    while (true) {
      json::Object params;
      json::Value chat_value(chat_id);
      params["chat_id"] = int_of(&chat_value).value_or(0);
      params["action"] = "typing";
      auto pending = api->call("sendChatAction", std::move(params));
      json::Value ignored = co_await std::move(pending);
      (void)ignored;
      co_await async::sleep(kTypingPeriod, *env().clock);
    }
  } catch (const std::exception& e) {
    // Cancellation is the normal way for this loop to end, so it returns quietly here instead of
    // rethrowing.
    if (async::is_cancelled(e)) co_return;
    log::debug("Typing indicator stopped for {}: {}", chat_id, e.what());
  }
}

// Makes up to three attempts, but repeats only after a transport timeout. Other transport errors,
// the third timeout and other exception types go straight to the caller.
async::Awaitable<json::Value> TelegramChannel::call_with_retry(std::string method,
                                                               json::Object params) {
  std::shared_ptr<TelegramBotApi> api = api_;
  if (!api) throw std::runtime_error("Telegram bot not running");
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    bool timed_out = false;
    try {
      // `params` must survive for a further attempt, so each call consumes a copy.
      json::Object copy = params;
      auto pending = api->call(method, std::move(copy));
      json::Value result = co_await std::move(pending);
      co_return result;
    } catch (const TelegramTransportError& e) {
      if (!e.is_timeout() || attempt >= kAttempts) throw;
      timed_out = true;
    }
    if (timed_out) {
      // The wait doubles: 0.5 s after the first timeout and 1.0 s after the second. The third is
      // rethrown, so it has no wait.
      double delay = 0.5 * std::pow(2.0, attempt - 1);
      log::warning("Telegram timeout (attempt {}/{}), retrying in {:.1f}s", attempt, kAttempts,
                   delay);
      auto d = std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(delay));
      co_await async::sleep(d, *env().clock);
    }
  }
}

// Sends the text as HTML converted from Markdown and, if that fails for whatever reason, once more
// as the original text. A second failure is only logged, so the caller goes on with its next
// chunk.
async::Awaitable<void> TelegramChannel::send_text(int64_t chat_id, std::string text,
                                                  json::Object extra) {
  bool html_failed = false;
  try {
    // `extra` is copied, not moved, because the plain-text attempt needs it again.
    json::Object params = extra;
    params["chat_id"] = chat_id;
    params["text"] = markdown_to_telegram_html(text);
    params["parse_mode"] = "HTML";
    auto pending = call_with_retry("sendMessage", std::move(params));
    json::Value ignored = co_await std::move(pending);
    (void)ignored;
  } catch (const std::exception& e) {
    if (async::is_cancelled(e)) throw;
    log::warning("HTML parse failed, falling back to plain text: {}", e.what());
    html_failed = true;
  }
  if (!html_failed) co_return;
  try {
    json::Object params = extra;
    params["chat_id"] = chat_id;
    // No parse_mode is set here, so Telegram takes markup characters literally and cannot reject
    // them as bad HTML.
    params["text"] = text;
    auto pending = call_with_retry("sendMessage", std::move(params));
    json::Value ignored = co_await std::move(pending);
    (void)ignored;
  } catch (const std::exception& e) {
    if (async::is_cancelled(e)) throw;
    log::error("Error sending Telegram message: {}", e.what());
  }
}

// Shows the text growing as a draft and then sends the real message through send_text(). The
// preview is optional: an error in it is logged at debug level and the message still goes out.
async::Awaitable<void> TelegramChannel::send_with_streaming(int64_t chat_id, std::string text,
                                                            json::Object extra) {
  std::shared_ptr<TelegramBotApi> api = api_;
  // Drafts exist in private chats only (positive chat ids).
  if (stream_preview && api && chat_id > 0) {
    try {
      auto now = env().clock->system_now();
      int64_t ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
      // The remainder lies between 0 and 2147483647, which fits a positive 32-bit integer. A draft
      // id must not be zero, so 0 becomes 1. All steps use the same id and therefore update one
      // draft.
      int64_t draft_id = ms % 2147483648LL;
      if (draft_id == 0) draft_id = 1;
      // Working on code points means that a preview never ends in the middle of a UTF-8 sequence.
      std::u32string chars = util::utf8_decode(text);
      // About eight steps, each at least 40 characters. 1000 characters give a step of 125 and
      // seven partial drafts before the full one; 200 give four; up to 40 give none.
      size_t step = std::max<size_t>(chars.size() / 8, 40);
      for (size_t len = step; len < chars.size(); len += step) {
        json::Object params;
        params["chat_id"] = chat_id;
        params["draft_id"] = draft_id;
        params["text"] = util::utf8_encode(std::u32string_view(chars).substr(0, len));
        // Calls the client directly, without retries, because repeating an outdated preview would
        // only delay the real message.
        auto pending = api->call("sendMessageDraft", std::move(params));
        json::Value ignored = co_await std::move(pending);
        (void)ignored;
        co_await async::sleep(std::chrono::milliseconds(40), *env().clock);
      }
      json::Object params;
      params["chat_id"] = chat_id;
      params["draft_id"] = draft_id;
      params["text"] = text;
      auto pending = api->call("sendMessageDraft", std::move(params));
      json::Value ignored = co_await std::move(pending);
      (void)ignored;
      co_await async::sleep(std::chrono::milliseconds(150), *env().clock);
    } catch (const std::exception& e) {
      if (async::is_cancelled(e)) throw;
      log::debug("Draft preview abandoned: {}", e.what());
    }
  }
  co_await send_text(chat_id, std::move(text), std::move(extra));
}

// Sends one attachment, either as a URL that Telegram fetches itself or as an upload of a local
// file. Errors are thrown, and send() turns them into a notice in the chat.
async::Awaitable<void> TelegramChannel::send_media(int64_t chat_id, std::string path,
                                                   json::Object extra) {
  std::string field;
  std::string method = media_method(path, &field);
  json::Object params = extra;
  params["chat_id"] = chat_id;
  if (path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0) {
    security::NetworkGuard guard;
    // The check is awaited before the request is made, so a URL that the guard rejects is not
    // passed to Telegram.
    auto checking = guard.validate_url_target(path);
    security::GuardResult checked = co_await std::move(checking);
    if (!checked.ok) throw std::runtime_error("unsafe media URL: " + checked.error);
    params[field] = path;
    auto pending = call_with_retry(method, std::move(params));
    json::Value ignored = co_await std::move(pending);
    (void)ignored;
    co_return;
  }
  std::shared_ptr<TelegramBotApi> api = api_;
  if (!api) throw std::runtime_error("Telegram bot not running");
  auto pending = api->upload(method, std::move(params), field, path);
  json::Value ignored = co_await std::move(pending);
  (void)ignored;
}

// Delivers the media first and then the text in chunks, all to the same topic and with the same
// reply settings.
async::Awaitable<void> TelegramChannel::send(bus::OutboundMessage msg) {
  if (!is_running() || !api_) {
    log::warning("Telegram bot not running");
    co_return;
  }
  bool progress = meta_flag(msg.metadata, "_progress");
  // Progress messages leave the indicator on because the final answer is still to come.
  if (!progress) stop_typing(msg.chat_id);
  json::Value chat_value(msg.chat_id);
  std::optional<int64_t> chat_id = int_of(&chat_value);
  if (!chat_id) {
    // A topic session's compound chat id "chat:topic:thread" still names the chat first.
    log::error("Invalid chat_id: {}", msg.chat_id);
    co_return;
  }
  std::optional<int64_t> reply_target = int_of(json::find(msg.metadata, "message_id"));
  std::optional<int64_t> thread = int_of(json::find(msg.metadata, "message_thread_id"));
  // A topic given in the metadata takes priority. Otherwise the one remembered for the answered
  // message is used, searching from the newest entry.
  if (!thread && reply_target) {
    for (auto it = thread_cache_.rbegin(); it != thread_cache_.rend(); ++it)
      if (it->first.first == msg.chat_id && it->first.second == *reply_target) {
        thread = it->second;
        break;
      }
  }
  json::Object extra;
  if (thread) extra["message_thread_id"] = *thread;
  if (config_.reply_to_message && reply_target) {
    json::Object reply;
    reply["message_id"] = *reply_target;
    // Lets the answer go out even if the original message has been deleted.
    reply["allow_sending_without_reply"] = true;
    extra["reply_parameters"] = std::move(reply);
  }
  for (const auto& path : msg.media) {
    bool failed = false;
    std::string error;
    try {
      co_await send_media(*chat_id, path, extra);
    } catch (const std::exception& e) {
      if (async::is_cancelled(e)) throw;
      failed = true;
      error = e.what();
    }
    // The notice needs co_await, which a catch block does not allow, so it is sent from here. A
    // failed attachment does not keep the following ones from being tried.
    if (!failed) continue;
    log::error("Failed to send media {}: {}", path, error);
    // Only the part after the last slash is shown, so "/data/out/a.png" appears in the chat as
    // "a.png" without its directory.
    std::string file_name =
        path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    json::Object params = extra;
    params["chat_id"] = *chat_id;
    params["text"] = "[Failed to send: " + file_name + "]";
    auto pending = call_with_retry("sendMessage", std::move(params));
    json::Value ignored = co_await std::move(pending);
    (void)ignored;
  }
  if (msg.content.empty() || msg.content == "[empty message]") co_return;
  // Telegram limits the length of a message, so long content is split. The chunks are awaited one
  // after another, which keeps them in order.
  std::vector<std::string> chunks = agent::split_message(msg.content, TELEGRAM_MAX_MESSAGE_LEN);
  for (auto& chunk : chunks) {
    // Progress text is sent directly, without the draft animation and its pauses.
    if (progress)
      co_await send_text(*chat_id, std::move(chunk), extra);
    else
      co_await send_with_streaming(*chat_id, std::move(chunk), extra);
  }
}

// Describes the channel for the registry. `create` parses the section first, so invalid settings
// throw before a channel exists, and `default_config` serialises a default-constructed config, so
// the defaults are not listed a second time here.
ChannelClass telegram_channel_class() {
  ChannelClass cls;
  cls.name = "telegram";
  cls.display_name = "Telegram";
  cls.create = [](const json::Object& section, bus::MessageBus& bus,
                  const ChannelEnvironment& env) -> std::unique_ptr<BaseChannel> {
    return std::make_unique<TelegramChannel>(TelegramConfig::parse(section), bus, env);
  };
  cls.default_config = [] { return TelegramConfig{}.to_json(); };
  return cls;
}

}  // namespace corvane::channels
