/*
 * Checks the Unicode white space helpers, HTML escaping and the Regex wrapper, mostly at the
 * edges: invalid UTF-8, empty input, unmatched groups and offsets past the end. The string helpers
 * take text and return the result, while a regex search can also fill a RegexMatch supplied by the
 * caller. Positions are counted in bytes throughout, even where matching works on whole
 * characters. Regex options choose between UTF-8 and byte matching, and with it how malformed
 * subjects are treated.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/util/regex.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::util {
namespace {

TEST(UnicodeSpace, PythonIsspaceSet) {
  const std::vector<char32_t> spaces = {0x09,   0x0a,   0x0b,   0x0c,   0x0d,   0x1c,   0x1d,
                                        0x1e,   0x1f,   0x20,   0x85,   0xa0,   0x1680, 0x2000,
                                        0x2005, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  for (char32_t c : spaces)
    EXPECT_TRUE(is_unicode_space(c)) << std::hex << static_cast<uint32_t>(c);
  // Near misses: 0x84 and 0x86 flank the accepted 0x85, and 0x200b comes right after the accepted
  // 0x200a.
  const std::vector<char32_t> others = {0x00,   0x08,   0x21,   'a',    0x84,  0x86,
                                        0x180e, 0x200b, 0x2060, 0xfeff, 0xfffd};
  for (char32_t c : others)
    EXPECT_FALSE(is_unicode_space(c)) << std::hex << static_cast<uint32_t>(c);
}

TEST(UnicodeSpace, TrimBothEnds) {
  EXPECT_EQ(trim_unicode_view(" \t\u3000x y\u00a0\r"), "x y");
  EXPECT_EQ(trim_unicode("\xC2\xA0\u3000 text \u2003\n"), "text");
  EXPECT_EQ(trim_unicode("\u2003"), "");
  EXPECT_EQ(trim_unicode(""), "");
  EXPECT_EQ(trim_unicode("\u00e9"), "\u00e9");
  // Invalid bytes are not white space, and a stray continuation byte is not eaten.
  EXPECT_EQ(trim_unicode(" \xA0 "), "\xA0");
  // 0x80 is also the last byte of U+3000 (E3 80 80), so trimming from the end must recognise the
  // whole sequence before removing anything.
  EXPECT_EQ(trim_unicode(" a\x80"), "a\x80");
}

TEST(UnicodeSpace, CollapseRuns) {
  // A run mixing ASCII and wide spaces becomes one ASCII space, and runs at either end vanish.
  EXPECT_EQ(collapse_unicode_space("  a \t\u3000 b\n\u00a0c  "), "a b c");
  EXPECT_EQ(collapse_unicode_space("\u2003\n"), "");
  EXPECT_EQ(collapse_unicode_space("x\xFF  y"), "x\xFF y");
}

TEST(HtmlEscape, QuoteModes) {
  // The input already holds an entity, which gets escaped again to &amp;amp;, so text must pass
  // through html_escape only once.
  const std::string in = R"(<a href="x" title='y'>&amp;</a>)";
  EXPECT_EQ(html_escape(in), R"(&lt;a href="x" title='y'&gt;&amp;amp;&lt;/a&gt;)");
  // Single quotes stay as they are in this mode, so the result fits only attributes delimited by
  // double quotes.
  EXPECT_EQ(html_escape(in, HtmlQuotes::attribute),
            R"(&lt;a href=&quot;x&quot; title='y'&gt;&amp;amp;&lt;/a&gt;)");
  EXPECT_EQ(html_escape(in, HtmlQuotes::both),
            R"(&lt;a href=&#34;x&#34; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;)");
  EXPECT_EQ(html_escape("plain \u00e9"), "plain \u00e9");
}

TEST(Regex, SearchMatchAndGroupsWithByteOffsets) {
  const Regex re(R"((\w+)=(\d+)?)");
  RegexMatch m;
  ASSERT_TRUE(re.search("ké=12 x=", 0, m));
  EXPECT_EQ(m.begin(), 0u);
  EXPECT_EQ(m.end(), 6u);  // "ké" is three bytes
  EXPECT_EQ(m.group(1), "ké");
  EXPECT_EQ(m.group(2), "12");
  // Resuming at the previous end, 6, skips the space and finds "x=" at byte 7. The optional digits
  // took no part, and only span() shows that, since group() returns "" for an unmatched group as
  // well as for a number out of range.
  ASSERT_TRUE(re.search("ké=12 x=", 6, m));
  EXPECT_EQ(m.span(0).begin, 7u);
  EXPECT_FALSE(m.span(2).matched());
  EXPECT_EQ(m.group(2), "");
  EXPECT_EQ(m.group(9), "");

  // match() is tied to the given offset: the space at 0 fails it, whereas search() would move on.
  EXPECT_FALSE(re.match(" a=1", 0, m));
  EXPECT_TRUE(re.match(" a=1", 1, m));
  EXPECT_FALSE(re.search("", 0, m));
  EXPECT_FALSE(re.search("a=1", 4, m));  // start past the end
  EXPECT_EQ(re.groups(), 2u);
}

TEST(Regex, UnicodeClassesAndCaseFolding) {
  EXPECT_TRUE(Regex(R"(^\w+$)").search("日本語"));
  EXPECT_TRUE(Regex(R"(^\s$)").search("\u3000"));
  EXPECT_TRUE(Regex("straße", {.caseless = true}).search("STRAßE"));
  // Byte mode: classes know ASCII only.
  EXPECT_FALSE(Regex(R"(^\s$)", {.utf = false}).search("\u3000"));
  EXPECT_TRUE(Regex("<BR>", {.caseless = true, .utf = false}).search("a<br>"));
}

TEST(Regex, InvalidUtf8Subjects) {
  // Without invalid_utf such a subject matches nothing; with it the valid parts still match.
  EXPECT_FALSE(Regex("abc").search("\xFF abc"));
  EXPECT_TRUE(Regex("abc", {.invalid_utf = true}).search("\xFF abc"));
  EXPECT_TRUE(Regex("abc", {.utf = false}).search("\xFF abc"));
}

TEST(Regex, FindAllSkipsEmptyMatchesByCharacter) {
  const Regex digits(R"(\d*)");
  // "1" ends at byte 1, where an empty match precedes é. The scan then steps over both bytes of é
  // to 3, takes "23", and ends with an empty match at 5.
  std::vector<std::string> found = digits.find_all("1é23", 0);
  EXPECT_EQ(found, (std::vector<std::string>{"1", "", "23", ""}));
  const auto all = Regex(R"((a)|b)").find_all("abab");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].begin(), 1u);
  EXPECT_FALSE(all[1].span(1).matched());
  // Matches in which group 1 took no part are dropped, so the two "b" hits add no empty strings.
  EXPECT_EQ(Regex(R"((a)|b)").find_all("abab", 1), (std::vector<std::string>{"a", "a"}));
  // Byte mode steps over one byte at a time.
  EXPECT_EQ(Regex("x*", {.utf = false}).find_all("\xC3\xA9", 0).size(), 3u);
}

TEST(Regex, NewlineLfOnly) {
  EXPECT_TRUE(Regex("(?m)^b", {.newline_lf = true}).search("a\nb"));
  // With LF as the only newline, ^ does not match after a lone CR in multiline mode.
  EXPECT_FALSE(Regex("(?m)^b", {.newline_lf = true}).search("a\rb"));
}

TEST(Regex, BadPatternThrows) {
  // The unclosed group is noticed only at the end of the three-byte pattern, hence offset 3.
  try {
    Regex re("a(b");
    FAIL() << "compiled";
  } catch (const RegexError& e) {
    EXPECT_NE(std::string(e.what()).find("a(b"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("offset 3"), std::string::npos);
  }
  EXPECT_THROW(Regex("\xFF", {}), RegexError);  // not UTF-8
}

}  // namespace
}  // namespace corvane::util
