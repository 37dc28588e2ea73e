/*
 * Text helpers that work in a single pass or a few simple ones and keep no shared state. The UTF-8
 * functions rest on utf8_next, which moves past at least one byte per call, so loops over damaged
 * input still end, and on utf8_append for the reverse direction. Trimming is done on views, which
 * point into the caller's buffer and must not outlive it; the string versions copy the result.
 * Case conversion and the plain trim look at ASCII only, so multi-byte characters pass through
 * untouched.
 */
#include "corvane/util/strings.hpp"

#include <algorithm>
#include <cstdio>

namespace corvane::util {
namespace {
bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

// The second loop stops at b, so text that is all white space gives an empty view.
std::string_view trim_view(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Folding ASCII case never changes the length, so differing sizes settle the answer at once.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at start every time and the loop would never advance, so the
  // text is returned whole.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest after the last separator is added even when empty: "a,,b" gives "a", "", "b", and
      // an empty text gives one empty part.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would not end.
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skips the inserted text so it is not searched again; replacing "a" by "aa" therefore
    // terminates.
    pos += to.size();
  }
  return s;
}

// The caller must ensure pos < s.size(), since the first byte is read unchecked.
char32_t utf8_next(std::string_view s, size_t& pos, bool* valid) {
  auto bad = [&]() -> char32_t {
    ++pos;
    if (valid) *valid = false;
    return 0xFFFD;
  };
  if (valid) *valid = true;
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  int len;
  char32_t cp;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2 and need no
  // range test later. Bytes 80 to BF cannot start a sequence, and F5 upwards would exceed
  // U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return bad();
  }
  if (pos + len > s.size()) return bad();
  for (int i = 1; i < len; ++i) {
    unsigned char cc = static_cast<unsigned char>(s[pos + i]);
    if ((cc & 0xC0) != 0x80) return bad();
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC. pos
    // has not moved yet, so bad() still skips just the lead byte.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects what the lead byte alone cannot: overlong forms such as E0 80 80, UTF-16 surrogates,
  // and values such as F4 90 80 80, which is 0x110000.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return bad();
  pos += len;
  return cp;
}

// The lead byte carries the top bits and the length, each later byte six more bits: 0x20AC becomes
// E2 82 AC. The value must already be a valid code point, as it is not checked here.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool utf8_valid(std::string_view s) {
  size_t pos = 0;
  bool ok = true;
  while (pos < s.size()) {
    utf8_next(s, pos, &ok);
    if (!ok) return false;
  }
  return true;
}

std::string utf8_sanitize(std::string_view s) {
  if (utf8_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  // Each rejected byte becomes its own three-byte U+FFFD, so a truncated E2 82 yields two of them
  // and the result can outgrow the reserve.
  size_t pos = 0;
  while (pos < s.size()) utf8_append(out, utf8_next(s, pos));
  return out;
}

size_t utf8_length(std::string_view s) {
  size_t n = 0, pos = 0;
  while (pos < s.size()) {
    utf8_next(s, pos);
    ++n;
  }
  return n;
}

std::string_view utf8_prefix(std::string_view s, size_t n) {
  size_t pos = 0;
  // An invalid byte counts as one character, as in utf8_length. If the text has fewer than n, all
  // of it is returned.
  for (size_t i = 0; i < n && pos < s.size(); ++i) utf8_next(s, pos);
  return s.substr(0, pos);
}

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) out.push_back(utf8_next(s, pos));
  return out;
}

std::string utf8_encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) utf8_append(out, cp);
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

std::string_view trim_unicode_view(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_unicode_space(utf8_next(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t next = start;
    const char32_t c = utf8_next(text, next);
    // If decoding from start does not land exactly on end, the tail holds stray continuation
    // bytes, as in "a" followed by 80. That is not white space, so trimming stops.
    if (next != end || !is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string trim_unicode(std::string_view text) { return std::string(trim_unicode_view(text)); }

std::string collapse_unicode_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t before = pos;
    if (is_unicode_space(utf8_next(text, pos))) {
      // The blank is only noted here and written before the next visible character. Leading runs
      // are dropped because out is still empty, and a trailing run is never written: "  a \t b "
      // becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    // Copies the source bytes rather than the decoded value, which would turn invalid bytes into
    // U+FFFD.
    out.append(text.substr(before, pos - before));
  }
  return out;
}

// Appends to out without clearing it. Each input character is looked at once, so the "&" of an
// inserted entity is not escaped again.
void html_escape_into(std::string& out, std::string_view text, HtmlQuotes quotes) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (quotes == HtmlQuotes::attribute)
          out += "&quot;";
        else if (quotes == HtmlQuotes::both)
          out += "&#34;";
        else
          out += c;
        break;
      case '\'':
        if (quotes == HtmlQuotes::both)
          out += "&#39;";
        else
          out += c;
        break;
      default:
        out += c;
    }
  }
}

std::string html_escape(std::string_view text, HtmlQuotes quotes) {
  std::string out;
  out.reserve(text.size());
  html_escape_into(out, text, quotes);
  return out;
}

std::string python_string_repr(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are chosen only when the text has none, so the escape below only ever applies to
  // a single quote: it's gives "it's" without a backslash.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c == quote) {
          out += '\\';
          out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += quote;
  return out;
}

// Builds the number from its last digit, with a comma before every fourth, seventh and so on, then
// reverses it: 12345 is collected as "543,21" and turned into "12,345". The sign goes last so that
// it ends up in front.
std::string with_thousands(long long value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (count && count % 3 == 0) out.push_back(',');
    out.push_back(*it);
    ++count;
  }
  if (value < 0) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace corvane::util
