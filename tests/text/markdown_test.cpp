/*
 * Checks the Markdown parser at its two levels: inline text becomes a tree of styled nodes, and a
 * document becomes a list of blocks that hold such trees. Inline trees are flattened by dump into
 * one string, so a whole tree can be compared in a single line and a failure shows its shape.
 * Block tests read the fields directly, and use ASSERT on sizes before indexing, since a wrong
 * count would otherwise read past the end of a vector.
 */
#include "corvane/text/markdown.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::text {
namespace {

using Kind = MarkdownInline::Kind;
using BlockKind = MarkdownBlock::Kind;

// A compact picture of an inline tree: text as is, `code`, *em*, **strong**, ~~strike~~,
// [link](url|title), ![image](url), "\n" for a hard break.
std::string dump(const MarkdownInlines& nodes) {
  // Children are dumped recursively inside their markers, so nesting shows as nested markers:
  // strong text holding emphasis prints as "**bold *nested* bold**".
  std::string out;
  for (const auto& n : nodes) {
    switch (n.kind) {
      case Kind::text:
        out += n.text;
        break;
      case Kind::code:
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
        // Links and images share one form and differ in the leading "!". The title and its bar
        // appear just when a title is set.
        out += std::string(n.kind == Kind::image ? "!" : "") + "[" + dump(n.children) + "](" +
               n.url + (n.title.empty() ? "" : "|" + n.title) + ")";
        break;
      case Kind::line_break:
        // Writes a backslash and the letter n, two visible characters, so a hard break cannot be
        // mistaken for a newline left in the text.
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
  // Markers that find no partner stay as literal text, and underscores inside a word never open
  // emphasis. A soft line end becomes one space, unlike the hard breaks made by two spaces, a
  // backslash or a br tag.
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
  // Either nesting order is accepted, since both render alike; the test insists on one strong and
  // one emphasis around the same text.
  const MarkdownInlines tree = parse_markdown_inlines("***both***");
  ASSERT_EQ(tree.size(), 1u);
  const MarkdownInline& outer = tree[0];
  ASSERT_EQ(outer.children.size(), 1u);
  const MarkdownInline& inner = outer.children[0];
  EXPECT_TRUE((outer.kind == Kind::strong && inner.kind == Kind::emphasis) ||
              (outer.kind == Kind::emphasis && inner.kind == Kind::strong));
  EXPECT_EQ(markdown_plain_text(tree), "both");
}

TEST(MarkdownInlines, PlainText) {
  // Styling and link targets vanish, and the hard break adds nothing, so "d" and "f" meet as "df".
  EXPECT_EQ(markdown_plain_text(parse_markdown_inlines("a **b** `c` [d](e)  \nf")), "a b c df");
}

TEST(MarkdownBlocks, Structure) {
  // Nearly every block kind in one source, often without a blank line between neighbours, so the
  // test also covers where one block ends and the next begins. The "---" under "Setext" makes a
  // level 2 heading, whereas "***" after a blank line is a thematic break.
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
  // The leading tab is expanded to four spaces even inside a fence.
  EXPECT_EQ(b[3].lines, (std::vector<std::string>{"int x;", "    indented"}));
  EXPECT_EQ(b[4].kind, BlockKind::code_block);
  EXPECT_EQ(b[4].info, "");
  EXPECT_EQ(b[4].lines, (std::vector<std::string>{"code"}));

  EXPECT_EQ(b[5].kind, BlockKind::block_quote);
  ASSERT_EQ(b[5].children.size(), 1u);
  // The second line has no ">" but continues the open paragraph, so it stays in the quote.
  EXPECT_EQ(dump(b[5].children[0].inlines), "quoted lazy");

  EXPECT_EQ(b[6].kind, BlockKind::thematic_break);

  const MarkdownBlock& list = b[7];
  EXPECT_EQ(list.kind, BlockKind::list);
  EXPECT_TRUE(list.ordered);
  // The first item sets the start number.
  EXPECT_EQ(list.start, 3);
  EXPECT_EQ(list.delimiter, '.');
  EXPECT_TRUE(list.tight);
  ASSERT_EQ(list.items.size(), 2u);
  ASSERT_EQ(list.items[1].size(), 2u);
  EXPECT_EQ(dump(list.items[1][0].inlines), "four");
  EXPECT_EQ(list.items[1][1].kind, BlockKind::list);
  EXPECT_FALSE(list.items[1][1].ordered);
  EXPECT_EQ(list.items[1][1].delimiter, '-');

  const MarkdownBlock& table = b[8];
  EXPECT_EQ(table.kind, BlockKind::table);
  EXPECT_EQ(table.align, (std::vector<TableAlign>{TableAlign::center, TableAlign::right}));
  // The header counts as row 0; the alignment line is not a row.
  ASSERT_EQ(table.rows.size(), 3u);
  EXPECT_EQ(dump(table.rows[0][1]), "b:");
  // A bar inside a code span does not split the cell.
  EXPECT_EQ(dump(table.rows[1][0]), "`x|y`");
  EXPECT_EQ(dump(table.rows[1][1]), "**z**");
  ASSERT_EQ(table.rows[2].size(), 2u);  // short rows are padded to the column count
  EXPECT_TRUE(table.rows[2][1].empty());
}

TEST(MarkdownBlocks, LooseListsAndLineEnds) {
  // CR LF, a lone CR and LF each end a line. One blank line between the first two items is enough
  // to make the whole list loose.
  const MarkdownDocument doc = parse_markdown("* a\r\n\r\n* b\r* c\n");
  ASSERT_EQ(doc.blocks.size(), 1u);
  EXPECT_FALSE(doc.blocks[0].tight);
  EXPECT_EQ(doc.blocks[0].items.size(), 3u);
  EXPECT_EQ(doc.blocks[0].delimiter, '*');
}

TEST(MarkdownBlocks, InvalidUtf8AndEmptyInput) {
  EXPECT_TRUE(parse_markdown("").blocks.empty());
  EXPECT_TRUE(parse_markdown("\n  \n").blocks.empty());
  // The invalid byte is replaced by U+FFFD, and the text before it is kept.
  const MarkdownDocument doc = parse_markdown("a\xFF");
  ASSERT_EQ(doc.blocks.size(), 1u);
  EXPECT_EQ(dump(doc.blocks[0].inlines), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace corvane::text
