// Text styles for terminal output, and the column width of UTF-8 text on a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::cli {

// The 16 standard terminal colours.
enum class Color : uint8_t {
  kDefault,
  kBlack,
  kRed,
  kGreen,
  kYellow,
  kBlue,
  kMagenta,
  kCyan,
  kWhite,
  kGray,  // bright black
  kBrightRed,
  kBrightGreen,
  kBrightYellow,
  kBrightBlue,
  kBrightMagenta,
  kBrightCyan,
  kBrightWhite,
};

struct Style {
  enum Attr : uint8_t {
    kBold = 1,
    kDim = 2,
    kItalic = 4,
    kUnderline = 8,
    kStrike = 16,
    kReverse = 32,
  };

  Color color = Color::kDefault;
  uint8_t attrs = 0;

  constexpr bool empty() const { return color == Color::kDefault && attrs == 0; }
  constexpr bool has(Attr a) const { return (attrs & a) != 0; }
  friend constexpr bool operator==(Style, Style) = default;
  // Attributes add up; the right-hand colour wins when it has one.
  friend constexpr Style operator|(Style a, Style b) {
    return Style{b.color != Color::kDefault ? b.color : a.color,
                 static_cast<uint8_t>(a.attrs | b.attrs)};
  }
};

// Named styles, combined with `|`: style::bold | style::blue.
namespace style {
inline constexpr Style plain{};
inline constexpr Style bold{Color::kDefault, Style::kBold};
inline constexpr Style dim{Color::kDefault, Style::kDim};
inline constexpr Style italic{Color::kDefault, Style::kItalic};
inline constexpr Style underline{Color::kDefault, Style::kUnderline};
inline constexpr Style strike{Color::kDefault, Style::kStrike};
inline constexpr Style reverse{Color::kDefault, Style::kReverse};
inline constexpr Style black{Color::kBlack};
inline constexpr Style red{Color::kRed};
inline constexpr Style green{Color::kGreen};
inline constexpr Style yellow{Color::kYellow};
inline constexpr Style blue{Color::kBlue};
inline constexpr Style magenta{Color::kMagenta};
inline constexpr Style cyan{Color::kCyan};
inline constexpr Style white{Color::kWhite};
inline constexpr Style gray{Color::kGray};
}  // namespace style

// The style without its colour (attributes kept).
constexpr Style without_color(Style s) { return Style{Color::kDefault, s.attrs}; }

// SGR parameters of the style ("1;34"); empty for the plain style.
std::string sgr_params(Style s);

// `text` between the style's escape sequence and a reset; `text` unchanged when `ansi` is
// false, the style is plain or the text is empty.
std::string styled(std::string_view text, Style s, bool ansi);

// Terminal columns of one code point: 2 for wide characters (CJK, most emoji), 0 for combining
// marks, zero-width and control characters, 1 otherwise.
int char_width(char32_t cp);

// Terminal columns of UTF-8 text. ANSI escape sequences and the \001/\002 markers that
// delimit invisible prompt parts take no room.
int display_width(std::string_view text);

// The text without ANSI escape sequences.
std::string strip_ansi(std::string_view text);

}  // namespace corvane::cli
