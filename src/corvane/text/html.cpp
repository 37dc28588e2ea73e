/*
 * Handles HTML in two independent ways: as a node tree and as plain bytes. For the tree,
 * parse_html first bounds the nesting of the markup, lets Gumbo parse it and copies the result
 * into HtmlNode objects, so nothing of Gumbo survives the call; the DOM functions then search and
 * edit that tree and serialize_html writes it back. A node owns its children and points back at
 * its parent with a raw pointer, and adopt, take and remove_node change the two together. The text
 * functions, strip_tags and html_to_markdown, build no tree: they cut and replace in successive
 * passes whose order matters, and decode character references with unescape_html.
 */
#include "corvane/text/html.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "corvane/util/regex.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::text {

namespace {

// ---------------------------------------------------------------------------------------------
// Character references

struct NamedEntity {
  // The name without '&' and ';', case-sensitive: "Dagger" and "dagger" are different characters.
  const char* name;
  char32_t code;
};

// The HTML 4 entity set and &apos;.
constexpr NamedEntity kEntities[] = {
    {"AElig", 0xC6},     {"Aacute", 0xC1},   {"Acirc", 0xC2},     {"Agrave", 0xC0},
    {"Alpha", 0x391},    {"Aring", 0xC5},    {"Atilde", 0xC3},    {"Auml", 0xC4},
    {"Beta", 0x392},     {"Ccedil", 0xC7},   {"Chi", 0x3A7},      {"Dagger", 0x2021},
    {"Delta", 0x394},    {"ETH", 0xD0},      {"Eacute", 0xC9},    {"Ecirc", 0xCA},
    {"Egrave", 0xC8},    {"Epsilon", 0x395}, {"Eta", 0x397},      {"Euml", 0xCB},
    {"Gamma", 0x393},    {"Iacute", 0xCD},   {"Icirc", 0xCE},     {"Igrave", 0xCC},
    {"Iota", 0x399},     {"Iuml", 0xCF},     {"Kappa", 0x39A},    {"Lambda", 0x39B},
    {"Mu", 0x39C},       {"Ntilde", 0xD1},   {"Nu", 0x39D},       {"OElig", 0x152},
    {"Oacute", 0xD3},    {"Ocirc", 0xD4},    {"Ograve", 0xD2},    {"Omega", 0x3A9},
    {"Omicron", 0x39F},  {"Oslash", 0xD8},   {"Otilde", 0xD5},    {"Ouml", 0xD6},
    {"Phi", 0x3A6},      {"Pi", 0x3A0},      {"Prime", 0x2033},   {"Psi", 0x3A8},
    {"Rho", 0x3A1},      {"Scaron", 0x160},  {"Sigma", 0x3A3},    {"THORN", 0xDE},
    {"Tau", 0x3A4},      {"Theta", 0x398},   {"Uacute", 0xDA},    {"Ucirc", 0xDB},
    {"Ugrave", 0xD9},    {"Upsilon", 0x3A5}, {"Uuml", 0xDC},      {"Xi", 0x39E},
    {"Yacute", 0xDD},    {"Yuml", 0x178},    {"Zeta", 0x396},     {"aacute", 0xE1},
    {"acirc", 0xE2},     {"acute", 0xB4},    {"aelig", 0xE6},     {"agrave", 0xE0},
    {"alefsym", 0x2135}, {"alpha", 0x3B1},   {"amp", 0x26},       {"and", 0x2227},
    {"ang", 0x2220},     {"apos", 0x27},     {"aring", 0xE5},     {"asymp", 0x2248},
    {"atilde", 0xE3},    {"auml", 0xE4},     {"bdquo", 0x201E},   {"beta", 0x3B2},
    {"brvbar", 0xA6},    {"bull", 0x2022},   {"cap", 0x2229},     {"ccedil", 0xE7},
    {"cedil", 0xB8},     {"cent", 0xA2},     {"chi", 0x3C7},      {"circ", 0x2C6},
    {"clubs", 0x2663},   {"cong", 0x2245},   {"copy", 0xA9},      {"crarr", 0x21B5},
    {"cup", 0x222A},     {"curren", 0xA4},   {"dArr", 0x21D3},    {"dagger", 0x2020},
    {"darr", 0x2193},    {"deg", 0xB0},      {"delta", 0x3B4},    {"diams", 0x2666},
    {"divide", 0xF7},    {"eacute", 0xE9},   {"ecirc", 0xEA},     {"egrave", 0xE8},
    {"empty", 0x2205},   {"emsp", 0x2003},   {"ensp", 0x2002},    {"epsilon", 0x3B5},
    {"equiv", 0x2261},   {"eta", 0x3B7},     {"eth", 0xF0},       {"euml", 0xEB},
    {"euro", 0x20AC},    {"exist", 0x2203},  {"fnof", 0x192},     {"forall", 0x2200},
    {"frac12", 0xBD},    {"frac14", 0xBC},   {"frac34", 0xBE},    {"frasl", 0x2044},
    {"gamma", 0x3B3},    {"ge", 0x2265},     {"gt", 0x3E},        {"hArr", 0x21D4},
    {"harr", 0x2194},    {"hearts", 0x2665}, {"hellip", 0x2026},  {"iacute", 0xED},
    {"icirc", 0xEE},     {"iexcl", 0xA1},    {"igrave", 0xEC},    {"image", 0x2111},
    {"infin", 0x221E},   {"int", 0x222B},    {"iota", 0x3B9},     {"iquest", 0xBF},
    {"isin", 0x2208},    {"iuml", 0xEF},     {"kappa", 0x3BA},    {"lArr", 0x21D0},
    {"lambda", 0x3BB},   {"lang", 0x2329},   {"laquo", 0xAB},     {"larr", 0x2190},
    {"lceil", 0x2308},   {"ldquo", 0x201C},  {"le", 0x2264},      {"lfloor", 0x230A},
    {"lowast", 0x2217},  {"loz", 0x25CA},    {"lrm", 0x200E},     {"lsaquo", 0x2039},
    {"lsquo", 0x2018},   {"lt", 0x3C},       {"macr", 0xAF},      {"mdash", 0x2014},
    {"micro", 0xB5},     {"middot", 0xB7},   {"minus", 0x2212},   {"mu", 0x3BC},
    {"nabla", 0x2207},   {"nbsp", 0xA0},     {"ndash", 0x2013},   {"ne", 0x2260},
    {"ni", 0x220B},      {"not", 0xAC},      {"notin", 0x2209},   {"nsub", 0x2284},
    {"ntilde", 0xF1},    {"nu", 0x3BD},      {"oacute", 0xF3},    {"ocirc", 0xF4},
    {"oelig", 0x153},    {"ograve", 0xF2},   {"oline", 0x203E},   {"omega", 0x3C9},
    {"omicron", 0x3BF},  {"oplus", 0x2295},  {"or", 0x2228},      {"ordf", 0xAA},
    {"ordm", 0xBA},      {"oslash", 0xF8},   {"otilde", 0xF5},    {"otimes", 0x2297},
    {"ouml", 0xF6},      {"para", 0xB6},     {"part", 0x2202},    {"permil", 0x2030},
    {"perp", 0x22A5},    {"phi", 0x3C6},     {"pi", 0x3C0},       {"piv", 0x3D6},
    {"plusmn", 0xB1},    {"pound", 0xA3},    {"prime", 0x2032},   {"prod", 0x220F},
    {"prop", 0x221D},    {"psi", 0x3C8},     {"quot", 0x22},      {"rArr", 0x21D2},
    {"radic", 0x221A},   {"rang", 0x232A},   {"raquo", 0xBB},     {"rarr", 0x2192},
    {"rceil", 0x2309},   {"rdquo", 0x201D},  {"real", 0x211C},    {"reg", 0xAE},
    {"rfloor", 0x230B},  {"rho", 0x3C1},     {"rlm", 0x200F},     {"rsaquo", 0x203A},
    {"rsquo", 0x2019},   {"sbquo", 0x201A},  {"scaron", 0x161},   {"sdot", 0x22C5},
    {"sect", 0xA7},      {"shy", 0xAD},      {"sigma", 0x3C3},    {"sigmaf", 0x3C2},
    {"sim", 0x223C},     {"spades", 0x2660}, {"sub", 0x2282},     {"sube", 0x2286},
    {"sum", 0x2211},     {"sup", 0x2283},    {"sup1", 0xB9},      {"sup2", 0xB2},
    {"sup3", 0xB3},      {"supe", 0x2287},   {"szlig", 0xDF},     {"tau", 0x3C4},
    {"there4", 0x2234},  {"theta", 0x3B8},   {"thetasym", 0x3D1}, {"thinsp", 0x2009},
    {"thorn", 0xFE},     {"tilde", 0x2DC},   {"times", 0xD7},     {"trade", 0x2122},
    {"uArr", 0x21D1},    {"uacute", 0xFA},   {"uarr", 0x2191},    {"ucirc", 0xFB},
    {"ugrave", 0xF9},    {"uml", 0xA8},      {"upsih", 0x3D2},    {"upsilon", 0x3C5},
    {"uuml", 0xFC},      {"weierp", 0x2118}, {"xi", 0x3BE},       {"yacute", 0xFD},
    {"yen", 0xA5},       {"yuml", 0xFF},     {"zeta", 0x3B6},     {"zwj", 0x200D},
    {"zwnj", 0x200C},
};

// Built on first use and never destroyed, so it stays usable while other statics are torn down.
// The keys are views of the literals in kEntities, which live as long as the program.
const std::unordered_map<std::string_view, char32_t>& entity_table() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, char32_t>();
    for (const auto& e : kEntities) t->emplace(e.name, e.code);
    return t;
  }();
  return *table;
}

// Windows-1252 meanings of the references &#128; ... &#159;.
constexpr char32_t kCp1252[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                  0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// These three tests compare ASCII ranges directly, so the locale has no say and bytes of
// multi-byte UTF-8 characters are never taken for letters or digits.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decodes the reference starting at text[i] == '&'. Returns the bytes consumed (0: not a
// reference) and appends the decoded text.
size_t decode_reference(std::string_view text, size_t i, std::string& out) {
  size_t n = text.size();
  // A '&' as the last byte has nothing to name and stays text.
  if (i + 1 >= n) return 0;
  if (text[i + 1] == '#') {
    size_t j = i + 2;
    bool hex = j < n && (text[j] == 'x' || text[j] == 'X');
    if (hex) ++j;
    size_t start = j;
    uint64_t value = 0;
    while (j < n && (hex ? ascii_hex(text[j]) : ascii_digit(text[j]))) {
      char c = text[j];
      // Setting bit 0x20 lowers the letter, so 'F' and 'f' both give 'f' - 'a' + 10 = 15.
      int d = ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      // Once the value exceeds 0x10FFFF it stops growing, so no number of digits can overflow it.
      // The remaining digits are still consumed, and the reference becomes U+FFFD below.
      if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + d;
      ++j;
    }
    // "&#;" and "&#x;" carry no digits and stay as they are.
    if (j == start) return 0;
    // The ';' of a numeric reference is optional: "&#65 " decodes to "A " just as "&#65; " does.
    if (j < n && text[j] == ';') ++j;
    char32_t cp;
    // Pages often number these characters by their Windows-1252 byte. "&#150;" is 0x96, index 22
    // of the table, and gives U+2013, the en dash. Zero, surrogates and values past Unicode's end
    // become U+FFFD, because they cannot be written as UTF-8 text.
    if (value >= 0x80 && value <= 0x9F)
      cp = kCp1252[value - 0x80];
    else if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
      cp = 0xFFFD;
    else
      cp = static_cast<char32_t>(value);
    // Control characters and noncharacters are consumed but add nothing to the output: "a&#1;b"
    // gives "ab". The mask in the last test finds the two final code points of any plane, for
    // example 0x1FFFF & 0xFFFE = 0xFFFE.
    bool invisible = (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\f' && cp != '\r') ||
                     cp == 0x7F || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
    if (!invisible) util::utf8_append(out, cp);
    return j - i;
  }
  size_t j = i + 1;
  while (j < n && ascii_alnum(text[j])) ++j;
  // "& " or "&;" has no name, so the '&' is literal.
  if (j == i + 1) return 0;
  std::string_view name = text.substr(i + 1, j - i - 1);
  const auto& table = entity_table();
  // With a ';' the whole name is tried first, and this is the path on which names beyond Latin-1,
  // such as "&alpha;", decode. An unknown name falls through to the prefix search, so "&ampx;"
  // still gives "&x;".
  if (j < n && text[j] == ';') {
    auto it = table.find(name);
    if (it != table.end()) {
      util::utf8_append(out, it->second);
      return j + 1 - i;
    }
  }
  // Without ';' only the legacy Latin-1 names decode, longest prefix first ("&copy2024").
  for (size_t len = name.size(); len > 0; --len) {
    // For "&copy2024" the lengths 8 to 5 fail, then "copy" (0xA9) matches and 1 + 4 = 5 bytes are
    // consumed, leaving "2024" as text. "&alpha" without ';' stays literal, since 0x3B1 is not
    // below 0x100.
    auto it = table.find(name.substr(0, len));
    if (it != table.end() && it->second < 0x100) {
      util::utf8_append(out, it->second);
      return 1 + len;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// DOM

void collect_text(const HtmlNode& node, std::string& out) {
  // Appends the text nodes in document order with nothing between them. It recurses once per
  // level; trees from parse_html are bounded by kMaxHtmlDepth, trees built by hand are as deep as
  // their builder made them.
  if (node.kind == HtmlNode::Kind::text) {
    out += node.text;
    return;
  }
  for (const auto& child : node.children) collect_text(*child, out);
}

// Gumbo has no name for tags outside its enumeration, so theirs is cut out of the original source
// text. The piece is a local copy, because gumbo_tag_from_original_text narrows it in place. It
// points into the parsed buffer, which must therefore still exist.
std::string element_name(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  return util::to_lower(std::string_view(piece.data, piece.length));
}

// Elements without an end tag; serialize_into stops after the start tag for them.
const std::unordered_set<std::string_view> kVoidElements = {
    "area",  "base", "br",   "col",   "embed",  "hr",    "img",
    "input", "link", "meta", "param", "source", "track", "wbr"};

// Writes the node and its subtree. A document node contributes just its children, as it has no tag
// of its own.
void serialize_into(const HtmlNode& node, std::string& out) {
  if (node.kind == HtmlNode::Kind::text) {
    // Parsers do not decode references inside script and style, so escaping there would change the
    // code: "a < b" would come back as "a &lt; b".
    bool raw = node.parent && (node.parent->tag == "script" || node.parent->tag == "style");
    if (raw)
      out += node.text;
    else
      util::html_escape_into(out, node.text);
    return;
  }
  bool element = node.kind == HtmlNode::Kind::element;
  if (element) {
    out += '<';
    out += node.tag;
    for (const auto& [name, value] : node.attributes) {
      out += ' ';
      out += name;
      out += "=\"";
      util::html_escape_into(out, value, util::HtmlQuotes::attribute);
      out += '"';
    }
    out += '>';
    if (kVoidElements.count(node.tag)) return;
  }
  for (const auto& child : node.children) serialize_into(*child, out);
  if (element) {
    out += "</";
    out += node.tag;
    out += '>';
  }
}
// ---------------------------------------------------------------------------------------------
// Tag patterns: bytes, case-insensitive (the patterns are ASCII, the markup may be anything).

constexpr util::RegexOptions kTagPattern{.caseless = true, .utf = false};

// `subject` with every match of `re` replaced by fn(match).
template <class Fn>
std::string replace_matches(const util::Regex& re, std::string_view subject, Fn&& fn) {
  // The matches are found in the unchanged subject, so text returned by fn is not searched again
  // by the same call. Whatever lies between two matches is copied as it stands.
  std::string out;
  out.reserve(subject.size());
  size_t pos = 0;
  for (const util::RegexMatch& m : re.find_all(subject)) {
    out.append(subject.substr(pos, m.begin() - pos));
    out += fn(m);
    pos = m.end();
  }
  out.append(subject.substr(pos));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DOM

const std::string* HtmlNode::attribute(std::string_view name) const {
  // The first attribute of that name wins, and the comparison is exact. The pointer refers into
  // the node and is valid until its attributes change; null means absent, which differs from
  // present but empty.
  for (const auto& [n, v] : attributes)
    if (n == name) return &v;
  return nullptr;
}

// Compares whole blank-separated words, with case: class="btn primary" has "primary" but not
// "prim". An empty name matches nothing, since each word has at least one character.
bool HtmlNode::has_class(std::string_view name) const {
  const std::string* cls = attribute("class");
  if (!cls) return false;
  size_t pos = 0;
  while (pos < cls->size()) {
    size_t start = cls->find_first_not_of(" \t\n\r\f", pos);
    if (start == std::string::npos) break;
    size_t end = cls->find_first_of(" \t\n\r\f", start);
    if (end == std::string::npos) end = cls->size();
    if (std::string_view(*cls).substr(start, end - start) == name) return true;
    pos = end;
  }
  return false;
}

// Adjacent blocks run together, so "<p>a</p><p>b</p>" gives "ab", and text inside script and style
// is included.
std::string HtmlNode::text_content() const {
  std::string out;
  collect_text(*this, out);
  return out;
}

// Visits descendants in document order, a parent before its children, and does not pass root
// itself. Since fn runs before the descent, it may change the children of the element it gets. It
// must not add or remove entries in the list that holds that element, because the loop is
// iterating over it; collect the nodes and change them afterwards.
void for_each_element(HtmlNode& root, const std::function<void(HtmlNode&)>& fn) {
  for (const auto& child : root.children) {
    if (child->kind != HtmlNode::Kind::element) continue;
    fn(*child);
    for_each_element(*child, fn);
  }
}

// Destroys the node with its whole subtree, so pointers to any of them dangle afterwards. A node
// without a parent is left alone, because its owner is elsewhere. Use take to keep the node.
void remove_node(HtmlNode* node) {
  HtmlNode* parent = node->parent;
  if (!parent) return;
  auto& kids = parent->children;
  kids.erase(std::remove_if(kids.begin(), kids.end(),
                            [node](const std::unique_ptr<HtmlNode>& p) { return p.get() == node; }),
             kids.end());
}

// Returns the first match in document order, or null; root itself is not considered. The walk goes
// on after a hit, and the test of found keeps later matches from replacing it. Names from
// parse_html are lower case, so tag should be too.
HtmlNode* find_element(HtmlNode& root, std::string_view tag) {
  HtmlNode* found = nullptr;
  for_each_element(root, [&](HtmlNode& e) {
    if (!found && e.tag == tag) found = &e;
  });
  return found;
}

std::unique_ptr<HtmlNode> make_element(std::string tag) {
  auto n = std::make_unique<HtmlNode>();
  n->kind = HtmlNode::Kind::element;
  n->tag = std::move(tag);
  return n;
}

// Appends the child as the last one and sets both directions of the link. The child must not be
// null, and into must stay at its address while it has children, because they keep a raw pointer
// to it.
void adopt(HtmlNode& into, std::unique_ptr<HtmlNode> child) {
  child->parent = &into;
  into.children.push_back(std::move(child));
}

// Detaches the node and hands its ownership to the caller, with its subtree intact and its
// siblings in their old order. Null means it had no parent to be taken from. Clearing the parent
// pointer lets a later adopt place it elsewhere, while take or remove_node on the detached node do
// nothing.
std::unique_ptr<HtmlNode> take(HtmlNode* node) {
  if (!node->parent) return nullptr;
  auto& kids = node->parent->children;
  for (size_t i = 0; i < kids.size(); ++i) {
    if (kids[i].get() != node) continue;
    auto owned = std::move(kids[i]);
    kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(i));
    owned->parent = nullptr;
    return owned;
  }
  return nullptr;
}

namespace {

// Elements that never nest: void elements and those whose end tag the parser implies.
const std::unordered_set<std::string_view> kNoNesting = {
    "area",    "base",     "br",     "col",   "embed", "hr",    "img",   "input", "link",
    "meta",    "param",    "source", "track", "wbr",   "p",     "li",    "dt",    "dd",
    "option",  "optgroup", "tr",     "td",    "th",    "thead", "tbody", "tfoot", "colgroup",
    "caption", "rb",       "rt",     "rp",    "html",  "head",  "body"};
// Elements whose content is text up to their end tag.
const std::unordered_set<std::string_view> kRawText = {"script", "style",  "textarea", "title",
                                                       "xmp",    "iframe", "noembed",  "noframes"};

// Moves i past the name, so the caller goes on with the attributes. The lower-case result is what
// the tag sets are keyed by.
std::string tag_name_at(std::string_view html, size_t& i) {
  std::string name;
  while (i < html.size() && (ascii_alnum(html[i]) || html[i] == '-' || html[i] == ':'))
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[i++])));
  return name;
}

// The HTML5 tree builder scans its stack of open elements for many tags, which makes deeply
// nested input quadratic (tens of seconds for a few hundred kilobytes of "<div>"). A light scan
// of the tags drops start tags (and their end tags) nested deeper than `cap`; documents within
// the cap come back unchanged. The scan is approximate: it only has to bound the depth.
std::string limit_nesting(std::string_view html, size_t cap) {
  // The first pass just looks for a tag beyond the cap, and without one the input is returned
  // unchanged. The second repeats the same scan and copies everything but the dropped tags. With
  // cap 2, "<b><b><b>x</b></b></b>" becomes "<b><b>x</b></b>".
  for (int pass = 0; pass < 2; ++pass) {
    bool rewrite = pass == 1;
    std::string out;
    // depth counts the open elements that were kept, excess those whose start tag was dropped, and
    // copied is the input position up to which the output is settled.
    size_t depth = 0, excess = 0, copied = 0, i = 0;
    bool too_deep = false;
    while ((i = html.find('<', i)) != std::string_view::npos) {
      size_t start = i;
      // Tags inside a comment open nothing and must not count. An unterminated comment extends to
      // the end of the input.
      if (html.compare(i, 4, "<!--") == 0) {
        size_t end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      bool closing = i + 1 < html.size() && html[i + 1] == '/';
      size_t j = i + (closing ? 2 : 1);
      // A '<' that no letter follows, as in "a < b" or "<!doctype html>", starts no element; the
      // scan resumes behind it.
      if (j >= html.size() || !std::isalpha(static_cast<unsigned char>(html[j]))) {
        i = j;
        continue;
      }
      std::string name = tag_name_at(html, j);
      size_t gt = html.find('>', j);
      size_t end = gt == std::string_view::npos ? html.size() : gt + 1;
      bool drop = false;
      if (closing) {
        // The start tags of these elements were never counted, so counting their end tags would
        // lower depth too far.
        if (!kNoNesting.count(name) && !kRawText.count(name)) {
          // End tags settle dropped start tags first, since those are the innermost. Names are not
          // compared; a stray end tag at depth 0 changes nothing.
          if (excess > 0) {
            --excess;
            drop = true;
          } else if (depth > 0) {
            --depth;
          }
        }
        i = end;
      } else {
        bool self_closing = gt != std::string_view::npos && gt > 0 && html[gt - 1] == '/';
        if (kRawText.count(name)) {
          // The content up to the matching end tag is skipped, so a "<div>" in a script string is
          // not counted. The scan stops at the end tag itself, which the next round reads and
          // ignores because its name is in kRawText. Without an end tag the rest of the input is
          // content.
          std::string lower_close = "</" + name;
          size_t k = end;
          while (k < html.size()) {
            k = html.find("</", k);
            if (k == std::string_view::npos) {
              k = html.size();
              break;
            }
            if (util::iequals(html.substr(k, lower_close.size()), lower_close)) break;
            k += 2;
          }
          i = k;
        } else {
          if (!kNoNesting.count(name) && !self_closing) {
            if (depth >= cap) {
              too_deep = true;
              ++excess;
              drop = true;
            } else {
              ++depth;
            }
          }
          i = end;
        }
      }
      // Copies what lies between the previous dropped tag and this one, then steps over the tag.
      // The text inside a dropped element is thus kept.
      if (rewrite && drop) {
        out.append(html.substr(copied, start - copied));
        copied = end;
      }
      if (!rewrite && too_deep) break;
    }
    if (!rewrite && !too_deep) return std::string(html);
    if (rewrite) {
      out.append(html.substr(std::min(copied, html.size())));
      return out;
    }
  }
  return std::string(html);
}

// Gumbo loses a few of its strings on some malformed input (a tag name broken by '<' inside a
// <noscript> before the document starts, for one), and destroying its output does not find
// them. Every block it asks for is kept on a list; what it has not given back by the time the
// arena goes is freed then, so no page leaks.
class GumboArena {
 public:
  GumboArena() = default;
  GumboArena(const GumboArena&) = delete;
  GumboArena& operator=(const GumboArena&) = delete;
  // Frees what is still listed. This must come after gumbo_destroy_output, which gives blocks back
  // through the same list.
  ~GumboArena() {
    while (head_ != nullptr) {
      Block* next = head_->next;
      std::free(head_);
      head_ = next;
    }
  }

  // The options carry the address of this arena, so it must stay in place until the output is
  // destroyed; deleting the copy operations also rules out moving it.
  GumboOptions options() {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &GumboArena::allocate;
    options.deallocator = &GumboArena::deallocate;
    options.userdata = this;
    options.max_errors = 0;  // parse errors are never read; recording them only costs memory
    return options;
  }

 private:
  // The header keeps the block after it aligned as malloc's would be.
  struct alignas(std::max_align_t) Block {
    // Links in both directions let deallocate unlink a block without searching the list.
    Block* prev;
    Block* next;
  };

  static void* allocate(void* self, size_t size) {
    auto* arena = static_cast<GumboArena*>(self);
    // Header and payload share one malloc, and Gumbo gets the address just behind the header.
    // deallocate steps back by one Block to find the header again, so it accepts null and pointers
    // from allocate, nothing else.
    auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (block == nullptr) return nullptr;
    block->prev = nullptr;
    block->next = arena->head_;
    if (arena->head_ != nullptr) arena->head_->prev = block;
    arena->head_ = block;
    return block + 1;
  }

  static void deallocate(void* self, void* ptr) {
    if (ptr == nullptr) return;
    auto* arena = static_cast<GumboArena*>(self);
    Block* block = static_cast<Block*>(ptr) - 1;
    if (block->prev != nullptr)
      block->prev->next = block->next;
    else
      arena->head_ = block->next;
    if (block->next != nullptr) block->next->prev = block->prev;
    std::free(block);
  }

  Block* head_ = nullptr;
};

}  // namespace

// Returns a document node that owns copies of all it keeps. The limited markup must live until the
// conversion is done, because Gumbo's original_tag pieces point into it. Elements the scan does
// not count, such as p, li, html and body, still add levels, so the tree can be deeper than the
// cap and the depth check below is needed as well.
std::unique_ptr<HtmlNode> parse_html(std::string_view input) {
  std::string html = limit_nesting(input, kMaxHtmlDepth - 56);
  GumboArena arena;
  const GumboOptions options = arena.options();
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  auto root = std::make_unique<HtmlNode>();
  root->kind = HtmlNode::Kind::document;
  // Work waiting on an explicit stack, which replaces recursion: a Gumbo node, the HtmlNode that
  // will receive it, and the level it will have there.
  struct Item {
    const GumboNode* node;
    HtmlNode* parent;
    size_t depth;
  };
  std::vector<Item> stack;
  const GumboVector& top = output->document->v.document.children;
  // Pushed last to first, so they are popped in document order; adopt appends, so the order of
  // popping is the order of the children. The loop form also copes with a length of zero.
  for (unsigned i = top.length; i-- > 0;)
    stack.push_back({static_cast<const GumboNode*>(top.data[i]), root.get(), 1});
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    const GumboNode* g = item.node;
    switch (g->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE: {
        auto t = std::make_unique<HtmlNode>();
        t->kind = HtmlNode::Kind::text;
        // Gumbo decodes a numeric character reference too large for an int
        // ("&#x1F60AAAAAAAA0;") into a wrapped code point and writes it out as a stray byte.
        t->text = util::utf8_sanitize(g->v.text.text);
        adopt(*item.parent, std::move(t));
        break;
      }
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& el = g->v.element;
        // These stay at the parent's values when the element is dropped, so its children are
        // attached to the parent at the level the element would have had.
        HtmlNode* into = item.parent;
        size_t depth = item.depth;
        // Below the depth limit elements are dropped and their content lifted up.
        if (item.depth < kMaxHtmlDepth) {
          auto e = make_element(element_name(el));
          for (unsigned a = 0; a < el.attributes.length; ++a) {
            const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[a]);
            e->attributes.emplace_back(attr->name, util::utf8_sanitize(attr->value));
          }
          into = e.get();
          adopt(*item.parent, std::move(e));
          ++depth;
        }
        for (unsigned i = el.children.length; i-- > 0;)
          stack.push_back({static_cast<const GumboNode*>(el.children.data[i]), into, depth});
        break;
      }
      default:
        break;  // comments and the root node
    }
  }
  // Needs the options used for parsing, since they name the deallocator and the arena. From here
  // on the Gumbo nodes are gone.
  gumbo_destroy_output(&options, output);
  return root;
}

// For an element this is its outer markup, including its own tags; for a document it is the markup
// of its children.
std::string serialize_html(const HtmlNode& node) {
  std::string out;
  serialize_into(node, out);
  return out;
}

// Goes over the text once and does not decode its own output: "&amp;lt;" gives "&lt;", not "<".
// When decode_reference returns 0, the '&' is copied like any other byte.
std::string unescape_html(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '&') {
      size_t used = decode_reference(text, i, out);
      if (used) {
        i += used;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

namespace {

// Removes every "<script ... </script>" (or style) span, matched without regard to case.
std::string remove_elements_with_content(std::string_view html, std::string_view open,
                                         std::string_view close) {
  // Offsets found in the lower-case copy are used to cut the original, so to_lower has to keep the
  // byte length.
  std::string lower = util::to_lower(html);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t start = lower.find(open, pos);
    if (start == std::string::npos) break;
    size_t end = lower.find(close, start + open.size());
    // Without an end tag the remainder is kept whole, start tag included; in strip_tags the later
    // passes then deal with it.
    if (end == std::string::npos) break;
    out.append(html.substr(pos, start - pos));
    pos = end + close.size();
  }
  out.append(html.substr(pos));
  return out;
}

// Removes every "<...>" with at least one character inside.
std::string remove_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  size_t pos = 0;
  while (pos < html.size()) {
    size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) break;
    size_t gt = html.find('>', lt + 1);
    // A '<' with no '>' after it is text, so "a < b" survives.
    if (gt == std::string_view::npos) break;
    if (gt == lt + 1) {  // "<>" is not a tag
      // Keeps the '<' and resumes at the '>', which is copied with the next stretch: "<>x" stays
      // "<>x".
      out.append(html.substr(pos, lt + 1 - pos));
      pos = lt + 1;
      continue;
    }
    out.append(html.substr(pos, lt - pos));
    pos = gt + 1;
  }
  out.append(html.substr(pos));
  return out;
}

}  // namespace

// The order matters. Script and style go first with their content, because remove_tags alone would
// leave their code as text. References are decoded last, so "&lt;b&gt;" yields the visible text
// "<b>" instead of being removed as a tag. The result is therefore plain text and must be escaped
// before it is put into HTML.
std::string strip_tags(std::string_view html) {
  std::string text = remove_elements_with_content(html, "<script", "</script>");
  text = remove_elements_with_content(text, "<style", "</style>");
  text = remove_tags(text);
  return util::trim_unicode(unescape_html(text));
}

// Reduces each run of blanks and tabs to one blank and limits a run of line breaks to two, which
// is one empty line. A blank between line breaks ends the run, so "\n \n" stays as it is. Other
// characters, '\r' among them, are copied, and the ends are trimmed last.
std::string normalize_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t') {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      out += ' ';
    } else if (c == '\n') {
      size_t run = 0;
      while (i < text.size() && text[i] == '\n') {
        ++run;
        ++i;
      }
      out.append(run >= 3 ? 2 : run, '\n');
    } else {
      out += c;
      ++i;
    }
  }
  return util::trim_unicode(out);
}

// Each pass turns one kind of element into Markdown, and the final strip_tags removes the tags
// that are left. Links come first because the heading and item passes strip the tags inside them,
// which would lose the address. For example "<h2>See <a href="/x">this</a></h2>" becomes "<h2>See
// [this](/x)</h2>" and then "## See [this](/x)".
std::string html_to_markdown(std::string_view html) {
  static const util::Regex links(R"(<a\s+[^>]*href=["']([^"']+)["'][^>]*>([\s\S]*?)</a>)",
                                 kTagPattern);
  // The \1 requires an end tag of the same level, so an h2 is not closed by "</h3>".
  static const util::Regex headings(R"(<h([1-6])[^>]*>([\s\S]*?)</h\1>)", kTagPattern);
  static const util::Regex items(R"(<li[^>]*>([\s\S]*?)</li>)", kTagPattern);
  static const util::Regex block_ends(R"(</(p|div|section|article)>)", kTagPattern);
  static const util::Regex line_breaks(R"(<(br|hr)\s*/?>)", kTagPattern);

  std::string text = replace_matches(links, html, [](const util::RegexMatch& g) {
    return "[" + strip_tags(g.group(2)) + "](" + std::string(g.group(1)) + ")";
  });
  text = replace_matches(headings, text, [](const util::RegexMatch& g) {
    // The pattern admits one digit from 1 to 6, so "3" gives level 3 and the prefix "###".
    size_t level = static_cast<size_t>(g.group(1)[0] - '0');
    return "\n" + std::string(level, '#') + " " + strip_tags(g.group(2)) + "\n";
  });
  text = replace_matches(items, text,
                         [](const util::RegexMatch& g) { return "\n- " + strip_tags(g.group(1)); });
  // End tags and line breaks have to become newlines before the final strip_tags, which would
  // remove them without a trace. Nested ends such as "</p></div>" give four newlines, which
  // normalize_whitespace cuts back to two.
  text = replace_matches(block_ends, text,
                         [](const util::RegexMatch&) { return std::string("\n\n"); });
  text =
      replace_matches(line_breaks, text, [](const util::RegexMatch&) { return std::string("\n"); });
  return normalize_whitespace(strip_tags(text));
}

}  // namespace corvane::text
