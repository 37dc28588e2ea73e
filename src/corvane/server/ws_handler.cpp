/*
 * Turns the text frames of one browser connection into messages on the inbound queue.
 * websocket_handler owns the connection's life: it registers the socket, greets the browser and
 * then handles one frame at a time until the socket closes or a frame is fatal. handle_frame
 * decides what a frame means without touching socket or queue; it returns a FrameAction that the
 * loop carries out. Attachments pass through checked_attachments before their paths reach a
 * message.
 */
#include "corvane/server/ws_handler.hpp"

#include "corvane/log/log.hpp"
#include "corvane/security/paths.hpp"
#include "corvane/server/connection_manager.hpp"
#include "corvane/server/web_channel.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::server {

namespace {

// A number as its decimal text, null or missing as "", text as it is.
std::string as_text(const json::Value* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return std::string(v->get_string());
  // Keeps a badly typed field usable as text: a frame whose type is true is answered with "Unknown
  // message type: True".
  if (v->is_bool()) return v->get_bool() ? "True" : "False";
  return json::dump(*v);
}

// Missing, null, zero and empty values count as false, so an approval frame without an "approved"
// field is published as not approved.
bool truth(const json::Value* v) {
  if (!v || v->is_null()) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_int64()) return v->get_int64() != 0;
  if (v->is_uint64()) return v->get_uint64() != 0;
  if (v->is_double()) return v->get_double() != 0;
  if (v->is_string()) return !v->get_string().empty();
  if (v->is_array()) return !v->get_array().empty();
  if (v->is_object()) return !v->get_object().empty();
  return false;
}

json::Object error_frame(std::string text) {
  json::Object f;
  f["type"] = "error";
  f["content"] = std::move(text);
  return f;
}

// The session key serves both as chat id and as session override, so the message belongs to the
// session of this socket whatever the frame itself claims. Callers add their own control metadata
// afterwards.
bus::InboundMessage browser_message(const std::string& session_key, std::string content) {
  bus::InboundMessage msg;
  msg.channel = "web";
  msg.sender_id = "web_user";
  msg.chat_id = session_key;
  msg.content = std::move(content);
  msg.session_key_override = session_key;
  msg.capabilities = web_capabilities();
  msg.metadata["websocket"] = true;
  return msg;
}

}  // namespace

json::Array checked_attachments(const json::Value* attachments,
                                const std::filesystem::path& uploads_root) {
  json::Array out;
  // Anything but an array counts as no attachments; it is not an error.
  if (!attachments || !attachments->is_array()) return out;
  std::filesystem::path root;
  try {
    root = security::canonical_path(uploads_root);
  } catch (const std::exception&) {
    // Without a canonical root no path can be checked, so all attachments are dropped.
    return out;
  }
  for (const auto& item : attachments->get_array()) {
    if (!item.is_object()) continue;
    json::Object a = item.get_object();
    if (const json::Value* p = json::find(a, "path");
        p && p->is_string() && !p->get_string().empty()) {
      bool inside = false;
      try {
        std::filesystem::path given(std::string(p->get_string()));
        // Relative paths are refused, as is the root itself. With root /srv/up, /srv/up/a.png is
        // kept, while /srv/up/../x resolves outside and is refused. A path that cannot be resolved
        // counts as outside.
        inside = given.is_absolute() &&
                 security::path_is_within(security::canonical_path(given), root) &&
                 security::canonical_path(given) != root;
      } catch (const std::exception&) {
        inside = false;
      }
      if (!inside) {
        log::warning("Attachment path outside the uploads directory ignored: {}",
                     std::string(p->get_string()));
        // Just the path goes; the attachment stays in the list with its other fields, and
        // image_paths then skips it for want of a path.
        a.erase("path");
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<std::string> image_paths(const json::Array& attachments) {
  std::vector<std::string> out;
  for (const auto& item : attachments) {
    if (!item.is_object()) continue;
    const json::Value* is_image = json::find(item, "is_image");
    std::string path = json::get_string(item, "path");
    // The flag must be a real boolean true; a text or number in is_image does not make an
    // attachment an image.
    if (is_image && is_image->is_bool() && is_image->get_bool() && !path.empty())
      out.push_back(path);
  }
  return out;
}

FrameAction handle_frame(std::string_view text, const std::string& session_key,
                         const std::filesystem::path& uploads_root) {
  FrameAction action;
  auto parsed = json::try_parse(text);
  if (!parsed) {
    // Malformed JSON is answered and the connection goes on, whereas valid JSON that is not an
    // object ends it.
    action.reply = error_frame("Invalid JSON message");
    return action;
  }
  if (!parsed->is_object()) {
    action.fatal = "frame is not a JSON object";
    return action;
  }
  const json::Object& frame = parsed->get_object();
  std::string type = as_text(json::find(frame, "type"));
  if (type == "message") {
    const json::Value* content = json::find(frame, "content");
    // A missing content field passes and counts as empty text, but a null or a number is fatal.
    if (content && !content->is_string()) {
      action.fatal = "message content is not text";
      return action;
    }
    std::string trimmed = content ? util::trim_unicode(content->get_string()) : std::string();
    json::Array attachments = checked_attachments(json::find(frame, "attachments"), uploads_root);
    // Nothing to send gives an empty action: no message and no reply. Attachments alone are enough
    // to publish a message with empty text.
    if (trimmed.empty() && attachments.empty()) return action;
    bus::InboundMessage msg = browser_message(session_key, trimmed);
    // The image paths are collected before the attachments are moved into the metadata.
    msg.media = image_paths(attachments);
    msg.metadata["attachments"] = std::move(attachments);
    action.publish = std::move(msg);
  } else if (type == "stop") {
    bus::InboundMessage msg = browser_message(session_key, "/stop");
    msg.metadata["control"] = "stop";
    action.publish = std::move(msg);
  } else if (type == "tool_approval") {
    // A numeric id is accepted too: 42 becomes "42". Missing, null and blank ids are all answered
    // with the error below.
    std::string id = util::trim_unicode(as_text(json::find(frame, "approval_id")));
    if (id.empty()) {
      action.reply = error_frame("Missing approval_id");
      return action;
    }
    bus::InboundMessage msg = browser_message(session_key, "/tool-approval");
    msg.metadata["control"] = "tool_approval";
    msg.metadata["approval_id"] = id;
    msg.metadata["approved"] = truth(json::find(frame, "approved"));
    action.publish = std::move(msg);
  } else if (type == "guidance") {
    std::string content = util::trim_unicode(as_text(json::find(frame, "content")));
    if (content.empty()) {
      action.reply = error_frame("Missing guidance content");
      return action;
    }
    bus::InboundMessage msg = browser_message(session_key, content);
    msg.metadata["control"] = "guidance";
    action.publish = std::move(msg);
  } else if (type == "ping") {
    json::Object pong;
    pong["type"] = "pong";
    action.reply = std::move(pong);
  } else {
    action.reply = error_frame("Unknown message type: " + type);
  }
  return action;
}

async::Awaitable<void> websocket_handler(std::shared_ptr<net::WebSocket> websocket,
                                         std::string session_key, ConnectionManager* manager,
                                         async::AsyncQueue<bus::InboundMessage>* inbound,
                                         std::filesystem::path uploads_root) {
  manager->connect(websocket, session_key);
  // Unregisters the socket however the coroutine ends, be it a close, a fatal frame or an
  // exception. The references point at the coroutine's own parameters, which outlive this local.
  struct Unregister {
    ConnectionManager* manager;
    const std::string& key;
    const std::shared_ptr<net::WebSocket>& ws;
    ~Unregister() { manager->disconnect(key, ws); }
  } unregister{manager, session_key, websocket};
  json::Object connected;
  connected["type"] = "connected";
  connected["session_id"] = session_key;
  manager->send_to_socket(websocket, connected);
  for (;;) {
    std::optional<std::string> text = co_await websocket->receive();
    // An empty result ends the loop and with it the connection's registration.
    if (!text) break;
    FrameAction action = handle_frame(*text, session_key, uploads_root);
    if (action.fatal) {
      log::warning("WebSocket error: session={}, error={}", session_key, *action.fatal);
      break;
    }
    if (action.reply) manager->send_to_socket(websocket, *action.reply);
    // Publishing comes after any reply, and the queue receives the message by move, so the action
    // must not be read afterwards.
    if (action.publish) inbound->push(std::move(*action.publish));
  }
}

}  // namespace corvane::server
