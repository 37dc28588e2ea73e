// The tools every agent works with: files, shell and web, on one workspace. The main engine and
// its sub-agents register the same set.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "corvane/async/clock.hpp"
#include "corvane/config/tools_config.hpp"
#include "corvane/tools/registry.hpp"

namespace corvane::agent {

struct WorkspaceToolSettings {
  std::filesystem::path workspace;
  bool restrict_to_workspace = false;
  config::ExecToolConfig exec;
  config::WebSearchConfig web_search;
  std::optional<std::string> proxy;
  async::TimeSource* clock = &async::real_time();  // not owned
};

// Registers, in this order: read_file, write_file, edit_file, list_dir, exec, web_search,
// web_fetch.
void register_workspace_tools(tools::ToolRegistry& registry, const WorkspaceToolSettings& settings);

}  // namespace corvane::agent
