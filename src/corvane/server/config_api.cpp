/*
 * Builds the JSON views of a Config for a settings page and applies the JSON bodies sent back to
 * it. Views replace keys, header and env values and proxy passwords with masks; the matching
 * update functions compare what comes back with the mask of the stored value, so an untouched
 * field keeps its secret. Body reads fields along with their dotted place: a wrong type throws
 * RequestInvalid, a bad range InvalidInput, an unknown name NotFound. The update functions work
 * directly on the caller's Config, and the provider, agent, tools and similar ones assign field by
 * field, so an exception leaves earlier assignments in that object. Channel sections are free-form
 * JSON, so they are first brought to snake_case keys and then masked, merged and checked.
 */
#include "corvane/server/config_api.hpp"

#include <cmath>
#include <optional>

#include "corvane/server/routes/routes.hpp"
#include "corvane/util/errors.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::server::config_api {

namespace {

using config::Config;
using config::StringMap;

// ---------------------------------------------------------------------------------------------
// Reading request bodies. `path` is the dotted place of the field in the body ("web.search").

json::Array location(std::string_view path) {
  // Turns the dotted place into a list that starts with "body": "web.search.max_results" becomes
  // ["body", "web", "search", "max_results"]. List indexes arrive as text too, so "args.2" ends in
  // the string "2".
  json::Array loc;
  loc.push_back(json::Value("body"));
  for (const auto& part : util::split(path, ".")) loc.push_back(json::Value(part));
  return loc;
}

// Reports one problem per request, because the first wrong field throws. Being [[noreturn]], it
// lets the readers in Body use it as a guard, and lets number() end with it without returning a
// value.
[[noreturn]] void wrong_type(std::string_view path, std::string msg, std::string type) {
  json::Object problem;
  problem["loc"] = location(path);
  problem["msg"] = std::move(msg);
  problem["type"] = std::move(type);
  json::Array detail;
  detail.push_back(std::move(problem));
  throw routes::RequestInvalid(std::move(detail));
}

// The empty prefix is the top level of a body, where a key stands without a leading dot.
std::string join_path(std::string_view prefix, std::string_view key) {
  if (prefix.empty()) return std::string(key);
  return std::string(prefix) + "." + std::string(key);
}

// A body that reads its fields with their place, for messages.
class Body {
 public:
  // Keeps a reference to the object, so the parsed request must outlive this Body and every nested
  // Body made from it.
  Body(const json::Object& object, std::string prefix = "")
      : object_(object), prefix_(std::move(prefix)) {}

  // True also for a field sent as null. Callers use it to tell "sent" from "absent" where the
  // value readers fold the two together or where only the presence matters.
  bool has(std::string_view key) const { return json::find(object_, key) != nullptr; }
  const json::Value* get(std::string_view key) const { return json::find(object_, key); }
  std::string path(std::string_view key) const { return join_path(prefix_, key); }

  // A nested object; nullopt when absent or null.
  std::optional<Body> object(std::string_view key) const {
    // A null section is treated like an absent one, so {"web": null} changes nothing. The nested
    // Body carries its own path as prefix, which is how a bad value deep inside is reported with
    // its full place.
    const json::Value* v = get(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_object()) wrong_type(path(key), "Input should be a valid dictionary", "dict_type");
    return Body(v->get_object(), path(key));
  }

  // Truth value: a flag (null counts as false).
  std::optional<bool> flag(std::string_view key) const {
    // Absent gives nullopt and leaves the setting alone, while null gives false and switches it
    // off. Numbers and strings such as 1 or "true" are refused, not converted.
    const json::Value* v = get(key);
    if (!v) return std::nullopt;
    if (v->is_null()) return false;
    if (!v->is_bool()) wrong_type(path(key), "Input should be a valid boolean", "bool_type");
    return v->get_bool();
  }

  // Text that may be null; the outer optional tells whether it was sent.
  std::optional<std::optional<std::string>> text_or_null(std::string_view key) const {
    // Three outcomes: the outer optional is empty when the key is absent, the inner one is empty
    // when it is null, and otherwise the text is there, possibly "". Both text() and
    // text_value_or_null() build on it.
    const json::Value* v = get(key);
    if (!v) return std::nullopt;
    if (v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) wrong_type(path(key), "Input should be a valid string", "string_type");
    return std::optional<std::string>(std::string(v->get_string()));
  }
  // Text of a field that cannot be null: null is stored as empty text.
  std::optional<std::string> text(std::string_view key) const {
    auto sent = text_or_null(key);
    if (!sent) return std::nullopt;
    return sent->value_or("");
  }
  // "Value or null": null and empty text give null.
  std::optional<std::optional<std::string>> text_value_or_null(std::string_view key) const {
    auto sent = text_or_null(key);
    if (!sent) return std::nullopt;
    // Only the inner optional is emptied, so the caller still sees the field as sent and clears
    // the stored value.
    if (*sent && sent->value().empty()) return std::optional<std::string>();
    return sent;
  }

  std::optional<std::int64_t> integer(std::string_view key) const {
    const json::Value* v = get(key);
    if (!v) return std::nullopt;
    // Booleans are turned away before whole_number decides what counts as an integer. Unlike
    // flag() and the text readers, this one has no special meaning for null.
    if (v->is_bool()) wrong_type(path(key), "Input should be a valid integer", "int_type");
    auto n = json::whole_number(*v);
    if (!n) wrong_type(path(key), "Input should be a valid integer", "int_type");
    return *n;
  }

  std::optional<double> number(std::string_view key) const {
    const json::Value* v = get(key);
    if (!v) return std::nullopt;
    // The parser keeps integers and doubles as different kinds, so a temperature written as 1
    // arrives as an integer and has to be converted here. Null is a type error.
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    if (v->is_double() && std::isfinite(v->get_double())) return v->get_double();
    wrong_type(path(key), "Input should be a valid number", "float_type");
  }

  // A map of text to text; the outer optional tells whether it was sent, the inner whether it
  // is null.
  std::optional<std::optional<StringMap>> string_map(std::string_view key) const {
    const json::Value* v = get(key);
    if (!v) return std::nullopt;
    if (v->is_null()) return std::optional<StringMap>();
    if (!v->is_object()) wrong_type(path(key), "Input should be a valid dictionary", "dict_type");
    StringMap out;
    // The error place includes the map key, for example "extra_headers.X-Id", so the page can
    // point at the entry and not just the map. One bad entry refuses the whole map.
    for (const auto& kv : v->get_object()) {
      if (!kv.value().is_string())
        wrong_type(join_path(path(key), kv.key()), "Input should be a valid string", "string_type");
      out.insert_or_assign(kv.key(), std::string(kv.value().get_string()));
    }
    return std::optional<StringMap>(std::move(out));
  }

  std::optional<std::vector<std::string>> strings(std::string_view key) const {
    const json::Value* v = get(key);
    if (!v) return std::nullopt;
    // Null reads as an empty list, so it clears the stored list, while an absent key leaves it
    // unchanged.
    if (v->is_null()) return std::vector<std::string>();
    if (!v->is_array()) wrong_type(path(key), "Input should be a valid list", "list_type");
    std::vector<std::string> out;
    for (size_t i = 0; i < v->get_array().size(); ++i) {
      // A bad item is reported with its zero-based index: a number in third position of "args"
      // gives the place "args.2".
      const json::Value& item = v->get_array()[i];
      if (!item.is_string())
        wrong_type(path(key) + "." + std::to_string(i), "Input should be a valid string",
                   "string_type");
      out.emplace_back(item.get_string());
    }
    return out;
  }

 private:
  // A reference into the parsed request, not a copy.
  const json::Object& object_;
  std::string prefix_;
};

// Range checks: an out-of-range value is refused before anything is saved.
void check_range(std::string_view field, std::int64_t value, std::int64_t low, std::int64_t high) {
  // Both ends are allowed: with 1..100, the values 1 and 100 pass and 0 and 101 throw.
  if (value < low || value > high)
    throw InvalidInput("Invalid value for " + std::string(field) + ": " + std::to_string(value) +
                       " is outside " + std::to_string(low) + ".." + std::to_string(high));
}

// An absent field skips the range check and returns nullopt, so callers can write the check and
// the assignment as one if. The name in the message is the full path, such as
// "web.search.max_results".
std::optional<std::int64_t> ranged(const Body& body, std::string_view key, std::int64_t low,
                                   std::int64_t high) {
  auto v = body.integer(key);
  if (v) check_range(body.path(key), *v, low, high);
  return v;
}

// ---------------------------------------------------------------------------------------------
// Masking

json::Value masked_map(const std::optional<StringMap>& map) {
  // An unset map shows as null and an empty one as {}, so the page can tell them apart. Keys stay
  // readable; only values are masked.
  if (!map) return nullptr;
  json::Object out;
  for (const auto& [key, value] : *map) out[key] = mask_secret(value);
  return out;
}

// A map sent back by the settings page: values equal to the mask of the stored value keep it.
StringMap keep_map_secrets(const std::optional<StringMap>& stored, StringMap sent) {
  // Works on the sent map, so keys missing from it are dropped from the stored settings: the body
  // replaces the map and does not merge into it. Masks are matched per key, so only an entry under
  // its old name can take its old value back.
  if (!stored) return sent;
  for (auto& [key, value] : sent) {
    if (const std::string* old = stored->find(key)) value = keep_secret(*old, value);
  }
  return sent;
}

std::optional<std::string> keep_proxy(const std::optional<std::string>& stored,
                                      std::optional<std::string> sent) {
  // Null on either side skips the comparison: a sent null clears the proxy, and with nothing
  // stored the sent text is taken as it is.
  if (stored && sent && *sent == mask_proxy(*stored)) return stored;
  return sent;
}

// Keeps unset (null) apart from set but empty ("") in the views.
json::Value opt_text(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return json::Value(*v);
}

json::Value string_list(const std::vector<std::string>& items) {
  json::Array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Views

json::Object provider_view(const config::ProviderConfig& p) {
  json::Object out;
  out["api_key"] = mask_secret(p.api_key);
  out["api_base"] = opt_text(p.api_base);
  out["extra_headers"] = masked_map(p.extra_headers);
  out["default_model"] = opt_text(p.default_model);
  return out;
}

json::Object creative_view(const config::CreativeCapabilityConfig& c) {
  json::Object out;
  out["enabled"] = c.enabled;
  out["provider"] = c.provider;
  out["api_key"] = mask_secret(c.api_key);
  out["api_base"] = opt_text(c.api_base);
  out["model"] = c.model;
  out["extra_headers"] = masked_map(c.extra_headers);
  return out;
}

// config_view dereferences the lookup of each of these names without a check, so a name added here
// needs an entry that cfg.creative.find knows.
constexpr std::string_view kCreativeNames[] = {
    "image", "music", "music_cover", "voice_clone", "tts", "voice_design", "video"};

// Sent back by the provider and defaults updates because both can change the agent's model as a
// side effect, and the page needs the resulting pair.
json::Object defaults_pair(const Config& cfg) {
  json::Object out;
  out["model"] = cfg.agents.defaults.model;
  out["provider"] = cfg.agents.defaults.provider;
  return out;
}

// Returns "" both for a name that is not listed and for one listed with an empty model, such as
// "mimo". The caller reads "" as "no suggestion" and moves on to its next fallback.
std::string table_default_model(std::string_view provider) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"custom", "default"},
      {"anthropic", "claude-sonnet-4-5"},
      {"openai", "gpt-4o"},
      {"openrouter", "anthropic/claude-sonnet-4-5"},
      {"deepseek", "deepseek-chat"},
      {"zhipu", "glm-4"},
      {"dashscope", "qwen-max"},
      {"ollama", "llama3.2"},
      {"gemini", "gemini-2.0-flash"},
      {"moonshot", "kimi-k2.5"},
      {"minimax", "MiniMax-M2.7"},
      {"mimo", ""},
      {"siliconflow", "Qwen/Qwen2.5-7B-Instruct"},
  };
  for (const auto& [name, model] : kTable)
    if (name == provider) return std::string(model);
  return "";
}

// Compares with a freshly constructed AgentDefaults instead of keeping a flag. Someone who picks
// exactly the built-in provider and model by hand therefore still counts as not having chosen.
bool defaults_initial(const Config& cfg) {
  config::AgentDefaults fresh;
  return cfg.agents.defaults.provider == fresh.provider && cfg.agents.defaults.model == fresh.model;
}

bool blank(std::string_view s) { return util::trim(s).empty(); }

// Number checks of the agent defaults, shared by the two routes that set them.
void apply_agent_numbers(config::AgentDefaults& d, const Body& body) {
  // Every number is optional and is assigned only after its own check passes, so a field that is
  // absent keeps its value.
  if (auto v = ranged(body, "max_tokens", 1, 10'000'000)) d.max_tokens = *v;
  if (auto v = ranged(body, "context_window_tokens", 1000, 100'000'000))
    d.context_window_tokens = *v;
  if (auto v = ranged(body, "max_tool_iterations", 1, 1000)) d.max_tool_iterations = *v;
  // Temperature may be fractional, so it is read with number() and compared here, as ranged()
  // handles integers only. Both 0 and 2 are accepted.
  if (auto v = body.number("temperature")) {
    if (*v < 0 || *v > 2)
      throw InvalidInput("Invalid value for " + body.path("temperature") + ": " +
                         json::dump_compact(json::Value(*v)) + " is outside 0..2");
    d.temperature = *v;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string mask_secret(std::string_view value) {
  // An unset secret stays empty, which lets the page show whether a key is stored at all. Once
  // there is a value the result starts with four stars.
  if (value.empty()) return "";
  size_t count = util::utf8_length(value);
  // Up to four characters are hidden completely, since showing the last four would show
  // everything. Longer values keep their tail: "abcdefgh" becomes "****efgh".
  if (count <= 4) return "****";
  // The last four characters, not bytes.
  std::u32string chars = util::utf8_decode(value);
  return "****" + util::utf8_encode(std::u32string_view(chars).substr(chars.size() - 4));
}

std::string mask_proxy(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The authority ends at the first "/", "?" or "#", so an "@" later in the path or query is not
  // taken for the end of the credentials.
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  // The last "@" is the separator, so a password that itself contains "@" is hidden whole.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "****";
  out += url.substr(start + at);
  return out;
}

// Decides whether a sent secret is a new value or just the mask the page was given. With
// "abcdefgh" stored, "****efgh" keeps it, "newkey" replaces it and "" clears it. It depends on
// mask_secret giving the same text for the same value, so a change to the mask format applies to
// views and updates together.
std::string keep_secret(const std::string& stored, const std::string& sent) {
  if (!stored.empty() && sent == mask_secret(stored)) return stored;
  return sent;
}

// Takes the first non-empty choice: the provider's own default_model, the built-in table, the
// agent's current model, then kDefaultModel. For "openai" with nothing configured that is
// "gpt-4o"; for "mimo", whose table entry is empty, the current model stays. It reads cfg as it is
// now, so callers store a newly sent default_model first.
std::string resolve_default_model(const Config& cfg, std::string_view provider) {
  if (const config::ProviderConfig* p = cfg.providers.find(provider)) {
    if (p->default_model && !p->default_model->empty()) return *p->default_model;
  }
  std::string table = table_default_model(provider);
  if (!table.empty()) return table;
  if (!cfg.agents.defaults.model.empty()) return cfg.agents.defaults.model;
  return std::string(config::kDefaultModel);
}

json::Object agent_view(const Config& cfg) {
  const config::AgentDefaults& d = cfg.agents.defaults;
  json::Object out;
  out["workspace"] = d.workspace;
  out["model"] = d.model;
  out["provider"] = d.provider;
  out["max_tokens"] = d.max_tokens;
  out["context_window_tokens"] = d.context_window_tokens;
  out["temperature"] = d.temperature;
  out["max_tool_iterations"] = d.max_tool_iterations;
  out["reasoning_effort"] = opt_text(d.reasoning_effort);
  return out;
}

json::Object mcp_server_view(const config::MCPServerConfig& s) {
  json::Object out;
  out["enabled"] = s.enabled;
  out["notes"] = s.notes;
  out["icon"] = s.icon;
  out["type"] = opt_text(s.type);
  out["command"] = s.command;
  out["args"] = string_list(s.args);
  out["env"] = masked_map(s.env);
  out["url"] = s.url;
  out["headers"] = masked_map(s.headers);
  out["tool_timeout"] = s.tool_timeout;
  out["enabled_tools"] = string_list(s.enabled_tools);
  return out;
}

json::Object tools_view(const Config& cfg) {
  const config::ToolsConfig& t = cfg.tools;
  json::Object search;
  search["provider"] = t.web.search.provider;
  search["api_key"] = mask_secret(t.web.search.api_key);
  search["base_url"] = t.web.search.base_url;
  search["max_results"] = t.web.search.max_results;
  json::Object web;
  // The proxy can hold a password inside an otherwise useful address, so it gets mask_proxy and
  // not mask_secret. Null means no proxy is set.
  web["proxy"] = t.web.proxy ? json::Value(mask_proxy(*t.web.proxy)) : json::Value(nullptr);
  web["search"] = std::move(search);

  json::Object exec;
  exec["timeout"] = t.exec.timeout;
  exec["path_append"] = t.exec.path_append;
  exec["confirm_high_risk"] = t.exec.confirm_high_risk;
  exec["approval_timeout_s"] = t.exec.approval_timeout_s;

  json::Object uploads;
  uploads["max_file_mb"] = t.uploads.max_file_mb;
  uploads["max_total_mb"] = t.uploads.max_total_mb;
  uploads["retention_days"] = t.uploads.retention_days;
  uploads["cleanup_interval_hours"] = t.uploads.cleanup_interval_hours;

  const config::KnowledgeConfig& k = t.knowledge;
  json::Object knowledge;
  knowledge["vector_backend"] = k.vector_backend;
  knowledge["chunk_size"] = k.chunk_size;
  knowledge["chunk_overlap"] = k.chunk_overlap;
  knowledge["top_k"] = k.top_k;
  knowledge["embedding_model"] = k.embedding_model;
  knowledge["embedding_api_key"] = mask_secret(k.embedding_api_key);
  knowledge["embedding_api_base"] = opt_text(k.embedding_api_base);
  knowledge["rerank_model"] = k.rerank_model;
  knowledge["rerank_api_key"] = mask_secret(k.rerank_api_key);
  knowledge["rerank_api_base"] = opt_text(k.rerank_api_base);
  knowledge["rerank_top_n"] = k.rerank_top_n;

  json::Object servers;
  for (const auto& [name, server] : t.mcp_servers) servers[name] = mcp_server_view(server);

  json::Object out;
  out["web"] = std::move(web);
  out["exec"] = std::move(exec);
  out["uploads"] = std::move(uploads);
  out["knowledge"] = std::move(knowledge);
  out["audit_enabled"] = t.audit_enabled;
  out["restrict_to_workspace"] = t.restrict_to_workspace;
  out["mcp_servers"] = std::move(servers);
  return out;
}

json::Object runtime_view(const Config& cfg) {
  json::Object channels;
  channels["send_progress"] = cfg.channels.send_progress;
  channels["send_tool_hints"] = cfg.channels.send_tool_hints;
  json::Object heartbeat;
  heartbeat["enabled"] = cfg.gateway.heartbeat.enabled;
  heartbeat["interval_s"] = cfg.gateway.heartbeat.interval_s;
  json::Object gateway;
  gateway["host"] = cfg.gateway.host;
  gateway["port"] = cfg.gateway.port;
  gateway["heartbeat"] = std::move(heartbeat);
  json::Object out;
  out["channels"] = std::move(channels);
  out["gateway"] = std::move(gateway);
  return out;
}

json::Object templates_view(const Config& cfg) {
  json::Object out;
  out["response"] = opt_text(cfg.templates.response);
  out["memory_system"] = opt_text(cfg.templates.memory_system);
  out["memory_prompt"] = opt_text(cfg.templates.memory_prompt);
  return out;
}

// The whole settings document, assembled from the same section views the updates return, so a page
// can replace one section with an update's answer. Each name from provider_names() must have an
// entry in cfg.providers, as the lookup is dereferenced directly.
json::Object config_view(const Config& cfg) {
  json::Object providers;
  for (const auto& name : config::provider_names())
    providers[name] = provider_view(*cfg.providers.find(name));
  json::Object creative;
  for (auto name : kCreativeNames) creative[name] = creative_view(*cfg.creative.find(name));
  json::Object out;
  out["providers"] = std::move(providers);
  out["creative"] = std::move(creative);
  // "defaults" and "agent" carry the same content under two keys; a field added to agent_view
  // appears in both.
  out["defaults"] = agent_view(cfg);
  out["agent"] = agent_view(cfg);
  out["tools"] = tools_view(cfg);
  out["runtime"] = runtime_view(cfg);
  out["templates"] = templates_view(cfg);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Changes

json::Object update_provider(Config& cfg, const std::string& provider, const json::Object& raw) {
  // Points into cfg, so assignments through p change the configuration at once and
  // resolve_default_model below already sees them.
  config::ProviderConfig* p = cfg.providers.find(provider);
  if (!p) throw NotFound("Provider '" + provider + "' not found");
  Body body(raw);
  // Null reads as empty text, so both null and "" remove the stored key, while the mask keeps it.
  if (auto v = body.text("api_key")) p->api_key = keep_secret(p->api_key, *v);
  if (auto v = body.text_or_null("api_base")) p->api_base = *v;
  if (auto v = body.string_map("extra_headers")) {
    // An empty map is stored as unset, so sending {} or null has the same effect and the view then
    // shows null.
    if (*v && (*v)->empty()) v->reset();
    p->extra_headers =
        *v ? std::optional<StringMap>(keep_map_secrets(p->extra_headers, **v)) : std::nullopt;
  }
  // Presence is recorded apart from the value: a default_model sent as null or "" clears the
  // setting, and that too must lead to the agent's model being worked out again.
  bool model_sent = body.has("default_model");
  if (auto v = body.text_value_or_null("default_model")) p->default_model = *v;

  config::AgentDefaults& d = cfg.agents.defaults;
  // Connected means a non-blank key or a non-blank base address; the address alone is enough for a
  // provider that needs no key.
  bool connected = !blank(p->api_key) || (p->api_base && !blank(*p->api_base));
  // Two cases change the agent's defaults. If this provider is already the default, a sent
  // default_model carries over to the agent. If the defaults are still the built-in ones, the
  // first connected provider becomes the default: on a fresh config, a key for "deepseek" selects
  // it with "deepseek-chat" unless it has its own default_model. Otherwise the user's choice
  // stands.
  if (d.provider == provider && model_sent) {
    d.model = resolve_default_model(cfg, provider);
  } else if (defaults_initial(cfg) && connected) {
    d.provider = provider;
    d.model = resolve_default_model(cfg, provider);
  }
  json::Object out;
  out["success"] = true;
  out["provider"] = provider;
  out["config"] = provider_view(*p);
  out["defaults"] = defaults_pair(cfg);
  return out;
}

json::Object update_creative(Config& cfg, const std::string& capability, const json::Object& raw) {
  config::CreativeCapabilityConfig* c = cfg.creative.find(capability);
  if (!c) throw NotFound("Creative capability '" + capability + "' not found");
  Body body(raw);
  if (auto v = body.flag("enabled")) c->enabled = *v;
  if (auto v = body.text("provider")) c->provider = *v;
  if (auto v = body.text("api_key")) c->api_key = keep_secret(c->api_key, *v);
  if (auto v = body.text("model")) c->model = *v;
  if (auto v = body.text_or_null("api_base")) c->api_base = *v;
  // Follows the rules of the provider headers: {} and null unset the map, and masked values under
  // a known key keep what is stored.
  if (auto v = body.string_map("extra_headers")) {
    if (*v && (*v)->empty()) v->reset();
    c->extra_headers =
        *v ? std::optional<StringMap>(keep_map_secrets(c->extra_headers, **v)) : std::nullopt;
  }
  json::Object out;
  out["success"] = true;
  out["capability"] = capability;
  out["config"] = creative_view(*c);
  return out;
}

json::Object update_defaults(Config& cfg, const json::Object& raw) {
  Body body(raw);
  auto provider = body.text_or_null("provider");
  auto model = body.text_or_null("model");
  // Null counts as not sent here, so {"model": null, "provider": "openai"} still picks the
  // provider's model. update_agent differs: there a null is stored as empty text.
  bool has_provider = provider && provider->has_value();
  bool has_model = model && model->has_value();
  if (has_provider) cfg.agents.defaults.provider = **provider;
  // A sent model wins over the provider's default. With {"provider": "openai"} alone the model is
  // resolved, so the old provider's model name is not carried over unless resolving falls back to
  // it.
  if (has_model) {
    cfg.agents.defaults.model = **model;
  } else if (has_provider) {
    cfg.agents.defaults.model = resolve_default_model(cfg, **provider);
  }
  json::Object out;
  out["success"] = true;
  out["defaults"] = defaults_pair(cfg);
  return out;
}

json::Object update_agent(Config& cfg, const json::Object& raw) {
  Body body(raw);
  config::AgentDefaults& d = cfg.agents.defaults;
  if (auto v = body.text("workspace")) d.workspace = *v;
  if (auto v = body.text("model")) d.model = *v;
  if (auto v = body.text("provider")) {
    d.provider = *v;
    // The model is resolved only when the body has no "model" key at all; even a null one
    // suppresses it. An empty provider leaves the model as it was.
    if (!v->empty() && !body.has("model")) d.model = resolve_default_model(cfg, *v);
  }
  apply_agent_numbers(d, body);
  if (auto v = body.text_value_or_null("reasoning_effort")) d.reasoning_effort = *v;
  json::Object out;
  out["success"] = true;
  out["agent"] = agent_view(cfg);
  return out;
}

json::Object update_tools(Config& cfg, const json::Object& raw) {
  Body body(raw);
  config::ToolsConfig& t = cfg.tools;
  if (auto v = body.flag("audit_enabled")) t.audit_enabled = *v;
  if (auto v = body.flag("restrict_to_workspace")) t.restrict_to_workspace = *v;
  if (auto web = body.object("web")) {
    // The inner value may be null, which clears the proxy; the masked address from tools_view
    // keeps the stored one, password included.
    if (auto v = web->text_value_or_null("proxy")) t.web.proxy = keep_proxy(t.web.proxy, *v);
    if (auto search = web->object("search")) {
      if (auto v = search->text("provider")) t.web.search.provider = *v;
      if (auto v = search->text("api_key"))
        t.web.search.api_key = keep_secret(t.web.search.api_key, *v);
      if (auto v = search->text("base_url")) t.web.search.base_url = *v;
      if (auto v = ranged(*search, "max_results", 1, 100)) t.web.search.max_results = *v;
    }
  }
  if (auto exec = body.object("exec")) {
    if (auto v = ranged(*exec, "timeout", 1, 86'400)) t.exec.timeout = *v;
    if (auto v = exec->text("path_append")) t.exec.path_append = *v;
    if (auto v = exec->flag("confirm_high_risk")) t.exec.confirm_high_risk = *v;
    if (auto v = ranged(*exec, "approval_timeout_s", 1, 86'400)) t.exec.approval_timeout_s = *v;
  }
  if (auto uploads = body.object("uploads")) {
    if (auto v = ranged(*uploads, "max_file_mb", 1, 1'048'576)) t.uploads.max_file_mb = *v;
    if (auto v = ranged(*uploads, "max_total_mb", 1, 1'048'576)) t.uploads.max_total_mb = *v;
    if (auto v = ranged(*uploads, "retention_days", 1, 36'500)) t.uploads.retention_days = *v;
    if (auto v = ranged(*uploads, "cleanup_interval_hours", 1, 8'760))
      t.uploads.cleanup_interval_hours = *v;
  }
  if (auto kb = body.object("knowledge")) {
    config::KnowledgeConfig& k = t.knowledge;
    // Empty text or null selects "sqlite", so the stored backend name is never empty after this
    // field is sent.
    if (auto v = kb->text("vector_backend")) k.vector_backend = v->empty() ? "sqlite" : *v;
    if (auto v = ranged(*kb, "chunk_size", 1, 100'000)) k.chunk_size = *v;
    if (auto v = ranged(*kb, "chunk_overlap", 0, 100'000)) k.chunk_overlap = *v;
    // Compares the values as they stand after both assignments, so sending one is checked against
    // the stored other. With overlap 200 stored, chunk_size 150 is refused, since the overlap must
    // stay below the size. The test runs only when one of the two was sent, so an edit to another
    // knowledge field is not held up by it.
    if ((kb->has("chunk_size") || kb->has("chunk_overlap")) && k.chunk_overlap >= k.chunk_size)
      throw InvalidInput(
          "Invalid value for knowledge.chunk_overlap: " + std::to_string(k.chunk_overlap) +
          " must be less than chunk_size (" + std::to_string(k.chunk_size) + ")");
    if (auto v = ranged(*kb, "top_k", 1, 1000)) k.top_k = *v;
    if (auto v = ranged(*kb, "rerank_top_n", 1, 1000)) k.rerank_top_n = *v;
    if (auto v = kb->text("embedding_model")) k.embedding_model = *v;
    if (auto v = kb->text("embedding_api_key"))
      k.embedding_api_key = keep_secret(k.embedding_api_key, *v);
    if (auto v = kb->text_value_or_null("embedding_api_base")) k.embedding_api_base = *v;
    if (auto v = kb->text("rerank_model")) k.rerank_model = *v;
    if (auto v = kb->text("rerank_api_key")) k.rerank_api_key = keep_secret(k.rerank_api_key, *v);
    if (auto v = kb->text_value_or_null("rerank_api_base")) k.rerank_api_base = *v;
  }
  json::Object out;
  out["success"] = true;
  out["tools"] = tools_view(cfg);
  return out;
}

json::Object update_runtime(Config& cfg, const json::Object& raw) {
  Body body(raw);
  if (auto channels = body.object("channels")) {
    if (auto v = channels->flag("send_progress")) cfg.channels.send_progress = *v;
    if (auto v = channels->flag("send_tool_hints")) cfg.channels.send_tool_hints = *v;
  }
  if (auto gateway = body.object("gateway")) {
    if (auto v = gateway->text("host")) cfg.gateway.host = *v;
    if (auto v = ranged(*gateway, "port", 1, 65'535)) cfg.gateway.port = *v;
    // Each level is optional on its own, so a body may carry only gateway.heartbeat.interval_s and
    // leave host and port untouched.
    if (auto heartbeat = gateway->object("heartbeat")) {
      if (auto v = heartbeat->flag("enabled")) cfg.gateway.heartbeat.enabled = *v;
      if (auto v = ranged(*heartbeat, "interval_s", 1, 31'536'000))
        cfg.gateway.heartbeat.interval_s = *v;
    }
  }
  json::Object out;
  out["success"] = true;
  out["runtime"] = runtime_view(cfg);
  return out;
}

json::Object update_templates(Config& cfg, const json::Object& raw) {
  Body body(raw);
  // Empty text is stored as null, so clearing a template's text box and sending null both leave
  // the template unset.
  if (auto v = body.text_value_or_null("response")) cfg.templates.response = *v;
  if (auto v = body.text_value_or_null("memory_system")) cfg.templates.memory_system = *v;
  if (auto v = body.text_value_or_null("memory_prompt")) cfg.templates.memory_prompt = *v;
  json::Object out;
  out["success"] = true;
  out["templates"] = templates_view(cfg);
  return out;
}

json::Object update_mcp_server(Config& cfg, const std::string& server_name,
                               const json::Object& raw) {
  // The trimmed name is the key for lookup and storage and is returned to the caller, so " files "
  // and "files" mean the same server.
  std::string name = util::trim(server_name);
  if (name.empty()) throw InvalidInput("Server name cannot be empty");
  Body body(raw);
  const config::MCPServerConfig* stored = cfg.tools.mcp_servers.find(name);
  // Edits a copy, so an error in any field leaves cfg without a half-changed or newly created
  // server. For an existing server the copy starts from the stored entry and fields absent from
  // the body keep their values; for a new one it starts from the defaults.
  config::MCPServerConfig s = stored ? *stored : config::MCPServerConfig{};
  if (auto v = body.flag("enabled")) s.enabled = *v;
  if (auto v = body.text("notes")) s.notes = *v;
  if (auto v = body.text("icon")) s.icon = *v;
  if (auto v = body.text_or_null("type")) {
    // Null passes and clears the type. Other text must match one of the three names exactly,
    // including the capitals in "streamableHttp".
    if (*v && **v != "stdio" && **v != "sse" && **v != "streamableHttp")
      wrong_type(body.path("type"), "Input should be 'stdio', 'sse' or 'streamableHttp'",
                 "literal_error");
    s.type = *v;
  }
  if (auto v = body.text("command")) s.command = *v;
  if (auto v = body.strings("args")) s.args = *v;
  // A sent map replaces the old one, with masked values restored per key; null becomes an empty
  // map. Leaving a variable out of the map is how it gets removed.
  if (auto v = body.string_map("env")) s.env = keep_map_secrets(s.env, v->value_or(StringMap{}));
  if (auto v = body.text("url")) s.url = *v;
  if (auto v = body.string_map("headers"))
    s.headers = keep_map_secrets(s.headers, v->value_or(StringMap{}));
  if (auto v = ranged(body, "tool_timeout", 1, 86'400)) s.tool_timeout = *v;
  if (auto v = body.strings("enabled_tools")) s.enabled_tools = *v;
  // The only write to cfg, after every check has passed. It both adds and replaces.
  cfg.tools.mcp_servers.insert_or_assign(name, s);
  json::Object out;
  out["success"] = true;
  out["server_name"] = name;
  out["server"] = mcp_server_view(s);
  return out;
}

json::Object delete_mcp_server(Config& cfg, const std::string& server_name) {
  std::string name = util::trim(server_name);
  if (name.empty()) throw InvalidInput("Server name cannot be empty");
  // erase reports whether the name existed, so deleting the same server twice gives NotFound the
  // second time.
  if (!cfg.tools.mcp_servers.erase(name)) throw NotFound("MCP server '" + name + "' not found");
  json::Object out;
  out["success"] = true;
  out["server_name"] = name;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Channels

namespace {

// Names are in snake_case because they are compared with normalised keys. A new channel's secret
// field has to be listed here, as this list alone decides both its masking in the view and its
// recovery in update_channel.
constexpr std::string_view kChannelSecrets[] = {
    "app_secret", "encrypt_key", "verification_token", "client_secret", "secret",
    "claw_token", "token"};

bool is_channel_secret(std::string_view key) {
  for (auto s : kChannelSecrets)
    if (s == key) return true;
  return false;
}

// Empty for the merging of two spellings of one key: null, blank text or an empty list.
bool empty_value(const json::Value& v) {
  return v.is_null() || (v.is_string() && blank(v.get_string())) ||
         (v.is_array() && v.get_array().empty());
}

// Used for required fields: absent, null, blank text and [] are missing, while false and 0 count
// as given.
bool missing_value(const json::Value* v) { return !v || empty_value(*v); }

// The pointer refers to the static catalog, so it stays valid for the rest of the program; nullptr
// means the name is unknown.
const ChannelSpec* find_channel(std::string_view name) {
  for (const auto& spec : channel_catalog())
    if (spec.name == name) return &spec;
  return nullptr;
}

// Returns a normalised copy, so callers look keys up in snake_case however they were stored.
// Without a stored object the section is just {"enabled": false}.
json::Object stored_section(const Config& cfg, std::string_view name) {
  const json::Value* v = json::find(cfg.channels.extra, name);
  if (v && v->is_object()) return channel_normal_form(v->get_object());
  json::Object off;
  off["enabled"] = false;
  return off;
}

// Stored sections are not typed, so "enabled" may be any JSON kind. Null, 0, "", [] and {} are
// false and the rest true; any non-empty text is true whatever it says. After the earlier tests
// only an object is left for the last line.
bool truth(const json::Value* v) {
  if (!v || v->is_null()) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_string()) return !v->get_string().empty();
  if (v->is_number()) return v->to_number<double>() != 0;
  if (v->is_array()) return !v->get_array().empty();
  return !v->get_object().empty();
}

}  // namespace

// Built once, on first use. Each entry gives name, label, description, all fields and the required
// ones. The name is also the key of the section in cfg.channels.extra, "required" is what
// update_channel enforces when a channel is switched on, and the order here is the order in the
// view.
const std::vector<ChannelSpec>& channel_catalog() {
  static const std::vector<ChannelSpec> kCatalog = {
      {"feishu",
       "飞书",
       "通过飞书开放平台 WebSocket 长连接接入。",
       {"app_id", "app_secret", "encrypt_key", "verification_token", "allow_from"},
       {"app_id", "app_secret", "allow_from"}},
      {"dingtalk",
       "钉钉",
       "通过钉钉 Stream 模式接入。",
       {"client_id", "client_secret", "allow_from"},
       {"client_id", "client_secret", "allow_from"}},
      {"wecom",
       "企业微信",
       "企业微信 AI 智能机器人。",
       {"bot_id", "secret", "allow_from", "welcome_message"},
       {"bot_id", "secret", "allow_from"}},
      {"qq",
       "QQ",
       "QQ 官方机器人（需在 QQ 开放平台申请）。",
       {"app_id", "secret", "allow_from", "msg_format"},
       {"app_id", "secret", "allow_from"}},
      {"mochat",
       "Mochat（个微）",
       "通过 Mochat 接入个人微信。",
       {"base_url", "claw_token", "agent_user_id", "allow_from"},
       {"base_url", "claw_token", "agent_user_id", "allow_from"}},
      {"telegram",
       "Telegram",
       "通过 Telegram Bot API 长轮询接入。",
       {"token", "allow_from", "proxy", "reply_to_message"},
       {"token", "allow_from"}},
  };
  return kCatalog;
}

// Handles ASCII letters only and copies other bytes as they are. "appId" gives "app_id",
// "HTTPServer" gives "http_server" and "userID" gives "user_id". A key already in snake_case is
// unchanged, so applying it again does no harm.
std::string snake_case(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    bool upper = c >= 'A' && c <= 'Z';
    // The first character never gets an underscore, so "AppId" also becomes "app_id".
    if (upper && i > 0) {
      char prev = key[i - 1];
      bool prev_lower_or_digit = (prev >= 'a' && prev <= 'z') || (prev >= '0' && prev <= '9');
      bool next_lower = i + 1 < key.size() && key[i + 1] >= 'a' && key[i + 1] <= 'z';
      bool prev_upper = prev >= 'A' && prev <= 'Z';
      // Before a capitalised word ("HTTPServer": before "Server"), and after a lower-case
      // letter or digit ("appId").
      if (prev_lower_or_digit || (prev_upper && next_lower)) out.push_back('_');
    }
    out.push_back(upper ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

json::Object channel_normal_form(const json::Object& section) {
  json::Object out;
  for (const auto& kv : section) {
    std::string key = snake_case(kv.key());
    auto it = out.find(key);
    // Two spellings can meet in one section. An empty value does not overwrite a filled one:
    // {"appId": "x", "app_id": ""} gives "x". In the other cases the later entry wins.
    if (it != out.end() && !empty_value(it->value()) && empty_value(kv.value())) continue;
    out[key] = kv.value();
  }
  return out;
}

// Expects a section from channel_normal_form, since a key such as "appSecret" would not match the
// list. It works on a copy, so the section passed in keeps its real values.
json::Object mask_channel_section(const json::Object& section) {
  json::Object out = section;
  for (auto& kv : out) {
    if (!kv.value().is_string()) continue;
    if (is_channel_secret(kv.key())) {
      kv.value() = mask_secret(kv.value().get_string());
    } else if (kv.key() == "proxy") {
      kv.value() = mask_proxy(kv.value().get_string());
    }
  }
  return out;
}

json::Object channels_view(const Config& cfg) {
  json::Array list;
  // Goes through the catalog, not the stored sections, so a channel never configured still
  // appears, switched off, and a stored section with an unlisted name does not.
  for (const auto& spec : channel_catalog()) {
    json::Object section = stored_section(cfg, spec.name);
    json::Object entry;
    entry["name"] = spec.name;
    entry["label"] = spec.label;
    entry["description"] = spec.description;
    entry["fields"] = string_list(spec.fields);
    entry["required"] = string_list(spec.required);
    // Given as a real boolean for the page, while "config" keeps whatever form the section holds.
    entry["enabled"] = truth(json::find(section, "enabled"));
    entry["config"] = mask_channel_section(section);
    list.push_back(std::move(entry));
  }
  json::Object out;
  out["channels"] = std::move(list);
  return out;
}

json::Object update_channel(Config& cfg, const std::string& name, const json::Object& body) {
  const ChannelSpec* spec = find_channel(name);
  if (!spec) throw NotFound("Unknown channel '" + name + "'");
  // Checked on the body as sent, before merging. Null is let through and later counts as off.
  if (const json::Value* enabled = json::find(body, "enabled");
      enabled && !enabled->is_bool() && !enabled->is_null())
    wrong_type("enabled", "Input should be a valid boolean", "bool_type");

  // Kept unchanged beside merged, so every sent value is compared with what was stored before this
  // request.
  json::Object current = stored_section(cfg, name);
  json::Object merged = current;
  // The body is normalised too, so "appSecret" from the page meets the stored "app_secret". Fields
  // not sent keep their stored values, and a sent empty value clears the stored one.
  for (const auto& kv : channel_normal_form(body)) {
    const json::Value* old = json::find(current, kv.key());
    if (old && old->is_string() && kv.value().is_string() && !old->get_string().empty()) {
      // A masked value sent back leaves the stored secret as it is.
      std::string stored(old->get_string());
      std::string sent(kv.value().get_string());
      // Skipping the assignment leaves the real secret in merged, which started as a copy of
      // current. Without this, saving a form the user did not touch would store the stars as the
      // secret.
      if (is_channel_secret(kv.key()) && sent == mask_secret(stored)) continue;
      if (kv.key() == "proxy" && sent == mask_proxy(stored)) continue;
    }
    merged[kv.key()] = kv.value();
  }
  merged = channel_normal_form(merged);
  // Gives every saved section an explicit switch, with off as the default for one that never had
  // it.
  if (!merged.contains("enabled")) merged["enabled"] = false;

  // Required fields matter only for a channel that is on, so a partly filled section can be saved
  // while it is off. The check uses the merged result: enabling "telegram" with a stored token but
  // no allow_from is refused, and the message lists allow_from. All missing fields are gathered
  // first, so the user sees them together.
  if (truth(json::find(merged, "enabled"))) {
    std::vector<std::string> missing;
    for (const auto& field : spec->required)
      if (missing_value(json::find(merged, field))) missing.push_back(field);
    if (!missing.empty())
      throw InvalidInput("无法启用 " + spec->label + "：缺少必填项 " + util::join(missing, ", "));
  }
  // Stored only after the checks, so a refused request leaves the old section in place. The
  // returned section is the stored form with real values; mask_channel_section makes the form for
  // display.
  cfg.channels.extra[name] = merged;
  return merged;
}

}  // namespace corvane::server::config_api
