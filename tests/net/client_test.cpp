// HttpClient against a raw HTTP responder on 127.0.0.1: each test scripts the exact bytes the
// peer sends (half-sent bodies, stalls, redirects, chunked event streams with pauses).
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/net/http_client.hpp"
#include "corvane/net/sse.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_home.hpp"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using async::Awaitable;
using async::Clock;
using namespace std::chrono_literals;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The parsed form of one request, filled by RawServer::read_request. Headers stay in a list in
// arrival order, so repeated names are kept as separate entries.
struct RawRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;

  // Matches names without regard to case and returns the first hit. A missing header and a header
  // with an empty value both give "", so a test that must tell them apart asks has_header.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (util::iequals(n, name)) return v;
    return "";
  }
  bool has_header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (util::iequals(n, name)) return true;
    return false;
  }
};

// Frames data as one chunk of a chunked body: the size in hex, CRLF, the bytes, CRLF.
// chunk("alpha") gives "5\r\nalpha\r\n", and 100 bytes get the size "64". Empty data would give
// "0\r\n\r\n", which is the end marker of the whole body; the scripts write that marker out by
// hand.
std::string chunk(std::string_view data) {
  // Room for the 16 hex digits of a 64-bit size plus CRLF and the terminating zero.
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// One accepted connection. Scripts write whatever bytes they like to it.
class RawConnection {
 public:
  explicit RawConnection(tcp::socket s) : socket(std::move(s)) {}

  // Takes data by value so that the bytes live in the coroutine frame while the write is
  // suspended. A failed write throws, which is how a script with an endless write loop ends once
  // the peer has gone: serve catches the exception.
  Awaitable<void> write(std::string data) {
    size_t written = co_await asio::async_write(socket, asio::buffer(data), asio::use_awaitable);
    (void)written;
  }

  // A whole response with Content-Length (no body bytes for a HEAD request).
  Awaitable<void> respond(int status, std::string body, HeaderList headers = {},
                          bool head = false) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    // The length is that of body even when head is set and the bytes are left out, because a HEAD
    // response announces the size a GET would have had.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (!head) out += body;
    co_await write(std::move(out));
  }

  // Reads (and drops) everything until the peer closes; true when that happened within `limit`.
  Awaitable<bool> peer_closes_within(async::Duration limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    // The || operator finishes with the first side to complete and cancels the other. Index 0 is
    // drain, so the peer closed in time; index 1 is the timer.
    auto first = co_await (drain() || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 0;
  }

  // Runs from RawServer::stop and again at the end of serve, so it must cope with a socket that is
  // already closed or disconnected. Passing ec to both calls keeps them from throwing then.
  void close() {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  tcp::socket socket;
  std::string buffer;      // bytes read past the current request
  bool keep_alive = true;  // false: the connection is closed once the script returns

 private:
  // Ends on any read error: an orderly close, a reset, or the cancellation that follows when the
  // timer in peer_closes_within fires first.
  Awaitable<void> drain() {
    char scratch[4096];
    for (;;) {
      boost::system::error_code ec;
      size_t n = co_await socket.async_read_some(asio::buffer(scratch),
                                                 asio::redirect_error(asio::use_awaitable, ec));
      (void)n;
      if (ec) co_return;
    }
  }
};

using Conn = std::shared_ptr<RawConnection>;
using Script = std::function<Awaitable<void>(Conn, RawRequest)>;

// Accepts connections on 127.0.0.1 port 0, reads each request (Content-Length bodies) and runs
// the script for it. With `on_accept` set, the script runs on the bare connection instead.
class RawServer {
 public:
  // Binding and listening happen here, before any coroutine runs, so port() is valid and clients
  // can connect as soon as the constructor returns. Connections are accepted once ctx runs.
  RawServer(asio::io_context& ctx, Script script,
            std::function<Awaitable<void>(Conn)> on_accept = {})
      : state_(std::make_shared<State>(ctx)) {
    state_->script = std::move(script);
    state_->on_accept = std::move(on_accept);
    // Port 0 lets the system pick a free port, so tests do not collide on a fixed number. The
    // chosen one is read back after listen.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    // The loop gets its own reference to the state instead of a pointer to this server, because
    // the coroutine may still be suspended when the RawServer is destroyed.
    asio::co_spawn(ctx, accept_loop(state_), asio::detached);
  }
  ~RawServer() { stop(); }

  // Closing the acceptor makes the pending accept complete with an error, which ends accept_loop
  // the next time ctx runs. Closing the connections wakes scripts that are suspended on a socket.
  // A second call does no harm, so a test may stop the server before the destructor does.
  void stop() {
    boost::system::error_code ec;
    state_->acceptor.close(ec);
    for (auto& weak : state_->connections)
      if (auto conn = weak.lock()) conn->close();
  }

  uint16_t port() const { return state_->port; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string url(std::string_view path) const { return base() + std::string(path); }
  // Refers to the live list, which grows while ctx runs. A reference to an element may dangle
  // after the next request, so take it only once the request under test is done.
  const std::vector<RawRequest>& requests() const { return state_->requests; }
  int accepted() const { return state_->accepted; }

 private:
  // Everything the coroutines touch. RawServer, accept_loop and each serve share ownership, so it
  // lasts until the last of them is finished.
  struct State {
    explicit State(asio::io_context& ctx) : acceptor(ctx) {}
    tcp::acceptor acceptor;
    uint16_t port = 0;
    Script script;
    std::function<Awaitable<void>(Conn)> on_accept;
    std::vector<RawRequest> requests;
    // Weak, so that the list does not keep a connection alive after its serve coroutine has ended.
    // stop() uses it to reach those still open.
    std::vector<std::weak_ptr<RawConnection>> connections;
    // Counts connections, not requests: one kept-alive connection can add several entries to
    // requests.
    int accepted = 0;
  };

  static Awaitable<void> accept_loop(std::shared_ptr<State> state) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // A closed acceptor ends up here, and so does any other accept error; the loop does not
      // retry.
      if (ec) co_return;
      ++state->accepted;
      auto conn = std::make_shared<RawConnection>(std::move(socket));
      state->connections.push_back(conn);
      // Each connection is served by its own coroutine, so a script that stalls does not hold up
      // the accept loop or other connections.
      asio::co_spawn(ex, serve(state, conn), asio::detached);
    }
  }

  // Returns nullopt when the connection ends or fails before a whole request has arrived. Bytes
  // read beyond the request stay in conn->buffer, where the next call on the same connection finds
  // them.
  static Awaitable<std::optional<RawRequest>> read_request(Conn conn) {
    boost::system::error_code ec;
    size_t n =
        co_await asio::async_read_until(conn->socket, asio::dynamic_buffer(conn->buffer),
                                        "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    // n counts up to and including the blank line, but the buffer may already hold more, such as
    // the start of the body. Cutting at n leaves the rest in place.
    std::string head = conn->buffer.substr(0, n);
    conn->buffer.erase(0, n);
    RawRequest req;
    // The last four bytes are the CRLF pair that ends the head. Without them "GET /x
    // HTTP/1.1\r\nHost: a\r\n\r\n" splits into exactly two lines, with no empty ones at the end.
    auto lines = util::split(head.substr(0, head.size() - 4), "\r\n");
    auto first = util::split(lines.at(0), " ");
    // at() throws on a request line with too few words. serve catches that and closes the
    // connection.
    req.method = first.at(0);
    req.target = first.at(1);
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      req.headers.emplace_back(lines[i].substr(0, colon), util::trim(lines[i].substr(colon + 1)));
    }
    std::string length = req.header("Content-Length");
    // Without a Content-Length the body counts as empty; a chunked request body is not decoded
    // here.
    size_t want = length.empty() ? 0 : std::stoul(length);
    if (conn->buffer.size() < want) {
      // Part of the body may have come in with the head. With a length of 10 and 4 bytes buffered,
      // at least 6 more are awaited; the read may fetch more than that, and the surplus stays in
      // the buffer.
      size_t got = co_await asio::async_read(conn->socket, asio::dynamic_buffer(conn->buffer),
                                             asio::transfer_at_least(want - conn->buffer.size()),
                                             asio::redirect_error(asio::use_awaitable, ec));
      (void)got;
      if (ec) co_return std::nullopt;
    }
    req.body = conn->buffer.substr(0, want);
    conn->buffer.erase(0, want);
    co_return req;
  }

  // Runs one connection from accept to close. Requests on it are handled strictly one after
  // another, since the next is read after the script for the previous one has returned.
  static Awaitable<void> serve(std::shared_ptr<State> state, Conn conn) {
    try {
      if (state->on_accept) {
        // In this mode nothing is parsed and requests stays empty; accepted still counts the
        // connection.
        co_await state->on_accept(conn);
      } else {
        for (;;) {
          auto req = co_await read_request(conn);
          if (!req) break;
          // Recorded before the script runs, so a test sees the request even when the script
          // stalls or the client gives up on it.
          state->requests.push_back(*req);
          co_await state->script(conn, *req);
          // A script ends the connection by clearing keep_alive. The is_open check covers a socket
          // that was closed meanwhile, for example by stop().
          if (!conn->keep_alive || !conn->socket.is_open()) break;
        }
      }
    } catch (const std::exception&) {
      // The client went away mid-script; nothing to report.
    }
    // Reached after a normal end and after an exception alike. For a script that sent only part of
    // a response, this close is what shows the client that the rest is not coming.
    conn->close();
  }

  std::shared_ptr<State> state_;
};

// Tests compare kinds by name so that a failed expectation prints readable words.
std::string kind_name(const HttpError& e) { return to_string(e.kind()); }

// A port nothing listens on: bound once, then released.
uint16_t closed_port(asio::io_context& ctx) {
  // The acceptor is destroyed on return, which frees the port again, so a later connect to it is
  // refused.
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Client and scripted servers share one io_context. A server makes progress only while something
// runs ctx, which is usually run(); after that returns, its scripts stand still and the recorded
// requests can be read without locking.
class HttpClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Awaitable<T> aw) {
    return async::run_until_complete(ctx, std::move(aw));
  }

  // Runs the request and returns the error it must fail with.
  HttpError failure(ClientRequest req) {
    // An exception other than HttpError passes through to the test.
    try {
      auto resp = run(client.send(std::move(req)));
      // ADD_FAILURE marks the test as failed but does not leave the function, so a stand-alone
      // error is returned below to give the caller something to inspect.
      ADD_FAILURE() << "request succeeded with status " << resp.status;
    } catch (const HttpError& e) {
      return e;
    }
    return HttpError(HttpErrorKind::other, "no error");
  }

  // Declared ahead of client, which is built from its executor and must be destroyed first.
  // Members are destroyed in reverse order.
  asio::io_context ctx;
  HttpClient client{ctx.get_executor()};
};

// --- requests and responses -----------------------------------------------------------------

Awaitable<void> echo_script(Conn conn, RawRequest req) {
  // The brackets make an empty body visible: a POST of "hello" to /big gives "POST /big [hello]",
  // a bare GET gives "GET /big []".
  std::string body = req.method + " " + req.target + " [" + req.body + "]";
  HeaderList headers = {{"X-Seen-Header", req.header("X-Test")}};
  co_await conn->respond(200, body, headers, req.method == "HEAD");
}

TEST_F(HttpClientTest, SendsMethodHeadersAndBody) {
  RawServer server(ctx, echo_script);
  struct Case {
    std::string method;
    std::string body;
    bool expect_length;  // a Content-Length header goes out
  };
  // The expect_length column separates two kinds of empty body: POST announces a length of 0,
  // while GET, HEAD, DELETE and OPTIONS send no Content-Length at all. DELETE with a body does
  // send one. PROPFIND stands for methods outside the usual set.
  const std::vector<Case> cases = {
      {"GET", "", false},        {"POST", "hello", true},      {"POST", "", true},
      {"PUT", "put body", true}, {"PATCH", "{\"a\":1}", true}, {"DELETE", "", false},
      {"DELETE", "gone", true},  {"OPTIONS", "", false},       {"PROPFIND", "<xml/>", true},
      {"HEAD", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " with body '" + c.body + "'");
    // One server serves all the cases, so each compares against the count it started from.
    size_t before = server.requests().size();
    ClientRequest req;
    req.method = c.method;
    req.url = server.url("/echo?x=1&y=%20");
    req.headers.set("X-Test", "value " + c.method);
    req.body = c.body;
    auto resp = run(client.send(req));

    ASSERT_EQ(server.requests().size(), before + 1);
    const auto& seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/echo?x=1&y=%20");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.header("X-Test"), "value " + c.method);
    // Needs has_header, because header() returns "" for a missing field as well.
    EXPECT_EQ(seen.has_header("Content-Length"), c.expect_length);
    if (c.expect_length) {
      EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.body.size()));
    }
    // libcurl can add "Expect: 100-continue" to an upload by itself, so its absence has to be
    // checked.
    EXPECT_FALSE(seen.has_header("Expect"));
    // rfind with position 0 can match only at the very start, which makes this a prefix test. The
    // version after the slash is left open.
    EXPECT_EQ(seen.header("User-Agent").rfind("corvane/", 0), 0u);

    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.headers.get("x-seen-header"), "value " + c.method);
    EXPECT_EQ(resp.effective_url, req.url);
    std::string expected = c.method + " /echo?x=1&y=%20 [" + c.body + "]";
    // The HEAD response announces the length of the echoed text but carries none of it, so the
    // client must neither wait for those bytes nor report any.
    EXPECT_EQ(resp.body, c.method == "HEAD" ? "" : expected);
  }
}

TEST_F(HttpClientTest, LargeBodyIsSentWithoutWaitingForContinue) {
  RawServer server(ctx, echo_script);
  ClientRequest req;
  req.method = "POST";
  req.url = server.url("/big");
  // 3 MiB is large enough that libcurl would by default ask for permission with an Expect header.
  // The scripted server never sends "100 Continue", so a client that asks has to sit out its own
  // wait.
  req.body = std::string(3 * 1024 * 1024, 'x');
  req.total_timeout = 5s;
  auto start = Clock::now();
  auto resp = run(client.send(req));
  EXPECT_LT(Clock::now() - start, 900ms);  // a client waiting for "100 Continue" stalls 1 s
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body.size(), req.body.size());
  EXPECT_FALSE(server.requests()[0].has_header("Expect"));
  EXPECT_EQ(resp.status, 200);
}

TEST_F(HttpClientTest, ErrorStatusesAreReturnedWithBodyAndAllHeaders) {
  RawServer server(ctx, [](Conn conn, RawRequest req) -> Awaitable<void> {
    // The path carries the status to answer with: "/404" gives 404.
    int status = std::stoi(req.target.substr(1));
    // The two spellings of Set-Cookie must come back as two values of one header, in the order
    // sent. X-Blank covers a header with an empty value.
    HeaderList headers = {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"X-Blank", ""}};
    // A 204 response has no body by definition, so the text is left out for it.
    std::string body = status == 204 ? "" : "{\"detail\":\"nope\"}";
    co_await conn->respond(status, body, headers);
  });
  for (int status : {201, 204, 400, 404, 429, 500, 503}) {
    SCOPED_TRACE(status);
    ClientRequest req;
    req.url = server.url("/" + std::to_string(status));
    auto resp = run(client.send(req));
    EXPECT_EQ(resp.status, status);
    // Of the statuses tried, ok() must hold for 201 and 204 and fail for 400 and above. An error
    // status is a normal result here, not an exception.
    EXPECT_EQ(resp.ok(), status < 300);
    EXPECT_EQ(resp.body, status == 204 ? "" : "{\"detail\":\"nope\"}");
    EXPECT_EQ(resp.headers.get_all("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(resp.headers.get("x-blank"), "");
  }
}

TEST_F(HttpClientTest, JsonBodySetsContentType) {
  RawServer server(ctx, [](Conn conn, RawRequest req) -> Awaitable<void> {
    auto value = json::parse(req.body);
    // The reply wraps the parsed body and the received Content-Type, so one round trip checks both
    // what was sent and how it was labelled.
    json::Object reply{{"got", value}, {"type", req.header("Content-Type")}};
    HeaderList headers = {{"Content-Type", "application/json"}};
    co_await conn->respond(200, json::dump(reply), headers);
  });
  ClientRequest req;
  req.method = "POST";
  req.url = server.url("/json");
  req.json_body(json::Object{{"name", "Zoë"}, {"n", 3}, {"list", json::Array{1, "two"}}});
  auto resp = run(client.send(req));
  auto reply = json::parse(resp.body);
  EXPECT_EQ(json::get_string(reply, "type"), "application/json");
  // The exact text pins the key order of the objects as well as the non-ASCII name, which must
  // survive encoding and decoding in both directions.
  EXPECT_EQ(json::dump(reply.at("got")), R"({"name":"Zoë","n":3,"list":[1,"two"]})");
  EXPECT_EQ(server.requests().at(0).header("Content-Type"), "application/json");
}

TEST_F(HttpClientTest, MultipartFormCarriesFieldsAndFiles) {
  RawServer server(ctx, echo_script);
  testing::TempHome temp("client-test");
  auto dir = temp.root();
  util::write_file_atomic(dir / "notes.md", "# notes from disk\n");

  ClientRequest req;
  req.method = "POST";
  req.url = server.url("/upload");
  // The four parts cover a plain field, a file from memory, a file from disk under its own name,
  // and the same disk file with another name and type. Without an explicit name the last path
  // component is used, here notes.md.
  req.parts.push_back(FormPart::field("purpose", "assistants"));
  req.parts.push_back(FormPart::file_data("file", "report.csv", "a,b\n1,2\n", "text/csv"));
  req.parts.push_back(FormPart::file("doc", (dir / "notes.md").string()));
  req.parts.push_back(
      FormPart::file("renamed", (dir / "notes.md").string(), "other.txt", "text/plain"));
  auto resp = run(client.send(req));
  EXPECT_EQ(resp.status, 200);

  ASSERT_EQ(server.requests().size(), 1u);
  const auto& seen = server.requests()[0];
  std::string type = seen.header("Content-Type");
  // An ASSERT, because the boundary is cut out of this value next and the remaining checks would
  // mean nothing without it.
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  const std::string& body = seen.body;
  EXPECT_EQ(body.rfind("--" + boundary + "\r\n", 0), 0u);
  // The final delimiter has two extra dashes after the boundary; without it the form would be
  // incomplete.
  EXPECT_NE(body.find("--" + boundary + "--"), std::string::npos);
  // The pieces include the blank line between part headers and content, and the CRLF that precedes
  // the next delimiter. The doc part is checked in two pieces, since its Content-Type is not fixed
  // by this test.
  for (const char* piece : {
           "Content-Disposition: form-data; name=\"purpose\"\r\n\r\nassistants\r\n",
           "Content-Disposition: form-data; name=\"file\"; filename=\"report.csv\"\r\n"
           "Content-Type: text/csv\r\n\r\na,b\n1,2\n\r\n",
           "Content-Disposition: form-data; name=\"doc\"; filename=\"notes.md\"\r\n",
           "\r\n\r\n# notes from disk\n\r\n",
           "Content-Disposition: form-data; name=\"renamed\"; filename=\"other.txt\"\r\n"
           "Content-Type: text/plain\r\n\r\n# notes from disk\n\r\n",
       })
    EXPECT_NE(body.find(piece), std::string::npos) << "missing: " << piece << "\nin:\n" << body;
}

TEST_F(HttpClientTest, RequestsThatCannotBeSentFailBeforeConnecting) {
  RawServer server(ctx, echo_script);
  std::vector<std::pair<std::string, ClientRequest>> cases;
  {
    ClientRequest req;
    req.url = server.url("/x");
    // Sent as it is, this value would end its line early and add a Host header of its own.
    req.headers.add("X-Injected", "a\r\nHost: elsewhere");
    cases.emplace_back("line break in a header value", req);
  }
  {
    ClientRequest req;
    req.url = server.url("/x");
    req.headers.add("Bad\nName", "v");
    cases.emplace_back("line break in a header name", req);
  }
  {
    ClientRequest req;
    req.url = server.url("/x");
    // A space in the method would shift the request line, so that "/other" would stand where the
    // target belongs.
    req.method = "GET /other";
    cases.emplace_back("method with a space", req);
  }
  {
    ClientRequest req;
    req.method = "POST";
    req.url = server.url("/x");
    req.parts.push_back(FormPart::file("f", "/nonexistent/corvane/file.bin"));
    cases.emplace_back("missing file part", req);
  }
  {
    ClientRequest req;
    req.url = "http://[::1";
    cases.emplace_back("malformed URL", req);
  }
  for (auto& [name, req] : cases) {
    SCOPED_TRACE(name);
    auto error = failure(req);
    EXPECT_EQ(kind_name(error), to_string(HttpErrorKind::other)) << error.what();
  }
  // accepted counts connections rather than requests, so zero shows that the server did not even
  // take a connection for these cases.
  EXPECT_EQ(server.accepted(), 0);
}

TEST_F(HttpClientTest, ResolveEntryPinsTheAddress) {
  RawServer server(ctx, echo_script);
  // The .test domain is reserved and does not exist in public DNS, so the request can reach the
  // server only through the resolve entry.
  std::string host = "pinned.test:" + std::to_string(server.port());
  ClientRequest req;
  req.url = "http://" + host + "/pinned";
  req.resolve.push_back(host + ":127.0.0.1");
  auto resp = run(client.send(req));
  EXPECT_EQ(resp.status, 200);
  ASSERT_EQ(server.requests().size(), 1u);
  // Pinning changes where the connection goes, not what is asked for: Host still carries the name
  // and port from the URL.
  EXPECT_EQ(server.requests()[0].header("Host"), host);
}

TEST_F(HttpClientTest, ProxyReceivesAbsoluteTarget) {
  RawServer proxy(ctx, echo_script);
  ClientRequest req;
  // origin.test does not resolve, so success means the client left the name to the proxy.
  req.url = "http://origin.test/path?q=1";
  req.proxy = proxy.base();
  auto resp = run(client.send(req));
  EXPECT_EQ(resp.status, 200);
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A proxy gets the whole URL as the request target instead of just the path, since it must learn
  // the origin from it.
  EXPECT_EQ(proxy.requests()[0].target, "http://origin.test/path?q=1");
  EXPECT_EQ(proxy.requests()[0].header("Host"), "origin.test");
}

// --- redirects ------------------------------------------------------------------------------

// "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers; "/to?<url>" redirects to <url>.
Awaitable<void> redirect_script(Conn conn, RawRequest req) {
  if (req.target.rfind("/to?", 0) == 0) {
    // Dropping the four characters of "/to?" leaves the URL to redirect to, including any query of
    // its own.
    HeaderList headers = {{"Location", req.target.substr(4)}};
    co_await conn->respond(302, "moved", headers);
    co_return;
  }
  // Dropping the five characters of "/hop/" leaves the number: "/hop/3" gives 3.
  int n = std::stoi(req.target.substr(5));
  if (n == 0) {
    HeaderList headers = {{"X-Final", "yes"}};
    co_await conn->respond(200, "arrived", headers);
  } else {
    HeaderList headers = {{"Location", "/hop/" + std::to_string(n - 1)}, {"X-Hop", "1"}};
    // Odd hops answer 301 and even ones 307, so a chain from 3 passes through 301, 307 and 301.
    // The Location is a bare path, which the client has to resolve against the current URL.
    co_await conn->respond(n % 2 ? 301 : 307, "hop", headers);
  }
}

TEST_F(HttpClientTest, Redirects) {
  RawServer server(ctx, redirect_script);
  struct Case {
    const char* name;
    bool follow;
    int max_redirects;
    int hops;
    int status;  // 0: fails with protocol
    std::string final_path;
  };
  // max_redirects is inclusive: three hops pass with a limit of 3 and fail with a limit of 2. The
  // first case stops at /hop/2, whose even number makes the expected status 307.
  const std::vector<Case> cases = {
      {"not followed", false, 10, 2, 307, "/hop/2"},
      {"followed", true, 10, 3, 200, "/hop/0"},
      {"exactly at the limit", true, 3, 3, 200, "/hop/0"},
      {"over the limit", true, 2, 3, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = server.requests().size();
    ClientRequest req;
    req.url = server.url("/hop/" + std::to_string(c.hops));
    req.follow_redirects = c.follow;
    req.max_redirects = c.max_redirects;
    if (c.status == 0) {
      auto error = failure(req);
      EXPECT_EQ(kind_name(error), to_string(HttpErrorKind::protocol)) << error.what();
      continue;
    }
    auto resp = run(client.send(req));
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.effective_url, server.url(c.final_path));
    // Following n redirects takes n + 1 requests, so three hops make four. Without following there
    // is exactly one.
    EXPECT_EQ(server.requests().size() - before, c.follow ? size_t(c.hops + 1) : 1u);
    if (c.follow) {
      EXPECT_EQ(resp.body, "arrived");
      EXPECT_EQ(resp.headers.get("X-Final"), "yes");
      EXPECT_FALSE(resp.headers.has("X-Hop"));  // headers of the final response only
      EXPECT_FALSE(resp.headers.has("Location"));
    } else {
      EXPECT_EQ(resp.body, "hop");
      EXPECT_EQ(resp.headers.get("Location"), "/hop/1");
    }
  }
}

TEST_F(HttpClientTest, AllowedSchemesRefuseRedirectsElsewhere) {
  RawServer server(ctx, redirect_script);
  // Nothing listens on this port, so an ftp hop that is really attempted ends in a connect error.
  // That tells it apart from a hop refused because of its scheme.
  uint16_t refused = closed_port(ctx);
  std::string ftp = "ftp://127.0.0.1:" + std::to_string(refused) + "/x";
  struct Case {
    std::string target;
    std::vector<std::string> schemes;
    int status;  // 0: fails
    // Compared only when status is 0; the last row just needs some value here.
    HttpErrorKind kind;
  };
  // The expected kind shows where a redirect was stopped: protocol means the scheme was refused,
  // connect means a connection was tried. A redirect to a file URL is refused even with an empty
  // list. The upper-case "HTTP" entry shows that schemes match without regard to case.
  const std::vector<Case> cases = {
      {ftp, {"http", "https"}, 0, HttpErrorKind::protocol},
      {"file:///etc/hostname", {"http", "https"}, 0, HttpErrorKind::protocol},
      {"file:///etc/hostname", {}, 0, HttpErrorKind::protocol},
      // Without a restriction the ftp hop is attempted (and refused by the closed port).
      {ftp, {}, 0, HttpErrorKind::connect},
      {server.url("/hop/0"), {"HTTP", "https"}, 200, HttpErrorKind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " allowed: " + util::join(c.schemes, ","));
    ClientRequest req;
    req.url = server.url("/to?" + c.target);
    req.follow_redirects = true;
    req.allowed_schemes = c.schemes;
    if (c.status) {
      EXPECT_EQ(run(client.send(req)).status, c.status);
    } else {
      auto error = failure(req);
      EXPECT_EQ(kind_name(error), to_string(c.kind)) << error.what();
    }
  }

  // The list applies to the first URL too, not just to redirect targets.
  ClientRequest direct;
  direct.url = "file:///etc/hostname";
  direct.allowed_schemes = {"http", "https"};
  EXPECT_EQ(kind_name(failure(direct)), "protocol");
}

// --- failures -------------------------------------------------------------------------------

TEST_F(HttpClientTest, ConnectionRefusedIsAConnectError) {
  ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(closed_port(ctx)) + "/";
  auto error = failure(req);
  EXPECT_EQ(kind_name(error), to_string(HttpErrorKind::connect)) << error.what();
  EXPECT_NE(std::string(error.what()), "");
  // A failed transfer must leave the client's bookkeeping as well; other tests repeat this check
  // for their own way of ending.
  EXPECT_EQ(client.active_transfers(), 0u);
}

TEST_F(HttpClientTest, BrokenResponsesAreProtocolErrors) {
  RawServer server(ctx, [](Conn conn, RawRequest req) -> Awaitable<void> {
    // Makes serve close the connection after the script returns. Left open, the client would
    // simply go on waiting: /half announces 100 bytes and sends 10.
    conn->keep_alive = false;
    if (req.target == "/half") {
      co_await conn->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..");
    } else if (req.target == "/half-chunked") {
      // One complete chunk but no "0\r\n\r\n" after it, so the close comes in the middle of the
      // body although no chunk is cut.
      std::string partial =
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("partial");
      co_await conn->write(partial);
    } else if (req.target == "/garbage") {
      co_await conn->write("SSH-2.0-OpenSSH\r\n\r\n");
    }
    // "/nothing": closes without a byte.
  });
  for (const char* path : {"/half", "/half-chunked", "/garbage", "/nothing"}) {
    SCOPED_TRACE(path);
    ClientRequest req;
    req.url = server.url(path);
    auto error = failure(req);
    EXPECT_EQ(kind_name(error), to_string(HttpErrorKind::protocol)) << error.what();
  }
}

TEST_F(HttpClientTest, PlainServerBehindHttpsIsATlsError) {
  // A TLS client opens with a handshake, not with a request that read_request could parse. The
  // on_accept form therefore answers the bare connection in plain HTTP, and the script stays empty
  // because it is not called.
  RawServer server(ctx, {}, [](Conn conn) -> Awaitable<void> {
    co_await conn->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  });
  ClientRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto error = failure(req);
  EXPECT_EQ(kind_name(error), to_string(HttpErrorKind::tls)) << error.what();
}

TEST_F(HttpClientTest, ResponseSizeCap) {
  RawServer server(ctx, [](Conn conn, RawRequest req) -> Awaitable<void> {
    // Both paths deliver the same 1000 bytes: /length announces the size up front, /chunked sends
    // ten chunks of 100 and the total is known only at the end.
    std::string body(1000, 'b');
    if (req.target == "/chunked") {
      co_await conn->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (int i = 0; i < 10; ++i) co_await conn->write(chunk(body.substr(0, 100)));
      co_await conn->write("0\r\n\r\n");
    } else {
      co_await conn->respond(200, body);
    }
  });
  struct Case {
    const char* path;
    size_t cap;
    bool streamed;
    bool fits;
  };
  // The cap is inclusive: 1000 bytes fit a cap of 1000 and fail at 999. The streamed case with a
  // cap of 250 has to be stopped part-way, after bytes may already have reached the callback.
  const std::vector<Case> cases = {
      {"/length", 999, false, false}, {"/chunked", 999, false, false},
      {"/chunked", 250, true, false}, {"/length", 1000, false, true},
      {"/chunked", 1000, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(c.cap));
    ClientRequest req;
    req.url = server.url(c.path);
    req.max_response_size = c.cap;
    // Held by shared_ptr so that the callback and the test use one counter, whatever copies are
    // made of the request.
    auto streamed = std::make_shared<size_t>(0);
    if (c.streamed) req.on_data = [streamed](std::string_view data) { *streamed += data.size(); };
    if (!c.fits) {
      auto error = failure(req);
      EXPECT_EQ(kind_name(error), to_string(HttpErrorKind::too_large)) << error.what();
      // The callback must not see a byte beyond the cap, even though the transfer fails anyway.
      // For the cases without a callback the counter is still 0.
      EXPECT_LE(*streamed, c.cap);
      continue;
    }
    auto resp = run(client.send(req));
    // The sum suits both kinds of case: the bytes are either kept in body or handed to the
    // callback.
    EXPECT_EQ(resp.body.size() + *streamed, 1000u);
  }
}

// A request that sets no limit of its own does not read an endless body into memory either;
// a streamed body has no default limit (nothing of it is kept).
TEST_F(HttpClientTest, BodiesReadIntoMemoryHaveADefaultCap) {
  RawServer server(ctx, [](Conn conn, RawRequest) -> Awaitable<void> {
    std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    co_await conn->write(head);
    // Built once and sent again and again, so the endless body costs the server side no more than
    // one 256 KiB piece.
    std::string piece = chunk(std::string(256 * 1024, 'e'));
    for (;;) co_await conn->write(piece);  // until the client hangs up
  });
  ClientRequest req;
  req.url = server.url("/endless");
  auto error = failure(req);
  EXPECT_EQ(kind_name(error), to_string(HttpErrorKind::too_large)) << error.what();
  // The message must name the limit that was hit, so that a caller who set none can tell where it
  // came from.
  EXPECT_NE(std::string(error.what()).find(std::to_string(kDefaultMaxResponseSize)),
            std::string::npos)
      << error.what();

  // Streamed: past the default, ended here by the callback.
  ClientRequest streamed;
  streamed.url = server.url("/endless");
  auto seen = std::make_shared<size_t>(0);
  streamed.on_data = [seen](std::string_view data) {
    *seen += data.size();
    // Stopping 1 MiB past the default shows that the streamed transfer really went beyond it. The
    // exception is also the test's way out of an endless response.
    if (*seen > kDefaultMaxResponseSize + (1u << 20)) throw std::runtime_error("enough");
  };
  // Stays empty if send returns normally, which makes the comparison below fail.
  std::string stopped;
  try {
    run(client.send(std::move(streamed)));
  } catch (const std::exception& e) {
    stopped = e.what();
  }
  EXPECT_EQ(stopped, "enough");
  EXPECT_GT(*seen, kDefaultMaxResponseSize);
}

// --- time limits ----------------------------------------------------------------------------

// "/silent": reads the request and says nothing. "/stall": headers and a first body byte, then
// nothing. "/drip": one body byte every 100 ms for a second, then the end.
Awaitable<void> slow_script(Conn conn, RawRequest req) {
  if (req.target == "/silent") {
    // Holds the connection open without sending, yet returns as soon as the client hangs up, so
    // the script does not sit out the full 10 s.
    co_await conn->peer_closes_within(10s);
  } else if (req.target == "/stall") {
    // Announces 10 bytes and sends one, so the client has begun the body when the silence starts.
    co_await conn->write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nx");
    co_await conn->peer_closes_within(10s);
  } else {
    co_await conn->write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    for (int i = 0; i < 10; ++i) {
      co_await async::sleep(100ms);
      co_await conn->write(std::to_string(i));
    }
  }
}

TEST_F(HttpClientTest, TimeLimits) {
  RawServer server(ctx, slow_script);
  struct Case {
    const char* name;
    const char* path;
    std::optional<std::chrono::milliseconds> total, idle;
    std::optional<HttpErrorKind> kind;  // nullopt: succeeds
  };
  // /drip sends a byte every 100 ms, about 1 s in all. That never reaches an idle limit of 400 ms,
  // but it overruns a total limit of 500 ms, and the last case must then report timeout rather
  // than idle_timeout.
  const std::vector<Case> cases = {
      {"total: silent server", "/silent", 300ms, std::nullopt, HttpErrorKind::timeout},
      {"total: stalled body", "/stall", 300ms, std::nullopt, HttpErrorKind::timeout},
      {"idle: silent server", "/silent", std::nullopt, 300ms, HttpErrorKind::idle_timeout},
      {"idle: stalled body", "/stall", std::nullopt, 300ms, HttpErrorKind::idle_timeout},
      {"idle: steady trickle keeps it alive", "/drip", std::nullopt, 400ms, std::nullopt},
      {"total: trickle too slow overall", "/drip", 500ms, 400ms, HttpErrorKind::timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req;
    req.url = server.url(c.path);
    req.total_timeout = c.total;
    req.idle_timeout = c.idle;
    auto start = Clock::now();
    if (!c.kind) {
      auto resp = run(client.send(req));
      EXPECT_EQ(resp.body, "0123456789");
      continue;
    }
    auto error = failure(req);
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(kind_name(error), to_string(*c.kind)) << error.what();
    // When both limits are set the total one is expected to fire, so the elapsed time is measured
    // against it.
    auto limit = c.total ? *c.total : *c.idle;
    // The 20 ms allow for timer rounding. The upper bound is generous, because a loaded machine
    // may be late but the limit must not be missed altogether.
    EXPECT_GE(elapsed, limit - 20ms);
    EXPECT_LT(elapsed, limit + 1500ms);
    EXPECT_EQ(client.active_transfers(), 0u);
  }
}

// --- cancellation and streaming -------------------------------------------------------------

struct StallProbe {
  async::OneShot<bool> partial_sent;  // the first time
  // A queue rather than a one-shot, because TimeLimitRaceCancelsTheRequest sends two requests
  // through the same probe and has to notice each stall.
  async::AsyncQueue<bool> partials;   // every time
  async::OneShot<bool> peer_closed;
};

// The returned lambda is a coroutine, and its captures live in the lambda object, not in the
// coroutine frame. RawServer's State owns that object and serve keeps State alive, so probe stays
// valid across the suspensions.
Script stall_after_partial(std::shared_ptr<StallProbe> probe) {
  return [probe](Conn conn, RawRequest) -> Awaitable<void> {
    // Sends 11 of the announced 1000 bytes, so the client is left in the middle of a body.
    co_await conn->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst bytes");
    probe->partial_sent.set_value(true);
    probe->partials.push(true);
    bool closed = co_await conn->peer_closes_within(5s);
    // Reports whether the client really dropped the connection within 5 s, as seen from the
    // server's side.
    probe->peer_closed.set_value(closed);
  };
}

TEST_F(HttpClientTest, CancelledTaskDropsTheTransferAtOnce) {
  auto probe = std::make_shared<StallProbe>();
  RawServer server(ctx, stall_after_partial(probe));
  // What the coroutine needs is passed as arguments, because parameters are copied into its frame
  // while captures would not be.
  run([](HttpClient* client, std::string url,
         std::shared_ptr<StallProbe> probe) -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto received = std::make_shared<std::string>();
    auto data_arrived = std::make_shared<async::OneShot<bool>>();
    ClientRequest req;
    req.url = url;
    req.on_data = [received, data_arrived](std::string_view data) {
      received->append(data);
      data_arrived->set_value(true);
    };
    // Runs the request alongside this coroutine, so the test can watch it and cancel it from
    // outside.
    auto task = async::Task<ClientResponse>::spawn(ex, client->send(req));
    auto sent = co_await probe->partial_sent.wait_for(5s);
    EXPECT_TRUE(sent.has_value());
    // Waiting for the server to send is not enough: the bytes must also have reached the callback.
    // Otherwise the cancel could hit the transfer before its body started, and received would
    // still be empty.
    auto arrived = co_await data_arrived->wait_for(5s);
    EXPECT_TRUE(arrived.has_value());
    EXPECT_EQ(*received, "first bytes");
    EXPECT_EQ(client->active_transfers(), 1u);

    auto start = Clock::now();
    task.cancel();
    bool cancelled = false;
    try {
      auto resp = co_await task.wait();
      (void)resp;
    } catch (const async::Cancelled&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    // Far below the 5 s for which the script would stay silent, so the cancel cannot have waited
    // for the server.
    EXPECT_LT(Clock::now() - start, 200ms);
    // The transfer must be gone by the time wait() reports the cancellation, not at some later
    // turn of the loop.
    EXPECT_EQ(client->active_transfers(), 0u);
    auto closed = co_await probe->peer_closed.wait_for(5s);
    EXPECT_EQ(closed, std::optional<bool>(true));
  }(&client, server.url("/stall"), probe));
}

TEST_F(HttpClientTest, TimeLimitRaceCancelsTheRequest) {
  auto probe = std::make_shared<StallProbe>();
  RawServer server(ctx, stall_after_partial(probe));
  // The time limits run on a manual clock that moves once the response has stalled.
  testing::ManualClock clock;
  auto expire_after_partial = [](std::shared_ptr<StallProbe> probe,
                                 testing::ManualClock* clock) -> Awaitable<void> {
    // One signal is taken for each stalled response, so the helper is started anew for each of the
    // two requests.
    bool sent = co_await probe->partials.pop();
    (void)sent;
    // The clock may move only once the limit is waiting on it. Advancing earlier would leave a
    // limit that starts afterwards with its full time still to run, and nothing would advance the
    // clock again.
    co_await clock->until_pending(1);
    clock->advance(300ms);
  };
  run([](HttpClient* client, std::string url, std::shared_ptr<StallProbe> probe,
         testing::ManualClock* clock, auto expire_after_partial) -> Awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    ClientRequest req;
    req.url = url;
    // Started before the race, because this coroutine is suspended in the race until the helper
    // has moved the clock.
    async::Task<void>::spawn(ex, expire_after_partial(probe, clock));
    // Index 1 is the sleep. The 300 ms step reaches it exactly, and the request loses because its
    // response has stalled.
    auto first = co_await (client->send(req) || async::sleep(300ms, *clock));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_EQ(client->active_transfers(), 0u);
    auto closed = co_await probe->peer_closed.wait_for(5s);
    EXPECT_EQ(closed, std::optional<bool>(true));

    // with_timeout gives up the same way.
    async::Task<void>::spawn(ex, expire_after_partial(probe, clock));
    // The same 300 ms step also covers this 200 ms limit. An empty result stands for the timeout.
    auto none = co_await async::with_timeout(client->send(req), 200ms, *clock);
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(client->active_transfers(), 0u);
  }(&client, server.url("/stall"), probe, &clock, expire_after_partial));
}

TEST_F(HttpClientTest, CallbackErrorEndsTheTransfer) {
  auto probe = std::make_shared<StallProbe>();
  RawServer server(ctx, stall_after_partial(probe));
  ClientRequest req;
  req.url = server.url("/stall");
  req.on_data = [](std::string_view) { throw std::runtime_error("consumer gave up"); };
  try {
    run(client.send(req));
    ADD_FAILURE() << "no exception";
  } catch (const HttpError& e) {
    // HttpError is caught ahead of runtime_error so that a callback exception turned into a client
    // error is told apart from the original coming through unchanged.
    ADD_FAILURE() << "wrapped: " << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "consumer gave up");
  }
  EXPECT_EQ(client.active_transfers(), 0u);
  // The server script advances only while ctx runs, so the context has to be run once more for it
  // to notice the closed connection.
  auto closed = run(probe->peer_closed.wait_for(5s));
  EXPECT_EQ(closed, std::optional<bool>(true));
}

// The server sends a piece, then waits until the client reported it before sending the next:
// a client that only delivers at the end makes the server give up and say so.
struct Relay {
  async::AsyncQueue<std::string> seen;
};

TEST_F(HttpClientTest, StreamingCallbackGetsChunksAsTheyArrive) {
  auto relay = std::make_shared<Relay>();
  RawServer server(ctx, [relay](Conn conn, RawRequest) -> Awaitable<void> {
    co_await conn->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (const char* piece : {"alpha", "beta", "gamma"}) {
      co_await conn->write(chunk(piece));
      auto got = co_await relay->seen.pop_for(3s);
      // An empty optional differs from any piece, so a timeout and a wrong or merged piece are
      // treated alike. The "[late]" chunk then shows up in pieces, and the test fails with a
      // visible difference instead of hanging.
      if (got != piece) {
        co_await conn->write(chunk("[late]"));
        break;
      }
    }
    co_await conn->write("0\r\n\r\n");
  });
  auto pieces = std::make_shared<std::vector<std::string>>();
  ClientRequest req;
  req.url = server.url("/stream");
  req.on_data = [relay, pieces](std::string_view data) {
    pieces->emplace_back(data);
    relay->seen.push(std::string(data));
  };
  auto resp = run(client.send(req));
  EXPECT_EQ(resp.status, 200);
  // A body handed to on_data is not kept in the response as well.
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(*pieces, (std::vector<std::string>{"alpha", "beta", "gamma"}));
}

TEST_F(HttpClientTest, EventStreamDeliversEachEventWhileOpen) {
  auto relay = std::make_shared<Relay>();
  RawServer server(ctx, [relay](Conn conn, RawRequest req) -> Awaitable<void> {
    if (req.target == "/limited") {
      HeaderList headers = {{"Content-Type", "application/json"}};
      co_await conn->respond(429, R"({"error":{"message":"slow down"}})", headers);
      co_return;
    }
    co_await conn->write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    // Events split across chunks in awkward places, CRLF and CR line ends, a comment; after each
    // piece the server waits for the events it completed.
    const std::vector<std::pair<std::string, int>> steps = {
        {": keep-alive\r\n\r\nevent: start\r\ndata: {\"n\":", 0},
        {"1}\r\n\r\ndata: line one\ndata: line two\n", 1},
        {"\n", 1},
        {"data: [DONE]\r", 0},
        {"\n\r\nevent: unfinished\ndata: dropped", 1},
    };
    // The number says how many events a piece completes. The first ends inside the data of
    // "start"; the second finishes it and leaves two data lines open; the lone newline closes
    // those. A CR at the end of a piece may be half of a CRLF, so [DONE] is complete only with the
    // fifth piece. That piece also opens an event with no blank line after it, which must be
    // dropped. Total: three.
    for (const auto& [bytes, completes] : steps) {
      co_await conn->write(chunk(bytes));
      for (int i = 0; i < completes; ++i) {
        auto got = co_await relay->seen.pop_for(3s);
        if (!got) {
          // Ends the response properly when an event does not arrive in time, so the client
          // returns and the checks below report what is missing.
          co_await conn->write("0\r\n\r\n");
          co_return;
        }
      }
    }
    co_await conn->write("0\r\n\r\n");
  });

  auto events = std::make_shared<std::vector<SseEvent>>();
  auto on_event = [relay, events](const SseEvent& e) {
    events->push_back(e);
    relay->seen.push(e.data);
  };
  ClientRequest req;
  req.url = server.url("/events");
  // Limits silence rather than the whole stream, in case the client and the server wait for each
  // other.
  req.idle_timeout = 5s;
  auto resp = run(client.send_sse(req, on_event));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(resp.headers.get("Content-Type"), "text/event-stream");
  // The test does not set this header, so send_sse has to add it.
  EXPECT_EQ(server.requests().at(0).header("Accept"), "text/event-stream");
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].event, "start");
  EXPECT_EQ((*events)[0].data, "{\"n\":1}");
  // An event without an event field has an empty name, and its two data lines are joined by a
  // newline.
  EXPECT_EQ((*events)[1].event, "");
  EXPECT_EQ((*events)[1].data, "line one\nline two");
  EXPECT_EQ((*events)[2].data, "[DONE]");
  // The server took one entry for each of the three expected events, so anything left over would
  // be the unfinished one.
  EXPECT_TRUE(relay->seen.empty()) << "an event was delivered after the stream ended";

  // An error status comes back with its body and no events.
  events->clear();
  // req and on_event are used again, so the shared list was cleared first; an event from this
  // reply would show up in it.
  req.url = server.url("/limited");
  auto limited = run(client.send_sse(req, on_event));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"error":{"message":"slow down"}})");
  EXPECT_TRUE(events->empty());
}

// An event stream may run for as long as it likes, but an event that never ends fails with
// too_large at the default cap instead of growing; events before it were delivered.
TEST_F(HttpClientTest, EndlessEventIsRefused) {
  RawServer server(ctx, [](Conn conn, RawRequest) -> Awaitable<void> {
    co_await conn->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The first event is complete; the second has started its data line and never gets a line end,
    // because the pieces that follow contain only x.
    co_await conn->write(chunk("data: first\n\ndata: "));
    std::string piece = chunk(std::string(64 * 1024, 'x'));
    for (;;) co_await conn->write(piece);  // until the client hangs up
  });
  ClientRequest req;
  req.url = server.url("/events");
  auto events = std::make_shared<std::vector<std::string>>();
  try {
    run(client.send_sse(req, [events](const SseEvent& e) { events->push_back(e.data); }));
    ADD_FAILURE() << "the endless event was accepted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::too_large) << e.what();
    // The message must speak of an event, not of the whole response, since the length of the
    // stream itself is not what is limited.
    EXPECT_NE(std::string(e.what()).find("an event larger than " +
                                         std::to_string(kDefaultMaxResponseSize)),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(*events, std::vector<std::string>{"first"});
  EXPECT_EQ(client.active_transfers(), 0u);
}

TEST_F(HttpClientTest, EventHandlerErrorEndsTheStream) {
  RawServer server(ctx, [](Conn conn, RawRequest) -> Awaitable<void> {
    co_await conn->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    co_await conn->write(chunk("data: one\n\n"));
    // Keeps the stream open after the event, so the request can end early only through the
    // handler's exception. The 2 s bound in the test relies on this being much longer.
    co_await conn->peer_closes_within(10s);
  });
  ClientRequest req;
  req.url = server.url("/events");
  auto start = Clock::now();
  EXPECT_THROW(
      run(client.send_sse(
          req, [](const SseEvent& e) { throw std::invalid_argument("bad event " + e.data); })),
      std::invalid_argument);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(client.active_transfers(), 0u);
}

// --- concurrency ----------------------------------------------------------------------------

TEST_F(HttpClientTest, ManyConcurrentRequests) {
  RawServer server(ctx, [](Conn conn, RawRequest req) -> Awaitable<void> {
    int id = std::stoi(req.target.substr(1));
    // Answers come back out of order: each handler lets the loop turn a different number of
    // times first.
    auto ex = co_await asio::this_coro::executor;
    // Each post gives the loop one turn. Id 7 takes 49 turns and id 8 takes 56 % 50 = 6, so the
    // later request can be answered first, without any real-time sleeps.
    for (int turn = 0; turn < (id * 7) % 50; ++turn) co_await asio::post(ex, asio::use_awaitable);
    co_await conn->respond(200, "reply " + std::to_string(id) + " " + req.body);
  });
  constexpr int kCount = 60;
  run([](HttpClient* client, std::string base) -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<async::Task<ClientResponse>> tasks;
    for (int i = 0; i < kCount; ++i) {
      ClientRequest req;
      // Odd ids are POSTs with their own body, even ids plain GETs. Id and body both come back in
      // the reply, so answers that got mixed up would not match.
      req.method = i % 2 ? "POST" : "GET";
      req.url = base + "/" + std::to_string(i);
      if (i % 2) req.body = "body" + std::to_string(i);
      tasks.push_back(async::Task<ClientResponse>::spawn(ex, client->send(req)));
    }
    // There is no co_await between the spawns and this check, so the transfers must already be
    // counted when spawn returns.
    EXPECT_GT(client->active_transfers(), 0u);
    for (int i = 0; i < kCount; ++i) {
      // Awaited in id order although the replies arrive in another, so a finished task has to keep
      // its result until someone asks for it.
      auto resp = co_await tasks[i].wait();
      std::string expected =
          "reply " + std::to_string(i) + " " + (i % 2 ? "body" + std::to_string(i) : std::string());
      EXPECT_EQ(resp.status, 200);
      EXPECT_EQ(resp.body, expected);
    }
    EXPECT_EQ(client->active_transfers(), 0u);
  }(&client, server.base()));
  EXPECT_EQ(server.requests().size(), size_t(kCount));
}

TEST_F(HttpClientTest, CallbacksMayStartNewRequests) {
  RawServer server(ctx, echo_script);
  auto inner = std::make_shared<std::optional<ClientResponse>>();
  ClientRequest req;
  req.url = server.url("/outer");
  HttpClient* c = &client;
  std::string inner_url = server.url("/inner");
  req.on_data = [c, inner, inner_url, ex = ctx.get_executor()](std::string_view) {
    ClientRequest next;
    next.url = inner_url;
    // The callback is an ordinary function and cannot co_await, so the inner request starts as a
    // coroutine of its own while the outer transfer is still inside its callback.
    asio::co_spawn(ex, c->send(next), [inner](std::exception_ptr e, ClientResponse r) {
      if (!e) *inner = std::move(r);
    });
  };
  auto resp = run(client.send(req));
  EXPECT_EQ(resp.status, 200);
  // run() returns once the outer request is done, and the inner one may still be under way. This
  // keeps the loop turning for up to 200 steps of at most 10 ms, about 2 s, and stops as soon as
  // the result is there.
  for (int i = 0; i < 200 && !inner->has_value(); ++i) ctx.run_one_for(10ms);
  // A failed inner request leaves the optional empty, so it is reported here.
  ASSERT_TRUE(inner->has_value());
  EXPECT_EQ((*inner)->body, "GET /inner []");
}

// --- loading libcurl ------------------------------------------------------------------------

bool libcurl_loaded() {
  // RTLD_NOLOAD returns a handle only if the library is already in the process and does not load
  // it, so asking does not change the answer. A successful call still adds a reference, which has
  // to be given back with dlclose.
  void* handle = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) return false;
  ::dlclose(handle);
  return true;
}

// libcurl is not linked into the program: the client loads it with its first request, so a run
// that builds clients and sends nothing never maps it.
TEST(HttpClientLoading, LibcurlIsLoadedWithTheFirstRequest) {
  // Loading is a matter of the whole process, so the test says something only when no request was
  // sent before it, as when each test runs in its own process.
  if (libcurl_loaded()) GTEST_SKIP() << "an earlier test in this process already loaded libcurl";
  asio::io_context ctx;
  HttpClient client(ctx.get_executor());
  EXPECT_FALSE(libcurl_loaded()) << "building a client loaded libcurl";

  ClientRequest req;
  // A refused connection is enough: the request needs no server, and the connect error shows that
  // it got as far as trying the network.
  req.url = "http://127.0.0.1:" + std::to_string(closed_port(ctx)) + "/";
  try {
    async::run_until_complete(ctx, client.send(std::move(req)));
    ADD_FAILURE() << "a request to a closed port succeeded";
  } catch (const HttpError& e) {
    EXPECT_EQ(kind_name(e), to_string(HttpErrorKind::connect)) << e.what();
  }
  EXPECT_TRUE(libcurl_loaded());
  EXPECT_EQ(client.active_transfers(), 0u);
}

}  // namespace
}  // namespace corvane::net
