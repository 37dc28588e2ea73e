/*
 * Chooses and sets up the provider that serves the agent's default model. match_provider and
 * find_by_name give the configured entry and the registry row for that model, and the row's
 * backend decides which class is built. Each provider made here passes through apply_generation
 * before it is returned, because the constructors do not receive the sampling settings and limits.
 * make_provider_lenient tests the credential first and hands over to make_provider when nothing is
 * missing.
 */
#include "corvane/providers/factory.hpp"

#include <algorithm>
#include <chrono>

#include "corvane/providers/anthropic.hpp"
#include "corvane/providers/openai_compat.hpp"
#include "corvane/providers/registry.hpp"
#include "corvane/providers/wire.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::providers {
namespace {

void apply_generation(LLMProvider& provider, const config::Config& config) {
  const config::AgentDefaults& defaults = config.agents.defaults;
  provider.generation.temperature = defaults.temperature;
  provider.generation.max_tokens = static_cast<int>(defaults.max_tokens);
  provider.generation.reasoning_effort = defaults.reasoning_effort;
  // Seconds become whole milliseconds: 1.5 gives 1500, and a negative setting gives 0.
  auto millis = [](double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(std::max(0.0, seconds) * 1000));
  };
  provider.limits.idle_timeout = millis(defaults.provider_idle_timeout);
  provider.limits.call_timeout = millis(defaults.provider_call_timeout);
  // Negative values are raised to 0 before the cast; as a size_t, -1 would become the largest
  // possible limit.
  provider.limits.max_response_bytes =
      static_cast<size_t>(std::max<std::int64_t>(0, defaults.provider_max_response_bytes));
}

// A model starting with "bedrock/" needs no key, nor does a registry row marked as OAuth, local or
// direct. Without a row a key is required.
bool credential_required(const std::string& model, const ProviderSpec* spec) {
  if (model.starts_with("bedrock/")) return false;
  return !(spec && (spec->is_oauth || spec->is_local || spec->is_direct));
}

}  // namespace

// The base class is initialised first, so join reads `lines` before it is moved into the member.
ProviderSetupError::ProviderSetupError(std::vector<std::string> lines)
    : std::runtime_error(util::join(lines, "\n")), lines_(std::move(lines)) {}

bool missing_required_credential(const config::Config& config) {
  const std::string& model = config.agents.defaults.model;
  ProviderMatch match = match_provider(config, model);
  const ProviderSpec* spec = match.name ? find_by_name(*match.name) : nullptr;
  bool has_key = match.entry && !match.entry->api_key.empty();
  return !has_key && credential_required(model, spec);
}

std::shared_ptr<LLMProvider> make_provider(const config::Config& config, async::Executor ex) {
  const std::string& model = config.agents.defaults.model;
  ProviderMatch match = match_provider(config, model);
  const ProviderSpec* spec = match.name ? find_by_name(*match.name) : nullptr;
  // A model without a registry row gets the OpenAI-compatible class, as does every backend other
  // than "anthropic".
  std::string backend = spec ? spec->backend : "openai_compat";
  const config::ProviderConfig* entry = match.entry;
  bool has_key = entry && !entry->api_key.empty();
  HeaderList headers = entry ? header_list(entry->extra_headers) : HeaderList{};

  std::shared_ptr<LLMProvider> provider;
  if (backend == "anthropic") {
    if (!has_key)
      throw ProviderSetupError(
          {"Error: Anthropic requires api_key.",
           "Set it in ~/.corvane/config.json under providers.anthropic section"});
    provider = std::make_shared<AnthropicProvider>(std::move(ex), entry->api_key,
                                                   get_api_base(config, model).value_or(""), model,
                                                   std::move(headers));
  } else {
    if (!has_key && credential_required(model, spec))
      throw ProviderSetupError({"Error: No API key configured.",
                                "Set one in ~/.corvane/config.json under providers section"});
    // An entry with an empty key still fills the optional; OpenAICompatProvider sends the same
    // placeholder credential for an empty key as for an absent one.
    std::optional<std::string> key;
    if (entry) key = entry->api_key;
    std::optional<ProviderSpec> row;
    if (spec) row = *spec;
    provider = std::make_shared<OpenAICompatProvider>(
        std::move(ex), key, get_api_base(config, model), model, std::move(headers), std::move(row));
  }
  apply_generation(*provider, config);
  return provider;
}

std::shared_ptr<LLMProvider> make_provider_lenient(const config::Config& config, async::Executor ex,
                                                   std::string* warning) {
  if (missing_required_credential(config)) {
    if (warning) *warning = std::string(kNoKeyWarning);
    // No registry row is passed, so this provider reports itself as "openai_compat" and uses that
    // class's default endpoint.
    auto provider = std::make_shared<OpenAICompatProvider>(
        std::move(ex), std::nullopt, std::nullopt, config.agents.defaults.model);
    apply_generation(*provider, config);
    return provider;
  }
  return make_provider(config, std::move(ex));
}

}  // namespace corvane::providers
