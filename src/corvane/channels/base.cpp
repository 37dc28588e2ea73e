/*
 * Turns a channel's JSON section into typed settings and carries a chat message from a channel to
 * the bus. The typed readers share one lookup and one error path: an absent or null value gives
 * the default, a value of another type throws. A concrete channel hands what it receives to
 * _handle_message(), which asks is_allowed() and then queues the message; transcribe_audio() is
 * separate and not called on that path.
 */
#include "corvane/channels/base.hpp"

#include <algorithm>

#include "corvane/log/log.hpp"
#include "corvane/providers/transcription.hpp"

namespace corvane::channels {

// A camelCase key that is present wins even when its value is null: with {"allowFrom": null,
// "allow_from": ["a"]} the snake_case list is not looked at. The result points into section and
// must not outlive it.
const json::Value* section_value(const json::Object& section, std::string_view camel,
                                 std::string_view snake) {
  if (const json::Value* v = json::find(section, camel)) return v;
  return json::find(section, snake);
}

namespace {

// The error names the camelCase spelling even when the value stood under the snake_case key.
// [[noreturn]] lets section_number() end on this call without a return value.
[[noreturn]] void wrong_type(std::string_view camel, std::string_view what) {
  throw ChannelConfigError(std::string(camel) + ": " + std::string(what) + " expected");
}

}  // namespace

bool section_bool(const json::Object& section, std::string_view camel, std::string_view snake,
                  bool fallback) {
  const json::Value* v = section_value(section, camel, snake);
  if (!v || v->is_null()) return fallback;
  if (!v->is_bool()) wrong_type(camel, "a boolean");
  return v->get_bool();
}

std::string section_string(const json::Object& section, std::string_view camel,
                           std::string_view snake, std::string_view fallback) {
  const json::Value* v = section_value(section, camel, snake);
  if (!v || v->is_null()) return std::string(fallback);
  if (!v->is_string()) wrong_type(camel, "a string");
  return std::string(v->get_string());
}

std::optional<std::string> section_optional_string(const json::Object& section,
                                                   std::string_view camel, std::string_view snake) {
  const json::Value* v = section_value(section, camel, snake);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrong_type(camel, "a string");
  return std::string(v->get_string());
}

double section_number(const json::Object& section, std::string_view camel, std::string_view snake,
                      double fallback) {
  const json::Value* v = section_value(section, camel, snake);
  if (!v || v->is_null()) return fallback;
  // A double keeps integers exact up to 2^53; 9007199254740993 comes out as 9007199254740992.
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  wrong_type(camel, "a number");
}

// One unsuitable item rejects the whole list: ["bob", 42] gives "bob" and "42", while ["bob", 1.5]
// throws.
std::vector<std::string> section_strings(const json::Object& section, std::string_view camel,
                                         std::string_view snake) {
  std::vector<std::string> out;
  const json::Value* v = section_value(section, camel, snake);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) wrong_type(camel, "a list of strings");
  for (const auto& item : v->get_array()) {
    // Numeric user ids written without quotes count as their decimal text.
    if (item.is_string())
      out.emplace_back(item.get_string());
    else if (item.is_int64())
      out.push_back(std::to_string(item.get_int64()));
    else if (item.is_uint64())
      out.push_back(std::to_string(item.get_uint64()));
    else
      wrong_type(camel, "a list of strings");
  }
  return out;
}

CommonChannelConfig parse_common(const json::Object& section) {
  CommonChannelConfig c;
  c.enabled = section_bool(section, "enabled", "enabled", false);
  c.allow_from = section_strings(section, "allowFrom", "allow_from");
  return c;
}

// Wrong types count as off here, where section_bool() would throw: {"enabled": "true"} is off. The
// manager asks this before it builds a channel, so the other settings of a section that is off are
// not checked.
bool section_enabled(const json::Value* section) {
  if (!section || !section->is_object()) return false;
  const json::Value* v = json::find(*section, "enabled");
  return v && v->is_bool() && v->get_bool();
}

namespace {

class HostedTranscriber final : public Transcriber {
 public:
  HostedTranscriber(async::Executor ex, std::string key) : provider_(std::move(ex), key) {}
  async::Awaitable<std::string> transcribe(std::string file_path) override {
    auto pending = provider_.transcribe(std::move(file_path));
    std::string text = co_await std::move(pending);
    co_return text;
  }

 private:
  providers::GroqTranscriptionProvider provider_;
};

}  // namespace

BaseChannel::BaseChannel(std::string name, std::string display_name, bus::MessageBus& bus,
                         ChannelEnvironment env)
    : name_(std::move(name)),
      display_name_(std::move(display_name)),
      bus_(bus),
      env_(std::move(env)) {}

BaseChannel::~BaseChannel() = default;

// Copies the allow-list and the key into this object, so is_allowed() and transcribe_audio() use
// the new values from their next call.
void BaseChannel::adopt_config(BaseChannel& replacement) {
  common_ = replacement.common_;
  transcription_api_key = replacement.transcription_api_key;
}

bool BaseChannel::needs_restart(const BaseChannel&) const { return false; }

bool BaseChannel::is_allowed(std::string_view sender_id) const {
  const auto& allow = common_.allow_from;
  if (allow.empty()) {
    log::warning("{}: allow_from is empty — all access denied", name_);
    return false;
  }
  if (std::find(allow.begin(), allow.end(), "*") != allow.end()) return true;
  return std::find(allow.begin(), allow.end(), sender_id) != allow.end();
}

async::Awaitable<std::string> BaseChannel::transcribe_audio(std::string file_path) {
  // The key is the switch even for a transcriber given through set_transcriber(): without a key it
  // is not called.
  if (transcription_api_key.empty()) co_return std::string();
  std::string text;
  try {
    // A local owner keeps the transcriber alive across the co_await, even if set_transcriber()
    // replaces the member meanwhile.
    std::shared_ptr<Transcriber> transcriber = transcriber_;
    if (!transcriber)
      transcriber = std::make_shared<HostedTranscriber>(env_.executor, transcription_api_key);
    auto pending = transcriber->transcribe(std::move(file_path));
    text = co_await std::move(pending);
  } catch (const std::exception& e) {
    // Cancellation arrives as an exception too; swallowed here, it would look like a failed
    // transcription and the cancelled coroutine would run on.
    if (async::is_cancelled(e)) throw;
    log::warning("{}: audio transcription failed: {}", name_, e.what());
    text.clear();
  }
  co_return text;
}

async::Awaitable<void> BaseChannel::_handle_message(std::string sender_id, std::string chat_id,
                                                    std::string content,
                                                    std::vector<std::string> media,
                                                    json::Object metadata,
                                                    std::optional<std::string> session_key) {
  // A refused sender ends the coroutine normally, so the caller gets no error. is_allowed() is
  // virtual, so a channel's own rule applies here as well.
  if (!is_allowed(sender_id)) {
    log::warning(
        "Access denied for sender {} on channel {}. Add them to allowFrom list in config to grant "
        "access.",
        sender_id, name_);
    co_return;
  }
  bus::InboundMessage msg;
  msg.channel = name_;
  msg.sender_id = std::move(sender_id);
  msg.chat_id = std::move(chat_id);
  msg.content = std::move(content);
  msg.media = std::move(media);
  msg.metadata = std::move(metadata);
  msg.session_key_override = std::move(session_key);
  msg.capabilities = capabilities;
  bus_.publish_inbound(std::move(msg));
  co_return;
}

}  // namespace corvane::channels
