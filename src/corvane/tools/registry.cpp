/*
 * Keeps tools in a vector and finds them by a linear search on name(), so the definitions and
 * names come out in the same order. execute() chains lookup, parameter casting, validation and the
 * tool's own coroutine, turning failures at each stage into text.
 */
#include "corvane/tools/registry.hpp"

#include <algorithm>

#include "corvane/util/strings.hpp"

namespace corvane::tools {

void ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
  const std::string name = tool->name();
  for (auto& existing : tools_) {
    if (existing->name() == name) {
      existing = std::move(tool);
      return;
    }
  }
  tools_.push_back(std::move(tool));
}

void ToolRegistry::unregister(std::string_view name) {
  // remove_if keeps the remaining tools in their relative order.
  tools_.erase(std::remove_if(tools_.begin(), tools_.end(),
                              [&](const auto& t) { return t->name() == name; }),
               tools_.end());
}

std::shared_ptr<Tool> ToolRegistry::get(std::string_view name) const {
  for (const auto& t : tools_)
    if (t->name() == name) return t;
  return nullptr;
}

json::Array ToolRegistry::get_definitions() const {
  json::Array out;
  out.reserve(tools_.size());
  for (const auto& t : tools_) out.push_back(t->to_schema());
  return out;
}

std::vector<std::string> ToolRegistry::tool_names() const {
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& t : tools_) names.push_back(t->name());
  return names;
}

async::Awaitable<std::string> ToolRegistry::execute(std::string name, json::Value params,
                                                    ToolContext ctx) const {
  // This shared_ptr lives in the coroutine frame, so the tool survives being replaced or
  // unregistered while its call is suspended.
  std::shared_ptr<Tool> tool = get(name);
  if (!tool)
    co_return "Error: Tool '" + name + "' not found. Available: " + util::join(tool_names(), ", ");

  std::string failure;
  try {
    json::Value cast = tool->cast_params(params);
    std::vector<std::string> errors = tool->validate_params(cast);
    if (!errors.empty())
      co_return "Error: Invalid parameters for tool '" + name + "': " + util::join(errors, "; ") +
          kErrorHint;
    std::string result = co_await tool->execute(std::move(cast.as_object()), std::move(ctx));
    // Tools report failure by prefix: "Error: File not found: a.png" gets the hint appended, while
    // "Message sent to web:c1" passes unchanged.
    if (result.starts_with("Error")) result += kErrorHint;
    co_return result;
  } catch (const std::exception& e) {
    // Cancellation must leave as an exception; turned into text, it would look like an ordinary
    // tool failure and the caller would carry on.
    if (async::is_cancelled(e)) throw;
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  co_return "Error executing " + name + ": " + failure + kErrorHint;
}

}  // namespace corvane::tools
