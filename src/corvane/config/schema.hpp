// The settings tree: every record, field and default, and the conversions between the tree,
// its JSON form (config.json) and the ORL_AGENT_ environment variables.
//
// Key spelling: each field has a snake_case code name; on disk it is written in lowerCamelCase
// (see camel_case). Reading accepts both spellings, and the camelCase one wins when a section
// holds both. Keys of map-valued fields (header and environment maps, MCP server names, channel
// names) are user data and are kept exactly as given, in the given order.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Each section has a header of its own; include only the sections you use.
#include "corvane/config/agents_config.hpp"
#include "corvane/config/channels_config.hpp"
#include "corvane/config/config_map.hpp"
#include "corvane/config/creative_config.hpp"
#include "corvane/config/gateway_config.hpp"
#include "corvane/config/providers_config.hpp"
#include "corvane/config/templates_config.hpp"
#include "corvane/config/tools_config.hpp"
#include "corvane/json/json.hpp"

namespace corvane::config {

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
