/*
 * Wraps PCRE2 for matching over strings. The constructor compiles a pattern and keeps the code
 * until destruction; match and search both go through run(), which copies the offsets into the
 * caller's RegexMatch. That object also keeps PCRE2's match buffer, so reusing it over several
 * calls saves allocations. find_all builds on search and returns matches without the buffer.
 */
#include "corvane/util/regex.hpp"

// Must be defined before pcre2.h is included, which uses it to map the generic names to the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <new>

#include "corvane/util/strings.hpp"

namespace corvane::util {

namespace {

pcre2_code* as_code(void* code) { return static_cast<pcre2_code*>(code); }

}  // namespace

struct RegexMatch::Scratch {
  pcre2_match_data* data = nullptr;
  uint32_t pairs = 0;
  ~Scratch() { pcre2_match_data_free(data); }

  // Reallocates only when more pairs are needed, so one RegexMatch can serve patterns with
  // different group counts.
  pcre2_match_data* get(uint32_t needed) {
    if (!data || pairs < needed) {
      pcre2_match_data_free(data);
      data = pcre2_match_data_create(needed, nullptr);
      if (!data) throw std::bad_alloc();
      pairs = needed;
    }
    return data;
  }
};

// These members are defaulted here because destroying scratch_ needs the full definition of
// Scratch.
RegexMatch::RegexMatch() = default;
RegexMatch::~RegexMatch() = default;
RegexMatch::RegexMatch(RegexMatch&&) noexcept = default;
RegexMatch& RegexMatch::operator=(RegexMatch&&) noexcept = default;

std::string_view RegexMatch::group(size_t group) const {
  const RegexSpan s = span(group);
  if (!s.matched()) return {};
  return subject_.substr(s.begin, s.end - s.begin);
}

Regex::Regex(std::string_view pattern, RegexOptions options)
    : pattern_(pattern), options_(options) {
  uint32_t flags = 0;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.utf) {
    flags |= PCRE2_UTF | PCRE2_UCP;
    if (options.invalid_utf) flags |= PCRE2_MATCH_INVALID_UTF;
  }
  pcre2_compile_context* context = nullptr;
  if (options.newline_lf) {
    context = pcre2_compile_context_create(nullptr);
    if (!context) throw std::bad_alloc();
    pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  }
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   flags, &error, &offset, context);
  pcre2_compile_context_free(context);
  // The context is already freed at this point. That matters because ~Regex does not run when the
  // constructor throws.
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw RegexError("bad pattern " + pattern_ + " at offset " + std::to_string(offset) + ": " +
                     reinterpret_cast<const char*>(message));
  }
  // Without JIT (not built for this CPU) matching still works, only slower.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
  uint32_t count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
  groups_ = count;
}

Regex::~Regex() { pcre2_code_free(as_code(code_)); }

bool Regex::run(std::string_view subject, size_t start, RegexMatch& out, uint32_t flags) const {
  // Cleared first, so a failed run leaves no spans from an earlier match.
  out.spans_.clear();
  out.subject_ = subject;
  if (start > subject.size()) return false;
  if (!out.scratch_) out.scratch_ = std::make_unique<RegexMatch::Scratch>();
  pcre2_match_data* data = out.scratch_->get(static_cast<uint32_t>(groups_ + 1));
  const int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), start, flags, data, nullptr);
  // No match, or an error such as a resource limit: either way nothing matched.
  if (rc < 0) return false;
  // rc is one more than the highest group that matched, so trailing unmatched groups get no entry.
  // For (a)|(b), "a" gives 2, while "b" gives 3 with group 1 unset.
  const uint32_t count = rc == 0 ? pcre2_get_ovector_count(data) : static_cast<uint32_t>(rc);
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  out.spans_.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    out.spans_[i] = RegexSpan{ov[2 * i], ov[2 * i + 1]};
  }
  return true;
}

// Succeeds only when a match begins exactly at `start`. With valid_utf the caller vouches for the
// subject: PCRE2 skips its UTF-8 check, and invalid bytes would then be undefined behaviour.
bool Regex::match(std::string_view subject, size_t start, RegexMatch& out, RegexSubject how) const {
  return run(subject, start, out,
             PCRE2_ANCHORED | (how.valid_utf && options_.utf ? PCRE2_NO_UTF_CHECK : 0));
}

bool Regex::search(std::string_view subject, size_t start, RegexMatch& out,
                   RegexSubject how) const {
  return run(subject, start, out, how.valid_utf && options_.utf ? PCRE2_NO_UTF_CHECK : 0);
}

bool Regex::search(std::string_view subject) const {
  RegexMatch m;
  return search(subject, 0, m);
}

// Steps over a whole character in UTF mode, since a search must not start in the middle of one.
size_t Regex::step_after_empty(std::string_view subject, size_t end) const {
  if (!options_.utf) return end + 1;
  size_t next = end;
  utf8_next(subject, next);
  return next;
}

// Collects matches from left to right without overlap. An empty match must move the start on, or
// the same one would be found forever. For a* on "baa" the spans are 0-0, 1-3 and 3-3, the last
// one ending the loop.
std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> found;
  RegexMatch m;
  size_t start = 0;
  while (start <= subject.size() && search(subject, start, m)) {
    const size_t begin = m.begin(), end = m.end();
    RegexMatch copy;
    copy.subject_ = subject;
    copy.spans_ = m.spans_;
    found.push_back(std::move(copy));
    if (end > begin) {
      start = end;
    } else {
      if (end >= subject.size()) break;
      start = step_after_empty(subject, end);
    }
  }
  return found;
}

std::vector<std::string> Regex::find_all(std::string_view subject, size_t group) const {
  std::vector<std::string> found;
  for (const RegexMatch& m : find_all(subject)) {
    // Matches in which the group took no part are skipped, so the result can be shorter than the
    // list of matches; a group that matched empty text still adds an empty string.
    if (m.span(group).matched()) found.emplace_back(m.group(group));
  }
  return found;
}

}  // namespace corvane::util
