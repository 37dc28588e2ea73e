// The streamable-HTTP transport against an MCP endpoint of ours on 127.0.0.1: the handshake with
// a session id, answers as JSON and as event streams, the protocol version header, and a fresh
// handshake when the server forgot the session. The HTTP+SSE transport's endpoint rules against
// a raw event-stream server. Also the reading of JSON-RPC messages and the choice of a server's
// transport.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corvane/mcp/client.hpp"
#include "corvane/mcp/transports.hpp"
#include "corvane/net/http_server.hpp"
#include "corvane/tools/registry.hpp"
#include "support/manual_clock.hpp"

namespace corvane::mcp {
namespace {

namespace asio = boost::asio;
using async::Awaitable;

// Checks the streamable HTTP and SSE transports against servers that run in the test's own
// process, and checks message classification and transport choice as plain tables. The fixture's
// endpoint and the client share one io_context, so both sides advance only while run() drives the
// loop. EndpointState ties them together: the handler records each request before judging it and
// looks session ids up in `live`, while the tests read or clear those fields between runs. The SSE
// tests use a raw socket server instead, which writes fixed bytes and keeps the stream open.
struct Seen {
  std::string method;
  std::optional<std::string> session;
  std::optional<std::string> version;
};

// `next_session` keeps counting when a test clears `live`, so a second handshake yields "sess-2"
// and can't be mistaken for the forgotten "sess-1".
struct EndpointState {
  int next_session = 1;
  std::set<std::string> live;
  std::vector<Seen> seen;
};

net::HttpResponse json_answer(const json::Value& id, json::Object result) {
  return net::HttpResponse::json(
      json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

// The request is recorded before any check, so one refused with 406, 400 or 404 still shows up in
// `seen`. Both parameters are taken by value, so the coroutine frame owns them for as long as it
// runs.
Awaitable<net::HttpResponse> handle(std::shared_ptr<EndpointState> state, net::HttpRequest req) {
  json::Value body = json::parse(req.body);
  std::string method = json::get_string(body, "method");
  // A header that was not sent is stored as nullopt, which lets the tests tell a missing session
  // or version from an empty one.
  state->seen.push_back(
      {method, req.headers.get("Mcp-Session-Id"), req.headers.get("MCP-Protocol-Version")});
  // The comparison is exact: a missing, reordered or replaced Accept value gives 406. A configured
  // "text/plain" that displaced the transport's own header would fail here on the first request.
  if (req.headers.get("Accept") != "application/json, text/event-stream") {
    co_return net::HttpResponse::text("not acceptable", 406);
  }
  // Handled ahead of the session checks, because a client starting a handshake has no id to send.
  if (method == "initialize") {
    std::string sid = "sess-" + std::to_string(state->next_session++);
    state->live.insert(sid);
    auto resp = json_answer(body.at("id"),
                            json::Object{{"protocolVersion", "2025-06-18"},
                                         {"capabilities", json::Object{{"tools", json::Object{}}}},
                                         {"serverInfo", json::Object{{"name", "http-fake"}}}});
    resp.headers.set("Mcp-Session-Id", sid);
    co_return resp;
  }
  auto sid = req.headers.get("Mcp-Session-Id");
  // No id at all gives 400, while an id that is not in `live` gives 404. The 404 is the answer
  // that makes the client start a new handshake.
  if (!sid) co_return net::HttpResponse::text("session id required", 400);
  if (!state->live.count(*sid)) co_return net::HttpResponse::text("no such session", 404);
  const json::Value* id = json::find(body, "id");
  // A body without an id is a notification, so there is nothing to answer. Since this comes after
  // the session checks, notifications need a live session too.
  if (!id) co_return net::HttpResponse::text("", 202);
  if (method == "tools/list") {
    // An event stream: a priming event without data, a notification, then the answer.
    json::Object tool{{"name", "echo"}, {"description", "Echoes"}};
    json::Object answer{
        {"jsonrpc", "2.0"}, {"id", *id}, {"result", json::Object{{"tools", json::Array{tool}}}}};
    // A blank line ends each event. A client that parsed the empty data as JSON, or took the first
    // message it read for its answer, would fail here; only the last event carries the request's
    // id.
    std::string stream = "id: 1\ndata:\n\n";
    stream +=
        "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n";
    stream += "event: message\nid: 2\ndata: " + json::dump(answer) + "\n\n";
    co_return net::HttpResponse::text(stream, 200, "text/event-stream");
  }
  if (method == "tools/call") {
    std::string message = json::get_string(body.at("params").at("arguments"), "message");
    co_return json_answer(
        *id, json::Object{{"content", json::Array{json::Object{{"type", "text"},
                                                               {"text", "Echo: " + message}}}}});
  }
  co_return net::HttpResponse::json(
      json::Object{{"jsonrpc", "2.0"},
                   {"id", *id},
                   {"error", json::Object{{"code", -32601}, {"message", "Method not found"}}}});
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::Router router;
    // The route captures its own shared_ptr rather than `this`, so the state lives as long as the
    // handler that uses it.
    auto state = state_;
    router.post("/mcp", [state](net::HttpRequest req) { return handle(state, std::move(req)); });
    server_ = std::make_unique<net::HttpServer>(io_.get_executor(), std::move(router));
    server_->start();
    // No port is passed to the server, so the URL can only be built from the one it reports after
    // start().
    url_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/mcp";
  }
  void TearDown() override { run(server_->stop()); }

  template <class T>
  T run(Awaitable<T> aw) {
    return async::run_until_complete(io_, std::move(aw));
  }

  // Declared first and so destroyed last: the server was built on this context's executor and must
  // go before it.
  asio::io_context io_;
  std::shared_ptr<EndpointState> state_ = std::make_shared<EndpointState>();
  std::unique_ptr<net::HttpServer> server_;
  std::string url_;
};

TEST_F(HttpClientTest, HandshakeSessionIdAndReinitialiseAfterExpiry) {
  HttpOptions options;
  options.url = url_;
  options.headers = {{"Accept", "text/plain"}, {"X-Token", "t"}};  // ours win on a clash
  auto transport = std::make_unique<StreamableHttpTransport>(io_.get_executor(), options);
  // Taken before the transport is moved into the session, which owns it from then on; the pointer
  // is good only while the session keeps the transport.
  auto* http = transport.get();
  auto session = Session::create(io_.get_executor(), std::move(transport));
  run(session->initialize());
  EXPECT_EQ(session->protocol_version(), "2025-06-18");
  EXPECT_EQ(http->session_id(), std::optional<std::string>("sess-1"));

  auto tools = run(session->list_tools());
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "echo");

  // Only the ids go; `seen` and the counter stay. The next call still sends "sess-1", gets 404,
  // and the client has to handshake again and repeat the call with the same arguments.
  state_->live.clear();  // the server forgets every session
  auto result =
      run(session->call_tool("echo", json::Object{{"message", "again"}}, std::chrono::seconds(10)));
  EXPECT_EQ(render_content(result.content), "Echo: again");
  EXPECT_EQ(http->session_id(), std::optional<std::string>("sess-2"));

  struct Expect {
    std::string method;
    std::optional<std::string> session;
    std::optional<std::string> version;
  };
  // The second "initialize" must carry neither header, although the client held both a session id
  // and a negotiated version just before it.
  const std::vector<Expect> expected = {
      {"initialize", std::nullopt, std::nullopt},
      {"notifications/initialized", "sess-1", "2025-06-18"},
      {"tools/list", "sess-1", "2025-06-18"},
      {"tools/call", "sess-1", "2025-06-18"},  // answered 404
      {"initialize", std::nullopt, std::nullopt},
      {"notifications/initialized", "sess-2", "2025-06-18"},
      {"tools/call", "sess-2", "2025-06-18"},
  };
  // An ASSERT, because the loop below indexes `seen` by the size of `expected` and would read past
  // its end if requests were missing.
  ASSERT_EQ(state_->seen.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(state_->seen[i].method, expected[i].method) << i;
    EXPECT_EQ(state_->seen[i].session, expected[i].session) << i;
    EXPECT_EQ(state_->seen[i].version, expected[i].version) << i;
  }
  run(session->close());
}

TEST_F(HttpClientTest, ConnectRegistersToolsOfAnHttpServer) {
  config::OrderedMap<config::MCPServerConfig> servers;
  config::MCPServerConfig web;
  web.url = url_;
  servers.insert_or_assign("web", web);
  config::MCPServerConfig down;
  // Nothing is expected to listen on port 1, so this connection fails. The connect call must still
  // return normally, leaving only the tool of "web" registered.
  down.url = "http://127.0.0.1:1/mcp";
  servers.insert_or_assign("down", down);
  tools::ToolRegistry registry;
  ConnectionScope scope;
  run(connect_mcp_servers(io_.get_executor(), servers, registry, scope));
  // The registered name is "mcp_", the server's key in the map and the tool's raw name: "web" and
  // "echo" give "mcp_web_echo".
  EXPECT_EQ(registry.tool_names(), std::vector<std::string>{"mcp_web_echo"});
  EXPECT_EQ(run(registry.execute("mcp_web_echo", json::Object{{"message", "m"}}, {})), "Echo: m");
  run(scope.close());
}

// Pins the precedence: an explicit type beats the address, and a command beats a URL. With only a
// URL, its ending decides after trailing slashes are dropped, so "/sse//" gives sse. "/mysse"
// lacks the slash before "sse" and "/sse?token=1" doesn't end in it, so both give streamableHttp.
TEST(TransportResolution, FromTypeCommandAndAddress) {
  struct Case {
    std::optional<std::string> type;
    std::string command;
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "server", "", "stdio"},
      {std::nullopt, "server", "http://127.0.0.1/mcp", "stdio"},
      {std::nullopt, "", "http://127.0.0.1:8000/sse", "sse"},
      {std::nullopt, "", "http://127.0.0.1:8000/sse/", "sse"},
      {std::nullopt, "", "http://127.0.0.1:8000/sse//", "sse"},
      {std::nullopt, "", "http://127.0.0.1:8000/mcp", "streamableHttp"},
      {std::nullopt, "", "http://127.0.0.1:8000/ssex", "streamableHttp"},
      {std::nullopt, "", "http://127.0.0.1:8000/sse?token=1", "streamableHttp"},
      {std::nullopt, "", "http://127.0.0.1:8000/mysse", "streamableHttp"},
      {"streamableHttp", "", "http://127.0.0.1:8000/sse", "streamableHttp"},
      {"stdio", "", "", "stdio"},
      {std::string(), "", "http://127.0.0.1/x", "streamableHttp"},
      {std::nullopt, "", "", ""},
  };
  for (const auto& c : cases) {
    config::MCPServerConfig s;
    s.type = c.type;
    s.command = c.command;
    s.url = c.url;
    EXPECT_EQ(resolve_transport(s), c.expected) << c.command << " " << c.url;
  }
}

TEST(JsonRpcMessages, ReadAndClassify) {
  struct Case {
    std::string text;
    std::vector<MessageKind> kinds;  // one per message read
  };
  // A null id is accepted with an error but makes a method call invalid. In the batch the bare 3
  // is dropped and the two objects keep their order, though neither has a "jsonrpc" member.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {MessageKind::request}},
      {R"({"jsonrpc":"2.0","id":"a","method":"roots/list","params":{}})", {MessageKind::request}},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", {MessageKind::notification}},
      {R"({"result":{},"jsonrpc":"2.0","id":7})", {MessageKind::response}},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})",
       {MessageKind::response}},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", {MessageKind::invalid}},
      {R"({"jsonrpc":"2.0","method":5})", {MessageKind::invalid}},
      {R"({"jsonrpc":"2.0"})", {MessageKind::invalid}},
      {R"([{"id":1,"result":{}},3,{"method":"m"}])",
       {MessageKind::response, MessageKind::notification}},
  };
  for (const auto& c : cases) {
    std::vector<MessageKind> kinds;
    for (const auto& m : read_messages(c.text)) kinds.push_back(classify(json::Value(m)));
    EXPECT_EQ(kinds, c.kinds) << c.text;
  }
  EXPECT_THROW(read_messages("not json"), json::ParseError);
  // Valid JSON is not enough: a bare number is neither a message nor a batch, and is reported with
  // the same exception as broken text.
  EXPECT_THROW(read_messages("42"), json::ParseError);
}

// An event stream server that sends `opening` after the response head and then holds the
// connection open until the test ends: what a legacy HTTP+SSE endpoint misbehaving looks like.
class RawSseServer {
 public:
  // Port 0 lets the system pick a free port. The spawned serve() makes progress only while `io`
  // runs and works through `this`, so the object must stay in place during that time.
  RawSseServer(asio::io_context& io, std::string opening)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        opening_(std::move(opening)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  ~RawSseServer() { acceptor_.close(); }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/sse";
  }

 private:
  // Accepts a single connection, the client's event stream, and then returns; nothing here answers
  // a second one.
  Awaitable<void> serve() {
    try {
      auto socket = std::make_shared<asio::ip::tcp::socket>(
          co_await acceptor_.async_accept(asio::use_awaitable));
      // Keeps the socket open after the coroutine returns. Without it the client would see the
      // stream end right after the opening, instead of a server that goes silent.
      held_ = socket;
      std::string head;
      co_await asio::async_read_until(*socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                      asio::use_awaitable);
      // With neither a length nor chunked encoding in the head, the body lasts until the
      // connection closes. The string is a local because the write only refers to its bytes, and
      // the coroutine frame keeps them until the write is done.
      std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n" +
          opening_;
      co_await asio::async_write(*socket, asio::buffer(reply), asio::use_awaitable);
    } catch (const std::exception&) {
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  std::string opening_;
  std::shared_ptr<asio::ip::tcp::socket> held_;
};

TEST(SseTransportTest, RefusesAnEndpointOnAnotherOriginAndAStreamWithoutOne) {
  struct Case {
    const char* name;
    std::string opening;
    std::string error;
  };
  // The errors are matched as substrings. The second case keeps the stream's host and changes only
  // the port, so the port has to count as part of the origin.
  const Case cases[] = {
      {"foreign origin", "event: endpoint\ndata: http://elsewhere.example/message?s=1\n\n",
       "the server named an endpoint on another origin: http://elsewhere.example/message?s=1"},
      {"other port", "event: endpoint\ndata: http://127.0.0.1:1/message\n\n",
       "the server named an endpoint on another origin"},
      {"no endpoint", ": keep-alive\n\n", "the MCP server sent no endpoint event"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    // Without an endpoint the wait runs out at once; with one, the real clock's 30 s are ample.
    corvane::testing::ManualClock clock;
    clock.set_auto_advance(true);
    RawSseServer server(io, c.opening);
    SseOptions options;
    options.url = server.url();
    // Only the keep-alive case takes the manual clock: its opening is an SSE comment line, which
    // yields no event. The clock is declared before the transport and so outlives the pointer
    // stored here.
    if (c.opening.find("endpoint") == std::string::npos) options.clock = &clock;
    SseTransport transport(io.get_executor(), options);
    std::string error;
    // The closure is a temporary, but it lives to the end of this full expression, which includes
    // the whole run, so its captured references hold across each suspension.
    async::run_until_complete(io, [&]() -> Awaitable<void> {
      try {
        co_await transport.open([](json::Object) {}, [](std::string) {});
      } catch (const std::exception& e) {
        error = e.what();
      }
      // Placed after the handler because co_await is not allowed inside a catch block; this way it
      // runs whether open() threw or not.
      co_await transport.close();
    }());
    // If open() succeeds, `error` stays empty and the search finds nothing, so an endpoint
    // accepted by mistake fails the test.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
}

// The endpoint event names a path: it is resolved against the stream's URL. (Messages on the
// stream are covered by the reference server's tests.)
TEST(SseTransportTest, EndpointIsResolvedAgainstTheStreamUrl) {
  asio::io_context io;
  RawSseServer server(io, "event: endpoint\ndata: /message?sessionId=abc\n\n");
  SseOptions options;
  options.url = server.url();
  SseTransport transport(io.get_executor(), options);
  async::run_until_complete(io, [&]() -> Awaitable<void> {
    co_await transport.open([](json::Object) {}, [](std::string) {});
    co_await transport.close();
  }());
  std::string expected = server.url();
  expected.replace(expected.size() - 4, 4, "/message?sessionId=abc");
  EXPECT_EQ(transport.endpoint(), expected);
}

}  // namespace
}  // namespace corvane::mcp
