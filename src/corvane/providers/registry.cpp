/*
 * Builds a fixed table of model services and picks one of its rows for a model identifier. The
 * matcher tries a provider forced by the configuration, then the identifier's prefix, then
 * keywords, then a local endpoint, and lastly a row that has a key. The getters below run that
 * match afresh on each call and return one part of its result, so they agree as long as the
 * configuration stays the same. The sole shared state is the constant table, whose order settles
 * ties.
 */
#include "corvane/providers/registry.hpp"

#include <cctype>

#include "corvane/util/strings.hpp"

namespace corvane::providers {
namespace {

// Fields not passed here keep the struct's defaults, so a plain row uses the "openai_compat"
// backend and needs an API key to be usable.
ProviderSpec make_row(std::string name, std::vector<std::string> keywords, std::string display_name,
                      std::string default_api_base) {
  ProviderSpec spec;
  spec.name = std::move(name);
  spec.keywords = std::move(keywords);
  spec.display_name = std::move(display_name);
  spec.default_api_base = std::move(default_api_base);
  return spec;
}

// Row order is behaviour, since the matcher takes the first row that fits. With keys for both,
// "qwen-deepseek" goes to "deepseek" because that row stands before "dashscope".
std::vector<ProviderSpec> build_table() {
  std::vector<ProviderSpec> rows;

  // With no keywords this row can't win the keyword pass. It is reached by a forced name, by a
  // "custom/" prefix with a key set, or in the final pass, where being first puts it ahead of
  // other rows with keys.
  ProviderSpec custom = make_row("custom", {}, "Custom", "http://localhost:8000/v1");
  custom.is_direct = true;
  rows.push_back(std::move(custom));

  ProviderSpec openrouter =
      make_row("openrouter", {"openrouter"}, "OpenRouter", "https://openrouter.ai/api/v1");
  openrouter.is_gateway = true;
  openrouter.detect_by_key_prefix = "sk-or-";
  openrouter.detect_by_base_keyword = "openrouter";
  openrouter.supports_prompt_caching = true;
  // Limits caching to "claude" models, as a gateway serves many makers. The "anthropic" row leaves
  // this list empty, which covers every model.
  openrouter.prompt_caching_model_patterns = {"claude"};
  rows.push_back(std::move(openrouter));

  ProviderSpec siliconflow =
      make_row("siliconflow", {"siliconflow"}, "SiliconFlow", "https://api.siliconflow.cn/v1");
  siliconflow.is_gateway = true;
  siliconflow.detect_by_base_keyword = "siliconflow";
  rows.push_back(std::move(siliconflow));

  ProviderSpec anthropic =
      make_row("anthropic", {"anthropic", "claude"}, "Anthropic", "https://api.anthropic.com/v1/");
  anthropic.backend = "anthropic";
  anthropic.supports_prompt_caching = true;
  rows.push_back(std::move(anthropic));

  rows.push_back(make_row("openai", {"openai", "gpt"}, "OpenAI", "https://api.openai.com/v1"));
  rows.push_back(make_row("deepseek", {"deepseek"}, "DeepSeek", "https://api.deepseek.com"));
  rows.push_back(make_row("gemini", {"gemini"}, "Gemini",
                          "https://generativelanguage.googleapis.com/v1beta/openai/"));
  rows.push_back(make_row("zhipu", {"zhipu", "glm", "zai"}, "Zhipu AI",
                          "https://open.bigmodel.cn/api/paas/v4/"));
  rows.push_back(make_row("dashscope", {"qwen", "dashscope"}, "DashScope",
                          "https://dashscope.aliyuncs.com/compatible-mode/v1"));

  ProviderSpec moonshot =
      make_row("moonshot", {"moonshot", "kimi"}, "Moonshot", "https://api.moonshot.ai/v1");
  moonshot.model_overrides.push_back({"kimi-k2.5", json::Object{{"temperature", 1.0}}});
  rows.push_back(std::move(moonshot));

  rows.push_back(make_row("minimax", {"minimax"}, "MiniMax", "https://api.minimax.io/v1"));
  rows.push_back(make_row("mimo", {"mimo"}, "MiMo", "https://api.xiaomimimo.com/v1"));

  ProviderSpec ollama =
      make_row("ollama", {"ollama", "nemotron"}, "Ollama", "http://localhost:11434/v1");
  ollama.is_local = true;
  ollama.detect_by_base_keyword = "11434";
  ollama.strip_model_prefix = true;
  rows.push_back(std::move(ollama));

  return rows;
}

// Lets "-" and "_" compare as equal once both sides have passed through here. Case is left alone,
// so callers lower it first.
std::string normalise(std::string_view text) {
  return util::replace_all(std::string(text), "-", "_");
}

// An empty needle is found in any text, so callers must rule out an empty keyword themselves.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

const config::ProviderConfig* entry_of(const config::Config& config, const ProviderSpec& spec) {
  return config.providers.find(spec.name);
}

bool has_key(const config::ProviderConfig* entry) { return entry && !entry->api_key.empty(); }

// Local and OAuth rows pass without a look at their entry, so a match on one of them may carry an
// empty key.
bool usable(const config::Config& config, const ProviderSpec& spec) {
  return spec.is_oauth || spec.is_local || has_key(entry_of(config, spec));
}

ProviderMatch matched(const config::Config& config, const ProviderSpec& spec) {
  return ProviderMatch{entry_of(config, spec), spec.name};
}

}  // namespace

// Filled during dynamic initialisation, so static initialisers in other source files must not rely
// on it. Pointers to its rows stay valid afterwards because the vector never changes.
const std::vector<ProviderSpec> PROVIDERS = build_table();

std::string ProviderSpec::label() const {
  if (!display_name.empty()) return display_name;
  std::string out = name;
  bool word_start = true;
  for (char& c : out) {
    bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
    if (letter && word_start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Any non-letter starts a new word, digits included: "ab_c2d" becomes "Ab_C2D".
    word_start = !letter;
  }
  return out;
}

const ProviderSpec* find_by_name(std::string_view name) {
  for (const auto& spec : PROVIDERS)
    if (spec.name == name) return &spec;
  return nullptr;
}

ProviderMatch match_provider(const config::Config& config, std::optional<std::string_view> model) {
  const std::string& forced = config.agents.defaults.provider;
  if (forced != "auto") {
    // A forced name without an entry falls through to automatic matching. When the entry exists,
    // neither its key nor a table row is checked.
    if (const config::ProviderConfig* entry = config.providers.find(forced))
      return ProviderMatch{entry, forced};
  }

  std::string lower = util::to_lower(model ? *model : config.agents.defaults.model);
  std::string normalised = normalise(lower);
  auto slash = lower.find('/');
  std::string prefix = slash == std::string::npos ? std::string() : lower.substr(0, slash);
  std::string normalised_prefix = normalise(prefix);

  // An explicit prefix outranks keywords: "openrouter/claude-x" goes to "openrouter" if that has a
  // key, although "claude" points to "anthropic". Without the key, the keyword pass decides.
  if (!normalised_prefix.empty()) {
    for (const auto& spec : PROVIDERS)
      if (spec.name == normalised_prefix && usable(config, spec)) return matched(config, spec);
  }

  for (const auto& spec : PROVIDERS) {
    if (!usable(config, spec)) continue;
    for (const auto& keyword : spec.keywords) {
      std::string kw = util::to_lower(keyword);
      if (contains(lower, kw) || contains(normalised, normalise(kw))) return matched(config, spec);
    }
  }

  // The identifier gave no answer, so a local service with a configured endpoint is preferred to
  // any remote one. An endpoint containing the row's own keyword wins at once; otherwise the first
  // local row with an endpoint is used.
  const ProviderSpec* first_local = nullptr;
  for (const auto& spec : PROVIDERS) {
    if (!spec.is_local) continue;
    const config::ProviderConfig* entry = entry_of(config, spec);
    if (!entry || !entry->api_base || entry->api_base->empty()) continue;
    if (!spec.detect_by_base_keyword.empty() &&
        contains(*entry->api_base, spec.detect_by_base_keyword))
      return matched(config, spec);
    if (!first_local) first_local = &spec;
  }
  if (first_local) return matched(config, *first_local);

  // Last resort, regardless of the model: "gpt-4" with keys only for "gemini" and "zhipu" ends at
  // "gemini", the earlier row. OAuth rows are skipped, so they need a forced name, prefix or
  // keyword.
  for (const auto& spec : PROVIDERS) {
    if (spec.is_oauth) continue;
    if (has_key(entry_of(config, spec))) return matched(config, spec);
  }
  return {};
}

const config::ProviderConfig* get_provider(const config::Config& config,
                                           std::optional<std::string_view> model) {
  return match_provider(config, model).entry;
}

std::optional<std::string> get_provider_name(const config::Config& config,
                                             std::optional<std::string_view> model) {
  return match_provider(config, model).name;
}

std::optional<std::string> get_api_key(const config::Config& config,
                                       std::optional<std::string_view> model) {
  const config::ProviderConfig* entry = match_provider(config, model).entry;
  if (!entry) return std::nullopt;
  // A matched entry without a key gives an empty string, which callers must tell apart from the
  // null of no match.
  return entry->api_key;
}

std::optional<std::string> get_api_base(const config::Config& config,
                                        std::optional<std::string_view> model) {
  ProviderMatch m = match_provider(config, model);
  if (m.entry && m.entry->api_base && !m.entry->api_base->empty()) return *m.entry->api_base;
  if (m.name) {
    // A forced name may have no row in the table, so the lookup can return null and no default
    // endpoint is then available.
    const ProviderSpec* spec = find_by_name(*m.name);
    if (spec && !spec->default_api_base.empty()) return spec->default_api_base;
  }
  return std::nullopt;
}

}  // namespace corvane::providers
