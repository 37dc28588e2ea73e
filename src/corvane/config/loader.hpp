// Where config.json lives, reading it (with repairs of older layouts), writing it back, and
// the per-instance runtime directories derived from its location.
//
// An instance is defined by its configuration file: the directory holding config.json is the
// instance's data directory, and runtime state (cron store, media, history, logs, ...) lives
// under it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "corvane/config/schema.hpp"
#include "corvane/json/json.hpp"

namespace corvane::config {

namespace fs = std::filesystem;

// The process-wide configuration path. Set once at start-up (the --config option) before any
// other use; made absolute. Until set, get_config_path() is config.json in the app directory.
void set_config_path(const fs::path& path);
fs::path get_config_path();
// Forgets a path given to set_config_path (for tests).
void reset_config_path();

// $HOME/.corvane (not created).
fs::path get_app_dir();

// Reads `path` (default: get_config_path()). A missing file gives default_config(true) and
// writes nothing. A file that is not UTF-8 JSON, has the wrong shape for the repairs, or fails
// validation gives the defaults too, with the warnings "Failed to load config from {path}: {e}"
// and "Using default configuration."; the file is left untouched. Other read errors (no
// permission, ...) are thrown. A leading byte-order mark is skipped.
Config load_config(const std::optional<fs::path>& path = std::nullopt);
// Why the file at `path` does not load as a configuration (see load_config), or nullopt when it
// loads or does not exist. Read errors are thrown.
std::optional<std::string> config_file_problem(const fs::path& path);

// Writes the tree to `path` (default: get_config_path()) atomically, mode 0600 from the first
// byte, pretty-printed with 2 spaces and non-ASCII text as is. If the file already there cannot
// be loaded (see load_config) it is first moved aside to "<name>.corrupt-<stamp>", a warning
// names the new place, and that place is returned; otherwise nullopt. Errors are thrown.
std::optional<fs::path> save_config(const Config& config,
                                    const std::optional<fs::path>& path = std::nullopt);

// Repairs of older layouts, applied in place to a parsed document before validation:
//  1. tools.exec.restrictToWorkspace moves to tools when tools has no restrictToWorkspace;
//  2. the absolute form of the default workspace is written as "~/.corvane/workspace";
//  3. with provider "auto" and the initial model still set, the first provider (declaration
//     order) that has a connection and a default model becomes the provider and its trimmed
//     default model the model;
//  4. a provider name that is neither "auto" nor a provider entry is replaced by the first
//     provider with a connection (taking its default model when set), else by "auto".
// Throws ConfigError when agents, agents.defaults, tools or tools.exec is present but not an
// object, or the workspace is not text.
void migrate_config(json::Object& document);

// Runtime paths, derived from get_config_path() at each call. Those marked "created" make the
// missing directories (parents included) before returning.
fs::path get_data_dir();                             // parent of config path; created
fs::path get_runtime_subdir(std::string_view name);  // data/<name>; created
fs::path get_media_dir(std::optional<std::string_view> channel = std::nullopt);  // created
fs::path get_cron_dir();  // data/cron; created
fs::path get_logs_dir();  // data/logs; created
// The given workspace with "~" expanded, else (absent or empty) data/workspace; created.
fs::path get_workspace_path(std::optional<std::string_view> workspace = std::nullopt);
fs::path get_cli_history_path();             // data/history/cli_history; "history" created
fs::path get_bridge_install_dir();           // data/bridge; not created
fs::path get_browser_runtime_install_dir();  // data/browser_runtime; not created
fs::path get_legacy_sessions_dir();          // app dir/sessions; not created

}  // namespace corvane::config
