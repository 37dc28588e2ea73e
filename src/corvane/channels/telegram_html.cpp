/*
 * Converts Markdown to Telegram HTML in three steps: keep_line_breaks marks the line ends,
 * parse_markdown builds a tree, and render_blocks walks it. Block and inline renderers recurse
 * into their children and return or append finished HTML, so nested output must not be escaped a
 * second time. Escaping therefore happens where raw text enters: text and code nodes, link
 * addresses, code blocks and finished table boxes.
 */
#include "corvane/channels/telegram_html.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "corvane/text/markdown.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::channels {

namespace {

using text::MarkdownBlock;
using text::MarkdownInline;
using text::MarkdownInlines;

std::string esc(std::string_view s) { return util::html_escape(s); }

// A double quote would end the href attribute early, so it is escaped on top of what html_escape
// handles.
std::string esc_attr(std::string_view s) {
  return util::replace_all(util::html_escape(s), "\"", "&quot;");
}

// Counts terminal-style columns, not bytes or code points: "a" is 1 and "中" is 2, so "a中" gives 3.
// utf8_next moves pos forward, which ends the loop.
size_t display_width(std::string_view s) {
  size_t width = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = util::utf8_next(s, pos);
    width += utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp)) == 2 ? 2 : 1;
  }
  return width;
}

// Declared ahead because render_inline and render_inlines call each other for nested markup.
void render_inlines(std::string& out, const MarkdownInlines& inlines);

void render_inline(std::string& out, const MarkdownInline& node) {
  using K = MarkdownInline::Kind;
  switch (node.kind) {
    case K::text:
      out += esc(node.text);
      break;
    case K::code:
      out += "<code>" + esc(node.text) + "</code>";
      break;
    case K::emphasis:
      out += "<i>";
      render_inlines(out, node.children);
      out += "</i>";
      break;
    case K::strong:
      out += "<b>";
      render_inlines(out, node.children);
      out += "</b>";
      break;
    case K::strikethrough:
      out += "<s>";
      render_inlines(out, node.children);
      out += "</s>";
      break;
    // Images become links too, with their alternative text as the label. With no children the
    // address itself is shown, as the link would otherwise have no visible text.
    case K::link:
    case K::image:
      out += "<a href=\"" + esc_attr(node.url) + "\">";
      render_inlines(out, node.children);
      if (node.children.empty()) out += esc(node.url);
      out += "</a>";
      break;
    case K::line_break:
      out += "\n";
      break;
  }
}

void render_inlines(std::string& out, const MarkdownInlines& inlines) {
  for (const auto& node : inlines) render_inline(out, node);
}

std::string render_blocks(const std::vector<MarkdownBlock>& blocks, const std::string& indent);

// Puts `first` before the text and `rest` after each newline: "a\nb" with "• " and two spaces
// becomes "• a\n  b".
std::string indent_lines(const std::string& text, const std::string& first,
                         const std::string& rest) {
  std::string out = first;
  for (char c : text) {
    out += c;
    if (c == '\n') out += rest;
  }
  return out;
}

std::string render_block(const MarkdownBlock& b, const std::string& indent) {
  using K = MarkdownBlock::Kind;
  std::string out;
  switch (b.kind) {
    case K::paragraph:
    case K::heading:
      render_inlines(out, b.inlines);
      break;
    case K::code_block:
      out = "<pre><code>" + esc(util::join(b.lines, "\n")) + "</code></pre>";
      break;
    case K::block_quote:
      out = render_blocks(b.children, "");
      break;
    case K::thematic_break:
      out = "──────────";
      break;
    case K::table: {
      std::vector<std::vector<std::string>> rows;
      for (const auto& row : b.rows) {
        std::vector<std::string> cells;
        // Cells lose their inline markup here, because the box is laid out as plain text and tags
        // would count towards the column widths.
        for (const auto& cell : row) cells.push_back(text::markdown_plain_text(cell));
        rows.push_back(std::move(cells));
      }
      // Escaping comes after the layout: "&" takes one column on screen, but "&amp;" would be
      // measured as five.
      out = "<pre><code>" + esc(render_table_box(rows)) + "</code></pre>";
      break;
    }
    case K::list: {
      long number = b.start;
      std::vector<std::string> items;
      for (const auto& item : b.items) {
        // Numbering runs on from the list's own start value, whatever numbers the later items
        // carried: a start of 3 with two items gives 3 and 4.
        std::string marker = b.ordered ? std::to_string(number++) + b.delimiter + " " : "• ";
        std::string body = render_blocks(item, "");
        // The padding counts code points, not bytes: "• " is four bytes but needs two spaces, "10.
        // " needs four. A nested list arrives already indented, so each level adds its own pad.
        std::string pad(util::utf8_length(marker), ' ');
        items.push_back(indent_lines(body, marker, pad));
      }
      out = util::join(items, b.tight ? "\n" : "\n\n");
      break;
    }
  }
  (void)indent;
  return out;
}

std::string render_blocks(const std::vector<MarkdownBlock>& blocks, const std::string& indent) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < blocks.size(); ++i) parts.push_back(render_block(blocks[i], indent));
  // A list directly after a paragraph (the "Items:\n- a" style of models) stays on the next line.
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      // Needs both a tight list and a paragraph right before it; other neighbouring blocks are
      // separated by an empty line.
      bool tight_list = blocks[i].kind == MarkdownBlock::Kind::list && blocks[i].tight &&
                        blocks[i - 1].kind == MarkdownBlock::Kind::paragraph;
      out += tight_list ? "\n" : "\n\n";
    }
    out += parts[i];
  }
  return out;
}

}  // namespace

// Rows may differ in length: the longest sets the column count and short rows are filled with
// blanks. Widths are measured on trimmed cells, the same form that is printed.
std::string render_table_box(const std::vector<std::vector<std::string>>& rows) {
  size_t columns = 0;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  std::vector<size_t> widths(columns, 0);
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size(); ++c)
      widths[c] = std::max(widths[c], display_width(util::trim(row[c])));
  auto render_row = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t c = 0; c < columns; ++c) {
      std::string cell = c < row.size() ? util::trim(row[c]) : "";
      if (c > 0) line += "  ";
      line += cell;
      // The subtraction cannot wrap below zero, since each width is the maximum over these same
      // trimmed cells and an absent cell has width 0.
      line.append(widths[c] - display_width(cell), ' ');
    }
    return line;
  };
  std::vector<std::string> lines;
  for (size_t r = 0; r < rows.size(); ++r) {
    lines.push_back(render_row(rows[r]));
    // The rule follows the first row even when it is the only one. Its pieces are joined by the
    // same two spaces as the cells, which keeps the columns in line.
    if (r == 0) {
      std::vector<std::string> rules;
      for (size_t w : widths) {
        std::string rule;
        for (size_t i = 0; i < w; ++i) rule += "─";
        rules.push_back(rule);
      }
      lines.push_back(util::join(rules, "  "));
    }
  }
  return util::join(lines, "\n");
}

// Chat text keeps the writer's line breaks: every line outside fenced code ends in a hard break
// (two spaces), which Markdown would otherwise fold into a space.
static std::string keep_line_breaks(std::string_view markdown) {
  std::string out;
  bool in_fence = false;
  std::string fence;
  for (const auto& line : util::split(markdown, "\n")) {
    std::string_view trimmed = util::trim_view(line);
    if (!in_fence && (trimmed.rfind("```", 0) == 0 || trimmed.rfind("~~~", 0) == 0)) {
      in_fence = true;
      // Remembering the fence's characters keeps a "~~~" line inside a "```" block from closing
      // it.
      fence = std::string(trimmed.substr(0, 3));
    } else if (in_fence && trimmed.rfind(fence, 0) == 0) {
      in_fence = false;
    } else if (!in_fence && !trimmed.empty()) {
      // Empty lines skip this branch and stay empty, so they still separate paragraphs.
      out += line + "  \n";
      continue;
    }
    out += line + "\n";
  }
  // Drops the newline added after the last line when the input had none: "a\nb" becomes "a  \nb
  // ", with the newline gone but the two spaces kept.
  if (!markdown.empty() && markdown.back() != '\n' && !out.empty()) out.pop_back();
  return out;
}

std::string markdown_to_telegram_html(std::string_view markdown) {
  if (markdown.empty()) return "";
  text::MarkdownDocument doc = text::parse_markdown(keep_line_breaks(markdown));
  return render_blocks(doc.blocks, "");
}

}  // namespace corvane::channels
