// /api/sessions: the session list, rename, clear, delete of sessions and single messages.
#include "corvane/log/log.hpp"
#include "corvane/server/chat_service.hpp"
#include "corvane/server/routes/routes.hpp"

namespace corvane::server::routes {

namespace {

// The exception's text goes to the log only; the client gets a fixed message that reveals nothing
// about the cause.
net::HttpResponse internal_error(const std::exception& e) {
  log::error("Session route failed: {}", e.what());
  return net::HttpResponse::error(500, "Internal server error");
}

async::Awaitable<net::HttpResponse> list(ChatService* chat, net::HttpRequest) {
  try {
    json::Array sessions;
    for (auto& s : chat->list_sessions()) {
      // Works on a copy of the entry, so `project_id` is left out of the answer without touching
      // the object the service returned.
      json::Object o = s.as_object();
      o.erase("project_id");
      sessions.push_back(std::move(o));
    }
    json::Object out;
    out["sessions"] = std::move(sessions);
    co_return net::HttpResponse::json(out);
  } catch (const std::exception& e) {
    co_return internal_error(e);
  }
}

async::Awaitable<net::HttpResponse> remove(ChatService* chat, net::HttpRequest req) {
  try {
    // A false result means there was nothing to delete and becomes a 404; exceptions take the 500
    // path below.
    if (!chat->delete_session(req.param("session_id")))
      co_return net::HttpResponse::error(404, "Session not found");
    json::Object out;
    out["success"] = true;
    co_return net::HttpResponse::json(out);
  } catch (const std::exception& e) {
    co_return internal_error(e);
  }
}

async::Awaitable<net::HttpResponse> clear(ChatService* chat, net::HttpRequest req) {
  std::string id = req.param("session_id");
  try {
    json::Object out;
    out["session_id"] = id;
    // The result is reported in the body with status 200, so a false from clear_history is not a
    // 404 as it is in the delete handlers.
    out["success"] = chat->clear_history(id);
    co_return net::HttpResponse::json(out);
  } catch (const std::exception& e) {
    co_return internal_error(e);
  }
}

async::Awaitable<net::HttpResponse> remove_message(ChatService* chat, net::HttpRequest req) {
  std::string id = req.param("session_id");
  // Read before the try block: inside it, the catch would turn the validation error of a missing
  // timestamp into a 500.
  std::string timestamp = required_query(req, "timestamp");
  try {
    // A message is addressed by its session and its timestamp together, and the timestamp is
    // handed on as the text received.
    if (!chat->delete_message(id, timestamp))
      co_return net::HttpResponse::error(404, "message not found");
    json::Object out;
    out["session_id"] = id;
    out["removed"] = true;
    co_return net::HttpResponse::json(out);
  } catch (const std::exception& e) {
    co_return internal_error(e);
  }
}

async::Awaitable<net::HttpResponse> rename(ChatService* chat, net::HttpRequest req) {
  // Parsing stays outside the try for the same reason as in remove_message: a bad body must keep
  // its 415 or 422.
  json::Object body = json_body(req);
  // An absent or null title arrives at the service as nullopt, which leaves its meaning to
  // rename_session.
  std::optional<std::string> title = optional_text(body, "title");
  try {
    json::Object out = chat->rename_session(req.param("session_id"), title);
    co_return net::HttpResponse::json(out);
  } catch (const std::exception& e) {
    co_return internal_error(e);
  }
}

}  // namespace

void register_session_routes(const AddRoute& add, const Dependencies& deps) {
  // Copied into each handler, so `deps` itself need not outlive this call, but the chat service
  // must outlive the routes.
  ChatService* chat = deps.chat_service;
  add("GET", "/api/sessions", [chat](net::HttpRequest r) { return list(chat, std::move(r)); });
  add("DELETE", "/api/sessions/{session_id}",
      [chat](net::HttpRequest r) { return remove(chat, std::move(r)); });
  add("POST", "/api/sessions/{session_id}/clear",
      [chat](net::HttpRequest r) { return clear(chat, std::move(r)); });
  // The message to delete is named in the query string, so this DELETE needs no body.
  add("DELETE", "/api/sessions/{session_id}/messages",
      [chat](net::HttpRequest r) { return remove_message(chat, std::move(r)); });
  add("PUT", "/api/sessions/{session_id}",
      [chat](net::HttpRequest r) { return rename(chat, std::move(r)); });
}

}  // namespace corvane::server::routes
