// File tools for the model: read_file, write_file, edit_file and list_dir.
//
// All four share one path rule (FilesystemTool::resolve): "~" expands to the home directory,
// relative paths are taken from the workspace, and the result is made absolute and canonical
// (security::canonical_path). When an allowed directory is set, the canonical path must lie
// under it or under one of the extra allowed directories (security::path_is_within on canonical
// paths). Every outcome is returned as text; texts that begin with "Error" are failures. Nothing
// is thrown except cancellation.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/tools/base.hpp"

namespace corvane::tools {

namespace fs = std::filesystem;

inline constexpr size_t kReadFileDefaultLimit = 2000;  // lines per read_file page
inline constexpr size_t kReadFileMaxChars = 128000;    // characters of numbered output per page
inline constexpr size_t kListDirDefaultMaxEntries = 200;

// The path lies outside every allowed root. what() is the bare message; tools prefix "Error: ".
class PathOutsideError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Common base of the four tools: the workspace, the allowed directory (null means no
// restriction) and the extra roots accepted besides it.
class FilesystemTool : public Tool {
 public:
  FilesystemTool(std::optional<fs::path> workspace, std::optional<fs::path> allowed_dir,
                 std::vector<fs::path> extra_allowed_dirs = {});

  // The canonical path the tool works on. Throws PathOutsideError when the restriction refuses
  // it and std::system_error on a symbolic-link loop.
  fs::path resolve(std::string_view path) const;

  const std::optional<fs::path>& workspace() const { return workspace_; }
  const std::optional<fs::path>& allowed_dir() const { return allowed_dir_; }
  const std::vector<fs::path>& extra_allowed_dirs() const { return extra_allowed_dirs_; }

 private:
  std::optional<fs::path> workspace_;
  std::optional<fs::path> allowed_dir_;
  std::vector<fs::path> extra_allowed_dirs_;
};

class ReadFileTool final : public FilesystemTool {
 public:
  using FilesystemTool::FilesystemTool;
  std::string name() const override { return "read_file"; }
  std::string description() const override;
  const json::Object& parameters() const override;
  async::Awaitable<std::string> execute(json::Object params, ToolContext ctx) override;
  // The synchronous body of execute.
  std::string run(const json::Object& params) const;
};

class WriteFileTool final : public FilesystemTool {
 public:
  using FilesystemTool::FilesystemTool;
  std::string name() const override { return "write_file"; }
  std::string description() const override;
  const json::Object& parameters() const override;
  async::Awaitable<std::string> execute(json::Object params, ToolContext ctx) override;
  std::string run(const json::Object& params) const;
};

class EditFileTool final : public FilesystemTool {
 public:
  using FilesystemTool::FilesystemTool;
  std::string name() const override { return "edit_file"; }
  std::string description() const override;
  const json::Object& parameters() const override;
  async::Awaitable<std::string> execute(json::Object params, ToolContext ctx) override;
  std::string run(const json::Object& params) const;
};

class ListDirTool final : public FilesystemTool {
 public:
  using FilesystemTool::FilesystemTool;
  std::string name() const override { return "list_dir"; }
  std::string description() const override;
  const json::Object& parameters() const override;
  async::Awaitable<std::string> execute(json::Object params, ToolContext ctx) override;
  std::string run(const json::Object& params) const;
};

// ---------------------------------------------------------------------------------------------
// Text helpers behind the tools, exposed for tests.

// Splits at LF, CRLF and CR. A final line break does not start another line, so "" has no
// lines and "a\n" has one. With `keep_ends` every line keeps its own line break.
std::vector<std::string> split_text_lines(std::string_view text, bool keep_ends = false);

// The match edit_file replaces: the exact old text, or the first window of content lines equal
// to the old lines once each line is stripped. `pos` is the byte offset of the first match (for
// a window, where the window starts, even if the same text also occurs earlier inside a longer
// line). `count` is the number of occurrences (exact: non-overlapping; line-trimmed: candidate
// windows, overlapping ones included).
struct EditMatch {
  std::string text;
  size_t pos = 0;
  size_t count = 0;
};
// Both texts use LF line breaks. `old_text` must not be empty.
std::optional<EditMatch> find_edit_match(std::string_view content, std::string_view old_text);

// The text edit_file returns when `old_text` is not found: the most similar window of the
// content with a unified diff against it, or a plain "not found" when nothing is similar.
std::string edit_not_found_message(std::string_view content, std::string_view old_text,
                                   std::string_view path);

// Ratcliff/Obershelp sequence matching over lists of lines (each line one element), with the
// usual refinements: the longest matching block is found first (earliest in the first list,
// then in the second, on ties) and the parts before and after it are matched recursively;
// when the second list has 200 or more elements, elements occurring in more than 1% of it
// (plus one) do not start a match.
struct MatchingBlock {
  size_t a = 0;
  size_t b = 0;
  size_t size = 0;
  bool operator==(const MatchingBlock&) const = default;
};
// Matching blocks in increasing order, adjacent ones merged, ending with {a.size(), b.size(), 0}.
std::vector<MatchingBlock> matching_blocks(const std::vector<std::string>& a,
                                           const std::vector<std::string>& b);
// 2·M / T: M elements in matching blocks, T elements in both lists; 1.0 when both are empty.
double similarity_ratio(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Unified diff lines from `a` to `b` with `context` lines of context: "--- from", "+++ to",
// "@@ -l,s +l,s @@" hunk headers, then " ", "-" or "+" followed by the element as given (a
// line that keeps its line break keeps it here too). Header lines carry no line break. No
// differences: no lines at all.
std::vector<std::string> unified_diff(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b, std::string_view from_name,
                                      std::string_view to_name, size_t context = 3);

}  // namespace corvane::tools
