// The router: path templates, percent-decoding of parameters, 404/405, error mapping.
// Nothing here knows about sockets.
#include <algorithm>
#include <string>
#include <vector>

#include "corvane/log/log.hpp"
#include "corvane/net/http_server.hpp"
#include "corvane/net/url_codec.hpp"
#include "corvane/util/errors.hpp"

namespace corvane::net {

// Path matching shared by dispatch(), find_websocket() and stream_body_limit(): each decodes the
// request path once, then tests it against the routes in registration order.
struct Router::Match {
  // Fills `params` when the decoded segments fit the template.
  static bool segments(const std::vector<std::string>& pattern,
                       const std::vector<std::string>& decoded,
                       std::unordered_map<std::string, std::string>* params) {
    // Segment counts must agree, so a parameter stands for exactly one segment and cannot swallow
    // the rest of a path.
    if (pattern.size() != decoded.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
      const std::string& p = pattern[i];
      bool is_param = p.size() >= 2 && p.front() == '{' && p.back() == '}';
      if (is_param) {
        if (decoded[i].empty()) return false;
      } else if (p != decoded[i]) {
        return false;
      }
    }
    // Parameters are written in a second pass, once the whole template has matched, so a route
    // that fails halfway leaves the caller's map untouched. Template "{id}" against segment "7"
    // stores "7" under "id".
    if (params) {
      for (size_t i = 0; i < pattern.size(); ++i) {
        const std::string& p = pattern[i];
        if (p.size() >= 2 && p.front() == '{' && p.back() == '}')
          (*params)[p.substr(1, p.size() - 2)] = decoded[i];
      }
    }
    return true;
  }

  static std::vector<std::string> decode(std::string_view path) {
    std::vector<std::string> segments = split_path(path);
    // Decoding after the split keeps an encoded slash inside its segment: "a%2Fb" stays one
    // segment, "a/b".
    for (auto& s : segments) s = percent_decode(s);
    return segments;
  }
};

void Router::add(std::string method, std::string path_template, Handler handler) {
  Route route;
  route.method = std::move(method);
  route.segments = split_path(path_template);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

void Router::stream(std::string method, std::string path_template, std::uint64_t body_limit,
                    Handler handler) {
  add(std::move(method), std::move(path_template), std::move(handler));
  // Relies on add() having just appended the route at the back.
  routes_.back().stream_limit = body_limit;
}

void Router::websocket(std::string path_template, WebSocketHandler handler) {
  Route route;
  route.method = "GET";
  route.segments = split_path(path_template);
  // The route's plain handler stays empty, which is how dispatch() and stream_body_limit() know to
  // skip it.
  route.ws_handler = std::move(handler);
  routes_.push_back(std::move(route));
}

void Router::fallback(Handler handler) { fallback_ = std::move(handler); }

namespace {

async::Awaitable<HttpResponse> run_mapped(Handler handler, HttpRequest req) {
  // Copied before the request is moved into the handler, because the log lines below still need
  // them.
  std::string method = req.method;
  std::string path = req.path;
  try {
    HttpResponse res = co_await handler(std::move(req));
    co_return res;
  } catch (const Error& e) {
    // An Error reaches the client with its own status and text; other exceptions are logged and
    // answered with a generic 500.
    co_return HttpResponse::error(e.status(), e.what());
  } catch (const std::exception& e) {
    // Cancellation must travel on to the caller instead of becoming a 500 response.
    if (async::is_cancelled(e)) throw;
    log::error("unhandled error in {} {}: {}", method, path, e.what());
  } catch (...) {
    log::error("unhandled non-standard exception in {} {}", method, path);
  }
  co_return HttpResponse::error(500, "Internal Server Error");
}

}  // namespace

async::Awaitable<HttpResponse> Router::dispatch(HttpRequest req) const {
  std::vector<std::string> decoded = Match::decode(req.path);
  std::vector<std::string> allowed;
  for (const Route& route : routes_) {
    if (!route.handler) continue;  // WebSocket routes answer upgrades only
    if (!Match::segments(route.segments, decoded, nullptr)) continue;
    // A method mismatch does not end the search, since a later route may accept the same path.
    // With GET and POST registered, DELETE ends in a 405 with "Allow: GET, POST".
    if (route.method != req.method) {
      if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end())
        allowed.push_back(route.method);
      continue;
    }
    Match::segments(route.segments, decoded, &req.params);
    Handler handler = route.handler;
    HttpResponse res = co_await run_mapped(std::move(handler), std::move(req));
    co_return res;
  }
  if (!allowed.empty()) {
    HttpResponse res = HttpResponse::error(405, "Method Not Allowed");
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    res.headers.set("Allow", allow);
    co_return res;
  }
  if (fallback_) {
    Handler handler = fallback_;
    HttpResponse res = co_await run_mapped(std::move(handler), std::move(req));
    co_return res;
  }
  co_return HttpResponse::error(404, "Not Found");
}

std::optional<std::uint64_t> Router::stream_body_limit(const HttpRequest& req) const {
  std::vector<std::string> decoded = Match::decode(req.path);
  // Uses the same order and tests as dispatch(), so the limit belongs to the route that will run.
  // A buffered route that matches first yields nullopt, even if a streamed one follows.
  for (const Route& route : routes_) {
    if (!route.handler || route.method != req.method) continue;
    if (Match::segments(route.segments, decoded, nullptr)) return route.stream_limit;
  }
  return std::nullopt;
}

const WebSocketHandler* Router::find_websocket(HttpRequest& req) const {
  std::vector<std::string> decoded = Match::decode(req.path);
  for (const Route& route : routes_) {
    if (!route.ws_handler) continue;
    // The pointer refers into routes_, so registering another route may invalidate it.
    if (Match::segments(route.segments, decoded, &req.params)) return &route.ws_handler;
  }
  return nullptr;
}

}  // namespace corvane::net
