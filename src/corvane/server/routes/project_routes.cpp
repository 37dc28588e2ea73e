// /api/projects: projects and their sessions. The service's 400, 404 and 409 pass through.
#include "corvane/server/chat_service.hpp"
#include "corvane/server/routes/routes.hpp"

namespace corvane::server::routes {

namespace {

// Like the other handlers here, this one has no co_await, so its service call runs through without
// suspending, and no catch, so what the service throws reaches the wrapper around the handlers.
async::Awaitable<net::HttpResponse> list(ChatService* chat, net::HttpRequest) {
  co_return net::HttpResponse::json(chat->list_projects());
}

async::Awaitable<net::HttpResponse> create(ChatService* chat, net::HttpRequest req) {
  // The body is parsed and checked before the service is called, so an invalid request creates
  // nothing.
  json::Object body = json_body(req);
  std::string name = required_text(body, "name");
  co_return net::HttpResponse::json(chat->create_project(name));
}

async::Awaitable<net::HttpResponse> detail(ChatService* chat, net::HttpRequest req) {
  co_return net::HttpResponse::json(chat->get_project_detail(req.param("project_id")));
}

async::Awaitable<net::HttpResponse> rename(ChatService* chat, net::HttpRequest req) {
  json::Object body = json_body(req);
  // A missing name is reported before the project is looked up, even when the project id is
  // unknown too.
  std::string name = required_text(body, "name");
  co_return net::HttpResponse::json(chat->rename_project(req.param("project_id"), name));
}

async::Awaitable<net::HttpResponse> remove(ChatService* chat, net::HttpRequest req) {
  co_return net::HttpResponse::json(chat->delete_project(req.param("project_id")));
}

async::Awaitable<net::HttpResponse> new_session(ChatService* chat, net::HttpRequest req) {
  json::Object body = json_body(req);
  // The caller chooses the id of the new session; the title may be absent or null and is then
  // passed on as nullopt.
  std::string session_id = required_text(body, "session_id");
  std::optional<std::string> title = optional_text(body, "title");
  co_return net::HttpResponse::json(
      chat->create_project_session(req.param("project_id"), session_id, title));
}

async::Awaitable<net::HttpResponse> link(ChatService* chat, net::HttpRequest req) {
  json::Object body = json_body(req);
  // The project comes from the path and the session from the body.
  std::string session_id = required_text(body, "session_id");
  co_return net::HttpResponse::json(
      chat->move_session_to_project(req.param("project_id"), session_id));
}

}  // namespace

void register_project_routes(const AddRoute& add, const Dependencies& deps) {
  // The pointer is read once, at registration. The handlers keep it, so the service must outlive
  // the router, and replacing it in `deps` later has no effect on them.
  ChatService* c = deps.chat_service;
  // The lambda is not a coroutine itself: it passes the pointer and the request by value into the
  // handler's frame, so a suspended handler doesn't depend on the lambda's captures.
  add("GET", "/api/projects", [c](net::HttpRequest r) { return list(c, std::move(r)); });
  add("POST", "/api/projects", [c](net::HttpRequest r) { return create(c, std::move(r)); });
  add("GET", "/api/projects/{project_id}",
      [c](net::HttpRequest r) { return detail(c, std::move(r)); });
  add("PUT", "/api/projects/{project_id}",
      [c](net::HttpRequest r) { return rename(c, std::move(r)); });
  add("DELETE", "/api/projects/{project_id}",
      [c](net::HttpRequest r) { return remove(c, std::move(r)); });
  add("POST", "/api/projects/{project_id}/sessions",
      [c](net::HttpRequest r) { return new_session(c, std::move(r)); });
  add("POST", "/api/projects/{project_id}/sessions/link",
      [c](net::HttpRequest r) { return link(c, std::move(r)); });
}

}  // namespace corvane::server::routes
