// The `agent` command.
#pragma once

#include <optional>
#include <string>

namespace corvane::cli {

struct AgentCommandOptions {
  std::optional<std::string> message;
  std::string session = "cli:direct";
  std::optional<std::string> workspace;
  std::optional<std::string> config;
  bool markdown = true;
  bool logs = false;
};

// Runs the command; returns the exit status (CommandExit may also end it early).
int run_agent_command(const AgentCommandOptions& options);

}  // namespace corvane::cli
