// The `gateway` command: the agent engine with the chat-platform channels.
#pragma once

#include <optional>
#include <string>

namespace corvane::cli {

struct GatewayCommandOptions {
  std::optional<long long> port;
  std::optional<std::string> workspace;
  std::optional<std::string> config;
  bool verbose = false;
};

int run_gateway_command(const GatewayCommandOptions& options);

}  // namespace corvane::cli
