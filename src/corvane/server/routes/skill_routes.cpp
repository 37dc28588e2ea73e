// /api/skills: the installed skills with their settings, and the pending skill suggestions.
// Settings are read afresh on each request; names from the request are only ever compared with
// the names the skills loader lists, never joined onto a path.
#include <algorithm>
#include <set>

#include "corvane/agent/skill_suggestions.hpp"
#include "corvane/agent/skills.hpp"
#include "corvane/config/loader.hpp"
#include "corvane/config/store.hpp"
#include "corvane/server/routes/params.hpp"
#include "corvane/server/routes/routes.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::server::routes {

namespace {

// The part of the configuration that the skill handlers need, taken as a snapshot for one request:
// the resolved workspace path and the names of the disabled skills.
struct SkillSettings {
  std::filesystem::path workspace;
  std::vector<std::string> disabled;
};

SkillSettings current_settings(const Dependencies& deps) {
  config::Config cfg;
  if (deps.config_store) {
    // Picks up changes made to the file since the last read. The configuration is then copied, so
    // the settings stay the same for the caller even if the store reloads later.
    deps.config_store->reload_if_changed();
    cfg = *deps.config_store->current();
  } else {
    cfg = config::load_config();
  }
  return {config::get_workspace_path(cfg.agents.defaults.workspace), cfg.skills.disabled};
}

// Stores the disabled list in the configuration file (as the file has it, without in-memory
// overrides such as another workspace).
void save_disabled(const Dependencies& deps, std::vector<std::string> disabled) {
  if (deps.config_store) {
    // Loaded just before saving, so the other settings are written back as the file now has them
    // and only the disabled list is replaced.
    config::Config raw = config::load_config(deps.config_store->path());
    raw.skills.disabled = std::move(disabled);
    deps.config_store->save(raw);
  } else {
    config::Config raw = config::load_config();
    raw.skills.disabled = std::move(disabled);
    config::save_config(raw);
  }
}

// Judges a JSON value by whether it is empty: null, false, 0, "", [] and {} are false. Text counts
// by length alone, so the string "0" is true.
bool truthy(const json::Value* v) {
  if (!v || v->is_null()) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_string()) return !v->get_string().empty();
  if (auto n = json::whole_number(*v)) return *n != 0;
  if (v->is_array()) return !v->get_array().empty();
  if (v->is_object()) return !v->get_object().empty();
  // Reached by numbers with a fraction, such as 0.5, for which whole_number gives no result.
  return true;
}

// Joins what the loader knows of a skill with the disabled set into the object sent to clients.
// `front` may be missing, so each use of it is guarded, and the keys are present in every answer,
// with null where there is no value.
json::Object skill_summary(const agent::SkillsLoader& loader, const agent::SkillInfo& skill,
                           const std::set<std::string>& disabled) {
  auto front = loader.get_skill_metadata(skill.name);
  json::Object meta = loader.skill_meta(skill.name);
  std::string description;
  if (front) {
    if (auto it = front->find("description"); it != front->end()) description = it->second;
  }
  // The description falls back in steps, from the front matter to the loader's own text and then
  // to the name, so clients have something to show.
  if (description.empty()) description = loader.description_of(skill.name);
  if (description.empty()) description = skill.name;
  bool available = loader.requirements_met(meta);
  bool always = truthy(json::find(meta, "always"));
  // The front matter can only switch `always` on; it never clears a true already found in `meta`.
  if (front) {
    if (auto it = front->find("always"); it != front->end() && !it->second.empty()) always = true;
  }
  json::Value emoji = nullptr;
  // A value that is not text is ignored and leaves the emoji null.
  if (const json::Value* e = json::find(meta, "emoji"); e && e->is_string()) emoji = *e;

  json::Object o;
  o["name"] = skill.name;
  o["description"] = description;
  o["source"] = skill.source;
  o["path"] = skill.path;
  o["enabled"] = !disabled.count(skill.name);
  o["available"] = available;
  // The missing requirements are worked out only for a skill that is not available; otherwise the
  // key holds null, not an empty list.
  o["missing_requirements"] =
      available ? json::Value(nullptr) : json::Value(loader.missing_requirements(meta));
  o["always"] = always;
  o["emoji"] = std::move(emoji);
  return o;
}

// Puts workspace skills before all others and orders each group by name, so a workspace skill
// "zip" precedes "abc" from another source. The sort is stable, so entries with the same name and
// group keep the loader's order.
std::vector<agent::SkillInfo> sorted_skills(const agent::SkillsLoader& loader) {
  auto skills = loader.list_all_skills();
  std::stable_sort(skills.begin(), skills.end(), [](const auto& a, const auto& b) {
    bool aw = a.source == "workspace", bw = b.source == "workspace";
    if (aw != bw) return aw;
    return a.name < b.name;
  });
  return skills;
}

// Adds the rendered preview and diff to the stored fields, so pending and approved suggestions
// have the same shape.
json::Object suggestion_view(const agent::SkillSuggestionStore& store,
                             const agent::SkillSuggestion& s) {
  json::Object o = s.to_json();
  o["preview_markdown"] = store.render_preview(s);
  o["diff_markdown"] = store.render_diff(s);
  return o;
}

async::Awaitable<net::HttpResponse> list(Dependencies deps, net::HttpRequest) {
  // Settings and loader are made anew for each request, so a changed workspace or disabled list
  // shows without a restart.
  SkillSettings settings = current_settings(deps);
  agent::SkillsLoader loader(settings.workspace, std::nullopt, settings.disabled);
  std::set<std::string> disabled(settings.disabled.begin(), settings.disabled.end());
  json::Array items;
  for (const auto& skill : sorted_skills(loader))
    items.push_back(skill_summary(loader, skill, disabled));
  json::Object out;
  out["items"] = std::move(items);
  co_return net::HttpResponse::json(out);
}

async::Awaitable<net::HttpResponse> suggestions(Dependencies deps, net::HttpRequest) {
  // The store is opened on the workspace in force now; approve and reject do the same, so all
  // three work on the same suggestions unless the setting changes in between.
  agent::SkillSuggestionStore store(current_settings(deps).workspace);
  json::Array items;
  for (const auto& s : store.list_pending()) items.push_back(suggestion_view(store, s));
  json::Object out;
  out["items"] = std::move(items);
  co_return net::HttpResponse::json(out);
}

async::Awaitable<net::HttpResponse> approve(Dependencies deps, net::HttpRequest req) {
  bool overwrite = false;
  // The body is optional. A blank one skips json_body, which would refuse it, and leaves
  // `overwrite` false; a body that is sent must be valid.
  if (!util::trim(req.body).empty()) {
    json::Object body = json_body(req);
    overwrite = optional_bool(body, "overwrite").value_or(false);
  }
  agent::SkillSuggestionStore store(current_settings(deps).workspace);
  agent::SkillSuggestion approved = store.approve(req.param("suggestion_id"), overwrite);
  co_return net::HttpResponse::json(suggestion_view(store, approved));
}

async::Awaitable<net::HttpResponse> reject(Dependencies deps, net::HttpRequest req) {
  agent::SkillSuggestionStore store(current_settings(deps).workspace);
  json::Object out;
  // The store's result is reported as `deleted` with status 200, so a false does not turn into a
  // 404.
  out["deleted"] = store.reject(req.param("suggestion_id"));
  co_return net::HttpResponse::json(out);
}

// Checks the request completely before writing: first the body, then the name, then whether the
// skill exists. After saving, it reads everything again and answers with the skill as it now
// stands.
async::Awaitable<net::HttpResponse> set_enabled(Dependencies deps, net::HttpRequest req) {
  std::string name = util::trim(req.param("name"));
  json::Object body = json_body(req);
  bool enabled = required_bool(body, "enabled");
  if (name.empty()) throw InvalidInput("Skill name cannot be empty");
  SkillSettings settings = current_settings(deps);
  agent::SkillsLoader loader(settings.workspace, std::nullopt, settings.disabled);
  auto all = loader.list_all_skills();
  // The trimmed name must match a listed skill exactly, which also keeps unknown names from being
  // added to the stored list.
  bool known = std::any_of(all.begin(), all.end(), [&](const auto& s) { return s.name == name; });
  if (!known) throw NotFound("Skill '" + name + "' not found");

  // The set makes repeated calls harmless and drops duplicates: with "b", "a", "b" stored,
  // disabling "c" saves "a", "b", "c". The saved list is therefore sorted, whatever order the file
  // had.
  std::set<std::string> disabled(settings.disabled.begin(), settings.disabled.end());
  if (enabled) {
    disabled.erase(name);
  } else {
    disabled.insert(name);
  }
  std::vector<std::string> stored(disabled.begin(), disabled.end());
  save_disabled(deps, stored);

  // Both settings and loader are rebuilt, since the ones above still hold the state from before
  // the save.
  SkillSettings after = current_settings(deps);
  agent::SkillsLoader fresh(after.workspace, std::nullopt, after.disabled);
  std::set<std::string> now_disabled(after.disabled.begin(), after.disabled.end());
  for (const auto& skill : fresh.list_all_skills()) {
    if (skill.name == name)
      co_return net::HttpResponse::json(skill_summary(fresh, skill, now_disabled));
  }
  // Reached when the skill was listed before the save but is gone from the fresh listing; the new
  // setting has been stored by then.
  throw ServiceFailure("Failed to reload skill after update");
}

}  // namespace

void register_skill_routes(const AddRoute& add, const Dependencies& deps) {
  // Each handler holds its own copy of the Dependencies and passes a further copy to every
  // request, so `deps` may go away after this call. The objects its pointers refer to must still
  // outlive the routes.
  Dependencies d = deps;
  add("GET", "/api/skills/list", [d](net::HttpRequest r) { return list(d, std::move(r)); });
  add("GET", "/api/skills/suggestions",
      [d](net::HttpRequest r) { return suggestions(d, std::move(r)); });
  add("POST", "/api/skills/suggestions/{suggestion_id}/approve",
      [d](net::HttpRequest r) { return approve(d, std::move(r)); });
  add("DELETE", "/api/skills/suggestions/{suggestion_id}",
      [d](net::HttpRequest r) { return reject(d, std::move(r)); });
  add("PUT", "/api/skills/{name}/enabled",
      [d](net::HttpRequest r) { return set_enabled(d, std::move(r)); });
}

}  // namespace corvane::server::routes
