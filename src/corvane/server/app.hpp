// The web application: REST routes under /api, the WebSocket /ws/chat and the browser UI, with
// the Host/Origin admission of every request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/bus/queue.hpp"
#include "corvane/net/http_server.hpp"
#include "corvane/server/chat_service.hpp"
#include "corvane/server/dependencies.hpp"

namespace corvane::agent {
class SessionManager;
}

namespace corvane::server {

class ConnectionManager;
class WebChannel;

struct AppOptions {
  // Origins (scheme://host:port) of other pages allowed to use the API, e.g. a UI development
  // server. Empty: only pages served by this server.
  std::vector<std::string> allowed_origins;
  // The UI directory; absent: resolve_frontend_dist_dir() when `find_ui`, else none.
  std::optional<std::filesystem::path> ui_dir;
  bool find_ui = true;
  ChatServiceOptions chat;
  // Services of the run that the routes reach (cron, channels, usage); may stay null.
  Dependencies extra;
};

class App {
 public:
  // The router of every route, in registration order. Handlers refer to this App, which must
  // outlive the server.
  net::Router& router() { return router_; }
  Dependencies& dependencies() { return deps_; }
  ChatService& chat_service() { return *chat_; }
  bool has_ui() const { return has_ui_; }

  // Server options for serving this application on 127.0.0.1 (`port` 0: any free port); the
  // Host and Origin checks follow the port the server binds (set_port()).
  net::ServerOptions server_options(uint16_t port = 0);
  void set_port(uint16_t port) { *port_ = port; }
  uint16_t port() const { return *port_; }

  // Lifespan hooks: run before serving and after the server stopped.
  void startup();
  void shutdown();

 private:
  friend std::unique_ptr<App> create_app(bus::MessageBus&, std::shared_ptr<agent::SessionManager>,
                                         std::filesystem::path, ConnectionManager&, WebChannel&,
                                         AppOptions);
  App() = default;

  net::Router router_;
  Dependencies deps_;
  std::unique_ptr<ChatService> chat_;
  ConnectionManager* connections_ = nullptr;
  std::vector<std::string> allowed_origins_;
  std::shared_ptr<uint16_t> port_ = std::make_shared<uint16_t>(0);
  bool has_ui_ = false;
};

// Builds the chat service, fills the registry, registers the routes in their fixed order, the
// WebSocket and the UI (or the setup page), and hands the web channel the connection manager.
std::unique_ptr<App> create_app(bus::MessageBus& bus,
                                std::shared_ptr<agent::SessionManager> sessions,
                                std::filesystem::path workspace, ConnectionManager& connections,
                                WebChannel& web_channel, AppOptions options = {});

// Routes to the web channel, to the REST request waiting for it, or elsewhere: the outbound
// routing of the web runtime for one message. `other` gets messages of other channels and
// returns false when it knows none of that name.
void route_outbound(const bus::OutboundMessage& msg, WebChannel& web, ChatService* chat,
                    const std::function<bool(const bus::OutboundMessage&)>& other = {});

}  // namespace corvane::server
