/*
 * Keeps proposed skills as JSON files until they are decided on, and turns an approved one into an
 * installed SKILL.md. create and create_update clean their input and write a draft, which
 * list_pending and get read back through from_json. approve writes the text that render_preview
 * shows and then deletes the draft, while reject only deletes it. The draft files are the shared
 * state: each operation goes to the disk, and no list of drafts is kept in memory between calls.
 */
#include "corvane/agent/skill_suggestions.hpp"

#include <algorithm>
#include <system_error>

#include "corvane/agent/skills.hpp"
#include "corvane/log/log.hpp"
#include "corvane/security/paths.hpp"
#include "corvane/tools/filesystem.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/random.hpp"
#include "corvane/util/strings.hpp"
#include "corvane/util/time.hpp"

namespace corvane::agent {

namespace {

// An absent value becomes JSON null, so its key is still written; opt_text reads null back as
// absent.
json::Value opt(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

std::optional<std::string> opt_text(const json::Object& o, std::string_view key) {
  const json::Value* v = json::find(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Expects text already in lower case: an upper-case letter does not pass and would end up as a
// dash in sanitize_skill_name.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Order and duplicates are kept; only blank triggers are dropped.
std::vector<std::string> clean_triggers(const std::vector<std::string>& triggers) {
  std::vector<std::string> out;
  for (const auto& t : triggers) {
    std::string trimmed = util::trim_unicode(t);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

// Lines of `text`, each keeping its line break.
std::vector<std::string> lines_keeping_ends(std::string_view text) {
  // "a\nb" gives "a\n" and "b". A break at the very end adds no empty last line, and empty text
  // gives no lines.
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

}  // namespace

json::Object SkillSuggestion::to_json() const {
  json::Object o;
  o["id"] = id;
  o["kind"] = kind;
  o["name"] = name;
  o["description"] = description;
  o["body"] = body;
  o["markdown"] = opt(markdown);
  o["target_skill"] = opt(target_skill);
  o["previous_markdown"] = opt(previous_markdown);
  json::Array t;
  for (const auto& s : triggers) t.push_back(json::Value(s));
  o["triggers"] = std::move(t);
  o["source_session_id"] = opt(source_session_id);
  o["source_message"] = opt(source_message);
  o["created_at"] = created_at;
  o["path"] = opt(path);
  return o;
}

// Only id, name and created_at are required. The rest gets defaults, so a file with missing keys
// still loads: no kind reads as "create", and triggers that are not text are skipped.
std::optional<SkillSuggestion> SkillSuggestion::from_json(const json::Value& value) {
  const json::Object* o = value.if_object();
  if (!o) return std::nullopt;
  auto id = opt_text(*o, "id");
  auto name = opt_text(*o, "name");
  auto created = opt_text(*o, "created_at");
  if (!id || !name || !created) return std::nullopt;
  SkillSuggestion s;
  s.id = *id;
  s.name = *name;
  s.created_at = *created;
  s.kind = opt_text(*o, "kind").value_or("create");
  s.description = opt_text(*o, "description").value_or("");
  s.body = opt_text(*o, "body").value_or("");
  s.markdown = opt_text(*o, "markdown");
  s.target_skill = opt_text(*o, "target_skill");
  s.previous_markdown = opt_text(*o, "previous_markdown");
  if (const json::Value* t = json::find(*o, "triggers"); t && t->is_array()) {
    for (const auto& item : t->get_array())
      if (item.is_string()) s.triggers.emplace_back(item.get_string());
  }
  s.source_session_id = opt_text(*o, "source_session_id");
  s.source_message = opt_text(*o, "source_message");
  s.path = opt_text(*o, "path");
  return s;
}

// Reduces a name to lower-case letters, digits and single dashes, so it can serve as one directory
// name. "Tools\My Skill__v2.0!" is cut to "My Skill__v2.0!", lowered, turned into "my
// skill__v2-0-" by the first pass and "my-skill-v2-0-" by the second, and ends as "my-skill-v2-0".
std::string sanitize_skill_name(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (size_t slash = text.rfind('/'); slash != std::string::npos) text = text.substr(slash + 1);
  text = util::to_lower(util::trim(text));
  // Runs of other characters (any non-ASCII byte included) become one '-'.
  std::string step;
  bool in_other = false;
  for (char c : text) {
    if (is_name_char(c) || is_space(c)) {
      step.push_back(c);
      in_other = false;
    } else if (!in_other) {
      step.push_back('-');
      in_other = true;
    }
  }
  std::string out;
  bool in_sep = false;
  for (char c : step) {
    // Dashes made by the first pass count as separators too, so they merge with neighbouring
    // spaces and underscores.
    if (is_space(c) || c == '_' || c == '-') {
      if (!in_sep) out.push_back('-');
      in_sep = true;
    } else {
      out.push_back(c);
      in_sep = false;
    }
  }
  size_t b = out.find_first_not_of('-');
  // An empty name, one ending in a slash or one of Chinese characters only leaves nothing to use
  // and gets a random name. Cleaning such a name twice does not give a repeatable result, so
  // callers have to keep the first one.
  if (b == std::string::npos) return "skill-" + util::random_hex(8);
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

std::string render_skill_markdown(std::string_view name, std::string_view description,
                                  std::string_view body, const std::vector<std::string>& triggers,
                                  const std::optional<std::string>& source_session_id) {
  // Backslashes are doubled before quotes are escaped. In the other order, the backslash added in
  // front of a quote would itself be doubled and the quote would end the YAML string early.
  std::string quoted = util::replace_all(std::string(description), "\\", "\\\\");
  quoted = util::replace_all(std::move(quoted), "\"", "\\\"");
  json::Object own;
  own["source"] = "suggestion";
  json::Array t;
  for (const auto& s : triggers) t.push_back(json::Value(s));
  own["triggers"] = std::move(t);
  own["source_session_id"] = opt(source_session_id);
  json::Object meta;
  meta["corvane"] = std::move(own);
  // The JSON sits in a single-quoted YAML string, where a quote is written by doubling it and
  // backslashes need no escape.
  std::string meta_text = util::replace_all(json::dump_spaced(meta), "'", "''");

  std::string out;
  out += "---\n";
  out += "name: " + std::string(name) + "\n";
  out += "description: \"" + quoted + "\"\n";
  out += "metadata: '" + meta_text + "'\n";
  out += "---\n\n";
  out += "# " + std::string(name) + "\n\n";
  out += "## When To Use\n\n";
  // Without triggers a fixed entry is written, so the section is not left empty.
  if (triggers.empty()) {
    out += "- 手动启用\n";
  } else {
    for (const auto& trigger : triggers) out += "- " + trigger + "\n";
  }
  out += "\n## Procedure\n\n";
  out += util::trim_unicode(body);
  out += "\n";
  return out;
}

// Returns what follows the frontmatter. For "---\nname: a\n---\n\n# a" the search starts at offset
// 4, finds the closing line at 12, skips it with its break and trims the rest to "# a". Text
// without frontmatter, or with a block that is not closed, comes back whole apart from the
// trimming.
std::string skill_body_of(std::string_view markdown) {
  std::string_view text = util::trim_unicode_view(markdown);
  if (text.starts_with("---")) {
    size_t first_nl = text.find('\n');
    if (first_nl != std::string_view::npos) {
      // The next line that starts with "---" closes the block.
      size_t pos = first_nl + 1;
      while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (line.starts_with("---")) {
          size_t after = pos + 3;
          if (after < text.size() && text[after] == '\n') ++after;
          return util::trim_unicode(text.substr(std::min(after, text.size())));
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
      }
    }
  }
  return std::string(text);
}

// Each directory is built from the member before it, so the members have to be declared in this
// order. An empty clock is replaced by the system clock.
SkillSuggestionStore::SkillSuggestionStore(fs::path workspace, std::optional<fs::path> builtin_dir,
                                           Clock now)
    : workspace_(std::move(workspace)),
      skills_dir_(workspace_ / "skills"),
      suggestions_dir_(skills_dir_ / ".suggestions"),
      builtin_dir_(std::move(builtin_dir)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

fs::path SkillSuggestionStore::skill_file(std::string_view name) const {
  return skills_dir_ / sanitize_skill_name(name) / "SKILL.md";
}

// Dropping characters, slashes among them, keeps the file directly inside the drafts directory
// whatever id is passed in. Ids made by new_id contain only characters that are kept, so they map
// to their own file; "a/b" and "ab" would share one.
fs::path SkillSuggestionStore::draft_path(std::string_view id) const {
  std::string file;
  for (char c : id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-')
      file.push_back(c);
  }
  return suggestions_dir_ / (file + ".json");
}

std::string SkillSuggestionStore::new_id() const {
  auto now = now_();
  std::string stamp = util::utc_timestamp(now);  // YYYY-MM-DDTHH:MM:SS...
  std::string digits;
  // The first 19 characters hold 5 separators, which leaves 14 digits down to the second. The
  // random part tells apart drafts made within the same second.
  for (char c : stamp.substr(0, 19))
    if (c >= '0' && c <= '9') digits.push_back(c);
  return "sug_" + digits + "_" + util::random_hex(8);
}

// Goes through draft_path, as get and reject do, so a draft is found again under the id it was
// written with.
void SkillSuggestionStore::write(const SkillSuggestion& draft) const {
  util::write_file_atomic(draft_path(draft.id), json::dump_pretty(draft.to_json()) + "\n");
}

// Does not look for duplicates; create_from checks names before it calls this. The name has to be
// cleaned first, because the fallback description and the path derive from it.
SkillSuggestion SkillSuggestionStore::create(std::string_view name, std::string_view description,
                                             std::string_view body,
                                             const std::vector<std::string>& triggers,
                                             const std::optional<std::string>& source_session_id,
                                             const std::optional<std::string>& source_message) {
  SkillSuggestion s;
  s.id = new_id();
  s.kind = "create";
  s.name = sanitize_skill_name(name);
  s.description = util::trim_unicode(description);
  if (s.description.empty()) s.description = s.name;
  s.body = util::trim_unicode(body);
  s.triggers = clean_triggers(triggers);
  s.source_session_id = source_session_id;
  s.source_message = source_message;
  s.created_at = util::utc_timestamp(now_());
  // The place where the skill would be installed, not the draft's own file.
  s.path = skill_file(s.name).string();
  write(s);
  return s;
}

SkillSuggestion SkillSuggestionStore::create_update(
    std::string_view target_skill, std::string_view description, std::string_view markdown,
    std::string_view previous_markdown, const std::vector<std::string>& triggers,
    const std::optional<std::string>& source_session_id,
    const std::optional<std::string>& source_message) {
  SkillSuggestion s;
  s.id = new_id();
  s.kind = "update";
  s.name = sanitize_skill_name(target_skill);
  s.target_skill = s.name;
  s.description = util::trim_unicode(description);
  if (s.description.empty()) s.description = s.name;
  s.triggers = clean_triggers(triggers);
  std::string given = util::trim_unicode(markdown);
  // Markdown with its own frontmatter is kept as given. Otherwise the text is taken as a bare
  // procedure and wrapped in a full document, which is why name, description and triggers have to
  // be set before this point.
  if (given.starts_with("---")) {
    s.markdown = given + "\n";
  } else {
    s.markdown = render_skill_markdown(s.name, s.description, given, s.triggers, source_session_id);
  }
  s.body = skill_body_of(*s.markdown);
  // Stored untrimmed, because approve compares it for exact equality with the text the loader
  // returns.
  s.previous_markdown = std::string(previous_markdown);
  s.source_session_id = source_session_id;
  s.source_message = source_message;
  s.created_at = util::utc_timestamp(now_());
  s.path = skill_file(s.name).string();
  write(s);
  return s;
}

// A missing drafts directory sets `ec` and gives an empty list.
std::vector<SkillSuggestion> SkillSuggestionStore::list_pending() const {
  std::vector<SkillSuggestion> out;
  std::error_code ec;
  for (fs::directory_iterator it(suggestions_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json" || !it->is_regular_file(ec)) continue;
    // One bad file does not hide the others: content that is no valid draft is skipped, and a read
    // that throws is logged.
    try {
      auto parsed = json::try_parse(util::read_file(it->path()));
      if (!parsed) continue;
      if (auto s = SkillSuggestion::from_json(*parsed)) out.push_back(std::move(*s));
    } catch (const std::exception& e) {
      log::warning("Skill suggestion {} could not be read: {}", it->path().string(), e.what());
    }
  }
  // Oldest first. Comparing the stamps as text follows time because they run from the year down to
  // the second.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
  return out;
}

// An absent file, one that cannot be read and one that is no valid draft all give nothing, so
// approve reports each of them as not found.
std::optional<SkillSuggestion> SkillSuggestionStore::get(std::string_view id) const {
  fs::path path = draft_path(id);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    auto parsed = json::try_parse(util::read_file(path));
    if (!parsed) return std::nullopt;
    return SkillSuggestion::from_json(*parsed);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An update draft carries its full text, while a create draft is rendered from its fields each
// time. Because approve installs this same text, what the user sees is what gets written.
std::string SkillSuggestionStore::render_preview(const SkillSuggestion& draft) const {
  if (draft.markdown) return util::trim_unicode(*draft.markdown) + "\n";
  return render_skill_markdown(draft.name, draft.description, draft.body, draft.triggers,
                               draft.source_session_id);
}

// Empty for a create draft, which has nothing to compare with, and for an update that lacks its
// previous text.
std::string SkillSuggestionStore::render_diff(const SkillSuggestion& draft) const {
  if (draft.kind != "update" || !draft.previous_markdown) return "";
  std::string target = draft.target_skill.value_or(draft.name);
  auto lines = tools::unified_diff(lines_keeping_ends(*draft.previous_markdown),
                                   lines_keeping_ends(render_preview(draft)),
                                   target + "/SKILL.md (current)", target + "/SKILL.md (proposed)");
  std::string out;
  for (auto& line : lines) {
    out += line;
    // The last line of a text may have no break; without one added here, the next diff line would
    // run on behind it.
    if (!line.ends_with('\n')) out += '\n';
  }
  return out;
}

// Checks the target, then looks for conflicts, then writes, and removes the draft last. An
// exception from a check or from the write therefore leaves the draft pending, and it can be
// approved again.
SkillSuggestion SkillSuggestionStore::approve(std::string_view id, bool overwrite) {
  auto found = get(id);
  if (!found) throw NotFound("Skill suggestion not found");
  SkillSuggestion draft = std::move(*found);
  bool update = draft.kind == "update";
  std::string target = update ? draft.target_skill.value_or(draft.name) : draft.name;

  // Drafts are files a user may edit: the target is checked again, never trusted.
  fs::path root = security::canonical_path(skills_dir_);
  // The leading dot is refused because the drafts directory itself is a dot directory under the
  // skills directory.
  if (!security::is_safe_name(target) || target.starts_with('.'))
    throw InvalidInput("Skill path escapes workspace skills directory");
  // Both paths go through canonical_path so that they are compared in the same form. The root
  // itself is refused too, since SKILL.md would then land directly in the skills directory.
  fs::path dir = security::canonical_path(skills_dir_ / target);
  if (!security::path_is_within(dir, root) || dir == root)
    throw InvalidInput("Skill path escapes workspace skills directory");
  fs::path file = dir / "SKILL.md";

  std::error_code ec;
  // A new skill conflicts with any file already in its place, whereas an update expects one and
  // conflicts only if the text has changed since the draft was made. If the loader no longer finds
  // the skill, there is nothing to lose and the update goes ahead. `overwrite` skips both tests.
  if (!update && !overwrite && fs::exists(file, ec)) throw SkillExists(file);
  if (update && !overwrite && draft.previous_markdown) {
    SkillsLoader loader(workspace_, builtin_dir_);
    std::optional<std::string> current = loader.load_skill(target);
    if (current && *current != *draft.previous_markdown) {
      throw SkillChangedSinceSuggestion(
          "Skill '" + target +
          "' was changed after this suggestion was made; approving it would overwrite those "
          "changes. Review the skill and approve with overwrite, or reject the suggestion.");
    }
  }

  std::string text = render_preview(draft);
  fs::create_directories(dir);
  util::write_file_atomic(file, text);
  // An error here goes into `ec` and is not thrown, because the skill is already installed by now.
  fs::remove(draft_path(draft.id), ec);
  draft.path = file.string();
  log::info("Installed skill {} from suggestion {}", target, draft.id);
  return draft;
}

// Returns false when there is no such draft, which fs::remove does not treat as an error; a
// deletion that fails throws.
bool SkillSuggestionStore::reject(std::string_view id) {
  fs::path path = draft_path(id);
  std::error_code ec;
  bool removed = fs::remove(path, ec);
  if (ec) throw ServiceFailure("Failed to delete skill suggestion: " + ec.message());
  return removed;
}

}  // namespace corvane::agent
