// Markdown parsing on arbitrary bytes: it never fails, and the tree holds what it promises:
// valid UTF-8 everywhere (for the inline parser: when the input was), heading levels 1 to 6, tables
// whose rows have one cell per column, quotes and lists no deeper than the block nesting limit
// and links no deeper than the link nesting limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/text/markdown.hpp"
#include "corvane/util/strings.hpp"

namespace {

using corvane::text::MarkdownBlock;
using corvane::text::MarkdownInline;
using corvane::text::MarkdownInlines;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void check_text(const std::string& text) {
  if (!corvane::util::utf8_valid(text)) fail("invalid UTF-8 in the tree");
}

void check(const MarkdownInlines& inlines, size_t links = 0) {
  for (const MarkdownInline& node : inlines) {
    check_text(node.text);
    check_text(node.url);
    check_text(node.title);
    const bool link =
        node.kind == MarkdownInline::Kind::link || node.kind == MarkdownInline::Kind::image;
    if (link && links + 1 > corvane::text::kMaxMarkdownLinkNesting) fail("links nested too deep");
    check(node.children, links + (link ? 1 : 0));
  }
  check_text(corvane::text::markdown_plain_text(inlines));
}

void check(const std::vector<MarkdownBlock>& blocks, size_t level = 0) {
  for (const MarkdownBlock& block : blocks) {
    check(block.inlines);
    check_text(block.info);
    for (const auto& line : block.lines) check_text(line);
    const bool nests = !block.children.empty() || !block.items.empty();
    if (nests && level + 1 > corvane::text::kMaxMarkdownBlockNesting)
      fail("blocks nested too deep");
    check(block.children, level + 1);
    for (const auto& item : block.items) check(item, level + 1);
    if (block.kind == MarkdownBlock::Kind::heading && (block.level < 1 || block.level > 6))
      fail("heading level out of range");
    if (block.kind == MarkdownBlock::Kind::table) {
      if (block.rows.empty()) fail("table without a header row");
      for (const auto& row : block.rows) {
        if (row.size() != block.align.size()) fail("table row with the wrong number of cells");
        for (const auto& cell : row) check(cell);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(corvane::text::parse_markdown(text).blocks);
  // The inline parser takes text as given (parse_markdown sanitises before calling it): only
  // valid input has to give a valid tree.
  const auto inlines = corvane::text::parse_markdown_inlines(text);
  if (corvane::util::utf8_valid(text)) check(inlines);
  return 0;
}
