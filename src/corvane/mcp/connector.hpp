// The engine's MCP connector backed by this module. Header-only on purpose: the runtimes that
// hand it to the engine link both the engine and this module, while neither library links the
// other.
#pragma once

#include <memory>
#include <utility>

#include "corvane/agent/services.hpp"
#include "corvane/mcp/client.hpp"

namespace corvane::mcp {

class Connector final : public agent::McpConnector {
 public:
  explicit Connector(async::Executor ex, ClientOptions options = {})
      : ex_(std::move(ex)), options_(options) {}

  async::Awaitable<void> connect_all(const config::OrderedMap<config::MCPServerConfig>& servers,
                                     tools::ToolRegistry& registry) override {
    co_await connect_mcp_servers(ex_, servers, registry, scope_, options_);
  }

  async::Awaitable<void> close() override { co_await scope_.close(); }

 private:
  async::Executor ex_;
  ClientOptions options_;
  ConnectionScope scope_;
};

}  // namespace corvane::mcp
