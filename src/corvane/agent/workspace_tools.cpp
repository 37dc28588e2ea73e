/*
 * Builds the file, shell and web tools from one settings struct and hands them to the caller's
 * registry. The restriction flag reaches the file tools as an optional root path and the shell
 * tool as a plain boolean. The shell and web fetch tools share one network guard, so both consult
 * the same object about addresses.
 */
#include "corvane/agent/workspace_tools.hpp"

#include "corvane/agent/skills.hpp"
#include "corvane/security/network_guard.hpp"
#include "corvane/tools/filesystem.hpp"
#include "corvane/tools/shell.hpp"
#include "corvane/tools/web_fetch.hpp"
#include "corvane/tools/web_search.hpp"

namespace corvane::agent {

void register_workspace_tools(tools::ToolRegistry& registry,
                              const WorkspaceToolSettings& settings) {
  const auto& workspace = settings.workspace;
  std::optional<std::filesystem::path> allowed;
  if (settings.restrict_to_workspace) allowed = workspace;
  std::vector<std::filesystem::path> extra_read;
  // Only the read tool receives this extra directory; the write, edit and list tools get the
  // workspace root alone. Without a restriction the list stays empty.
  if (allowed) extra_read.push_back(builtin_skills_dir());
  registry.register_tool(std::make_shared<tools::ReadFileTool>(workspace, allowed, extra_read));
  registry.register_tool(std::make_shared<tools::WriteFileTool>(workspace, allowed));
  registry.register_tool(std::make_shared<tools::EditFileTool>(workspace, allowed));
  registry.register_tool(std::make_shared<tools::ListDirTool>(workspace, allowed));
  auto guard = std::make_shared<security::NetworkGuard>();
  tools::ExecToolOptions exec;
  exec.working_dir = workspace.string();
  exec.timeout_s = settings.exec.timeout;
  exec.path_append = settings.exec.path_append;
  exec.restrict_to_workspace = settings.restrict_to_workspace;
  exec.clock = settings.clock;
  // Capturing the shared pointer by value keeps the guard alive after this function returns.
  exec.contains_internal_url = [guard](std::string command) {
    return guard->contains_internal_url(std::move(command));
  };
  registry.register_tool(std::make_shared<tools::ExecTool>(exec));
  registry.register_tool(
      std::make_shared<tools::WebSearchTool>(settings.web_search, settings.proxy));
  tools::WebFetchOptions fetch;
  fetch.proxy = settings.proxy;
  registry.register_tool(
      std::make_shared<tools::WebFetchTool>(fetch, tools::process_environment(), guard));
}

}  // namespace corvane::agent
