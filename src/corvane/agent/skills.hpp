// Skills: directories holding a SKILL.md that teaches the agent a procedure. Workspace skills
// hide built-in skills of the same name.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/json/json.hpp"

namespace corvane::agent {

namespace fs = std::filesystem;

struct SkillInfo {
  std::string name;
  std::string path;    // full path of SKILL.md
  std::string source;  // "workspace" or "builtin"
};

// Front matter: "key: value" lines between a leading "---" line and the next "---" line.
std::optional<std::map<std::string, std::string>> parse_front_matter(std::string_view text);
// The text after a complete front-matter block, trimmed; the text unchanged otherwise.
std::string strip_front_matter(std::string_view text);

// The built-in skills shipped with the program: $CORVANE_SKILLS_DIR, else "skills" in the
// share directory beside the executable, else the source tree it was built from.
fs::path builtin_skills_dir();

class SkillsLoader {
 public:
  SkillsLoader(fs::path workspace, std::optional<fs::path> builtin_dir = std::nullopt,
               std::vector<std::string> disabled = {});

  std::vector<SkillInfo> list_skills(bool filter_unavailable = true) const;
  std::vector<SkillInfo> list_all_skills() const;
  // Refuses names that are empty, "." or "..", or hold a path separator.
  std::optional<std::string> load_skill(std::string_view name) const;
  std::string load_skills_for_context(const std::vector<std::string>& names) const;
  std::string build_skills_summary() const;
  std::string build_skill_route_index(size_t max_hints = 10) const;
  std::vector<std::string> get_always_skills() const;
  std::optional<std::map<std::string, std::string>> get_skill_metadata(std::string_view name) const;

  // The skill's own metadata map ("corvane" member of the front matter's metadata JSON, or
  // "openclaw"), empty when absent or invalid.
  json::Object skill_meta(std::string_view name) const;
  bool requirements_met(const json::Object& meta) const;
  std::string missing_requirements(const json::Object& meta) const;
  std::vector<std::string> skill_hints(const SkillInfo& skill, size_t max_hints) const;
  std::string description_of(const std::string& name) const;

 private:
  struct FileCache;

  fs::path workspace_skills_;
  fs::path builtin_;
  std::vector<std::string> disabled_;
  // Texts of the SKILL.md files read so far, each kept while the file is unchanged (a prompt
  // reads every skill several times). Shared by copies of the loader; safe across threads.
  std::shared_ptr<FileCache> cache_;
};

}  // namespace corvane::agent
