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

// Thousands-separated decimal ("12,345").
std::string with_thousands(long long value);

}  // namespace corvane::util
