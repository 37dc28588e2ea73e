// A scriptable web server on 127.0.0.1 for the web tools: pages, redirects, search backends
// and the reader service answer by path; every request is recorded.
//
// It also serves as a plain HTTP proxy: a client configured to use it sends "GET http://host/x"
// and the request is answered (and recorded) by its absolute address, so tests can run a client
// against any address without a byte leaving the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/json/json.hpp"
#include "corvane/net/http_server.hpp"
#include "support/fake_common.hpp"

namespace corvane::testing {

struct WebReply {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static WebReply html(std::string body);
  static WebReply text(std::string body, std::string content_type = "text/plain; charset=utf-8");
  static WebReply json(const json::Value& value, int status = 200);
  static WebReply redirect(std::string location, int status = 302);
  static WebReply error(int status, std::string body = "error");
};

namespace detail {
struct FakeWebState;
}

class FakeWebServer {
 public:
  using Handler = std::function<WebReply(const net::HttpRequest&)>;

  // `host`: the loopback address to listen on (127.0.0.1 unless a test needs another one).
  explicit FakeWebServer(async::Executor ex, std::string host = "127.0.0.1");
  ~FakeWebServer();
  FakeWebServer(const FakeWebServer&) = delete;
  FakeWebServer& operator=(const FakeWebServer&) = delete;

  void start();
  uint16_t port() const;
  std::string base_url() const;  // http://HOST:PORT

  // Answers requests whose path (without the query) is `path`; as a proxy the path is the
  // absolute address ("http://93.184.216.34/page"). Unknown paths answer 404.
  void set(std::string path, WebReply reply);
  void set_handler(std::string path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  void clear_requests();

  async::Awaitable<void> stop();

 private:
  std::shared_ptr<detail::FakeWebState> state_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace corvane::testing
