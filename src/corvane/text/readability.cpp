/*
 * Pulls the main content out of an HTML page as a title and a cleaned HTML fragment.
 * extract_article parses the page, prunes unwanted elements, lets Scorer rate the containers that
 * hold text, moves the winner and its related siblings into a new div, then cleans that div and
 * tidies its white space. Scores are keyed by node address, so pruning comes before scoring, and
 * nodes are moved rather than copied so that cleaning can still look them up. Class and id hints
 * steer pruning, scoring and cleaning, so attributes are stripped only after those steps. If under
 * 25 characters survive, the page is parsed again for a simpler fallback.
 */
#include "corvane/text/readability.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>

#include "corvane/text/html.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::text {

namespace {

// ---------------------------------------------------------------------------------------------
// Readability-style extraction

// Substring families of class and id values (lower-cased), as used by Readability scoring.
constexpr std::string_view kUnlikely[] = {
    "-ad-",       "ai2html", "banner",    "breadcrumbs",  "combx",    "comment",  "community",
    "cover-wrap", "disqus",  "extra",     "footer",       "gdpr",     "header",   "legends",
    "menu",       "related", "remark",    "replies",      "rss",      "shoutbox", "sidebar",
    "skyscraper", "social",  "sponsor",   "supplemental", "ad-break", "agegate",  "pagination",
    "pager",      "popup",   "yom-remote"};
// Hints that rescue an element from kUnlikely: a class of "sidebar-content" matches "sidebar"
// there but also "content" here, so the element stays.
constexpr std::string_view kMaybe[] = {"and",     "article", "body",  "column",
                                       "content", "main",    "shadow"};
// Each of class and id gains 25 points in class_weight when it contains one of these.
constexpr std::string_view kPositive[] = {"article", "body", "content", "entry",      "hentry",
                                          "h-entry", "main", "page",    "pagination", "post",
                                          "text",    "blog", "story"};
// The counterpart of kPositive: a match costs 25 points. Entries match anywhere in the value, so
// short ones such as "foot" or "tool" reach many names.
constexpr std::string_view kNegative[] = {
    "-ad-",       "hidden",  "banner",   "combx",  "comment",  "com-",     "contact",
    "foot",       "footer",  "footnote", "gdpr",   "masthead", "media",    "meta",
    "outbrain",   "promo",   "related",  "scroll", "share",    "shoutbox", "sidebar",
    "skyscraper", "sponsor", "shopping", "tags",   "tool",     "widget"};

// Elements dropped before scoring, whatever their content.
const std::unordered_set<std::string_view> kDropped = {
    "script", "style",    "noscript", "template", "iframe", "object", "embed",    "svg",
    "canvas", "math",     "link",     "meta",     "head",   "title",  "input",    "button",
    "select", "textarea", "nav",      "aside",    "footer", "dialog", "frameset", "frame"};

// Compared with the whole lower-cased role value, not as substrings, so a role attribute listing
// several roles does not match.
const std::unordered_set<std::string_view> kUnlikelyRoles = {
    "menu", "menubar", "complementary", "navigation", "alert", "alertdialog", "dialog"};

// Block elements whose presence keeps a div from counting as a paragraph.
const std::unordered_set<std::string_view> kBlockChildren = {
    "blockquote", "dl", "div", "img", "ol", "p",  "pre", "table",  "ul",    "section",
    "article",    "h1", "h2",  "h3",  "h4", "h5", "h6",  "figure", "header"};

// Plain substring search that stops at the first hit. The lists are in lower case, so callers must
// lower-case the haystack first.
bool contains_any(std::string_view haystack, const std::string_view* begin,
                  const std::string_view* end) {
  for (auto it = begin; it != end; ++it)
    if (haystack.find(*it) != std::string_view::npos) return true;
  return false;
}
template <size_t N>
bool contains_any(std::string_view haystack, const std::string_view (&list)[N]) {
  return contains_any(haystack, list, list + N);
}

// A missing attribute and an empty one both come back as "", so callers cannot tell them apart
// through this helper.
std::string lower_attribute(const HtmlNode& node, std::string_view name) {
  const std::string* v = node.attribute(name);
  return v ? util::to_lower(*v) : std::string();
}

// "hid" is tested as a whole blank-separated token, because as a substring it would also hit words
// such as "orchid".
bool negative_match(std::string_view value) {
  if (contains_any(value, kNegative)) return true;
  for (const auto& token : util::split(value, " "))
    if (token == "hid") return true;
  return false;
}

// Class and id are judged separately and each adds -25, 0 or 25, so the result lies between -50
// and 50. A value that matches both lists cancels out: "post-footer" gives -25 + 25 = 0.
int class_weight(const HtmlNode& node) {
  int weight = 0;
  for (const char* attr : {"class", "id"}) {
    std::string value = lower_attribute(node, attr);
    if (value.empty()) continue;
    if (negative_match(value)) weight -= 25;
    if (contains_any(value, kPositive)) weight += 25;
  }
  return weight;
}

// Text with white space runs collapsed to one blank, trimmed.
std::string inner_text(const HtmlNode& node) {
  return util::collapse_unicode_space(node.text_content());
}

// Walks code points rather than bytes, so the full-width, ideographic and Arabic commas count like
// the ASCII one and text in those scripts is scored on the same footing.
size_t count_commas(std::string_view text) {
  size_t n = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = util::utf8_next(text, pos);
    if (c == ',' || c == 0xFF0C || c == 0x3001 || c == 0x060C) ++n;
  }
  return n;
}

// Does not descend into a link once it is counted, so nothing inside it is added twice. Links to a
// fragment of the same page ("#...") weigh 0.3, since footnotes and tables of contents say less
// about a block being navigation.
void collect_link_text(const HtmlNode& node, double& weighted) {
  for (const auto& child : node.children) {
    if (child->is_element("a")) {
      const std::string* href = child->attribute("href");
      double factor = href && !href->empty() && (*href)[0] == '#' ? 0.3 : 1.0;
      weighted += factor * static_cast<double>(util::utf8_length(inner_text(*child)));
    } else if (child->kind == HtmlNode::Kind::element) {
      collect_link_text(*child, weighted);
    }
  }
}

// Share of the text that sits in links. With 200 characters, 50 of them in an ordinary link and 20
// in a "#" link, it is (50 + 0.3 * 20) / 200 = 0.28. A node without text gives 0, which also
// avoids dividing by zero.
double link_density(const HtmlNode& node) {
  size_t length = util::utf8_length(inner_text(node));
  if (length == 0) return 0;
  double links = 0;
  collect_link_text(node, links);
  return links / static_cast<double>(length);
}

// Counts matching descendants at any depth; the node itself is not included.
size_t count_elements(const HtmlNode& node, std::initializer_list<std::string_view> tags) {
  size_t n = 0;
  for (const auto& child : node.children) {
    if (child->kind != HtmlNode::Kind::element) continue;
    if (std::find(tags.begin(), tags.end(), child->tag) != tags.end()) ++n;
    n += count_elements(*child, tags);
  }
  return n;
}

// Starts at the parent, so a node is not its own ancestor. The answer depends on where the node
// hangs at the time of the call.
bool has_ancestor(const HtmlNode& node, std::initializer_list<std::string_view> tags) {
  for (const HtmlNode* p = node.parent; p; p = p->parent)
    if (p->kind == HtmlNode::Kind::element &&
        std::find(tags.begin(), tags.end(), p->tag) != tags.end())
      return true;
  return false;
}

// The hidden attribute counts by its mere presence, while aria-hidden must equal "true". Blanks
// are removed from the style first, so "display: none" and "display:none" both match.
bool is_hidden(const HtmlNode& node) {
  if (node.attribute("hidden")) return true;
  if (lower_attribute(node, "aria-hidden") == "true") return true;
  std::string style = lower_attribute(node, "style");
  style.erase(std::remove(style.begin(), style.end(), ' '), style.end());
  return style.find("display:none") != std::string::npos ||
         style.find("visibility:hidden") != std::string::npos;
}

// Structural tags in the keep set are exempt whatever their class, and so is anything within a
// table or code element. A match in kUnlikely counts only when kMaybe has none.
bool unlikely_candidate(const HtmlNode& node) {
  static const std::unordered_set<std::string_view> keep = {
      "html", "body", "a", "article", "main", "table", "tbody", "thead", "tr", "td", "th"};
  if (keep.count(node.tag)) return false;
  // The blank keeps a hint from matching across the end of the class and the start of the id. It
  // also means that a string of length 1 stands for two empty attributes.
  std::string match = lower_attribute(node, "class") + " " + lower_attribute(node, "id");
  if (match.size() <= 1) return false;
  if (!contains_any(match, kUnlikely) || contains_any(match, kMaybe)) return false;
  return !has_ancestor(node, {"table", "code"});
}

// Drops what never belongs to the main content.
void prune(HtmlNode& node) {
  // Children are collected first and removed afterwards, because removing one changes the list
  // being walked. The recursion then visits the survivors only, and the node passed in is itself
  // never dropped.
  std::vector<HtmlNode*> doomed;
  for (const auto& child : node.children) {
    if (child->kind != HtmlNode::Kind::element) continue;
    if (kDropped.count(child->tag) || is_hidden(*child) ||
        kUnlikelyRoles.count(lower_attribute(*child, "role")) || unlikely_candidate(*child))
      doomed.push_back(child.get());
  }
  for (HtmlNode* d : doomed) remove_node(d);
  for (const auto& child : node.children)
    if (child->kind == HtmlNode::Kind::element) prune(*child);
}

// Looks through all levels, not just direct children: a div whose span holds an img counts as
// having a block.
bool has_block_child(const HtmlNode& node) {
  for (const auto& child : node.children) {
    if (child->kind != HtmlNode::Kind::element) continue;
    if (kBlockChildren.count(child->tag) || has_block_child(*child)) return true;
  }
  return false;
}

// Text of the children that are not blocks (what a browser would show as loose paragraphs).
std::string loose_text(const HtmlNode& node) {
  // Only direct block children are skipped; an inline child contributes its full text, even if a
  // block is nested in it. The joined text is wrapped in a temporary document node so that
  // inner_text can collapse its white space as it does elsewhere.
  std::string raw;
  for (const auto& child : node.children) {
    if (child->kind == HtmlNode::Kind::element && kBlockChildren.count(child->tag)) continue;
    raw += child->text_content();
  }
  HtmlNode tmp;
  tmp.kind = HtmlNode::Kind::document;
  auto t = std::make_unique<HtmlNode>();
  t->kind = HtmlNode::Kind::text;
  t->text = std::move(raw);
  tmp.children.push_back(std::move(t));
  return inner_text(tmp);
}

// Starting points of a container before any paragraph is credited to it. A div with class
// "content" starts at 5 + 25 = 30, a plain ul at -3, and a tag missing from the table at its class
// weight alone.
int initial_score(const HtmlNode& node) {
  static const std::unordered_map<std::string_view, int> by_tag = {
      {"div", 5}, {"pre", 3},   {"td", 3},  {"blockquote", 3}, {"address", -3},
      {"ol", -3}, {"ul", -3},   {"dl", -3}, {"dd", -3},        {"dt", -3},
      {"li", -3}, {"form", -3}, {"h1", -5}, {"h2", -5},        {"h3", -5},
      {"h4", -5}, {"h5", -5},   {"h6", -5}, {"th", -5}};
  auto it = by_tag.find(node.tag);
  return (it == by_tag.end() ? 0 : it->second) + class_weight(node);
}

// Rates containers by the text below them. run() must finish before the scores are read. The class
// owns no nodes: it keeps raw pointers, so the nodes have to stay alive, at the same address,
// while it is in use.
class Scorer {
 public:
  explicit Scorer(HtmlNode* body) : body_(body) {}

  void run() {
    std::vector<HtmlNode*> elements;
    for_each_element(*body_, [&](HtmlNode& e) { elements.push_back(&e); });
    static const std::unordered_set<std::string_view> scored_tags = {
        "p", "pre", "td", "section", "h2", "h3", "h4", "h5", "h6"};
    // Paragraph-like elements credit their parent. A div, article or main without blocks inside is
    // treated as a paragraph too; one with blocks is credited itself, but just for its loose text,
    // since the blocks below it bring in their own.
    for (HtmlNode* e : elements) {
      if (scored_tags.count(e->tag)) {
        add_paragraph(e->parent, inner_text(*e));
      } else if (e->tag == "div" || e->tag == "article" || e->tag == "main") {
        if (!has_block_child(*e))
          add_paragraph(e->parent, inner_text(*e));
        else
          add_paragraph(e, loose_text(*e));
      }
    }
    // Link density is applied once, after all paragraphs are in; scaling earlier would leave later
    // credits undiminished. A container scoring 40 with density 0.25 ends at 30.
    for (HtmlNode* c : order_) scores_[c] *= 1.0 - link_density(*c);
  }

  bool scored(const HtmlNode* n) const { return scores_.count(n) > 0; }
  // An unscored node reads as 0, the same as a node that scored 0; scored() tells the two apart.
  double score(const HtmlNode* n) const {
    auto it = scores_.find(n);
    return it == scores_.end() ? 0.0 : it->second;
  }

  // Null when no paragraph was long enough to score anything. On a tie the container credited
  // first wins, because the comparison is strict and order_ is walked in sequence.
  HtmlNode* top() const {
    HtmlNode* best = nullptr;
    for (HtmlNode* c : order_)
      if (!best || scores_.at(c) > scores_.at(best)) best = c;
    return best;
  }

 private:
  bool inside_body(const HtmlNode* n) const {
    for (const HtmlNode* p = n; p; p = p->parent)
      if (p == body_) return true;
    return false;
  }

  // Texts under 25 characters are ignored. Otherwise the paragraph earns 1 point, 1 for each comma
  // and 1 for each full 100 characters up to 3: 250 characters with 4 commas give 1 + 4 + 2 = 7.
  void add_paragraph(HtmlNode* first_ancestor, const std::string& text) {
    size_t length = util::utf8_length(text);
    if (length < 25) return;
    double score = 1.0 + static_cast<double>(count_commas(text)) +
                   std::min<double>(static_cast<double>(length / 100), 3.0);
    HtmlNode* a = first_ancestor;
    // Climbs at most five ancestors and stops above the body, so nothing outside it gets a score.
    // The body itself may be scored.
    for (int level = 0; level < 5 && a && a->kind == HtmlNode::Kind::element && inside_body(a);
         ++level, a = a->parent) {
      // The starting score is set just once, at the first credit, so tag and class points are not
      // added again for each paragraph.
      if (!scores_.count(a)) {
        scores_[a] = initial_score(*a);
        order_.push_back(a);
      }
      // Credit fades with distance: the divisors are 1, 2, 6, 9 and 12. A paragraph worth 7 gives
      // its parent 7, its grandparent 3.5 and the next level about 1.17.
      double divider = level == 0 ? 1.0 : level == 1 ? 2.0 : level * 3.0;
      scores_[a] += score / divider;
    }
  }

  HtmlNode* body_;
  std::unordered_map<const HtmlNode*, double> scores_;
  // First-credit order, kept beside the map because an unordered_map has no stable iteration order
  // and ties in top() would otherwise be unpredictable.
  std::vector<HtmlNode*> order_;
};

size_t element_children(const HtmlNode& node) {
  size_t n = 0;
  for (const auto& c : node.children)
    if (c->kind == HtmlNode::Kind::element) ++n;
  return n;
}

// Removes blocks of the article that look like link lists, forms or widgets.
void clean_conditionally(HtmlNode& node, const Scorer& scorer) {
  static const std::unordered_set<std::string_view> cleaned = {"form", "fieldset", "table",  "ul",
                                                               "ol",   "div",      "section"};
  // A copy of the child pointers, since remove_node changes the children list while the loop runs.
  std::vector<HtmlNode*> kids;
  for (const auto& c : node.children)
    if (c->kind == HtmlNode::Kind::element) kids.push_back(c.get());
  for (HtmlNode* child : kids) {
    // Descendants are cleaned first, so the counts and the link density below are taken from what
    // is left of the child.
    clean_conditionally(*child, scorer);
    if (!cleaned.count(child->tag)) continue;
    int weight = class_weight(*child);
    // An unscored child adds 0, so its class alone decides: a div with class "share" gives -25 + 0
    // and goes. Text with ten or more commas spares a child from the remaining tests, but not from
    // this one.
    bool remove = weight + scorer.score(child) < 0;
    if (!remove) {
      std::string text = inner_text(*child);
      if (count_commas(text) < 10) {
        bool is_list = child->tag == "ul" || child->tag == "ol";
        double p = static_cast<double>(count_elements(*child, {"p"}));
        double img = static_cast<double>(count_elements(*child, {"img"}));
        // The offset lets a block hold many list items before they count against it: with 3
        // paragraphs, 103 items give 3 and pass, while 104 give 4 > 3 and remove it.
        double li = static_cast<double>(count_elements(*child, {"li"})) - 100;
        double input = static_cast<double>(count_elements(*child, {"input"}));
        size_t embeds = count_elements(*child, {"object", "embed", "iframe", "video", "audio"});
        size_t length = util::utf8_length(text);
        size_t headings = count_elements(*child, {"h1", "h2", "h3", "h4", "h5", "h6"});
        double density = link_density(*child);
        // One paragraph beside three images gives 1 / 3, below 0.5, so the block goes unless it
        // sits in a figure; testing img > 1 first keeps the division away from zero. Lists are
        // exempt from the item, length and 0.2 density tests. A class weight of 25 or more raises
        // the accepted link density from 0.2 to 0.5.
        remove = (img > 1 && p / img < 0.5 && !has_ancestor(*child, {"figure"})) ||
                 (!is_list && li > p) || (input > std::floor(p / 3)) ||
                 (!is_list && length < 25 && headings == 0 && (img == 0 || img > 2)) ||
                 (!is_list && weight < 25 && density > 0.2) || (weight >= 25 && density > 0.5) ||
                 (embeds == 1 && length < 75) || embeds > 1;
      }
    }
    if (remove) remove_node(child);
  }
}

// Must run after everything that reads class, id, role or style, because those attributes are gone
// afterwards.
void strip_attributes(HtmlNode& node) {
  static const std::unordered_set<std::string_view> kept = {"href", "src", "alt", "title"};
  for_each_element(node, [](HtmlNode& e) {
    auto& attrs = e.attributes;
    attrs.erase(std::remove_if(attrs.begin(), attrs.end(),
                               [](const auto& a) { return !kept.count(a.first); }),
                attrs.end());
  });
}

// True when the heading equals the title or is its beginning or end next to a separator, ignoring
// case: "Storm hits" matches both "Storm hits | News" and "News - Storm hits". A heading from the
// middle of a title does not match.
bool heading_repeats_title(std::string_view heading, std::string_view title) {
  if (heading.empty() || title.empty()) return false;
  std::string h = util::to_lower(heading), t = util::to_lower(title);
  if (h == t) return true;
  for (std::string_view sep : {" | ", " - ", " – ", " — ", " :: ", " · ", ": "}) {
    // Guarantees that heading and separator both fit with something left over, so the offsets
    // below cannot wrap around.
    if (t.size() > h.size() + sep.size()) {
      if (t.compare(0, h.size(), h) == 0 && t.compare(h.size(), sep.size(), sep) == 0) return true;
      size_t tail = t.size() - h.size();
      if (t.compare(tail, h.size(), h) == 0 && t.compare(tail - sep.size(), sep.size(), sep) == 0)
        return true;
    }
  }
  return false;
}

// Expects the assembled article and the Scorer that rated its nodes. Nodes are marked during the
// walk and removed after it, so the traversal never runs over a deleted node.
void clean_article(HtmlNode& article, const Scorer& scorer, const std::string& title) {
  clean_conditionally(article, scorer);
  std::vector<HtmlNode*> doomed;
  // Only the first heading that repeats the title is dropped, as the title is returned separately;
  // a later one stays as part of the text.
  bool title_seen = false;
  for_each_element(article, [&](HtmlNode& e) {
    bool heading = e.tag == "h1" || e.tag == "h2";
    if (heading && class_weight(e) < 0) {
      doomed.push_back(&e);
    } else if (heading && !title_seen && heading_repeats_title(inner_text(e), title)) {
      title_seen = true;
      doomed.push_back(&e);
    } else if (e.tag == "p" && inner_text(e).empty() &&
               count_elements(e, {"img", "video", "audio", "picture"}) == 0) {
      doomed.push_back(&e);
    }
  });
  // Pre-order lists parents before their children: removing from the back takes children first,
  // so no pointer in the list dangles.
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) remove_node(*it);
  strip_attributes(article);
}

// Elements that start a new block when rendered.
const std::unordered_set<std::string_view> kBlockLevel = {
    "address", "article", "aside",  "blockquote", "body",    "caption", "center",   "dd",
    "details", "dialog",  "dir",    "div",        "dl",      "dt",      "fieldset", "figcaption",
    "figure",  "footer",  "form",   "h1",         "h2",      "h3",      "h4",       "h5",
    "h6",      "header",  "hgroup", "hr",         "html",    "li",      "main",     "menu",
    "nav",     "ol",      "p",      "pre",        "section", "summary", "table",    "tbody",
    "td",      "tfoot",   "th",     "thead",      "tr",      "ul"};

// Accepts null and answers false, so callers may pass a missing neighbour.
bool is_block(const HtmlNode* n) {
  return n && n->kind == HtmlNode::Kind::element && kBlockLevel.count(n->tag) > 0;
}

// ASCII white space only. A non-breaking space is left as content, and no byte of a multi-byte
// UTF-8 character can match.
bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// What separates two blocks when only white space stood between them in the source.
std::string_view block_separator(const HtmlNode& parent) {
  // Lists need no text between their items, table parts get one line break and cells of a row a
  // blank. Other parents separate blocks with an empty line.
  static const std::unordered_set<std::string_view> none = {"ul", "ol", "menu", "dir"};
  static const std::unordered_set<std::string_view> line = {"dl", "table", "tbody", "thead",
                                                            "tfoot"};
  if (none.count(parent.tag)) return "";
  if (line.count(parent.tag)) return "\n";
  if (parent.tag == "tr") return " ";
  return "\n\n";
}

// Source formatting is not content: white space runs in text become one blank, and white space
// next to a block boundary becomes a block separator, so the Markdown conversion sees the page's
// structure rather than its indentation. Text inside <pre> is left alone.
void tidy_whitespace(HtmlNode& node) {
  // Returning here leaves the whole subtree alone, including inline elements inside the pre.
  if (node.is_element("pre") || node.is_element("textarea")) return;
  auto& kids = node.children;
  for (size_t i = 0; i < kids.size(); ++i) {
    HtmlNode& child = *kids[i];
    if (child.kind != HtmlNode::Kind::text) {
      tidy_whitespace(child);
      continue;
    }
    std::string collapsed;
    collapsed.reserve(child.text.size());
    for (size_t j = 0; j < child.text.size(); ++j) {
      if (html_space(child.text[j])) {
        if (collapsed.empty() || collapsed.back() != ' ') collapsed += ' ';
      } else {
        collapsed += child.text[j];
      }
    }
    const HtmlNode* prev = i > 0 ? kids[i - 1].get() : nullptr;
    const HtmlNode* next = i + 1 < kids.size() ? kids[i + 1].get() : nullptr;
    // At the first or last child there is no neighbour, so the parent's own edge decides: inside a
    // p it is a block boundary, inside a span it is not.
    bool parent_block = is_block(&node) || node.kind == HtmlNode::Kind::document;
    bool block_before = prev ? is_block(prev) : parent_block;
    bool block_after = next ? is_block(next) : parent_block;
    // Pure white space between two paragraphs of a div becomes "\n\n", while the blank between two
    // inline elements survives, as it separates words.
    if (collapsed == " ") {
      if (block_before || block_after) collapsed = std::string(block_separator(node));
    } else if (!collapsed.empty()) {
      std::string_view sep = block_separator(node);
      // After a br the leading blank is simply dropped, because the break already separates the
      // text. Beside a block it turns into the separator: "Hello " before a p in a div becomes
      // "Hello\n\n".
      if (collapsed.front() == ' ' && (block_before || (prev && prev->is_element("br"))))
        collapsed = (block_before ? std::string(sep) : std::string()) + collapsed.substr(1);
      if (!collapsed.empty() && collapsed.back() == ' ' && block_after)
        collapsed = collapsed.substr(0, collapsed.size() - 1) + std::string(sep);
    }
    child.text = std::move(collapsed);
  }
}

}  // namespace

Article extract_article(std::string_view html) {
  Article article;
  auto doc = parse_html(html);
  // Read before pruning: title and head are among the dropped tags, and without a body the whole
  // document gets pruned.
  if (HtmlNode* title = find_element(*doc, "title")) article.title = inner_text(*title);

  HtmlNode* body = find_element(*doc, "body");
  if (!body) body = doc.get();
  prune(*body);

  // Created after prune, so no pointer it collects belongs to a removed node.
  Scorer scorer(body);
  scorer.run();
  HtmlNode* top = scorer.top();

  auto container = make_element("div");
  // With no scored container, or with the body as the best one, everything that survived pruning
  // is taken, front to back to keep the order.
  if (!top || top == body) {
    while (!body->children.empty()) adopt(*container, take(body->children.front().get()));
  } else {
    // A lone child stands for its parent; a parent that scores better than the child's share
    // of it holds the rest of the article.
    while (top->parent && top->parent != body && element_children(*top->parent) == 1)
      top = top->parent;
    // The climb gives up once an ancestor falls below a third of the starting score, and moves up
    // when one beats the last scored level. From 30 the limit is 10; a parent at 12 is passed, and
    // a grandparent at 14 beats 12 and becomes the new top.
    double last = scorer.score(top);
    double threshold = last / 3;
    for (HtmlNode* p = top->parent; p && p != body; p = p->parent) {
      if (!scorer.scored(p)) continue;
      double s = scorer.score(p);
      if (s < threshold) break;
      if (s > last) {
        top = p;
        break;
      }
      last = s;
    }

    double top_score = scorer.score(top);
    // A sibling needs 20% of the top score, but at least 10. With a top score of 30 the limit is
    // 10 and an identical class adds 6, so such a sibling gets in with 4 points of its own.
    double sibling_threshold = std::max(10.0, top_score * 0.2);
    const std::string* top_class = top->attribute("class");
    // Siblings are selected first and moved later, since take() changes the list being read.
    // Document order is kept.
    std::vector<HtmlNode*> chosen;
    for (const auto& sibling_ptr : top->parent->children) {
      HtmlNode* sibling = sibling_ptr.get();
      if (sibling->kind != HtmlNode::Kind::element) continue;
      bool append = sibling == top;
      if (!append) {
        double bonus = 0;
        const std::string* cls = sibling->attribute("class");
        if (top_class && !top_class->empty() && cls && *cls == *top_class) bonus = top_score * 0.2;
        if (scorer.scored(sibling) && scorer.score(sibling) + bonus >= sibling_threshold) {
          append = true;
        } else if (sibling->tag == "p") {
          // Paragraphs that missed the score limit can still join: long ones with few links, or
          // short ones that have no links and read like a sentence. "It rained all day." joins,
          // "Read more" does not.
          std::string text = inner_text(*sibling);
          size_t length = util::utf8_length(text);
          double density = link_density(*sibling);
          if (length > 80 && density < 0.25)
            append = true;
          else if (length < 80 && length > 0 && density == 0 &&
                   (text.find(". ") != std::string::npos || text.back() == '.'))
            append = true;
        }
      }
      if (append) chosen.push_back(sibling);
    }
    for (HtmlNode* n : chosen) adopt(*container, take(n));
  }

  clean_article(*container, scorer, article.title);
  // Runs after the cleaning, because separators depend on which neighbours are left.
  tidy_whitespace(*container);
  if (util::utf8_length(inner_text(*container)) < 25) {
    // Too little survived the cleaning: fall back to the whole page minus the scripts.
    auto again = parse_html(html);
    // A fresh tree is needed, as the first one has been pruned and emptied into the container.
    HtmlNode* whole = find_element(*again, "body");
    if (!whole) whole = again.get();
    std::vector<HtmlNode*> doomed;
    for_each_element(*whole, [&](HtmlNode& e) {
      if (e.tag == "script" || e.tag == "style" || e.tag == "noscript" || e.tag == "template")
        doomed.push_back(&e);
    });
    for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) remove_node(*it);
    auto fallback = make_element("div");
    while (!whole->children.empty()) adopt(*fallback, take(whole->children.front().get()));
    strip_attributes(*fallback);
    tidy_whitespace(*fallback);
    // The fallback wins only if it holds more text, so a page that is short by nature keeps its
    // cleaned version.
    if (util::utf8_length(inner_text(*fallback)) > util::utf8_length(inner_text(*container)))
      container = std::move(fallback);
  }
  article.content_html = serialize_html(*container);
  return article;
}

}  // namespace corvane::text
