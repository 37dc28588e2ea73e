// The settings pages' view of the configuration and the changes they make to it, as pure
// operations on a loaded settings tree (the routes load the file, call these and save it back).
//
// Secrets never leave in the clear: API keys, tokens, channel secrets, every value of header and
// environment maps and the password of a proxy address are shown masked ("****" plus the last
// four characters). A masked value sent back unchanged keeps the stored secret; only a value
// that differs from the mask replaces it.
//
// Failures: a body field of the wrong type throws routes::RequestInvalid (422); a number out of
// its range throws InvalidInput (400) naming the field; unknown names throw NotFound (404).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/config/schema.hpp"
#include "corvane/json/json.hpp"

namespace corvane::server::config_api {

// "" for empty text, "****" up to four characters, else "****" + the last four.
std::string mask_secret(std::string_view value);
// A proxy address with its password masked ("http://user:****@host:3128"); unchanged without
// one.
std::string mask_proxy(std::string_view url);
// The value to store for a secret field: `stored` when `sent` is exactly its mask, else `sent`.
std::string keep_secret(const std::string& stored, const std::string& sent);

// GET /api/config.
json::Object config_view(const config::Config& cfg);
json::Object tools_view(const config::Config& cfg);
json::Object runtime_view(const config::Config& cfg);
json::Object templates_view(const config::Config& cfg);
json::Object agent_view(const config::Config& cfg);
json::Object mcp_server_view(const config::MCPServerConfig& server);

// The model a provider brings when it becomes the default provider without an explicit one.
std::string resolve_default_model(const config::Config& cfg, std::string_view provider);

// The PUT operations: each changes `cfg` and returns the answer (saved by the caller).
json::Object update_provider(config::Config& cfg, const std::string& provider,
                             const json::Object& body);
json::Object update_creative(config::Config& cfg, const std::string& capability,
                             const json::Object& body);
json::Object update_defaults(config::Config& cfg, const json::Object& body);
json::Object update_agent(config::Config& cfg, const json::Object& body);
json::Object update_tools(config::Config& cfg, const json::Object& body);
json::Object update_runtime(config::Config& cfg, const json::Object& body);
json::Object update_templates(config::Config& cfg, const json::Object& body);
json::Object update_mcp_server(config::Config& cfg, const std::string& server_name,
                               const json::Object& body);
json::Object delete_mcp_server(config::Config& cfg, const std::string& server_name);

// External chat channels editable from the settings pages.
struct ChannelSpec {
  std::string name;
  std::string label;
  std::string description;
  std::vector<std::string> fields;
  std::vector<std::string> required;
};
const std::vector<ChannelSpec>& channel_catalog();
// "appId" -> "app_id", "HTTPServer" -> "http_server".
std::string snake_case(std::string_view key);
// An object with snake_case keys; of two keys that become one, a non-empty value beats an empty
// one (null, blank text, an empty list), else the later wins.
json::Object channel_normal_form(const json::Object& section);
// A channel section with its secret fields masked.
json::Object mask_channel_section(const json::Object& section);
// GET /api/config/channels.
json::Object channels_view(const config::Config& cfg);

// PUT /api/config/channels/{name}: the merged section (stored into `cfg`), not masked. Throws
// NotFound for a name outside the catalog and InvalidInput when the section would be enabled
// without its required fields.
json::Object update_channel(config::Config& cfg, const std::string& name, const json::Object& body);

}  // namespace corvane::server::config_api
