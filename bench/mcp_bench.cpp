// One MCP tools/call round trip as the engine makes it: the registry runs the wrapped tool, the
// wrapper calls the server's echo tool through the client session, and the answer comes back as
// the tool's text.
//
// How the client's own share is measured:
//  - BM_McpCallInProcessPeer: the session runs on a transport whose peer lives in this process
//    and answers at once with a ready-made line (only the request id is spliced in). Each call
//    still pays everything the client does with a real server: the registry's argument check,
//    the wrapper, request numbering and bookkeeping, the time limit, serialising the request as
//    it would go on the wire, parsing the answer line and handing it to the waiting call, and
//    turning the content into text. Wall time here is the client's cost alone.
//  - BM_McpStdioCall/fake and /reference: real child processes over stdio (our C++ test server,
//    which answers at once, and the published reference server on Node.js). The wall time is the
//    whole round trip; the CPU column is this process's CPU time only (the child's is not
//    counted, waiting costs none), i.e. the client's share including its pipe reads and writes
//    and the event loop's wake-ups.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "corvane/log/log.hpp"
#include "corvane/mcp/client.hpp"
#include "corvane/mcp/session.hpp"
#include "corvane/tools/registry.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace corvane;

// Answers initialize, tools/list and tools/call at once, from prepared text.
class InProcessPeer final : public mcp::Transport {
 public:
  async::Awaitable<void> open(MessageHandler on_message, CloseHandler on_close) override {
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
    co_return;
  }

  async::Awaitable<void> send(json::Object message) override {
    // The request as the stdio transport writes it.
    std::string wire = json::dump(message);
    benchmark::DoNotOptimize(wire);
    const json::Value* id = json::find(message, "id");
    if (!id) co_return;  // a notification
    std::string method = json::get_string(message, "method");
    std::string id_text = std::to_string(id->as_int64());
    std::string line;
    if (method == "initialize") {
      line = R"({"jsonrpc":"2.0","id":)" + id_text +
             R"(,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},)"
             R"("serverInfo":{"name":"peer","version":"1"}}})";
    } else if (method == "tools/list") {
      line = R"({"jsonrpc":"2.0","id":)" + id_text +
             R"(,"result":{"tools":[{"name":"echo","description":"Echoes back the input",)"
             R"("inputSchema":{"type":"object","properties":{"message":{"type":"string",)"
             R"("description":"Message to echo"}},"required":["message"]}}]}})";
    } else {
      line = R"({"jsonrpc":"2.0","id":)" + id_text +
             R"(,"result":{"content":[{"type":"text","text":"Echo: hello from the bench"}]}})";
    }
    // The answer line as the client reads it.
    for (auto& m : mcp::read_messages(line)) on_message_(std::move(m));
  }

  async::Awaitable<void> close() override { co_return; }

 private:
  MessageHandler on_message_;
  CloseHandler on_close_;
};

json::Object echo_arguments() { return json::Object{{"message", "hello from the bench"}}; }

void expect_echo(benchmark::State& state, const std::string& result) {
  if (result != "Echo: hello from the bench")
    state.SkipWithError(("unexpected: " + result).c_str());
}

void BM_McpCallInProcessPeer(benchmark::State& state) {
  log::set_level(log::Level::warning);
  asio::io_context io;
  auto session = mcp::Session::create(io.get_executor(), std::make_unique<InProcessPeer>());
  async::run_until_complete(io, session->initialize());
  auto tools = async::run_until_complete(io, session->list_tools());
  tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<mcp::MCPToolWrapper>(session, "peer", tools.at(0), 30));
  for (auto _ : state) {
    std::string result = async::run_until_complete(
        io, registry.execute("mcp_peer_echo", echo_arguments(), tools::ToolContext{}));
    expect_echo(state, result);
  }
  async::run_until_complete(io, session->close());
}
BENCHMARK(BM_McpCallInProcessPeer)->Unit(benchmark::kMicrosecond);

// Arg 0: corvane-fake-mcp; 1: the reference server (skipped without Node.js or the peers).
void BM_McpStdioCall(benchmark::State& state) {
  log::set_level(log::Level::warning);
  const bool reference = state.range(0) == 1;
  config::MCPServerConfig server;
  if (reference) {
    fs::path bin = fs::path(MCP_PEERS_DIR) / "node_modules/.bin/mcp-server-everything";
    if (::access("/usr/bin/node", X_OK) != 0 || !fs::exists(bin)) {
      state.SkipWithError("Node.js or the reference servers are missing");
      return;
    }
    server.command = bin.string();
    server.args = {"stdio"};
  } else {
    server.command = FAKE_MCP_SERVER;
  }
  state.SetLabel(reference ? "reference" : "fake");
  config::OrderedMap<config::MCPServerConfig> servers;
  servers.insert_or_assign("peer", server);
  asio::io_context io;
  tools::ToolRegistry registry;
  mcp::ConnectionScope scope;
  async::run_until_complete(io,
                            mcp::connect_mcp_servers(io.get_executor(), servers, registry, scope));
  if (!registry.has("mcp_peer_echo")) {
    state.SkipWithError("the server did not connect");
    async::run_until_complete(io, scope.close());
    return;
  }
  for (auto _ : state) {
    std::string result = async::run_until_complete(
        io, registry.execute("mcp_peer_echo", echo_arguments(), tools::ToolContext{}));
    expect_echo(state, result);
  }
  async::run_until_complete(io, scope.close());
}
BENCHMARK(BM_McpStdioCall)
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
