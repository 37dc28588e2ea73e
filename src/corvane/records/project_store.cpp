/*
 * Keeps named records in one JSON file and holds no copy of them between calls. Each operation
 * loads the whole list; those that change it edit that list in memory and write it back in full.
 * Names are trimmed and checked for clashes before anything is changed, and a rejected name or
 * unknown id throws before the save. Damaged content is moved aside during loading, so no later
 * save can overwrite it.
 */
#include "corvane/records/project_store.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <system_error>

#include "corvane/log/log.hpp"
#include "corvane/util/errors.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/random.hpp"
#include "corvane/util/strings.hpp"
#include "corvane/util/time.hpp"

namespace corvane::records {

namespace fs = std::filesystem;

namespace {

// Names compare trimmed and lower-cased (every code point, not only ASCII).
std::string name_key(std::string_view name) {
  // Used only for comparing; the stored name keeps its case. For example " Éclair " is trimmed,
  // then É (U+00C9) becomes é (U+00E9), giving the same key as "éclair".
  std::u32string cps = util::utf8_decode(util::trim_unicode(name));
  for (auto& c : cps) c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
  return util::utf8_encode(cps);
}

std::string checked_name(std::string_view name) {
  std::string trimmed = util::trim_unicode(name);
  if (trimmed.empty()) throw InvalidInput("Project name cannot be empty");
  return trimmed;
}

// The record with except_id is skipped so that a rename does not clash with itself. Creation
// passes "", which no generated id equals, so every existing project is compared.
void check_unique(const std::vector<ProjectRecord>& records, const std::string& name,
                  std::string_view except_id) {
  std::string key = name_key(name);
  for (const auto& r : records)
    if (r.id != except_id && name_key(r.name) == key)
      throw InvalidInput("Project '" + name + "' already exists");
}

}  // namespace

json::Object ProjectRecord::to_json() const {
  json::Object o;
  o["id"] = id;
  o["name"] = name;
  o["created_at"] = created_at;
  o["updated_at"] = updated_at;
  return o;
}

// A null clock falls back to real time, so the other methods use clock_ unchecked.
ProjectStore::ProjectStore(fs::path workspace, async::TimeSource* clock)
    : path_(std::move(workspace) / "projects" / "projects.json"),
      clock_(clock ? clock : &async::real_time()) {
  fs::create_directories(path_.parent_path());
}

std::vector<ProjectRecord> ProjectStore::load() {
  std::string text;
  try {
    text = util::read_file(path_);
  } catch (const std::system_error& e) {
    // A missing file just means no projects yet. Other read errors throw without moving the file,
    // since its content may be intact.
    if (e.code() == std::errc::no_such_file_or_directory) return {};
    throw ServiceFailure(std::string("Project file cannot be read: ") + e.what());
  }
  std::string error;
  std::optional<json::Value> parsed = json::try_parse(text, &error);
  std::vector<ProjectRecord> records;
  if (parsed && parsed->is_array()) {
    for (const auto& item : parsed->as_array()) {
      const json::Object* obj = item.if_object();
      ProjectRecord r;
      bool ok = obj != nullptr;
      for (auto [key, field] :
           {std::pair{"id", &r.id}, std::pair{"name", &r.name},
            std::pair{"created_at", &r.created_at}, std::pair{"updated_at", &r.updated_at}}) {
        // Stops before json::find dereferences obj, which is null when the item is not an object,
        // and keeps a later good field from resetting ok.
        if (!ok) break;
        const json::Value* v = json::find(*obj, key);
        ok = v && v->is_string();
        if (ok) *field = std::string(v->as_string());
      }
      if (!ok) {
        // One bad record rejects the whole list; returning the rest would let the next save drop
        // it for good.
        error = "a project record lacks a required field";
        break;
      }
      records.push_back(std::move(r));
    }
    // An empty error means every item passed; otherwise control falls through to the move aside
    // below.
    if (error.empty()) return records;
  } else if (error.empty()) {
    error = "top-level value is not a list";
  }
  fs::path aside = util::move_aside_corrupt(path_);
  log::error("Project file {} could not be read ({}); moved aside to {}", path_.string(), error,
             aside.string());
  throw ServiceFailure("Project file could not be read (" + error + "); it was kept as " +
                       aside.string());
}

void ProjectStore::save(const std::vector<ProjectRecord>& records) {
  json::Array arr;
  for (const auto& r : records) arr.push_back(r.to_json());
  util::write_file_atomic(path_, json::dump_pretty(arr, 2, false));
}

std::vector<ProjectRecord> ProjectStore::list_projects() {
  std::vector<ProjectRecord> records = load();
  // Timestamps compare as text, and the stable sort keeps projects with equal ones in file order.
  std::stable_sort(
      records.begin(), records.end(),
      [](const ProjectRecord& a, const ProjectRecord& b) { return a.updated_at > b.updated_at; });
  return records;
}

ProjectRecord ProjectStore::create_project(std::string_view name) {
  std::string trimmed = checked_name(name);
  std::vector<ProjectRecord> records = load();
  check_unique(records, trimmed, "");
  ProjectRecord r;
  r.id = "proj_" + util::random_hex(10);
  r.name = trimmed;
  r.created_at = util::local_timestamp(clock_->system_now());
  // Copied rather than read from the clock again, so both times agree until the first rename.
  r.updated_at = r.created_at;
  records.push_back(r);
  save(records);
  return r;
}

std::optional<ProjectRecord> ProjectStore::get_project(std::string_view project_id) {
  for (auto& r : load())
    if (r.id == project_id) return r;
  return std::nullopt;
}

ProjectRecord ProjectStore::rename_project(std::string_view project_id, std::string_view name) {
  std::string trimmed = checked_name(name);
  std::vector<ProjectRecord> records = load();
  check_unique(records, trimmed, project_id);
  for (auto& r : records) {
    if (r.id != project_id) continue;
    r.name = trimmed;
    r.updated_at = util::local_timestamp(clock_->system_now());
    ProjectRecord updated = r;
    save(records);
    return updated;
  }
  // Reached only when no id matched, so nothing has been saved.
  throw NotFound("Project not found");
}

ProjectRecord ProjectStore::delete_project(std::string_view project_id) {
  std::vector<ProjectRecord> records = load();
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const ProjectRecord& r) { return r.id == project_id; });
  if (it == records.end()) throw NotFound("Project not found");
  // Copied first, because erase() invalidates the iterator and the caller gets the removed record.
  ProjectRecord removed = *it;
  records.erase(it);
  save(records);
  return removed;
}

}  // namespace corvane::records
