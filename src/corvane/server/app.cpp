/*
 * Assembles the web application and connects it to the message bus. create_app() builds the chat
 * service, hands it to the route groups through shared dependencies, and registers the HTTP
 * routes, the chat WebSocket and the UI fallback on one router. Routes added there pass through
 * decorate(), which turns validation failures into responses and adds cross-origin headers, while
 * server_options() supplies the check that runs on a request's headers and answers pre-flights.
 * route_outbound() carries messages the other way, from the bus to the web channel or to another
 * handler.
 */
#include "corvane/server/app.hpp"

#include <random>

#include "corvane/agent/session_manager.hpp"
#include "corvane/log/log.hpp"
#include "corvane/server/connection_manager.hpp"
#include "corvane/server/frontend.hpp"
#include "corvane/server/guard.hpp"
#include "corvane/server/routes/routes.hpp"
#include "corvane/server/uploads.hpp"
#include "corvane/server/web_channel.hpp"
#include "corvane/server/ws_handler.hpp"
#include "corvane/util/errors.hpp"

namespace corvane::server {

namespace {

// Gives "web:" plus 12 hex digits, 16 characters in all. The generator is seeded once per thread
// and never shared, so no lock is needed.
std::string random_session_key() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char hex[] = "0123456789abcdef";
  std::string key = "web:";
  for (int i = 0; i < 12; ++i) key.push_back(hex[rng() % 16]);
  return key;
}

// The origin is echoed rather than sent as "*", because browsers reject the wildcard when
// credentials are allowed. Vary is added, not set, so a value the handler already put there
// survives, and caches keep answers for different origins apart.
void add_cors(net::HttpResponse& res, const std::string& origin) {
  res.headers.set("Access-Control-Allow-Origin", origin);
  res.headers.set("Access-Control-Allow-Credentials", "true");
  res.headers.add("Vary", "Origin");
}

bool listed(const std::vector<std::string>& allowed, const std::string& origin) {
  return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

// Maps validation failures to 422 and adds the cross-origin headers for listed origins.
async::Awaitable<net::HttpResponse> decorated(
    net::Handler inner, std::shared_ptr<const std::vector<std::string>> allowed,
    net::HttpRequest req) {
  // Copied before the request is moved into the handler, since the header is needed again once the
  // response exists.
  std::string origin = req.headers.get("Origin").value_or("");
  net::HttpResponse res;
  bool invalid = false;
  json::Array detail;
  try {
    res = co_await inner(std::move(req));
  } catch (const routes::RequestInvalid& e) {
    // Only RequestInvalid is turned into a response; other exceptions leave this coroutine. The
    // response is built after the catch block, so a 422 also gets the cross-origin headers and a
    // browser page can read its detail.
    invalid = true;
    detail = e.detail();
  }
  if (invalid) {
    json::Object body;
    body["detail"] = std::move(detail);
    res = net::HttpResponse::json(body, 422);
  }
  if (!origin.empty() && listed(*allowed, origin)) add_cors(res, origin);
  co_return res;
}

// The lambda is not a coroutine itself. It passes its captures by value, so each call's coroutine
// frame owns a copy of the handler and a share of the origin list, and stays valid even if the
// lambda is destroyed while the call is suspended.
net::Handler decorate(net::Handler inner, std::shared_ptr<const std::vector<std::string>> allowed) {
  return [inner = std::move(inner), allowed = std::move(allowed)](net::HttpRequest req) {
    return decorated(inner, allowed, std::move(req));
  };
}

}  // namespace

net::ServerOptions App::server_options(uint16_t port) {
  net::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  // The port is read through this pointer on each request, so a value stored after this call is
  // still seen. The origin list is copied, so later changes to it are not.
  auto bound = port_;
  auto allowed = allowed_origins_;
  options.admit = [bound, allowed](const net::HttpRequest& req,
                                   bool upgrade) -> std::optional<net::HttpResponse> {
    // Runs before the pre-flight branch, so a refused request never gets cross-origin headers from
    // here.
    if (auto refused = admit_request(req, upgrade, *bound, allowed)) return refused;
    // Pre-flight of a listed origin.
    auto origin = req.headers.get("Origin");
    // OPTIONS without an Origin, or from an unlisted one, falls through to nullopt and is handled
    // like other requests.
    if (req.method == "OPTIONS" && origin && listed(allowed, *origin)) {
      net::HttpResponse res;
      res.status = 204;
      add_cors(res, *origin);
      res.headers.set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      // Whatever headers the browser asks for are granted back to it; Content-Type is the answer
      // when it names none.
      res.headers.set("Access-Control-Allow-Headers",
                      req.headers.get("Access-Control-Request-Headers").value_or("Content-Type"));
      // Seconds a browser may reuse this answer, here ten minutes.
      res.headers.set("Access-Control-Max-Age", "600");
      return res;
    }
    return std::nullopt;
  };
  return options;
}

// Cleanup is best effort: a standard exception is logged and startup goes on. Without a chat
// service there is nothing to clean.
void App::startup() {
  if (!chat_) return;
  try {
    records::CleanupResult done = cleanup_uploads(*chat_, true);
    if (done.deleted_files > 0 || done.deleted_dirs > 0)
      log::info("Upload cleanup finished: {} files, {} directories removed", done.deleted_files,
                done.deleted_dirs);
  } catch (const std::exception& e) {
    log::error("Failed to clean uploads during startup: {}", e.what());
  }
}

void App::shutdown() {
  try {
    if (connections_) connections_->close_all();
  } catch (const std::exception& e) {
    log::error("Failed to close WebSocket connections during shutdown: {}", e.what());
  }
}

// The bus, connection manager and web channel are held by reference or raw pointer, so they must
// outlive the returned App. Inside, order matters: the chat service comes first because the
// dependencies and the WebSocket route point into it, and the dependencies are complete before any
// route group receives them.
std::unique_ptr<App> create_app(bus::MessageBus& bus,
                                std::shared_ptr<agent::SessionManager> sessions,
                                std::filesystem::path workspace, ConnectionManager& connections,
                                WebChannel& web_channel, AppOptions options) {
  std::unique_ptr<App> app(new App());
  app->chat_ = std::make_unique<ChatService>(bus, std::move(sessions), workspace, options.chat,
                                             options.attachments);
  // Copied first, so the three fields set below win over whatever the caller put in them.
  app->deps_ = options.extra;
  app->deps_.chat_service = app->chat_.get();
  app->deps_.connection_manager = &connections;
  app->deps_.inbound_queue = &bus.inbound();
  app->connections_ = &connections;
  app->allowed_origins_ = options.allowed_origins;

  // One immutable list shared by all decorated handlers instead of a copy in each.
  auto allowed = std::make_shared<const std::vector<std::string>>(options.allowed_origins);
  net::Router& router = app->router_;
  routes::AddRoute add = [&router, allowed](std::string method, std::string path,
                                            net::Handler handler) {
    router.add(std::move(method), std::move(path), decorate(std::move(handler), allowed));
  };
  routes::AddStreamRoute add_streamed = [&router, allowed](std::string method, std::string path,
                                                           std::uint64_t limit,
                                                           net::Handler handler) {
    router.stream(std::move(method), std::move(path), limit, decorate(std::move(handler), allowed));
  };
  // Route groups in their fixed order; groups of other services join at their place.
  routes::register_asset_routes(add, app->deps_);
  routes::register_chat_routes(add, app->deps_);
  routes::register_chat_upload_route(add_streamed, app->deps_);
  routes::register_config_routes(add, app->deps_);
  routes::register_memory_routes(add, app->deps_);
  routes::register_task_routes(add, app->deps_);
  routes::register_project_routes(add, app->deps_);
  routes::register_session_routes(add, app->deps_);
  routes::register_skill_routes(add, app->deps_);
  routes::register_status_routes(add, app->deps_);
  routes::register_storage_routes(add, app->deps_);
  routes::register_usage_routes(add, app->deps_);
  routes::register_update_routes(add, app->deps_);
  routes::register_creative_routes(add, app->deps_);
  routes::register_creative_upload_route(add_streamed, app->deps_);
  routes::register_knowledge_routes(add, app->deps_);

  ConnectionManager* manager = &connections;
  auto* inbound = &bus.inbound();
  records::AttachmentStore* uploads = &app->chat_->attachments();
  router.websocket("/ws/chat", [manager, inbound, uploads](std::shared_ptr<net::WebSocket> ws,
                                                           net::HttpRequest req) {
    auto given = req.query_param("session_id");
    // A missing and an empty session_id are treated alike: both start a new random session.
    std::string key = given && !given->empty() ? *given : random_session_key();
    return websocket_handler(std::move(ws), std::move(key), manager, inbound, uploads);
  });
  web_channel.set_ws_manager(&connections);

  std::optional<std::filesystem::path> ui = options.ui_dir;
  // An explicit directory wins; the search runs only when none was given and find_ui permits it.
  if (!ui && options.find_ui) ui = resolve_frontend_dist_dir();
  if (ui) {
    router.fallback(frontend_handler(*ui));
    app->has_ui_ = true;
  } else {
    log::warning(
        "Web UI bundle not found: build the UI once, or run its development server on port 5173 "
        "and open that instead");
    router.fallback(missing_frontend_handler());
  }
  return app;
}

// Messages for the web channel go to the chat service, when there is one, before they are sent to
// the channel. Others are offered to the callback, whose true means handled; a missing callback or
// false ends in a warning and the message is dropped.
void route_outbound(const bus::OutboundMessage& msg, WebChannel& web, ChatService* chat,
                    const std::function<bool(const bus::OutboundMessage&)>& other) {
  if (msg.channel == web.name()) {
    if (chat) chat->deliver_outbound(msg);
    web.send(msg);
    return;
  }
  if (other && other(msg)) return;
  log::warning("Unknown channel in web runtime: {}", msg.channel);
}

}  // namespace corvane::server
