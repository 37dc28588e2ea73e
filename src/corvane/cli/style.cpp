/*
 * Builds ANSI sequences from a Style, and measures or strips text that may already contain them.
 * styled wraps text in the codes from sgr_params, while display_width and strip_ansi both rely on
 * escape_length, so they agree on where a sequence ends.
 */
#include "corvane/cli/style.hpp"

#include <utf8proc.h>

#include "corvane/util/strings.hpp"

namespace corvane::cli {

std::string sgr_params(Style s) {
  std::string out;
  auto add = [&out](int code) {
    if (!out.empty()) out += ';';
    out += std::to_string(code);
  };
  if (s.has(Style::kBold)) add(1);
  if (s.has(Style::kDim)) add(2);
  if (s.has(Style::kItalic)) add(3);
  if (s.has(Style::kUnderline)) add(4);
  if (s.has(Style::kReverse)) add(7);
  if (s.has(Style::kStrike)) add(9);
  int c = static_cast<int>(s.color);
  // Relies on the order of Color: kBlue is 5, giving 30 + 5 - 1 = 34, and kBrightRed is 10, giving
  // 90 + 10 - 9 = 91. kDefault is 0 and adds no code.
  if (c >= static_cast<int>(Color::kBlack) && c <= static_cast<int>(Color::kWhite)) {
    add(30 + c - static_cast<int>(Color::kBlack));
  } else if (c >= static_cast<int>(Color::kGray)) {
    add(90 + c - static_cast<int>(Color::kGray));
  }
  return out;
}

std::string styled(std::string_view text, Style s, bool ansi) {
  if (!ansi || s.empty() || text.empty()) return std::string(text);
  std::string out = "\033[";
  out += sgr_params(s);
  out += 'm';
  out.append(text);
  // The reset clears all attributes, so styled text nested inside other styled text ends the outer
  // style too.
  out += "\033[0m";
  return out;
}

int char_width(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 0;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 0 : w;
}

namespace {

// Length of the escape sequence starting at s[i] (s[i] == ESC).
size_t escape_length(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j >= s.size()) return 1;
  if (s[j] == '[') {  // CSI: parameters and intermediates up to a final byte 0x40-0x7e
    ++j;
    while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
    // For ESC[1;34m the final byte m is at offset 6, so the length is 7. An unterminated sequence
    // takes the rest of the text, never more.
    return (j < s.size() ? j + 1 : j) - i;
  }
  if (s[j] == ']') {  // OSC: up to BEL or ESC backslash
    ++j;
    while (j < s.size()) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\033' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
      ++j;
    }
    return j - i;
  }
  return 2;
}

}  // namespace

int display_width(std::string_view text) {
  int width = 0;
  size_t i = 0;
  while (i < text.size()) {
    // Unsigned, so bytes from 0x80 up do not turn negative and pass as ASCII below.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b) {
      i += escape_length(text, i);
      continue;
    }
    if (c < 0x80) {
      width += char_width(c);
      ++i;
      continue;
    }
    // utf8_next moves i past the whole character.
    char32_t cp = util::utf8_next(text, i);
    width += char_width(cp);
  }
  return width;
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\033') {
      i += escape_length(text, i);
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace corvane::cli
