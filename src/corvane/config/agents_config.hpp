// Settings section "agents": the defaults of the agent (workspace, model, limits).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::config {

inline constexpr std::string_view kDefaultWorkspace = "~/.corvane/workspace";
inline constexpr std::string_view kDefaultModel = "anthropic/claude-opus-4-5";

struct AgentDefaults {
  std::string workspace{kDefaultWorkspace};
  std::string model{kDefaultModel};
  std::string provider = "auto";
  std::int64_t max_tokens = 8192;
  std::int64_t context_window_tokens = 65536;
  double temperature = 0.1;
  std::int64_t max_tool_iterations = 40;
  std::optional<std::string> reasoning_effort;
  // Limits of every model call: an attempt fails when no byte arrived for this long...
  double provider_idle_timeout = 120;  // seconds
  // ...the whole call, retries and their waits included, ends within this long...
  double provider_call_timeout = 600;  // seconds
  // ...and a reply body longer than this fails.
  std::int64_t provider_max_response_bytes = std::int64_t{64} << 20;

  bool operator==(const AgentDefaults&) const = default;
};

struct AgentsConfig {
  AgentDefaults defaults;

  bool operator==(const AgentsConfig&) const = default;
};

}  // namespace corvane::config
