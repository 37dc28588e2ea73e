// The HTTP server core: listener, keep-alive, router, body limit, WebSocket upgrade,
// graceful stop. Beast stays inside the .cpp files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/net/http_types.hpp"

namespace corvane::net {

using Handler = std::function<async::Awaitable<HttpResponse>(HttpRequest)>;

// One accepted WebSocket. send() queues a text frame and never blocks (one writer per
// connection drains the queue in order); receive() yields the next text message, nullopt once
// the connection closed.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  virtual void send(std::string text) = 0;
  virtual async::Awaitable<std::optional<std::string>> receive() = 0;
  virtual void close() = 0;
  // Drops the connection at once: no close handshake, queued frames discarded.
  virtual void abort() = 0;
  virtual bool is_open() const = 0;
  // Bytes of text frames queued by send() and not yet written to the peer.
  virtual size_t queued_bytes() const = 0;
  virtual const std::string& id() const = 0;  // unique per connection
};

using WebSocketHandler =
    std::function<async::Awaitable<void>(std::shared_ptr<WebSocket>, HttpRequest)>;

// Routes by method and path template ("/api/sessions/{session_id}/messages"). Templates
// match whole segments; parameters are percent-decoded after splitting. The first registered
// match wins. A path that matches with another method answers 405, no match 404.
class Router {
 public:
  void add(std::string method, std::string path_template, Handler handler);
  void get(std::string path_template, Handler h) {
    add("GET", std::move(path_template), std::move(h));
  }
  void post(std::string path_template, Handler h) {
    add("POST", std::move(path_template), std::move(h));
  }
  void put(std::string path_template, Handler h) {
    add("PUT", std::move(path_template), std::move(h));
  }
  void patch(std::string path_template, Handler h) {
    add("PATCH", std::move(path_template), std::move(h));
  }
  void del(std::string path_template, Handler h) {
    add("DELETE", std::move(path_template), std::move(h));
  }
  // A route that receives its body in pieces through req.body_stream instead of a buffered
  // req.body, with its own body limit in place of the server's.
  void stream(std::string method, std::string path_template, std::uint64_t body_limit,
              Handler handler);
  void websocket(std::string path_template, WebSocketHandler handler);
  // Called for requests no route matched (e.g. static files); default answers 404.
  void fallback(Handler handler);

  struct Match;
  // Dispatches a request: fills req.params and runs the handler (404/405 when none).
  async::Awaitable<HttpResponse> dispatch(HttpRequest req) const;
  // The WebSocket handler for a path, filling params; nullptr when none.
  const WebSocketHandler* find_websocket(HttpRequest& req) const;
  // The body limit of the streamed route that would handle this request; nullopt when the
  // request goes to a route with a buffered body (or to none).
  std::optional<std::uint64_t> stream_body_limit(const HttpRequest& req) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" segments are parameters
    Handler handler;
    WebSocketHandler ws_handler;
    std::optional<std::uint64_t> stream_limit;  // set for streamed routes
  };
  std::vector<Route> routes_;
  Handler fallback_;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;                      // 0: any free port
  size_t body_limit = 10 * 1024 * 1024;   // larger request bodies answer 413
  std::chrono::seconds idle_timeout{60};  // keep-alive connections idle this long are closed
  std::chrono::seconds stop_grace{5};     // how long stop() waits for running requests
  async::TimeSource* clock = &async::real_time();  // the stop grace runs on it; not owned
  // Called with every request before routing, WebSocket upgrades included (`upgrade` true);
  // a response it returns is sent instead (an upgrade is then refused and the connection ends).
  std::function<std::optional<HttpResponse>(const HttpRequest&, bool upgrade)> admit;
};

// The server's reading of a connection applied to bytes in memory (for tests and fuzzing):
// requests are read one after another as on a keep-alive connection, with the server's limits,
// each read taking at most `read_size` bytes (0: all there is). Reading stops at the end of the
// bytes, after a request that does not keep the connection alive, or at a request the server
// refuses; `refused_status` is then the status it answers with (400, 413 or 431).
struct ReadRequests {
  std::vector<HttpRequest> requests;
  std::vector<bool> upgrades;  // per request: asks for a WebSocket
  int refused_status = 0;
};
ReadRequests read_requests(std::string_view bytes, const ServerOptions& options,
                           size_t read_size = 0);

// The server's WebSocket reading applied to bytes in memory (for tests and fuzzing): `handshake`
// is the upgrade request, `frames` what the client sends after it, each read taking at most
// `read_size` bytes (0: all there is). Returns the text messages the connection's receive()
// would yield, in order, with messages limited to `options.body_limit` bytes; reading stops
// where the connection would end (close frame, protocol error, end of the bytes).
std::vector<std::string> read_websocket_messages(std::string_view handshake,
                                                 std::string_view frames,
                                                 const ServerOptions& options,
                                                 size_t read_size = 0);

class HttpServer {
 public:
  HttpServer(async::Executor ex, Router router, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts accepting. Throws std::system_error when the address cannot be bound.
  void start();
  uint16_t port() const;
  const std::string& host() const;
  // Stops accepting, closes idle connections and WebSockets, lets running requests finish
  // (up to stop_grace), then returns.
  async::Awaitable<void> stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::net
