// The settings tree: every record, field and default, and the conversions between the tree,
// its JSON form (config.json) and the ORL_AGENT_ environment variables.
//
// Key spelling: each field has a snake_case code name; on disk it is written in lowerCamelCase
// (see camel_case). Reading accepts both spellings, and the camelCase one wins when a section
// holds both. Keys of map-valued fields (header and environment maps, MCP server names, channel
// names) are user data and are kept exactly as given, in the given order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/util/errors.hpp"

namespace corvane::config {

// A document (or environment value) that does not fit the schema. what() starts with the
// dotted path of the offending field, e.g. "providers.openai.apiKey: null is not allowed".
class ConfigError : public InvalidInput {
 public:
  explicit ConfigError(const std::string& message) : InvalidInput(message) {}
};

// A small insertion-ordered map with text keys (linear lookup; these maps hold a handful of
// entries). Keys are compared exactly.
template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> items) {
    for (const auto& item : items) insert_or_assign(item.first, item.second);
  }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  V* find(std::string_view key) {
    for (auto& item : items_)
      if (item.first == key) return &item.second;
    return nullptr;
  }
  const V* find(std::string_view key) const {
    for (const auto& item : items_)
      if (item.first == key) return &item.second;
    return nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Throws std::out_of_range when missing.
  const V& at(std::string_view key) const {
    const V* v = find(key);
    if (!v) throw std::out_of_range("no entry named '" + std::string(key) + "'");
    return *v;
  }
  // The entry for `key`, appended with a default value when missing.
  V& operator[](std::string_view key) {
    if (V* v = find(key)) return *v;
    items_.emplace_back(std::string(key), V{});
    return items_.back().second;
  }
  // Replaces the value in place (the position is kept) or appends a new entry.
  void insert_or_assign(std::string_view key, V value) { (*this)[key] = std::move(value); }
  bool erase(std::string_view key) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == key) {
        items_.erase(it);
        return true;
      }
    }
    return false;
  }

  bool operator==(const OrderedMap&) const = default;

 private:
  std::vector<value_type> items_;
};

using StringMap = OrderedMap<std::string>;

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

  bool operator==(const AgentDefaults&) const = default;
};

struct AgentsConfig {
  AgentDefaults defaults;

  bool operator==(const AgentsConfig&) const = default;
};

struct ChannelsConfig {
  bool send_progress = true;
  bool send_tool_hints = false;
  // Every other key under "channels" (one settings object per chat channel), kept as given and
  // written back after the two flags.
  json::Object extra;

  bool operator==(const ChannelsConfig&) const = default;
};

struct CreativeCapabilityConfig {
  bool enabled = false;
  std::string provider;
  std::string api_key;
  std::optional<std::string> api_base;
  std::string model;
  std::optional<StringMap> extra_headers;

  bool operator==(const CreativeCapabilityConfig&) const = default;
};

struct CreativeConfig {
  CreativeCapabilityConfig image;
  CreativeCapabilityConfig music;
  CreativeCapabilityConfig music_cover;
  CreativeCapabilityConfig voice_clone;
  CreativeCapabilityConfig tts;
  CreativeCapabilityConfig voice_design;
  CreativeCapabilityConfig video;

  // The capability with this name in either spelling ("voice_clone" or "voiceClone"), or null.
  CreativeCapabilityConfig* find(std::string_view name);
  const CreativeCapabilityConfig* find(std::string_view name) const;

  bool operator==(const CreativeConfig&) const = default;
};

struct ProviderConfig {
  std::string api_key;  // empty: the provider is not configured
  std::optional<std::string> api_base;
  std::optional<StringMap> extra_headers;
  std::optional<std::string> default_model;

  bool operator==(const ProviderConfig&) const = default;
};

struct ProvidersConfig {
  ProviderConfig custom;
  ProviderConfig anthropic;
  ProviderConfig openai;
  ProviderConfig openrouter;
  ProviderConfig deepseek;
  ProviderConfig zhipu;
  ProviderConfig dashscope;
  ProviderConfig ollama;
  ProviderConfig gemini;
  ProviderConfig moonshot;
  ProviderConfig minimax;
  ProviderConfig mimo;
  ProviderConfig siliconflow;

  // The provider entry with this name in either spelling, or null for an unknown name.
  ProviderConfig* find(std::string_view name);
  const ProviderConfig* find(std::string_view name) const;

  bool operator==(const ProvidersConfig&) const = default;
};

struct HeartbeatConfig {
  bool enabled = true;
  std::int64_t interval_s = 1800;

  bool operator==(const HeartbeatConfig&) const = default;
};

struct GatewayConfig {
  std::string host = "0.0.0.0";
  std::int64_t port = 18790;
  HeartbeatConfig heartbeat;

  bool operator==(const GatewayConfig&) const = default;
};

struct WebSearchConfig {
  std::string provider = "brave";
  std::string api_key;
  std::string base_url;
  std::int64_t max_results = 5;

  bool operator==(const WebSearchConfig&) const = default;
};

struct WebToolsConfig {
  std::optional<std::string> proxy;
  WebSearchConfig search;

  bool operator==(const WebToolsConfig&) const = default;
};

struct ExecToolConfig {
  std::int64_t timeout = 60;  // seconds
  std::string path_append;
  bool confirm_high_risk = true;
  std::int64_t approval_timeout_s = 300;

  bool operator==(const ExecToolConfig&) const = default;
};

struct UploadsConfig {
  std::int64_t max_file_mb = 50;
  std::int64_t max_total_mb = 1024;
  std::int64_t retention_days = 30;
  std::int64_t cleanup_interval_hours = 12;

  bool operator==(const UploadsConfig&) const = default;
};

struct KnowledgeConfig {
  std::string vector_backend = "qdrant";
  std::int64_t chunk_size = 900;
  std::int64_t chunk_overlap = 120;
  std::int64_t top_k = 6;
  std::string embedding_model;
  std::string embedding_api_key;
  std::optional<std::string> embedding_api_base;
  std::string rerank_model;
  std::string rerank_api_key;
  std::optional<std::string> rerank_api_base;
  std::int64_t rerank_top_n = 12;

  bool operator==(const KnowledgeConfig&) const = default;
};

struct MCPServerConfig {
  bool enabled = true;
  std::string notes;
  std::string icon;
  // "stdio", "sse" or "streamableHttp"; null: chosen from the other fields.
  std::optional<std::string> type;
  std::string command;
  std::vector<std::string> args;
  StringMap env;
  std::string url;
  StringMap headers;
  std::int64_t tool_timeout = 30;  // seconds
  std::vector<std::string> enabled_tools{"*"};

  bool operator==(const MCPServerConfig&) const = default;
};

struct ToolsConfig {
  WebToolsConfig web;
  ExecToolConfig exec;
  UploadsConfig uploads;
  KnowledgeConfig knowledge;
  bool audit_enabled = true;
  bool restrict_to_workspace = false;
  OrderedMap<MCPServerConfig> mcp_servers;

  bool operator==(const ToolsConfig&) const = default;
};

struct TemplatesConfig {
  std::optional<std::string> response;
  std::optional<std::string> memory_system;
  std::optional<std::string> memory_prompt;

  bool operator==(const TemplatesConfig&) const = default;
};

struct SkillsConfig {
  std::vector<std::string> disabled;

  bool operator==(const SkillsConfig&) const = default;
};

struct Config {
  AgentsConfig agents;
  ChannelsConfig channels;
  CreativeConfig creative;
  ProvidersConfig providers;
  GatewayConfig gateway;
  ToolsConfig tools;
  TemplatesConfig templates;
  SkillsConfig skills;

  // agents.defaults.workspace with a leading "~" expanded to the home directory.
  std::filesystem::path workspace_path() const;

  bool operator==(const Config&) const = default;
};

// "max_tokens" -> "maxTokens", "rerank_top_n" -> "rerankTopN": split at underscores, keep the
// first word, upper-case the first letter of every following word, join.
std::string camel_case(std::string_view snake);

// The thirteen provider entry names in declaration order (custom, anthropic, ..., siliconflow).
const std::vector<std::string>& provider_names();

// All defaults; with `apply_env`, ORL_AGENT_* environment variables are applied over them.
// Variable names are case-insensitive: the rest of the name after the prefix is the path of
// snake_case field names joined by "__" (ORL_AGENT_TOOLS__EXEC__TIMEOUT=120). A variable that
// names a section or a list/map field holds JSON (ORL_AGENT_GATEWAY='{"port": 1}', merged into
// the section); scalars are converted to the field's type (flags: true/false/1/0/yes/no).
// A variable that names no field or holds an unfit value is skipped with a warning.
Config default_config(bool apply_env = true);

// Validates a parsed document into a tree; absent fields keep their defaults. Throws
// ConfigError naming the field on a wrong type, a null in a non-nullable field, an MCP `type`
// outside "stdio"/"sse"/"streamableHttp" or an unknown top-level key. Unknown keys inside
// sections are dropped, except under "channels", which keeps them. Values are strict: no
// conversion of text to numbers or flags; an integral real (5.0) is accepted for an integer.
// The environment is not consulted: values from a file stand on their own.
Config config_from_json(const json::Value& document);

// The tree as JSON: camelCase keys in declaration order, nulls written as null.
json::Value config_to_json(const Config& config);

}  // namespace corvane::config
