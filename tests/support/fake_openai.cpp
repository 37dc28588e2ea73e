/*
 * Plays a scripted chat-completions service whose handlers and server object share one state
 * through a shared_ptr. A chat request is parsed and recorded, then takes the front step of the
 * script unless it asks for a session title. The step selects a hand-made answer, a broken or
 * endless body, a plain completion or an event stream. make_reply() merges step and request into
 * one Reply, which completion_json() and stream_events() render in their two forms. The state has
 * no mutex, so the server object's methods and the handlers must not touch it from two threads at
 * once.
 */
#include "support/fake_openai.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "corvane/util/strings.hpp"

namespace corvane::testing {

using async::Awaitable;
using net::HttpRequest;
using net::HttpResponse;

// The routes capture shared ownership of this, so a handler still suspended in a wait keeps its
// state alive independently of the server object.
struct detail::FakeOpenAIState {
  std::deque<json::Value> script;
  // Also receives model-list requests and requests to unknown paths, so an index here is not an
  // index into the script.
  std::vector<RecordedRequest> requests;
  std::vector<RecordedRequest> title_requests;
  std::vector<RecordedRequest> embedding_requests;
  std::function<void(const RecordedRequest&)> callback;
  std::string model = "fake-model";
  // Incremented before use, so the first completion is "chatcmpl-fake-1".
  uint64_t next_id = 0;
  async::OneShot<bool> released;  // "hold" and "hang" steps wait for it
  bool stopping = false;          // ends endless answers
};

namespace {

using State = detail::FakeOpenAIState;

// Puts a single value into an array, the shape that "choices", a tool call delta and the model
// list need even for one entry.
json::Array one(json::Value item) {
  json::Array out;
  out.push_back(std::move(item));
  return out;
}

// Nests message and type under "error", where clients of this API look for them.
json::Value openai_error(std::string_view message, std::string_view type) {
  json::Object error;
  error["message"] = message;
  error["type"] = type;
  json::Object body;
  body["error"] = std::move(error);
  return body;
}

// A missing member and one of another type both read as false: "stream": 1 or "stream": "true"
// does not turn streaming on.
bool bool_member(const json::Value& v, std::string_view key) {
  const json::Value* m = json::find(v, key);
  return m && m->is_bool() && m->as_bool();
}

// Splits text into at most `parts` pieces of whole code points.
std::vector<std::string> pieces(std::string_view text, size_t parts) {
  std::vector<std::string> out;
  size_t length = util::utf8_length(text);
  // Empty text gives no pieces at all, so a reply without content adds no content events after the
  // opening one.
  if (length == 0) return out;
  // Rounds up so that the count stays within `parts`. Ten code points in 3 parts give (10 + 2) / 3
  // = 4 per piece, cut as 4, 4 and 2; two code points give 1 each and only two pieces.
  size_t per_piece = std::max<size_t>(1, (length + parts - 1) / parts);
  while (!text.empty()) {
    std::string_view piece = util::utf8_prefix(text, per_piece);
    out.emplace_back(piece);
    // The piece is measured in code points but removed by its byte size, which keeps the next cut
    // on a character boundary.
    text.remove_prefix(piece.size());
  }
  return out;
}

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text
};

// Everything both answer forms need, settled once, so that a streamed and a plain answer to the
// same step carry the same ids, text and usage.
struct Reply {
  std::string id;
  int64_t created = 0;
  std::string model;
  std::string text;
  std::optional<std::string> reasoning;
  std::vector<ToolCall> tool_calls;
  std::string finish_reason;
  json::Value usage;
};

// `request_bytes` is the size of the raw request body and serves only the computed usage.
Reply make_reply(State& state, const json::Value& step, const json::Value& request,
                 size_t request_bytes) {
  Reply r;
  r.id = "chatcmpl-fake-" + std::to_string(++state.next_id);
  r.created = static_cast<int64_t>(std::time(nullptr));
  // Echoes the model the request named; the configured one is used only when the request has none.
  r.model = json::get_string(request, "model", state.model);
  r.text = json::get_string(step, "text");
  // Stays unset unless the step holds a string. An empty string still counts as set: the plain
  // form then sends an empty member, while the stream sends no reasoning event.
  if (const json::Value* reasoning = json::find(step, "reasoning_content");
      reasoning && reasoning->is_string())
    r.reasoning = std::string(reasoning->as_string());
  if (const json::Value* calls = json::find(step, "tool_calls"); calls && calls->is_array()) {
    for (const json::Value& call : calls->as_array()) {
      ToolCall tc;
      // Counts the calls already collected, so calls without an id become "call_1", "call_2" and
      // so on by their position.
      tc.id = json::get_string(call, "id", "call_" + std::to_string(r.tool_calls.size() + 1));
      tc.name = json::get_string(call, "name");
      const json::Value* args = json::find(call, "arguments");
      // Absent arguments become an empty object, since clients parse this text as JSON.
      if (!args)
        tc.arguments = "{}";
      else if (args->is_string())
        tc.arguments = std::string(args->as_string());  // sent as given, even when not JSON
      else
        tc.arguments = json::dump(*args);
      r.tool_calls.push_back(std::move(tc));
    }
  }
  r.finish_reason =
      json::get_string(step, "finish_reason", r.tool_calls.empty() ? "stop" : "tool_calls");
  // A usage object from the step wins over the estimate, whatever figures it holds.
  if (const json::Value* usage = json::find(step, "usage")) {
    r.usage = *usage;
  } else {
    size_t out_bytes = r.text.size();
    for (const auto& tc : r.tool_calls) out_bytes += tc.name.size() + tc.arguments.size();
    // Estimates one token per four bytes, with a floor of 1. A 1000-byte request answered with
    // "hello" counts 1000 / 4 = 250 prompt tokens, 5 / 4 = 1 completion token and 251 in total.
    int64_t prompt = std::max<int64_t>(1, static_cast<int64_t>(request_bytes / 4));
    int64_t completion = std::max<int64_t>(1, static_cast<int64_t>(out_bytes / 4));
    json::Object counted;
    counted["prompt_tokens"] = prompt;
    counted["completion_tokens"] = completion;
    counted["total_tokens"] = prompt + completion;
    r.usage = std::move(counted);
  }
  return r;
}

json::Value completion_json(const Reply& r) {
  json::Object message;
  message["role"] = "assistant";
  // Content is null only when tool calls stand in for it; a reply with neither text nor calls
  // keeps an empty string.
  if (r.text.empty() && !r.tool_calls.empty())
    message["content"] = nullptr;
  else
    message["content"] = r.text;
  if (r.reasoning) message["reasoning_content"] = *r.reasoning;
  if (!r.tool_calls.empty()) {
    json::Array calls;
    for (const auto& tc : r.tool_calls) {
      json::Object function;
      function["name"] = tc.name;
      // Stays a string holding JSON text, not a nested object, so that malformed arguments from a
      // script also reach the client unchanged.
      function["arguments"] = tc.arguments;
      json::Object call;
      call["id"] = tc.id;
      call["type"] = "function";
      call["function"] = std::move(function);
      calls.push_back(std::move(call));
    }
    message["tool_calls"] = std::move(calls);
  }
  json::Object choice;
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["logprobs"] = nullptr;
  choice["finish_reason"] = r.finish_reason;
  json::Object body;
  body["id"] = r.id;
  body["object"] = "chat.completion";
  body["created"] = r.created;
  body["model"] = r.model;
  body["choices"] = one(std::move(choice));
  body["usage"] = r.usage;
  return body;
}

// The blank line ends the event; without it a client would join this data with the next.
std::string sse_event(const json::Value& data) { return "data: " + json::dump(data) + "\n\n"; }

// The id, time and model are the same in each chunk of a reply, which lets a client tie the chunks
// together.
json::Object chunk_base(const Reply& r) {
  json::Object chunk;
  chunk["id"] = r.id;
  chunk["object"] = "chat.completion.chunk";
  chunk["created"] = r.created;
  chunk["model"] = r.model;
  return chunk;
}

// Without a finish reason the member is sent as an explicit null, which tells the client that the
// choice goes on.
std::string delta_event(const Reply& r, json::Object delta, const char* finish_reason = nullptr) {
  json::Object choice;
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  choice["logprobs"] = nullptr;
  if (finish_reason)
    choice["finish_reason"] = finish_reason;
  else
    choice["finish_reason"] = nullptr;
  json::Object chunk = chunk_base(r);
  chunk["choices"] = one(std::move(choice));
  return sse_event(chunk);
}

// The events of a streamed reply. `cut_at` receives the index after which a truncated stream
// stops (after the content, before the tool calls and the end).
std::vector<std::string> stream_events(const Reply& r, bool include_usage, size_t* cut_at) {
  std::vector<std::string> events;
  {
    // The role is announced once, with empty content, before any text; later deltas leave it out.
    json::Object delta;
    delta["role"] = "assistant";
    delta["content"] = "";
    events.push_back(delta_event(r, std::move(delta)));
  }
  // Reasoning goes out before the content, as a model that thinks first would send it.
  if (r.reasoning) {
    for (auto& piece : pieces(*r.reasoning, 3)) {
      json::Object delta;
      delta["reasoning_content"] = piece;
      events.push_back(delta_event(r, std::move(delta)));
    }
  }
  for (auto& piece : pieces(r.text, 3)) {
    json::Object delta;
    delta["content"] = piece;
    events.push_back(delta_event(r, std::move(delta)));
  }
  *cut_at = events.size();
  // The cut index was taken just above, so a truncated stream loses all of this. With text
  // "abcdef" and no reasoning, the role event and the pieces "ab", "cd", "ef" make it 4.
  for (size_t i = 0; i < r.tool_calls.size(); ++i) {
    const ToolCall& tc = r.tool_calls[i];
    {
      // The first fragment of a call carries its id and name with empty arguments. The later ones
      // carry only the index, by which the client must find the call to append to.
      json::Object function;
      function["name"] = tc.name;
      function["arguments"] = "";
      json::Object call;
      call["index"] = static_cast<int64_t>(i);
      call["id"] = tc.id;
      call["type"] = "function";
      call["function"] = std::move(function);
      json::Object delta;
      delta["tool_calls"] = one(std::move(call));
      events.push_back(delta_event(r, std::move(delta)));
    }
    // The 12 characters of {"path":"a"} leave as three fragments of 4, none of them valid JSON
    // alone, so a client has to collect them before parsing.
    for (auto& fragment : pieces(tc.arguments, 3)) {
      json::Object function;
      function["arguments"] = fragment;
      json::Object call;
      call["index"] = static_cast<int64_t>(i);
      call["function"] = std::move(function);
      json::Object delta;
      delta["tool_calls"] = one(std::move(call));
      events.push_back(delta_event(r, std::move(delta)));
    }
  }
  // The finish reason comes alone with an empty delta, after the last content and tool call
  // fragment.
  events.push_back(delta_event(r, json::Object(), r.finish_reason.c_str()));
  // This chunk has an empty "choices" array, so a client must not read the first choice of each
  // chunk unchecked.
  if (include_usage) {
    json::Object chunk = chunk_base(r);
    chunk["choices"] = json::Array();
    chunk["usage"] = r.usage;
    events.push_back(sse_event(chunk));
  }
  // The end marker is plain text rather than JSON, so it does not go through sse_event().
  events.push_back("data: [DONE]\n\n");
  return events;
}

// Takes the events by value, so the coroutine owns them across its suspensions.
Awaitable<void> write_events(std::vector<std::string> events, std::chrono::milliseconds delay,
                             std::optional<size_t> cut_at,
                             std::shared_ptr<net::BodyWriter> writer) {
  for (size_t i = 0; i < events.size(); ++i) {
    // Events 0 to cut_at - 1 have been written by now. At least the finish event and the end
    // marker follow the cut index, so this is reached whenever a cut is set. It throws because a
    // normal return is how a complete stream ends.
    if (cut_at && i == *cut_at) throw std::runtime_error("fake: stream cut on purpose");
    // Pauses between events only; the first one goes out at once.
    if (i > 0 && delay.count() > 0) co_await async::sleep(delay);
    co_await writer->write(events[i]);
  }
}

// An answer whose body never ends: chunks of 64 KiB until the client goes away or the server
// stops.
Awaitable<void> write_endless(std::shared_ptr<State> state,
                              std::shared_ptr<net::BodyWriter> writer) {
  // Opens a completion whose content string is never closed, then pads it to exactly 65536 bytes.
  // The loop sends this same chunk again each time and looks at `stopping` between writes.
  std::string chunk = "{\"choices\": [{\"message\": {\"content\": \"";
  chunk.resize(64 * 1024, 'x');
  while (!state->stopping) co_await writer->write(chunk);
}

// The first half of `body`, then the connection is cut.
Awaitable<void> write_then_reset(std::string body, std::shared_ptr<net::BodyWriter> writer) {
  // Halves by bytes, rounding down: 150 of 301. The client is left with JSON that stops in the
  // middle.
  std::string half = body.substr(0, body.size() / 2);
  co_await writer->write(half);
  throw std::runtime_error("fake: connection reset on purpose");
}

// The background call that names a new session: its system prompt opens with the classifier's
// first line.
bool is_title_request(const json::Value& request) {
  const json::Value* messages = json::find(request, "messages");
  // The emptiness check must come before front(), which is undefined on an empty array.
  if (!messages || !messages->is_array() || messages->as_array().empty()) return false;
  const json::Value& first = messages->as_array().front();
  return json::get_string(first, "role") == "system" &&
         json::get_string(first, "content").starts_with("你是会话主题分类器");
}

// The checks run in a fixed order, so a step with several switches follows the first that ends the
// request: hang, endless, status or body, reset, then plain or streamed.
Awaitable<HttpResponse> chat_completions(std::shared_ptr<State> state, HttpRequest req) {
  // Parsing comes before recording because the content decides which list the request belongs to.
  // A body that does not parse is still recorded, among the ordinary requests.
  std::optional<json::Value> request = json::try_parse(req.body);
  bool title_request = request && request->is_object() && is_title_request(*request);
  // An empty function, passed for title requests so that a test's callback sees only the calls it
  // scripted for.
  std::function<void(const RecordedRequest&)> no_callback;
  fake::record(title_request ? state->title_requests : state->requests,
               title_request ? no_callback : state->callback, req);
  if (!request || !request->is_object())
    co_return HttpResponse::json(
        openai_error("fake: the request body is not a JSON object", "invalid_request_error"), 400);
  // Reached only with a JSON object, so a malformed request uses up no step.
  json::Value step;
  if (title_request) {
    // Goes through the same path as a scripted step, so a title is streamed too when the request
    // asks for that.
    step = json::Object{{"text", "测试会话"}};
  } else {
    if (state->script.empty())
      co_return HttpResponse::json(json::parse(R"({"error":{"message":"fake: script exhausted"}})"),
                                   500);
    // The step is taken before any wait below, so overlapping requests get their steps in order of
    // arrival, even if an earlier one is delayed or held.
    step = std::move(state->script.front());
    state->script.pop_front();
  }
  // A bare string is shorthand for a step with only "text"; it is widened here so the code below
  // can look up members.
  if (step.is_string()) {
    json::Object text_step;
    text_step["text"] = step.as_string();
    step = std::move(text_step);
  }

  int64_t delay_ms = fake::int_member(step, "delay_ms", 0);
  if (delay_ms > 0) co_await async::sleep(std::chrono::milliseconds(delay_ms));
  // After the release the step carries on, so a held step can still end as an error, a stream or a
  // completion.
  if (bool_member(step, "hold")) {
    bool released = co_await state->released.wait();
    (void)released;
  }
  // Waits on the same one-shot as "hold", so release_held() ends this wait as well; the answer is
  // then a 503 and not a completion.
  if (bool_member(step, "hang")) {
    bool released = co_await state->released.wait();
    (void)released;
    co_return HttpResponse::text("fake: stopped", 503);
  }
  if (bool_member(step, "endless")) {
    HttpResponse res;
    res.headers.set("Content-Type", "application/json");
    // Captures the state so that the body writer can see `stopping` after this handler has
    // returned.
    res.stream = [state](std::shared_ptr<net::BodyWriter> writer) {
      return write_endless(state, std::move(writer));
    };
    co_return res;
  }

  // Either member alone is enough. These answers skip make_reply(), so they do not advance the
  // completion ids.
  if (json::find(step, "status") || json::find(step, "body"))
    co_return fake::hand_made(
        step, openai_error("fake: error " + std::to_string(fake::int_member(step, "status", 200)),
                           "fake_error"));

  Reply reply = make_reply(*state, step, *request, req.body.size());
  // Tested before "stream", so a streaming request also gets half of a plain JSON body here.
  if (bool_member(step, "reset")) {
    HttpResponse res;
    res.headers.set("Content-Type", "application/json");
    res.stream = [body =
                      json::dump(completion_json(reply))](std::shared_ptr<net::BodyWriter> writer) {
      return write_then_reset(body, std::move(writer));
    };
    co_return res;
  }
  if (!bool_member(*request, "stream")) {
    HttpResponse res = HttpResponse::json(completion_json(reply));
    fake::apply_headers(step, res);
    co_return res;
  }

  bool include_usage = false;
  // The usage chunk is sent only when the client asked for it in its stream options.
  if (const json::Value* options = json::find(*request, "stream_options"))
    include_usage = bool_member(*options, "include_usage");
  size_t cut_at = 0;
  std::vector<std::string> events = stream_events(reply, include_usage, &cut_at);
  std::optional<size_t> cut;
  // Only the streamed form reads this; a plain completion ignores "truncate".
  if (bool_member(step, "truncate")) cut = cut_at;
  auto delay = std::chrono::milliseconds(fake::int_member(step, "chunk_delay_ms", 0));

  HttpResponse res;
  res.headers.set("Content-Type", "text/event-stream");
  res.headers.set("Cache-Control", "no-cache");
  fake::apply_headers(step, res);
  res.stream = [events = std::move(events), delay, cut](std::shared_ptr<net::BodyWriter> writer) {
    return write_events(events, delay, cut, std::move(writer));
  };
  co_return res;
}

// A deterministic embedding: a hashed bag of words (ASCII words lower-cased, each CJK character
// on its own) in `dimensions` buckets, scaled to unit length. Texts that share words are close.
json::Array hashed_embedding(std::string_view text, size_t dimensions) {
  // `dimensions` must be at least 1, since the bucket is a remainder by it; embeddings() raises 0
  // to 1 before calling.
  std::vector<double> v(dimensions, 0.0);
  auto add = [&](std::string_view token) {
    // Mixes in one byte at a time, wrapping at 64 bits. It depends on the bytes alone, so tests
    // can rely on equal vectors from one run to the next, which std::hash does not promise.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : token) h = (h ^ c) * 1099511628211ull;
    v[h % dimensions] += 1.0;
  };
  std::string word;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c = util::utf8_next(text, pos);
    bool ascii_word = (c < 128 && std::isalnum(static_cast<int>(c)));
    if (ascii_word) {
      word.push_back(static_cast<char>(std::tolower(static_cast<int>(c))));
      continue;
    }
    if (word.size() >= 2) add(word);
    word.clear();
    // "Read 文件" gives the tokens "read", "文" and "件". Characters outside this range that are not
    // ASCII letters or digits only separate words.
    if (c >= 0x4e00 && c <= 0x9fff) add(text.substr(start, pos - start));
  }
  // A word at the very end has no separator behind it, so it is added here.
  if (word.size() >= 2) add(word);
  double norm = 0;
  for (double x : v) norm += x * x;
  json::Array out;
  // Counts of 2 and 1 in two buckets have the squared norm 5 and become about 0.894 and 0.447.
  // Text without tokens gives all zeros instead of a division by zero.
  for (double x : v) out.emplace_back(norm > 0 ? x / std::sqrt(norm) : 0.0);
  return out;
}

// POST /v1/embeddings: one hashed vector per input ("dimensions" buckets, default 64). An input
// holding "[[embedding-error]]" makes the whole request fail with 500.
Awaitable<HttpResponse> embeddings(std::shared_ptr<State> state, HttpRequest req) {
  // Recorded before the body is looked at, so refused requests show up too.
  fake::record(state->embedding_requests, state->callback, req);
  std::optional<json::Value> request = json::try_parse(req.body);
  const json::Value* input = request ? json::find(*request, "input") : nullptr;
  if (!input)
    co_return HttpResponse::json(openai_error("fake: no input", "invalid_request_error"), 400);
  // A single string is treated as a list of one; input of another type leaves the list empty and
  // yields an empty "data".
  json::Array texts;
  if (input->is_string())
    texts.push_back(*input);
  else if (input->is_array())
    texts = input->as_array();
  size_t dimensions = static_cast<size_t>(fake::int_member(*request, "dimensions", 64));
  json::Array data;
  for (size_t i = 0; i < texts.size(); ++i) {
    // An input that is not a string counts as empty text, which keeps the indexes of the others in
    // line with the request.
    std::string text = texts[i].is_string() ? std::string(texts[i].get_string()) : "";
    if (text.find("[[embedding-error]]") != std::string::npos)
      co_return HttpResponse::json(openai_error("fake: embedding failed", "server_error"), 500);
    json::Object item;
    item["object"] = "embedding";
    item["index"] = static_cast<int64_t>(i);
    item["embedding"] = hashed_embedding(text, std::max<size_t>(1, dimensions));
    data.push_back(std::move(item));
  }
  json::Object body;
  body["object"] = "list";
  body["data"] = std::move(data);
  body["model"] = json::get_string(*request, "model", state->model);
  co_return HttpResponse::json(body);
}

// Shares its list and callback with the chat requests, so a client that lists models first shifts
// the positions seen by requests().
Awaitable<HttpResponse> list_models(std::shared_ptr<State> state, HttpRequest req) {
  fake::record(state->requests, state->callback, req);
  json::Object model;
  model["id"] = state->model;
  model["object"] = "model";
  model["created"] = 0;
  model["owned_by"] = "corvane-fake";
  json::Object body;
  body["object"] = "list";
  body["data"] = one(std::move(model));
  co_return HttpResponse::json(body);
}

// Reports only the main list; title and embedding requests are left out.
Awaitable<HttpResponse> recorded(std::shared_ptr<State> state, HttpRequest) {
  json::Array out;
  for (const auto& r : state->requests) out.push_back(to_json(r));
  co_return HttpResponse::json(out);
}

Awaitable<HttpResponse> append_script(std::shared_ptr<State> state, HttpRequest req) {
  json::Value body = req.json();
  // An array is spread into its elements, in order, behind the steps still waiting.
  if (body.is_array()) {
    for (auto& step : body.as_array()) state->script.push_back(step);
  } else {
    state->script.push_back(std::move(body));
  }
  json::Object out;
  out["remaining"] = static_cast<int64_t>(state->script.size());
  co_return HttpResponse::json(out);
}

// Recorded like a chat request, so a test can see which wrong path a client called.
Awaitable<HttpResponse> not_found(std::shared_ptr<State> state, HttpRequest req) {
  fake::record(state->requests, state->callback, req);
  co_return HttpResponse::json(
      openai_error("fake: no route for " + req.method + " " + req.path, "invalid_request_error"),
      404);
}

}  // namespace

FakeOpenAIServer::FakeOpenAIServer(async::Executor ex, uint16_t port)
    : state_(std::make_shared<detail::FakeOpenAIState>()) {
  net::Router router;
  // The routes capture this copy instead of `this`, so they never reach back into the server
  // object.
  auto state = state_;
  auto chat = [state](HttpRequest req) { return chat_completions(state, std::move(req)); };
  auto models = [state](HttpRequest req) { return list_models(state, std::move(req)); };
  // Each API route exists with and without /v1, for clients that differ in whether their base
  // address includes it.
  router.post("/v1/chat/completions", chat);
  router.post("/chat/completions", chat);
  auto embed = [state](HttpRequest req) { return embeddings(state, std::move(req)); };
  router.post("/v1/embeddings", embed);
  router.post("/embeddings", embed);
  router.get("/v1/models", models);
  router.get("/models", models);
  router.get("/__fake/requests",
             [state](HttpRequest req) { return recorded(state, std::move(req)); });
  router.post("/__fake/script",
              [state](HttpRequest req) { return append_script(state, std::move(req)); });
  router.fallback([state](HttpRequest req) { return not_found(state, std::move(req)); });
  net::ServerOptions options;
  options.port = port;
  options.stop_grace = std::chrono::seconds(1);
  server_ = std::make_unique<net::HttpServer>(std::move(ex), std::move(router), options);
}

FakeOpenAIServer::~FakeOpenAIServer() = default;

void FakeOpenAIServer::start() { server_->start(); }

uint16_t FakeOpenAIServer::port() const { return server_->port(); }

std::string FakeOpenAIServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/v1";
}

void FakeOpenAIServer::push(json::Value step) { state_->script.push_back(std::move(step)); }

// Drops the steps not yet taken; a request that already took its step is unaffected.
void FakeOpenAIServer::set_script(json::Array steps) {
  state_->script.clear();
  for (auto& step : steps) state_->script.push_back(std::move(step));
}

size_t FakeOpenAIServer::remaining() const { return state_->script.size(); }

void FakeOpenAIServer::set_model(std::string model) { state_->model = std::move(model); }

std::vector<RecordedRequest> FakeOpenAIServer::requests() const { return state_->requests; }

std::vector<RecordedRequest> FakeOpenAIServer::title_requests() const {
  return state_->title_requests;
}

std::vector<RecordedRequest> FakeOpenAIServer::embedding_requests() const {
  return state_->embedding_requests;
}

// Empties only the main list; title and embedding records stay.
void FakeOpenAIServer::clear_requests() { state_->requests.clear(); }

void FakeOpenAIServer::on_request(std::function<void(const RecordedRequest&)> callback) {
  state_->callback = std::move(callback);
}

void FakeOpenAIServer::release_held() { state_->released.set_value(true); }

// Sets the flag and releases the waiters before stopping the server, so that endless bodies and
// held or hanging requests can finish instead of outlasting the stop.
Awaitable<void> FakeOpenAIServer::stop() {
  state_->stopping = true;
  release_held();
  co_await server_->stop();
}

}  // namespace corvane::testing
