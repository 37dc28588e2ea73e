/*
 * Parses Markdown source and checks the resulting inline and block trees, including their limits
 * on nesting. Inline trees are flattened by dump() into a short notation, so a whole tree can be
 * compared as one string. Block trees are checked field by field, and for very deep input by depth
 * and surviving text through block_depth(), link_depth() and collect_text(). Those helpers recurse
 * once per tree level, so they too depend on the parser bounding the depth.
 */
#include "corvane/text/markdown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace corvane::text {
namespace {

using Kind = MarkdownInline::Kind;
using BlockKind = MarkdownBlock::Kind;

// A compact picture of an inline tree: text as is, `code`, *em*, **strong**, ~~strike~~,
// [link](url|title), ![image](url), "\n" for a hard break.
std::string dump(const MarkdownInlines& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    switch (n.kind) {
      case Kind::text:
        out += n.text;
        break;
      case Kind::code:
        // One backtick is written on each side however many the source used, so "``x ` y``" is
        // pictured as "`x ` y`".
        out += "`" + n.text + "`";
        break;
      case Kind::emphasis:
        out += "*" + dump(n.children) + "*";
        break;
      case Kind::strong:
        out += "**" + dump(n.children) + "**";
        break;
      case Kind::strikethrough:
        out += "~~" + dump(n.children) + "~~";
        break;
      case Kind::link:
      case Kind::image:
        out += std::string(n.kind == Kind::image ? "!" : "") + "[" + dump(n.children) + "](" +
               n.url + (n.title.empty() ? "" : "|" + n.title) + ")";
        break;
      case Kind::line_break:
        // This writes a backslash and the letter n, two characters, so a hard break stands out
        // from a soft one, which the parser gives as a space.
        out += "\\n";
        break;
    }
  }
  return out;
}

TEST(MarkdownInlines, Tree) {
  struct Case {
    const char* source;
    const char* tree;
  };
  // Unmatched markers come back as plain text, a single tilde does not strike, and underscores
  // inside a word do nothing. An e-mail autolink gains "mailto:" in its URL but not in its text.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a *b* c", "a *b* c"},
      {"__strong__ and _em_", "**strong** and *em*"},
      {"**bold *nested* bold**", "**bold *nested* bold**"},
      {"~~gone~~ ~single~", "~~gone~~ ~single~"},
      {"*unclosed and **mismatched*", "*unclosed and **mismatched*"},
      {"snake_case_word", "snake_case_word"},
      {"`a*b*` and ``x ` y``", "`a*b*` and `x ` y`"},
      {"[the *docs*](https://d.example \"Title\")", "[the *docs*](https://d.example|Title)"},
      {"![alt](i.png)", "![alt](i.png)"},
      {"[](empty)", "[](empty)"},
      {"*see [a](u) now*", "*see [a](u) now*"},
      {"**x** [**a** b](u)", "**x** [**a** b](u)"},
      {"<https://a.example/x> <me@host.example>",
       "[https://a.example/x](https://a.example/x) [me@host.example](mailto:me@host.example)"},
      {"\\*not em\\* &amp; &#65; &bogus;", "*not em* & A &bogus;"},
      {"line  \nnext\\\nthird<br>fourth\nsoft", "line\\nnext\\nthird\\nfourth soft"},
      {"[not a link] (x)", "[not a link] (x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(dump(parse_markdown_inlines(c.source)), c.tree);
  }
}

TEST(MarkdownInlines, StrongAndEmphasisTogether) {
  const MarkdownInlines tree = parse_markdown_inlines("***both***");
  ASSERT_EQ(tree.size(), 1u);
  const MarkdownInline& outer = tree[0];
  ASSERT_EQ(outer.children.size(), 1u);
  const MarkdownInline& inner = outer.children[0];
  // Either nesting order is accepted for three asterisks; just the two kinds and the text are
  // pinned.
  EXPECT_TRUE((outer.kind == Kind::strong && inner.kind == Kind::emphasis) ||
              (outer.kind == Kind::emphasis && inner.kind == Kind::strong));
  EXPECT_EQ(markdown_plain_text(tree), "both");
}

TEST(MarkdownInlines, PlainText) {
  // Links contribute their text without the URL, and a hard break contributes nothing, so "d" and
  // "f" end up side by side.
  EXPECT_EQ(markdown_plain_text(parse_markdown_inlines("a **b** `c` [d](e)  \nf")), "a b c df");
}

TEST(MarkdownBlocks, Structure) {
  // Blocks follow each other mostly without blank lines to test where each ends. "---" right under
  // "Setext" makes a level 2 heading, not a rule, and "lazy" joins the quote although it has no
  // ">". "- nested" is indented by three columns, the width of "4. ", which puts it inside the
  // second item.
  const MarkdownDocument doc = parse_markdown(
      "# Title #\n"
      "Setext\n"
      "---\n"
      "para one\n"
      "continues\n"
      "\n"
      "```cpp\n"
      "int x;\n"
      "\tindented\n"
      "```\n"
      "    code\n"
      "\n"
      "> quoted\n"
      "lazy\n"
      "\n"
      "***\n"
      "3. three\n"
      "4. four\n"
      "   - nested\n"
      "\n"
      "| a | b:|\n"
      "|:-:|--:|\n"
      "| `x|y` | **z** |\n"
      "| only |\n");
  const auto& b = doc.blocks;
  ASSERT_EQ(b.size(), 9u);

  EXPECT_EQ(b[0].kind, BlockKind::heading);
  EXPECT_EQ(b[0].level, 1);
  EXPECT_EQ(dump(b[0].inlines), "Title");
  EXPECT_EQ(b[1].kind, BlockKind::heading);
  EXPECT_EQ(b[1].level, 2);
  EXPECT_EQ(b[2].kind, BlockKind::paragraph);
  EXPECT_EQ(dump(b[2].inlines), "para one continues");

  EXPECT_EQ(b[3].kind, BlockKind::code_block);
  EXPECT_EQ(b[3].info, "cpp");
  // The tab inside the fence is expanded to four spaces.
  EXPECT_EQ(b[3].lines, (std::vector<std::string>{"int x;", "    indented"}));
  EXPECT_EQ(b[4].kind, BlockKind::code_block);
  EXPECT_EQ(b[4].info, "");
  // The four columns that mark indented code are not part of its line.
  EXPECT_EQ(b[4].lines, (std::vector<std::string>{"code"}));

  EXPECT_EQ(b[5].kind, BlockKind::block_quote);
  ASSERT_EQ(b[5].children.size(), 1u);
  EXPECT_EQ(dump(b[5].children[0].inlines), "quoted lazy");

  EXPECT_EQ(b[6].kind, BlockKind::thematic_break);

  const MarkdownBlock& list = b[7];
  EXPECT_EQ(list.kind, BlockKind::list);
  EXPECT_TRUE(list.ordered);
  EXPECT_EQ(list.start, 3);
  EXPECT_EQ(list.delimiter, '.');
  EXPECT_TRUE(list.tight);
  ASSERT_EQ(list.items.size(), 2u);
  // The second item holds a paragraph and then the nested list.
  ASSERT_EQ(list.items[1].size(), 2u);
  EXPECT_EQ(dump(list.items[1][0].inlines), "four");
  EXPECT_EQ(list.items[1][1].kind, BlockKind::list);
  EXPECT_FALSE(list.items[1][1].ordered);
  // For a bullet list the delimiter is the bullet itself; for a numbered one it is the character
  // after the number.
  EXPECT_EQ(list.items[1][1].delimiter, '-');

  const MarkdownBlock& table = b[8];
  EXPECT_EQ(table.kind, BlockKind::table);
  // Alignment comes from the second source row, which is not kept as a row. The colon in the
  // header cell "b:" is therefore ordinary text.
  EXPECT_EQ(table.align, (std::vector<TableAlign>{TableAlign::center, TableAlign::right}));
  ASSERT_EQ(table.rows.size(), 3u);
  EXPECT_EQ(dump(table.rows[0][1]), "b:");
  // A pipe inside a code span does not split the cell.
  EXPECT_EQ(dump(table.rows[1][0]), "`x|y`");
  EXPECT_EQ(dump(table.rows[1][1]), "**z**");
  ASSERT_EQ(table.rows[2].size(), 2u);  // short rows are padded to the column count
  EXPECT_TRUE(table.rows[2][1].empty());
}

TEST(MarkdownBlocks, LooseListsAndLineEnds) {
  // CRLF, a lone CR and LF each end a line, giving three items. The blank line after "a" makes the
  // whole list loose.
  const MarkdownDocument doc = parse_markdown("* a\r\n\r\n* b\r* c\n");
  ASSERT_EQ(doc.blocks.size(), 1u);
  EXPECT_FALSE(doc.blocks[0].tight);
  EXPECT_EQ(doc.blocks[0].items.size(), 3u);
  EXPECT_EQ(doc.blocks[0].delimiter, '*');
}

TEST(MarkdownBlocks, InvalidUtf8AndEmptyInput) {
  EXPECT_TRUE(parse_markdown("").blocks.empty());
  EXPECT_TRUE(parse_markdown("\n  \n").blocks.empty());
  const MarkdownDocument doc = parse_markdown("a\xFF");
  ASSERT_EQ(doc.blocks.size(), 1u);
  // The stray byte is replaced by U+FFFD and the text before it is kept.
  EXPECT_EQ(dump(doc.blocks[0].inlines), "a\xEF\xBF\xBD");
}

// How deep a block tree goes: quotes and list items count a level each.
size_t block_depth(const std::vector<MarkdownBlock>& blocks) {
  // Every block counts one, the paragraph at the bottom included: "> > inner" is 1 for the
  // paragraph, 2 with the inner quote and 3 with the outer.
  size_t deepest = 0;
  for (const auto& b : blocks) {
    deepest = std::max(deepest, 1 + block_depth(b.children));
    for (const auto& item : b.items) deepest = std::max(deepest, 1 + block_depth(item));
  }
  return deepest;
}

// Counts the links and images along the deepest path. Emphasis and other kinds add nothing
// themselves, but links inside them still count.
size_t link_depth(const MarkdownInlines& nodes) {
  size_t deepest = 0;
  for (const auto& n : nodes) {
    size_t own = n.kind == Kind::link || n.kind == Kind::image ? 1 : 0;
    deepest = std::max(deepest, own + link_depth(n.children));
  }
  return deepest;
}

// Everything a reader sees of a block tree, in order.
void collect_text(const std::vector<MarkdownBlock>& blocks, std::string& out) {
  for (const auto& b : blocks) {
    // A block's own text comes before that of its children and items. Table rows are not visited,
    // and the inputs here contain no tables.
    out += markdown_plain_text(b.inlines);
    for (const auto& line : b.lines) out += line;
    collect_text(b.children, out);
    for (const auto& item : b.items) collect_text(item, out);
  }
}

// Nesting a model's answer can ask for without end (a quote or list level per character, a link
// inside every link text) stops at a fixed depth; what lies deeper stays as text. Without the
// limits these inputs overflowed the stack or took minutes.
TEST(MarkdownBlocks, DeepNestingStopsAtALimitAndKeepsTheText) {
  std::string lists;
  // Item i is indented by 2 * i spaces, so each one nests in the item before it. "last" at 4000
  // columns is one level below the item at 3998.
  for (int i = 0; i < 2000; ++i) lists += std::string(2 * static_cast<size_t>(i), ' ') + "- a\n";
  lists += std::string(4000, ' ') + "- last\n";
  struct Case {
    const char* what;
    std::string source;
    std::string text;  // what the reader must still see (part of it)
  };
  const Case cases[] = {
      {"quotes", std::string(100000, '>') + " deepest words", "deepest words"},
      {"quotes and lists",
       [] {
         std::string s;
         // Each round asks for two levels, a list item and a quote, 40000 in all.
         for (int i = 0; i < 20000; ++i) s += "- > ";
         return s + "bottom";
       }(),
       "bottom"},
      {"nested lists", lists, "last"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const MarkdownDocument doc = parse_markdown(c.source);
    const size_t depth = block_depth(doc.blocks);
    EXPECT_GE(depth, 8u);                            // the first levels are real quotes and lists
    EXPECT_LE(depth, kMaxMarkdownBlockNesting + 1);  // the levels and the text at the bottom
    std::string text;
    collect_text(doc.blocks, text);
    EXPECT_NE(text.find(c.text), std::string::npos);
  }
  // Ordinary nesting is untouched.
  const MarkdownDocument two = parse_markdown("> > inner\n\n- a\n  - b\n");
  // Both blocks reach 3: quote, quote, paragraph and list, list, paragraph.
  EXPECT_EQ(block_depth(two.blocks), 3u);
}

TEST(MarkdownInlines, DeepLinksAndBracketsStayTextBelowALimit) {
  std::string nested;
  // All openings come first and all closings after, so the first "](u)" belongs to the innermost
  // "[a".
  for (int i = 0; i < 20000; ++i) nested += "[a";
  for (int i = 0; i < 20000; ++i) nested += "](u)";
  const MarkdownInlines links = parse_markdown_inlines(nested);
  EXPECT_GE(link_depth(links), 2u);
  EXPECT_LE(link_depth(links), kMaxMarkdownLinkNesting);
  const std::string plain = markdown_plain_text(links);
  // The URL "u" has no "a", so the count shows that no link text was dropped when the limit was
  // reached.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), 'a'), 20000);
  // An autolink at the bottom is a link too, and stays within the limit.
  std::string with_autolink;
  for (int i = 0; i < 40; ++i) with_autolink += "[a";
  with_autolink += "<https://x.example>";
  // The 40 links around the autolink are meant to use up the limit, leaving no level for the
  // autolink itself.
  for (int i = 0; i < 40; ++i) with_autolink += "](u)";
  EXPECT_LE(link_depth(parse_markdown_inlines(with_autolink)), kMaxMarkdownLinkNesting);

  // Brackets that never make a link are text, read in one pass.
  const std::string brackets = std::string(30000, '[') + "x" + std::string(30000, ']');
  EXPECT_EQ(markdown_plain_text(parse_markdown_inlines(brackets)), brackets);
  const std::string open_only = std::string(30000, '[') + "x";
  EXPECT_EQ(markdown_plain_text(parse_markdown_inlines(open_only)), open_only);

  // A remembered bracket pair gives the same links as a fresh look.
  EXPECT_EQ(dump(parse_markdown_inlines("[[a] [b](u)] [![i](p)](q) [`]`](r)")),
            "[[a] [b](u)] [![i](p)](q) [`]`](r)");
}

}  // namespace
}  // namespace corvane::text
