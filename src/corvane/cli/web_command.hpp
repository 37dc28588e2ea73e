// The `web` command: the agent behind a local HTTP server for the browser UI.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::cli {

struct WebCommandOptions {
  std::uint16_t port = 18888;
  std::optional<std::string> workspace;
  std::optional<std::string> config;
  bool verbose = false;
  // Other origins (scheme://host:port) allowed to call the API, e.g. a UI development server.
  std::vector<std::string> allow_origins;
};

int run_web_command(const WebCommandOptions& options);

}  // namespace corvane::cli
