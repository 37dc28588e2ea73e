/*
 * Finds skill directories under the workspace and a built-in root, reads their SKILL.md files and
 * turns them into text for prompts. Listing scans both roots and drops built-in entries whose name
 * the workspace already has; the prompt builders then ask for the listed skills by name. Those
 * lookups go through load_skill, which searches the roots in the same order and keeps file texts
 * in a mutex-guarded cache. Front matter is parsed afresh on each lookup, and the metadata JSON
 * inside it drives requirements and hints.
 */
#include "corvane/agent/skills.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "corvane/security/paths.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"

#ifndef CORVANE_SOURCE_DIR
// Lets the file compile when the build passes no path; builtin_skills_dir uses the value only as
// its last resort.
#define CORVANE_SOURCE_DIR ""
#endif

namespace corvane::agent {
namespace {

// Returns the direct subdirectories of root that hold a SKILL.md; a missing root gives an empty
// list.
std::vector<fs::path> skill_dirs(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    if (entry.is_directory(ec) && fs::exists(entry.path() / "SKILL.md", ec))
      out.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting keeps the listing, and the prompt text built
  // from it, the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// Looks a program up much as a shell does: a name with a slash is tested as the path it is, other
// names are tried in each PATH directory in turn.
bool on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  if (!path) return false;
  for (const auto& dir : util::split(path, ":")) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
    std::error_code ec;
    // Directories can carry the execute bit too, so access alone would accept a folder that has
    // the program's name.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Reads a metadata member that may be one string or a list: "foo" and ["foo"] both give one entry,
// while a null pointer or another type gives none. List elements that are not strings are kept as
// compact JSON, so 7 becomes "7".
std::vector<std::string> text_list(const json::Value* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_string()) {
    out.emplace_back(v->get_string());
  } else if (v->is_array()) {
    for (const auto& e : v->get_array())
      out.push_back(e.is_string() ? std::string(e.get_string()) : json::dump_compact(e));
  }
  return out;
}

bool is_hint_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == ':' || c == '/' || c == '+' || c == '-';
}
// Covers one block, U+4E00 to U+9FFF; kana and Hangul lie outside it and act as separators in
// hint_runs.
bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }
// '+' is left out on purpose of keeping endings such as the one in "c++", which hint_runs would
// otherwise cut to "c".
bool is_trim_char(char32_t c) {
  return c == '-' || c == '_' || c == '.' || c == ',' || c == ':' || c == ';' || c == '/' ||
         c == ' ';
}

// Runs of hint characters (3 or more) and of CJK ideographs (2 or more), left to right.
std::vector<std::string> hint_runs(std::string_view text) {
  std::vector<std::string> runs;
  std::u32string s = util::utf8_decode(text);
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    if (is_hint_char(s[i])) {
      while (j < s.size() && is_hint_char(s[j])) ++j;
      // The length is checked before trimming: "-ab" passes with three characters and yields "ab",
      // while "---" passes and then trims to nothing, which the test of e against b drops.
      if (j - i >= 3) {
        std::u32string run = s.substr(i, j - i);
        size_t b = 0, e = run.size();
        while (b < e && is_trim_char(run[b])) ++b;
        while (e > b && is_trim_char(run[e - 1])) --e;
        if (e > b) runs.push_back(util::utf8_encode(std::u32string_view(run).substr(b, e - b)));
      }
      i = j;
    } else if (is_cjk(s[i])) {
      while (j < s.size() && is_cjk(s[j])) ++j;
      if (j - i >= 2) runs.push_back(util::utf8_encode(std::u32string_view(s).substr(i, j - i)));
      i = j;
    } else {
      ++i;
    }
  }
  return runs;
}

}  // namespace

std::optional<std::map<std::string, std::string>> parse_front_matter(std::string_view text) {
  if (!text.starts_with("---")) return std::nullopt;
  size_t first_nl = text.find('\n');
  if (first_nl == std::string_view::npos) return std::nullopt;
  size_t end = text.find("\n---", first_nl);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view block = text.substr(first_nl + 1, end - first_nl - 1);
  std::map<std::string, std::string> out;
  // Each line is split at its first colon, so "description: a: b" gives the value "a: b". Lines
  // without a colon are skipped and a repeated key keeps its last value. Nothing nests or
  // continues: a value has to fit on its own line.
  for (const auto& line : util::split(block, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = util::trim(line.substr(0, colon));
    std::string value = util::trim(line.substr(colon + 1));
    size_t b = 0, e = value.size();
    while (b < e && (value[b] == '\'' || value[b] == '"')) ++b;
    while (e > b && (value[e - 1] == '\'' || value[e - 1] == '"')) --e;
    out[key] = value.substr(b, e - b);
  }
  return out;
}

std::string strip_front_matter(std::string_view text) {
  if (!text.starts_with("---\n")) return std::string(text);
  // The search starts at offset 3, the newline of the opening fence, so an empty block counts too:
  // "---\n---\nBody" matches at 3 and the text from offset 8, "Body", is returned.
  size_t end = text.find("\n---\n", 3);
  if (end == std::string_view::npos) return std::string(text);
  return util::trim(text.substr(end + 5));
}

fs::path builtin_skills_dir() {
  // A non-empty variable wins without a check that the directory exists; an empty one counts as
  // unset.
  if (const char* env = std::getenv("CORVANE_SKILLS_DIR"); env && *env) return fs::path(env);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // For an executable /opt/app/bin/prog this tries /opt/app/share/corvane/skills, then
    // /opt/app/bin/skills.
    for (fs::path candidate : {exe.parent_path().parent_path() / "share" / "corvane" / "skills",
                               exe.parent_path() / "skills"}) {
      if (fs::is_directory(candidate, ec)) return candidate;
    }
  }
  return fs::path(CORVANE_SOURCE_DIR) / "skills";
}

// mu guards files. load_skill holds it for the lookup and again for the store, but not while
// reading, so two threads may read the same file at once and the later store replaces the earlier
// one.
struct SkillsLoader::FileCache {
  // What tells one version of a file from the next: a rewrite in place changes the size or the
  // modification time, a replacement by rename changes the inode.
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0;
    // The status change time moves even when a tool sets the modification time back after an edit,
    // so such an edit still misses the cache.
    long long ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    Stamp stamp;
    std::string text;
  };
  static constexpr size_t kMaxEntries = 256;

  std::mutex mu;
  std::map<std::string, Entry> files;
};

SkillsLoader::SkillsLoader(fs::path workspace, std::optional<fs::path> builtin_dir,
                           std::vector<std::string> disabled)
    : workspace_skills_(workspace / "skills"),
      builtin_(builtin_dir ? *builtin_dir : builtin_skills_dir()),
      disabled_(std::move(disabled)),
      cache_(std::make_shared<FileCache>()) {}

std::vector<SkillInfo> SkillsLoader::list_all_skills() const {
  std::vector<SkillInfo> out;
  std::set<std::string> seen;
  for (const auto& dir : skill_dirs(workspace_skills_)) {
    std::string name = dir.filename().string();
    seen.insert(name);
    out.push_back({name, (dir / "SKILL.md").string(), "workspace"});
  }
  for (const auto& dir : skill_dirs(builtin_)) {
    std::string name = dir.filename().string();
    // The workspace pass has filled seen by now, which is how a workspace skill hides its built-in
    // namesake.
    if (seen.count(name)) continue;
    out.push_back({name, (dir / "SKILL.md").string(), "builtin"});
  }
  return out;
}

std::vector<SkillInfo> SkillsLoader::list_skills(bool filter_unavailable) const {
  std::vector<SkillInfo> out;
  for (auto& s : list_all_skills()) {
    // Disabling works on the merged list, so disabling a workspace skill does not bring back the
    // built-in one it hides.
    if (std::find(disabled_.begin(), disabled_.end(), s.name) != disabled_.end()) continue;
    if (filter_unavailable && !requirements_met(skill_meta(s.name))) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::string> SkillsLoader::load_skill(std::string_view name) const {
  if (!security::is_safe_name(name)) return std::nullopt;
  for (const fs::path& root : {workspace_skills_, builtin_}) {
    fs::path p = root / std::string(name) / "SKILL.md";
    struct stat st {};
    // A root without a regular SKILL.md for this name is passed over, so the built-in copy serves
    // when the workspace has none. A file that exists but is not valid UTF-8 throws below instead
    // of falling through.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    FileCache::Stamp stamp{
        .dev = st.st_dev,
        .ino = st.st_ino,
        .size = st.st_size,
        .mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
        .ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
    {
      std::lock_guard lock(cache_->mu);
      auto it = cache_->files.find(p.string());
      if (it != cache_->files.end() && it->second.stamp == stamp) return it->second.text;
    }
    std::string text = util::read_file(p);
    if (!util::utf8_valid(text))
      throw std::runtime_error("skill file is not valid UTF-8: " + p.string());
    // Keep the text only when the file did not change while it was read.
    struct stat after {};
    // The stamp was taken before the read. If the file changed in between, storing the text could
    // pair old metadata with new content, so the text is returned but not cached.
    if (::stat(p.c_str(), &after) == 0 && after.st_ino == st.st_ino &&
        after.st_size == st.st_size && after.st_mtim.tv_sec == st.st_mtim.tv_sec &&
        after.st_mtim.tv_nsec == st.st_mtim.tv_nsec) {
      std::lock_guard lock(cache_->mu);
      // A full cache is emptied as a whole rather than evicting single entries; the only cost is
      // reading files again.
      if (cache_->files.size() >= FileCache::kMaxEntries) cache_->files.clear();
      cache_->files[p.string()] = FileCache::Entry{stamp, text};
    }
    return text;
  }
  return std::nullopt;
}

// Keeps the order of names and skips those that do not load. The disabled list is not consulted
// here, so the caller decides which names to pass.
std::string SkillsLoader::load_skills_for_context(const std::vector<std::string>& names) const {
  std::vector<std::string> parts;
  for (const auto& name : names) {
    auto text = load_skill(name);
    if (!text) continue;
    parts.push_back("### Skill: " + name + "\n\n" + strip_front_matter(*text));
  }
  return util::join(parts, "\n\n---\n\n");
}

std::optional<std::map<std::string, std::string>> SkillsLoader::get_skill_metadata(
    std::string_view name) const {
  auto text = load_skill(name);
  if (!text) return std::nullopt;
  return parse_front_matter(*text);
}

// The JSON has to sit on the front matter's metadata line: metadata: {"corvane": {"always": true}}
// yields {"always": true}. The fallback key is tried only when "corvane" is absent, not when it is
// present with a wrong type.
json::Object SkillsLoader::skill_meta(std::string_view name) const {
  auto fm = get_skill_metadata(name);
  if (!fm) return {};
  auto it = fm->find("metadata");
  if (it == fm->end()) return {};
  auto parsed = json::try_parse(it->second);
  if (!parsed || !parsed->is_object()) return {};
  const json::Object& obj = parsed->get_object();
  const json::Value* own = json::find(obj, "corvane");
  if (!own) own = json::find(obj, "openclaw");
  if (!own || !own->is_object()) return {};
  return own->get_object();
}

bool SkillsLoader::requirements_met(const json::Object& meta) const {
  return missing_requirements(meta).empty();
}

// Describes what is lacking, for example "CLI: foo, ENV: BAR" when program foo and variable BAR
// are both absent. An empty result means everything is met, which requirements_met relies on.
std::string SkillsLoader::missing_requirements(const json::Object& meta) const {
  std::vector<std::string> missing;
  const json::Value* requires_ = json::find(meta, "requires");
  if (!requires_) return "";
  for (const auto& bin : text_list(json::find(*requires_, "bins")))
    if (!on_path(bin)) missing.push_back("CLI: " + bin);
  for (const auto& var : text_list(json::find(*requires_, "env"))) {
    const char* v = std::getenv(var.c_str());
    // A variable that is set but empty counts as missing.
    if (!v || !*v) missing.push_back("ENV: " + var);
  }
  return util::join(missing, ", ");
}

std::string SkillsLoader::description_of(const std::string& name) const {
  auto fm = get_skill_metadata(name);
  if (fm) {
    auto it = fm->find("description");
    if (it != fm->end() && !it->second.empty()) return it->second;
  }
  return name;
}

std::string SkillsLoader::build_skills_summary() const {
  // Unavailable skills stay in the summary, marked available="false" with the reason, so the model
  // can tell what would have to be installed or set.
  auto skills = list_skills(false);
  if (skills.empty()) return "";
  std::vector<std::string> lines{"<skills>"};
  for (const auto& s : skills) {
    json::Object meta = skill_meta(s.name);
    std::string missing = missing_requirements(meta);
    bool available = missing.empty();
    lines.push_back(std::string("  <skill available=\"") + (available ? "true" : "false") + "\">");
    lines.push_back("    <name>" + util::html_escape(s.name) + "</name>");
    lines.push_back("    <description>" + util::html_escape(description_of(s.name)) +
                    "</description>");
    lines.push_back("    <location>" + s.path + "</location>");
    if (!available) lines.push_back("    <requires>" + util::html_escape(missing) + "</requires>");
    lines.push_back("  </skill>");
  }
  lines.push_back("</skills>");
  return util::join(lines, "\n");
}

std::vector<std::string> SkillsLoader::skill_hints(const SkillInfo& skill, size_t max_hints) const {
  // The order is a priority: the name and description come first, and once max_hints is reached
  // the later metadata lists are cut off.
  std::vector<std::string> texts{skill.name, description_of(skill.name)};
  json::Object meta = skill_meta(skill.name);
  for (const char* key : {"triggers", "hints", "capabilities"})
    for (auto& t : text_list(json::find(meta, key))) texts.push_back(std::move(t));
  if (const json::Value* scope = json::find(meta, "scope"); scope && scope->is_string())
    texts.emplace_back(scope->get_string());
  std::vector<std::string> hints;
  std::set<std::string> seen;
  for (const auto& text : texts) {
    for (auto& run : hint_runs(text)) {
      if (hints.size() >= max_hints) return hints;
      // Duplicates are found without regard to case and the first spelling stays: after
      // "pdf-tools", a trigger "PDF-Tools" adds nothing.
      if (seen.insert(util::to_lower(run)).second) hints.push_back(std::move(run));
    }
  }
  return hints;
}

std::string SkillsLoader::build_skill_route_index(size_t max_hints) const {
  std::vector<std::string> lines;
  for (const auto& s : list_skills(false)) {
    auto hints = skill_hints(s, max_hints);
    lines.push_back("- " + s.name + ": " + description_of(s.name) +
                    " | hints: " + (hints.empty() ? std::string("none") : util::join(hints, ", ")) +
                    " | source: " + s.source + " | path: " + s.path);
  }
  return util::join(lines, "\n");
}

std::vector<std::string> SkillsLoader::get_always_skills() const {
  std::vector<std::string> out;
  // Starting from the filtered list keeps out skills that are disabled or whose programs or
  // variables are missing, whatever their own setting says.
  for (const auto& s : list_skills(true)) {
    json::Object meta = skill_meta(s.name);
    const json::Value* always = json::find(meta, "always");
    bool on = always && always->is_bool() && always->get_bool();
    if (!on) {
      auto fm = get_skill_metadata(s.name);
      if (fm) {
        auto it = fm->find("always");
        on = it != fm->end() && !it->second.empty();
      }
    }
    if (on) out.push_back(s.name);
  }
  return out;
}

}  // namespace corvane::agent
