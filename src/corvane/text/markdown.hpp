// Markdown parsed into a small tree that renderers walk: the terminal renderer (cli/) and the
// chat channels' own formats all start from the same MarkdownDocument.
//
// The dialect is what language models write: CommonMark blocks (ATX and setext headings,
// paragraphs, fenced and indented code blocks, bullet and numbered lists with nesting and
// lazy continuation lines, block quotes, thematic breaks) plus GitHub pipe tables and
// ~~strikethrough~~; inlines are CommonMark emphasis, code spans, links and images with
// optional titles, autolinks (<https://...>, <user@host>), backslash escapes, hard breaks
// (two trailing spaces, a trailing backslash or <br>) and the common character references.
// Raw HTML other than <br> stays text. Reference links and footnotes are not recognised.
//
// The tree is plain data: every field is filled by the parser, nothing points back up, and a
// renderer needs no other state from the parser. Text is UTF-8 (invalid bytes were replaced
// by U+FFFD), with escapes and entities already decoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::text {

// An inline node. Containers (emphasis, strong, strikethrough, link, image) hold children;
// leaves (text, code, line_break) hold text or nothing.
struct MarkdownInline {
  enum class Kind {
    text,           // `text`: literal text (soft line breaks are already single spaces)
    code,           // `text`: the content of a code span
    emphasis,       // *children* or _children_
    strong,         // **children** or __children__
    strikethrough,  // ~~children~~
    link,           // [children](url "title"), or an autolink (children: one text node)
    image,          // ![children](url "title"): children are the alternative text
    line_break,     // hard line break
  };

  Kind kind = Kind::text;
  std::string text;                      // text, code
  std::string url;                       // link, image: the destination ("mailto:..." for <a@b.c>)
  std::string title;                     // link, image: the title ("" when none)
  std::vector<MarkdownInline> children;  // emphasis, strong, strikethrough, link, image
};

using MarkdownInlines = std::vector<MarkdownInline>;

// The text a reader sees: leaf text concatenated (code spans without backticks, line breaks
// as nothing).
std::string markdown_plain_text(const MarkdownInlines& inlines);

enum class TableAlign { left, center, right };

struct MarkdownBlock {
  enum class Kind {
    paragraph,       // `inlines`
    heading,         // `level` 1-6, `inlines`
    code_block,      // `info` (fence info string, "" when indented), `lines`
    block_quote,     // `children`
    list,            // `ordered`, `start`, `delimiter`, `tight`, `items`
    thematic_break,  // ---, ***, ___
    table,           // `align`, `rows` (rows[0] is the header)
  };

  Kind kind = Kind::paragraph;
  int level = 0;
  MarkdownInlines inlines;

  std::string info;
  std::vector<std::string> lines;  // the code, one entry per line, without line ends

  std::vector<MarkdownBlock> children;

  bool ordered = false;
  long start = 1;        // ordered lists: the first number
  char delimiter = '-';  // bullet character ('-', '*', '+'), or '.' / ')' after numbers
  bool tight = true;     // no blank lines between items or their blocks
  std::vector<std::vector<MarkdownBlock>> items;

  std::vector<TableAlign> align;                   // one per column
  std::vector<std::vector<MarkdownInlines>> rows;  // every row has align.size() cells
};

struct MarkdownDocument {
  std::vector<MarkdownBlock> blocks;
};

// How deep the trees go: block quotes and list items nest at most kMaxMarkdownBlockNesting
// levels (deeper content is kept as paragraphs of its text), links and images inside link
// texts at most kMaxMarkdownLinkNesting (a deeper '[' is text). A model's answer can ask for a
// level per character; the renderers walk the trees recursively.
inline constexpr size_t kMaxMarkdownBlockNesting = 32;
inline constexpr size_t kMaxMarkdownLinkNesting = 16;

// Parses `markdown`: never fails; anything that is not markup is text. Tabs are expanded to
// 4-column stops and CRLF/CR line ends read as LF first.
MarkdownDocument parse_markdown(std::string_view markdown);

// Parses inline markup only (one paragraph's source; "\n" is a soft line break).
MarkdownInlines parse_markdown_inlines(std::string_view source);

}  // namespace corvane::text
