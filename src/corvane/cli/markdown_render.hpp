// Markdown answers rendered for the terminal: ANSI-styled text for a terminal, plain text
// (markers removed, tables still drawn and aligned) for anything else.
//
// Supported: ATX and setext headings, paragraphs, emphasis (bold, italic, strikethrough),
// inline code, fenced and indented code blocks, bullet and numbered lists with nesting, block
// quotes, horizontal rules, links and images ("text (url)"), autolinks, hard breaks, the
// common character entities, and pipe tables (column alignment, widths measured in terminal
// columns so CJK and emoji line up). The Markdown is parsed by text/markdown.hpp; this file
// renders its tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::cli {

struct MarkdownOptions {
  bool ansi = true;   // escape sequences for a terminal; false renders plain text
  bool color = true;  // colours; attributes such as bold stay when false
  int width = 80;     // terminal columns: rules, wrapping and table fitting
  bool wrap = true;   // wrap paragraphs and shrink tables to `width`
};

// Texts longer than this are not rendered but returned as they are (made valid UTF-8): no model
// writes an answer this long, and the tree of such a text takes several times its size.
inline constexpr size_t kMaxRenderedMarkdown = size_t{1} << 20;

// Renders `markdown`; the result has no trailing newline.
std::string render_markdown(std::string_view markdown, const MarkdownOptions& options = {});

}  // namespace corvane::cli
