// A scriptable Anthropic Messages server on 127.0.0.1 for tests.
//
// A script is a list of steps consumed one per POST /v1/messages, in order. A step is a JSON
// object (a bare string is a "text" step):
//   "text"         text of the reply (one text block; none when absent or empty)
//   "thinking"     a thinking block before the text: {"thinking": "...", "signature": "..."}
//                  or a plain string (the signature is then made up)
//   "redacted"     data of a redacted_thinking block placed after the thinking block
//   "tool_uses"    [{"id": "toolu_1", "name": "read_file", "input": {...}}] after the text
//   "content"      the whole content list as given (replaces the three above)
//   "usage"        usage object returned as is (a default is computed when absent)
//   "stop_reason"  default "tool_use" when there are tool_use blocks, else "end_turn"
//   "status"       HTTP status; with "body" (a string sent raw, or a JSON value) it makes an
//                  error or hand-made answer instead of a message
//   "body"         see "status" (status 200 when only "body" is given)
//   "headers"      extra response headers, e.g. {"retry-after": "2"}
//   "delay_ms"     wait this long before answering
// An exhausted script answers 500 with an Anthropic error document. Every request (also to
// unknown paths, which answer 404) is recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/json/json.hpp"
#include "corvane/net/http_server.hpp"
#include "support/fake_openai.hpp"

namespace corvane::testing {

namespace detail {
struct FakeAnthropicState;
}

class FakeAnthropicServer {
 public:
  explicit FakeAnthropicServer(async::Executor ex, uint16_t port = 0);
  ~FakeAnthropicServer();
  FakeAnthropicServer(const FakeAnthropicServer&) = delete;
  FakeAnthropicServer& operator=(const FakeAnthropicServer&) = delete;

  void start();
  uint16_t port() const;
  std::string base_url() const;  // http://127.0.0.1:PORT/v1 (no trailing "/")

  void push(json::Value step);
  void set_script(json::Array steps);  // replaces the remaining steps
  size_t remaining() const;

  std::vector<RecordedRequest> requests() const;
  void clear_requests();
  void on_request(std::function<void(const RecordedRequest&)> callback);

  async::Awaitable<void> stop();

 private:
  std::shared_ptr<detail::FakeAnthropicState> state_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace corvane::testing
