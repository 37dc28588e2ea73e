/*
 * Turns one tool call into an outbound message and an entry in the turn's records. execute() fills
 * missing target fields from the context, resolves attachments, then either passes the message to
 * the send callback or holds it back when it is the reply to the current chat. Both routes write
 * to ctx.records, which must therefore be set. Failures return early as text starting with
 * "Error", before anything is recorded.
 */
#include "corvane/tools/message.hpp"

#include <system_error>

namespace corvane::tools {

namespace {

// An absent key and a value of the wrong type both give "", so execute() treats either as not
// supplied and falls back to the context.
std::string string_param(const json::Object& params, std::string_view key) {
  const json::Value* v = json::find(params, key);
  if (!v || !v->is_string()) return "";
  return std::string(v->get_string());
}

}  // namespace

MessageTool::MessageTool(Send send, std::optional<fs::path> workspace,
                         std::optional<fs::path> allowed_dir)
    : FilesystemTool(std::move(workspace), std::move(allowed_dir)), send_(std::move(send)) {}

std::string MessageTool::description() const {
  return "Send a message to the user. Use this when you want to communicate something.";
}

const json::Object& MessageTool::parameters() const {
  // Parsed on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const json::Object schema = json::parse(R"json({
    "type": "object",
    "properties": {
      "content": {"type": "string", "description": "The message content to send"},
      "channel": {"type": "string",
                  "description": "Optional: target channel (telegram, email, feishu, etc.)"},
      "chat_id": {"type": "string", "description": "Optional: target chat/user ID"},
      "media": {"type": "array", "items": {"type": "string"},
                "description": "Optional: list of file paths to attach (images, audio, documents)"}
    },
    "required": ["content"]
  })json")
                                         .as_object();
  return schema;
}

async::Awaitable<std::string> MessageTool::execute(json::Object params, ToolContext ctx) {
  std::string content = string_param(params, "content");
  std::string channel = string_param(params, "channel");
  std::string chat_id = string_param(params, "chat_id");
  std::string message_id = string_param(params, "message_id");
  if (channel.empty()) channel = ctx.channel;
  if (chat_id.empty()) chat_id = ctx.chat_id;
  if (message_id.empty() && ctx.message_id) message_id = *ctx.message_id;
  // The model often names a chat view by its channel ("web"): that means the current chat.
  if (ctx.capabilities.message_tool_is_reply && channel == ctx.channel && chat_id == channel &&
      !ctx.chat_id.empty())
    chat_id = ctx.chat_id;
  if (channel.empty() || chat_id.empty()) co_return "Error: No target channel/chat specified";
  // Checked even for a message that would be held back, so without a callback such a call fails
  // too.
  if (!send_) co_return "Error: Message sending not configured";

  std::vector<std::string> media;
  if (const json::Value* list = json::find(params, "media"); list && list->is_array()) {
    for (const auto& item : list->get_array()) {
      if (!item.is_string()) continue;
      std::string path(item.get_string());
      try {
        fs::path file = resolve(path);
        std::error_code ec;
        // The error_code overload gives false instead of throwing when the file can't be examined.
        // One bad path ends the whole call, so a message does not go out with part of its
        // attachments.
        if (!fs::is_regular_file(file, ec)) co_return "Error: File not found: " + path;
        media.push_back(file.string());
      } catch (const PathOutsideError& e) {
        co_return "Error: " + std::string(e.what());
      } catch (const std::exception& e) {
        co_return "Error: " + std::string(e.what());
      }
    }
  }

  // Compared after the defaults and the rewrite above: in channel "web" with chat "c1", a call
  // naming chat "web" has become "c1" and matches here.
  bool same_target = channel == ctx.channel && chat_id == ctx.chat_id;
  bool held_back = same_target && ctx.capabilities.message_tool_is_reply;
  if (!held_back) {
    bus::OutboundMessage out;
    out.channel = channel;
    out.chat_id = chat_id;
    out.content = content;
    out.media = media;
    // The key is set even without an id, with null as its value.
    out.metadata["message_id"] =
        message_id.empty() ? json::Value(nullptr) : json::Value(message_id);
    try {
      // Only `out` is moved; the locals it was copied from are still needed for the records and
      // the result.
      send_(std::move(out));
    } catch (const std::exception& e) {
      co_return "Error sending message: " + std::string(e.what());
    }
  }
  json::Object sent;
  sent["channel"] = channel;
  sent["chat_id"] = chat_id;
  sent["content"] = content;
  ctx.records->sent_messages.push_back(std::move(sent));
  // Two calls to the current chat leave two entries in sent_messages, but sent_media and
  // sent_content keep just the later call's values.
  if (same_target) {
    ctx.records->message_sent = true;
    ctx.records->sent_media = media;
    ctx.records->sent_content = content;
  }
  std::string result = held_back ? "Message prepared for current " + channel + " chat"
                                 : "Message sent to " + channel + ":" + chat_id;
  if (!media.empty()) result += " with " + std::to_string(media.size()) + " attachments";
  co_return result;
}

}  // namespace corvane::tools
