/*
 * Turns the settings tree into JSON and back and lays environment variables over its defaults, all
 * driven by one field table per record. The tables pair member pointers with key names for
 * detail::Codec, so reading, writing, environment paths and the lookups by name share one list of
 * fields. A parsed file goes through config_from_json into a fresh Config; default_config instead
 * builds the tree from the struct defaults and applies the variables gathered by collect_env,
 * shallow paths first.
 */
#include "corvane/config/schema.hpp"

#include <unistd.h>

#include <algorithm>

#include "corvane/config/field_table.hpp"
#include "corvane/log/log.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"

// POSIX leaves the declaration of environ to the program. It has to stand at global scope: inside
// the namespace it would name a different variable from the C library's.
extern char** environ;

namespace corvane::config {

// Only an ASCII letter directly after an underscore is changed, and a run of underscores counts as
// one: "a__b" gives "aB". A digit uses up the start of its word, so "top_3k" becomes "top3k".
// Since "a_b" and "a__b" meet in one key, two fields of a record must not differ only in that way.
std::string camel_case(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  bool first_word = true;
  bool word_start = true;
  for (char c : snake) {
    if (c == '_') {
      first_word = false;
      word_start = true;
      continue;
    }
    if (word_start && !first_word && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    word_start = false;
    out += c;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The tables: one per record, fields in declaration order (which is also the written order).

namespace detail {

// The member's own name, turned into text, is its snake_case key: renaming a member also renames
// its key in config.json and its environment variable, and a file with the old key no longer sets
// the field. __VA_OPT__ adds the comma only when an extra argument, such as a one_of check,
// follows.
#define CORVANE_FIELD(Record, name, ...) field(&Record::name, #name __VA_OPT__(, ) __VA_ARGS__)

// The unnamed Tag parameter only selects the overload for the record. The table is a
// function-local static, which C++ constructs once even when threads race to the first call. A new
// struct member needs a line here too, or it keeps its default whatever the file says.
const RecordSchema<AgentDefaults>& schema_of(Tag<AgentDefaults>) {
  static const RecordSchema<AgentDefaults> s{{
      CORVANE_FIELD(AgentDefaults, workspace),
      CORVANE_FIELD(AgentDefaults, model),
      CORVANE_FIELD(AgentDefaults, provider),
      CORVANE_FIELD(AgentDefaults, max_tokens),
      CORVANE_FIELD(AgentDefaults, context_window_tokens),
      CORVANE_FIELD(AgentDefaults, temperature),
      CORVANE_FIELD(AgentDefaults, max_tool_iterations),
      CORVANE_FIELD(AgentDefaults, reasoning_effort),
      CORVANE_FIELD(AgentDefaults, provider_idle_timeout),
      CORVANE_FIELD(AgentDefaults, provider_call_timeout),
      CORVANE_FIELD(AgentDefaults, provider_max_response_bytes),
  }};
  return s;
}

const RecordSchema<AgentsConfig>& schema_of(Tag<AgentsConfig>) {
  static const RecordSchema<AgentsConfig> s{{
      CORVANE_FIELD(AgentsConfig, defaults),
  }};
  return s;
}

// Keys without a member here go into extra instead of being dropped, because channel names are
// user data: a channel's entry survives a load followed by a save.
const RecordSchema<ChannelsConfig>& schema_of(Tag<ChannelsConfig>) {
  static const RecordSchema<ChannelsConfig> s{
      {
          CORVANE_FIELD(ChannelsConfig, send_progress),
          CORVANE_FIELD(ChannelsConfig, send_tool_hints),
      },
      UnknownKeys::keep,
      &ChannelsConfig::extra,
  };
  return s;
}

const RecordSchema<CreativeCapabilityConfig>& schema_of(Tag<CreativeCapabilityConfig>) {
  static const RecordSchema<CreativeCapabilityConfig> s{{
      CORVANE_FIELD(CreativeCapabilityConfig, enabled),
      CORVANE_FIELD(CreativeCapabilityConfig, provider),
      CORVANE_FIELD(CreativeCapabilityConfig, api_key),
      CORVANE_FIELD(CreativeCapabilityConfig, api_base),
      CORVANE_FIELD(CreativeCapabilityConfig, model),
      CORVANE_FIELD(CreativeCapabilityConfig, extra_headers),
  }};
  return s;
}

const RecordSchema<CreativeConfig>& schema_of(Tag<CreativeConfig>) {
  static const RecordSchema<CreativeConfig> s{{
      CORVANE_FIELD(CreativeConfig, image),
      CORVANE_FIELD(CreativeConfig, music),
      CORVANE_FIELD(CreativeConfig, music_cover),
      CORVANE_FIELD(CreativeConfig, voice_clone),
      CORVANE_FIELD(CreativeConfig, tts),
      CORVANE_FIELD(CreativeConfig, voice_design),
      CORVANE_FIELD(CreativeConfig, video),
  }};
  return s;
}

const RecordSchema<ProviderConfig>& schema_of(Tag<ProviderConfig>) {
  static const RecordSchema<ProviderConfig> s{{
      CORVANE_FIELD(ProviderConfig, api_key),
      CORVANE_FIELD(ProviderConfig, api_base),
      CORVANE_FIELD(ProviderConfig, extra_headers),
      CORVANE_FIELD(ProviderConfig, default_model),
  }};
  return s;
}

// The order matters beyond the written file: provider_names() takes its order from this table, so
// moving a line changes which provider comes first for code that walks the names.
const RecordSchema<ProvidersConfig>& schema_of(Tag<ProvidersConfig>) {
  static const RecordSchema<ProvidersConfig> s{{
      CORVANE_FIELD(ProvidersConfig, custom),
      CORVANE_FIELD(ProvidersConfig, anthropic),
      CORVANE_FIELD(ProvidersConfig, openai),
      CORVANE_FIELD(ProvidersConfig, openrouter),
      CORVANE_FIELD(ProvidersConfig, deepseek),
      CORVANE_FIELD(ProvidersConfig, zhipu),
      CORVANE_FIELD(ProvidersConfig, dashscope),
      CORVANE_FIELD(ProvidersConfig, ollama),
      CORVANE_FIELD(ProvidersConfig, gemini),
      CORVANE_FIELD(ProvidersConfig, moonshot),
      CORVANE_FIELD(ProvidersConfig, minimax),
      CORVANE_FIELD(ProvidersConfig, mimo),
      CORVANE_FIELD(ProvidersConfig, siliconflow),
  }};
  return s;
}

const RecordSchema<HeartbeatConfig>& schema_of(Tag<HeartbeatConfig>) {
  static const RecordSchema<HeartbeatConfig> s{{
      CORVANE_FIELD(HeartbeatConfig, enabled),
      CORVANE_FIELD(HeartbeatConfig, interval_s),
  }};
  return s;
}

const RecordSchema<GatewayConfig>& schema_of(Tag<GatewayConfig>) {
  static const RecordSchema<GatewayConfig> s{{
      CORVANE_FIELD(GatewayConfig, host),
      CORVANE_FIELD(GatewayConfig, port),
      CORVANE_FIELD(GatewayConfig, heartbeat),
  }};
  return s;
}

const RecordSchema<WebSearchConfig>& schema_of(Tag<WebSearchConfig>) {
  static const RecordSchema<WebSearchConfig> s{{
      CORVANE_FIELD(WebSearchConfig, provider),
      CORVANE_FIELD(WebSearchConfig, api_key),
      CORVANE_FIELD(WebSearchConfig, base_url),
      CORVANE_FIELD(WebSearchConfig, max_results),
  }};
  return s;
}

const RecordSchema<WebToolsConfig>& schema_of(Tag<WebToolsConfig>) {
  static const RecordSchema<WebToolsConfig> s{{
      CORVANE_FIELD(WebToolsConfig, proxy),
      CORVANE_FIELD(WebToolsConfig, search),
  }};
  return s;
}

const RecordSchema<ExecToolConfig>& schema_of(Tag<ExecToolConfig>) {
  static const RecordSchema<ExecToolConfig> s{{
      CORVANE_FIELD(ExecToolConfig, timeout),
      CORVANE_FIELD(ExecToolConfig, path_append),
      CORVANE_FIELD(ExecToolConfig, confirm_high_risk),
      CORVANE_FIELD(ExecToolConfig, approval_timeout_s),
  }};
  return s;
}

const RecordSchema<UploadsConfig>& schema_of(Tag<UploadsConfig>) {
  static const RecordSchema<UploadsConfig> s{{
      CORVANE_FIELD(UploadsConfig, max_file_mb),
      CORVANE_FIELD(UploadsConfig, max_total_mb),
      CORVANE_FIELD(UploadsConfig, retention_days),
      CORVANE_FIELD(UploadsConfig, cleanup_interval_hours),
  }};
  return s;
}

const RecordSchema<KnowledgeConfig>& schema_of(Tag<KnowledgeConfig>) {
  static const RecordSchema<KnowledgeConfig> s{{
      CORVANE_FIELD(KnowledgeConfig, vector_backend),
      CORVANE_FIELD(KnowledgeConfig, chunk_size),
      CORVANE_FIELD(KnowledgeConfig, chunk_overlap),
      CORVANE_FIELD(KnowledgeConfig, top_k),
      CORVANE_FIELD(KnowledgeConfig, embedding_model),
      CORVANE_FIELD(KnowledgeConfig, embedding_api_key),
      CORVANE_FIELD(KnowledgeConfig, embedding_api_base),
      CORVANE_FIELD(KnowledgeConfig, rerank_model),
      CORVANE_FIELD(KnowledgeConfig, rerank_api_key),
      CORVANE_FIELD(KnowledgeConfig, rerank_api_base),
      CORVANE_FIELD(KnowledgeConfig, rerank_top_n),
  }};
  return s;
}

// type is the one field in these tables with an extra check. Text outside the three listed names
// raises ConfigError, which makes load_config use the defaults for the whole file, not just for
// this server.
const RecordSchema<MCPServerConfig>& schema_of(Tag<MCPServerConfig>) {
  static const RecordSchema<MCPServerConfig> s{{
      CORVANE_FIELD(MCPServerConfig, enabled),
      CORVANE_FIELD(MCPServerConfig, notes),
      CORVANE_FIELD(MCPServerConfig, icon),
      CORVANE_FIELD(MCPServerConfig, type, one_of({"stdio", "sse", "streamableHttp"})),
      CORVANE_FIELD(MCPServerConfig, command),
      CORVANE_FIELD(MCPServerConfig, args),
      CORVANE_FIELD(MCPServerConfig, env),
      CORVANE_FIELD(MCPServerConfig, url),
      CORVANE_FIELD(MCPServerConfig, headers),
      CORVANE_FIELD(MCPServerConfig, tool_timeout),
      CORVANE_FIELD(MCPServerConfig, enabled_tools),
  }};
  return s;
}

const RecordSchema<ToolsConfig>& schema_of(Tag<ToolsConfig>) {
  static const RecordSchema<ToolsConfig> s{{
      CORVANE_FIELD(ToolsConfig, web),
      CORVANE_FIELD(ToolsConfig, exec),
      CORVANE_FIELD(ToolsConfig, uploads),
      CORVANE_FIELD(ToolsConfig, knowledge),
      CORVANE_FIELD(ToolsConfig, audit_enabled),
      CORVANE_FIELD(ToolsConfig, restrict_to_workspace),
      CORVANE_FIELD(ToolsConfig, mcp_servers),
  }};
  return s;
}

const RecordSchema<TemplatesConfig>& schema_of(Tag<TemplatesConfig>) {
  static const RecordSchema<TemplatesConfig> s{{
      CORVANE_FIELD(TemplatesConfig, response),
      CORVANE_FIELD(TemplatesConfig, memory_system),
      CORVANE_FIELD(TemplatesConfig, memory_prompt),
  }};
  return s;
}

const RecordSchema<SkillsConfig>& schema_of(Tag<SkillsConfig>) {
  static const RecordSchema<SkillsConfig> s{{
      CORVANE_FIELD(SkillsConfig, disabled),
  }};
  return s;
}

// The root: an unknown top-level key makes the whole file invalid.
const RecordSchema<Config>& schema_of(Tag<Config>) {
  // A new section needs a line here as well as its member in Config; otherwise a file that holds
  // the section is refused as a whole.
  static const RecordSchema<Config> s{
      {
          CORVANE_FIELD(Config, agents),
          CORVANE_FIELD(Config, channels),
          CORVANE_FIELD(Config, creative),
          CORVANE_FIELD(Config, providers),
          CORVANE_FIELD(Config, gateway),
          CORVANE_FIELD(Config, tools),
          CORVANE_FIELD(Config, templates),
          CORVANE_FIELD(Config, skills),
      },
      UnknownKeys::reject,
  };
  return s;
}

#undef CORVANE_FIELD

}  // namespace detail

namespace {

constexpr std::string_view kEnvPrefix = "ORL_AGENT_";

// One matching environment entry. name keeps the spelling found in the environment, for warnings
// and for sorting; path is what the field lookup uses.
struct EnvVar {
  std::string name;
  std::string value;
  std::vector<std::string> path;  // lower-case snake_case segments
};

std::vector<EnvVar> collect_env() {
  std::vector<EnvVar> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    // The comparison with <= asks for at least one character after the prefix, so a variable named
    // just ORL_AGENT_ is passed over without a warning.
    if (name.size() <= kEnvPrefix.size() ||
        !util::iequals(name.substr(0, kEnvPrefix.size()), kEnvPrefix))
      continue;
    // Only the first '=' splits the entry, so a value may itself contain '='. Single underscores
    // stay inside a segment: ORL_AGENT_AGENTS__DEFAULTS__MAX_TOKENS gives agents, defaults,
    // max_tokens.
    EnvVar var{std::string(name), std::string(entry.substr(eq + 1)),
               util::split(util::to_lower(name.substr(kEnvPrefix.size())), "__")};
    vars.push_back(std::move(var));
  }
  // Whole sections first, so that a deeper variable refines a section given as JSON.
  std::sort(vars.begin(), vars.end(), [](const EnvVar& a, const EnvVar& b) {
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
    // At equal depth the name decides, so the result does not depend on the order of environ. Of
    // two spellings of one variable the later in byte order wins: an all lower-case name is
    // applied after its upper-case form and overrides it.
    return a.name < b.name;
  });
  return vars;
}

void apply_environment(Config& config) {
  for (const EnvVar& var : collect_env()) {
    // Applied to a copy so that a rejected value leaves nothing half-set.
    Config candidate = config;
    try {
      // A trailing separator, as in ORL_AGENT_TOOLS__, leaves an empty segment. Throwing here
      // sends it through the same warning as other refused variables, and the loop goes on with
      // the next one.
      if (std::find(var.path.begin(), var.path.end(), "") != var.path.end())
        throw ConfigError("empty name between \"__\" separators");
      detail::Codec<Config>::apply_env(candidate, var.path, var.value, "");
      config = std::move(candidate);
    } catch (const ConfigError& e) {
      log::warning("Ignoring environment variable {}: {}", var.name, e.what());
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

const std::vector<std::string>& provider_names() {
  // Built once from the provider table, so a provider added there appears here in the same
  // position. The returned reference stays valid for the rest of the run.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& f : detail::Codec<ProvidersConfig>::schema().fields) out.push_back(f.snake);
    return out;
  }();
  return names;
}

// The pointer refers to a member of this very object, so it must not outlive it, and a copy of the
// tree needs a lookup of its own.
ProviderConfig* ProvidersConfig::find(std::string_view name) {
  return detail::Codec<ProvidersConfig>::schema().member<ProviderConfig>(*this, name);
}

const ProviderConfig* ProvidersConfig::find(std::string_view name) const {
  // Casting const away works here because the non-const overload only finds an address and writes
  // nothing; the result is const again on return.
  return const_cast<ProvidersConfig*>(this)->find(name);
}

CreativeCapabilityConfig* CreativeConfig::find(std::string_view name) {
  // The same lookup as for providers, so "voice_clone" and "voiceClone" reach the same member.
  return detail::Codec<CreativeConfig>::schema().member<CreativeCapabilityConfig>(*this, name);
}

const CreativeCapabilityConfig* CreativeConfig::find(std::string_view name) const {
  return const_cast<CreativeConfig*>(this)->find(name);
}

std::filesystem::path Config::workspace_path() const {
  // Expanded anew on each call; the stored text keeps its "~", so saving the tree writes the short
  // form back.
  return util::expand_user(agents.defaults.workspace);
}

Config default_config(bool apply_env) {
  Config config;
  if (apply_env) apply_environment(config);
  return config;
}

Config config_from_json(const json::Value& document) {
  // Only the given JSON counts here: values from a file are never overridden by the
  // environment, which applies only to the default tree.
  Config config;
  // Reads into a tree that already holds the defaults, which is how absent keys keep them. As
  // config is local, an exception never hands the caller a partly filled tree.
  detail::Codec<Config>::read_into(config, document, "");
  return config;
}

json::Value config_to_json(const Config& config) { return detail::Codec<Config>::write(config); }

}  // namespace corvane::config
