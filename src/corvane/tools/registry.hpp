// The tools of one agent, in first-registration order, executed by name without ever throwing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvane/tools/base.hpp"

namespace corvane::tools {

inline constexpr const char* kErrorHint =
    "\n\n[Analyze the error above and try a different approach.]";

class ToolRegistry {
 public:
  // Adds, or replaces a tool of the same name in its existing position.
  void register_tool(std::shared_ptr<Tool> tool);
  // Removes; an unknown name is ignored. Registering it again puts it at the end.
  void unregister(std::string_view name);
  std::shared_ptr<Tool> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name) != nullptr; }
  json::Array get_definitions() const;
  std::vector<std::string> tool_names() const;
  size_t size() const { return tools_.size(); }
  bool contains(std::string_view name) const { return has(name); }

  // Casts, validates and runs one call. Failures come back as text starting with "Error";
  // only cancellation propagates.
  async::Awaitable<std::string> execute(std::string name, json::Value params,
                                        ToolContext ctx) const;

 private:
  std::vector<std::shared_ptr<Tool>> tools_;
};

}  // namespace corvane::tools
