/*
 * Feeds small HTML inputs, one realistic page and some hostile shapes through the HTML helpers and
 * compares the output. Table tests pin the exact text that html_to_markdown, unescape_html and
 * strip_tags give. The DOM tests parse a document, look up nodes inside it and check editing and
 * serializing; those node pointers refer into a tree some owner must keep alive. The article tests
 * run extract_article and often pass its content_html on to html_to_markdown, so a change in
 * either can fail them. No state is shared between tests apart from constant page text.
 */
#include <gtest/gtest.h>

#include <string>

#include "corvane/text/html.hpp"
#include "corvane/text/readability.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::text {
namespace {

// One article container sits among navigation, sidebar, comments and footer. The extraction test
// searches for literal words from each part, so rewording the page means updating its kept and
// dropped lists too.
const char* kArticlePage = R"(<!DOCTYPE html>
<html><head><title>Corvid Cognition | Bird Notes</title>
<style>body { color: red; }</style>
<script>var tracking = "should never appear";</script></head>
<body>
<nav class="site-nav"><a href="/">Home</a> <a href="/about">About</a> <a href="/contact">Contact</a></nav>
<div id="sidebar"><h3>Popular posts</h3><ul><li><a href="/p1">Post one</a></li><li><a href="/p2">Post two</a></li></ul></div>
<div class="post-content">
  <h1>Corvid Cognition</h1>
  <p>Crows, ravens and jays belong to the corvid family, and they are among the most intelligent birds that have ever been studied by researchers.</p>
  <h2>Tool use</h2>
  <p>New Caledonian crows shape twigs into hooks, a skill that was long thought to be unique to humans and a few other primates, as <a href='https://science.example/hooks'>the <b>hook</b> study</a> describes.</p>
  <ul><li>They remember faces.</li><li>They plan ahead &amp; cache food.</li></ul>
  <p>Ravens can solve multi-step puzzles, wait for better rewards later, and even appear to understand what other ravens can see.<br>A new line follows.</p>
</div>
<div class="comments"><p>Great post, thanks for sharing it with everyone here!</p></div>
<footer><p>Copyright 2024 Bird Notes. All rights reserved, everywhere and always.</p></footer>
</body></html>)";

// Mismatched tags are part of the contract: "<h2>Open</h3>close" makes no heading, the tags just
// vanish and "Openclose" remains. Tag and attribute names match in either case, and a run of blank
// lines shrinks to one.
TEST(HtmlToMarkdown, Rules) {
  struct Case {
    const char* html;
    const char* markdown;
  };
  const Case cases[] = {
      {R"(<p>See <a class="x" href="https://a.example/?q=1&amp;r=2">the <b>docs</b></a>.</p>)",
       "See [the docs](https://a.example/?q=1&r=2)."},
      {"<A HREF='/rel'>Rel\nlink</A>", "[Rel\nlink](/rel)"},
      {"<a name=\"anchor\">no href</a>", "no href"},
      {"<h1>Title</h1><h3 class=\"c\">Sub <i>title</i></h3>text", "# Title\n\n### Sub title\ntext"},
      {"<h2>Open</h3>close", "Openclose"},
      {"<ul><li>one</li><li class=\"x\">t<b>w</b>o</li></ul>", "- one\n- two"},
      {"<p>a</p><div>b</div><section>c</section><article>d</article>e", "a\n\nb\n\nc\n\nd\n\ne"},
      {"x<br>y<br/>z<BR />w<hr>v", "x\ny\nz\nw\nv"},
      {"<script>var a = '<p>';</script><style>.a{}</style><p>kept</p>", "kept"},
      {"a  \t b\n\n\n\n\nc", "a b\n\nc"},
      {"&lt;tag&gt; &amp;amp; &#169; &#x263A; &eacute;", "<tag> &amp; © ☺ é"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(html_to_markdown(c.html), c.markdown);
  }
}

TEST(HtmlText, EntitiesAndTags) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Decoding runs once, so "&amp;lt;" ends as "&lt;" and not "<". A name without its semicolon
  // takes the longest known prefix: "&notit;" becomes the not sign followed by "it;". Zero, a
  // surrogate and 1114112 (0x110000, one past the last code point) each turn into U+FFFD.
  const Case cases[] = {
      {"&amp;lt;", "&lt;"},
      {"&#128512;&#x1F600;", "😀😀"},
      {"&#150;&#153;", "–™"},
      {"&copy2024 &amp &lt", "©2024 & <"},
      {"&notin; &notit;", "∉ ¬it;"},
      {"&unknown; & &#; &#xZZ;", "&unknown; & &#; &#xZZ;"},
      {"&#0;&#xD800;&#1114112;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&apos;&quot;&nbsp;x", "'\"\xC2\xA0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unescape_html(c.in), c.out);
  }
  // "</script >" does not close a script; the tag pattern then eats "< 2</script >".
  EXPECT_EQ(strip_tags("  <SCRIPT type=x>1 < 2</script >x<Style>a</STYLE>y <b>z</b> <> < a"),
            "1 xy z <> < a");
  // Without a closing tag the script element is not removed as a whole; just its opening tag goes
  // and the text after it stays.
  EXPECT_EQ(strip_tags("<p>a<script>never closed"), "anever closed");
}

// Character references beyond any code point (large enough to overflow the parser's counter)
// still give valid UTF-8, in text and in attribute values.
TEST(HtmlDom, OverlongCharacterReferencesGiveValidUtf8) {
  for (const char* ref : {"&#x1F60AAAAAAAAAA0;", "&#99999999999999;", "&#x110000;", "&#xD800;"}) {
    const std::string html = std::string("<p title=\"") + ref + "\">a" + ref + "b</p>";
    auto doc = parse_html(html);
    // The pointer leads into the tree held by doc, so doc has to outlive every use of p.
    HtmlNode* p = find_element(*doc, "p");
    ASSERT_NE(p, nullptr) << ref;
    EXPECT_TRUE(util::utf8_valid(p->text_content())) << ref;
    ASSERT_NE(p->attribute("title"), nullptr) << ref;
    EXPECT_TRUE(util::utf8_valid(*p->attribute("title"))) << ref;
  }
}

// The parser library drops strings it allocated on input like this (a tag name broken by '<'
// in a <noscript> before the doctype); the sanitizer build reports any block left unfreed.
TEST(HtmlDom, MalformedHeadLeaksNothing) {
  auto doc =
      parse_html("<noscript><!DOCTYPE html><html><head><title>A page &amp; more</title><st<yle>pd");
  HtmlNode* title = find_element(*doc, "title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text_content(), "A page & more");
  // The broken name still yields an element, found under the literal name "st<yle".
  EXPECT_NE(find_element(*doc, "st<yle"), nullptr);
}

TEST(HtmlDom, ParseEditAndSerialize) {
  auto doc = parse_html(R"(<p class="a  b" title='x "y"'>1 &lt; 2<br>3</p><script>a<b</script>)");
  HtmlNode* p = find_element(*doc, "p");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->has_class("b"));
  // Classes are compared as separate words, so the whole attribute value with its two spaces is
  // not a class.
  EXPECT_FALSE(p->has_class("a  b"));
  ASSERT_NE(p->attribute("title"), nullptr);
  EXPECT_EQ(*p->attribute("title"), "x \"y\"");
  // A br adds nothing to the text, which is why "2" and "3" meet as "23".
  EXPECT_EQ(p->text_content(), "1 < 23");
  // Serializing keeps the spaces in the class value but normalizes quoting: the single-quoted
  // title comes out in double quotes, with its inner quotes as &quot;.
  EXPECT_EQ(serialize_html(*p), R"(<p class="a  b" title="x &quot;y&quot;">1 &lt; 2<br>3</p>)");
  // Script text is not escaped.
  EXPECT_EQ(serialize_html(*find_element(*doc, "script")), "<script>a<b</script>");

  auto div = make_element("div");
  // take() detaches the node and hands over its ownership, and adopt() hangs it under div. The
  // node itself moves, so p can still be used below.
  adopt(*div, take(p));
  EXPECT_EQ(find_element(*doc, "p"), nullptr);
  EXPECT_EQ(p->parent, div.get());
  EXPECT_EQ(take(div.get()), nullptr);  // no parent
  remove_node(find_element(*div, "br"));
  EXPECT_EQ(serialize_html(*div),
            R"(<div><p class="a  b" title="x &quot;y&quot;">1 &lt; 23</p></div>)");
}

TEST(ExtractArticle, PicksMainContentOverBoilerplate) {
  Article a = extract_article(kArticlePage);
  EXPECT_EQ(a.title, "Corvid Cognition | Bird Notes");
  for (const char* kept : {"New Caledonian crows", "They remember faces.", "multi-step puzzles",
                           "href=\"https://science.example/hooks\""})
    EXPECT_NE(a.content_html.find(kept), std::string::npos) << kept;
  // "<h1>" and "class=" are in the list because the page's top heading and its class attributes
  // must go, while the href checked above must survive.
  for (const char* dropped :
       {"tracking", "Popular posts", "Home", "Great post", "Copyright", "<h1>", "class="})
    EXPECT_EQ(a.content_html.find(dropped), std::string::npos) << dropped;
}

TEST(ExtractArticle, SmallAndOddDocuments) {
  Article tiny = extract_article("<p>Hello</p>");
  EXPECT_EQ(tiny.title, "");
  EXPECT_EQ(html_to_markdown(tiny.content_html), "Hello");

  Article no_body = extract_article("just text, no markup");
  EXPECT_EQ(html_to_markdown(no_body.content_html), "just text, no markup");

  // Content spread over sibling paragraphs of one container is kept together.
  std::string page = "<html><body><div id=\"main\">";
  // Each paragraph carries commas and enough words to score alone, so a picker that kept just the
  // best one would lose the other four.
  for (int i = 0; i < 5; ++i)
    page += "<p>Paragraph " + std::to_string(i) +
            " has enough words, and commas, to be counted as real article content.</p>";
  page += "</div><div class=\"sidebar\"><a href=\"/x\">x</a></div></body></html>";
  std::string md = html_to_markdown(extract_article(page).content_html);
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(md.find("Paragraph " + std::to_string(i)), std::string::npos) << md;

  // Deep nesting is flattened, not recursed into.
  std::string deep;
  // This opens 200000 elements and closes none of them; one stack frame per level would exhaust
  // the stack.
  for (int i = 0; i < 100000; ++i) deep += "<div><b>";
  deep += "<p>Deep down there is still some text that should come out of the page.</p>";
  Article nested = extract_article(deep);
  EXPECT_NE(html_to_markdown(nested.content_html).find("Deep down there is still some text"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::text
