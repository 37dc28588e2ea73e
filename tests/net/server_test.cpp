// The server core over real loopback sockets, driven by a raw client that sees the bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/log/log.hpp"
#include "corvane/net/http_server.hpp"
#include "corvane/util/errors.hpp"
#include "support/manual_clock.hpp"
#include "support/raw_http.hpp"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
using async::Awaitable;
using testing::RawClient;
using testing::RawResponse;
using namespace std::chrono_literals;

// The body is captured by copy and copied again into each response, so one handler can answer any
// number of requests. The inner lambda is itself a coroutine, so its capture lives in the closure
// and not in the coroutine frame: the stored handler has to outlive every call that is still
// running.
Handler text(std::string body) {
  return [body](HttpRequest) -> Awaitable<HttpResponse> { co_return HttpResponse::text(body); };
}

// Members are destroyed in reverse order: the server first, then the loop whose executor it was
// given, then the clock that its options may point at. Keep that order when adding members.
class ServerTest : public ::testing::Test {
 protected:
  // The router is moved in because the server takes it over. server_->start() runs before this
  // returns, so connections can be made and port() read straight away.
  void start(Router router, ServerOptions options = {}) {
    server_ = std::make_unique<HttpServer>(ctx_.get_executor(), std::move(router), options);
    server_->start();
  }
  uint16_t port() const { return server_->port(); }
  // The raw client and the server share ctx_. A body must therefore co_await whatever it waits
  // for; blocking the thread would also stop the server that it is waiting on. The limit turns a
  // lost wakeup into a failed test instead of a hang.
  void run(Awaitable<void> body, async::Duration limit = 20s) {
    testing::run_test(ctx_, std::move(body), limit);
  }
  // stop() is a coroutine, so it needs the loop to run once more. server_ is null when a test has
  // already reset it. The stop tests arrive here with a server that was stopped before, so stop()
  // also has to complete when it is called a second time.
  void TearDown() override {
    if (server_) testing::run_test(ctx_, server_->stop());
  }

  testing::ManualClock clock_;  // for servers whose options point at it; outlives the loop
  asio::io_context ctx_;
  std::unique_ptr<HttpServer> server_;
};

// ---------------------------------------------------------------------------------------------
// Routing

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* body;   // exact body
  const char* allow;  // expected Allow header on 405, "" otherwise
};

TEST_F(ServerTest, RoutingTable) {
  Router router;
  router.get("/", text("root"));
  router.get("/api/items", text("list"));
  // The path is split into segments before it is percent-decoded, so a%2Fb is still one segment
  // and arrives here as "a/b", while a/b is two segments and gets 404. A lone % that starts no
  // valid escape stays as it is: "100%" gives "item:100%".
  router.get("/api/items/{id}", [](HttpRequest req) -> Awaitable<HttpResponse> {
    co_return HttpResponse::text("item:" + req.param("id"));
  });
  router.get("/api/items/special", text("special"));  // shadowed by the template above
  router.post("/api/items/{id}/tags/{tag}", [](HttpRequest req) -> Awaitable<HttpResponse> {
    co_return HttpResponse::text("tag:" + req.param("id") + "|" + req.param("tag"));
  });
  // This shares its template with the GET route above. A PUT to /api/items/1 matches the path of
  // both but the method of neither, so the answer is 405 and Allow lists the two methods in the
  // order they were registered: "GET, DELETE".
  router.del("/api/items/{id}", [](HttpRequest req) -> Awaitable<HttpResponse> {
    co_return HttpResponse::text("deleted:" + req.param("id"));
  });
  // Echoes the parsed query pair by pair, so the expected body also fixes order and duplicates:
  // a=1, b, a=2 come back in that order with both values of a. "flag" without "=" gets an empty
  // value, and the empty piece between && yields no pair. A plus sign means a space here, but in a
  // path segment it stays a plus: x+y%2Bz becomes "x+y+z".
  router.get("/echo", [](HttpRequest req) -> Awaitable<HttpResponse> {
    std::string out;
    for (const auto& [k, v] : req.query) out += k + "=" + v + ";";
    co_return HttpResponse::text(out);
  });
  start(std::move(router));

  // Static storage lets the lambda below use the table without capturing it.
  static const RouteCase kCases[] = {
      {"GET", "/", 200, "root", ""},
      {"GET", "/api/items", 200, "list", ""},
      {"GET", "/api/items/42", 200, "item:42", ""},
      {"GET", "/api/items/special", 200, "item:special", ""},
      {"GET", "/api/items/a%2Fb", 200, "item:a/b", ""},
      {"GET", "/api/items/caf%C3%A9", 200, "item:caf\xC3\xA9", ""},
      {"GET", "/api/items/a%20b?x=1", 200, "item:a b", ""},
      {"GET", "/api/items/100%", 200, "item:100%", ""},
      {"POST", "/api/items/7/tags/x+y%2Bz", 200, "tag:7|x+y+z", ""},
      {"DELETE", "/api/items/9", 200, "deleted:9", ""},
      {"GET", "/api/items/7/tags/x", 405, R"({"detail":"Method Not Allowed"})", "POST"},
      {"PUT", "/api/items/1", 405, R"({"detail":"Method Not Allowed"})", "GET, DELETE"},
      {"GET", "/api/items/a/b", 404, R"({"detail":"Not Found"})", ""},
      {"GET", "/api/items/", 404, R"({"detail":"Not Found"})", ""},
      {"GET", "/api/item", 404, R"({"detail":"Not Found"})", ""},
      {"GET", "/echo?a=1&b=x+y&a=2&c=%26%3D&flag&&d=", 200, "a=1;b=x y;a=2;c=&=;flag=;d=;", ""},
  };
  // Test bodies take their values as parameters because a coroutine copies its parameters into its
  // own frame. Captures would stay in the temporary closure and be reached through it.
  run([](uint16_t port) -> Awaitable<void> {
    // All cases over one connection: keep-alive carries every one of them.
    RawClient client = co_await RawClient::connect(port);
    for (const RouteCase& c : kCases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target);
      RawResponse res = co_await client.request(c.method, c.target);
      // The checks in these bodies are EXPECT_ or CO_ASSERT_. The plain ASSERT_ macros of
      // GoogleTest contain a return statement, which a coroutine may not have.
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.body, c.body);
      // An empty allow skips the check; it does not assert that the header is absent.
      if (*c.allow) {
        EXPECT_EQ(res.headers.get("Allow"), std::optional<std::string>(c.allow));
      }
    }
  }(port()));
}

TEST_F(ServerTest, FallbackRunsOnlyWhenNoPathMatched) {
  Router router;
  // The path exists for POST only. A GET to it must end in 405, because a fallback that also took
  // wrong methods would hide the route's Allow answer behind a static page.
  router.post("/submit", text("posted"));
  router.fallback([](HttpRequest req) -> Awaitable<HttpResponse> {
    // req.path keeps its leading slash, hence "static:/index.html".
    co_return HttpResponse::text("static:" + req.path);
  });
  start(std::move(router));
  run([](uint16_t port) -> Awaitable<void> {
    RawClient client = co_await RawClient::connect(port);
    RawResponse a = co_await client.request("GET", "/index.html");
    EXPECT_EQ(a.body, "static:/index.html");
    RawResponse b = co_await client.request("GET", "/submit");
    EXPECT_EQ(b.status, 405);
  }(port()));
}

// ---------------------------------------------------------------------------------------------
// Connections

TEST_F(ServerTest, KeepAliveServesSequentialAndPipelinedRequests) {
  Router router;
  router.post("/echo", [](HttpRequest req) -> Awaitable<HttpResponse> {
    co_return HttpResponse::text("got:" + req.body);
  });
  start(std::move(router));
  run([](uint16_t port) -> Awaitable<void> {
    RawClient client = co_await RawClient::connect(port);
    RawResponse first = co_await client.request("POST", "/echo", "one");
    RawResponse second = co_await client.request("POST", "/echo", "two");
    EXPECT_EQ(first.body, "got:one");
    EXPECT_EQ(second.body, "got:two");

    // Two requests in one write: answered in order on the same connection.
    co_await client.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nA"
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nB");
    // Both answers may arrive in the same read, so the client must hold on to what follows the
    // first response until the second call asks for it.
    RawResponse a = co_await client.read_response();
    RawResponse b = co_await client.read_response();
    EXPECT_EQ(a.body, "got:A");
    EXPECT_EQ(b.body, "got:B");
    // Passing means waiting out the full 200 ms, since an open connection can only be shown by
    // nothing happening. Keep the wait short.
    bool closed = co_await client.closed_within(200ms);
    EXPECT_FALSE(closed) << "a keep-alive connection must stay open";
  }(port()));
}

TEST_F(ServerTest, ConnectionEndsWhenTheClientAsks) {
  Router router;
  router.get("/", text("bye"));
  start(std::move(router));
  run([](uint16_t port) -> Awaitable<void> {
    // Two ways to ask: an explicit Connection: close on HTTP/1.1, and plain HTTP/1.0, where a
    // connection ends after the answer unless the client requests keep-alive. HTTP/1.0 needs no
    // Host header either. Each request gets a fresh client because the previous connection is
    // gone.
    for (const char* request :
         {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"}) {
      SCOPED_TRACE(request);
      RawClient client = co_await RawClient::connect(port);
      co_await client.send(request);
      RawResponse res = co_await client.read_response();
      EXPECT_EQ(res.body, "bye");
      bool closed = co_await client.closed_within(2s);
      EXPECT_TRUE(closed);
    }
  }(port()));
}

TEST_F(ServerTest, IdleConnectionsTimeOut) {
  Router router;
  router.get("/", text("hi"));
  ServerOptions options;
  options.idle_timeout = 1s;
  start(std::move(router), options);
  run([](uint16_t port) -> Awaitable<void> {
    // This client sends no byte at all, so the timeout must also cover the wait for a first
    // request and not just the gap between two requests.
    RawClient silent = co_await RawClient::connect(port);
    RawClient used = co_await RawClient::connect(port);
    RawResponse res = co_await used.request("GET", "/");
    EXPECT_EQ(res.status, 200);
    // Taken after both connections were opened and one request was served, so the 1 s timers may
    // already have been running for a while. That is why the lower bound below is 500 ms and not
    // the full second: it only has to show that the connections were not dropped at once.
    auto begin = async::Clock::now();
    bool silent_closed = co_await silent.closed_within(5s);
    bool used_closed = co_await used.closed_within(5s);
    EXPECT_TRUE(silent_closed);
    EXPECT_TRUE(used_closed);
    EXPECT_GE(async::Clock::now() - begin, 500ms);
  }(port()));
}

// ---------------------------------------------------------------------------------------------
// Request limits and malformed input

TEST_F(ServerTest, BodyLimitAnswers413) {
  Router router;
  router.post("/upload", [](HttpRequest req) -> Awaitable<HttpResponse> {
    co_return HttpResponse::text("size:" + std::to_string(req.body.size()));
  });
  ServerOptions options;
  // The limit is inclusive: 1024 bytes pass and 1025 are refused.
  options.body_limit = 1024;
  start(std::move(router), options);
  run([](uint16_t port) -> Awaitable<void> {
    {
      RawClient client = co_await RawClient::connect(port);
      RawResponse ok = co_await client.request("POST", "/upload", std::string(1024, 'x'));
      EXPECT_EQ(ok.status, 200);
      EXPECT_EQ(ok.body, "size:1024");
      RawResponse big = co_await client.request("POST", "/upload", std::string(1025, 'x'));
      EXPECT_EQ(big.status, 413);
      EXPECT_EQ(big.body, R"({"detail":"Request body too large"})");
      // After a refusal the connection cannot be reused: unread body bytes would be taken for the
      // start of the next request.
      bool closed = co_await client.closed_within(3s);
      EXPECT_TRUE(closed);
    }
    {
      // Chunked bodies have no length up front: the limit applies while reading.
      RawClient client = co_await RawClient::connect(port);
      // 600 bytes is 258 in hex, the size line used below. Either chunk alone fits within 1024;
      // together they make 1200, so the refusal can come only from a running total.
      std::string chunk(600, 'y');
      co_await client.send(
          "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk +
          "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n");
      RawResponse res = co_await client.read_response();
      EXPECT_EQ(res.status, 413);
    }
    {
      // With Expect: 100-continue a too large body is refused before it is sent...
      RawClient client = co_await RawClient::connect(port);
      co_await client.send(
          "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nExpect: "
          "100-continue\r\n\r\n");
      // Only the head is read, because the status is what matters: 413 must come in place of the
      // 100, although the client has sent none of its 5000 bytes.
      RawResponse res = co_await client.read_head();
      EXPECT_EQ(res.status, 413);
    }
    {
      // ...and an acceptable one is invited with 100 Continue.
      RawClient client = co_await RawClient::connect(port);
      co_await client.send(
          "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
      // 100 is an interim response made of a head alone. The final response follows on the same
      // connection, so it needs a read of its own after the body was sent.
      RawResponse go_on = co_await client.read_head();
      EXPECT_EQ(go_on.status, 100);
      co_await client.send("abc");
      RawResponse res = co_await client.read_response();
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, "size:3");
    }
  }(port()));
}

// ---------------------------------------------------------------------------------------------
// Streamed request bodies

// A streamed route that reports each piece as it is read and answers with the total size.
Handler piece_reporter(std::shared_ptr<async::AsyncQueue<std::string>> pieces) {
  // The queue is shared between handler and test, so the test can watch the pieces arrive while
  // the request is still running. Each piece is pushed before the next read; collecting them first
  // would hide whether the body was really streamed.
  return [pieces](HttpRequest req) -> Awaitable<HttpResponse> {
    // On a streamed route the body comes through body_stream alone, so the buffered field must
    // stay empty.
    EXPECT_TRUE(req.body.empty());
    size_t total = 0;
    for (;;) {
      std::optional<std::string> piece = co_await req.body_stream->read();
      // nullopt is the end of the body. An empty piece would be ambiguous next to it, so the check
      // below demands that read() does not hand one out.
      if (!piece) break;
      EXPECT_FALSE(piece->empty());
      total += piece->size();
      pieces->push(*piece);
    }
    co_return HttpResponse::text("got:" + std::to_string(total));
  };
}

TEST_F(ServerTest, StreamedRouteReceivesTheBodyWhileItIsStillArriving) {
  auto pieces = std::make_shared<async::AsyncQueue<std::string>>();
  Router router;
  router.stream("POST", "/stream", 1 << 20, piece_reporter(pieces));
  start(std::move(router));
  run([](uint16_t port, std::shared_ptr<async::AsyncQueue<std::string>> pieces) -> Awaitable<void> {
    RawClient client = co_await RawClient::connect(port);
    // Content-Length: the handler sees the first half before the client sends the second.
    co_await client.send("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello");
    // Suspends until the handler has pushed its first piece. "world" is sent only after this
    // returns, so a server that collected the whole body before calling the handler would stall
    // here until the run limit.
    std::string first = co_await pieces->pop();
    EXPECT_EQ(first, "hello");
    co_await client.send("world");
    RawResponse res = co_await client.read_response();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "got:10");
    // The response arrived first, but the piece was queued before the handler answered, so this
    // pop finds it waiting.
    std::string second = co_await pieces->pop();
    EXPECT_EQ(second, "world");

    // Chunked, on the same connection (the body was read to its end, so it stays open).
    co_await client.send(
        "POST /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
    // The handler sees the chunk's data without its size line or line breaks.
    std::string chunk = co_await pieces->pop();
    EXPECT_EQ(chunk, "abc");
    // The last data chunk and the zero-size chunk that ends the body go out together. The total is
    // 3 + 2 = 5.
    co_await client.send("2\r\nde\r\n0\r\n\r\n");
    res = co_await client.read_response();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "got:5");

    // An empty body ends at once.
    res = co_await client.request("POST", "/stream");
    // The first read already gives nullopt, so the loop ends with a total of 0.
    EXPECT_EQ(res.body, "got:0");
  }(port(), pieces));
}

TEST_F(ServerTest, StreamedRouteHasItsOwnBodyLimit) {
  auto pieces = std::make_shared<async::AsyncQueue<std::string>>();
  Router router;
  router.stream("POST", "/stream", 2048, piece_reporter(pieces));
  router.stream("POST", "/raised", 16, [](HttpRequest req) -> Awaitable<HttpResponse> {
    // Has to run before the first read. The test declares 3000 bytes against a route limit of 16
    // and still expects 200, so the declared length may not be refused before the handler has had
    // the chance to raise the limit.
    req.body_stream->set_limit(4096);
    size_t total = 0;
    while (auto piece = co_await req.body_stream->read()) total += piece->size();
    co_return HttpResponse::text("got:" + std::to_string(total));
  });
  router.post("/buffered", [](HttpRequest req) -> Awaitable<HttpResponse> {
    co_return HttpResponse::text("size:" + std::to_string(req.body.size()));
  });
  ServerOptions options;
  options.body_limit = 1024;
  start(std::move(router), options);
  // The requests are std::string because their bodies are built at run time; stays_open tells
  // which of the two follow-up checks applies.
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body;
    bool stays_open;
  };
  // Builds a request whose body has exactly the declared length, so the limit is the only reason
  // for it to be refused.
  auto with_length = [](const char* target, size_t n) {
    return std::string("POST ") + target +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
           std::string(n, 'x');
  };
  // 1500 bytes is 5dc in hex. One chunk fits the route's 2048 and two make 3000, so the limit is
  // passed in the middle of the second chunk, after the handler has already started reading.
  std::string chunk(1500, 'y');
  std::vector<Case> cases = {
      {"over the server limit, within the route's", with_length("/stream", 2000), 200, "got:2000",
       true},
      {"declared length over the route's limit", with_length("/stream", 2049), 413,
       R"({"detail":"Request body too large"})", false},
      {"chunked body passing the limit while it arrives",
       "POST /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5dc\r\n" + chunk +
           "\r\n5dc\r\n" + chunk + "\r\n0\r\n\r\n",
       413, R"({"detail":"Request body too large"})", false},
      {"limit raised by the handler", with_length("/raised", 3000), 200, "got:3000", true},
      {"buffered route keeps the server limit", with_length("/buffered", 2000), 413,
       R"({"detail":"Request body too large"})", false},
  };
  run([](uint16_t port, std::vector<Case> cases) -> Awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      RawClient client = co_await RawClient::connect(port);
      co_await client.send(c.request);
      RawResponse res = co_await client.read_response();
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.body, c.body);
      // A second request on the same connection proves that the first body was consumed to its
      // exact end. Leftover bytes would be parsed as part of this request; instead its two bytes
      // come back as "got:2".
      if (c.stays_open) {
        RawResponse again = co_await client.request("POST", "/stream", "ok");
        EXPECT_EQ(again.body, "got:2");
      } else {
        bool closed = co_await client.closed_within(3s);
        EXPECT_TRUE(closed);
      }
    }
  }(port(), cases));
}

TEST_F(ServerTest, BodyLeftUnreadEndsTheConnectionAfterTheAnswer) {
  Router router;
  router.stream("POST", "/early", 1 << 20, [](HttpRequest req) -> Awaitable<HttpResponse> {
    // The client sends just 10 of the 100000 declared bytes, so the handler answers while 99990
    // are still outstanding. Reading on would wait for data that does not come.
    auto first = co_await req.body_stream->read();  // one piece, then answer
    // error() wraps the message as the detail field of a JSON object, the same shape the server
    // uses for its own errors.
    co_return HttpResponse::error(400, "refused after " + std::to_string(first->size()));
  });
  router.get("/", text("fine"));
  start(std::move(router));
  run([](uint16_t port) -> Awaitable<void> {
    RawClient client = co_await RawClient::connect(port);
    std::string head_and_start =
        "POST /early HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(10, 'z');
    co_await client.send(head_and_start);
    RawResponse res = co_await client.read_response();
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"detail":"refused after 10"})");
    // The unread remainder makes the connection unusable, and the header tells the client so
    // before the socket is closed.
    EXPECT_EQ(res.headers.get("Connection").value_or(""), "close");
    bool closed = co_await client.closed_within(3s);
    EXPECT_TRUE(closed);
    // Only the connection with the unread body is lost; new ones are served as before.
    RawClient other = co_await RawClient::connect(port);
    RawResponse fine = co_await other.request("GET", "/");
    EXPECT_EQ(fine.body, "fine");
  }(port()));
}

TEST_F(ServerTest, MalformedRequestsAreAnsweredAndClosed) {
  Router router;
  router.get("/", text("fine"));
  start(std::move(router));
  struct Case {
    std::string request;
    int status;
  };
  // The first two rows fail in the request line and in a length that is not a number. The third is
  // well formed but carries a header value of 70 * 1024 = 71680 bytes, which has its own status,
  // 431 for header fields that are too large.
  std::vector<Case> cases = {
      {"THIS IS NOT HTTP\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: banana\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
  };
  run([](uint16_t port, std::vector<Case> cases) -> Awaitable<void> {
    for (const Case& c : cases) {
      // The prefix is enough to name the row; the last request would put 70 KiB into a failure
      // message.
      SCOPED_TRACE(c.request.substr(0, 40));
      RawClient client = co_await RawClient::connect(port);
      co_await client.send(c.request);
      RawResponse res = co_await client.read_response();
      EXPECT_EQ(res.status, c.status);
      // Once parsing has failed, nothing marks where a next request would begin, so closing is the
      // only way on.
      bool closed = co_await client.closed_within(3s);
      EXPECT_TRUE(closed);
    }
    // The server is still fine afterwards.
    RawClient client = co_await RawClient::connect(port);
    RawResponse res = co_await client.request("GET", "/");
    EXPECT_EQ(res.body, "fine");
  }(port(), cases));
}

// ---------------------------------------------------------------------------------------------
// Handler errors

TEST_F(ServerTest, HandlerErrorsMapToStatusAndDetail) {
  Router router;
  router.get("/not-found", [](HttpRequest) -> Awaitable<HttpResponse> {
    throw NotFound("Session not found: abc");
    // Not reached, but the co_return makes this lambda a coroutine. Without it the exception would
    // leave the plain call and not the awaited result, which is a different path through the
    // server. The handlers below that only throw do the same.
    co_return HttpResponse{};
  });
  router.get("/invalid", [](HttpRequest) -> Awaitable<HttpResponse> {
    throw InvalidInput("name must not be empty");
    co_return HttpResponse{};
  });
  router.get("/unprocessable", [](HttpRequest) -> Awaitable<HttpResponse> {
    // The second argument replaces the status 400 that InvalidInput gives by default, as the route
    // above shows.
    throw InvalidInput("bad cron expression", 422);
    co_return HttpResponse{};
  });
  router.get("/conflict", [](HttpRequest) -> Awaitable<HttpResponse> {
    throw Conflict("already running");
    co_return HttpResponse{};
  });
  router.get("/service", [](HttpRequest) -> Awaitable<HttpResponse> {
    auto ex = co_await asio::this_coro::executor;
    // The post sends the coroutine back through the loop, so the exception is thrown on a resumed
    // coroutine and no longer inside the first call to the handler. The co_await also makes this
    // lambda a coroutine, so it needs no co_return.
    co_await asio::post(ex, asio::use_awaitable);  // thrown after a suspension too
    throw ServiceFailure("provider unavailable", 503);
  });
  router.get("/bug", [](HttpRequest) -> Awaitable<HttpResponse> {
    // An exception of no known kind: the client may see only the generic 500 text, while the
    // message itself goes to the log, which is checked at the end.
    throw std::runtime_error("secret internals at 0xdeadbeef");
    co_return HttpResponse{};
  });
  router.get("/weird", [](HttpRequest) -> Awaitable<HttpResponse> {
    // An int does not derive from std::exception, so a handler for that type alone would let it
    // through. It must still end as a 500.
    throw 42;
    co_return HttpResponse{};
  });
  router.post("/json", [](HttpRequest req) -> Awaitable<HttpResponse> {
    // json() throws on text that does not parse, which gives the 422 checked below. Valid input is
    // written back in compact form: the spaces in {"a": [1, "é"]} disappear and the é stays as it
    // is.
    json::Value v = req.json();
    co_return HttpResponse::json(v);
  });
  start(std::move(router));

  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* response;
  };
  static const Case kCases[] = {
      {"GET", "/not-found", "", 404, R"({"detail":"Session not found: abc"})"},
      {"GET", "/invalid", "", 400, R"({"detail":"name must not be empty"})"},
      {"GET", "/unprocessable", "", 422, R"({"detail":"bad cron expression"})"},
      {"GET", "/conflict", "", 409, R"({"detail":"already running"})"},
      {"GET", "/service", "", 503, R"({"detail":"provider unavailable"})"},
      {"GET", "/bug", "", 500, R"({"detail":"Internal Server Error"})"},
      {"GET", "/weird", "", 500, R"({"detail":"Internal Server Error"})"},
      {"POST", "/json", R"({"a": [1, "é"]})", 200, R"({"a":[1,"é"]})"},
  };
  // Must exist before the requests are sent, because it is what the log checks after the run look
  // into.
  log::Capture capture;
  run([](uint16_t port) -> Awaitable<void> {
    RawClient client = co_await RawClient::connect(port);
    // One connection serves the whole table, so the test also shows that an error answer, even a
    // 500, leaves keep-alive intact.
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.target);
      RawResponse res = co_await client.request(c.method, c.target, c.body);
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.body, c.response);
      EXPECT_EQ(res.headers.get("Content-Type"), std::optional<std::string>("application/json"));
    }
    RawResponse bad_json = co_await client.request("POST", "/json", "{not json");
    EXPECT_EQ(bad_json.status, 422);
    // Only the detail key is checked, so the parser's wording can change without breaking the
    // test.
    EXPECT_NE(bad_json.body.find("\"detail\""), std::string::npos);
  }(port()));
  // The log must name both the message and the path, since the answer to the client gives no clue
  // to either.
  EXPECT_TRUE(capture.contains("error", "secret internals at 0xdeadbeef"));
  EXPECT_TRUE(capture.contains("error", "/bug"));
}

TEST_F(ServerTest, CancellationInAHandlerEndsTheConnectionWithoutAnAnswer) {
  Router router;
  router.get("/cancelled", [](HttpRequest) -> Awaitable<HttpResponse> {
    // A cancellation means that the work was given up, not that the handler failed, so it must not
    // go through the error mapping of the previous test.
    throw async::Cancelled();
    co_return HttpResponse{};
  });
  start(std::move(router));
  log::Capture capture;
  run([](uint16_t port) -> Awaitable<void> {
    RawClient client = co_await RawClient::connect(port);
    co_await client.send("GET /cancelled HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = co_await client.closed_within(3s);
    EXPECT_TRUE(closed) << "no 500 may be made up from a cancellation";
  }(port()));
  // For the same reason it must not be logged as an error.
  EXPECT_FALSE(capture.contains("error", "cancel"));
}

// ---------------------------------------------------------------------------------------------
// Streaming

Awaitable<void> produce_in_steps(std::shared_ptr<async::AsyncQueue<int>> gate,
                                 std::shared_ptr<BodyWriter> writer) {
  // Has to reach the client before the producer goes on: the client opens the gate only after it
  // has read this chunk. A server that held the data back until the producer finished would leave
  // both sides waiting.
  co_await writer->write("data: one\n\n");
  int go = co_await gate->pop();  // the client confirms it saw the first chunk
  (void)go;
  // In chunked encoding a chunk of size 0 marks the end of the body, so an empty write must put
  // nothing on the wire.
  co_await writer->write("");  // nothing: must not end the body
  co_await writer->write("data: two\n\n");
  co_await writer->write("data: three\n\n");
}

TEST_F(ServerTest, StreamedChunksArriveInOrderAsTheyAreWritten) {
  auto gate = std::make_shared<async::AsyncQueue<int>>();
  Router router;
  router.get("/events", [gate](HttpRequest) -> Awaitable<HttpResponse> {
    HttpResponse res;
    res.headers.set("Content-Type", "text/event-stream");
    // A plain lambda that calls a free coroutine. The gate and the writer are copied into that
    // coroutine's frame as parameters, so it does not depend on this closure while it is
    // suspended.
    res.stream = [gate](std::shared_ptr<BodyWriter> w) { return produce_in_steps(gate, w); };
    co_return res;
  });
  router.get("/after", text("after"));
  start(std::move(router));
  run([](uint16_t port, std::shared_ptr<async::AsyncQueue<int>> gate) -> Awaitable<void> {
    RawClient client = co_await RawClient::connect(port);
    co_await client.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    RawResponse head = co_await client.read_head();
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.chunked);
    EXPECT_EQ(head.headers.get("Content-Type"), std::optional<std::string>("text/event-stream"));
    auto first = co_await client.read_chunk();
    EXPECT_EQ(first, std::optional<std::string>("data: one\n\n"));
    // Lets the producer continue; until now it had sent one chunk only.
    gate->push(1);
    std::vector<std::string> rest;
    for (;;) {
      auto chunk = co_await client.read_chunk();
      // nullopt stands for the terminating chunk.
      if (!chunk) break;
      rest.push_back(*chunk);
    }
    // Exactly two chunks are left: each write is a chunk of its own and the empty one leaves no
    // trace.
    EXPECT_EQ(rest, (std::vector<std::string>{"data: two\n\n", "data: three\n\n"}));
    // The connection is reusable after a streamed response.
    RawResponse after = co_await client.request("GET", "/after");
    EXPECT_EQ(after.body, "after");
  }(port(), gate));
}

// Writes one tick, waits until the client has gone, then keeps writing until a write fails.
Awaitable<void> tick_forever(std::shared_ptr<async::OneShot<std::string>> failure,
                             std::shared_ptr<async::OneShot<bool>> client_left,
                             std::shared_ptr<BodyWriter> writer) {
  try {
    std::string first = "tick 0\n";
    co_await writer->write(first);
    // Holds back further writes until the test has closed its socket, so that the failure recorded
    // below is due to the client leaving.
    bool left = co_await client_left->wait();
    (void)left;
    // One write is not enough. The first ones after the close can still succeed, since the system
    // accepts them into its send buffer before it learns that the peer is gone. The loop is
    // bounded so that a write that never fails still ends the test.
    for (int i = 1; i < 100000; ++i) {
      std::string tick = "tick " + std::to_string(i) + "\n";
      co_await writer->write(tick);
    }
  } catch (const std::exception& e) {
    // The text is passed to the test and the exception is thrown on, so the server also learns
    // that the stream broke off.
    failure->set_value(e.what());
    throw;
  }
  // Empty text means that every write succeeded; the test tells it apart from a real error
  // message.
  failure->set_value("");
}

TEST_F(ServerTest, StreamWriteThrowsOnceTheClientLeft) {
  auto failure = std::make_shared<async::OneShot<std::string>>();
  auto client_left = std::make_shared<async::OneShot<bool>>();
  Router router;
  router.get("/ticks", [failure, client_left](HttpRequest) -> Awaitable<HttpResponse> {
    HttpResponse res;
    res.stream = [failure, client_left](std::shared_ptr<BodyWriter> w) {
      return tick_forever(failure, client_left, w);
    };
    co_return res;
  });
  start(std::move(router));
  run([](uint16_t port, std::shared_ptr<async::OneShot<std::string>> failure,
         std::shared_ptr<async::OneShot<bool>> client_left) -> Awaitable<void> {
    RawClient client = co_await RawClient::connect(port);
    co_await client.send("GET /ticks HTTP/1.1\r\nHost: x\r\n\r\n");
    RawResponse head = co_await client.read_head();
    auto first = co_await client.read_chunk();
    EXPECT_EQ(first, std::optional<std::string>("tick 0\n"));
    // Close first, then signal. The other way round, ticks could be written to a client that is
    // still connected.
    client.close();
    client_left->set_value(true);
    // Gives nullopt when five seconds pass without a result.
    auto message = co_await failure->wait_for(5s);
    CO_ASSERT_TRUE(message.has_value());  // else write() kept succeeding after the client left
    EXPECT_FALSE(message->empty());
  }(port(), failure, client_left));
}

// ---------------------------------------------------------------------------------------------
// WebSocket

struct WsLog {
  std::vector<std::string> ids;
  // Holds what is_open() says once the receive loop is over. The tests wait on it to know that the
  // handler has come to its end.
  async::OneShot<bool> ended;
};

// The socket and the request are taken by value, so they live in the coroutine frame for as long
// as the handler runs.
Awaitable<void> chat_socket(std::shared_ptr<WsLog> log, std::shared_ptr<WebSocket> ws,
                            HttpRequest req) {
  log->ids.push_back(ws->id());
  ws->send("hello " + req.param("room"));
  for (int i = 0; i < 500; ++i) ws->send("m" + std::to_string(i));  // queued, never blocks
  for (;;) {
    std::optional<std::string> message = co_await ws->receive();
    // nullopt means that the peer closed; it is the regular way out of the loop and not an error.
    if (!message) break;
    ws->send("echo:" + *message);
  }
  log->ended.set_value(ws->is_open());
}

TEST_F(ServerTest, WebSocketEchoesAndKeepsQueuedSendsInOrder) {
  auto log = std::make_shared<WsLog>();
  Router router;
  router.websocket("/ws/{room}", [log](std::shared_ptr<WebSocket> ws, HttpRequest req) {
    return chat_socket(log, std::move(ws), std::move(req));
  });
  start(std::move(router));
  run([](uint16_t port, std::shared_ptr<WsLog> log) -> Awaitable<void> {
    RawClient client = co_await RawClient::connect(port);
    // The room is percent-decoded like any path parameter, so the greeting has a space in it.
    co_await client.ws_handshake("/ws/lobby%20one");
    testing::WsFrame hello = co_await client.ws_read();
    EXPECT_EQ(hello.opcode, 1);
    EXPECT_EQ(hello.payload, "hello lobby one");
    for (int i = 0; i < 500; ++i) {
      testing::WsFrame frame = co_await client.ws_read();
      // Stops at the first frame that is wrong or out of place; otherwise one lost frame would
      // report a failure for every one after it.
      CO_ASSERT_EQ(frame.payload, "m" + std::to_string(i));
    }
    co_await client.ws_send("ping-1");
    // 102400 bytes is more than the 65535 that a 16-bit frame length can express, so as a single
    // frame it needs the 64-bit form. Both messages are sent before either echo is read, so the
    // order of the echoes is checked as well.
    std::string big(100 * 1024, 'z');
    co_await client.ws_send(big);
    testing::WsFrame echo = co_await client.ws_read();
    EXPECT_EQ(echo.payload, "echo:ping-1");
    testing::WsFrame big_echo = co_await client.ws_read();
    EXPECT_EQ(big_echo.payload, "echo:" + big);

    // A second connection gets its own id.
    RawClient other = co_await RawClient::connect(port);
    co_await other.ws_handshake("/ws/b");
    testing::WsFrame other_hello = co_await other.ws_read();
    EXPECT_EQ(other_hello.payload, "hello b");
    other.close();

    // The client closes: the server answers the close frame and receive() yields nullopt.
    co_await client.ws_send(std::string("\x03\xe8", 2), 8);
    testing::WsFrame reply = co_await client.ws_read();
    while (reply.opcode != 8) reply = co_await client.ws_read();
    auto still_open = co_await log->ended.wait_for(5s);
    CO_ASSERT_TRUE(still_open.has_value());
    EXPECT_FALSE(*still_open);
    // Checked before indexing, and it stops the body if an entry is missing.
    CO_ASSERT_EQ(log->ids.size(), 2u);
    EXPECT_NE(log->ids[0], log->ids[1]);
  }(port(), log));
}

Awaitable<void> collect_messages(std::shared_ptr<WsLog> log,
                                 std::shared_ptr<std::vector<std::string>> seen,
                                 std::shared_ptr<WebSocket> ws) {
  while (std::optional<std::string> message = co_await ws->receive()) seen->push_back(*message);
  // Reached only when receive() ended with nullopt, so a set value also shows that the handler was
  // not left by an exception.
  log->ended.set_value(ws->is_open());
}

// A text message that is not UTF-8 never reaches the handler: the server closes with 1007.
// The library's own check missed a message whose empty last fragment left a sequence unfinished
// (found by fuzzing); the other rows are the cases it catches itself.
TEST_F(ServerTest, WebSocketTextThatIsNotUtf8ClosesWith1007) {
  // One frame as sent: opcode 1 starts a text message, 0 continues it and 9 is a ping; fin marks
  // the last fragment.
  struct Frame {
    std::string payload;
    uint8_t opcode;
    bool fin;
  };
  // 0xC6 opens a two-byte sequence and needs a continuation byte after it. Row one ends the
  // message without that byte. Row two puts a ping in between, which must neither complete nor
  // reset the check. In row three 0xFF is a byte that cannot occur in UTF-8 at all. In row four
  // the next fragment brings "b", which is not a continuation byte.
  const std::vector<std::vector<Frame>> rows = {
      {{"a\xc6", 1, false}, {"", 0, true}},
      {{"a\xc6", 1, false}, {"ping", 9, true}, {"", 0, true}},
      {{"a\xff", 1, true}},
      {{"a\xc6", 1, false}, {"b", 0, true}},
  };
  // Each row gets its own server, log and list, so nothing from an earlier row can satisfy or
  // spoil a later check.
  for (const auto& frames : rows) {
    auto log = std::make_shared<WsLog>();
    auto seen = std::make_shared<std::vector<std::string>>();
    Router router;
    router.websocket("/ws", [log, seen](std::shared_ptr<WebSocket> ws, HttpRequest) {
      return collect_messages(log, seen, std::move(ws));
    });
    start(std::move(router));
    run([](uint16_t port, std::shared_ptr<WsLog> log, std::vector<Frame> frames,
           std::shared_ptr<std::vector<std::string>> seen) -> Awaitable<void> {
      RawClient client = co_await RawClient::connect(port);
      co_await client.ws_handshake("/ws");
      for (const Frame& f : frames) co_await client.ws_send(f.payload, f.opcode, f.fin);
      // Other frames may come before the close, such as the pong for the ping in row two; the loop
      // below skips them.
      testing::WsFrame reply = co_await client.ws_read();
      while (reply.opcode != 8) reply = co_await client.ws_read();
      // The status takes two bytes, so the size is checked before they are read.
      CO_ASSERT_TRUE(reply.payload.size() >= 2);
      // The first byte is the high one: 0x03 and 0xEF give 3 * 256 + 239 = 1007. The casts to
      // uint8_t matter, because a plain char may be signed and 0xEF would then turn negative.
      EXPECT_EQ(
          (static_cast<uint8_t>(reply.payload[0]) << 8) | static_cast<uint8_t>(reply.payload[1]),
          1007);
      co_await client.ws_send(std::string("\x03\xef", 2), 8);  // the close handshake ends
      auto ended = co_await log->ended.wait_for(5s);
      CO_ASSERT_TRUE(ended.has_value());
      // front() is evaluated only when the check fails, which means the list has an element.
      EXPECT_TRUE(seen->empty()) << seen->front();
    }(port(), log, frames, seen));
    // The old server must be off the loop before start() replaces server_ in the next round. The
    // reset also leaves TearDown nothing to stop after the last row.
    testing::run_test(ctx_, server_->stop());
    server_.reset();
  }
}

TEST_F(ServerTest, WebSocketUpgradeOnAnUnknownPathIsRefused) {
  Router router;
  router.websocket("/ws",
                   [](std::shared_ptr<WebSocket>, HttpRequest) -> Awaitable<void> { co_return; });
  start(std::move(router));
  run([](uint16_t port) -> Awaitable<void> {
    RawClient client = co_await RawClient::connect(port);
    bool refused = false;
    try {
      co_await client.ws_handshake("/elsewhere");
    } catch (const std::runtime_error& e) {
      // The handshake helper reports a refusal as an exception, and the status has to be found in
      // its text. Any other runtime_error leaves refused false and fails the test.
      refused = std::string(e.what()).find("404") != std::string::npos;
    }
    EXPECT_TRUE(refused);
  }(port()));
}

// ---------------------------------------------------------------------------------------------
// Start and stop

TEST_F(ServerTest, StartFailsWhenThePortIsTaken) {
  Router router;
  start(Router{});
  ServerOptions options;
  // The first server still holds this port, so the bind has to fail.
  options.port = port();
  // Constructing a server does not touch the port; the error comes from start(), where the caller
  // can catch it.
  HttpServer second(ctx_.get_executor(), Router{}, options);
  EXPECT_THROW(second.start(), std::system_error);
  ServerOptions bad_host;
  bad_host.host = "not an address";
  HttpServer third(ctx_.get_executor(), Router{}, bad_host);
  EXPECT_THROW(third.start(), std::system_error);
}

// Shared by the handlers and the test body, so the test can tell how each handler ended and not
// only what the client saw.
struct StopProbe {
  async::OneShot<bool> ws_ended;
  async::OneShot<bool> slow_started;
  async::OneShot<bool> release_slow;  // the slow handler answers once this is set
  bool slow_finished = false;
  bool slow_cancelled = false;
};

// ws_ended: true when receive() reported the close, false when the handler was cancelled.
Awaitable<void> wait_for_close(std::shared_ptr<StopProbe> probe, std::shared_ptr<WebSocket> ws) {
  try {
    for (;;) {
      std::optional<std::string> message = co_await ws->receive();
      if (!message) break;
    }
  } catch (const std::exception& e) {
    // The exception is recorded and then thrown on; swallowing it would turn a cancellation into a
    // handler that seems to have ended normally.
    probe->ws_ended.set_value(false);
    throw;
  }
  probe->ws_ended.set_value(true);
}

Router stop_router(std::shared_ptr<StopProbe> probe) {
  Router router;
  router.get("/fast", text("fast"));
  router.get("/slow", [probe](HttpRequest) -> Awaitable<HttpResponse> {
    // Set before the wait, so the test can be sure that the request is inside its handler when it
    // calls stop().
    probe->slow_started.set_value(true);
    try {
      bool released = co_await probe->release_slow.wait();
      (void)released;
    } catch (const std::exception& e) {
      // Separates a cancellation from any other exception, so a different failure does not pass
      // for one. The rethrow lets the cancellation carry on to the server.
      probe->slow_cancelled = async::is_cancelled(e);
      throw;
    }
    probe->slow_finished = true;
    co_return HttpResponse::text("slow done");
  });
  router.websocket("/ws", [probe](std::shared_ptr<WebSocket> ws, HttpRequest) {
    return wait_for_close(probe, std::move(ws));
  });
  return router;
}

TEST_F(ServerTest, StopClosesIdleConnectionsAndWebSocketsAndFinishesRunningRequests) {
  auto probe = std::make_shared<StopProbe>();
  ServerOptions options;
  // Far longer than the test should take: if stop() finished only because the grace ran out, the 3
  // s check at the end would notice.
  options.stop_grace = 5s;
  start(stop_router(probe), options);
  run([](HttpServer* server, std::shared_ptr<StopProbe> probe) -> Awaitable<void> {
    uint16_t port = server->port();
    RawClient idle = co_await RawClient::connect(port);
    // One served request makes this a connection waiting in keep-alive, a state that stop() must
    // end without waiting.
    RawResponse fast = co_await idle.request("GET", "/fast");
    EXPECT_EQ(fast.body, "fast");
    RawClient ws = co_await RawClient::connect(port);
    co_await ws.ws_handshake("/ws");
    RawClient busy = co_await RawClient::connect(port);
    co_await busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    bool started = co_await probe->slow_started.wait();
    EXPECT_TRUE(started);

    auto begin = async::Clock::now();
    auto ex = co_await asio::this_coro::executor;
    // Runs as a task of its own because this coroutine still has to play the client. Awaiting
    // stop() directly would hold it back, since the slow request is released only further down in
    // this same body.
    auto stopping = async::Task<>::spawn(ex, server->stop());

    // The idle connection has to go while the slow request is still running, not after it.
    bool idle_closed = co_await idle.closed_within(2s);
    EXPECT_TRUE(idle_closed);
    testing::WsFrame close_frame = co_await ws.ws_read();
    EXPECT_EQ(close_frame.opcode, 8);
    co_await ws.ws_send(std::string("\x03\xe8", 2), 8);  // answer the close handshake
    bool ws_closed = co_await ws.closed_within(2s);      // then the server ends TCP...
    EXPECT_TRUE(ws_closed);
    ws.close();                     // ...and so does the client
    EXPECT_FALSE(stopping.done());  // the slow request is still running
    probe->release_slow.set_value(true);
    RawResponse slow = co_await busy.read_response();
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(slow.body, "slow done");
    // Although the client did not ask for it, the last answer announces that the connection ends,
    // since the server is stopping.
    EXPECT_EQ(slow.headers.get("Connection"), std::optional<std::string>("close"));

    co_await stopping.wait();
    EXPECT_LT(async::Clock::now() - begin, 3s) << "stop() waited for the whole grace";
    EXPECT_TRUE(probe->slow_finished);
    // true means that receive() reported the close to the handler; false would mean that the
    // handler was cancelled although the client had answered in time.
    auto ws_closed_cleanly = co_await probe->ws_ended.wait_for(1s);
    EXPECT_EQ(ws_closed_cleanly, std::optional<bool>(true));

    // Nobody is listening any more.
    bool refused = false;
    try {
      RawClient late = co_await RawClient::connect(port);
    } catch (const boost::system::system_error&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
  }(server_.get(), probe));

  // Nothing of the server is left on the loop: it runs out of work.
  ctx_.restart();
  // run_for() returns early and leaves the loop stopped once no work remains. With a timer or
  // socket operation still pending it would use up the 3 s and stopped() would be false. The
  // restart above is needed because a loop that has been stopped does not run again without it.
  ctx_.run_for(3s);
  EXPECT_TRUE(ctx_.stopped());
}

TEST_F(ServerTest, StopForceClosesWhatOutlivesTheGrace) {
  auto probe = std::make_shared<StopProbe>();
  ServerOptions options;
  options.stop_grace = 1s;
  // The grace is measured on the manual clock, so the test decides when it ends and does not have
  // to wait a real second.
  options.clock = &clock_;
  start(stop_router(probe), options);
  run([](HttpServer* server, std::shared_ptr<StopProbe> probe,
         testing::ManualClock* clock) -> Awaitable<void> {
    uint16_t port = server->port();
    RawClient busy = co_await RawClient::connect(port);
    co_await busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    // This client never answers the close frame.
    RawClient ws = co_await RawClient::connect(port);
    co_await ws.ws_handshake("/ws");
    bool started = co_await probe->slow_started.wait();
    EXPECT_TRUE(started);

    auto ex = co_await asio::this_coro::executor;
    auto stopping = async::Task<>::spawn(ex, server->stop());
    // Waits until the timer is registered. Advancing the clock earlier would move time before
    // stop() had started to count.
    co_await clock->until_pending(1);  // stop() waits out the grace
    EXPECT_EQ(clock->next_timeout(), std::optional<async::Duration>(1s));
    // One millisecond short of the grace: the timer must still be pending and the slow handler
    // untouched. The next step of 1 ms brings the total to exactly 1 s, which is enough to fire
    // it.
    clock->advance(999ms);
    EXPECT_EQ(clock->pending_timers(), 1u);
    EXPECT_FALSE(probe->slow_cancelled);
    clock->advance(1ms);
    // The flags are read right after this, so stop() may return only when the cancelled handlers
    // have really ended.
    co_await stopping.wait();
    EXPECT_TRUE(probe->slow_cancelled);
    EXPECT_FALSE(probe->slow_finished);
    // Only that the handler ended is checked, not how: with a client that does not answer the
    // close frame, either value is acceptable.
    EXPECT_TRUE(probe->ws_ended.ready());
    bool busy_closed = co_await busy.closed_within(2s);
    EXPECT_TRUE(busy_closed) << "no answer may be sent for the cancelled request";
  }(server_.get(), probe, &clock_));

  ctx_.restart();
  // A forced stop must leave the loop just as empty as an orderly one, so the same check applies.
  ctx_.run_for(3s);
  EXPECT_TRUE(ctx_.stopped());
}

}  // namespace
}  // namespace corvane::net
