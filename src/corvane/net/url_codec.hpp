// Percent-encoding helpers for request targets: path segments and query strings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::net {

using QueryItems = std::vector<std::pair<std::string, std::string>>;

// Decodes "%XX" escapes. A '%' not followed by two hex digits is kept as it is. With
// `plus_as_space` (query strings and form bodies) '+' becomes a space. The result is bytes:
// escapes that spell invalid UTF-8 are not repaired here.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Escapes every byte except the unreserved characters (A-Z a-z 0-9 - . _ ~) and those listed
// in `keep` (for instance "/" to encode a whole path).
std::string percent_encode(std::string_view text, std::string_view keep = "");

// Splits "a=1&b=x+y&flag" into decoded pairs in order; a name without '=' has the value "".
// Empty pieces ("a=1&&b=2") are skipped.
QueryItems parse_query(std::string_view query);

// The inverse: "a=1&b=x%20y" (spaces as %20, so the text is also safe in a path).
std::string encode_query(const QueryItems& items);

// Splits an absolute path into its raw (still encoded) segments: "/a/b%2Fc" -> {"a", "b%2Fc"},
// "/" -> {""}, "/a/" -> {"a", ""}. A path without the leading '/' is split the same way.
std::vector<std::string> split_path(std::string_view path);

}  // namespace corvane::net
