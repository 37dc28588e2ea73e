// Skill suggestions: drafts of new or improved skills that reflection proposes and the user
// reviews. Nothing is installed until a draft is approved; approval writes the skill's SKILL.md,
// rejection deletes the draft.
//
// Each pending draft is one JSON file <workspace>/skills/.suggestions/<id>.json (fixed key
// order, absent values as null, indented by 2, non-ASCII written as is), rewritten atomically.
// Files that do not read as a draft are ignored.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/util/errors.hpp"

namespace corvane::agent {

namespace fs = std::filesystem;

struct SkillSuggestion {
  std::string id;               // "sug_" + UTC YYYYMMDDHHMMSS + "_" + 8 hex digits
  std::string kind = "create";  // or "update"
  std::string name;
  std::string description;
  std::string body;
  std::optional<std::string> markdown;           // update: the complete proposed SKILL.md
  std::optional<std::string> target_skill;       // update: the skill it replaces
  std::optional<std::string> previous_markdown;  // update: that skill's text when proposed
  std::vector<std::string> triggers;
  std::optional<std::string> source_session_id;
  std::optional<std::string> source_message;
  std::string created_at;           // UTC, "+00:00"
  std::optional<std::string> path;  // the SKILL.md approval writes

  json::Object to_json() const;
  // nullopt unless `value` is an object with text id, name and created_at.
  static std::optional<SkillSuggestion> from_json(const json::Value& value);
};

// A skill name from free text: the last path component, lower-cased, runs of anything but
// a-z, 0-9, '_', '-' and white space turned into '-', runs of white space, '_' and '-' into one
// '-', no '-' at the ends. Empty: "skill-" + 8 random hex digits.
std::string sanitize_skill_name(std::string_view name);

// The SKILL.md written for a drafted skill: front matter (name, quoted description, metadata
// JSON with source "suggestion", triggers and source session), a title, "When To Use" with one
// line per trigger and "Procedure" with the body.
std::string render_skill_markdown(std::string_view name, std::string_view description,
                                  std::string_view body, const std::vector<std::string>& triggers,
                                  const std::optional<std::string>& source_session_id);

// Text after a leading front-matter block ("---" line to the next "---" line), trimmed.
std::string skill_body_of(std::string_view markdown);

// Approving a "create" draft whose skill exists, without overwrite.
class SkillExists : public Conflict {
 public:
  explicit SkillExists(fs::path path) : Conflict("Skill already exists"), path_(std::move(path)) {}
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Approving an "update" draft whose skill was edited after the draft was made, without
// overwrite: the edits would be lost.
class SkillChangedSinceSuggestion : public Conflict {
 public:
  using Conflict::Conflict;
};

class SkillSuggestionStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `builtin_dir`: where built-in skills are looked up when an update's target has no workspace
  // copy (absent: the shipped directory).
  explicit SkillSuggestionStore(fs::path workspace,
                                std::optional<fs::path> builtin_dir = std::nullopt,
                                Clock now = nullptr);

  SkillSuggestion create(std::string_view name, std::string_view description, std::string_view body,
                         const std::vector<std::string>& triggers,
                         const std::optional<std::string>& source_session_id = std::nullopt,
                         const std::optional<std::string>& source_message = std::nullopt);
  SkillSuggestion create_update(std::string_view target_skill, std::string_view description,
                                std::string_view markdown, std::string_view previous_markdown,
                                const std::vector<std::string>& triggers,
                                const std::optional<std::string>& source_session_id = std::nullopt,
                                const std::optional<std::string>& source_message = std::nullopt);

  // Readable drafts by created_at.
  std::vector<SkillSuggestion> list_pending() const;
  std::optional<SkillSuggestion> get(std::string_view id) const;

  // Installs the draft and deletes it; the result's `path` is the written file.
  // NotFound "Skill suggestion not found"; SkillExists for a "create" draft whose skill exists
  // (unless `overwrite`); SkillChangedSinceSuggestion for an "update" draft whose skill no longer
  // has the text the draft was made from (unless `overwrite`); InvalidInput "Skill path escapes
  // workspace skills directory" for a target outside the skills directory.
  SkillSuggestion approve(std::string_view id, bool overwrite = false);
  // Deletes the draft; false when there was none.
  bool reject(std::string_view id);

  // Exactly what approval writes.
  std::string render_preview(const SkillSuggestion& draft) const;
  // Unified diff of the previous text against the preview for "update" drafts; "" otherwise.
  std::string render_diff(const SkillSuggestion& draft) const;

  const fs::path& skills_dir() const { return skills_dir_; }
  const fs::path& suggestions_dir() const { return suggestions_dir_; }
  fs::path skill_file(std::string_view name) const;

 private:
  fs::path draft_path(std::string_view id) const;
  std::string new_id() const;
  void write(const SkillSuggestion& draft) const;

  fs::path workspace_;
  fs::path skills_dir_;
  fs::path suggestions_dir_;
  std::optional<fs::path> builtin_dir_;
  Clock now_;
};

}  // namespace corvane::agent
