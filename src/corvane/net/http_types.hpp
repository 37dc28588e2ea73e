// Plain HTTP request/response types shared by the client and the server core.
// Nothing here includes Beast or curl.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/json/json.hpp"

namespace corvane::net {

// Ordered header list with case-insensitive lookup. Names keep the spelling they were given.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;
  Headers() = default;
  Headers(std::initializer_list<Entry> init) : entries_(init) {}

  // Replaces every header of that name by one.
  void set(std::string name, std::string value);
  // Adds another header of that name.
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;  // first match
  std::vector<std::string> get_all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// The body of a request to a route that takes it in pieces (Router::stream): read() yields the
// next piece as it arrives from the peer and nullopt once the body is complete. It throws
// corvane::Error 413 "Request body too large" as soon as the body passes the limit (at once when
// the declared Content-Length does), and corvane::Error 400 when the body cannot be read (bad
// chunk framing, the peer went away, a time-out). Only valid while the handler runs.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual async::Awaitable<std::optional<std::string>> read() = 0;
  // The declared length; nullopt for a chunked body.
  virtual std::optional<std::uint64_t> content_length() const = 0;
  virtual std::uint64_t limit() const = 0;
  // Changes the limit before or while reading (the route's limit is the starting value).
  virtual void set_limit(std::uint64_t max_bytes) = 0;
  virtual std::uint64_t bytes_read() const = 0;
  virtual bool done() const = 0;
};

// A request as the server core hands it to a route handler.
struct HttpRequest {
  std::string method;  // upper case: "GET", "POST", ...
  std::string target;  // raw request target: path and query as received
  std::string path;    // target without the query, not percent-decoded
  // Query parameters, percent-decoded ('+' is a space); repeated names keep every value in order.
  std::vector<std::pair<std::string, std::string>> query;
  Headers headers;
  std::string body;  // empty when `body_stream` is set
  // Set for routes that take their body in pieces (Router::stream); `body` then stays empty.
  std::shared_ptr<BodyReader> body_stream;
  // Path-template parameters, percent-decoded after the path was split into segments.
  std::unordered_map<std::string, std::string> params;
  std::string remote_address;

  std::optional<std::string> query_param(std::string_view name) const;  // first value
  std::string param(std::string_view name) const;                       // "" when absent
  // Parses the body as JSON; throws corvane::InvalidInput (422) when it is not JSON.
  json::Value json() const;
};

// Writes a streamed response body (chunked transfer encoding). write() completes when the chunk
// was handed to the socket; it throws when the peer went away.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual async::Awaitable<void> write(std::string chunk) = 0;
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is produced by this coroutine instead of `body` (chunked encoding).
  std::function<async::Awaitable<void>(std::shared_ptr<BodyWriter>)> stream;

  static HttpResponse json(const json::Value& value, int status = 200);
  static HttpResponse text(std::string body, int status = 200,
                           std::string content_type = "text/plain; charset=utf-8");
  // {"detail": text} with the status, the error body of every REST error.
  static HttpResponse error(int status, std::string_view detail);
};

}  // namespace corvane::net
