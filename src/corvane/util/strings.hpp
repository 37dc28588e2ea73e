// String helpers. A "character" is a Unicode code point, never a byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::util {

std::string_view trim_view(std::string_view s);  // ASCII/Unicode-space-insensitive for ASCII ws
std::string trim(std::string_view s);
std::string to_lower(std::string_view s);              // ASCII letters only
std::string to_upper(std::string_view s);              // ASCII letters only
bool iequals(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string s, std::string_view from, std::string_view to);

// Decodes one UTF-8 sequence at `pos`. Returns the code point and advances `pos`; an invalid
// or truncated sequence yields U+FFFD and advances by one byte (maximal subpart not needed).
char32_t utf8_next(std::string_view s, size_t& pos, bool* valid = nullptr);
void utf8_append(std::string& out, char32_t cp);
bool utf8_valid(std::string_view s);
// Replaces every invalid sequence by U+FFFD.
std::string utf8_sanitize(std::string_view s);
// Number of code points.
size_t utf8_length(std::string_view s);
// The first `n` code points (byte-safe prefix).
std::string_view utf8_prefix(std::string_view s, size_t n);
std::u32string utf8_decode(std::string_view s);
std::string utf8_encode(std::u32string_view s);

// Python's repr() of a str: single quotes unless the text holds ' and no ", backslash escapes
// for the quote, \\, \n, \r, \t and other control bytes (\xNN); other bytes unchanged.
std::string python_string_repr(std::string_view s);

// White space as Python's str.isspace() sees it: \t \n \v \f \r, U+001C..U+001F, space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_unicode_space(char32_t c);
// `text` without the is_unicode_space code points at both ends. An invalid UTF-8 sequence is
// not white space.
std::string_view trim_unicode_view(std::string_view text);
std::string trim_unicode(std::string_view text);
// Every run of is_unicode_space code points becomes one blank; none is left at either end.
// Other bytes (invalid UTF-8 included) are kept as they are.
std::string collapse_unicode_space(std::string_view text);

// HTML escaping: & < > always; the quotes as `quotes` says.
enum class HtmlQuotes {
  none,       // quotes unchanged (element text)
  attribute,  // " as &quot; (double-quoted attribute values)
  both,       // " as &#34; and ' as &#39; (safe in either kind of attribute)
};
std::string html_escape(std::string_view text, HtmlQuotes quotes = HtmlQuotes::none);
void html_escape_into(std::string& out, std::string_view text,
                      HtmlQuotes quotes = HtmlQuotes::none);

// Thousands-separated decimal ("12,345").
std::string with_thousands(long long value);

}  // namespace corvane::util
