// Styled console output, Markdown rendering and the thinking spinner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/cli/console.hpp"
#include "corvane/cli/markdown_render.hpp"
#include "corvane/cli/style.hpp"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;

// ------------------------------------------------------------------------------------------
// Markdown, plain text: exact output.

struct PlainCase {
  // The name becomes the suffix of the generated test name, so it must be unique in the table and
  // hold only letters, digits or underscores.
  const char* name;
  const char* markdown;
  const char* expected;
  // Rows that stop after three strings get these defaults. The rule case gives only a width, 6,
  // and leaves wrapping off.
  int width = 80;
  bool wrap = false;
};

// Wrapping is off unless asked for, so width then matters only to constructs that fill the line,
// such as a horizontal rule.
std::string plain(std::string_view md, int width = 80, bool wrap = false) {
  MarkdownOptions o;
  o.ansi = false;
  o.width = width;
  o.wrap = wrap;
  return render_markdown(md, o);
}

// Wrapping is on here, unlike in plain(), so a comparison of the two has to pass wrap = true to
// plain().
std::string ansi(std::string_view md, int width = 80, bool color = true) {
  MarkdownOptions o;
  o.ansi = true;
  o.color = color;
  o.width = width;
  o.wrap = true;
  return render_markdown(md, o);
}

// Expected strings are compared byte for byte and end without a newline. List numbers count up
// from the first one written: "8. 1. 1." comes out as 8, 9, 10, with the shorter numbers padded to
// line up with "10.". Widths are display columns, not bytes or characters: at width 7 three CJK
// characters take 6 columns, and a fourth would need 8, so the line breaks after the third.
const PlainCase kPlainCases[] = {
    {"AtxHeadingsLoseTheirMarkers", "# Title\n\n## Part two ##\n\n### Detail",
     "Title\n=====\n\nPart two\n--------\n\nDetail"},
    {"SetextHeadings", "Big\n===\n\nSmall\n---", "Big\n===\n\nSmall\n-----"},
    {"EmphasisMarkersRemoved", "Some *em*, **strong**, ***both***, __under__, ~~gone~~ and `code`.",
     "Some em, strong, both, under, gone and `code`."},
    {"IntrawordUnderscoresStay", "snake_case_name and _em_ and file__init__py",
     "snake_case_name and em and file__init__py"},
    {"UnmatchedDelimitersStayLiteral", "a * b ** c _ d ~~e", "a * b ** c _ d ~~e"},
    {"SingleTildeIsNotStrikethrough", "about ~5 minutes, ~10 at most",
     "about ~5 minutes, ~10 at most"},
    {"BackslashEscapes", "\\*not em\\* and \\# and \\`tick\\`", "*not em* and # and `tick`"},
    {"CodeSpanKeepsMarkupLiteral", "`**x** and _y_` done", "`**x** and _y_` done"},
    {"DoubleBacktickCodeSpan", "``a ` b``", "`a ` b`"},
    {"LinkShowsTextThenUrl", "See [the docs](https://d.example/x \"Title\") now.",
     "See the docs (https://d.example/x) now."},
    {"LinkWithParenthesesInUrl", "[wiki](https://w.example/A_(b))",
     "wiki (https://w.example/A_(b))"},
    {"AutolinkShownOnce", "<https://a.example/p> and <me@mail.example>",
     "https://a.example/p and me@mail.example"},
    {"LinkWhoseTextIsTheUrl", "[https://a.example](https://a.example)", "https://a.example"},
    {"ImageShowsAltAndSource", "![diagram](img/d.png)", "diagram (img/d.png)"},
    {"BracketsWithoutDestinationStay", "[1] and [x]", "[1] and [x]"},
    {"SoftBreaksJoinLines", "one\ntwo\n   three", "one two three"},
    {"HardBreaks", "one  \ntwo\\\nthree<br>four", "one\ntwo\nthree\nfour"},
    {"Entities", "&lt;b&gt; &amp; &#65;&#x42; &bogus; &", "<b> & AB &bogus; &"},
    {"NestedBulletsChangeSymbol", "- a\n- b\n  - c\n    - d\n- e",
     "\u2022 a\n\u2022 b\n  \u25e6 c\n    \u25aa d\n\u2022 e"},
    {"OrderedListKeepsStartAndAlignsNumbers", "8. eight\n1. nine\n1. ten",
     " 8. eight\n 9. nine\n10. ten"},
    {"LooseListKeepsBlankLines", "- a\n\n- b", "\u2022 a\n\n\u2022 b"},
    {"ItemContinuationIsIndented", "1. first line\n   second paragraph\n\n   more\n2. next",
     "1. first line second paragraph\n\n   more\n\n2. next"},
    {"ShallowNestedListUnderNumber", "1. step\n  - detail\n2. step",
     "1. step\n   \u25e6 detail\n2. step"},
    {"ListInterruptsParagraph", "Steps:\n1. one\n2. two\n- x",
     "Steps:\n\n1. one\n2. two\n\n\u2022 x"},
    {"NumberOtherThanOneDoesNotInterruptParagraph", "In the year\n2023. it rained",
     "In the year 2023. it rained"},
    {"BlockQuotesNest", "> quoted *text*\nlazy line\n> > inner",
     "\u2502 quoted text lazy line\n\u2502\n\u2502 \u2502 inner"},
    {"FencedCodeIsIndentedVerbatim", "```python\ndef f():\n    return **x**\n```\nafter",
     "    def f():\n        return **x**\n\nafter"},
    {"TildeFenceAndUnclosedFence", "~~~\na\n~~~\n\n```\nopen", "    a\n\n    open"},
    {"IndentedCode", "para\n\n    code line\n\n    more", "para\n\n    code line\n\n    more"},
    {"HorizontalRuleSpansTheWidth", "a\n\n***\n\nb",
     "a\n\n\u2500\u2500\u2500\u2500\u2500\u2500\n\nb", 6},
    {"TabsExpand", "\tcode\n\n-\tone\n\tmore", "    code\n\n\u2022 one more"},
    {"CarriageReturns", "# T\r\n\r\nx\r\ny", "T\n=\n\nx y"},
    {"EmptyInput", "", ""},
    {"WrapsAtWordBoundaries", "the quick brown fox jumps over the lazy dog",
     "the quick brown\nfox jumps over\nthe lazy dog", 15, true},
    {"LongWordIsSplit", "abcdefghijkl xy", "abcdefgh\nijkl xy", 8, true},
    {"WideCharactersWrapByColumns", "\u4e2d\u6587\u6bb5\u843d\u6362\u884c",
     "\u4e2d\u6587\u6bb5\n\u843d\u6362\u884c", 7, true},
    {"WrappedItemsKeepTheirIndent", "- alpha beta gamma delta\n  - one two three four",
     "\u2022 alpha beta\n  gamma delta\n  \u25e6 one two\n    three four", 14, true},
    {"WrappedQuote", "> alpha beta gamma delta epsilon",
     "\u2502 alpha beta\n\u2502 gamma delta\n\u2502 epsilon", 13, true},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlainCase. Without it a failure would dump the raw bytes of the struct instead of the case name.
void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.name; }

class MarkdownPlain : public ::testing::TestWithParam<PlainCase> {};

TEST_P(MarkdownPlain, RendersExactly) {
  const auto& c = GetParam();
  // The Markdown source is streamed so that a failure shows the input beside the two outputs.
  EXPECT_EQ(plain(c.markdown, c.width, c.wrap), c.expected) << c.markdown;
}

// The lambda replaces the default numeric suffixes with the case names, so a single case can be
// picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Markdown, MarkdownPlain, ::testing::ValuesIn(kPlainCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MarkdownTable, AlignsColumnsByDisplayWidth) {
  // The rows cover a double-width cell, a pipe inside a code span, an escaped pipe and a row with
  // its last cell missing. Neither of those two pipes may split its cell.
  const std::string md =
      "| Name | Qty | Note |\n"
      "|:-----|----:|:----:|\n"
      "| \u82f9\u679c | 3 | \U0001F34E fruit |\n"
      "| banana | 12 | `a|b` |\n"
      "| x \\| y | 1 |\n";
  // Each column is as wide as its widest cell plus one space on either side: "banana" gives 6 + 2
  // = 8 dashes, and the emoji cell gives 2 + 1 + 5 = 8, so 10 dashes. When centring leaves an odd
  // number of spare columns, the extra one goes to the right: `a|b` takes 5 of 8, leaving 1 on the
  // left and 2 on the right.
  const std::string expected =
      "\u250c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u252c\u2500\u2500\u2500\u2500\u2500"
      "\u252c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2510\n"
      "\u2502 Name   \u2502 Qty \u2502   Note   \u2502\n"
      "\u251c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u253c\u2500\u2500\u2500\u2500\u2500"
      "\u253c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2524\n"
      "\u2502 \u82f9\u679c   \u2502   3 \u2502 \U0001F34E fruit \u2502\n"
      "\u2502 banana \u2502  12 \u2502  `a|b`   \u2502\n"
      "\u2502 x | y  \u2502   1 \u2502          \u2502\n"
      "\u2514\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2534\u2500\u2500\u2500\u2500\u2500"
      "\u2534\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2518";
  EXPECT_EQ(plain(md), expected);
}

// Every line of a drawn table occupies the same number of columns, in both modes, however
// the cells mix CJK, emoji, combining marks and styles.
TEST(MarkdownTable, EveryLineHasTheSameWidth) {
  // The table has to come last, because everything from its top-left corner to the end of the
  // output is measured as table.
  const std::string md =
      "Intro paragraph.\n\n"
      "| \u540d\u524d | **Status** | Comment |\n"
      "|---|:---:|---:|\n"
      "| \u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8 | \u2705 done | e\u0301t\u00e9 |\n"
      "| *x* | `code` | [link](https://l.example) |\n"
      "| \U0001F600\U0001F600 | | \u00a0 |\n";
  for (bool color : {true, false}) {
    // At width 30 the last column cannot keep its natural size, since the link with its URL alone
    // takes 24 columns, so this output also covers tables whose cells wrap.
    for (const std::string& out : {plain(md), ansi(md, 80, color), ansi(md, 30, color)}) {
      std::vector<int> widths;
      size_t pos = out.find("\u250c");
      ASSERT_NE(pos, std::string::npos) << out;
      std::string table = out.substr(pos);
      size_t start = 0;
      // With <=, a trailing newline would add an empty line of width 0 and fail the comparison, so
      // the loop also checks that the output ends right after the bottom border.
      while (start <= table.size()) {
        size_t nl = table.find('\n', start);
        if (nl == std::string::npos) nl = table.size();
        // The styled rows hold different numbers of escape sequences, so the widths agree only if
        // display_width counts those as zero columns.
        widths.push_back(display_width(table.substr(start, nl - start)));
        start = nl + 1;
      }
      // Two borders, the header, the separator and three rows make seven lines; wrapped cells can
      // only add to that.
      ASSERT_GE(widths.size(), 7u) << out;
      for (int w : widths) EXPECT_EQ(w, widths.front()) << out;
    }
  }
}

TEST(MarkdownTable, ShrinksToTheWidthByWrappingCells) {
  const std::string md =
      "| Name | Description |\n|---|---|\n"
      "| \u82f9\u679c | \u8fd9\u662f\u4e00\u4e2a\u975e\u5e38\u957f\u7684\u63cf\u8ff0 |\n"
      "| banana | a long english description |\n";
  // The table fills the 24 columns exactly: 6 + 2 for the first column, 11 + 2 for the second and
  // 3 vertical bars. The word "description" needs all 11 columns, while the CJK text breaks after
  // five characters (10 columns) because a sixth would need 12.
  const std::string expected =
      "\u250c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u252c\u2500\u2500\u2500\u2500\u2500"
      "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2510\n"
      "\u2502 Name   \u2502 Description \u2502\n"
      "\u251c\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u253c\u2500\u2500\u2500\u2500\u2500"
      "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2524\n"
      "\u2502 \u82f9\u679c   \u2502 \u8fd9\u662f\u4e00\u4e2a\u975e  \u2502\n"
      "\u2502        \u2502 \u5e38\u957f\u7684\u63cf\u8ff0  \u2502\n"
      "\u2502 banana \u2502 a long      \u2502\n"
      "\u2502        \u2502 english     \u2502\n"
      "\u2502        \u2502 description \u2502\n"
      "\u2514\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2534\u2500\u2500\u2500\u2500\u2500"
      "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2518";
  EXPECT_EQ(plain(md, 24, true), expected);
  // Without wrapping the table keeps its natural width.
  EXPECT_NE(plain(md, 24, false).find("a long english description"), std::string::npos);
}

TEST(MarkdownTable, RowsShorterOrLongerThanTheHeaderAreEvenedOut) {
  // The header fixes the column count at two: the short row gets a blank cell and the third cell
  // of the long row is dropped.
  const std::string out = plain("| a | b |\n|---|---|\n| 1 |\n| 2 | 3 | 4 |\n");
  EXPECT_NE(out.find("\u2502 1 \u2502   \u2502"), std::string::npos) << out;
  EXPECT_NE(out.find("\u2502 2 \u2502 3 \u2502"), std::string::npos) << out;
  // This searches the whole output, so the digit 4 must not appear in another cell of the input.
  EXPECT_EQ(out.find('4'), std::string::npos) << out;
}

// Pipes alone do not make a table, so the two lines stay one paragraph and the soft break between
// them becomes a space.
TEST(MarkdownTable, NeedsADelimiterRow) { EXPECT_EQ(plain("a | b\nc | d"), "a | b c | d"); }

// ------------------------------------------------------------------------------------------
// Markdown, terminal: the key escape sequences.

TEST(MarkdownAnsi, StylesInlineMarkup) {
  // Styled runs do not nest. In "**bold `code`**" the bold run is reset before the code span opens
  // with its own full sequence, so a reset never has to bring back an outer style. The indent of
  // fenced code stays outside the escapes.
  struct Case {
    const char* markdown;
    const char* expected;
  } cases[] = {
      {"**b**", "\033[1mb\033[0m"},
      {"*i*", "\033[3mi\033[0m"},
      {"~~s~~", "\033[9ms\033[0m"},
      {"***bi***", "\033[1;3mbi\033[0m"},
      {"`c`", "\033[1;36mc\033[0m"},
      {"**bold `code`**", "\033[1mbold \033[0m\033[1;36mcode\033[0m"},
      {"[docs](https://d.example)", "\033[4;34mdocs\033[0m\033[2m (https://d.example)\033[0m"},
      {"# Head", "\033[1;4mHead\033[0m"},
      {"### Head", "\033[1mHead\033[0m"},
      {"- item", "\033[33m\u2022\033[0m item"},
      {"> q", "\033[2m\u2502 \033[0mq"},
      {"```\nx = 1\n```", "    \033[36mx = 1\033[0m"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(ansi(c.markdown), c.expected) << c.markdown;
}

TEST(MarkdownAnsi, WithoutColourKeepsAttributes) {
  EXPECT_EQ(ansi("`c` **b**", 80, false), "\033[1mc\033[0m \033[1mb\033[0m");
  // The bullet's only style is a colour, so without colour it carries no escape sequence at all,
  // not even an empty one or a lone reset.
  EXPECT_EQ(ansi("- x", 80, false), "\u2022 x");
}

TEST(MarkdownAnsi, RuleUsesTheWidth) {
  // The line character takes three bytes in UTF-8, so the expected rule is built by repetition: 12
  // columns are 36 bytes.
  std::string rule;
  for (int i = 0; i < 12; ++i) rule += "\u2500";
  EXPECT_EQ(ansi("---", 12), "\033[2m" + rule + "\033[0m");
}

// Apart from headings and code spans, the terminal rendering is the plain one plus styles.
TEST(MarkdownAnsi, SameLayoutAsPlainText) {
  // No document here has a heading or a code span, because plain mode underlines headings with a
  // second line and keeps the backticks, which would make the stripped text differ.
  const char* docs[] = {
      "Some *em* and **strong** words that go on for a while so that they wrap around.",
      "1. first\n2. second with [a link](https://x.example/a/very/long/path)\n   - nested",
      "> quote with **bold**\n>\n> and more",
      "| a | b |\n|---|---|\n| \u4e2d\u6587 | **x** |",
  };
  for (const char* md : docs) {
    EXPECT_EQ(strip_ansi(ansi(md, 40)), plain(md, 40, true)) << md;
  }
}

TEST(MarkdownAnsi, InvalidUtf8IsReplaced) {
  // The byte 0xff can never occur in UTF-8. The space after it also ends the hex escape; without
  // it the "b" of "byte" would be read as another hex digit.
  std::string out = plain("bad \xff byte");
  EXPECT_EQ(out, "bad \xef\xbf\xbd byte");
}

// An answer longer than any model writes (a server that misbehaves) is printed as it came,
// without building its tree; up to the limit it is rendered.
TEST(MarkdownAnsi, TextsPastTheLimitAreNotRendered) {
  std::string line = "**bold** and `code`\n";
  // Filled with whole lines up to the last one that fits, so adding one more line is certain to
  // pass the limit.
  std::string at_limit;
  while (at_limit.size() + line.size() <= kMaxRenderedMarkdown) at_limit += line;
  // Rendering consumes the bold markers, so finding none shows that the text was still parsed.
  EXPECT_EQ(ansi(at_limit).find("**"), std::string::npos);

  std::string over = at_limit + line + "bad \xff byte\n\n";
  ASSERT_GT(over.size(), kMaxRenderedMarkdown);
  std::string out = ansi(over);
  EXPECT_EQ(out.find('\033'), std::string::npos);
  // The newline between the two lines survives here, whereas rendering would have joined them with
  // a space.
  EXPECT_TRUE(out.starts_with("**bold** and `code`\n**bold**"));
  // Unrendered text is still cleaned up: the invalid byte becomes U+FFFD and the trailing newlines
  // are removed.
  EXPECT_TRUE(out.ends_with("bad \xef\xbf\xbd byte")) << out.substr(out.size() - 20);
}

// ------------------------------------------------------------------------------------------
// Console.

// A console writing to a temporary file whose content can be read back.
class ConsoleFile {
 public:
  // The temporary file has no name to clean up and disappears when it is closed.
  ConsoleFile() : file_(std::tmpfile()) {}
  // Tests declare the ConsoleFile before the Console and Spinner that write to it. Destruction
  // runs in reverse, so the stream is closed only after both are gone.
  ~ConsoleFile() { std::fclose(file_); }
  FILE* file() const { return file_; }
  // Flushes what stdio still buffers, then reads with explicit offsets. pread leaves the file
  // position alone, so this can be called between writes, or while the spinner is drawing, without
  // moving where the next output lands. A file of 5000 bytes is read as 4096, then 904, then 0,
  // which ends the loop.
  std::string content() const {
    std::fflush(file_);
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fileno(file_), buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  FILE* file_;
};

// Changes one environment variable for the length of a scope and puts it back afterwards. A null
// value means the variable is unset. It has to be declared before the Console that should see the
// change.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after the environment changes.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is removed again, not left behind as an empty string.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Console, PlainOutputHasNoEscapeCodes) {
  ConsoleFile f;
  Console c(f.file());
  EXPECT_FALSE(c.is_terminal());
  c.print_line("Goodbye!", style::bold | style::blue);
  c.print("Error: ", style::red);
  c.print_line("x");
  c.print_markdown("**Hello** `x`");
  // print leaves its line open, which puts "Error: " and "x" on one line, while print_line and
  // print_markdown each end theirs.
  EXPECT_EQ(f.content(), "Goodbye!\nError: x\nHello `x`\n");
}

TEST(Console, TerminalModeStylesText) {
  ConsoleFile f;
  // Terminal mode is forced because the output is a file. Setting the colour explicitly too keeps
  // the test independent of the environment it runs in.
  Console c(f.file(), {.terminal = true, .color = true});
  EXPECT_TRUE(c.is_terminal());
  // is_tty reports on the stream itself, so the forced terminal option does not change it.
  EXPECT_FALSE(c.is_tty());
  c.print_line("You", style::bold | style::blue);
  c.print_line("hint", style::dim);
  c.print_line("plain");
  c.print_markdown("**Hello**");
  EXPECT_EQ(f.content(), "\033[1;34mYou\033[0m\n\033[2mhint\033[0m\nplain\n\033[1mHello\033[0m\n");
  // Attributes come before the colour in the sequence, whatever order the flags are combined in.
  EXPECT_EQ(c.styled("x", style::red | style::bold | style::underline), "\033[1;4;31mx\033[0m");
  EXPECT_EQ(c.styled("x", style::gray), "\033[90mx\033[0m");
  // Empty text gives an empty result, with no stray escape pair.
  EXPECT_EQ(c.styled("", style::red), "");
}

TEST(Console, ColourFollowsTheEnvironment) {
  ConsoleFile f;
  {
    ScopedEnv no_color("NO_COLOR", "1");
    Console c(f.file(), {.terminal = true});
    EXPECT_FALSE(c.color());
    // NO_COLOR removes the colour only; bold is an attribute and stays.
    EXPECT_EQ(c.styled("x", style::bold | style::red), "\033[1mx\033[0m");
  }
  {
    // NO_COLOR is cleared first, in case the surrounding environment sets it, so that TERM alone
    // decides the outcome.
    ScopedEnv no_color("NO_COLOR", nullptr);
    ScopedEnv term("TERM", "dumb");
    EXPECT_FALSE(Console(f.file(), {.terminal = true}).color());
  }
  {
    ScopedEnv no_color("NO_COLOR", nullptr);
    ScopedEnv term("TERM", "xterm-256color");
    Console c(f.file(), {.terminal = true});
    EXPECT_TRUE(c.color());
    EXPECT_EQ(c.styled("x", style::red), "\033[31mx\033[0m");
  }
}

TEST(Console, WidthComesFromOptionsThenColumnsThenDefault) {
  ConsoleFile f;
  {
    ScopedEnv cols("COLUMNS", "123");
    EXPECT_EQ(Console(f.file()).width(), 123);
    EXPECT_EQ(Console(f.file(), {.width = 40}).width(), 40);
  }
  // A value that is empty, not a number, zero or negative is treated as if COLUMNS were not set.
  for (const char* bad : {"", "abc", "0", "-5"}) {
    ScopedEnv cols("COLUMNS", bad);
    EXPECT_EQ(Console(f.file()).width(), 80) << bad;
  }
  ScopedEnv cols("COLUMNS", nullptr);
  EXPECT_EQ(Console(f.file()).width(), 80);
}

TEST(Console, MarkdownFollowsTheMode) {
  ConsoleFile f;
  Console term(f.file(), {.terminal = true, .width = 20, .color = true});
  Console plain_console(f.file(), {.terminal = false, .width = 20});
  const std::string md = "# T\n\nword word word word word";
  // Four words take 19 of the 20 columns and a fifth would need 24, so the line breaks there.
  EXPECT_EQ(term.render_markdown(md), "\033[1;4mT\033[0m\n\nword word word word\nword");
  // Plain output is not wrapped: it goes to files and pipes.
  EXPECT_EQ(plain_console.render_markdown(md), "T\n=\n\nword word word word word");
}

TEST(Console, OutputClearsAndRedrawsTheStatusLine) {
  ConsoleFile f;
  Console c(f.file(), {.terminal = true});
  c.set_status("STATUS");
  c.print_line("one");
  c.print("partial");  // no newline: the status waits for the line to end
  c.set_status("STATUS2");
  c.print_line(" end");
  c.clear_status();
  c.print_line("after");
  // While a status is on screen, a print first clears it and draws it again only once the output
  // ends in a newline. After "partial" the line is still open, so STATUS2 is merely remembered: "
  // end" follows with no clear in between, and the new status appears after its newline. Once the
  // status is cleared, "after" is printed without any escapes.
  EXPECT_EQ(f.content(),
            "\rSTATUS\033[K"
            "\r\033[Kone\nSTATUS"
            "\r\033[Kpartial"
            " end\nSTATUS2"
            "\r\033[K"
            "after\n");
}

TEST(Console, StatusLineIsIgnoredOutsideTerminalMode) {
  ConsoleFile f;
  Console c(f.file());
  c.set_status("STATUS");
  c.print_line("one");
  c.clear_status();
  EXPECT_EQ(f.content(), "one\n");
}

// ------------------------------------------------------------------------------------------
// Spinner.

// Polls `cond` for up to 5 s (the spinner runs on its own thread and offers nothing to wait on).
template <class F>
bool eventually(F cond) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check catches a condition that became true during the final sleep.
  return cond();
}

size_t count(const std::string& s, std::string_view what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches would be counted too.
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(Spinner, AnimatesTheDotsOnItsOwnThread) {
  ConsoleFile f;
  Console c(f.file(), {.terminal = true, .color = true});
  Spinner s(c);
  EXPECT_FALSE(s.running());
  s.start();
  EXPECT_TRUE(s.running());
  // No event loop runs here: frames advance by themselves.
  ASSERT_TRUE(eventually([&] { return f.content().find("\u2839") != std::string::npos; }))
      << f.content();
  // The output is compared as a whole from here on, so no frame may be written once stop() has
  // returned.
  s.stop();
  EXPECT_FALSE(s.running());
  std::string out = f.content();
  // rfind with position 0 can only match at the start, so this tests that the output begins with
  // the first frame and the default label.
  EXPECT_EQ(out.rfind("\r\033[32m\u280b\033[0m \033[2mCorvane is thinking...\033[0m\033[K", 0), 0u)
      << out;
  EXPECT_NE(out.find("\033[32m\u2819\033[0m"), std::string::npos);
  // Stopping clears the line and nothing follows, not even after more than one frame interval
  // (what is checked here is the absence of output over time).
  EXPECT_EQ(out.substr(out.size() - 4), "\r\033[K");
  std::this_thread::sleep_for(3 * Spinner::kInterval);
  EXPECT_EQ(f.content(), out);
  s.stop();  // stopping twice is harmless
  EXPECT_EQ(f.content(), out);
}

TEST(Spinner, DrawsNothingWhenDisabledOrNotATerminal) {
  ConsoleFile f1, f2;
  Console term(f1.file(), {.terminal = true});
  Console pipe(f2.file());
  // One spinner is switched off by its last argument, the other by a console that is not in
  // terminal mode; each reason has to be enough by itself.
  Spinner disabled(term, "x", false);
  Spinner not_terminal(pipe);
  // Neither starts an animation thread, so nothing can be drawn later either.
  for (Spinner* s : {&disabled, &not_terminal}) {
    s->start();
    EXPECT_FALSE(s->running());
    EXPECT_EQ(s->frames(), 0u);
  }
  // Stopping a spinner that never ran is allowed and writes nothing.
  disabled.stop();
  not_terminal.stop();
  EXPECT_EQ(f1.content(), "");
  EXPECT_EQ(f2.content(), "");
}

TEST(Spinner, PauseHidesItAroundPrints) {
  ConsoleFile f;
  Console c(f.file(), {.terminal = true, .color = false});
  Spinner s(c, "busy");
  s.start();
  size_t before;
  {
    Spinner::PauseGuard outer(s);
    {
      Spinner::PauseGuard inner(s);  // pauses nest
    }
    // Taken after the inner guard has gone. The output still ends with the clear sequence, so
    // leaving the inner guard has not resumed the drawing.
    before = f.content().size();
    EXPECT_EQ(f.content().substr(before - 4), "\r\033[K");
    // Two animation steps pass while paused and draw nothing.
    size_t paused_at = s.frames();
    // The frame counter keeps advancing during a pause, which proves that the animation thread had
    // its chance to draw and did not.
    ASSERT_TRUE(eventually([&] { return s.frames() >= paused_at + 2; }));
    EXPECT_EQ(f.content().size(), before);
    c.print_line("  \u21b3 progress");
  }
  // Resuming draws at once, below the printed line.
  std::string out = f.content();
  // No status line is on screen during the pause, so the printed line must start exactly at this
  // offset, with no clear sequence before it.
  std::string tail = out.substr(before);
  EXPECT_EQ(tail.rfind("  \u21b3 progress\n", 0), 0u) << tail;
  EXPECT_NE(tail.find("\033[2mbusy\033[0m"), std::string::npos) << tail;
  s.stop();
}

TEST(Spinner, PrintsWhileRunningLandAboveIt) {
  ConsoleFile f;
  Console c(f.file(), {.terminal = true, .color = false});
  Spinner s(c, "busy");
  s.start();
  // Printed from the test's thread while the spinner draws from its own, both through the same
  // console.
  c.print_line("line one");
  // The third "busy" means the spinner line was drawn at least twice more after its first
  // appearance, so stop() does not come too early for the checks below.
  ASSERT_TRUE(eventually([&] { return count(f.content(), "busy") >= 3; }));
  s.stop();
  std::string out = f.content();
  size_t at = out.find("line one");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(out.substr(at - 4, 4), "\r\033[K");        // the spinner line was cleared first
  EXPECT_EQ(out.substr(at + 8, 1), "\n");              // the print keeps its own line
  EXPECT_NE(out.find("busy", at), std::string::npos);  // and the spinner comes back after
}

}  // namespace
}  // namespace corvane::cli
