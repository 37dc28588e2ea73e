// Settings sections "templates" (user response and memory templates) and "skills".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane::config {

struct TemplatesConfig {
  std::optional<std::string> response;
  std::optional<std::string> memory_system;
  std::optional<std::string> memory_prompt;

  bool operator==(const TemplatesConfig&) const = default;
};

struct SkillsConfig {
  std::vector<std::string> disabled;

  bool operator==(const SkillsConfig&) const = default;
};

}  // namespace corvane::config
