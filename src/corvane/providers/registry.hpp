// The table of supported model services and the rules that pick one of them for a model
// identifier, given the `providers` section of the configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/config/schema.hpp"
#include "corvane/json/json.hpp"

namespace corvane::providers {

// Request parameters forced for models whose identifier contains `pattern`.
struct ModelOverride {
  std::string pattern;
  json::Object params;
};

// One supported service. Immutable; one row per entry of `providers` in the configuration.
struct ProviderSpec {
  std::string name;                   // the configuration key under `providers`
  std::vector<std::string> keywords;  // substrings of a model identifier that point here
  std::string display_name;
  std::string backend = "openai_compat";  // "openai_compat" or "anthropic"
  bool is_gateway = false;             // routes to many makers; identifiers keep their maker prefix
  bool is_local = false;               // runs on this machine, needs no credential
  std::string detect_by_key_prefix;    // informational only
  std::string detect_by_base_keyword;  // a substring of the endpoint that identifies the service
  std::string default_api_base;
  bool strip_model_prefix = false;  // send only the part after the first "/"
  std::vector<ModelOverride> model_overrides;
  std::vector<std::string> prompt_caching_model_patterns;  // empty: every model
  bool is_oauth = false;
  bool is_direct = false;  // the user supplies the whole endpoint; no credential required
  bool supports_prompt_caching = false;

  // display_name, or the name with the first letter of each word upper-cased.
  std::string label() const;
};

// The registry, in the order that breaks every tie of the matcher.
extern const std::vector<ProviderSpec> PROVIDERS;

// The row with exactly this name, or null.
const ProviderSpec* find_by_name(std::string_view name);

// The provider entry serving a model and the registry name it was found under; both null when
// nothing matched. `model` absent means agents.defaults.model.
struct ProviderMatch {
  const config::ProviderConfig* entry = nullptr;
  std::optional<std::string> name;
};

ProviderMatch match_provider(const config::Config& config,
                             std::optional<std::string_view> model = std::nullopt);
const config::ProviderConfig* get_provider(const config::Config& config,
                                           std::optional<std::string_view> model = std::nullopt);
std::optional<std::string> get_provider_name(const config::Config& config,
                                             std::optional<std::string_view> model = std::nullopt);
// The matched entry's api_key (possibly empty); null when nothing matched.
std::optional<std::string> get_api_key(const config::Config& config,
                                       std::optional<std::string_view> model = std::nullopt);
// The entry's apiBase when set and not empty, else the matched row's default endpoint when not
// empty, else null.
std::optional<std::string> get_api_base(const config::Config& config,
                                        std::optional<std::string_view> model = std::nullopt);

}  // namespace corvane::providers
