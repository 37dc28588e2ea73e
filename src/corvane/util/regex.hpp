// Regular expressions (PCRE2). A pattern is compiled once, in UTF-8 mode with Unicode
// properties (\w, \d, \s and case folding know non-ASCII characters) and JIT-compiled when the
// library can; every position handed in or out is a byte offset into the subject.
//
// A compiled Regex is immutable and may be used from several threads at once. Matching keeps its
// scratch space in a Match (reusable) or per thread, so a hot loop allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::util {

// A pattern that does not compile; what() names the pattern, the offset and PCRE2's message.
class RegexError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct RegexOptions {
  bool caseless = false;
  // false: the pattern and subjects are bytes, and the classes know ASCII only.
  bool utf = true;
  // With utf: subjects may hold invalid UTF-8, which never matches (otherwise such a subject
  // matches nothing at all).
  bool invalid_utf = false;
  // Only "\n" ends a line for ^, $ and "."; otherwise the library's default.
  bool newline_lf = false;
};

// Byte range of a match or of a capture group; begin == npos when the group took no part.
struct RegexSpan {
  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t begin = npos;
  size_t end = npos;
  bool matched() const { return begin != npos; }
  size_t size() const { return matched() ? end - begin : 0; }
};

// How a subject is handed to the engine.
struct RegexSubject {
  // The caller guarantees valid UTF-8 (UTF mode): skips the engine's check of the subject,
  // which costs a pass over its bytes on every call.
  bool valid_utf = false;
};

class Regex;

// The result of one match: group 0 is the whole match, then each capture group.
class RegexMatch {
 public:
  RegexMatch();
  ~RegexMatch();
  RegexMatch(RegexMatch&&) noexcept;
  RegexMatch& operator=(RegexMatch&&) noexcept;

  // Number of groups reported (0 before a successful match).
  size_t size() const { return spans_.size(); }
  RegexSpan span(size_t group = 0) const {
    return group < spans_.size() ? spans_[group] : RegexSpan{};
  }
  size_t begin() const { return span(0).begin; }
  size_t end() const { return span(0).end; }
  // Text of a group in the subject matched last; "" when absent or unset.
  std::string_view group(size_t group = 0) const;

 private:
  friend class Regex;
  struct Scratch;
  std::string_view subject_;
  std::vector<RegexSpan> spans_;
  std::unique_ptr<Scratch> scratch_;
};

class Regex {
 public:
  // Throws RegexError when the pattern does not compile.
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const { return pattern_; }
  const RegexOptions& options() const { return options_; }
  // Number of capture groups in the pattern.
  size_t groups() const { return groups_; }

  // A match that starts exactly at `start`.
  bool match(std::string_view subject, size_t start, RegexMatch& out, RegexSubject how = {}) const;
  // The leftmost match at or after `start`.
  bool search(std::string_view subject, size_t start, RegexMatch& out, RegexSubject how = {}) const;
  // Whether the pattern matches anywhere in `subject`.
  bool search(std::string_view subject) const;

  // Every non-overlapping match, left to right. After an empty match the search resumes one
  // character (UTF mode) or one byte further on.
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // The text of group `group` of every match in which that group took part.
  std::vector<std::string> find_all(std::string_view subject, size_t group) const;

 private:
  bool run(std::string_view subject, size_t start, RegexMatch& out, uint32_t flags) const;
  size_t step_after_empty(std::string_view subject, size_t end) const;

  std::string pattern_;
  RegexOptions options_;
  void* code_ = nullptr;  // pcre2_code_8
  size_t groups_ = 0;
};

}  // namespace corvane::util
