// Outbound HTTP(S): one libcurl multi handle per client, driven by the event loop.
//
// Every operation runs on the loop the client was built with; many requests may be in flight at
// once from different coroutines. Callbacks given in a request (on_data, SSE events) are called
// on the loop while the transfer runs. curl stays inside http_client.cpp, which loads libcurl
// with the first request (a missing libcurl fails that request with HttpError).
//
// Failures of the transfer raise HttpError; an HTTP error status is not a failure (the status and
// body are returned). When the awaiting coroutine is cancelled (Task::cancel(), a `||` time-out)
// the transfer is dropped at once and async::Cancelled is thrown.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/json/json.hpp"
#include "corvane/net/http_types.hpp"

namespace corvane::net {

struct SseEvent;

enum class HttpErrorKind {
  connect,       // could not resolve or connect (refused, unreachable, proxy unreachable)
  timeout,       // connect_timeout or total_timeout ran out
  idle_timeout,  // nothing was received for idle_timeout
  tls,           // handshake failed or the peer's certificate was refused
  too_large,     // the response body passed max_response_size
  protocol,      // malformed, truncated or reset response, too many redirects, scheme not allowed
  other,         // anything else (invalid request, local file unreadable, ...)
};

const char* to_string(HttpErrorKind kind) noexcept;

class HttpError : public std::runtime_error {
 public:
  HttpError(HttpErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  HttpErrorKind kind() const noexcept { return kind_; }

 private:
  HttpErrorKind kind_;
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string value;                     // field text, or the file content when from memory
  std::optional<std::string> path;       // file part read from this path at send time
  std::optional<std::string> file_name;  // file parts: the name sent (default: path's base name)
  std::string content_type;              // file parts: "" lets the client pick one

  static FormPart field(std::string name, std::string value);
  static FormPart file_data(std::string name, std::string file_name, std::string data,
                            std::string content_type = "application/octet-stream");
  // An empty `file_name` sends the base name of `path`.
  static FormPart file(std::string name, std::string path, std::string file_name = "",
                       std::string content_type = "");
};

// The cap on a response body read into memory when the request names none: an endless or
// huge answer fails with too_large instead of taking the process's memory.
inline constexpr size_t kDefaultMaxResponseSize = size_t{64} << 20;

struct ClientRequest {
  std::string method = "GET";  // any token; HEAD asks for no body
  std::string url;
  Headers headers;
  std::string body;             // sent as is (no body when empty, unless the method is POST)
  std::vector<FormPart> parts;  // when not empty: a multipart/form-data body instead of `body`

  // Absent: no proxy at all (environment variables are not consulted).
  std::optional<std::string> proxy;
  bool follow_redirects = false;
  int max_redirects = 10;

  // Absent: no limit of our own (the connect phase keeps libcurl's default of 300 s).
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  // Fails with idle_timeout when no byte was received or sent for this long.
  std::optional<std::chrono::milliseconds> idle_timeout;

  // URL schemes allowed for the request and every redirect ("http", "https"); empty: libcurl's
  // defaults.
  std::vector<std::string> allowed_schemes;
  // Pinned addresses, "host:port:address" (the name is not looked up).
  std::vector<std::string> resolve;

  // When set, each chunk of the body is handed here as it arrives (on the loop) and the
  // response body stays empty. An exception thrown here ends the transfer and is rethrown.
  std::function<void(std::string_view)> on_data;
  // A body longer than this fails with too_large. Absent: a body read into memory (no
  // on_data) is capped at kDefaultMaxResponseSize; a streamed body has no cap of its own (none
  // of it is kept), and an event stream (send_sse) of any length holds no single event larger
  // than this or, when absent, kDefaultMaxResponseSize.
  std::optional<size_t> max_response_size;
  // Advertise and transparently decode gzip/deflate/br bodies (unless the request names its own
  // Accept-Encoding).
  bool decompress = true;

  // Serialises `value` as the body with "Content-Type: application/json".
  ClientRequest& json_body(const json::Value& value);
};

struct ClientResponse {
  int status = 0;
  Headers headers;  // from the final response only
  std::string body;
  std::string effective_url;  // the URL of the final response (after redirects)

  bool ok() const { return status >= 200 && status < 300; }
};

class HttpClient {
 public:
  explicit HttpClient(async::Executor ex);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs the request. Throws HttpError (kind other for a request that cannot be sent as
  // given: a header with a line break, an unreadable file part, an unknown scheme name).
  async::Awaitable<ClientResponse> send(ClientRequest req);

  // Reads a text/event-stream response, calling `on_event` for each event as soon as its bytes
  // arrived. With a 2xx status the returned body is empty; otherwise no event is parsed and the
  // body holds the error response. An exception thrown by `on_event` ends the transfer and is
  // rethrown. `req.on_data` must not be set.
  async::Awaitable<ClientResponse> send_sse(ClientRequest req,
                                            std::function<void(const SseEvent&)> on_event);

  // Transfers currently running (for tests and diagnostics).
  size_t active_transfers() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::net
