// The application on a real socket: admission by Host and Origin, the UI directory, the
// WebSocket endpoint with its connection manager, REST validation.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <regex>

#include "corvane/agent/session_manager.hpp"
#include "corvane/server/app.hpp"
#include "corvane/server/connection_manager.hpp"
#include "corvane/server/web_channel.hpp"
#include "corvane/util/fs.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::RawClient;
using testing::RawResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs the application with its real server on a loopback port, with client and server sharing one
// io_context on one thread. A test calls start() first, then hands a coroutine to run(), which
// drives both sides and stops the server at the end. The members are public because the test
// bodies are lambdas that reach them through a pointer.
class AppTest : public ::testing::Test {
 public:
  void start(AppOptions options = {}, size_t queue_limit = ConnectionManager::kDefaultQueueLimit) {
    // Without a directory from the test the search for a UI is switched off, so the result does
    // not depend on what happens to be installed on the machine.
    if (!options.ui_dir) options.find_ui = false;
    // Has to exist before create_app, which is given a reference to it.
    connections_ = std::make_unique<ConnectionManager>(queue_limit);
    sessions_ = std::make_shared<agent::SessionManager>(home_.workspace());
    app_ = create_app(bus_, sessions_, home_.workspace(), *connections_, web_, options);
    server_ = std::make_unique<net::HttpServer>(io_.get_executor(), std::move(app_->router()),
                                                app_->server_options(0));
    server_->start();
    // The server was set up with port 0, so the system chooses a free port that is known only
    // after start(). The application has to learn it, because a Host header with a different port
    // is refused.
    app_->set_port(server_->port());
  }

  void run(async::Awaitable<void> body) {
    testing::run_test(io_, std::move(body));
    // Stops the server on the same io_context while the members it works with still exist.
    async::run_until_complete(io_, server_->stop());
  }

  uint16_t port() const { return server_->port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // One request with exactly the given head lines (Host included when wanted).
  async::Awaitable<RawResponse> raw(std::string method, std::string target, Headers headers,
                                    std::string body = "") {
    // A new connection for each request, since the head below asks the server to close it
    // afterwards.
    RawClient client = co_await RawClient::connect(port());
    std::string head = method + " " + target + " HTTP/1.1\r\n";
    // Adds no Host of its own, so a case can leave the header out or send a wrong one.
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    // A local of the coroutine lives in its frame, so the bytes stay valid while the send is
    // suspended.
    std::string bytes = head + body;
    co_await client.send(bytes);
    RawResponse res = co_await client.read_response();
    co_return res;
  }

  testing::TempHome home_{"app"};
  // Members are destroyed in reverse order: the server goes first, then the application and what
  // it refers to, and the io_context after all of them. Keep this order when adding members.
  asio::io_context io_;
  bus::MessageBus bus_;
  // Built from bus_, which must therefore be declared above it.
  WebChannel web_{bus_};
  std::shared_ptr<agent::SessionManager> sessions_;
  std::unique_ptr<ConnectionManager> connections_;
  std::unique_ptr<App> app_;
  std::unique_ptr<net::HttpServer> server_;
};

struct AdmissionCase {
  std::string name;
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  int status;
};

// Built at run time, because the expected Host and Origin values contain the port the system
// chose.
std::vector<AdmissionCase> admission_cases(uint16_t port, const std::string& own_origin) {
  std::string p = std::to_string(port);
  std::string here = "127.0.0.1:" + p;
  // A valid port that is not the server's: 40000 gives 39999, and port 1 gives 2 so that 0 is
  // never used.
  std::string other_port = "127.0.0.1:" + std::to_string(port == 1 ? 2 : port - 1);
  // The Host must be a loopback name with the right port, whatever the method. A foreign Origin
  // may still read, because a browser withholds the answer from the page unless the server permits
  // it, but a change would already have happened by then and is refused. A missing Origin is
  // accepted, as clients other than browsers send none, while "null" is treated as foreign.
  // text/plain gets 415 because a page can send that type across origins without asking first.
  return {
      {"loopback address", "GET", "/api/status", {{"Host", here}}, "", 200},
      {"localhost name", "GET", "/api/status", {{"Host", "localhost:" + p}}, "", 200},
      {"IPv6 loopback", "GET", "/api/status", {{"Host", "[::1]:" + p}}, "", 200},
      {"rebinding name", "GET", "/api/status", {{"Host", "evil.example:" + p}}, "", 403},
      {"another port", "GET", "/api/status", {{"Host", other_port}}, "", 403},
      {"no port", "GET", "/api/status", {{"Host", "127.0.0.1"}}, "", 403},
      {"no host", "GET", "/api/status", {}, "", 403},
      {"foreign origin may read",
       "GET",
       "/api/status",
       {{"Host", here}, {"Origin", "http://evil.example"}},
       "",
       200},
      {"foreign origin may not change",
       "POST",
       "/api/sessions/web:x/clear",
       {{"Host", here}, {"Origin", "http://evil.example"}},
       "",
       403},
      {"null origin may not change",
       "DELETE",
       "/api/sessions/web:x",
       {{"Host", here}, {"Origin", "null"}},
       "",
       403},
      {"same origin changes",
       "POST",
       "/api/sessions/web:x/clear",
       {{"Host", here}, {"Origin", own_origin}},
       "",
       200},
      {"no origin changes", "POST", "/api/sessions/web:x/clear", {{"Host", here}}, "", 200},
      {"listed origin changes",
       "POST",
       "/api/sessions/web:x/clear",
       {{"Host", here}, {"Origin", "http://127.0.0.1:5173"}},
       "",
       200},
      {"JSON endpoint refuses a form type",
       "PUT",
       "/api/sessions/web:x",
       {{"Host", here}, {"Content-Type", "text/plain"}},
       R"({"title": "t"})",
       415},
      {"JSON endpoint takes JSON",
       "PUT",
       "/api/sessions/web:x",
       {{"Host", here}, {"Content-Type", "application/json"}},
       R"({"title": "t"})",
       200},
  };
}

TEST_F(AppTest, OnlyLoopbackHostsAndOwnOriginsAreAnswered) {
  AppOptions options;
  options.allowed_origins = {"http://127.0.0.1:5173"};
  start(options);
  // A coroutine lambda keeps its captures in the closure object and not in its own frame. The test
  // is therefore passed as a parameter, which is copied into the frame.
  auto body = [](AppTest* t) -> async::Awaitable<void> {
    std::string here = "127.0.0.1:" + std::to_string(t->port());
    std::vector<AdmissionCase> cases = admission_cases(t->port(), t->origin());
    for (const auto& c : cases) {
      RawResponse res = co_await t->raw(c.method, c.target, c.headers, c.body);
      EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
      if (c.status == 403) {
        // A 403 must come with a JSON body that gives the reason, so another kind of refusal would
        // not pass for this one.
        auto detail = json::parse(res.body).at("detail").as_string();
        EXPECT_NE(std::string(detail).find("not allowed"), std::string::npos) << c.name;
      }
    }
    // Cross-origin permission only for the listed origin.
    Headers listed_headers{{"Host", here}, {"Origin", "http://127.0.0.1:5173"}};
    RawResponse listed = co_await t->raw("GET", "/api/status", listed_headers);
    // The one listed origin is named, not "*".
    EXPECT_EQ(listed.headers.get("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
    Headers foreign_headers{{"Host", here}, {"Origin", "http://evil.example"}};
    RawResponse foreign = co_await t->raw("GET", "/api/status", foreign_headers);
    // The request itself succeeds with 200, as the table shows; without this header a browser does
    // not hand the response to the page.
    EXPECT_FALSE(foreign.headers.has("Access-Control-Allow-Origin"));

    // WebSocket upgrades: only from the own origin (or none).
    std::vector<std::pair<std::string, int>> probes = {
        {"http://evil.example", 403}, {t->origin(), 101}, {"", 101}};
    for (const auto& probe : probes) {
      const std::string& origin = probe.first;
      int expected = probe.second;
      RawClient ws = co_await RawClient::connect(t->port());
      Headers h;
      // An empty entry means that no Origin header is sent, which is not the same as sending an
      // empty one.
      if (!origin.empty()) h.push_back({"Origin", origin});
      std::string target = "/ws/chat";
      RawResponse res = co_await ws.ws_handshake_with(target, h, false);
      EXPECT_EQ(res.status, expected) << origin;
      if (expected == 101) {
        // Status 101 alone shows the upgrade; the first frame shows that the endpoint behind it
        // took the socket over.
        testing::WsFrame hello = co_await ws.ws_read();
        EXPECT_EQ(json::parse(hello.payload).at("type"), "connected");
      }
    }
  };
  run(body(this));
}

TEST_F(AppTest, UiDirectoryWithSinglePageFallback) {
  fs::path ui = home_.root() / "ui";
  util::write_file_atomic(ui / "index.html", "<html>app</html>");
  util::write_file_atomic(ui / "assets" / "app.js", "console.log(1)");
  util::write_file_atomic(home_.root() / "secret.txt", "secret");
  // The link lies inside the UI directory but leads out of it, so comparing the path before
  // following links would not be enough to refuse it.
  fs::create_symlink(home_.root() / "secret.txt", ui / "link.txt");
  AppOptions options;
  options.ui_dir = ui;
  start(options);
  auto body = [](AppTest* t) -> async::Awaitable<void> {
    struct Case {
      std::string target;
      int status;
      std::string body;  // empty: not checked
    };
    // A path such as /settings/models is a route of the page itself and gets index.html, so
    // reloading it works. A missing script gets 404, since HTML in its place would be run as a
    // script. /api, /ws and /docs stay outside the fallback. The last three rows try to leave the
    // directory with "..", with its escaped form %2e%2e, and through the link.
    std::vector<Case> cases = {
        {"/", 200, "<html>app</html>"},
        {"/settings/models", 200, "<html>app</html>"},
        {"/assets/app.js", 200, "console.log(1)"},
        {"/assets/missing.js", 404, ""},
        {"/api/nothing", 404, R"({"detail":"Not Found"})"},
        {"/ws", 404, ""},
        {"/docs", 404, ""},
        {"/assets/../../secret.txt", 404, ""},
        {"/%2e%2e/secret.txt", 404, ""},
        {"/link.txt", 404, ""},
    };
    RawClient client = co_await RawClient::connect(t->port());
    for (const auto& c : cases) {
      RawResponse res = co_await client.request("GET", c.target);
      EXPECT_EQ(res.status, c.status) << c.target;
      if (!c.body.empty()) EXPECT_EQ(res.body, c.body) << c.target;
      // Holds for each row whatever its status. As some targets contain the word themselves, an
      // error body that repeated the path would fail here too.
      EXPECT_EQ(res.body.find("secret"), std::string::npos) << c.target;
    }
    RawResponse js = co_await client.request("GET", "/assets/app.js");
    EXPECT_EQ(js.headers.get("Content-Type"), "text/javascript; charset=utf-8");
  };
  run(body(this));
}

TEST_F(AppTest, WithoutUiTheSetupPageAnswers503) {
  // No UI directory is given, so start() turns the search off and the setup page is what remains.
  start();
  auto body = [](AppTest* t) -> async::Awaitable<void> {
    RawClient client = co_await RawClient::connect(t->port());
    for (const char* target : {"/", "/chat"}) {
      RawResponse res = co_await client.request("GET", target);
      EXPECT_EQ(res.status, 503) << target;
      EXPECT_NE(res.body.find("Corvane Web UI not built"), std::string::npos);
    }
    // These paths are excluded from the fallback here as well, so a client sees a plain 404 and
    // not the setup page.
    for (const char* target : {"/docs", "/ws", "/api/unknown"}) {
      RawResponse res = co_await client.request("GET", target);
      EXPECT_EQ(res.status, 404) << target;
    }
  };
  run(body(this));
}

TEST_F(AppTest, WebSocketsGetKeysAndAreCountedByStatus) {
  start();
  auto body = [](AppTest* t) -> async::Awaitable<void> {
    RawClient a = co_await RawClient::connect(t->port());
    // No session_id in the target, so the server has to make up a key and report it in its first
    // frame.
    co_await a.ws_handshake("/ws/chat");
    RawClient b = co_await RawClient::connect(t->port());
    co_await b.ws_handshake("/ws/chat");
    // Reading both first frames makes sure that both sockets are registered before the status is
    // asked for; otherwise the count of 2 could come too early.
    testing::WsFrame fa = co_await a.ws_read();
    testing::WsFrame fb = co_await b.ws_read();
    std::string ka(json::parse(fa.payload).at("session_id").as_string());
    std::string kb(json::parse(fb.payload).at("session_id").as_string());
    EXPECT_TRUE(std::regex_match(ka, std::regex("web:[0-9a-f]{12}"))) << ka;
    EXPECT_NE(ka, kb);
    RawClient client = co_await RawClient::connect(t->port());
    RawResponse status = co_await client.request("GET", "/api/status");
    json::Value s = json::parse(status.body);
    EXPECT_EQ(s.at("status"), "running");
    EXPECT_EQ(s.at("active_connections"), 2);
    EXPECT_EQ(s.at("channels").as_array().at(0), "web");

    // A message frame lands on the inbound queue of the bus for that session.
    co_await a.ws_send(R"({"type": "message", "content": " hello "})");
    // Suspends until the server has handled the frame, so no waiting loop is needed. The blanks
    // around " hello " are gone by then, and the key is the one the first frame announced.
    bus::InboundMessage in = co_await t->bus_.consume_inbound();
    EXPECT_EQ(in.content, "hello");
    EXPECT_EQ(in.session_key(), ka);
    EXPECT_EQ(in.sender_id, "web_user");
  };
  run(body(this));
}

TEST_F(AppTest, ANewerSocketOfTheSessionReplacesTheOlder) {
  start();
  auto body = [](AppTest* t) -> async::Awaitable<void> {
    RawClient first = co_await RawClient::connect(t->port());
    co_await first.ws_handshake("/ws/chat?session_id=web:aaaaaaaaaaaa");
    (void)co_await first.ws_read();  // connected
    RawClient second = co_await RawClient::connect(t->port());
    co_await second.ws_handshake("/ws/chat?session_id=web:aaaaaaaaaaaa");
    (void)co_await second.ws_read();
    // The connected frame has been read already, so the next one on the first socket is the close
    // frame that the second socket caused.
    testing::WsFrame closing = co_await first.ws_read();
    EXPECT_EQ(closing.opcode, 8);  // the older socket is closed
    // A close code in network byte order: 0x03e8 is 1000, a normal closure. The length is given so
    // that the string is exactly these two bytes.
    std::string close_payload("\x03\xe8", 2);
    // Answers the close frame with one of its own (opcode 8), which completes the closing
    // handshake and lets the server end the connection.
    co_await first.ws_send(close_payload, 8);
    EXPECT_TRUE(co_await first.closed_within(std::chrono::seconds(10)));
    // Once the first handler ended, the session still belongs to the second socket.
    EXPECT_TRUE(t->connections_->is_session_connected("web:aaaaaaaaaaaa"));
    // Shows that frames for the session now reach the newer socket, not just that the session is
    // listed as connected.
    t->web_.send(
        bus::OutboundMessage{.channel = "web", .chat_id = "web:aaaaaaaaaaaa", .content = "hi"});
    testing::WsFrame start = co_await second.ws_read();
    EXPECT_EQ(json::parse(start.payload).at("type"), "response_start");
  };
  run(body(this));
}

TEST_F(AppTest, ASlowReaderIsDroppedWhileOthersKeepReceiving) {
  // A queue limit of 1 MiB is 32 frames of 32 KiB, so the slow client overruns it soon after the
  // socket buffers are full.
  start({}, 1024 * 1024);
  auto body = [](AppTest* t) -> async::Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RawClient slow = co_await RawClient::connect(t->port());
    co_await slow.ws_handshake("/ws/chat?session_id=web:slow");
    RawClient fast = co_await RawClient::connect(t->port());
    co_await fast.ws_handshake("/ws/chat?session_id=web:fast");
    (void)co_await fast.ws_read();
    // The slow client reads nothing from here on; the fast one reads everything in order.
    std::string piece(32 * 1024, 'z');
    int sent = 0;
    int received = 0;
    bool in_order = true;
    // Loops until it is cancelled. The pointers refer to locals of the outer coroutine, which is
    // why that one joins the task before it returns.
    auto reader = [](RawClient* c, int* received, bool* in_order) -> async::Awaitable<void> {
      for (;;) {
        testing::WsFrame f = co_await c->ws_read();
        json::Value v = json::parse(f.payload);
        // The expected number is the count of frames received so far, so a lost, repeated or
        // reordered frame is noticed at once.
        if (v.at("content").as_string().size() != 32 * 1024 || v.at("n").as_int64() != *received)
          *in_order = false;
        ++*received;
      }
    };
    auto reading = async::Task<void>::spawn(ex, reader(&fast, &received, &in_order));
    // Ends when the slow client is dropped. The limit of 4000 rounds, 125 MiB for each client,
    // makes the test fail instead of running forever if that never happens.
    while (t->connections_->is_session_connected("web:slow") &&
           t->connections_->is_session_connected("web:fast") && sent < 4000) {
      for (const char* key : {"web:slow", "web:fast"}) {
        json::Object frame;
        frame["content"] = piece;
        frame["n"] = sent;
        t->connections_->send_to_session(key, frame);
      }
      ++sent;
      // Sending does not suspend, so this gives the server's writers and the reader a turn. The
      // loop after it keeps the fast client at most 4 frames, or 128 KiB, behind, far from the
      // limit at which it would be dropped too.
      co_await asio::post(ex, asio::use_awaitable);
      while (sent - received > 4) co_await asio::post(ex, asio::use_awaitable);
    }
    EXPECT_FALSE(t->connections_->is_session_connected("web:slow"));
    EXPECT_TRUE(t->connections_->is_session_connected("web:fast"));
    while (received < sent) co_await asio::post(ex, asio::use_awaitable);
    // Checked after the loop above has waited for the last frame, so it covers all that was sent.
    EXPECT_TRUE(in_order);
    // The reader has no end of its own; cancelling and then joining it makes sure it no longer
    // uses the locals.
    reading.cancel();
    co_await reading.join();
  };
  run(body(this));
}

TEST_F(AppTest, ChatSendValidatesItsBody) {
  start();
  auto body = [](AppTest* t) -> async::Awaitable<void> {
    RawClient client = co_await RawClient::connect(t->port());
    Headers json_type{{"Content-Type", "application/json"}};
    struct Case {
      std::string body;
      int status;
    };
    // 422 means the body has the wrong shape: not JSON, a missing message or a wrong type. The row
    // with 400 has the right shape but nothing to send, just blanks and no attachments.
    std::vector<Case> cases = {
        {R"({})", 422},
        {R"({"message": 5})", 422},
        {"not json", 422},
        {R"({"message": "  ", "attachments": []})", 400},
        {R"({"message": "hi", "attachments": "x"})", 422},
    };
    for (const auto& c : cases) {
      RawResponse res = co_await client.request("POST", "/api/chat/send", c.body, json_type);
      EXPECT_EQ(res.status, c.status) << c.body << " -> " << res.body;
    }
    // Without the timestamp the request is incomplete and gets 422. With one that matches no
    // message it is valid, and the answer is 404.
    RawResponse missing = co_await client.request("DELETE", "/api/sessions/web:x/messages");
    EXPECT_EQ(missing.status, 422);
    RawResponse none =
        co_await client.request("DELETE", "/api/sessions/web:x/messages?timestamp=2026");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(json::parse(none.body).at("detail"), "message not found");
  };
  run(body(this));
}

}  // namespace
}  // namespace corvane::server
