// The agent's side of MCP servers: choosing a server's transport, connecting every enabled
// server and registering its permitted tools as wrapped tools ("mcp_" + server + "_" + tool),
// inspecting every configured server for the settings screen, and the wrapper that calls a
// server's tool and turns the answer into text for the model.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/config/tools_config.hpp"
#include "corvane/json/json.hpp"
#include "corvane/mcp/session.hpp"
#include "corvane/tools/base.hpp"

namespace corvane::tools {
class ToolRegistry;
}

namespace corvane::mcp {

// "stdio", "sse" or "streamableHttp" (or whatever `type` says); "" when neither a command nor
// an address is configured.
std::string resolve_transport(const config::MCPServerConfig& server);

std::string wrapped_tool_name(const std::string& server, const std::string& tool);

// Whether `enabledTools` permits a tool, by its raw or its wrapped name, or by "*".
bool tool_enabled(const std::vector<std::string>& enabled_tools, const std::string& raw,
                  const std::string& wrapped);

// The text a call result gives the model: its content blocks in order, joined by line feeds;
// "(no output)" when there are none.
std::string render_content(const json::Array& content);

// The sessions opened for the engine; closed together at shutdown.
class ConnectionScope {
 public:
  void add(std::shared_ptr<Session> session) { sessions_.push_back(std::move(session)); }
  async::Awaitable<void> close();
  size_t size() const { return sessions_.size(); }

 private:
  std::vector<std::shared_ptr<Session>> sessions_;
};

struct ClientOptions {
  async::TimeSource* clock = &async::real_time();
  // Limit of opening, initializing and listing one server.
  async::Duration setup_timeout = std::chrono::seconds(60);
};

// Opens the transport of one server and starts an (uninitialized) session on it. Throws
// std::invalid_argument for "no command or url configured" and an unknown transport type.
std::shared_ptr<Session> open_session(async::Executor ex, const config::MCPServerConfig& server,
                                      const ClientOptions& options = {});

class MCPToolWrapper final : public tools::Tool {
 public:
  MCPToolWrapper(std::shared_ptr<Session> session, std::string server, const ToolInfo& tool,
                 int64_t timeout_s);

  std::string name() const override { return wrapped_name_; }
  std::string description() const override { return description_; }
  const json::Object& parameters() const override { return parameters_; }
  async::Awaitable<std::string> execute(json::Object params, tools::ToolContext ctx) override;

  const std::string& raw_name() const { return raw_name_; }

 private:
  std::shared_ptr<Session> session_;
  std::string raw_name_;
  std::string wrapped_name_;
  std::string description_;
  json::Object parameters_;
  int64_t timeout_s_;
};

// Connects every enabled server in order and registers its permitted tools. Failures of single
// servers are logged and skipped; what was opened goes into `scope` either way.
async::Awaitable<void> connect_mcp_servers(
    async::Executor ex, const config::OrderedMap<config::MCPServerConfig>& servers,
    tools::ToolRegistry& registry, ConnectionScope& scope, ClientOptions options = {});

// Every configured server (disabled ones too): {status, transport_type, tool_count,
// enabled_count, tools: [{name, wrapped_name, description, enabled}], error} by server name.
async::Awaitable<json::Object> inspect_mcp_servers(
    async::Executor ex, const config::OrderedMap<config::MCPServerConfig>& servers,
    ClientOptions options = {});

}  // namespace corvane::mcp
