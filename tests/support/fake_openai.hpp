// A scriptable OpenAI-compatible chat-completions server on 127.0.0.1 for tests.
//
// A script is a list of steps consumed one per chat request, in order. A step is a JSON object:
//   "text"               assistant content ("" when absent)
//   "reasoning_content"  reasoning text sent beside the content
//   "tool_calls"         [{"id": "call_1", "name": "read_file", "arguments": {...} or "raw"}]
//   "usage"              usage object returned as is (a default is computed when absent)
//   "finish_reason"      default "tool_calls" when there are tool calls, else "stop"
//   "status"             HTTP status; with "body" (a string sent raw, or a JSON value) it
//                        makes an error or hand-made answer instead of a completion
//   "body"               see "status" (status 200 when only "body" is given)
//   "headers"            {"Retry-After": "2"}: extra response headers
//   "delay_ms"           wait this long before answering
//   "hold"               true: wait until release_held() before answering (once released,
//                        later holds pass at once; stop() releases too)
//   "chunk_delay_ms"     streaming: wait this long between events
//   "truncate"           streaming: cut the connection after the content, before the end
//   "hang"               answer nothing until the server stops
//   "endless"            answer 200 with a body that never ends
//   "reset"              send half of the completion, then cut the connection
// Requests with "stream": true are answered as server-sent events of chat.completion.chunk
// objects ending with "data: [DONE]". An exhausted script answers 500.
//
// POST /v1/embeddings (and /embeddings) answers deterministic hashed bag-of-words vectors
// without taking a script step (see embeddings() in the source).
// Routes: POST /v1/chat/completions (and /chat/completions), GET /v1/models (and /models),
// GET /__fake/requests (the recorded requests as a JSON array), POST /__fake/script (appends a
// step or an array of steps). Requests to /__fake/ are not recorded.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/json/json.hpp"
#include "corvane/net/http_server.hpp"
#include "support/fake_common.hpp"

namespace corvane::testing {

namespace detail {
struct FakeOpenAIState;
}

class FakeOpenAIServer {
 public:
  explicit FakeOpenAIServer(async::Executor ex, uint16_t port = 0);
  ~FakeOpenAIServer();
  FakeOpenAIServer(const FakeOpenAIServer&) = delete;
  FakeOpenAIServer& operator=(const FakeOpenAIServer&) = delete;

  void start();
  uint16_t port() const;
  std::string base_url() const;  // http://127.0.0.1:PORT/v1

  void push(json::Value step);
  void set_script(json::Array steps);  // replaces the remaining steps
  size_t remaining() const;            // steps not consumed yet

  // The model listed by GET /v1/models and used when a request names none.
  void set_model(std::string model);

  // Requests in arrival order, except the background calls that name a new session: a real
  // model would answer those too, so the fake answers them itself ("测试会话") without taking a
  // step of the script, and keeps them apart.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> title_requests() const;
  // Requests to the embeddings endpoint (kept apart; they take no step of the script).
  std::vector<RecordedRequest> embedding_requests() const;
  void clear_requests();
  // Called with every request as it is recorded.
  void on_request(std::function<void(const RecordedRequest&)> callback);
  // Lets the requests held by "hold" steps answer.
  void release_held();

  async::Awaitable<void> stop();

 private:
  std::shared_ptr<detail::FakeOpenAIState> state_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace corvane::testing
