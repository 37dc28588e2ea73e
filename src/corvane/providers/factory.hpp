// Builds the agent's provider from the configuration.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/async/async.hpp"
#include "corvane/config/schema.hpp"
#include "corvane/providers/base.hpp"

namespace corvane::providers {

// The configuration cannot give a provider (a credential is missing). `lines` are the messages
// for the user, in order; what() is them joined by a line feed.
class ProviderSetupError : public std::runtime_error {
 public:
  explicit ProviderSetupError(std::vector<std::string> lines);
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Whether the rules demand a credential for agents.defaults.model that the configuration lacks.
bool missing_required_credential(const config::Config& config);

// The provider for agents.defaults.model, with `generation` taken from agents.defaults. Throws
// ProviderSetupError when a required credential is missing. Used on configuration reloads,
// which must never end the process.
std::shared_ptr<LLMProvider> make_provider(const config::Config& config, async::Executor ex);

inline constexpr std::string_view kNoKeyWarning =
    "Warning: No API key configured. The Web UI will start, but chat will not work until you add "
    "an API key in Settings.";

// The web runtime's form: when a required credential is missing it sets `warning` to
// kNoKeyWarning (for the runtime to show) and returns a placeholder provider without credential
// or endpoint, whose calls fail with the service's refusal until the configuration is fixed.
std::shared_ptr<LLMProvider> make_provider_lenient(const config::Config& config, async::Executor ex,
                                                   std::string* warning = nullptr);

}  // namespace corvane::providers
