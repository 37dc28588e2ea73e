#include "corvane/cli/markdown_render.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "corvane/cli/style.hpp"
#include "corvane/text/markdown.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::cli {
namespace {

// ------------------------------------------------------------------------------------------
// Styled lines: what every block renders into before the final escape sequences are added.

struct Run {
  std::string text;
  Style style;
};
using Line = std::vector<Run>;

// Adjacent text of equal style is merged into one run, and empty text adds no run. A line without
// text therefore stays empty(), which the quote and list code relies on to recognise blank lines.
void append(Line& line, std::string_view text, Style s) {
  if (text.empty()) return;
  if (!line.empty() && line.back().style == s) {
    line.back().text.append(text);
  } else {
    line.push_back({std::string(text), s});
  }
}

void append(Line& line, const Line& more) {
  for (const auto& r : more) append(line, r.text, r.style);
}

// Width is counted in terminal columns, not bytes, so that padding lines up for multi-byte and
// wide characters.
int line_width(const Line& line) {
  int w = 0;
  for (const auto& r : line) w += display_width(r.text);
  return w;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// ------------------------------------------------------------------------------------------
// Rendering.

using text::MarkdownBlock;
using text::MarkdownInline;
using text::MarkdownInlines;
using text::TableAlign;

// Inline styles gathered on the way down the tree.
enum InlineFlag : uint16_t {
  // Each flag is its own bit, so nested markup combines: strong inside emphasis arrives at the
  // text as 1 | 2 = 3.
  kStrong = 1,
  kEmph = 2,
  kStrike = 4,
  kLink = 8,
};

// Walks the block tree and appends finished lines to the caller's list. It keeps a reference to
// the options, which must outlive it.
class Renderer {
 public:
  explicit Renderer(const MarkdownOptions& o) : o_(o) {}

  void blocks(const std::vector<MarkdownBlock>& bs, int width, std::vector<Line>& out, bool tight) {
    for (size_t k = 0; k < bs.size(); ++k) {
      // The separator goes between siblings only, so a block list never starts or ends with a
      // blank line of its own. Tight lists suppress it.
      if (k > 0 && !tight) out.emplace_back();
      block(bs[k], width, out);
    }
  }

 private:
  // Lower limit for the width of nested content. Deep nesting can thus exceed the requested width:
  // a quote at width 9 renders its content at 8, and with the two-column bar reaches 10.
  static constexpr int kMinWidth = 8;

  Style code_span_style() const { return style::bold | style::cyan; }

  // Inlines to lines split at hard breaks. Links and images show their destination after the
  // text, "text (url)", unless the text already is the destination.
  std::vector<Line> inline_lines(const MarkdownInlines& inlines, Style base) const {
    // Starts with one empty line because emit() always writes to out.back(); empty content still
    // yields one line.
    std::vector<Line> out(1);
    emit(inlines, 0, base, out);
    return out;
  }

  // Flags are passed by value down the recursion, so a style ends by itself when its node's
  // children are done. `out` must hold at least one line.
  void emit(const MarkdownInlines& nodes, uint16_t flags, Style base,
            std::vector<Line>& out) const {
    for (const auto& n : nodes) {
      switch (n.kind) {
        case MarkdownInline::Kind::line_break:
          out.emplace_back();
          break;
        case MarkdownInline::Kind::text:
          append(out.back(), n.text, style_of(flags, base));
          break;
        case MarkdownInline::Kind::code: {
          // Without escape sequences the style would be invisible, so backticks mark the span
          // instead.
          Style s = style_of(flags, base) | code_span_style();
          if (!o_.ansi)
            append(out.back(), "`" + n.text + "`", s);
          else
            append(out.back(), n.text, s);
          break;
        }
        case MarkdownInline::Kind::emphasis:
          emit(n.children, flags | kEmph, base, out);
          break;
        case MarkdownInline::Kind::strong:
          emit(n.children, flags | kStrong, base, out);
          break;
        case MarkdownInline::Kind::strikethrough:
          emit(n.children, flags | kStrike, base, out);
          break;
        case MarkdownInline::Kind::link:
        case MarkdownInline::Kind::image:
          emit(n.children, flags | kLink, base, out);
          // The destination follows the children on whatever line they ended on, and uses the base
          // style plus dim rather than the link's blue underline.
          if (shows_url(n)) append(out.back(), " (" + n.url + ")", base | style::dim);
          break;
      }
    }
  }

  static Style style_of(uint16_t flags, Style base) {
    Style s = base;
    if (flags & kStrong) s = s | style::bold;
    if (flags & kEmph) s = s | style::italic;
    if (flags & kStrike) s = s | style::strike;
    if (flags & kLink) s = s | style::blue | style::underline;
    return s;
  }

  // The destination is left out when it is what the text already shows.
  static bool shows_url(const MarkdownInline& link) {
    const std::string& url = link.url;
    // Compares against the text the children produce, including destinations of nested images. The
    // mutual recursion with shown_text() ends because each round goes one level down the tree.
    std::string shown;
    shown_text(link.children, shown);
    return !(url.empty() || url == shown ||
             (url.rfind("mailto:", 0) == 0 && url.substr(7) == shown));
  }

  // The text of inlines as emit() writes it, without styles or code-span backticks.
  static void shown_text(const MarkdownInlines& nodes, std::string& out) {
    for (const auto& n : nodes) {
      if (n.kind == MarkdownInline::Kind::text || n.kind == MarkdownInline::Kind::code)
        out += n.text;
      shown_text(n.children, out);
      if ((n.kind == MarkdownInline::Kind::link || n.kind == MarkdownInline::Kind::image) &&
          shows_url(n))
        out += " (" + n.url + ")";
    }
  }

  // Greedy word wrap by display width; words longer than the width are split.
  std::vector<Line> wrap(const Line& line, int width) const {
    // Works in two passes: the line is cut into units, a word with the spaces before it, and then
    // the units are placed on lines. Runs are cut per character, so a word may span several
    // styles. With wrapping off the line is returned unchanged.
    if (!o_.wrap || width <= 0) return {line};
    struct Unit {
      Line gap, word;
      int gap_w = 0, word_w = 0;
    };
    std::vector<Unit> units;
    Unit cur;
    for (const auto& r : line) {
      size_t i = 0;
      while (i < r.text.size()) {
        size_t start = i;
        char32_t cp = util::utf8_next(r.text, i);
        std::string_view ch(r.text.data() + start, i - start);
        int w = char_width(cp);
        if (cp == ' ') {
          // A space closes the word in progress and opens the gap of the next unit. The reset is
          // needed because moving a unit leaves its width counters as they were.
          if (!cur.word.empty()) {
            units.push_back(std::move(cur));
            cur = {};
          }
          append(cur.gap, ch, r.style);
          cur.gap_w += 1;
        } else if (w == 2) {
          // Wide characters (CJK) can be broken before and after.
          if (!cur.word.empty()) {
            units.push_back(std::move(cur));
            cur = {};
          }
          // The wide character becomes a unit of its own, keeping any gap collected before it, so
          // a line break can fall on either side.
          append(cur.word, ch, r.style);
          cur.word_w += w;
          units.push_back(std::move(cur));
          cur = {};
        } else {
          append(cur.word, ch, r.style);
          cur.word_w += w;
        }
      }
    }
    // Spaces after the last word have no word to belong to and are dropped here.
    if (!cur.word.empty()) units.push_back(std::move(cur));

    std::vector<Line> out;
    Line cl;
    int cw = 0;
    auto new_line = [&] {
      out.push_back(std::move(cl));
      cl = {};
      cw = 0;
    };
    for (const auto& u : units) {
      // The gap counts only when something is already on the line. At width 10, "hello world foo"
      // gives 5 + 6 = 11 for "world", which moves to a new line without its space; "foo" then fits
      // with 5 + 4 = 9.
      int need = (cw == 0 ? 0 : u.gap_w) + u.word_w;
      if (cw + need <= width) {
        if (cw > 0) append(cl, u.gap);
        append(cl, u.word);
        cw += need;
        continue;
      }
      if (cw > 0) new_line();
      if (u.word_w <= width) {
        append(cl, u.word);
        cw = u.word_w;
        continue;
      }
      // The word is wider than a whole line and is cut character by character: at width 4, ten
      // narrow letters become 4, 4 and 2. The last piece stays open so that following words can
      // continue on it.
      for (const auto& r : u.word) {
        size_t i = 0;
        while (i < r.text.size()) {
          size_t start = i;
          char32_t cp = util::utf8_next(r.text, i);
          int w = char_width(cp);
          // The cw > 0 test puts a character on an empty line even when it is too wide, such as a
          // two-column character at width 1; otherwise an empty line would be emitted before it.
          if (cw > 0 && cw + w > width) new_line();
          append(cl, std::string_view(r.text.data() + start, i - start), r.style);
          cw += w;
        }
      }
    }
    // Blank input still returns one empty line, so callers always get a line to print.
    if (!cl.empty() || out.empty()) out.push_back(std::move(cl));
    return out;
  }

  void paragraph(const MarkdownInlines& inlines, Style base, int width,
                 std::vector<Line>& out) const {
    for (const auto& seg : inline_lines(inlines, base))
      for (auto& l : wrap(seg, width)) out.push_back(std::move(l));
  }

  void block(const MarkdownBlock& b, int width, std::vector<Line>& out) {
    switch (b.kind) {
      case MarkdownBlock::Kind::paragraph:
        paragraph(b.inlines, style::plain, width, out);
        break;
      case MarkdownBlock::Kind::heading:
        heading(b, width, out);
        break;
      case MarkdownBlock::Kind::code_block:
        // Code lines are not wrapped, since a break would change the code; long ones run past the
        // width.
        for (const auto& l : b.lines) {
          Line line;
          append(line, "    ", style::plain);
          append(line, l, style::cyan);
          out.push_back(std::move(line));
        }
        break;
      case MarkdownBlock::Kind::thematic_break: {
        Line line;
        append(line, repeat("\u2500", std::max(width, 3)), style::dim);
        out.push_back(std::move(line));
        break;
      }
      case MarkdownBlock::Kind::block_quote: {
        std::vector<Line> inner;
        // Two columns are reserved for the bar and the space after it.
        blocks(b.children, std::max(width - 2, kMinWidth), inner, false);
        for (auto& l : inner) {
          Line line;
          append(line, l.empty() ? "\u2502" : "\u2502 ", style::dim);
          append(line, l);
          out.push_back(std::move(line));
        }
        break;
      }
      case MarkdownBlock::Kind::list:
        list(b, width, out);
        break;
      case MarkdownBlock::Kind::table:
        table(b, width, out);
        break;
    }
  }

  void heading(const MarkdownBlock& b, int width, std::vector<Line>& out) const {
    Style base = b.level <= 2 ? style::bold | style::underline : style::bold;
    // `out` already holds earlier blocks, so the heading's own lines are counted from here.
    size_t first = out.size();
    paragraph(b.inlines, base, width, out);
    // Plain output cannot show bold or underline, so levels 1 and 2 get a row of "=" or "-" as
    // wide as the widest wrapped heading line.
    if (o_.ansi || b.level > 2) return;
    int w = 0;
    for (size_t k = first; k < out.size(); ++k) w = std::max(w, line_width(out[k]));
    Line under;
    append(under, repeat(b.level == 1 ? "=" : "-", std::max(w, 1)), style::plain);
    out.push_back(std::move(under));
  }

  void list(const MarkdownBlock& b, int width, std::vector<Line>& out) {
    static constexpr std::string_view kBullets[] = {"\u2022", "\u25e6", "\u25aa"};
    std::vector<std::string> markers;
    int marker_w = 0;
    for (size_t k = 0; k < b.items.size(); ++k) {
      std::string m = b.ordered ? std::to_string(b.start + static_cast<long>(k)) + b.delimiter
                                : std::string(kBullets[depth_ % 3]);
      // The widest marker sets the indent for all items. With "9." and "10." the marker width is 3
      // and the indent 4, and "9." gets one space in front.
      marker_w = std::max(marker_w, display_width(m));
      markers.push_back(std::move(m));
    }
    int indent = marker_w + 1;
    // Raised only after this list's markers are chosen, so nested lists take the next bullet. It
    // must be lowered again before returning, or later lists would start with the wrong one.
    ++depth_;
    for (size_t k = 0; k < b.items.size(); ++k) {
      if (k > 0 && !b.tight) out.emplace_back();
      std::vector<Line> inner;
      blocks(b.items[k], std::max(width - indent, kMinWidth), inner, b.tight);
      // An item without content still needs a line to carry its marker.
      if (inner.empty()) inner.emplace_back();
      for (size_t j = 0; j < inner.size(); ++j) {
        Line line;
        if (j == 0) {
          // Numbers are right-aligned so that the item texts line up.
          int pad = marker_w - display_width(markers[k]);
          append(line, std::string(static_cast<size_t>(pad), ' '), style::plain);
          append(line, markers[k], style::yellow);
          append(line, " ", style::plain);
        } else if (!inner[j].empty()) {
          append(line, std::string(static_cast<size_t>(indent), ' '), style::plain);
        }
        append(line, inner[j]);
        out.push_back(std::move(line));
      }
    }
    --depth_;
  }

  // Measures the cells, shrinks columns to fit the width, then wraps the cells and draws the grid.
  // The column count comes from `align`, and every row must have at least that many cells because
  // they are indexed unchecked.
  void table(const MarkdownBlock& b, int width, std::vector<Line>& out) const {
    const size_t ncol = b.align.size();
    std::vector<std::vector<std::vector<Line>>> cells;  // row -> column -> lines
    // Widths start at 1 so that a column of empty cells is still drawn.
    std::vector<int> natural(ncol, 1), longest_word(ncol, 1);
    for (size_t r = 0; r < b.rows.size(); ++r) {
      std::vector<std::vector<Line>> row;
      for (size_t c = 0; c < ncol; ++c) {
        auto lines = inline_lines(b.rows[r][c], r == 0 ? style::bold : style::plain);
        for (const auto& l : lines) natural[c] = std::max(natural[c], line_width(l));
        row.push_back(std::move(lines));
      }
      cells.push_back(std::move(row));
    }
    std::vector<int> w = natural;
    if (o_.wrap) {
      // Longest unbreakable piece per column: shrinking below it splits words.
      for (size_t r = 0; r < cells.size(); ++r)
        for (size_t c = 0; c < ncol; ++c)
          for (const auto& l : cells[r][c])
            longest_word[c] = std::max(longest_word[c], word_max(l));
      // Each column costs two padding spaces and one border, plus one closing border: 3 columns at
      // width 40 leave 40 - 10 = 30 for text.
      int avail = width - static_cast<int>(3 * ncol + 1);
      int total = 0;
      for (int x : w) total += x;
      // With less than one column of text per table column no shrinking is tried, and the table
      // keeps its natural width.
      if (avail >= static_cast<int>(ncol)) {
        auto shrink = [&](bool respect_words) {
          while (total > avail) {
            int best = -1;
            for (size_t c = 0; c < ncol; ++c) {
              int floor = respect_words ? longest_word[c] : 1;
              // Takes one column at a time from the widest candidate, the leftmost on ties. Widths
              // 20 and 10 with 24 available become 14 and 10, provided the longest word in the
              // first is at most 14.
              if (w[c] > floor && (best < 0 || w[c] > w[best])) best = static_cast<int>(c);
            }
            if (best < 0) return;
            --w[best];
            --total;
          }
        };
        // The first pass stops at the longest words; the second splits words, down to width 1, and
        // does nothing if the table already fits.
        shrink(true);
        shrink(false);
      }
    }

    auto border = [&](std::string_view left, std::string_view mid, std::string_view right) {
      std::string s(left);
      for (size_t c = 0; c < ncol; ++c) {
        if (c) s.append(mid);
        // The extra 2 matches the padding space on both sides of a cell; changing one without the
        // other breaks the grid.
        s += repeat("\u2500", w[c] + 2);
      }
      s.append(right);
      Line line;
      append(line, s, style::dim);
      return line;
    };

    out.push_back(border("\u250c", "\u252c", "\u2510"));
    for (size_t r = 0; r < cells.size(); ++r) {
      std::vector<std::vector<Line>> wrapped(ncol);
      size_t height = 1;
      for (size_t c = 0; c < ncol; ++c) {
        for (const auto& l : cells[r][c])
          for (auto& part : wrap(l, w[c])) wrapped[c].push_back(std::move(part));
        // The tallest cell sets the row height, and shorter cells are filled with blank lines
        // below.
        height = std::max(height, wrapped[c].size());
      }
      for (size_t h = 0; h < height; ++h) {
        Line line;
        append(line, "\u2502", style::dim);
        for (size_t c = 0; c < ncol; ++c) {
          Line cell = h < wrapped[c].size() ? wrapped[c][h] : Line{};
          // A two-column character in a column of width 1 overflows, so the padding is held at
          // zero rather than going negative.
          int pad = std::max(0, w[c] - line_width(cell));
          // When centring, an odd remainder goes to the right: a pad of 5 gives 2 left and 3
          // right.
          int left = b.align[c] == TableAlign::right    ? pad
                     : b.align[c] == TableAlign::center ? pad / 2
                                                        : 0;
          append(line, std::string(static_cast<size_t>(left) + 1, ' '), style::plain);
          append(line, cell);
          append(line, std::string(static_cast<size_t>(pad - left) + 1, ' '), style::plain);
          append(line, "\u2502", style::dim);
        }
        out.push_back(std::move(line));
      }
      if (r == 0) out.push_back(border("\u251c", "\u253c", "\u2524"));
    }
    out.push_back(border("\u2514", "\u2534", "\u2518"));
  }

  // Widest space-separated piece of a line (wide characters each count as a piece).
  static int word_max(const Line& line) {
    int best = 0, cur = 0;
    for (const auto& r : line) {
      size_t i = 0;
      while (i < r.text.size()) {
        char32_t cp = util::utf8_next(r.text, i);
        int w = char_width(cp);
        if (cp == ' ' || w == 2) {
          // A wide character ends the piece before it and counts as a piece of width 2 itself.
          best = std::max({best, cur, w == 2 ? 2 : 0});
          cur = 0;
        } else {
          cur += w;
        }
      }
    }
    return std::max(best, cur);
  }

  const MarkdownOptions& o_;
  // Current list nesting level, used to pick the bullet.
  int depth_ = 0;
};

std::string to_text(const Line& line, const MarkdownOptions& o) {
  // Trailing spaces carry nothing; drop them (padding inside tables ends with a border).
  Line trimmed = line;
  // Trailing spaces may span several runs, so emptied runs are removed until one with other text
  // remains. A line of spaces alone becomes an empty string, without escape sequences.
  while (!trimmed.empty()) {
    auto& t = trimmed.back().text;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (!t.empty()) break;
    trimmed.pop_back();
  }
  std::string s;
  for (const auto& r : trimmed)
    s += styled(r.text, o.color ? r.style : without_color(r.style), o.ansi);
  return s;
}

}  // namespace

std::string render_markdown(std::string_view markdown, const MarkdownOptions& options) {
  if (markdown.size() > kMaxRenderedMarkdown) {
    std::string plain = util::utf8_sanitize(markdown);
    while (!plain.empty() && (plain.back() == '\n' || plain.back() == '\r')) plain.pop_back();
    return plain;
  }
  const text::MarkdownDocument doc = text::parse_markdown(markdown);
  std::vector<Line> out;
  Renderer(options).blocks(doc.blocks, std::max(options.width, 1), out, false);

  std::vector<std::string> texts;
  for (const auto& l : out) texts.push_back(to_text(l, options));
  size_t b = 0, e = texts.size();
  while (b < e && texts[b].empty()) ++b;
  while (e > b && texts[e - 1].empty()) --e;
  std::string result;
  for (size_t k = b; k < e; ++k) {
    if (k > b) result += '\n';
    result += texts[k];
  }
  return result;
}

}  // namespace corvane::cli
