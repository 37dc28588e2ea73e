/*
 * Works out which config file a runtime command uses, loads it, and converts the result into the
 * engine's options. load_runtime_config runs first and engine_options reads the Config it returns,
 * so a workspace override applied there also reaches the engine. Failures the user can fix are
 * printed before CommandExit carries the status out.
 */
#include "corvane/cli/runtime_config.hpp"

#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "corvane/cli/console.hpp"
#include "corvane/config/loader.hpp"
#include "corvane/json/json.hpp"
#include "corvane/util/fs.hpp"

namespace corvane::cli {

namespace fs = std::filesystem;

config::Config load_runtime_config(const std::optional<std::string>& config_path,
                                   const std::optional<std::string>& workspace) {
  Console console;
  std::optional<fs::path> path;
  if (config_path) {
    // The tilde is expanded first, since absolute() would put the working directory in front of
    // it.
    path = fs::absolute(util::expand_user(*config_path)).lexically_normal();
    if (!fs::exists(*path)) {
      console.print_line("Error: Config file not found: " + path->string(), style::red);
      throw CommandExit(1);
    }
    // Registered globally because later code, such as the web command's ConfigStore, asks
    // get_config_path() again.
    config::set_config_path(*path);
    console.print_line("Using config: " + path->string(), style::dim);
  }
  fs::path file = path ? *path : config::get_config_path();
  // Noted before loading and saving, so it tells a first run from an existing file.
  bool existed = fs::exists(file);
  // A file that does not load is named as such instead of running on the defaults.
  if (std::optional<std::string> problem = config::config_file_problem(file)) {
    console.print_line("Error: Config file " + file.string() + " is broken: " + *problem,
                       style::red);
    throw CommandExit(1);
  }
  config::Config cfg = config::load_config(file);
  if (!path && !existed) {
    // The first file holds the defaults alone: values from ORL_AGENT_ variables stay out of it.
    config::save_config(config::default_config(false), file);
  }
  try {
    // The raw JSON is read again because AgentDefaults has no field for this key, so the loaded
    // Config cannot show it.
    auto raw = json::try_parse(util::read_file(file));
    if (raw && raw->is_object()) {
      const json::Value* agents = json::find(raw->get_object(), "agents");
      const json::Value* defaults =
          agents && agents->is_object() ? json::find(agents->get_object(), "defaults") : nullptr;
      if (defaults && defaults->is_object() && defaults->get_object().contains("memoryWindow")) {
        console.print_line(
            "Hint: `memoryWindow` in your config is no longer used and can be safely removed.",
            style::dim);
      }
    }
  } catch (const std::exception&) {
    // The hint is best effort.
  }
  // Applied after the save above, which keeps the override out of the file.
  if (workspace) cfg.agents.defaults.workspace = *workspace;
  return cfg;
}

agent::AgentLoopOptions engine_options(const config::Config& cfg) {
  agent::AgentLoopOptions o;
  o.workspace = config::get_workspace_path(cfg.agents.defaults.workspace);
  // An empty model leaves the default of AgentLoopOptions in place.
  if (!cfg.agents.defaults.model.empty()) o.model = cfg.agents.defaults.model;
  o.max_iterations = static_cast<int>(cfg.agents.defaults.max_tool_iterations);
  o.context_window_tokens = cfg.agents.defaults.context_window_tokens;
  o.web_search_config = cfg.tools.web.search;
  // An empty proxy string counts as not set.
  if (cfg.tools.web.proxy && !cfg.tools.web.proxy->empty()) o.web_proxy = cfg.tools.web.proxy;
  o.exec_config = cfg.tools.exec;
  o.knowledge_config = cfg.tools.knowledge;
  o.restrict_to_workspace = cfg.tools.restrict_to_workspace;
  o.mcp_servers = cfg.tools.mcp_servers;
  o.channels_config = cfg.channels;
  o.templates_config = cfg.templates;
  o.creative_config = cfg.creative;
  o.skill_reflection = true;
  return o;
}

}  // namespace corvane::cli
