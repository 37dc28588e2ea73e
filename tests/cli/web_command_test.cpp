// The built `corvane web` against corvane-fake-llm: live chat over the WebSocket, approvals,
// replacement of a session's socket, stop, REST chat and the Host/Origin admission.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <map>

#include "corvane/json/json.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"
#include "support/test_config.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = corvane::json;
namespace asio = boost::asio;
using corvane::async::Awaitable;
using corvane::testing::RawClient;
using corvane::testing::RawResponse;

using corvane::testing::build_dir;

// Drives the built web server from outside: start() launches a fake model with a scripted list of
// replies, writes a config that points at it and launches the server, then run() plays one
// coroutine as the browser over raw HTTP and WebSocket connections. A message travels from the
// client to the server, on to the fake model and back as JSON frames or a REST answer, and a turn
// with one tool call uses up two script entries. Tests then look at the frames, the workspace
// files or the model's recorded requests. start() has to come before run(), because it fills in
// port_.
class WebCommand : public ::testing::Test {
 public:
  void SetUp() override { home_ = temp_.home(); }

  // Starts the fake model with `script` and `corvane web` on a free port.
  void start(const std::string& script) {
    // The order matters: the fake model has to be up before the config can name its port, and the
    // config has to be on disk before the server that reads it starts.
    fake_ = std::make_unique<corvane::testing::FakeLlmProcess>(build_dir(), temp_.root(), script);
    corvane::testing::write_config(home_,
                                   corvane::testing::fake_model_config(fake_->port(), workspace()));
    web_ = std::make_unique<corvane::testing::WebProcess>(CORVANE_BINARY, home_);
    ASSERT_NE(web_->port(), 0) << web_->output();
    port_ = web_->port();
  }

  void run(Awaitable<void> body) {
    corvane::testing::run_test(io_, std::move(body), std::chrono::seconds(60));
  }

  fs::path workspace() const { return home_ / "ws"; }

  // Reads frames until one of `type`; returns every frame read, that one last.
  static Awaitable<std::vector<json::Object>> frames_until(RawClient& ws, std::string type) {
    std::vector<json::Object> frames;
    for (;;) {
      corvane::testing::WsFrame f = co_await ws.ws_read();
      // Opcode 1 is a text frame. Anything else, such as a close frame (8), throws rather than
      // being skipped, so a test fails at once instead of waiting for a frame that will not come.
      if (f.opcode != 1) throw std::runtime_error("non-text frame " + std::to_string(f.opcode));
      frames.push_back(json::parse(f.payload).as_object());
      if (frames.back().at("type").as_string() == type) co_return frames;
    }
  }

  static std::vector<std::string> types(const std::vector<json::Object>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(std::string(f.at("type").as_string()));
    return out;
  }

  Awaitable<RawClient> open_ws(std::string session) {
    RawClient ws = co_await RawClient::connect(port_);
    std::string target = "/ws/chat?session_id=" + session;
    co_await ws.ws_handshake(target);
    // Waiting for the greeting means that the session is connected before the caller sends
    // anything or opens a second socket.
    auto hello = co_await frames_until(ws, "connected");
    EXPECT_EQ(hello.back().at("session_id").as_string(), session);
    co_return ws;
  }

  // Members are destroyed in reverse order: the server goes before the fake model it talks to, and
  // both go before the temporary directory they were given.
  corvane::testing::TempHome temp_{"web-e2e"};
  fs::path home_;
  std::unique_ptr<corvane::testing::FakeLlmProcess> fake_;
  std::unique_ptr<corvane::testing::WebProcess> web_;
  uint16_t port_ = 0;
  asio::io_context io_;
};

TEST_F(WebCommand, ChatOverTheWebSocketStreamsProgressAndTheAnswerAndSavesTheTurn) {
  // Two entries for one user message: the first model request is answered with a tool call, and
  // the second, made after the tool has run, gets the text.
  start(R"([{"tool_calls": [{"id": "call_1", "name": "list_dir", "arguments": {"path": "."}}]},
            {"text": "Hello from the fake."}])");
  // The lambda captures nothing and takes the fixture as a parameter, because parameters are
  // copied into the coroutine frame while captures stay in the lambda object.
  auto body = [](WebCommand* t) -> Awaitable<void> {
    RawClient ws = co_await t->open_ws("web:0123456789ab");
    co_await ws.ws_send(R"({"type": "message", "content": "hello"})");
    auto frames = co_await frames_until(ws, "response_end");
    auto seen = types(frames);
    // Gives the position of the first frame of a type, or seen.size() if there is none. A missing
    // tool_start therefore fails the first comparison below and a missing tool_end the second,
    // since no position is greater than the size.
    auto at = [&](const std::string& type) {
      return std::find(seen.begin(), seen.end(), type) - seen.begin();
    };
    EXPECT_LT(at("tool_start"), at("tool_end")) << corvane::util::join(seen, ",");
    EXPECT_LT(at("tool_end"), at("response_start"));
    EXPECT_EQ(frames.back().at("content"), "Hello from the fake.");
    // However the answer is cut into deltas, joined in order they have to give the full text once,
    // with nothing lost or repeated.
    std::string streamed;
    for (const auto& f : frames)
      if (f.at("type") == "response_delta") streamed += f.at("content").as_string();
    EXPECT_EQ(streamed, "Hello from the fake.");
  };
  run(body(this));
  // The colon of the session id becomes an underscore in the file name. The server is still
  // running here, so the turn has to be on disk without waiting for shutdown.
  std::string saved = corvane::util::read_file(workspace() / "sessions" / "web_0123456789ab.jsonl");
  EXPECT_NE(saved.find("\"hello\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("Hello from the fake."), std::string::npos) << saved;
  EXPECT_EQ(web_->terminate(), 0) << web_->output();
  EXPECT_NE(web_->output().find("Shutting down..."), std::string::npos);
}

TEST_F(WebCommand, AShellCommandRunsOnlyAfterTheBrowserApprovesIt) {
  // The command leaves a file behind, so its presence or absence tells whether the shell has run.
  // The path is relative and the test looks for it in the workspace, which therefore has to be the
  // working directory.
  start(R"([{"tool_calls": [{"id": "call_x", "name": "exec",
                             "arguments": {"command": "echo approved-run > ran.txt"}}]},
            {"text": "done"}])");
  auto body = [](WebCommand* t) -> Awaitable<void> {
    RawClient ws = co_await t->open_ws("web:00000000000a");
    co_await ws.ws_send(R"({"type": "message", "content": "run it"})");
    auto frames = co_await frames_until(ws, "approval_required");
    const json::Object& ask = frames.back();
    EXPECT_EQ(ask.at("command"), "echo approved-run > ran.txt");
    EXPECT_EQ(ask.at("tool_name"), "exec");
    EXPECT_FALSE(fs::exists(t->workspace() / "ran.txt"));  // nothing runs before the answer
    json::Object answer;
    answer["type"] = "tool_approval";
    answer["approval_id"] = ask.at("approval_id");
    answer["approved"] = true;
    std::string answer_text = json::dump(answer);
    co_await ws.ws_send(answer_text);
    auto rest = co_await frames_until(ws, "response_end");
    EXPECT_EQ(rest.back().at("content"), "done");
    auto seen = types(rest);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "tool_end"), seen.end());
  };
  run(body(this));
  EXPECT_EQ(corvane::util::read_file(workspace() / "ran.txt"), "approved-run\n");
}

TEST_F(WebCommand, ASecondSocketOfTheSessionTakesItOver) {
  start(R"([{"text": "to the newer tab"}])");
  auto body = [](WebCommand* t) -> Awaitable<void> {
    RawClient first = co_await t->open_ws("web:00000000000b");
    RawClient second = co_await t->open_ws("web:00000000000b");
    // Read directly, because frames_until would throw on the close frame (opcode 8) that is
    // expected here.
    corvane::testing::WsFrame closing = co_await first.ws_read();
    EXPECT_EQ(closing.opcode, 8);
    co_await second.ws_send(R"({"type": "message", "content": "hi"})");
    auto frames = co_await frames_until(second, "response_end");
    EXPECT_EQ(frames.back().at("content"), "to the newer tab");
  };
  run(body(this));
}

TEST_F(WebCommand, StopEndsARunningTurn) {
  // The hanging second reply keeps the turn open after its tool call, so there is something to
  // stop.
  start(R"([{"tool_calls": [{"id": "call_1", "name": "list_dir", "arguments": {"path": "."}}]},
            {"hang": true}])");
  auto body = [](WebCommand* t) -> Awaitable<void> {
    RawClient ws = co_await t->open_ws("web:00000000000c");
    co_await ws.ws_send(R"({"type": "message", "content": "work"})");
    (void)co_await frames_until(ws, "tool_end");  // the turn is running
    co_await ws.ws_send(R"({"type": "stop"})");
    auto frames = co_await frames_until(ws, "response_end");
    // A stop is itself answered with a response_end whose text counts the ended tasks. The second
    // stop finds none, which shows that the first one really removed the turn.
    EXPECT_EQ(frames.back().at("content"), "Stopped 1 task(s).");
    co_await ws.ws_send(R"({"type": "stop"})");
    auto again = co_await frames_until(ws, "response_end");
    EXPECT_EQ(again.back().at("content"), "No active task to stop.");
  };
  run(body(this));
}

TEST_F(WebCommand, RestSendReturnsEachRequestItsOwnAnswer) {
  start(R"([{"text": "answer one"}, {"text": "answer two"}, {"text": "answer three"}])");
  auto body = [](WebCommand* t) -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Each call opens its own connection but uses the same session id, so answers of overlapping
    // requests could be mixed up if the server matched them by session alone.
    auto send = [](uint16_t port, std::string message) -> Awaitable<std::string> {
      RawClient c = co_await RawClient::connect(port);
      json::Object req;
      req["message"] = message;
      req["session_id"] = "web:rest00000000";
      std::string text = json::dump(req);
      std::vector<std::pair<std::string, std::string>> headers{
          {"Content-Type", "application/json"}};
      RawResponse res = co_await c.request("POST", "/api/chat/send", text, headers);
      EXPECT_EQ(res.status, 200) << res.body;
      co_return std::string(json::parse(res.body).at("response").as_string());
    };
    std::string single = co_await send(t->port_, "alone");
    EXPECT_EQ(single, "answer one");
    // Both are spawned before either is awaited, so the second request does not wait for the first
    // one's answer.
    auto a = corvane::async::Task<std::string>::spawn(ex, send(t->port_, "message A"));
    auto b = corvane::async::Task<std::string>::spawn(ex, send(t->port_, "message B"));
    std::string ra = co_await a.wait();
    std::string rb = co_await b.wait();
    // The model answered the two in the order it saw them; each request got the answer to its
    // own message.
    auto requests = t->fake_->requests();
    EXPECT_EQ(requests.size(), 3u);
    std::map<std::string, std::string> answer_to;
    const char* answers[] = {"answer one", "answer two", "answer three"};
    for (size_t i = 0; i < requests.size() && i < 3; ++i) {
      const auto& msgs = requests[i].at("body").at("messages").as_array();
      // Only the last message identifies the request, since earlier messages of the shared session
      // may be in the history. If B arrived first, requests[1] ends with "message B", so B is due
      // "answer two" and A "answer three".
      std::string last = json::dump(msgs.back().at("content"));
      for (const char* m : {"message A", "message B"})
        if (last.find(m) != std::string::npos) answer_to[m] = answers[i];
    }
    EXPECT_EQ(ra, answer_to["message A"]);
    EXPECT_EQ(rb, answer_to["message B"]);
    EXPECT_NE(ra, rb);
  };
  run(body(this));
}

TEST_F(WebCommand, UploadedFileReachesTheTurnAndDownloadsUnchanged) {
  start(R"([{"text": "Got your file."}])");
  auto body = [](WebCommand* t) -> Awaitable<void> {
    // Bytes that come close to the multipart framing must come back unchanged.
    std::string bytes = "name,value\r\n--e2eBoundar\r\nx--e2eBoundary,1\r\n";
    // The explicit length keeps the bytes after the leading NUL; built from the literal alone, the
    // string would be empty.
    bytes += std::string("\0\xff\r\n", 4);
    std::string boundary = "e2eBoundary";
    // The line break before each delimiter belongs to the framing, not to the data. The file ends
    // with one of its own, so a parser has to strip exactly one of the two.
    std::string form = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"session_id\"\r\n\r\n"
                       "web:upload000001\r\n--" +
                       boundary +
                       "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"report "
                       "1.csv\"\r\nContent-Type: text/csv\r\n\r\n" +
                       bytes + "\r\n--" + boundary + "--\r\n";
    RawClient c = co_await RawClient::connect(t->port_);
    std::vector<std::pair<std::string, std::string>> form_type{
        {"Content-Type", "multipart/form-data; boundary=" + boundary}};
    RawResponse up = co_await c.request("POST", "/api/chat/upload", form, form_type);
    EXPECT_EQ(up.status, 200) << up.body;
    // ASSERT macros use a plain return, which a coroutine may not contain, so the early exit is
    // written out.
    if (up.status != 200) co_return;
    json::Object att = json::parse(up.body).at("attachments").at(0).as_object();
    std::string id(att.at("id").as_string());
    EXPECT_EQ(att.at("name"), "report 1.csv");
    EXPECT_EQ(att.at("category"), "spreadsheet");
    std::string stored_path(att.at("path").as_string());

    json::Object send;
    send["message"] = "what is in it?";
    send["session_id"] = "web:upload000001";
    send["attachments"] = json::Array{att};
    std::string send_text = json::dump(send);
    std::vector<std::pair<std::string, std::string>> json_type{
        {"Content-Type", "application/json"}};
    RawResponse sent = co_await c.request("POST", "/api/chat/send", send_text, json_type);
    CO_ASSERT_EQ(sent.status, 200);
    EXPECT_EQ(json::parse(sent.body).at("response"), "Got your file.");
    // The model was told where the file is.
    auto requests = t->fake_->requests();
    CO_ASSERT_EQ(requests.size(), 1u);
    std::string asked = json::dump(requests[0].at("body").at("messages").as_array().back());
    EXPECT_NE(asked.find("report 1.csv"), std::string::npos) << asked;

    RawResponse history = co_await c.request("GET", "/api/chat/history/web:upload000001");
    CO_ASSERT_EQ(history.status, 200);
    json::Value history_body = json::parse(history.body);
    const json::Array& messages = history_body.at("messages").as_array();
    CO_ASSERT_TRUE(!messages.empty());
    const json::Object& user = messages.front().as_object();
    EXPECT_EQ(user.at("role"), "user");
    CO_ASSERT_TRUE(user.contains("attachments"));
    EXPECT_EQ(json::get_string(user.at("attachments").at(0), "id"), id);
    EXPECT_EQ(user.at("attachments").at(0).at("status"), "saved");

    std::string download = "/api/chat/attachments/" + id;
    RawResponse file = co_await c.request("GET", download);
    CO_ASSERT_EQ(file.status, 200);
    EXPECT_EQ(file.body, bytes);
    EXPECT_EQ(file.headers.get("X-Content-Type-Options").value_or(""), "nosniff");
    std::string disposition = file.headers.get("Content-Disposition").value_or("");
    // rfind with position 0 matches only at the start, so the header has to begin with
    // "attachment". The space in the file name appears percent-encoded as %20.
    EXPECT_EQ(disposition.rfind("attachment", 0), 0u) << disposition;
    EXPECT_NE(disposition.find("report%201.csv"), std::string::npos) << disposition;
    EXPECT_EQ(corvane::util::read_file(stored_path), bytes);
  };
  run(body(this));
}

TEST_F(WebCommand, ForeignHostsAndOriginsAreRefused) {
  start(R"([])");
  auto body = [](WebCommand* t) -> Awaitable<void> {
    std::string port = std::to_string(t->port_);
    auto raw = [](uint16_t p, std::string head) -> Awaitable<int> {
      RawClient c = co_await RawClient::connect(p);
      co_await c.send(std::move(head));
      RawResponse res = co_await c.read_response();
      co_return res.status;
    };
    std::string head1 = "GET /api/status HTTP/1.1\r\nHost: attacker.example:" + port +
                        "\r\nConnection: close\r\n\r\n";
    int foreign_host = co_await raw(t->port_, head1);
    EXPECT_EQ(foreign_host, 403);
    std::string head2 =
        "GET /api/status HTTP/1.1\r\nHost: localhost:" + port + "\r\nConnection: close\r\n\r\n";
    int own_host = co_await raw(t->port_, head2);
    EXPECT_EQ(own_host, 200);
    // Ends in an open Origin line that each case completes. The Host is acceptable in both, so the
    // result depends on the Origin.
    std::string post = "POST /api/sessions/web:x/clear HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                       "\r\nContent-Length: 0\r\nConnection: close\r\nOrigin: ";
    std::string head3 = post + "https://attacker.example\r\n\r\n";
    int foreign_post = co_await raw(t->port_, head3);
    EXPECT_EQ(foreign_post, 403);
    std::string head4 = post + "http://127.0.0.1:" + port + "\r\n\r\n";
    int own_post = co_await raw(t->port_, head4);
    EXPECT_EQ(own_post, 200);
    // 101 is the switch to the WebSocket protocol, so it stands for an accepted handshake.
    std::vector<std::pair<std::string, int>> probes = {{"https://attacker.example", 403},
                                                       {"http://localhost:" + port, 101}};
    for (const auto& probe : probes) {
      const std::string& origin = probe.first;
      int status = probe.second;
      RawClient ws = co_await RawClient::connect(t->port_);
      std::vector<std::pair<std::string, std::string>> h{{"Origin", origin}};
      std::string target = "/ws/chat";
      RawResponse res = co_await ws.ws_handshake_with(target, h, false);
      EXPECT_EQ(res.status, status) << origin;
    }
  };
  run(body(this));
}

}  // namespace
