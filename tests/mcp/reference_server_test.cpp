// The MCP client against the published reference server (npm, installed into tests/peers by
// scripts/install-deps.sh) over each of its transports: stdio, HTTP+SSE and streamable HTTP. The
// server runs as a child of the test, listening on 127.0.0.1 only.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvane/log/log.hpp"
#include "corvane/mcp/client.hpp"
#include "corvane/mcp/transports.hpp"
#include "corvane/proc/process.hpp"
#include "corvane/tools/registry.hpp"

namespace corvane::mcp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kPeers = MCP_PEERS_DIR;

bool have_node() { return ::access("/usr/bin/node", X_OK) == 0; }

// A port nobody listens on right now.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class ReferenceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_node()) GTEST_SKIP() << "Node.js is not installed";
    ASSERT_TRUE(fs::exists(server_bin()))
        << "the reference servers are missing: run scripts/install-deps.sh";
  }
  void TearDown() override {
    if (http_server_) {
      run(http_server_->terminate(5s));
      http_server_.reset();
    }
  }

  static fs::path server_bin() { return kPeers / "node_modules/.bin/mcp-server-everything"; }
  static std::string node_options() { return "--require " + (kPeers / "loopback.cjs").string(); }

  template <class T>
  T run(async::Awaitable<T> aw) {
    return async::run_until_complete(io_, std::move(aw));
  }

  // Starts the server in `mode` on a free port and waits for its ready line; the base URL.
  std::string start_http(const std::string& mode, const std::string& ready) {
    int port = free_port();
    proc::Options options;
    options.program = server_bin().string();
    options.args = {mode};
    options.env_add = {{"PORT", std::to_string(port)}, {"NODE_OPTIONS", node_options()}};
    http_server_ =
        std::make_unique<proc::Process>(proc::Process::spawn(io_.get_executor(), options));
    auto* child = http_server_.get();
    bool up = run([child, ready]() -> async::Awaitable<bool> {
      for (;;) {
        auto line = co_await child->read_line(proc::Stream::err);
        if (!line) co_return false;
        if (line->find(ready) != std::string::npos) co_return true;
      }
    }());
    EXPECT_TRUE(up) << mode << " server did not start";
    return "http://127.0.0.1:" + std::to_string(port);
  }

  // Connects `server` as "everything" and calls its echo tool through the registered wrapper.
  void expect_echo(const config::MCPServerConfig& server) {
    config::OrderedMap<config::MCPServerConfig> servers;
    servers.insert_or_assign("everything", server);
    tools::ToolRegistry registry;
    ConnectionScope scope;
    log::Capture capture;
    run(connect_mcp_servers(io_.get_executor(), servers, registry, scope));
    std::string logged;
    for (const auto& entry : capture.entries()) logged += entry.level + ": " + entry.message + "\n";
    ASSERT_TRUE(registry.has("mcp_everything_echo")) << logged;
    auto result =
        run(registry.execute("mcp_everything_echo", json::Object{{"message", "hello peer"}}, {}));
    EXPECT_EQ(result, "Echo: hello peer");
    run(scope.close());
  }

  asio::io_context io_;
  std::unique_ptr<proc::Process> http_server_;
};

TEST_F(ReferenceServerTest, EchoOverStdio) {
  config::MCPServerConfig server;
  server.command = server_bin().string();
  server.args = {"stdio"};
  server.env.insert_or_assign("NODE_OPTIONS", node_options());
  expect_echo(server);
}

TEST_F(ReferenceServerTest, EchoOverHttpAndSse) {
  std::string base = start_http("sse", "Server is running on port");
  config::MCPServerConfig server;
  server.url = base + "/sse";  // the "/sse" suffix selects the transport
  EXPECT_EQ(resolve_transport(server), "sse");
  expect_echo(server);
}

TEST_F(ReferenceServerTest, EchoOverStreamableHttp) {
  std::string base = start_http("streamableHttp", "MCP Streamable HTTP Server listening on port");
  config::MCPServerConfig server;
  server.url = base + "/mcp";
  expect_echo(server);
}

}  // namespace
}  // namespace corvane::mcp
