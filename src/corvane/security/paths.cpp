/*
 * Turns paths from outside into a canonical form, tests containment by whole components and
 * reduces names to a single component. canonical_path() is the part that reads the file system: it
 * splits the text, walks the pieces on a stack, splices in link targets and joins what is left.
 * The containment and name checks work on text alone. No state is kept between calls, so a result
 * describes the links as they were during the walk.
 */
#include "corvane/security/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace corvane::security {

namespace fs = std::filesystem;

namespace {

// Counted over the whole walk, not per component: the 40th link is still followed, the 41st
// throws, which ends a loop such as a -> b -> a.
constexpr int kMaxSymlinkHops = 40;

std::vector<std::string> split_components(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    // Empty pieces are dropped, so "/a//b/" gives "a" and "b".
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string join_absolute(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

// Lexically normal, without the empty last component a trailing separator leaves ("a/b/").
fs::path normal_form(const fs::path& path) {
  fs::path p = path.lexically_normal();
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return p;
}

}  // namespace

fs::path canonical_path(const fs::path& path) {
  const fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
  // Components still to walk, the next one at the back.
  std::vector<std::string> pending;
  // The next component is popped from the back, so parts go in reversed: "x/y" is stored as y, x
  // and both are walked before what was already waiting.
  auto push_front = [&pending](const std::string& text) {
    auto parts = split_components(text);
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push_front(absolute.string());
  std::vector<std::string> done;
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      // Links before this point are already replaced by their targets, so with /l -> /x/y the path
      // "/l/../z" gives "/x/z". At the root ".." has no effect.
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(part));
    const std::string current = join_absolute(done);
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++hops > kMaxSymlinkHops)
      throw std::system_error(ELOOP, std::generic_category(), "resolve " + path.string());
    const std::string target = fs::read_symlink(current).string();
    // A relative target starts in the directory holding the link, so only the link's own name is
    // removed; an absolute target restarts from the root.
    done.pop_back();
    if (!target.empty() && target.front() == '/') done.clear();
    push_front(target);
  }
  return fs::path(join_absolute(done));
}

bool path_is_within(const fs::path& path, const fs::path& root) {
  const fs::path p = normal_form(path);
  const fs::path r = normal_form(root);
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

bool is_safe_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string replace_reserved_chars(std::string_view name) {
  std::string out(name);
  for (auto& c : out) {
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

std::optional<std::string> safe_name(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  // NUL is looked for in the whole name, so one in a directory part that was cut off also refuses
  // it.
  if (!is_safe_name(last) || name.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(last);
}

}  // namespace corvane::security
