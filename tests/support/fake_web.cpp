/*
 * Serves HTTP replies from a table of handlers keyed by path, and keeps a log of requests. The
 * router has no routes of its own, so its fallback sees each request, logs it, picks a handler and
 * copies the resulting WebReply into the response. set(), set_handler() and that fallback share
 * one FakeWebState, so replies can be changed while the server runs. Nothing locks that state: use
 * it from the thread that runs the server's executor.
 */
#include "support/fake_web.hpp"

#include <map>

namespace corvane::testing {

struct detail::FakeWebState {
  std::map<std::string, FakeWebServer::Handler> routes;
  std::vector<RecordedRequest> requests;
};

WebReply WebReply::html(std::string body) {
  WebReply r;
  r.body = std::move(body);
  return r;
}

WebReply WebReply::text(std::string body, std::string content_type) {
  WebReply r;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

WebReply WebReply::json(const json::Value& value, int status) {
  WebReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = json::dump(value);
  return r;
}

// The body is empty, and content_type keeps its HTML default; `location` goes out as given, so it
// may be relative.
WebReply WebReply::redirect(std::string location, int status) {
  WebReply r;
  r.status = status;
  r.body = "";
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

WebReply WebReply::error(int status, std::string body) {
  WebReply r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = std::move(body);
  return r;
}

FakeWebServer::FakeWebServer(async::Executor ex, std::string host)
    : state_(std::make_shared<detail::FakeWebState>()) {
  net::Router router;
  auto state = state_;
  // The handler holds its own reference to the state, which therefore lives as long as the router
  // does.
  router.fallback([state](net::HttpRequest req) -> async::Awaitable<net::HttpResponse> {
    // Recorded before the lookup, so requests that end in 404 are logged as well.
    fake::record(state->requests, nullptr, req);
    auto it = state->routes.find(req.path);
    WebReply reply =
        it == state->routes.end() ? WebReply::error(404, "not found") : it->second(req);
    net::HttpResponse res;
    res.status = reply.status;
    res.body = std::move(reply.body);
    // An empty content_type leaves the header unset here.
    if (!reply.content_type.empty()) res.headers.set("Content-Type", reply.content_type);
    for (auto& [name, value] : reply.headers) res.headers.set(name, value);
    co_return res;
  });
  net::ServerOptions options;
  options.host = std::move(host);
  server_ = std::make_unique<net::HttpServer>(ex, std::move(router), options);
}

FakeWebServer::~FakeWebServer() = default;

void FakeWebServer::start() { server_->start(); }
uint16_t FakeWebServer::port() const { return server_->port(); }
std::string FakeWebServer::base_url() const {
  return "http://" + server_->host() + ":" + std::to_string(server_->port());
}

void FakeWebServer::set(std::string path, WebReply reply) {
  // The handler keeps the reply and returns a copy each time, so one set() answers any number of
  // requests; a second set() for the path replaces it.
  state_->routes[std::move(path)] = [reply](const net::HttpRequest&) { return reply; };
}

void FakeWebServer::set_handler(std::string path, Handler handler) {
  state_->routes[std::move(path)] = std::move(handler);
}

std::vector<RecordedRequest> FakeWebServer::requests() const { return state_->requests; }
size_t FakeWebServer::request_count() const { return state_->requests.size(); }
void FakeWebServer::clear_requests() { state_->requests.clear(); }

async::Awaitable<void> FakeWebServer::stop() { co_await server_->stop(); }

}  // namespace corvane::testing
