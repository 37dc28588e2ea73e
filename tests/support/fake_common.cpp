/*
 * Supplies the steps that the scripted servers share: storing an incoming request and turning one
 * script step into a response. record() parses the body once on arrival, so to_json() and the
 * callback both work from the stored form. hand_made() reads the status through int_member() and
 * finishes with apply_headers().
 */
#include "support/fake_common.hpp"

namespace corvane::testing {

json::Value to_json(const RecordedRequest& request) {
  json::Object headers;
  // A header name that occurs more than once keeps its last value, because each assignment
  // overwrites the entry.
  for (const auto& [name, value] : request.headers) headers[name] = value;
  json::Object out;
  out["method"] = request.method;
  out["path"] = request.path;
  out["target"] = request.target;
  out["headers"] = std::move(headers);
  out["body"] = request.body;
  return out;
}

namespace fake {

void record(std::vector<RecordedRequest>& requests,
            const std::function<void(const RecordedRequest&)>& callback,
            const net::HttpRequest& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  r.headers = req.headers;
  r.body_text = req.body;
  if (!req.body.empty()) {
    if (auto parsed = json::try_parse(req.body)) r.body = std::move(*parsed);
  }
  requests.push_back(std::move(r));
  // The callback runs after the append and receives the stored element, a reference that lasts
  // only until the vector grows again.
  if (callback) callback(requests.back());
}

int64_t int_member(const json::Value& step, std::string_view key, int64_t fallback) {
  const json::Value* m = json::find(step, key);
  if (!m) return fallback;
  if (m->is_int64()) return m->as_int64();
  if (m->is_uint64()) return static_cast<int64_t>(m->as_uint64());
  if (m->is_double()) return static_cast<int64_t>(m->as_double());
  // A member of another type, such as the string "5", counts as absent.
  return fallback;
}

void apply_headers(const json::Value& step, net::HttpResponse& res) {
  const json::Value* headers = json::find(step, "headers");
  if (!headers || !headers->is_object()) return;
  for (const auto& item : headers->as_object()) {
    std::string value =
        item.value().is_string() ? std::string(item.value().as_string()) : json::dump(item.value());
    res.headers.set(std::string(item.key()), std::move(value));
  }
}

net::HttpResponse hand_made(const json::Value& step, const json::Value& default_error) {
  int status = static_cast<int>(int_member(step, "status", 200));
  net::HttpResponse res;
  const json::Value* body = json::find(step, "body");
  if (!body) {
    res = net::HttpResponse::json(default_error, status);
  } else if (body->is_string()) {
    std::string text(body->as_string());
    bool is_json = json::try_parse(text).has_value();
    res = net::HttpResponse::text(std::move(text), status,
                                  is_json ? "application/json" : "text/plain; charset=utf-8");
  } else {
    res = net::HttpResponse::json(*body, status);
  }
  // Each branch above assigns res as a whole, so headers set any earlier would be lost.
  apply_headers(step, res);
  return res;
}

}  // namespace fake
}  // namespace corvane::testing
