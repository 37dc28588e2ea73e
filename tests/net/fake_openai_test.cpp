// The scriptable chat-completions fake, driven with raw HTTP as a provider would talk to it.
#include "support/fake_openai.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/util/fs.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"

// Scripted replies are queued on a fake chat server, fetched over loopback HTTP and compared with
// what the script asked for. One fixture runs the server inside the test on the same io_context as
// the client, so both advance while run_test drives that context. The other starts the server as a
// child process with this environment, learns its port from the first line of its output and later
// checks its exit status. Scripted steps are used up in order by chat requests, so the order of
// pushes must match the order of requests.
extern char** environ;

namespace corvane::testing {
namespace {

namespace asio = boost::asio;
using async::Awaitable;
using namespace std::chrono_literals;

// Parameters are taken by value because the coroutine frame must own them across suspensions. Each
// call opens a new connection, so requests in a test do not share connection state.
Awaitable<RawResponse> post_json(uint16_t port, std::string target, json::Value body,
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  RawClient client = co_await RawClient::connect(port);
  headers.emplace_back("Content-Type", "application/json");
  RawResponse res = co_await client.request("POST", target, json::dump(body), headers);
  co_return res;
}

Awaitable<RawResponse> get(uint16_t port, std::string target) {
  RawClient client = co_await RawClient::connect(port);
  RawResponse res = co_await client.request("GET", target);
  co_return res;
}

json::Value chat_request(bool stream = false) {
  // The object is left open in the first literal and closed by the second. Without streaming, the
  // "stream" key is absent rather than false.
  return json::parse(std::string(R"({"model":"m-1","messages":[{"role":"user","content":"hi"}])") +
                     (stream ? R"(,"stream":true})" : "}"));
}

// The JSON payloads of an SSE body, "[DONE]" kept as a string.
std::vector<json::Value> sse_payloads(const std::string& body, bool* ended_with_done) {
  std::vector<json::Value> out;
  *ended_with_done = false;
  size_t pos = 0;
  while (pos < body.size()) {
    // A blank line ends an event. For "data: {}\n\ndata: [DONE]\n\n" the first end is 8 and the
    // next start 10; the second end is 22 and the next start 24, the body's size, so the loop
    // stops.
    size_t end = body.find("\n\n", pos);
    // A last event without its blank line is still examined: it runs to the end of the body, and
    // the next start then lies past the end.
    if (end == std::string::npos) end = body.size();
    std::string event = body.substr(pos, end - pos);
    pos = end + 2;
    EXPECT_EQ(event.rfind("data: ", 0), 0u) << event;
    std::string data = event.substr(6);
    // Tested before the flag can be set for this event, so the first marker passes while a second
    // marker or a later payload fails.
    EXPECT_FALSE(*ended_with_done) << "an event after [DONE]";
    // The marker is not JSON and must not reach the parser; it raises the flag and adds nothing to
    // the returned payloads.
    if (data == "[DONE]")
      *ended_with_done = true;
    else
      out.push_back(json::parse(data));
  }
  return out;
}

class FakeOpenAITest : public ::testing::Test {
 protected:
  void SetUp() override { fake_.start(); }
  // stop() is a coroutine, so the context has to be driven once more to carry it out, while both
  // members still exist.
  void TearDown() override { run_test(ctx_, fake_.stop()); }
  void run(Awaitable<void> body) { run_test(ctx_, std::move(body)); }

  // Declared before the server because the server is built from its executor; members are
  // destroyed in reverse order, so the context also goes last.
  asio::io_context ctx_;
  FakeOpenAIServer fake_{ctx_.get_executor()};
};

TEST_F(FakeOpenAITest, TextReply) {
  fake_.push(json::parse(R"({"text": "Hello there", "usage": {"prompt_tokens": 12,
      "completion_tokens": 3, "total_tokens": 15, "prompt_tokens_details": {"cached_tokens": 8}}})"));
  EXPECT_EQ(fake_.base_url(), "http://127.0.0.1:" + std::to_string(fake_.port()) + "/v1");
  // The port is passed as an argument, not captured: arguments are copied into the coroutine
  // frame, whereas captures would stay in the lambda object and tie the body to its lifetime.
  run([](uint16_t port) -> Awaitable<void> {
    RawResponse res = co_await post_json(port, "/v1/chat/completions", chat_request());
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("Content-Type"), std::optional<std::string>("application/json"));
    json::Value body = json::parse(res.body);
    EXPECT_EQ(json::get_string(body, "object"), "chat.completion");
    EXPECT_EQ(json::get_string(body, "model"), "m-1");
    // The id and creation time are not set by the script, so only presence and type are checked.
    EXPECT_FALSE(json::get_string(body, "id").empty());
    EXPECT_TRUE(body.at("created").is_int64());
    const json::Value& choice = body.at("choices").at(0);
    // Comparing the whole message also shows that no tool calls or reasoning are added to a plain
    // text reply.
    EXPECT_EQ(choice.at("message"), json::parse(R"({"role":"assistant","content":"Hello there"})"));
    EXPECT_EQ(json::get_string(choice, "finish_reason"), "stop");
    EXPECT_EQ(body.at("usage"),
              json::parse(R"({"prompt_tokens":12,"completion_tokens":3,"total_tokens":15,
                              "prompt_tokens_details":{"cached_tokens":8}})"));
  }(fake_.port()));
  EXPECT_EQ(fake_.remaining(), 0u);
}

TEST_F(FakeOpenAITest, ToolCallReplyShape) {
  // The two calls cover both ways to script arguments: an object, which the server must encode as
  // text, and a string that is already encoded. The second call also leaves out its id.
  fake_.push(json::parse(R"({"reasoning_content": "need the file", "tool_calls": [
      {"id": "call_1", "name": "read_file", "arguments": {"path": "/tmp/a b.txt", "lines": [1, 2]}},
      {"name": "list_dir", "arguments": "{\"path\": \".\"}"}]})"));
  run([](uint16_t port) -> Awaitable<void> {
    RawResponse res = co_await post_json(port, "/v1/chat/completions", chat_request());
    // The CO_ form is needed because the usual ASSERT macros leave by a plain return, which a
    // coroutine does not allow.
    CO_ASSERT_EQ(res.status, 200);
    json::Value body = json::parse(res.body);
    const json::Value& choice = body.at("choices").at(0);
    EXPECT_EQ(json::get_string(choice, "finish_reason"), "tool_calls");
    const json::Value& message = choice.at("message");
    EXPECT_TRUE(message.at("content").is_null());
    EXPECT_EQ(json::get_string(message, "reasoning_content"), "need the file");
    const json::Array& calls = message.at("tool_calls").as_array();
    CO_ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(json::get_string(calls[0], "id"), "call_1");
    EXPECT_EQ(json::get_string(calls[0], "type"), "function");
    EXPECT_EQ(json::get_string(calls[0].at("function"), "name"), "read_file");
    // Arguments travel as JSON text, as the real API sends them.
    const json::Value& args = calls[0].at("function").at("arguments");
    CO_ASSERT_TRUE(args.is_string());
    // Parsed before comparing, so spacing in the encoded text does not matter.
    EXPECT_EQ(json::parse(args.as_string()),
              json::parse(R"({"path": "/tmp/a b.txt", "lines": [1, 2]})"));
    // With no id in the script, the expected one carries the call's position, here the second.
    EXPECT_EQ(json::get_string(calls[1], "id"), "call_2");
    // Compared as text: a string from the script must pass through unchanged, down to the space
    // after the colon.
    EXPECT_EQ(json::get_string(calls[1].at("function"), "arguments"), "{\"path\": \".\"}");
    // This step scripts no usage, so the numbers are left open and only their sum is checked.
    const json::Value& usage = body.at("usage");
    EXPECT_EQ(usage.at("total_tokens").as_int64(),
              usage.at("prompt_tokens").as_int64() + usage.at("completion_tokens").as_int64());
  }(fake_.port()));
}

TEST_F(FakeOpenAITest, ErrorStepsSetStatusHeadersAndBody) {
  struct Case {
    const char* step;
    int status;
    const char* content_type;
    const char* body;  // "" to skip the exact check
  };
  // Static storage lets the lambda below read the table without capturing it. A string body is
  // sent as it is, and its content type depends on whether it parses as JSON: the 400 case is
  // labelled JSON and keeps its space after the colon, while the HTML one is plain text. A step
  // without a status gives 200.
  static const Case kCases[] = {
      {R"({"status": 429, "body": {"error": {"message": "slow down"}},
           "headers": {"Retry-After": "2"}})",
       429, "application/json", R"({"error":{"message":"slow down"}})"},
      {R"({"status": 502, "body": "<html>bad gateway</html>"})", 502, "text/plain; charset=utf-8",
       "<html>bad gateway</html>"},
      {R"({"status": 400, "body": "{\"error\": {\"message\": \"context too long\"}}"})", 400,
       "application/json", R"({"error": {"message": "context too long"}})"},
      {R"({"status": 503})", 503, "application/json", ""},
      {R"({"body": "not json at all"})", 200, "text/plain; charset=utf-8", "not json at all"},
  };
  // The loop in the coroutine walks the same table, so reply and expectation stay paired only
  // while both follow table order.
  for (const Case& c : kCases) fake_.push(json::parse(c.step));
  fake_.push(json::parse(R"({"text": "recovered"})"));
  run([](uint16_t port) -> Awaitable<void> {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.step);
      RawResponse res = co_await post_json(port, "/v1/chat/completions", chat_request());
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.headers.get("Content-Type"), std::optional<std::string>(c.content_type));
      if (*c.body) {
        EXPECT_EQ(res.body, c.body);
      } else {
        // A step with a status but no body still has to yield a JSON error object, whose wording
        // is left open.
        EXPECT_NE(json::find(json::parse(res.body), "error"), nullptr);
      }
      if (c.status == 429) {
        EXPECT_EQ(res.headers.get("Retry-After"), std::optional<std::string>("2"));
      }
    }
    // An error step is spent after one request, so the next request gets the step behind it.
    RawResponse next = co_await post_json(port, "/v1/chat/completions", chat_request());
    EXPECT_EQ(next.status, 200);
    EXPECT_NE(next.body.find("recovered"), std::string::npos);
  }(fake_.port()));
}

TEST_F(FakeOpenAITest, StreamingAnswersWithChunkEventsEndingInDone) {
  const char* step = R"({"text": "Streaming caf\u00e9 text for you", "reasoning_content": "hmm",
      "tool_calls": [{"id": "call_9", "name": "search", "arguments": {"q": "x y"}}],
      "usage": {"prompt_tokens": 5, "completion_tokens": 7, "total_tokens": 12}})";
  fake_.push(json::parse(step));
  // Pushed twice because the loop below sends two requests, one asking for usage and one not.
  fake_.push(json::parse(step));
  run([](uint16_t port) -> Awaitable<void> {
    for (bool include_usage : {true, false}) {
      SCOPED_TRACE(include_usage ? "with usage" : "without usage");
      json::Value request = chat_request(true);
      if (include_usage)
        request.as_object()["stream_options"] = json::parse(R"({"include_usage": true})");
      RawResponse res = co_await post_json(port, "/v1/chat/completions", request);
      EXPECT_EQ(res.status, 200);
      EXPECT_TRUE(res.chunked);
      EXPECT_EQ(res.headers.get("Content-Type"), std::optional<std::string>("text/event-stream"));
      bool done = false;
      std::vector<json::Value> events = sse_payloads(res.body, &done);
      EXPECT_TRUE(done);
      CO_ASSERT_TRUE(events.size() >= 4);

      // Collects what the deltas add up to, as a streaming client would, so the checks do not
      // depend on where the server splits the text.
      std::string content, reasoning, arguments, finish, tool_id, tool_name;
      int content_pieces = 0;
      std::optional<json::Value> usage;
      for (const json::Value& e : events) {
        EXPECT_EQ(json::get_string(e, "object"), "chat.completion.chunk");
        EXPECT_EQ(json::get_string(e, "model"), "m-1");
        const json::Array& choices = e.at("choices").as_array();
        // The usage chunk is recognised by its empty choices array. It has no delta, so it must be
        // skipped before choices[0] is read.
        if (choices.empty()) {
          usage = e.at("usage");
          continue;
        }
        // Once usage has been seen, a later chunk that has choices fails here.
        EXPECT_FALSE(usage) << "the usage chunk must come last";
        const json::Value& delta = choices[0].at("delta");
        // Empty content is not counted, so the later check for more than one piece shows that the
        // text itself was split.
        if (const json::Value* c = json::find(delta, "content"); c && !c->as_string().empty()) {
          content += c->as_string();
          ++content_pieces;
        }
        if (const json::Value* r = json::find(delta, "reasoning_content"))
          reasoning += r->as_string();
        if (const json::Value* calls = json::find(delta, "tool_calls")) {
          const json::Value& call = calls->at(0);
          EXPECT_EQ(call.at("index").as_int64(), 0);
          // The name is read only from a fragment that carries an id; fragments without one may
          // hold just more argument text.
          if (json::find(call, "id")) {
            tool_id = json::get_string(call, "id");
            tool_name = json::get_string(call.at("function"), "name");
          }
          // Fragments are joined first and parsed after the loop, since a single one need not be
          // valid JSON.
          arguments += json::get_string(call.at("function"), "arguments");
        }
        // A null finish_reason marks a chunk that is not the final one and must not be read as a
        // string.
        if (const json::Value* f = json::find(choices[0], "finish_reason"); f && !f->is_null())
          finish = f->as_string();
      }
      EXPECT_EQ(content, "Streaming caf\xC3\xA9 text for you");
      EXPECT_GT(content_pieces, 1);
      EXPECT_EQ(reasoning, "hmm");
      EXPECT_EQ(tool_id, "call_9");
      EXPECT_EQ(tool_name, "search");
      EXPECT_EQ(json::parse(arguments), json::parse(R"({"q": "x y"})"));
      EXPECT_EQ(finish, "tool_calls");
      // The script sets usage in both rounds, so its presence must depend on the request alone.
      EXPECT_EQ(usage.has_value(), include_usage);
      if (usage) {
        EXPECT_EQ(*usage,
                  json::parse(R"({"prompt_tokens":5,"completion_tokens":7,"total_tokens":12})"));
      }
    }
  }(fake_.port()));
}

TEST_F(FakeOpenAITest, TruncatedStreamEndsWithoutTheLastChunk) {
  fake_.push(json::parse(R"({"text": "cut short", "truncate": true})"));
  run([](uint16_t port) -> Awaitable<void> {
    // Uses the client piece by piece instead of request(), so that text received before the cut is
    // kept for the checks.
    RawClient client = co_await RawClient::connect(port);
    // The length is taken from the same serialisation that is sent as the body, so the two agree.
    co_await client.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                         std::to_string(json::dump(chat_request(true)).size()) + "\r\n\r\n" +
                         json::dump(chat_request(true)));
    RawResponse head = co_await client.read_head();
    EXPECT_EQ(head.status, 200);
    std::string seen;
    bool cut = false;
    try {
      for (;;) {
        auto chunk = co_await client.read_chunk();
        // An empty result means the body ended properly and leaves cut false; a broken connection
        // shows up as an exception instead.
        if (!chunk) break;
        seen += *chunk;
      }
    } catch (const std::exception&) {
      cut = true;
    }
    EXPECT_TRUE(cut) << "the body ended properly: " << seen;
    // Part of the text must arrive first: a connection closed right after the headers would not
    // test a cut stream.
    EXPECT_NE(seen.find("cut"), std::string::npos);
    EXPECT_EQ(seen.find("[DONE]"), std::string::npos);
  }(fake_.port()));
}

TEST_F(FakeOpenAITest, RecordsRequestsInProcessAndOverHttp) {
  fake_.push(json::parse(R"({"text": "ok"})"));
  run([](uint16_t port) -> Awaitable<void> {
    std::vector<std::pair<std::string, std::string>> auth = {
        {"Authorization", "Bearer sk-test-123"}};
    RawResponse chat = co_await post_json(port, "/v1/chat/completions", chat_request(), auth);
    EXPECT_EQ(chat.status, 200);
    RawResponse models = co_await get(port, "/v1/models");
    EXPECT_EQ(models.status, 200);
    json::Value list = json::parse(models.body);
    EXPECT_EQ(json::get_string(list, "object"), "list");
    EXPECT_EQ(json::get_string(list.at("data").at(0), "id"), "fake-model");
  }(fake_.port()));

  std::vector<RecordedRequest> recorded = fake_.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].path, "/v1/chat/completions");
  // Sent as "Authorization" and looked up in lower case, so the recorded headers must ignore case.
  EXPECT_EQ(recorded[0].headers.get("authorization"),
            std::optional<std::string>("Bearer sk-test-123"));
  EXPECT_EQ(recorded[0].body, chat_request());
  EXPECT_EQ(recorded[1].method, "GET");
  EXPECT_EQ(recorded[1].path, "/v1/models");
  // Bodies are recorded as parsed JSON, and a request without one is recorded as null.
  EXPECT_TRUE(recorded[1].body.is_null());

  // Built from the in-process records before the HTTP request below, so the two views must agree
  // and that request must not appear in its own answer.
  json::Array expected;
  for (const auto& r : recorded) expected.push_back(to_json(r));
  run([](uint16_t port, json::Array expected) -> Awaitable<void> {
    RawResponse res = co_await get(port, "/__fake/requests");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(json::parse(res.body), json::Value(expected));
  }(fake_.port(), expected));
  EXPECT_EQ(fake_.requests().size(), 2u) << "the control routes are not recorded";
}

TEST_F(FakeOpenAITest, ScriptControlExhaustionDelayAndAlias) {
  fake_.push(json::parse(R"({"text": "slow", "delay_ms": 150})"));
  run([](uint16_t port) -> Awaitable<void> {
    auto begin = async::Clock::now();
    // The path has no /v1 prefix and must reach the same handler.
    RawResponse slow = co_await post_json(port, "/chat/completions", chat_request());
    // The bound is 10 ms under the scripted 150 ms, to leave room for timer rounding.
    EXPECT_GE(async::Clock::now() - begin, 140ms);
    EXPECT_NE(slow.body.find("slow"), std::string::npos);

    // The only step has been used, so this request finds an empty script.
    RawResponse exhausted = co_await post_json(port, "/v1/chat/completions", chat_request());
    EXPECT_EQ(exhausted.status, 500);
    EXPECT_EQ(json::parse(exhausted.body),
              json::parse(R"({"error":{"message":"fake: script exhausted"}})"));

    // The array mixes an object with a bare string, which stands for a text reply. The script was
    // empty, so two steps remain afterwards.
    RawResponse added =
        co_await post_json(port, "/__fake/script", json::parse(R"([{"text": "a"}, "b"])"));
    EXPECT_EQ(json::parse(added.body), json::parse(R"({"remaining": 2})"));
    RawResponse a = co_await post_json(port, "/v1/chat/completions", chat_request());
    RawResponse b = co_await post_json(port, "/v1/chat/completions", chat_request());
    EXPECT_EQ(json::get_string(json::parse(a.body).at("choices").at(0).at("message"), "content"),
              "a");
    EXPECT_EQ(json::get_string(json::parse(b.body).at("choices").at(0).at("message"), "content"),
              "b");

    // The body is valid JSON but not an object. The script is empty again here, so a 400 instead
    // of the 500 above shows that the request is checked before a step is looked for.
    RawResponse bad = co_await post_json(port, "/v1/chat/completions", json::parse("[1]"));
    EXPECT_EQ(bad.status, 400);
  }(fake_.port()));
}

// ---------------------------------------------------------------------------------------------
// The corvane-fake-llm executable

class FakeLlmProcessTest : public ::testing::Test {
 protected:
  // A skip here prevents the test body from running, but TearDown still runs, which is why pid_
  // and out_fd_ start at -1.
  void SetUp() override {
    const char* dir = std::getenv("CORVANE_TEST_BINARY_DIR");
    if (!dir) GTEST_SKIP() << "CORVANE_TEST_BINARY_DIR is not set (run through ctest)";
    binary_ = std::filesystem::path(dir) / "tests" / "corvane-fake-llm";
    if (!std::filesystem::exists(binary_)) GTEST_SKIP() << binary_ << " is not built";
    tmp_ = temp_.root();
  }
  void TearDown() override {
    // The guard matters: kill with a pid of -1 would signal every process this user may signal.
    // Waiting after the kill reaps the child so that no zombie is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  // Starts the process and returns the first line it prints.
  std::string spawn(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe; it has no use for the read
    // end, which is closed next.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    std::string program = binary_.string();
    argv.push_back(program.data());
    // argv holds pointers into args and program, so both must stay alive and unmodified until
    // posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent also drops its copy of the write end. If it stayed open, a child that exits
    // without printing would never produce end-of-file, and the read loop would wait for its
    // time-out.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_fd_ = fds[0];
    EXPECT_EQ(rc, 0);
    std::string line;
    pollfd pfd{out_fd_, POLLIN, 0};
    // Reads one byte at a time so that nothing after the newline is taken from the pipe. The
    // 10-second limit applies to each wait, not to the whole line. On time-out or end-of-file the
    // text so far is returned, possibly empty or without a newline.
    while (line.find('\n') == std::string::npos) {
      if (::poll(&pfd, 1, 10000) <= 0) break;
      char c;
      if (::read(out_fd_, &c, 1) != 1) break;
      line.push_back(c);
    }
    return line;
  }

  // Waits for the process to exit; returns its status as waitpid reports it (-1 on time-out).
  int wait_exit(std::chrono::seconds limit) {
    // A process descriptor becomes readable when the process exits.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return -1;
    pollfd p{pidfd, POLLIN, 0};
    // poll takes milliseconds, so a limit of 10 seconds becomes 10000.
    int ready = ::poll(&p, 1, static_cast<int>(limit.count() * 1000));
    ::close(pidfd);
    // On a time-out pid_ stays set, so TearDown still kills and reaps the child.
    if (ready <= 0) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    // The child has been reaped and its pid may be reused, so it is forgotten before TearDown
    // could signal it.
    pid_ = -1;
    return status;
  }

  std::filesystem::path binary_;
  TempHome temp_{"fake-llm-test"};
  std::filesystem::path tmp_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
};

TEST_F(FakeLlmProcessTest, ServesTheScriptRecordsAndExitsOnSigterm) {
  auto script = tmp_ / "script.json";
  auto record = tmp_ / "requests.jsonl";
  util::write_file_atomic(script, R"([{"text": "from the process"}])");
  // Blocks until the port line arrives, by which time the server has read its script.
  std::string first_line = spawn({script.string(), "--record", record.string()});
  ASSERT_FALSE(first_line.empty());
  // The newline shows that the whole number arrived; a time-out could leave only its first digits.
  ASSERT_EQ(first_line.back(), '\n');
  uint16_t port = static_cast<uint16_t>(std::stoi(first_line));
  ASSERT_GT(port, 0);

  // This context drives the client alone, since the server runs in the other process.
  asio::io_context ctx;
  run_test(ctx, [](uint16_t port) -> Awaitable<void> {
    RawResponse res = co_await post_json(port, "/v1/chat/completions", chat_request());
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find("from the process"), std::string::npos);
  }(port));

  // The server is still running, so the record must already be in the file when the client has its
  // reply, not only after exit.
  std::string recorded = util::read_file(record);
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.back(), '\n');
  // The first newline is also the last character, which proves there is exactly one line.
  EXPECT_EQ(recorded.find('\n'), recorded.size() - 1) << "one line per request";
  json::Value line = json::parse(recorded);
  EXPECT_EQ(json::get_string(line, "path"), "/v1/chat/completions");
  EXPECT_EQ(line.at("body"), chat_request());

  ::kill(pid_, SIGTERM);
  int status = wait_exit(std::chrono::seconds(10));
  ASSERT_NE(status, -1) << "the process ignored SIGTERM";
  // A normal exit shows that the process handled the signal; dying from it would make this false.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FakeLlmProcessTest, RefusesABadScript) {
  auto script = tmp_ / "script.json";
  // Valid JSON of the wrong shape, so the refusal comes from the check for an array and not from
  // the parser.
  util::write_file_atomic(script, R"({"not": "an array"})");
  std::string first_line = spawn({script.string()});
  // Nothing is printed before the exit, so spawn returns an empty line at end-of-file.
  EXPECT_EQ(first_line, "");
  int status = wait_exit(std::chrono::seconds(10));
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status));
  // The exact code tells this refusal from a crash or another kind of failure.
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace corvane::testing
