// /api/chat: send a message over REST and load a session's history.
#include "corvane/log/log.hpp"
#include "corvane/server/chat_service.hpp"
#include "corvane/server/routes/routes.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::server::routes {

namespace {

async::Awaitable<net::HttpResponse> send(ChatService* chat, net::HttpRequest req) {
  json::Object body = json_body(req);
  std::string message = required_text(body, "message");
  std::optional<std::string> session_id = optional_text(body, "session_id");
  json::Array attachments = optional_list(body, "attachments");
  if (util::trim_unicode(message).empty() && attachments.empty())
    co_return net::HttpResponse::error(400, "Message cannot be empty");
  static std::uint64_t auto_counter = 0;
  std::string id = session_id ? *session_id : "web:auto_" + std::to_string(++auto_counter);
  json::Object reply;
  try {
    auto pending = chat->send_message(message, id, std::move(attachments));
    reply = co_await std::move(pending);
  } catch (const std::exception& e) {
    if (async::is_cancelled(e)) throw;
    log::error("Chat send failed: {}", e.what());
    co_return net::HttpResponse::error(500, "Internal server error");
  }
  co_return net::HttpResponse::json(reply);
}

async::Awaitable<net::HttpResponse> history(ChatService* chat, net::HttpRequest req) {
  std::string id = req.param("session_id");
  try {
    json::Object out = chat->get_history(id);
    json::Object answer;
    answer["session_id"] = id;
    answer["messages"] = out["messages"];
    answer["timeline_events"] = out["timeline_events"];
    co_return net::HttpResponse::json(answer);
  } catch (const std::exception& e) {
    co_return net::HttpResponse::error(500, e.what());
  }
}

}  // namespace

void register_chat_routes(const AddRoute& add, const Dependencies& deps) {
  ChatService* chat = deps.chat_service;
  add("POST", "/api/chat/send",
      [chat](net::HttpRequest req) { return send(chat, std::move(req)); });
  add("GET", "/api/chat/history/{session_id}",
      [chat](net::HttpRequest req) { return history(chat, std::move(req)); });
}

}  // namespace corvane::server::routes
