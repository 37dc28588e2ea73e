// The configuration step shared by the runtime commands (agent, gateway, web).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "corvane/agent/agent_loop.hpp"
#include "corvane/config/schema.hpp"

namespace corvane::cli {

// Ends the command with a status after the message was printed.
class CommandExit : public std::runtime_error {
 public:
  explicit CommandExit(int status) : std::runtime_error("command exit"), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Loads the configuration for a runtime command: an explicit path must exist ("Error: Config
// file not found: ..." in red and exit status 1 otherwise); a first run writes the default file;
// the deprecated-key hint; the workspace option applies in memory only.
config::Config load_runtime_config(const std::optional<std::string>& config_path,
                                   const std::optional<std::string>& workspace);

// The engine's settings from the configuration, the same for every runtime.
agent::AgentLoopOptions engine_options(const config::Config& cfg);

}  // namespace corvane::cli
