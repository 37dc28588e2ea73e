// Projects group chat sessions in the browser. A project is only a named record; membership lives
// in the sessions (their project_id). The records live in projects/projects.json in the
// workspace: one JSON array in order of creation, rewritten whole through util::write_file_atomic
// on every change.
//
// A file that cannot be parsed (or whose records lack a field) is moved aside
// ("projects.json.corrupt-<time>") and logged, and the operation that found it fails with
// ServiceFailure (500) naming where it went; the next operation starts from no projects. The
// damaged file is never overwritten.
//
// Failures: InvalidInput (400) "Project name cannot be empty" / "Project '{name}' already
// exists"; NotFound (404) "Project not found".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/async/clock.hpp"
#include "corvane/json/json.hpp"

namespace corvane::records {

struct ProjectRecord {
  std::string id;          // "proj_" + 10 lowercase hex digits
  std::string name;        // trimmed, non-empty, unique ignoring case
  std::string created_at;  // ISO 8601 local time
  std::string updated_at;  // creation or last rename

  // The four members in this order.
  json::Object to_json() const;
};

class ProjectStore {
 public:
  // Creates the projects directory.
  explicit ProjectStore(std::filesystem::path workspace,
                        async::TimeSource* clock = &async::real_time());

  std::filesystem::path file_path() const { return path_; }

  // Sorted by updated_at, newest first.
  std::vector<ProjectRecord> list_projects();
  ProjectRecord create_project(std::string_view name);
  std::optional<ProjectRecord> get_project(std::string_view project_id);
  // The name check comes before the lookup: a missing project renamed to a taken name reports
  // the conflict. Renaming to its own name (any case) succeeds and refreshes updated_at.
  ProjectRecord rename_project(std::string_view project_id, std::string_view name);
  ProjectRecord delete_project(std::string_view project_id);

 private:
  std::vector<ProjectRecord> load();
  void save(const std::vector<ProjectRecord>& records);

  std::filesystem::path path_;
  async::TimeSource* clock_;
};

}  // namespace corvane::records
