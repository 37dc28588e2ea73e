/*
 * Turns bytes into Base64 or hexadecimal text and back, reporting malformed text as nullopt or
 * false instead of throwing. Both Base64 directions rest on kAlphabet, from which the decoding
 * table is derived at compile time. hex_decode is one feed of a HexStreamDecoder followed by
 * complete(); callers with text in pieces feed each piece and ask complete() after the last.
 */
#include "corvane/util/encoding.hpp"

#include <array>

namespace corvane::util {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet: a byte maps to its 6-bit value, or to -1 outside the alphabet. The index goes
// through unsigned char because a negative char would fall outside the 256 entries.
constexpr std::array<signed char, 256> make_table() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kTable = make_table();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  // One or two bytes left over are filled up with zero bits. "Ma" gives 0x4D6100, so indexes 19,
  // 22 and 4, then one "=": "TWE=".
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned quad[4];
  int n = 0;
  int padding = 0;
  for (char c : text) {
    if (is_space(c)) continue;
    if (c == '=') {
      // One byte needs two data digits, so "=" cannot take the first two places of a quad.
      if (n < 2) return std::nullopt;
      ++padding;
      quad[n++] = 0;
    } else {
      if (padding > 0) return std::nullopt;  // data after padding
      int v = kTable[static_cast<unsigned char>(c)];
      if (v < 0) return std::nullopt;
      quad[n++] = static_cast<unsigned>(v);
    }
    if (n == 4) {
      unsigned v = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out.push_back(static_cast<char>((v >> 16) & 0xFF));
      if (padding < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
      if (padding < 1) out.push_back(static_cast<char>(v & 0xFF));
      n = 0;
      // The value 3 outlasts this quad: a later digit fails on padding > 0, a later "=" on n < 2.
      if (padding > 0) padding = 3;  // nothing may follow a padded quad
    }
  }
  if (n != 0) return std::nullopt;
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  HexStreamDecoder decoder;
  if (!decoder.feed(text, out) || !decoder.complete()) return std::nullopt;
  return out;
}

// pending_ keeps the high half of a byte between calls, or -1. Feeding "4" and then "d6" appends
// 0x4D and leaves 6 pending. After a bad character, bytes already completed stay in `out`.
bool HexStreamDecoder::feed(std::string_view piece, std::string& out) {
  for (char c : piece) {
    int v = hex_value(c);
    if (v < 0) return false;
    if (pending_ < 0) {
      pending_ = v;
    } else {
      out.push_back(static_cast<char>((pending_ << 4) | v));
      pending_ = -1;
    }
  }
  return true;
}

}  // namespace corvane::util
