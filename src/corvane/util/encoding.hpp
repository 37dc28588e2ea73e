// Byte encodings that travel in JSON: Base64 (RFC 4648, standard alphabet) and hexadecimal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::util {

std::string base64_encode(std::string_view bytes);

// Strict Base64: only the standard alphabet, length a multiple of four, "=" padding only at the
// end. ASCII white space (line breaks of wrapped text) is skipped. nullopt when malformed.
std::optional<std::string> base64_decode(std::string_view text);

std::string hex_encode(std::string_view bytes);

// Hexadecimal digits of either case, an even number of them. nullopt when malformed.
std::optional<std::string> hex_decode(std::string_view text);

// Decodes hexadecimal text that arrives in pieces, appending bytes to a sink as they complete.
// A digit left over at the end of one piece is carried into the next.
class HexStreamDecoder {
 public:
  // Appends the decoded bytes of `piece` to `out`; false on a character that is not a digit.
  bool feed(std::string_view piece, std::string& out);
  // True when no half byte is pending.
  bool complete() const { return pending_ < 0; }

 private:
  int pending_ = -1;
};

}  // namespace corvane::util
