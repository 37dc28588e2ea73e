/*
 * Implements the tools that read, write, edit and list files for the model. Each execute simply
 * calls a synchronous run, which reads its parameters, passes the path through
 * FilesystemTool::resolve, does the work and returns either the result or an error as text.
 * resolve must come before any file access, since it applies the directory restriction and yields
 * the path to open. Writing and editing both end in write_whole_file, which chooses between atomic
 * replacement and writing in place. Contents are required to be UTF-8 on the way in and out, and
 * reading and listing cut long output and say so.
 */
#include "corvane/tools/filesystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "corvane/security/paths.hpp"
#include "corvane/util/fs.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::tools {
namespace {

// Directory names list_dir never shows, nor anything below them.
constexpr std::array<std::string_view, 13> kIgnoredDirNames = {
    ".git", ".tox", ".venv", ".coverage", ".mypy_cache", ".ruff_cache",  ".pytest_cache",
    "dist", "venv", "build", "htmlcov",   "__pycache__", "node_modules",
};

// Compares the whole name, case included: "build" is hidden but "builds" is not. The kind of entry
// is not looked at, so a plain file with one of these names is hidden as well.
bool is_ignored_name(std::string_view name) {
  return std::find(kIgnoredDirNames.begin(), kIgnoredDirNames.end(), name) !=
         kIgnoredDirNames.end();
}

// ---- parameters -------------------------------------------------------------------------------

std::optional<std::string> string_param(const json::Object& params, std::string_view key) {
  // Absent and empty are kept apart: a missing or non-text value gives nullopt, while "" is a real
  // value. This lets write_file create an empty file and edit_file delete text with an empty
  // new_text.
  const json::Value* v = json::find(params, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<long long> int_param(const json::Object& params, std::string_view key) {
  const json::Value* v = json::find(params, key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  // Values above the signed range are capped at INT64_MAX; a bare cast would turn them negative,
  // and callers would take them for "use the default".
  if (v->is_uint64())
    return static_cast<long long>(std::min<std::uint64_t>(v->as_uint64(), INT64_MAX));
  if (v->is_double()) {
    double d = v->as_double();
    if (d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
  }
  return std::nullopt;
}

bool bool_param(const json::Object& params, std::string_view key, bool fallback) {
  // A value that is not a JSON boolean, such as the text "true", gives the fallback and is not
  // converted.
  const json::Value* v = json::find(params, key);
  if (v && v->is_bool()) return v->as_bool();
  return fallback;
}

std::string missing_param(std::string_view key) {
  return "Error: missing required " + std::string(key);
}

// ---- file contents ----------------------------------------------------------------------------

// Throws when `bytes` is not UTF-8, naming the first byte that cannot be decoded.
void require_utf8(std::string_view bytes, std::string_view what) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    // utf8_next advances pos, so the start of the sequence is kept for the message. For the bytes
    // 'a', 'b', 0xff the error names byte 0xff at offset 2.
    const size_t at = pos;
    bool ok = true;
    util::utf8_next(bytes, pos, &ok);
    if (!ok) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "%.*s is not valid UTF-8 (byte 0x%02x at offset %zu)",
                    static_cast<int>(what.size()), what.data(),
                    static_cast<unsigned>(static_cast<unsigned char>(bytes[at])), at);
      throw std::runtime_error(buf);
    }
  }
}

// umask(2) can report the mask only by setting a new one, which would briefly affect files created
// by other threads. Reading it from /proc avoids that.
unsigned current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        // The value is octal and follows a tab, which stoul skips: "0022" gives 022, and
        // write_whole_file then computes 0666 & ~022 = 0644 for a new file.
        return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
      } catch (const std::exception&) {
        break;
      }
    }
  }
  // Used where /proc is not available, has no Umask line, or holds a value that does not parse.
  return 022;
}

void write_in_place(const fs::path& path, std::string_view bytes) {
  // O_NONBLOCK: a FIFO without a reader fails at once instead of stalling the event loop; it
  // changes nothing for regular files.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  const char* p = bytes.data();
  size_t left = bytes.size();
  // write may accept fewer bytes than asked, so the loop goes on from where it stopped. An
  // interrupted call wrote nothing and is simply repeated.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close can overwrite errno, so the cause of the failed write is saved first.
      int saved = errno;
      ::close(fd);
      throw std::system_error(saved, std::generic_category(), "write " + path.string());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write. The descriptor is not closed again after a failure.
  if (::close(fd) != 0)
    throw std::system_error(errno, std::generic_category(), "close " + path.string());
}

// The status of `path`, following links; "not found" when it or a parent is missing. Any other
// failure to look (a parent we may not search) is thrown.
fs::file_status status_of(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  // not_a_directory covers a path such as "notes.txt/x" where notes.txt is a plain file: nothing
  // can exist there, so it counts as not found.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw fs::filesystem_error("cannot access", path, ec);
  return st;
}

bool is_permission_error(const std::system_error& e) {
  return e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted;
}

// Replaces the whole file. A plain file of ours that we may write, with no other hard link, is
// replaced atomically and keeps its permission bits; a new file gets the mode the umask gives.
// Anything else (another owner, hard links, special files, a directory we cannot create files
// in) is written in place, so the outcome is the one a plain write would have.
void write_whole_file(const fs::path& path, std::string_view bytes) {
  struct stat st {};
  unsigned mode = 0;
  if (::stat(path.c_str(), &st) == 0) {
    // Atomic replacement puts a new file under the name. That would cut the tie to other hard
    // links, change the owner of someone else's file, and get past a missing write permission on
    // the file itself, so each of these conditions must hold first.
    const bool replaceable = S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
                             ::access(path.c_str(), W_OK) == 0;
    if (!replaceable) return write_in_place(path, bytes);
    mode = st.st_mode & 07777;
  } else if (errno == ENOENT) {
    mode = 0666 & ~current_umask();
  } else {
    // The lookup failed for a reason other than absence. Opening the file in place will normally
    // fail in the same way, and that error is the one reported.
    return write_in_place(path, bytes);
  }
  try {
    util::write_file_atomic(path, bytes, mode);
  } catch (const std::system_error& e) {
    // Only a permission error, as from a directory that takes no new files, leads to writing in
    // place. Other errors, such as a full disk, must go on to the caller: write_in_place truncates
    // on opening, so trying it then could destroy the old content.
    if (!is_permission_error(e)) throw;
    write_in_place(path, bytes);
  }
}

// Lines split at LF only, a final LF not starting another line. The content edit_file works on
// has no CR LF left, so joining these lines with LF gives back text that occurs in it.
std::vector<std::string_view> split_lf(std::string_view text) {
  // The views point into `text`, which must outlive them; find_edit_match also relies on this to
  // turn them back into byte offsets. "a\nb\n" gives two lines, "\n" gives one empty line and ""
  // gives none.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Counts matches that do not overlap, so "aa" occurs once in "aaa". The needle must not be empty,
// or the search position would never advance; find_edit_match rules that out first.
size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  size_t count = 0;
  for (size_t pos = haystack.find(needle); pos != std::string_view::npos;
       pos = haystack.find(needle, pos + needle.size()))
    ++count;
  return count;
}

}  // namespace

// ---- paths ------------------------------------------------------------------------------------

FilesystemTool::FilesystemTool(std::optional<fs::path> workspace,
                               std::optional<fs::path> allowed_dir,
                               std::vector<fs::path> extra_allowed_dirs)
    : workspace_(std::move(workspace)),
      allowed_dir_(std::move(allowed_dir)),
      extra_allowed_dirs_(std::move(extra_allowed_dirs)) {}

// The order matters: "~" is expanded before the test for a relative path, and the result is made
// canonical before it is compared, so that the comparison sees the real location and not the
// spelling given. An absolute path ignores the workspace. Callers must open the returned path, as
// that is the one that was checked.
fs::path FilesystemTool::resolve(std::string_view path) const {
  fs::path p = util::expand_user(path);
  if (p.is_relative() && workspace_) p = util::expand_user(workspace_->string()) / p;
  fs::path resolved = security::canonical_path(p);
  // Without an allowed directory there is no restriction at all, and the extra directories are not
  // consulted.
  if (!allowed_dir_) return resolved;
  // Each root is expanded and made canonical in the same way as the path; otherwise a root reached
  // through a symbolic link would not match paths below it.
  auto within = [&resolved](const fs::path& root) {
    return security::path_is_within(resolved,
                                    security::canonical_path(util::expand_user(root.string())));
  };
  if (within(*allowed_dir_)) return resolved;
  for (const auto& extra : extra_allowed_dirs_)
    if (within(extra)) return resolved;
  throw PathOutsideError("Path " + std::string(path) + " is outside allowed directory " +
                         allowed_dir_->string());
}

// ---- text helpers -----------------------------------------------------------------------------

std::vector<std::string> split_text_lines(std::string_view text, bool keep_ends) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    // LF, CR and CR LF each end one line: "a\r\nb\rc\n" gives "a", "b", "c", or "a\r\n", "b\r",
    // "c\n" with keep_ends. A final break does not start another line.
    size_t brk = text.find_first_of("\r\n", start);
    if (brk == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    size_t after = brk + 1;
    if (text[brk] == '\r' && after < text.size() && text[after] == '\n') ++after;
    out.emplace_back(text.substr(start, (keep_ends ? after : brk) - start));
    start = after;
  }
  return out;
}

// Tries an exact match first and otherwise compares whole lines with the white space at their ends
// trimmed. For content "a\n    go()\nb" and old text "a\ngo()", the lines at index 0 and 1 agree,
// so the match is "a\n    go()" at offset 0 with count 1. Both arguments are expected to have LF
// line ends already.
std::optional<EditMatch> find_edit_match(std::string_view content, std::string_view old_text) {
  if (old_text.empty()) return std::nullopt;
  if (content.find(old_text) != std::string_view::npos)
    return EditMatch{std::string(old_text), content.find(old_text),
                     count_occurrences(content, old_text)};

  const auto old_lines = split_lf(old_text);
  if (old_lines.empty()) return std::nullopt;
  std::vector<std::string_view> wanted;
  for (auto line : old_lines) wanted.push_back(util::trim_unicode_view(line));
  const auto lines = split_lf(content);
  std::vector<size_t> starts;  // byte offset of every line
  // Each view points into content, so the pointer difference is the line's byte offset there.
  for (auto line : lines) starts.push_back(static_cast<size_t>(line.data() - content.data()));
  std::vector<std::string_view> stripped;
  for (auto line : lines) stripped.push_back(util::trim_unicode_view(line));

  const size_t w = wanted.size();
  std::optional<EditMatch> match;
  // Written as a sum because lines.size() - w would wrap around when the old text has more lines
  // than the content.
  for (size_t i = 0; i + w <= lines.size(); ++i) {
    if (!std::equal(wanted.begin(), wanted.end(), stripped.begin() + static_cast<long>(i)))
      continue;
    // The first matching window supplies the text and the offset, taken from the untrimmed lines
    // so that the file's own white space is what gets replaced. Later windows only raise the
    // count, and overlapping windows each count.
    if (!match) {
      std::string text;
      for (size_t k = i; k < i + w; ++k) {
        if (k > i) text += '\n';
        text += lines[k];
      }
      match = EditMatch{std::move(text), starts[i], 0};
    }
    ++match->count;
  }
  return match;
}

// ---- read_file --------------------------------------------------------------------------------

std::string ReadFileTool::description() const {
  return "Read the contents of a file. Returns numbered lines. Use offset and limit to paginate "
         "through large files.";
}

const json::Object& ReadFileTool::parameters() const {
  static const json::Object schema = json::parse(R"json({
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "The file path to read"},
      "offset": {"type": "integer", "minimum": 1,
                 "description": "Line number to start reading from (1-indexed, default 1)"},
      "limit": {
  "type" : "integer",
           "minimum" : 1,
           "description" : "Maximum number of lines to read (default 2000)"
}
}
, "required" : ["path"]
})json")
                                         .as_object();
  return schema;
}

async::Awaitable<std::string> ReadFileTool::execute(json::Object params, ToolContext) {
  co_return run(params);
}

std::string ReadFileTool::run(const json::Object& params) const {
  const auto path = string_param(params, "path");
  if (!path) return missing_param("path");
  try {
    const fs::path file = resolve(*path);
    const fs::file_status st = status_of(file);
    if (!fs::exists(st)) return "Error: File not found: " + *path;
    if (!fs::is_regular_file(st)) return "Error: Not a file: " + *path;

    const std::string raw = util::read_file(file);
    require_utf8(raw, "file");
    const std::vector<std::string> lines = split_text_lines(raw);
    const size_t total = lines.size();

    // A missing, zero or negative offset becomes 1, which also makes the unsigned comparison below
    // valid.
    const long long offset_arg = std::max(1LL, int_param(params, "offset").value_or(1));
    const long long limit_arg = int_param(params, "limit").value_or(0);
    // Tested before the offset, so an empty file is reported as empty and not as an offset beyond
    // its end.
    if (total == 0) return "(Empty file: " + *path + ")";
    if (static_cast<unsigned long long>(offset_arg) > total)
      return "Error: offset " + std::to_string(offset_arg) + " is beyond end of file (" +
             std::to_string(total) + " lines)";
    const size_t offset = static_cast<size_t>(offset_arg);
    const size_t limit = limit_arg > 0 ? static_cast<size_t>(limit_arg) : kReadFileDefaultLimit;
    size_t end = offset - 1 + std::min(limit, total - (offset - 1));  // last line shown

    std::vector<std::string> numbered;
    size_t joined = 0;  // characters of the numbered lines joined by LF
    for (size_t n = offset; n <= end; ++n) {
      numbered.push_back(std::to_string(n) + "| " + lines[n - 1]);
      // The extra 1 is the LF before every line but the first. Lengths are in characters, not
      // bytes, and the closing note on paging is not part of the count.
      joined += util::utf8_length(numbered.back()) + (n > offset ? 1 : 0);
    }
    std::string out;
    if (joined > kReadFileMaxChars) {
      // Keep the longest leading run whose lines, each with its line break, fit the budget.
      size_t used = 0, kept = 0;
      while (kept < numbered.size()) {
        // Each line is charged for a line break, the last one too, so the costs add up to joined +
        // 1. As joined already exceeds the budget, at least one line is dropped here.
        const size_t cost = util::utf8_length(numbered[kept]) + 1;
        if (used + cost > kReadFileMaxChars) break;
        used += cost;
        ++kept;
      }
      if (kept == 0) {
        // A single line longer than the whole budget: show its beginning and say so, and let
        // the next page start after it so that paging never stalls.
        const std::string note_template =
            "[line " + std::to_string(offset) + " is too long: showing the first 000000000 of " +
            std::to_string(util::utf8_length(lines[offset - 1])) + " characters]";
        const size_t prefix = std::to_string(offset).size() + 2;
        // Takes off the prefix, the note and the LF between them, plus one spare. The nine zeros
        // in the template hold the place of the real count, so the note built below is no longer
        // than planned while that count has at most nine digits. The subtraction is unsigned, so
        // the budget must stay larger than the prefix and note together.
        const size_t room = kReadFileMaxChars - prefix - 1 - note_template.size() - 1;
        const std::string_view cut = util::utf8_prefix(lines[offset - 1], room);
        numbered.assign(1, std::to_string(offset) + "| " + std::string(cut));
        numbered.push_back("[line " + std::to_string(offset) + " is too long: showing the first " +
                           std::to_string(util::utf8_length(cut)) + " of " +
                           std::to_string(util::utf8_length(lines[offset - 1])) + " characters]");
        end = offset;
      } else {
        numbered.resize(kept);
        end = offset + kept - 1;
      }
    }
    for (size_t i = 0; i < numbered.size(); ++i) {
      if (i) out += '\n';
      out += numbered[i];
    }
    // `end` has been lowered if lines were dropped, so the suggested offset is the first line not
    // yet shown.
    if (end < total)
      out += "\n\n(Showing lines " + std::to_string(offset) + "-" + std::to_string(end) + " of " +
             std::to_string(total) + ". Use offset=" + std::to_string(end + 1) + " to continue.)";
    else
      out += "\n\n(End of file \u2014 " + std::to_string(total) + " lines total)";
    return out;
  } catch (const PathOutsideError& e) {
    return std::string("Error: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("Error reading file: ") + e.what();
  }
}

// ---- write_file -------------------------------------------------------------------------------

std::string WriteFileTool::description() const {
  return "Write content to a file at the given path. Creates parent directories if needed.";
}

const json::Object& WriteFileTool::parameters() const {
  static const json::Object schema = json::parse(R"json({
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "The file path to write to"},
      "content": {"type": "string", "description": "The content to write"}
    },
    "required": ["path", "content"]
  })json")
                                         .as_object();
  return schema;
}

async::Awaitable<std::string> WriteFileTool::execute(json::Object params, ToolContext) {
  co_return run(params);
}

std::string WriteFileTool::run(const json::Object& params) const {
  const auto path = string_param(params, "path");
  if (!path) return missing_param("path");
  const auto content = string_param(params, "content");
  if (!content) return missing_param("content");
  try {
    const fs::path file = resolve(*path);
    // Checked before the parent directories are created, so refused content leaves nothing behind
    // on disk.
    require_utf8(*content, "content");
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    write_whole_file(file, *content);
    return "Successfully wrote " + std::to_string(content->size()) + " bytes to " + file.string();
  } catch (const PathOutsideError& e) {
    return std::string("Error: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("Error writing file: ") + e.what();
  }
}

// ---- edit_file --------------------------------------------------------------------------------

std::string EditFileTool::description() const {
  return "Edit a file by replacing old_text with new_text. Supports minor whitespace/line-ending "
         "differences. Set replace_all=true to replace every occurrence.";
}

const json::Object& EditFileTool::parameters() const {
  static const json::Object schema = json::parse(R"json({
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "The file path to edit"},
      "old_text": {"type": "string", "description": "The text to find and replace"},
      "new_text": {"type": "string", "description": "The text to replace with"},
      "replace_all": {"type": "boolean", "description": "Replace all occurrences (default false)"
}
}
, "required" : [ "path", "old_text", "new_text" ]
})json")
                                         .as_object();
  return schema;
}

async::Awaitable<std::string> EditFileTool::execute(json::Object params, ToolContext) {
  co_return run(params);
}

std::string EditFileTool::run(const json::Object& params) const {
  const auto path = string_param(params, "path");
  if (!path) return missing_param("path");
  const auto old_arg = string_param(params, "old_text");
  if (!old_arg) return missing_param("old_text");
  const auto new_arg = string_param(params, "new_text");
  if (!new_arg) return missing_param("new_text");
  // replace_all is read outside the try block because a wrong type just means false and cannot
  // fail the edit.
  const bool replace_every = bool_param(params, "replace_all", false);
  try {
    const fs::path file = resolve(*path);
    const fs::file_status st = status_of(file);
    if (!fs::exists(st)) return "Error: File not found: " + *path;
    // Reading a FIFO or a device could block for good; directories fail on read by themselves.
    if (!fs::is_regular_file(st) && !fs::is_directory(st))
      return "Error editing file: Not a regular file: " + *path;

    const std::string raw = util::read_file(file);
    // One CR LF anywhere marks the file as using CR LF. The file and both arguments are then
    // brought to LF, so an old_text sent with either line ending can match, and the ending is
    // restored before writing.
    const bool crlf = raw.find("\r\n") != std::string::npos;
    require_utf8(raw, "file");
    const std::string content = util::replace_all(raw, "\r\n", "\n");
    const std::string old_text = util::replace_all(*old_arg, "\r\n", "\n");
    const std::string new_text = util::replace_all(*new_arg, "\r\n", "\n");
    // Empty old text would match between every two characters; refuse it rather than guess.
    if (old_text.empty())
      return "Error: old_text is empty. Provide the exact text to replace, or use write_file "
             "to write the whole file.";

    const auto match = find_edit_match(content, old_text);
    if (!match) return edit_not_found_message(content, old_text, *path);
    // An ambiguous match changes nothing: the file is written only once the match is unique or
    // replace_all has been asked for.
    if (match->count > 1 && !replace_every)
      return "Warning: old_text appears " + std::to_string(match->count) +
             " times. Provide more context to make it unique, or set replace_all=true.";

    std::string updated;
    if (replace_every) {
      updated = util::replace_all(content, match->text, new_text);
    } else {
      updated = content;
      // match->pos is an offset into the LF form of the text, so it must be applied to `content`
      // and not to `raw`, where each earlier CR LF would shift it by one.
      updated.replace(match->pos, match->text.size(), new_text);
    }
    // Runs after the replacement so that the lines of new_text get CR LF too. For "a\r\nb\r\n",
    // replacing "a\nb" with "x" gives "x\n" and then "x\r\n".
    if (crlf) updated = util::replace_all(updated, "\n", "\r\n");
    write_whole_file(file, updated);
    return "Successfully edited " + file.string();
  } catch (const PathOutsideError& e) {
    return std::string("Error: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("Error editing file: ") + e.what();
  }
}

// ---- list_dir ---------------------------------------------------------------------------------

std::string ListDirTool::description() const {
  return "List the contents of a directory. Set recursive=true to explore nested structure. "
         "Common noise directories (.git, node_modules, __pycache__, etc.) are auto-ignored.";
}

const json::Object& ListDirTool::parameters() const {
  static const json::Object schema = json::parse(R"json({
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "The directory path to list"},
      "recursive": {"type": "boolean",
                    "description": "Recursively list all files (default false)"},
      "max_entries": {
  "type" : "integer", "minimum" : 1, "description" : "Maximum entries to return (default 200)"
}
}
, "required" : ["path"]
})json")
                                         .as_object();
  return schema;
}

async::Awaitable<std::string> ListDirTool::execute(json::Object params, ToolContext) {
  co_return run(params);
}

namespace {

// The path is kept as separate names so that sorting compares name by name: "a", "a/x", "a.b".
// Sorted as joined text, "a.b" would come between "a" and "a/x", because '.' sorts before '/'.
struct DirEntry {
  std::vector<std::string> parts;  // path below the listed directory, one name per component
  bool is_dir = false;
};

// Every entry below `root` at any depth, without descending into ignored directories or
// through symbolic links. Subdirectories that cannot be opened are left out; the listed
// directory itself must open.
void walk(const fs::path& root, std::vector<DirEntry>& out) {
  struct Pending {
    fs::path dir;
    std::vector<std::string> parts;
  };
  // An explicit stack takes the place of recursion, so deep trees do not use up the call stack.
  // The order of visits does not matter, since run sorts the result.
  std::vector<Pending> stack{{root, {}}};
  bool top = true;
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current.dir, ec);
    if (ec) {
      if (top) throw fs::filesystem_error("cannot open directory", current.dir, ec);
      continue;
    }
    top = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (is_ignored_name(name)) continue;
      DirEntry entry{current.parts, false};
      entry.parts.push_back(name);
      std::error_code type_ec;
      entry.is_dir = it->is_directory(type_ec);
      // is_directory follows links, so a link to a directory is listed as a directory, but it is
      // not entered. Entering it could loop forever or lead out of the listed tree.
      const bool real_dir = entry.is_dir && !it->is_symlink(type_ec);
      // Must come before the push to `out`, which moves entry.parts away.
      if (real_dir) stack.push_back({it->path(), entry.parts});
      out.push_back(std::move(entry));
    }
    // A failed increment ends the loop. For the listed directory that is an error; for one below
    // it, the entries read so far are kept.
    if (ec && current.parts.empty())
      throw fs::filesystem_error("cannot read directory", current.dir, ec);
  }
}

}  // namespace

std::string ListDirTool::run(const json::Object& params) const {
  const auto path = string_param(params, "path");
  if (!path) return missing_param("path");
  const bool recursive = bool_param(params, "recursive", false);
  const long long cap_arg = int_param(params, "max_entries").value_or(0);
  // A missing, zero or negative max_entries selects the default, so there is no value that means
  // unlimited.
  const size_t cap = cap_arg > 0 ? static_cast<size_t>(cap_arg) : kListDirDefaultMaxEntries;
  try {
    const fs::path dir = resolve(*path);
    const fs::file_status st = status_of(dir);
    if (!fs::exists(st)) return "Error: Directory not found: " + *path;
    if (!fs::is_directory(st)) return "Error: Not a directory: " + *path;

    std::vector<DirEntry> entries;
    if (recursive) {
      walk(dir, entries);
    } else {
      for (const auto& item : fs::directory_iterator(dir)) {
        std::string name = item.path().filename().string();
        if (is_ignored_name(name)) continue;
        std::error_code type_ec;
        entries.push_back({{std::move(name)}, item.is_directory(type_ec)});
      }
    }
    // Component-wise order: a directory comes right before its own entries.
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& x, const DirEntry& y) { return x.parts < y.parts; });

    // Also the answer when the directory holds nothing but ignored names.
    if (entries.empty()) return "Directory " + *path + " is empty";
    std::string out;
    // The cut comes after the sort, so a truncated listing shows the first entries in order and
    // not whichever the file system returned first.
    const size_t shown = std::min(cap, entries.size());
    for (size_t i = 0; i < shown; ++i) {
      const DirEntry& e = entries[i];
      if (i) out += '\n';
      if (recursive) {
        // File names on disk can be any bytes, while the tool's result is text, so names are
        // sanitised for display only.
        out += util::utf8_sanitize(util::join(e.parts, "/"));
        if (e.is_dir) out += '/';
      } else {
        out += e.is_dir ? "\U0001F4C1 " : "\U0001F4C4 ";
        out += util::utf8_sanitize(e.parts.front());
      }
    }
    if (entries.size() > cap)
      out += "\n\n(truncated, showing first " + std::to_string(cap) + " of " +
             std::to_string(entries.size()) + " entries)";
    return out;
  } catch (const PathOutsideError& e) {
    return std::string("Error: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("Error listing directory: ") + e.what();
  }
}

}  // namespace corvane::tools
