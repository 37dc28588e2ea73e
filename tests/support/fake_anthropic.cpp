/*
 * Plays a scripted model service over HTTP, so that client code can be tested without the real
 * one. Each valid request to a message route takes the next step from a queue and gets it back as
 * a complete message, an error or a hand-made answer, after an optional delay. Requests are
 * recorded before anything else happens, including those that are then refused. The script, the
 * recorded requests and the id counter live in one state object that the server object and its
 * route handlers share.
 */
#include "support/fake_anthropic.hpp"

#include <algorithm>
#include <deque>

namespace corvane::testing {

using async::Awaitable;
using net::HttpRequest;
using net::HttpResponse;

// Held through shared pointers, so a handler that is still suspended, for example in a delay,
// keeps it alive.
struct detail::FakeAnthropicState {
  std::deque<json::Value> script;
  std::vector<RecordedRequest> requests;
  std::function<void(const RecordedRequest&)> callback;
  uint64_t next_id = 0;
};

namespace {

using State = detail::FakeAnthropicState;

json::Value anthropic_error(std::string_view type, std::string_view message) {
  return json::Object{{"type", "error"},
                      {"error", json::Object{{"type", type}, {"message", message}}}};
}

// A "content" array in the step is used as it is and the shorthand members are ignored. Otherwise
// the blocks are built in a fixed order: thinking, redacted thinking, text, tool uses.
json::Array content_of(const json::Value& step) {
  if (const json::Value* content = json::find(step, "content"); content && content->is_array())
    return content->as_array();
  json::Array blocks;
  if (const json::Value* thinking = json::find(step, "thinking")) {
    json::Object block{{"type", "thinking"}};
    // A plain string gets a fixed signature; an object can bring its own.
    if (thinking->is_string()) {
      block["thinking"] = thinking->as_string();
      block["signature"] = "fake-signature";
    } else {
      block["thinking"] = json::get_string(*thinking, "thinking");
      block["signature"] = json::get_string(*thinking, "signature", "fake-signature");
    }
    blocks.push_back(std::move(block));
  }
  if (const json::Value* redacted = json::find(step, "redacted"); redacted && redacted->is_string())
    blocks.push_back(json::Object{{"type", "redacted_thinking"}, {"data", *redacted}});
  std::string text = json::get_string(step, "text");
  if (!text.empty()) blocks.push_back(json::Object{{"type", "text"}, {"text", text}});
  if (const json::Value* uses = json::find(step, "tool_uses"); uses && uses->is_array()) {
    size_t n = 0;
    for (const auto& use : uses->as_array()) {
      json::Object block{{"type", "tool_use"}};
      // The counter moves for every use, also for one with its own id: if only the second of two
      // lacks an id, it becomes toolu_fake_2. It starts again with each step, so ids can repeat
      // between messages.
      block["id"] = json::get_string(use, "id", "toolu_fake_" + std::to_string(++n));
      block["name"] = json::get_string(use, "name");
      const json::Value* input = json::find(use, "input");
      block["input"] = input ? *input : json::Value(json::Object());
      blocks.push_back(std::move(block));
    }
  }
  return blocks;
}

json::Value message_of(State& state, const json::Value& step, const json::Value& request,
                       size_t request_bytes) {
  json::Array content = content_of(step);
  // Looks at the finished blocks, so a tool use given through "content" also sets the default stop
  // reason.
  bool has_tool_use = std::any_of(content.begin(), content.end(), [](const json::Value& b) {
    return json::get_string(b, "type") == "tool_use";
  });
  json::Value usage;
  if (const json::Value* given = json::find(step, "usage")) {
    usage = *given;
  } else {
    // A rough count of one token per four bytes, never below 1: a 400-byte request counts as 100
    // tokens, a 3-byte one as 1.
    size_t out_bytes = json::dump(content).size();
    usage = json::Object{
        {"input_tokens", std::max<int64_t>(1, static_cast<int64_t>(request_bytes / 4))},
        {"output_tokens", std::max<int64_t>(1, static_cast<int64_t>(out_bytes / 4))}};
  }
  json::Object message;
  // Runs on over the life of the server and does not start again with a new script.
  message["id"] = "msg_fake_" + std::to_string(++state.next_id);
  message["type"] = "message";
  message["role"] = "assistant";
  message["model"] = json::get_string(request, "model", "fake-model");
  message["content"] = std::move(content);
  message["stop_reason"] =
      json::get_string(step, "stop_reason", has_tool_use ? "tool_use" : "end_turn");
  message["stop_sequence"] = nullptr;
  message["usage"] = std::move(usage);
  return message;
}

Awaitable<HttpResponse> messages(std::shared_ptr<State> state, HttpRequest req) {
  fake::record(state->requests, state->callback, req);
  std::optional<json::Value> request = json::try_parse(req.body);
  // A malformed request is refused before the queue is touched, so it does not use up a step.
  if (!request || !request->is_object())
    co_return HttpResponse::json(
        anthropic_error("invalid_request_error", "fake: the request body is not a JSON object"),
        400);
  if (state->script.empty())
    co_return HttpResponse::json(anthropic_error("api_error", "fake: script exhausted"), 500);
  // Taken off the queue before the first suspension, so a request that arrives during this one's
  // delay gets the next step and not the same one.
  json::Value step = std::move(state->script.front());
  state->script.pop_front();
  // A bare string is short for a step with only text.
  if (step.is_string()) step = json::Object{{"text", step.as_string()}};

  int64_t delay_ms = fake::int_member(step, "delay_ms", 0);
  if (delay_ms > 0) co_await async::sleep(std::chrono::milliseconds(delay_ms));

  // Either member is enough to bypass the message builder. This comes after the delay, so errors
  // can be slow too.
  if (json::find(step, "status") || json::find(step, "body"))
    co_return fake::hand_made(
        step, anthropic_error("api_error", "fake: error " + std::to_string(fake::int_member(
                                                                step, "status", 200))));
  HttpResponse res = HttpResponse::json(message_of(*state, step, *request, req.body.size()));
  fake::apply_headers(step, res);
  co_return res;
}

// Unknown routes are recorded as well, so a test can see a client calling the wrong path. The
// script stays as it was.
Awaitable<HttpResponse> not_found(std::shared_ptr<State> state, HttpRequest req) {
  fake::record(state->requests, state->callback, req);
  co_return HttpResponse::json(
      anthropic_error("not_found_error", "fake: no route for " + req.method + " " + req.path), 404);
}

}  // namespace

FakeAnthropicServer::FakeAnthropicServer(async::Executor ex, uint16_t port)
    : state_(std::make_shared<detail::FakeAnthropicState>()) {
  net::Router router;
  // The handlers capture this copy and not the server object, so they do not depend on its
  // lifetime.
  auto state = state_;
  auto handler = [state](HttpRequest req) { return messages(state, std::move(req)); };
  // Both paths lead to the same handler, so a client works whether or not its base address ends in
  // /v1.
  router.post("/v1/messages", handler);
  router.post("/messages", handler);
  router.fallback([state](HttpRequest req) { return not_found(state, std::move(req)); });
  net::ServerOptions options;
  options.port = port;
  options.stop_grace = std::chrono::seconds(1);
  server_ = std::make_unique<net::HttpServer>(std::move(ex), std::move(router), options);
}

FakeAnthropicServer::~FakeAnthropicServer() = default;

void FakeAnthropicServer::start() { server_->start(); }

uint16_t FakeAnthropicServer::port() const { return server_->port(); }

// If the server was created with port 0, ask for this after start(), when the real port is known.
std::string FakeAnthropicServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/v1";
}

void FakeAnthropicServer::push(json::Value step) { state_->script.push_back(std::move(step)); }

// Drops the steps not yet played. Requests recorded so far are kept; clear_requests() removes
// those.
void FakeAnthropicServer::set_script(json::Array steps) {
  state_->script.clear();
  for (auto& step : steps) state_->script.push_back(std::move(step));
}

size_t FakeAnthropicServer::remaining() const { return state_->script.size(); }

std::vector<RecordedRequest> FakeAnthropicServer::requests() const { return state_->requests; }

void FakeAnthropicServer::clear_requests() { state_->requests.clear(); }

void FakeAnthropicServer::on_request(std::function<void(const RecordedRequest&)> callback) {
  state_->callback = std::move(callback);
}

Awaitable<void> FakeAnthropicServer::stop() { co_await server_->stop(); }

}  // namespace corvane::testing
