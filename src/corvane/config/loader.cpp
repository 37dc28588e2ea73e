/*
 * Loads, repairs and saves the JSON configuration file, and derives the program's directories from
 * its location. Loading strips a byte order mark, checks the encoding, parses, runs the repairs of
 * migrate_config on the raw JSON and only then builds the typed Config; bad content is logged and
 * answered with defaults. Saving puts the existing file through the same steps first, so one that
 * would not load is moved aside instead of overwritten. The path functions share one optional
 * override of the file's location, guarded by a mutex.
 */
#include "corvane/config/loader.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <string>

#include "corvane/config/field_table.hpp"
#include "corvane/log/log.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::config {
namespace {

// Guards g_config_path, which is read and written only under this lock.
std::mutex g_path_mutex;
std::optional<fs::path> g_config_path;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// --- repairs -----------------------------------------------------------------------------------

// The member `key` as an object, null when absent; a present non-object is an error.
json::Object* object_member(json::Object& parent, std::string_view key, std::string_view path) {
  // The result points into `parent`, so it must not be used after members are added there.
  json::Value* v = parent.if_contains(key);
  if (!v) return nullptr;
  if (!v->is_object()) detail::type_error(path, "an object", *v);
  return &v->as_object();
}

json::Object& ensure_object(json::Object& parent, std::string_view key, std::string_view path) {
  if (json::Object* obj = object_member(parent, key, path)) return *obj;
  // Reached only when the key is absent, since a value of the wrong kind has already thrown.
  parent[key] = json::Object{};
  return parent[key].as_object();
}

// A text member of `defaults`: the fallback when absent, nullopt when not text.
std::optional<std::string> text_or(const json::Object& obj, std::string_view key,
                                   std::string_view fallback) {
  // The three outcomes matter to callers: an absent key counts as the default, but a value that is
  // not text gives nullopt, which equals no string and so never passes for the default.
  const json::Value* v = obj.if_contains(key);
  if (!v) return std::string(fallback);
  if (const json::String* s = v->if_string()) return std::string(s->data(), s->size());
  return std::nullopt;
}

// A provider entry's credential, endpoint or default model, trimmed: the camelCase key when
// present, else the snake_case key; anything that is not text counts as blank.
std::string entry_text(const json::Object& entry, std::string_view camel, std::string_view snake) {
  const json::Value* v = entry.if_contains(camel);
  // The snake_case key is read only if the camelCase one is absent. With apiKey set to "" and
  // api_key to "x" the result is blank.
  if (!v) v = entry.if_contains(snake);
  if (!v || !v->is_string()) return {};
  return util::trim(std::string_view(v->get_string().data(), v->get_string().size()));
}

// Either a key or an endpoint is enough, so an entry with only apiBase counts as usable.
bool has_connection(const json::Object& entry) {
  return !entry_text(entry, "apiKey", "api_key").empty() ||
         !entry_text(entry, "apiBase", "api_base").empty();
}

std::string default_model_of(const json::Object& entry) {
  return entry_text(entry, "defaultModel", "default_model");
}

const json::Object* provider_entry(const json::Object* providers, const std::string& name) {
  if (!providers) return nullptr;
  // An entry that is not an object is treated like a missing one; the repairs skip it without an
  // error.
  const json::Value* v = providers->if_contains(name);
  return v ? v->if_object() : nullptr;
}

// Moves restrictToWorkspace from tools.exec up to tools. If tools already has the flag, that value
// stands and the nested one is left alone.
void move_restrict_flag(json::Object& document) {
  json::Object* tools = object_member(document, "tools", "tools");
  if (!tools) return;
  json::Object* exec = object_member(*tools, "exec", "tools.exec");
  if (!exec || !exec->contains("restrictToWorkspace") || tools->contains("restrictToWorkspace"))
    return;
  // Take the value out first: inserting into `tools` may relocate `exec`.
  json::Value flag = (*exec)["restrictToWorkspace"];
  // The erase also has to come before the insertion below, while `exec` still points at a live
  // object.
  exec->erase("restrictToWorkspace");
  (*tools)["restrictToWorkspace"] = std::move(flag);
}

void normalise_workspace(json::Object& document) {
  json::Object* agents = object_member(document, "agents", "agents");
  if (!agents) return;
  json::Object* defaults = object_member(*agents, "defaults", "agents.defaults");
  if (!defaults) return;
  json::Value* ws = defaults->if_contains("workspace");
  if (!ws) return;
  if (!ws->is_string()) detail::type_error("agents.defaults.workspace", "text", *ws);
  std::string_view text(ws->get_string().data(), ws->get_string().size());
  std::string absolute = (util::home_dir() / ".corvane" / "workspace").string();
  // Both spellings of the default location become the constant, so the file does not tie itself to
  // one home directory. The comparison is by exact text; other paths stay as written.
  if (text == kDefaultWorkspace || text == absolute) *ws = json::String(kDefaultWorkspace);
}

void adopt_first_provider(json::Object& defaults, const json::Object* providers) {
  std::optional<std::string> provider = text_or(defaults, "provider", "auto");
  std::optional<std::string> model = text_or(defaults, "model", kDefaultModel);
  // Acts only if provider and model are both still at their defaults, so an explicit choice of
  // either is kept.
  if (provider != "auto" || model != kDefaultModel || !providers) return;
  // The order of provider_names decides which provider wins when several are configured.
  for (const std::string& name : provider_names()) {
    const json::Object* entry = provider_entry(providers, name);
    if (!entry || !has_connection(*entry)) continue;
    std::string dm = default_model_of(*entry);
    // Without a default model there would be nothing to put beside the provider, so the search
    // goes on to the next entry.
    if (dm.empty()) continue;
    defaults["provider"] = name;
    defaults["model"] = dm;
    return;
  }
}

// Replaces a provider name that is no longer in provider_names, or is not text, with the first
// connected provider, falling back to "auto".
void repair_removed_provider(json::Object& defaults, const json::Object* providers) {
  std::optional<std::string> provider = text_or(defaults, "provider", "auto");
  const auto& names = provider_names();
  if (provider &&
      (*provider == "auto" || std::find(names.begin(), names.end(), *provider) != names.end()))
    return;
  if (providers) {
    for (const std::string& name : names) {
      const json::Object* entry = provider_entry(providers, name);
      if (!entry || !has_connection(*entry)) continue;
      defaults["provider"] = name;
      std::string dm = default_model_of(*entry);
      // Unlike in adopt_first_provider, a missing default model does not rule the entry out; the
      // configured model then stays.
      if (!dm.empty()) defaults["model"] = dm;
      return;
    }
  }
  defaults["provider"] = "auto";
}

// --- reading -----------------------------------------------------------------------------------

// Parses, repairs and validates the text of a configuration file. Throws on any problem with
// the content (json::ParseError, ConfigError).
Config parse_document(std::string_view text) {
  // The mark is not part of the JSON text, so it is removed before parsing. A text shorter than
  // three bytes simply compares unequal.
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  if (!util::utf8_valid(text)) throw ConfigError("the file is not valid UTF-8");
  json::Value parsed = json::parse(text);
  json::Object* obj = parsed.if_object();
  if (!obj) detail::type_error("", "an object", parsed);
  json::Object document = *obj;  // repairs work on a copy
  migrate_config(document);
  return config_from_json(document);
}

// Why the text of a configuration file cannot be loaded, or nullopt when it loads.
std::optional<std::string> load_problem(std::string_view text) {
  try {
    // Runs the full load, repairs included, and discards the result, so a file that merely needs
    // repairs counts as loadable.
    parse_document(text);
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the file. Reported as a problem, it would make
    // save_config move a good file aside.
    throw;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

fs::path created(const fs::path& dir) {
  // A directory that already exists is not an error; a failure to create one throws.
  fs::create_directories(dir);
  return dir;
}

}  // namespace

void migrate_config(json::Object& document) {
  move_restrict_flag(document);
  normalise_workspace(document);

  // Both objects are created if absent, so the provider repairs can write to them.
  json::Object& agents = ensure_object(document, "agents", "agents");
  json::Object& defaults = ensure_object(agents, "defaults", "agents.defaults");
  // Looked up only after the insertions above, because adding a member to `document` could
  // relocate the others and leave this pointer dangling.
  const json::Value* pv = document.if_contains("providers");
  const json::Object* providers = pv ? pv->if_object() : nullptr;
  adopt_first_provider(defaults, providers);
  repair_removed_provider(defaults, providers);
}

Config load_config(const std::optional<fs::path>& path) {
  fs::path p = path ? *path : get_config_path();
  // A missing file is a normal first start, so defaults are returned without a warning.
  if (!fs::exists(p)) return default_config(true);
  std::string text = util::read_file(p);  // errors other than bad content reach the caller
  try {
    return parse_document(text);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    log::warning("Failed to load config from {}: {}", p.string(), e.what());
    log::warning("Using default configuration.");
  }
  return default_config(true);
}

std::optional<std::string> config_file_problem(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return load_problem(util::read_file(path));
}

std::optional<fs::path> save_config(const Config& config, const std::optional<fs::path>& path) {
  fs::path p = path ? *path : get_config_path();
  // A bare file name has no parent path, and there is then no directory to create.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());

  // A file that does not load was never replaced by defaults when read; keep it now too.
  std::optional<fs::path> kept;
  if (fs::exists(p)) {
    std::string text = util::read_file(p);
    // The check must come before the write, as afterwards the old content would be gone.
    if (std::optional<std::string> problem = load_problem(text)) {
      kept = util::move_aside_corrupt(p);
      log::warning("Config file {} could not be loaded ({}); kept it as {}", p.string(), *problem,
                   kept->string());
    }
  }
  std::string out = json::dump_pretty(config_to_json(config), 2, /*ensure_ascii=*/false);
  // Mode 0600 lets only the owner read and write the file, which can hold API keys.
  util::write_file_atomic(p, out, 0600);
  // Empty unless an unloadable file was moved aside; otherwise the path where it now lies.
  return kept;
}

// --- paths -------------------------------------------------------------------------------------

void set_config_path(const fs::path& path) {
  std::lock_guard lock(g_path_mutex);
  // Made absolute at once, so a later change of working directory does not move the configuration.
  g_config_path = fs::absolute(path);
}

void reset_config_path() {
  std::lock_guard lock(g_path_mutex);
  g_config_path.reset();
}

fs::path get_config_path() {
  {
    // The inner block releases the lock before the default path is worked out.
    std::lock_guard lock(g_path_mutex);
    if (g_config_path) return *g_config_path;
  }
  return get_app_dir() / "config.json";
}

// Fixed under the home directory; set_config_path does not affect it, whereas get_data_dir follows
// the override.
fs::path get_app_dir() { return util::home_dir() / ".corvane"; }

// With the configuration at /srv/a/config.json this is /srv/a, so separate configuration files in
// separate directories keep separate data.
fs::path get_data_dir() { return created(get_config_path().parent_path()); }

fs::path get_runtime_subdir(std::string_view name) { return created(get_data_dir() / name); }

fs::path get_media_dir(std::optional<std::string_view> channel) {
  fs::path dir = get_data_dir() / "media";
  if (channel) dir /= *channel;
  return created(dir);
}

fs::path get_cron_dir() { return get_runtime_subdir("cron"); }

fs::path get_logs_dir() { return get_runtime_subdir("logs"); }

fs::path get_workspace_path(std::optional<std::string_view> workspace) {
  // An empty string counts as not given and selects the default below the data directory.
  bool given = workspace && !workspace->empty();
  return created(given ? util::expand_user(*workspace) : get_data_dir() / "workspace");
}

// Creates the directory but not the file itself.
fs::path get_cli_history_path() { return get_runtime_subdir("history") / "cli_history"; }

// Only the data directory is created here, not the "bridge" directory in it.
fs::path get_bridge_install_dir() { return get_data_dir() / "bridge"; }

fs::path get_browser_runtime_install_dir() { return get_data_dir() / "browser_runtime"; }

// Stays under the home directory whatever configuration path is set, and creates nothing.
fs::path get_legacy_sessions_dir() { return get_app_dir() / "sessions"; }

}  // namespace corvane::config
