// Whole turns of the built binary that call MCP tools: corvane-fake-llm asks for a tool of a
// configured MCP server, and the answer it gets back in its next request is the server's own.
// The published reference server (tests/peers) runs over stdio as a child of corvane, and over
// HTTP+SSE and streamable HTTP as a child of the test on 127.0.0.1 port 0; our own small server
// (corvane-fake-mcp) supplies a tool that never answers, for the time limit and for /stop.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "corvane/json/json.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = corvane::json;
namespace asio = boost::asio;
using corvane::async::Awaitable;
using corvane::testing::CommandProcess;
using corvane::testing::FakeLlmProcess;
using corvane::testing::RawClient;

const fs::path kPeers = MCP_PEERS_DIR;

fs::path build_dir() { return fs::path(CORVANE_BINARY).parent_path(); }
fs::path reference_server() { return kPeers / "node_modules/.bin/mcp-server-everything"; }
std::string node_options() { return "--require " + (kPeers / "loopback.cjs").string(); }

// The content of the last message of a recorded chat request.
std::string last_message(const json::Object& request, const std::string& role) {
  const auto& messages = request.at("body").as_object().at("messages").as_array();
  const auto& last = messages.back().as_object();
  EXPECT_EQ(last.at("role").as_string(), role);
  const json::Value& content = last.at("content");
  return content.is_string() ? std::string(content.as_string()) : json::dump(content);
}

// The tools a recorded chat request offered the model, by name.
std::vector<std::string> offered_tools(const json::Object& request) {
  std::vector<std::string> names;
  const json::Value* tools = json::find(request.at("body"), "tools");
  if (!tools || !tools->is_array()) return names;
  for (const auto& t : tools->as_array()) {
    names.emplace_back(t.as_object().at("function").as_object().at("name").as_string());
  }
  return names;
}

class McpTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_.home();
    fs::create_directories(home_ / ".corvane");
  }

  void TearDown() override {
    if (web_) web_->terminate();
    if (peer_) peer_->terminate();
  }

  static bool have_reference_server() {
    return ::access("/usr/bin/node", X_OK) == 0 && fs::exists(reference_server());
  }

  // config.json with the fake model and `servers` as tools.mcpServers.
  void write_config(int llm_port, const json::Object& servers) {
    json::Object cfg{
        {"agents", json::Object{{"defaults", json::Object{{"provider", "custom"},
                                                          {"model", "fake-model"},
                                                          {"workspace", workspace().string()}}}}},
        {"providers",
         json::Object{{"custom", json::Object{{"apiKey", "test-key"},
                                              {"apiBase", "http://127.0.0.1:" +
                                                              std::to_string(llm_port) + "/v1"}}}}},
        {"tools", json::Object{{"mcpServers", servers}}}};
    std::ofstream(home_ / ".corvane" / "config.json") << json::dump(cfg);
  }

  // Starts the reference server in `mode` on 127.0.0.1 port 0; its base URL.
  std::string start_reference_http(const std::string& mode) {
    peer_ = std::make_unique<CommandProcess>(
        std::vector<std::string>{reference_server().string(), mode},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "PORT=0", "NODE_OPTIONS=" + node_options()});
    std::string line = peer_->wait_for_line("loopback: listening on 127.0.0.1:");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) << peer_->output();
    return "http://127.0.0.1:" + std::string(m[1]);
  }

  using Outcome = corvane::testing::ShellOutcome;

  // `corvane agent -m MESSAGE` to its end, with an empty environment but HOME and PATH.
  Outcome run_agent(const std::string& message) const {
    std::string cmd = "env -i HOME=" + home_.string() + " PATH=/usr/bin:/bin TERM=dumb " +
                      CORVANE_BINARY + " agent -m '" + message + "' 2>&1";
    return corvane::testing::run_shell(cmd);
  }

  fs::path workspace() const { return home_ / "ws"; }

  corvane::testing::TempHome temp_{"mcp-turn"};
  fs::path home_;
  std::unique_ptr<CommandProcess> peer_;
  std::unique_ptr<CommandProcess> web_;
};

// The reference server's echo tool over each transport: the model gets the server's answer.
TEST_F(McpTurn, EchoOfTheReferenceServerComesBackOverEachTransport) {
  if (!have_reference_server()) GTEST_SKIP() << "Node.js or the reference servers are missing";
  struct Case {
    std::string transport;
    std::string url_path;  // empty: stdio
  };
  const std::vector<Case> cases{{"stdio", ""}, {"sse", "/sse"}, {"streamableHttp", "/mcp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    json::Object server;
    if (c.url_path.empty()) {
      server = json::Object{{"command", reference_server().string()},
                            {"args", json::Array{"stdio"}},
                            {"env", json::Object{{"NODE_OPTIONS", node_options()}}}};
    } else {
      // The transport follows from the address alone.
      server = json::Object{{"url", start_reference_http(c.transport) + c.url_path}};
    }
    fs::path dir = temp_.root() / c.transport;
    fs::create_directories(dir);
    FakeLlmProcess fake(build_dir(), dir,
                        R"([
      {"tool_calls": [{"id": "e1", "name": "mcp_everything_echo",
                       "arguments": {"message": "hello over )" +
                            c.transport + R"("}}]},
      {"text": "The server said it back."}])");
    write_config(fake.port(), json::Object{{"everything", server}});

    Outcome r = run_agent("echo something");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("The server said it back."), std::string::npos) << r.out;
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u) << r.out;
    auto tools = offered_tools(requests[0]);
    EXPECT_NE(std::find(tools.begin(), tools.end(), "mcp_everything_echo"), tools.end()) << r.out;
    EXPECT_EQ(last_message(requests[1], "tool"), "Echo: hello over " + c.transport) << r.out;
    if (peer_) {
      peer_->terminate();
      peer_.reset();
    }
  }
}

// A tool that never answers runs into the server's toolTimeout; the turn goes on with the text.
TEST_F(McpTurn, AHangingToolTimesOutAndTheTurnFinishes) {
  FakeLlmProcess fake(build_dir(), temp_.root(), R"([
    {"tool_calls": [{"id": "s1", "name": "mcp_fake_slow", "arguments": {}}]},
    {"text": "Carried on without it."}])");
  write_config(
      fake.port(),
      json::Object{{"fake", json::Object{{"command", FAKE_MCP_SERVER}, {"toolTimeout", 1}}}});
  Outcome r = run_agent("try the slow one");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Carried on without it."), std::string::npos) << r.out;
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u) << r.out;
  EXPECT_EQ(last_message(requests[1], "tool"), "(MCP tool call timed out after 1s)");
}

// /stop while the turn waits on an MCP call ends the turn (the model is not asked again with a
// result) and tells the server the call is cancelled; the session goes on afterwards.
TEST_F(McpTurn, StopDuringAnMcpCallCancelsTheTurn) {
  FakeLlmProcess fake(build_dir(), temp_.root(), R"([
    {"tool_calls": [{"id": "s1", "name": "mcp_fake_slow", "arguments": {}}]},
    {"tool_calls": [{"id": "l1", "name": "mcp_fake_last_cancelled", "arguments": {}}]},
    {"text": "Back again."}])");
  write_config(
      fake.port(),
      json::Object{{"fake", json::Object{{"command", FAKE_MCP_SERVER}, {"toolTimeout", 300}}}});
  web_ = std::make_unique<CommandProcess>(
      std::vector<std::string>{CORVANE_BINARY, "web", "--port", "0"},
      std::vector<std::string>{"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "TERM=dumb"});
  std::string line = web_->wait_for_line("Serving the API and WebSocket on http://127.0.0.1:");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) << web_->output();
  uint16_t port = static_cast<uint16_t>(std::stoi(m[1]));

  auto frames_until = [](RawClient& ws, const char* type) -> Awaitable<std::vector<json::Object>> {
    std::vector<json::Object> frames;
    for (;;) {
      corvane::testing::WsFrame f = co_await ws.ws_read();
      if (f.opcode != 1) throw std::runtime_error("non-text frame " + std::to_string(f.opcode));
      frames.push_back(json::parse(f.payload).as_object());
      if (frames.back().at("type").as_string() == type) co_return frames;
    }
  };
  auto body = [](uint16_t port, decltype(frames_until) until) -> Awaitable<void> {
    RawClient ws = co_await RawClient::connect(port);
    std::string target = "/ws/chat?session_id=web:00000000004d";
    co_await ws.ws_handshake(target);
    auto hello = co_await until(ws, "connected");
    EXPECT_FALSE(hello.empty());
    co_await ws.ws_send(R"({"type": "message", "content": "call the slow one"})");
    auto started = co_await until(ws, "tool_start");
    EXPECT_NE(json::dump(started.back()).find("mcp_fake_slow"), std::string::npos)
        << json::dump(started.back());
    co_await ws.ws_send(R"({"type": "stop"})");
    auto stopped = co_await until(ws, "response_end");
    EXPECT_EQ(stopped.back().at("content"), "Stopped 1 task(s).");
    for (const auto& f : stopped) EXPECT_NE(f.at("type"), "tool_end") << json::dump(f);

    co_await ws.ws_send(R"({"type": "message", "content": "and now?"})");
    auto next = co_await until(ws, "response_end");
    EXPECT_EQ(next.back().at("content"), "Back again.");
  };
  asio::io_context io;
  corvane::testing::run_test(io, body(port, frames_until), std::chrono::seconds(60));

  // Three model calls: the stopped turn's first, then the next turn's two. The stopped turn never
  // came back to the model with a result of the slow call.
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u) << web_->output();
  for (const auto& request : requests) {
    EXPECT_EQ(json::dump(request).find("MCP tool call"), std::string::npos) << json::dump(request);
  }
  EXPECT_NE(last_message(requests[1], "user").find("and now?"), std::string::npos);
  // The server was told: the id of the slow call is the last one it saw cancelled.
  std::string cancelled = last_message(requests[2], "tool");
  EXPECT_NE(cancelled, "none");
  EXPECT_TRUE(std::regex_match(cancelled, std::regex(R"(\d+)"))) << cancelled;
  EXPECT_EQ(web_->terminate(), 0) << web_->output();
}

}  // namespace
