// Provider rows, the model matcher over the configuration, and the provider factories.
#include "corvane/providers/registry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/providers/anthropic.hpp"
#include "corvane/providers/factory.hpp"
#include "corvane/providers/openai_compat.hpp"

namespace corvane::providers {
namespace {

TEST(ProviderRegistry, RowsInTieBreakOrderAndLookupByExactName) {
  std::vector<std::string> names;
  for (const auto& spec : PROVIDERS) names.push_back(spec.name);
  // The order is part of the contract, because the matcher settles ties by it. Moving a row can
  // change which provider a configuration selects.
  EXPECT_EQ(names, (std::vector<std::string>{"custom", "openrouter", "siliconflow", "anthropic",
                                             "openai", "deepseek", "gemini", "zhipu", "dashscope",
                                             "moonshot", "minimax", "mimo", "ollama"}));
  // Every row has a configuration entry of the same name.
  config::Config config;
  // config_for below dereferences the result of find without a check, so it relies on each row
  // having its entry.
  for (const auto& spec : PROVIDERS)
    EXPECT_NE(config.providers.find(spec.name), nullptr) << spec.name;

  ASSERT_NE(find_by_name("anthropic"), nullptr);
  EXPECT_EQ(find_by_name("anthropic")->backend, "anthropic");
  // The trailing slash is part of the expected default address.
  EXPECT_TRUE(find_by_name("anthropic")->default_api_base.ends_with("/v1/"));
  // Lookup by name is case-sensitive, unlike the keyword match on model names, and an unknown name
  // gives null.
  EXPECT_EQ(find_by_name("Anthropic"), nullptr);
  EXPECT_EQ(find_by_name("nosuch"), nullptr);
  EXPECT_EQ(find_by_name("zhipu")->label(), "Zhipu AI");

  // A row without a display name derives its label from the name: each letter that starts a part
  // is raised and the separators stay, so "my_local-thing" becomes "My_Local-Thing".
  ProviderSpec unnamed;
  unnamed.name = "my_local-thing";
  EXPECT_EQ(unnamed.label(), "My_Local-Thing");

  const ProviderSpec* ollama = find_by_name("ollama");
  EXPECT_TRUE(ollama->is_local && ollama->strip_model_prefix);
  EXPECT_EQ(ollama->detect_by_base_keyword, "11434");
  EXPECT_TRUE(find_by_name("custom")->is_direct);
  EXPECT_TRUE(find_by_name("openrouter")->is_gateway);
  EXPECT_FALSE(find_by_name("openrouter")->detect_by_key_prefix.empty());
  for (const auto& spec : PROVIDERS) EXPECT_FALSE(spec.is_oauth) << spec.name;
}

// The rows of the matrix fill this by position, so the field order must stay as it is. An absent
// expected value means that no provider should match.
struct MatchCase {
  const char* what;
  std::string model;
  std::vector<std::string> keys;             // entries with an api_key
  std::map<std::string, std::string> bases;  // entries with an apiBase
  std::string forced = "auto";
  std::optional<std::string> expected;
};

// Builds a configuration holding only what the case names. The names must be known entries, since
// find returns null for others.
config::Config config_for(const MatchCase& c) {
  config::Config config;
  config.agents.defaults.model = c.model;
  config.agents.defaults.provider = c.forced;
  // Each key contains the name of its entry, so a key taken from the wrong entry can't pass for
  // the right one.
  for (const auto& name : c.keys) config.providers.find(name)->api_key = "key-" + name;
  for (const auto& [name, base] : c.bases) config.providers.find(name)->api_base = base;
  return config;
}

TEST(ProviderMatcher, MatchingMatrix) {
  // A known forced name wins even without a credential, and an unknown one is ignored. Otherwise a
  // model prefix or keyword picks a row; rows that aren't local also need a credential. Failing
  // that, a local row with an address or the first row with a credential is taken. With keys for
  // zhipu and gemini and an unknown model, gemini wins because its row comes first, although the
  // case lists zhipu first.
  const std::vector<MatchCase> cases = {
      {"maker prefix with its own credential",
       "anthropic/claude-opus-4-5",
       {"anthropic"},
       {},
       "auto",
       "anthropic"},
      {"only a gateway credential: any-credential fallback",
       "anthropic/claude-opus-4-5",
       {"openrouter"},
       {},
       "auto",
       "openrouter"},
      {"keyword deepseek", "deepseek-chat", {"deepseek", "openai"}, {}, "auto", "deepseek"},
      {"keyword gpt", "gpt-4o", {"deepseek", "openai"}, {}, "auto", "openai"},
      {"gateway keyword is only its name",
       "claude-sonnet-4-5",
       {"openrouter", "anthropic"},
       {},
       "auto",
       "anthropic"},
      {"explicit prefix beats an earlier keyword",
       "openrouter/anthropic/claude-3",
       {"anthropic", "openrouter"},
       {},
       "auto",
       "openrouter"},
      {"prefix row without credential is skipped",
       "deepseek/deepseek-chat",
       {"openai"},
       {},
       "auto",
       "openai"},
      {"keyword match is case-insensitive",
       "Qwen-Max",
       {"openai", "dashscope"},
       {},
       "auto",
       "dashscope"},
      {"local row by keyword needs no credential", "nemotron-mini", {}, {}, "auto", "ollama"},
      {"local endpoint keyword",
       "llama3.2",
       {},
       {{"ollama", "http://localhost:11434/v1"}},
       "auto",
       "ollama"},
      {"local endpoint without its keyword still wins",
       "llama3.2",
       {},
       {{"ollama", "http://127.0.0.1:9999/v1"}},
       "auto",
       "ollama"},
      {"a non-local endpoint alone does not match",
       "llama3.2",
       {},
       {{"openai", "http://127.0.0.1:9999/v1"}},
       "auto",
       std::nullopt},
      {"any credential in table order", "mystery-model", {"zhipu", "gemini"}, {}, "auto", "gemini"},
      {"forced provider without credential", "gpt-4o", {"openai"}, {}, "anthropic", "anthropic"},
      {"forced custom",
       "whatever",
       {},
       {{"custom", "http://127.0.0.1:8000/v1"}},
       "custom",
       "custom"},
      {"unknown forced name is ignored", "gpt-4o", {"openai"}, {}, "nosuch", "openai"},
      {"nothing configured", "mystery-model", {}, {}, "auto", std::nullopt},
  };
  for (const auto& c : cases) {
    config::Config config = config_for(c);
    // The match points into config, so config has to outlive it. That is why it is a named local
    // and not a temporary.
    ProviderMatch m = match_provider(config);
    EXPECT_EQ(m.name, c.expected) << c.what;
    EXPECT_EQ(get_provider_name(config), c.expected) << c.what;
    if (c.expected) {
      // Compares addresses, not contents: the match must be the configuration's own entry, and
      // get_provider must return the same one.
      EXPECT_EQ(m.entry, config.providers.find(*c.expected)) << c.what;
      EXPECT_EQ(get_provider(config), m.entry) << c.what;
      // Holds for entries without a key too: for a forced or local provider both sides are simply
      // absent.
      EXPECT_EQ(get_api_key(config), m.entry->api_key) << c.what;
    } else {
      EXPECT_EQ(m.entry, nullptr) << c.what;
      EXPECT_EQ(get_api_key(config), std::nullopt) << c.what;
    }
  }
}

TEST(ProviderMatcher, ExplicitModelArgumentOverridesTheDefaultModel) {
  config::Config config;
  config.agents.defaults.model = "gpt-4o";
  config.providers.openai.api_key = "k1";
  config.providers.deepseek.api_key = "k2";
  EXPECT_EQ(get_provider_name(config), "openai");
  // Both providers have keys, so only the model name decides. The argument replaces the default
  // model for this call, and the key follows the same choice.
  EXPECT_EQ(get_provider_name(config, "deepseek-reasoner"), "deepseek");
  EXPECT_EQ(get_api_key(config, "deepseek-reasoner"), "k2");
}

TEST(ProviderMatcher, ApiBaseOverrideThenRowDefaultThenNothing) {
  config::Config config;
  config.agents.defaults.model = "deepseek-chat";
  config.providers.deepseek.api_key = "k";
  EXPECT_EQ(get_api_base(config), find_by_name("deepseek")->default_api_base);
  // An empty string counts as no override, so the row's default address still applies. Only the
  // non-empty value set next replaces it.
  config.providers.deepseek.api_base = "";
  EXPECT_EQ(get_api_base(config), find_by_name("deepseek")->default_api_base);
  config.providers.deepseek.api_base = "http://127.0.0.1:1234/v1";
  EXPECT_EQ(get_api_base(config), "http://127.0.0.1:1234/v1");

  // With no match there is no row to take a default from, so the result is absent rather than
  // empty.
  config::Config none;
  none.agents.defaults.model = "mystery";
  EXPECT_EQ(get_api_base(none), std::nullopt);
}

// Gives each test its own io_context and configuration, because GoogleTest builds a new fixture
// object per test. The context is a member, so it outlives the providers that the test bodies
// create from its executor.
class ProviderFactoryTest : public ::testing::Test {
 protected:
  boost::asio::io_context ctx;
  config::Config config;

  // These settings are the ones expect_generation looks for, so the two have to change together.
  void SetUp() override {
    config.agents.defaults.max_tokens = 2048;
    config.agents.defaults.temperature = 0.3;
    config.agents.defaults.reasoning_effort = "medium";
  }

  // Only fits providers built from the fixture's config or a copy of it. A test that starts from a
  // new Config lacks these settings.
  void expect_generation(const LLMProvider& p) {
    EXPECT_EQ(p.generation.max_tokens, 2048);
    EXPECT_DOUBLE_EQ(p.generation.temperature, 0.3);
    EXPECT_EQ(p.generation.reasoning_effort, "medium");
  }
};

TEST_F(ProviderFactoryTest, AnthropicRowBuildsTheAnthropicProvider) {
  config.agents.defaults.model = "anthropic/claude-opus-4-5";
  // The strict factory throws for this row when the key is missing, so the test has to set one.
  config.providers.anthropic.api_key = "sk-ant";
  config.providers.anthropic.extra_headers = config::StringMap{{"X-Team", "a"}};
  auto provider = make_provider(config, ctx.get_executor());
  auto* anthropic = dynamic_cast<AnthropicProvider*>(provider.get());
  ASSERT_NE(anthropic, nullptr);
  EXPECT_EQ(anthropic->provider_name(), "anthropic");
  // No api_base was configured, so the endpoint comes from the row.
  EXPECT_EQ(anthropic->endpoint(), find_by_name("anthropic")->default_api_base);
  // The model keeps its "anthropic/" prefix here; the factory passes the configured name on
  // unchanged.
  EXPECT_EQ(anthropic->get_default_model(), "anthropic/claude-opus-4-5");
  EXPECT_EQ(anthropic->api_key(), "sk-ant");
  expect_generation(*provider);
}

TEST_F(ProviderFactoryTest, OpenAICompatibleRowsCarryTheirRow) {
  config.agents.defaults.model = "deepseek-chat";
  config.providers.deepseek.api_key = "sk-ds";
  auto provider = make_provider(config, ctx.get_executor());
  // Several rows share this class, so the cast alone doesn't prove the right choice. The name and
  // address checked below tie the provider to the deepseek row.
  auto* compat = dynamic_cast<OpenAICompatProvider*>(provider.get());
  ASSERT_NE(compat, nullptr);
  EXPECT_EQ(compat->provider_name(), "deepseek");
  EXPECT_EQ(compat->api_base(), find_by_name("deepseek")->default_api_base);
  EXPECT_EQ(compat->get_default_model(), "deepseek-chat");
  expect_generation(*provider);
}

TEST_F(ProviderFactoryTest, CredentialNotRequiredForDirectLocalAndBedrock) {
  struct Case {
    std::string model, forced, base_entry, base;
    std::string expected_name;
  };
  // Three ways to do without a key: custom is a direct row, ollama is a local one, and a model
  // starting with "bedrock/" is let through with no matching row. That last provider has no row to
  // name it, so it reports "openai_compat".
  const std::vector<Case> cases = {
      {"my-model", "custom", "custom", "http://127.0.0.1:8000/v1", "custom"},
      {"llama3.2", "auto", "ollama", "http://127.0.0.1:11434/v1", "ollama"},
      {"bedrock/anthropic.claude-v2", "auto", "", "", "openai_compat"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.agents.defaults.model = c.model;
    cfg.agents.defaults.provider = c.forced;
    // The bedrock case has no entry to fill, and looking up an empty name would give nothing to
    // write to.
    if (!c.base_entry.empty()) cfg.providers.find(c.base_entry)->api_base = c.base;
    // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its own,
    // and the provider is still needed afterwards.
    std::shared_ptr<LLMProvider> provider;
    ASSERT_NO_THROW(provider = make_provider(cfg, ctx.get_executor())) << c.model;
    ASSERT_NE(dynamic_cast<OpenAICompatProvider*>(provider.get()), nullptr) << c.model;
    EXPECT_EQ(provider->provider_name(), c.expected_name) << c.model;
    if (!c.base.empty()) {
      EXPECT_EQ(provider->api_base(), c.base) << c.model;
    }
  }
}

TEST_F(ProviderFactoryTest, MissingCredentialsThrowTheUserMessages) {
  // No row matches this model and no key is set, so the first failure is the general one that
  // names no provider.
  config.agents.defaults.model = "mystery-model";
  try {
    make_provider(config, ctx.get_executor());
    // Reached only if the factory did not throw. Without it, a factory that accepted the
    // configuration would let the test pass with nothing checked.
    ADD_FAILURE() << "no error";
  } catch (const ProviderSetupError& e) {
    EXPECT_EQ(e.lines(), (std::vector<std::string>{
                             "Error: No API key configured.",
                             "Set one in ~/.corvane/config.json under providers section"}));
  }

  // Forcing a provider gets past the matching even for an unknown model. The failure then comes
  // from that row's missing key, and the message names the provider and its section of the
  // configuration.
  config.agents.defaults.provider = "anthropic";
  try {
    make_provider(config, ctx.get_executor());
    ADD_FAILURE() << "no error";
  } catch (const ProviderSetupError& e) {
    EXPECT_EQ(e.lines(),
              (std::vector<std::string>{
                  "Error: Anthropic requires api_key.",
                  "Set it in ~/.corvane/config.json under providers.anthropic section"}));
  }
}

TEST_F(ProviderFactoryTest, LenientFormWarnsAndReturnsAPlaceholder) {
  // Covers both failures of the strict form, no match at all and a forced row without a key. The
  // lenient form answers both with the same warning.
  for (std::string forced : {"auto", "anthropic"}) {
    // Working on a copy keeps the settings from SetUp, which expect_generation needs, and leaves
    // config unchanged for the second half.
    config::Config cfg = config;
    cfg.agents.defaults.model = "mystery-model";
    cfg.agents.defaults.provider = forced;
    std::string out;
    auto provider = make_provider_lenient(cfg, ctx.get_executor(), &out);
    EXPECT_EQ(out,
              "Warning: No API key configured. The Web UI will start, but chat will not "
              "work until you add an API key in Settings.")
        << forced;
    // The placeholder has this class even when anthropic is forced. It carries no key and no
    // address, but keeps the model name and the generation settings.
    auto* compat = dynamic_cast<OpenAICompatProvider*>(provider.get());
    ASSERT_NE(compat, nullptr) << forced;
    EXPECT_EQ(compat->provider_name(), "openai_compat");
    EXPECT_EQ(compat->api_key(), std::nullopt);
    EXPECT_EQ(compat->api_base(), std::nullopt);
    EXPECT_EQ(compat->get_default_model(), "mystery-model");
    expect_generation(*provider);
  }

  // With a usable key the lenient form builds the real provider and the warning stays empty, so a
  // caller can tell the two outcomes apart by the text alone.
  config.agents.defaults.model = "claude-sonnet-4-5";
  config.providers.anthropic.api_key = "sk-ant";
  std::string warning;
  auto provider = make_provider_lenient(config, ctx.get_executor(), &warning);
  EXPECT_EQ(warning, "");
  EXPECT_NE(dynamic_cast<AnthropicProvider*>(provider.get()), nullptr);
}

}  // namespace
}  // namespace corvane::providers
