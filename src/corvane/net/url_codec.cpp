/*
 * Converts between raw text and the escaped form used in URLs. parse_query and encode_query cut or
 * join the pairs and leave the escaping to percent_decode and percent_encode, while split_path
 * only cuts. The functions keep no state and do not reject malformed input: a bad escape passes
 * through as literal text.
 */
#include "corvane/net/url_codec.hpp"

namespace corvane::net {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: "%4" at the end is copied as it stands. For "%2F" the
    // values 2 and 15 give 2 * 16 + 15 = 47, which is '/'.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    if (c == '+' && plus_as_space) {
      out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, because a negative char shifted right would index outside kHex. The byte 0xC3
    // becomes "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

QueryItems parse_query(std::string_view query) {
  QueryItems items;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      // The split comes before decoding, so an escaped "%3D" or "%26" stays inside its name or
      // value. Only the first '=' counts: "a=b=c" gives "a" and "b=c".
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos)
        items.emplace_back(percent_decode(piece, true), std::string());
      else
        items.emplace_back(percent_decode(piece.substr(0, eq), true),
                           percent_decode(piece.substr(eq + 1), true));
    }
    start = end + 1;
  }
  return items;
}

std::string encode_query(const QueryItems& items) {
  std::string out;
  for (const auto& [name, value] : items) {
    // Even a pair of empty strings writes its '=', so out is empty only before the first pair.
    if (!out.empty()) out.push_back('&');
    out += percent_encode(name);
    out.push_back('=');
    out += percent_encode(value);
  }
  return out;
}

std::vector<std::string> split_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string> segments;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      // The rest after the last slash is added even when empty, so the result has at least one
      // segment.
      segments.emplace_back(path.substr(start));
      return segments;
    }
    segments.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace corvane::net
