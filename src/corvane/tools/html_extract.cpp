/*
 * Extracts the main article from an HTML page and offers lighter conversions that work on raw
 * strings. Gumbo parses the page, and the result is copied into a tree of HtmlNode objects in
 * which parents own their children and children point back. That tree is pruned, its text blocks
 * credit points to their ancestors, and the best subtree moves with fitting siblings into a new
 * div, which is cleaned, tidied and serialized. Scores are keyed by node address, so nodes are
 * moved, not copied. The string functions strip tags or produce Markdown with tag scans and PCRE2
 * patterns.
 */
#include "corvane/tools/html_extract.hpp"

// pcre2.h needs this defined before it is included; 8 selects the functions that work on bytes, so
// match offsets are byte offsets.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gumbo.h>
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "corvane/util/strings.hpp"

namespace corvane::tools {

namespace {

// ---------------------------------------------------------------------------------------------
// Character references

struct NamedEntity {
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

// Built on first use and not freed, so no destructor runs at exit while other code might still
// look something up. The keys are views of string literals, which stay valid for the whole run.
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
  if (i + 1 >= n) return 0;
  if (text[i + 1] == '#') {
    size_t j = i + 2;
    bool hex = j < n && (text[j] == 'x' || text[j] == 'X');
    if (hex) ++j;
    size_t start = j;
    uint64_t value = 0;
    while (j < n && (hex ? ascii_hex(text[j]) : ascii_digit(text[j]))) {
      char c = text[j];
      int d = ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      // Once value passes 0x10FFFF it is no longer changed, so a long digit string cannot overflow
      // it. The digits are still read to their end, and the result becomes U+FFFD.
      if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + d;
      ++j;
    }
    // "&#;" and "&#x;" have no digits and are left as plain text.
    if (j == start) return 0;
    if (j < n && text[j] == ';') ++j;
    char32_t cp;
    // Numbers 128 to 159 are looked up as Windows-1252: &#150; is 0x96, entry 22 of the table,
    // which holds 0x2013, the en dash. Zero, surrogates and values past 0x10FFFF become U+FFFD.
    if (value >= 0x80 && value <= 0x9F)
      cp = kCp1252[value - 0x80];
    else if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
      cp = 0xFFFD;
    else
      cp = static_cast<char32_t>(value);
    bool invisible = (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\f' && cp != '\r') ||
                     cp == 0x7F || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
    // Control characters and noncharacters add nothing to out, yet the reference still counts as
    // consumed, so its source text vanishes too.
    if (!invisible) util::utf8_append(out, cp);
    return j - i;
  }
  size_t j = i + 1;
  while (j < n && ascii_alnum(text[j])) ++j;
  if (j == i + 1) return 0;
  std::string_view name = text.substr(i + 1, j - i - 1);
  const auto& table = entity_table();
  if (j < n && text[j] == ';') {
    // A name closed by ';' is first looked up as a whole. If that fails, the prefix search below
    // still applies: "&ampx;" yields '&', consumes 4 bytes and leaves "x;".
    auto it = table.find(name);
    if (it != table.end()) {
      util::utf8_append(out, it->second);
      return j + 1 - i;
    }
  }
  // Without ';' only the legacy Latin-1 names decode, longest prefix first ("&copy2024").
  for (size_t len = name.size(); len > 0; --len) {
    auto it = table.find(name.substr(0, len));
    if (it != table.end() && it->second < 0x100) {
      util::utf8_append(out, it->second);
      return 1 + len;
    }
  }
  return 0;
}

// Includes the no-break space 0xA0, so text made only of &nbsp; counts as empty. The zero width
// space 0x200B lies just outside the range and counts as content.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// ---------------------------------------------------------------------------------------------
// Regular expressions (byte mode, case-insensitive: the patterns are ASCII)

struct Groups {
  std::string_view subject;
  // Borrowed from the match data inside Regex::replace and overwritten by its next match, so a
  // Groups must not be kept beyond the callback.
  const PCRE2_SIZE* ovector;
  uint32_t count;
  // count is what pcre2_match returned, one more than the highest group that took part, so it is
  // checked before ovector is read. A group that took no part comes back empty.
  std::string_view group(uint32_t i) const {
    if (i >= count || ovector[2 * i] == PCRE2_UNSET) return {};
    return subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]);
  }
};

class Regex {
 public:
  explicit Regex(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_CASELESS, &error, &offset, nullptr);
    // The patterns used below are literals, so a failed compile is a programming error and not bad
    // input.
    if (!code_) throw std::logic_error(std::string("bad pattern: ") + pattern);
    // The result can be ignored: pcre2_match falls back to the interpreter when there is no JIT
    // code.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~Regex() { pcre2_code_free(code_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Copies the text between matches and puts fn's result in place of each match. Replacements are
  // not searched again, and each call has its own match data, so fn may itself use a Regex.
  template <class Fn>
  std::string replace(std::string_view subject, Fn&& fn) const {
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), pcre2_match_data_free);
    std::string out;
    out.reserve(subject.size());
    size_t pos = 0;
    while (pos <= subject.size()) {
      int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos,
                           0, data.get(), nullptr);
      if (rc < 0) break;  // no match (or a resource limit): the rest stays as it is
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
      size_t start = ov[0], end = ov[1];
      out.append(subject.substr(pos, start - pos));
      Groups g{subject, ov, static_cast<uint32_t>(rc)};
      out += fn(g);
      // An empty match would be found again at the same place without end. Copying one byte and
      // stepping past it guarantees progress; pos may then reach size() + 1, which ends the loop.
      if (end == start) {
        if (end < subject.size()) out += subject[end];
        pos = end + 1;
      } else {
        pos = end;
      }
    }
    if (pos < subject.size()) out.append(subject.substr(pos));
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// DOM

void collect_text(const HtmlNode& node, std::string& out) {
  if (node.kind == HtmlNode::Kind::text) {
    out += node.text;
    return;
  }
  for (const auto& child : node.children) collect_text(*child, out);
}

// Tags Gumbo does not know have no normalized name. Theirs is cut out of the source tag and
// lower-cased, so a tag written <My-Box id=a> becomes "my-box". The source buffer must still be
// alive at this point.
std::string element_name(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  return util::to_lower(std::string_view(piece.data, piece.length));
}

const std::unordered_set<std::string_view> kVoidElements = {
    "area",  "base", "br",   "col",   "embed",  "hr",    "img",
    "input", "link", "meta", "param", "source", "track", "wbr"};

// Only attribute values need the double quote escaped, because serialize_into encloses them in
// double quotes.
void escape_into(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (attribute)
          out += "&quot;";
        else
          out += c;
        break;
      default:
        out += c;
    }
  }
}

void serialize_into(const HtmlNode& node, std::string& out) {
  if (node.kind == HtmlNode::Kind::text) {
    // An HTML parser does not decode references inside script and style, so escaping their content
    // would change it: "a<b" would come back as "a&lt;b".
    bool raw = node.parent && (node.parent->tag == "script" || node.parent->tag == "style");
    if (raw)
      out += node.text;
    else
      escape_into(out, node.text, false);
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
      escape_into(out, value, true);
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
// Readability-style extraction

// Substring families of class and id values (lower-cased), as used by Readability scoring.
constexpr std::string_view kUnlikely[] = {
    "-ad-",       "ai2html", "banner",    "breadcrumbs",  "combx",    "comment",  "community",
    "cover-wrap", "disqus",  "extra",     "footer",       "gdpr",     "header",   "legends",
    "menu",       "related", "remark",    "replies",      "rss",      "shoutbox", "sidebar",
    "skyscraper", "social",  "sponsor",   "supplemental", "ad-break", "agegate",  "pagination",
    "pager",      "popup",   "yom-remote"};
constexpr std::string_view kMaybe[] = {"and",     "article", "body",  "column",
                                       "content", "main",    "shadow"};
constexpr std::string_view kPositive[] = {"article", "body", "content", "entry",      "hentry",
                                          "h-entry", "main", "page",    "pagination", "post",
                                          "text",    "blog", "story"};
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

const std::unordered_set<std::string_view> kUnlikelyRoles = {
    "menu", "menubar", "complementary", "navigation", "alert", "alertdialog", "dialog"};

// Block elements whose presence keeps a div from counting as a paragraph.
const std::unordered_set<std::string_view> kBlockChildren = {
    "blockquote", "dl", "div", "img", "ol", "p",  "pre", "table",  "ul",    "section",
    "article",    "h1", "h2",  "h3",  "h4", "h5", "h6",  "figure", "header"};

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

std::string lower_attribute(const HtmlNode& node, std::string_view name) {
  const std::string* v = node.attribute(name);
  return v ? util::to_lower(*v) : std::string();
}

bool negative_match(std::string_view value) {
  if (contains_any(value, kNegative)) return true;
  // "hid" counts only as a whole class name, since as a substring it would also match words such
  // as "orchid".
  for (const auto& token : util::split(value, " "))
    if (token == "hid") return true;
  return false;
}

// Class and id each add -25, 0 or 25, so the result lies between -50 and 50. A value that matches
// both lists cancels itself: "footer-text" holds "foot" and "text" and gives 0.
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
  std::string raw;
  collect_text(node, raw);
  std::string out;
  out.reserve(raw.size());
  // A blank is only noted here and written before the next visible character. That drops leading
  // and trailing white space without a second pass: "  a \n b " becomes "a b".
  bool space = false;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t start = pos;
    char32_t c = util::utf8_next(raw, pos);
    if (is_unicode_space(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out.append(raw, start, pos - start);
  }
  return out;
}

size_t count_commas(std::string_view text) {
  size_t n = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = util::utf8_next(text, pos);
    // Besides ',' this counts the fullwidth, the ideographic and the Arabic comma, so text in
    // those scripts earns comma points too.
    if (c == ',' || c == 0xFF0C || c == 0x3001 || c == 0x060C) ++n;
  }
  return n;
}

// Starts at the children, so a link passed in as node is not counted itself. Once a link is found
// its inside is not searched further, so no text is counted twice.
void collect_link_text(const HtmlNode& node, double& weighted) {
  for (const auto& child : node.children) {
    if (child->is_element("a")) {
      const std::string* href = child->attribute("href");
      // Links to a place on the same page, such as footnote marks, weigh 0.3 of a normal link.
      double factor = href && !href->empty() && (*href)[0] == '#' ? 0.3 : 1.0;
      weighted += factor * static_cast<double>(util::utf8_length(inner_text(*child)));
    } else if (child->kind == HtmlNode::Kind::element) {
      collect_link_text(*child, weighted);
    }
  }
}

// Share of the text that is link text. With 100 characters, 20 in normal links and 20 in "#"
// links, it is (20 + 0.3 * 20) / 100 = 0.26. A node without text gives 0, which also avoids a
// division by zero.
double link_density(const HtmlNode& node) {
  size_t length = util::utf8_length(inner_text(node));
  if (length == 0) return 0;
  double links = 0;
  collect_link_text(node, links);
  return links / static_cast<double>(length);
}

size_t count_elements(const HtmlNode& node, std::initializer_list<std::string_view> tags) {
  size_t n = 0;
  for (const auto& child : node.children) {
    if (child->kind != HtmlNode::Kind::element) continue;
    if (std::find(tags.begin(), tags.end(), child->tag) != tags.end()) ++n;
    n += count_elements(*child, tags);
  }
  return n;
}

bool has_ancestor(const HtmlNode& node, std::initializer_list<std::string_view> tags) {
  for (const HtmlNode* p = node.parent; p; p = p->parent)
    if (p->kind == HtmlNode::Kind::element &&
        std::find(tags.begin(), tags.end(), p->tag) != tags.end())
      return true;
  return false;
}

bool is_hidden(const HtmlNode& node) {
  // The mere presence of the attribute counts, whatever its value.
  if (node.attribute("hidden")) return true;
  if (lower_attribute(node, "aria-hidden") == "true") return true;
  std::string style = lower_attribute(node, "style");
  // Blanks are removed so that "display: none" and "display:none" both match.
  style.erase(std::remove(style.begin(), style.end(), ' '), style.end());
  return style.find("display:none") != std::string::npos ||
         style.find("visibility:hidden") != std::string::npos;
}

// Destroys node with its whole subtree, as the parent holds the owning pointer. Callers must not
// use this pointer, or one to a descendant, afterwards. A root without a parent is left alone.
void remove_node(HtmlNode* node) {
  HtmlNode* parent = node->parent;
  if (!parent) return;
  auto& kids = parent->children;
  kids.erase(std::remove_if(kids.begin(), kids.end(),
                            [node](const std::unique_ptr<HtmlNode>& p) { return p.get() == node; }),
             kids.end());
}

bool unlikely_candidate(const HtmlNode& node) {
  static const std::unordered_set<std::string_view> keep = {
      "html", "body", "a", "article", "main", "table", "tbody", "thead", "tr", "td", "th"};
  if (keep.count(node.tag)) return false;
  std::string match = lower_attribute(node, "class") + " " + lower_attribute(node, "id");
  // The joined string holds at least the blank between the two values, so a size of 1 means that
  // neither class nor id has a value.
  if (match.size() <= 1) return false;
  // A word from kMaybe rescues the element: "header-content" matches "header" but also "content",
  // and stays. Below a table or code element nothing is treated as unlikely.
  if (!contains_any(match, kUnlikely) || contains_any(match, kMaybe)) return false;
  return !has_ancestor(node, {"table", "code"});
}

// Drops what never belongs to the main content.
void prune(HtmlNode& node) {
  // Children are collected first because remove_node changes the vector being iterated. The
  // recursion then runs over the survivors only. The node passed in is not tested itself.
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

// Searches at any depth: a div whose only child is a span still has a block child if there is a p
// inside that span.
bool has_block_child(const HtmlNode& node) {
  for (const auto& child : node.children) {
    if (child->kind != HtmlNode::Kind::element) continue;
    if (kBlockChildren.count(child->tag) || has_block_child(*child)) return true;
  }
  return false;
}

// Text of the children that are not blocks (what a browser would show as loose paragraphs).
std::string loose_text(const HtmlNode& node) {
  std::string raw;
  for (const auto& child : node.children) {
    // Only direct children are tested, so an inline child is taken with everything inside it.
    if (child->kind == HtmlNode::Kind::element && kBlockChildren.count(child->tag)) continue;
    collect_text(*child, raw);
  }
  HtmlNode tmp;
  tmp.kind = HtmlNode::Kind::document;
  auto t = std::make_unique<HtmlNode>();
  t->kind = HtmlNode::Kind::text;
  t->text = std::move(raw);
  tmp.children.push_back(std::move(t));
  return inner_text(tmp);
}

// Example: a div with class "article-body" starts at 5 + 25 = 30, an unlisted tag without class or
// id at 0.
int initial_score(const HtmlNode& node) {
  static const std::unordered_map<std::string_view, int> by_tag = {
      {"div", 5}, {"pre", 3},   {"td", 3},  {"blockquote", 3}, {"address", -3},
      {"ol", -3}, {"ul", -3},   {"dl", -3}, {"dd", -3},        {"dt", -3},
      {"li", -3}, {"form", -3}, {"h1", -5}, {"h2", -5},        {"h3", -5},
      {"h4", -5}, {"h5", -5},   {"h6", -5}, {"th", -5}};
  auto it = by_tag.find(node.tag);
  return (it == by_tag.end() ? 0 : it->second) + class_weight(node);
}

// Credits the points of each text block to its ancestors. The tree has to be pruned before run(),
// because nodes removed in between would leave dangling pointers in order_. Later steps may move
// nodes: their addresses, and so their scores, stay the same.
class Scorer {
 public:
  explicit Scorer(HtmlNode* body) : body_(body) {}

  void run() {
    std::vector<HtmlNode*> elements;
    // Gathered in document order and without body itself; body can still earn points as an
    // ancestor.
    for_each_element(*body_, [&](HtmlNode& e) { elements.push_back(&e); });
    static const std::unordered_set<std::string_view> scored_tags = {
        "p", "pre", "td", "section", "h2", "h3", "h4", "h5", "h6"};
    for (HtmlNode* e : elements) {
      if (scored_tags.count(e->tag)) {
        add_paragraph(e->parent, inner_text(*e));
      } else if (e->tag == "div" || e->tag == "article" || e->tag == "main") {
        // A div without blocks acts as a paragraph and credits its parent. One with blocks is a
        // container: it gets the points for its own loose text, while the paragraphs inside it are
        // handled in their own turn.
        if (!has_block_child(*e))
          add_paragraph(e->parent, inner_text(*e));
        else
          add_paragraph(e, loose_text(*e));
      }
    }
    // Runs after all points are in, since the factor applies to the final sum: a score of 40 with
    // a link density of 0.25 becomes 30.
    for (HtmlNode* c : order_) scores_[c] *= 1.0 - link_density(*c);
  }

  bool scored(const HtmlNode* n) const { return scores_.count(n) > 0; }
  double score(const HtmlNode* n) const {
    auto it = scores_.find(n);
    return it == scores_.end() ? 0.0 : it->second;
  }

  HtmlNode* top() const {
    HtmlNode* best = nullptr;
    // Walks order_ and not the map, whose order is unspecified; on equal scores the node credited
    // first wins. The result is null when no text was long enough to score.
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

  void add_paragraph(HtmlNode* first_ancestor, const std::string& text) {
    size_t length = util::utf8_length(text);
    if (length < 25) return;
    // The length part uses integer division and stops at 3: 250 characters with 3 commas give 1 +
    // 3 + 2 = 6.
    double score = 1.0 + static_cast<double>(count_commas(text)) +
                   std::min<double>(static_cast<double>(length / 100), 3.0);
    HtmlNode* a = first_ancestor;
    // At most five ancestors are credited. The climb ends after body, or before a document node
    // when the page has no body element.
    for (int level = 0; level < 5 && a && a->kind == HtmlNode::Kind::element && inside_body(a);
         ++level, a = a->parent) {
      // The starting score is given once, on the first credit, so order_ lists each node once.
      if (!scores_.count(a)) {
        scores_[a] = initial_score(*a);
        order_.push_back(a);
      }
      // The divisors by level are 1, 2, 6, 9 and 12, so a text worth 6 points gives the first
      // ancestor 6, the second 3 and the third 1.
      double divider = level == 0 ? 1.0 : level == 1 ? 2.0 : level * 3.0;
      scores_[a] += score / divider;
    }
  }

  HtmlNode* body_;
  std::unordered_map<const HtmlNode*, double> scores_;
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
  std::vector<HtmlNode*> kids;
  for (const auto& c : node.children)
    if (c->kind == HtmlNode::Kind::element) kids.push_back(c.get());
  for (HtmlNode* child : kids) {
    // Inner blocks are judged first, so a parent is measured by what is left in it. The loop runs
    // over a copy of the child pointers because it removes children on the way.
    clean_conditionally(*child, scorer);
    if (!cleaned.count(child->tag)) continue;
    int weight = class_weight(*child);
    bool remove = weight + scorer.score(child) < 0;
    if (!remove) {
      std::string text = inner_text(*child);
      // Ten or more commas are taken as a sign of running prose and exempt the block from the
      // tests below.
      if (count_commas(text) < 10) {
        bool is_list = child->tag == "ul" || child->tag == "ol";
        double p = static_cast<double>(count_elements(*child, {"p"}));
        double img = static_cast<double>(count_elements(*child, {"img"}));
        // The offset lets up to 100 list items pass: 110 items give 10, which exceeds 3 paragraphs
        // and so removes a table or div.
        double li = static_cast<double>(count_elements(*child, {"li"})) - 100;
        double input = static_cast<double>(count_elements(*child, {"input"}));
        size_t embeds = count_elements(*child, {"object", "embed", "iframe", "video", "audio"});
        size_t length = util::utf8_length(text);
        size_t headings = count_elements(*child, {"h1", "h2", "h3", "h4", "h5", "h6"});
        double density = link_density(*child);
        // Any one test is enough: several images with few paragraphs outside a figure, too many
        // list items or inputs for the paragraphs, hardly any text and no heading, too many links,
        // or embeds with little text. A short block with one or two images passes the length test.
        // A class weight of 25 or more raises the allowed link density from 0.2 to 0.5.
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

void strip_attributes(HtmlNode& node) {
  static const std::unordered_set<std::string_view> kept = {"href", "src", "alt", "title"};
  // The walk skips the root, so attributes of node itself stay; extract_article passes a new div
  // that has none.
  for_each_element(node, [](HtmlNode& e) {
    auto& attrs = e.attributes;
    attrs.erase(std::remove_if(attrs.begin(), attrs.end(),
                               [](const auto& a) { return !kept.count(a.first); }),
                attrs.end());
  });
}

bool heading_repeats_title(std::string_view heading, std::string_view title) {
  if (heading.empty() || title.empty()) return false;
  std::string h = util::to_lower(heading), t = util::to_lower(title);
  if (h == t) return true;
  for (std::string_view sep : {" | ", " - ", " – ", " — ", " :: ", " · ", ": "}) {
    // Requires at least one byte besides heading and separator, which also keeps tail - sep.size()
    // from wrapping around.
    if (t.size() > h.size() + sep.size()) {
      // The heading "Big News" repeats the title "Big News | Daily" here and "Daily | Big News" in
      // the test below.
      if (t.compare(0, h.size(), h) == 0 && t.compare(h.size(), sep.size(), sep) == 0) return true;
      size_t tail = t.size() - h.size();
      if (t.compare(tail, h.size(), h) == 0 && t.compare(tail - sep.size(), sep.size(), sep) == 0)
        return true;
    }
  }
  return false;
}

void clean_article(HtmlNode& article, const Scorer& scorer, const std::string& title) {
  // Runs before the walk below, so that doomed holds no pointer into a block this step destroys.
  clean_conditionally(article, scorer);
  std::vector<HtmlNode*> doomed;
  bool title_seen = false;
  for_each_element(article, [&](HtmlNode& e) {
    bool heading = e.tag == "h1" || e.tag == "h2";
    if (heading && class_weight(e) < 0) {
      doomed.push_back(&e);
    } else if (heading && !title_seen && heading_repeats_title(inner_text(e), title)) {
      // Only the first heading that repeats the title goes, since the title is returned separately
      // in Article; a later one stays as part of the text.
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

// Sets both directions of the link together: has_ancestor, remove_node and take all depend on
// parent being right.
void adopt(HtmlNode& into, std::unique_ptr<HtmlNode> child) {
  child->parent = &into;
  into.children.push_back(std::move(child));
}

// Detaches node without destroying it and makes the caller its owner. node must have a parent.
// Erasing shifts the siblings, so this must not run inside a loop that iterates over the same
// children.
std::unique_ptr<HtmlNode> take(HtmlNode* node) {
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

// Elements that start a new block when rendered.
const std::unordered_set<std::string_view> kBlockLevel = {
    "address", "article", "aside",  "blockquote", "body",    "caption", "center",   "dd",
    "details", "dialog",  "dir",    "div",        "dl",      "dt",      "fieldset", "figcaption",
    "figure",  "footer",  "form",   "h1",         "h2",      "h3",      "h4",       "h5",
    "h6",      "header",  "hgroup", "hr",         "html",    "li",      "main",     "menu",
    "nav",     "ol",      "p",      "pre",        "section", "summary", "table",    "tbody",
    "td",      "tfoot",   "th",     "thead",      "tr",      "ul"};

bool is_block(const HtmlNode* n) {
  return n && n->kind == HtmlNode::Kind::element && kBlockLevel.count(n->tag) > 0;
}

bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// What separates two blocks when only white space stood between them in the source.
std::string_view block_separator(const HtmlNode& parent) {
  static const std::unordered_set<std::string_view> none = {"ul", "ol", "menu", "dir"};
  static const std::unordered_set<std::string_view> line = {"dl", "table", "tbody", "thead",
                                                            "tfoot"};
  // Lists need no separator, because html_to_markdown starts each item with its own line break.
  if (none.count(parent.tag)) return "";
  if (line.count(parent.tag)) return "\n";
  if (parent.tag == "tr") return " ";
  return "\n\n";
}

// Source formatting is not content: white space runs in text become one blank, and white space
// next to a block boundary becomes a block separator, so the Markdown conversion sees the page's
// structure rather than its indentation. Text inside <pre> is left alone.
void tidy_whitespace(HtmlNode& node) {
  if (node.is_element("pre") || node.is_element("textarea")) return;
  auto& kids = node.children;
  for (size_t i = 0; i < kids.size(); ++i) {
    HtmlNode& child = *kids[i];
    if (child.kind != HtmlNode::Kind::text) {
      tidy_whitespace(child);
      continue;
    }
    // Each run of white space becomes one blank. Blanks at the two ends are kept for now; the
    // neighbours decide below what they turn into.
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
    // At either end of the children there is no neighbour, so the parent's own boundary counts
    // instead.
    bool parent_block = is_block(&node) || node.kind == HtmlNode::Kind::document;
    bool block_before = prev ? is_block(prev) : parent_block;
    bool block_after = next ? is_block(next) : parent_block;
    // White space alone stays a blank between two inline elements and becomes the separator beside
    // a block. Indentation between two paragraphs turns into two line breaks in a div, and
    // indentation between two items into nothing in a ul.
    if (collapsed == " ") {
      if (block_before || block_after) collapsed = std::string(block_separator(node));
    } else if (!collapsed.empty()) {
      std::string_view sep = block_separator(node);
      // After a br the leading blank is dropped without a separator, since the break already
      // starts a new line.
      if (collapsed.front() == ' ' && (block_before || (prev && prev->is_element("br"))))
        collapsed = (block_before ? std::string(sep) : std::string()) + collapsed.substr(1);
      if (!collapsed.empty() && collapsed.back() == ' ' && block_after)
        collapsed = collapsed.substr(0, collapsed.size() - 1) + std::string(sep);
    }
    child.text = std::move(collapsed);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

const std::string* HtmlNode::attribute(std::string_view name) const {
  // The returned pointer refers to storage inside the node and must not be used after its
  // attributes change. If a name occurs twice, the first value wins.
  for (const auto& [n, v] : attributes)
    if (n == name) return &v;
  return nullptr;
}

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

std::string HtmlNode::text_content() const {
  std::string out;
  collect_text(*this, out);
  return out;
}

// Visits elements in document order, parents before children, and leaves out root. fn must not add
// or remove the visited node or its siblings, as their vector is being iterated; callers that
// delete collect pointers first and remove them after the walk.
void for_each_element(HtmlNode& root, const std::function<void(HtmlNode&)>& fn) {
  for (const auto& child : root.children) {
    if (child->kind != HtmlNode::Kind::element) continue;
    fn(*child);
    for_each_element(*child, fn);
  }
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
  // The first pass only measures and stops at the first tag past the cap; the second builds the
  // shortened copy. With cap 2, three nested divs around a text come out as two: the third start
  // tag and the first end tag are dropped, and the text stays.
  for (int pass = 0; pass < 2; ++pass) {
    bool rewrite = pass == 1;
    std::string out;
    // excess counts dropped start tags that are still open; copied is the end of the input already
    // dealt with in out.
    size_t depth = 0, excess = 0, copied = 0, i = 0;
    bool too_deep = false;
    while ((i = html.find('<', i)) != std::string_view::npos) {
      size_t start = i;
      if (html.compare(i, 4, "<!--") == 0) {
        // Tags inside a comment do not nest, and an unclosed comment takes in the rest of the
        // input.
        size_t end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      bool closing = i + 1 < html.size() && html[i + 1] == '/';
      size_t j = i + (closing ? 2 : 1);
      // A '<' that no letter follows, as in "a < b", does not start a tag.
      if (j >= html.size() || !std::isalpha(static_cast<unsigned char>(html[j]))) {
        i = j;
        continue;
      }
      std::string name = tag_name_at(html, j);
      size_t gt = html.find('>', j);
      size_t end = gt == std::string_view::npos ? html.size() : gt + 1;
      bool drop = false;
      if (closing) {
        if (!kNoNesting.count(name) && !kRawText.count(name)) {
          // End tags are matched to dropped start tags first, because those are the innermost ones
          // still open.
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
          std::string lower_close = "</" + name;
          // Raw text may hold something like "<div>" in a script string that is no tag, so the
          // scan jumps ahead to the matching end tag.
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

}  // namespace

std::unique_ptr<HtmlNode> parse_html(std::string_view input) {
  // This string must live until the Gumbo output is destroyed, because the original_tag pieces
  // point into it. Elements the scan does not count, such as p or td, still add depth, so the loop
  // below enforces kMaxHtmlDepth itself.
  std::string html = limit_nesting(input, kMaxHtmlDepth - 56);
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  auto root = std::make_unique<HtmlNode>();
  root->kind = HtmlNode::Kind::document;
  struct Item {
    const GumboNode* node;
    HtmlNode* parent;
    size_t depth;
  };
  std::vector<Item> stack;
  const GumboVector& top = output->document->v.document.children;
  // Pushed in reverse so that nodes are popped in document order, the order in which adopt appends
  // them. The explicit stack keeps the depth of the page off the call stack.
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
        // White space nodes are kept as text, since without them words in neighbouring inline
        // elements would run together.
        auto t = std::make_unique<HtmlNode>();
        t->kind = HtmlNode::Kind::text;
        t->text = g->v.text.text;
        adopt(*item.parent, std::move(t));
        break;
      }
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& el = g->v.element;
        // Where the children will go: into the new element, or into the same parent when this
        // element is dropped. The limit also bounds helpers such as collect_text and prune, which
        // recurse once per level.
        HtmlNode* into = item.parent;
        size_t depth = item.depth;
        // Below the depth limit elements are dropped and their content lifted up.
        if (item.depth < kMaxHtmlDepth) {
          auto e = make_element(element_name(el));
          for (unsigned a = 0; a < el.attributes.length; ++a) {
            const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[a]);
            e->attributes.emplace_back(attr->name, attr->value);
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
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return root;
}

std::string serialize_html(const HtmlNode& node) {
  std::string out;
  serialize_into(node, out);
  return out;
}

Article extract_article(std::string_view html) {
  Article article;
  auto doc = parse_html(html);
  // Read before prune, which drops title elements: without a body element the whole document is
  // pruned, head included.
  if (HtmlNode* title = find_element(*doc, "title")) article.title = inner_text(*title);

  HtmlNode* body = find_element(*doc, "body");
  if (!body) body = doc.get();
  prune(*body);

  Scorer scorer(body);
  scorer.run();
  HtmlNode* top = scorer.top();

  auto container = make_element("div");
  // Either no text was long enough to score or body itself did best, so all that pruning left
  // becomes the article.
  if (!top || top == body) {
    while (!body->children.empty()) adopt(*container, take(body->children.front().get()));
  } else {
    // A lone child stands for its parent; a parent that scores better than the child's share
    // of it holds the rest of the article.
    while (top->parent && top->parent != body && element_children(*top->parent) == 1)
      top = top->parent;
    double last = scorer.score(top);
    double threshold = last / 3;
    // Example: top scores 30, so the threshold is 10. A parent with 20 is passed and sets last to
    // 20; a grandparent with 25 beats that and becomes the new top. A parent with 8 would have
    // ended the climb. Ancestors without a score are skipped.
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
    // With a top score of 30 the threshold is 10 and the bonus for an identical class attribute is
    // 6, so a sibling with 5 points joins only if it has that class.
    double sibling_threshold = std::max(10.0, top_score * 0.2);
    const std::string* top_class = top->attribute("class");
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
          // A paragraph that did not qualify by score still joins if it reads like prose: long
          // with few links, or short, free of links and with the end of a sentence in it.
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
    // Moved only now, as take would change the vector that the loop above iterates. chosen follows
    // document order, so the article does too.
    for (HtmlNode* n : chosen) adopt(*container, take(n));
  }

  // The chosen top is now a child of the container, so clean_conditionally may remove even that;
  // the length check below catches an article emptied this way.
  clean_article(*container, scorer, article.title);
  tidy_whitespace(*container);
  if (util::utf8_length(inner_text(*container)) < 25) {
    // Too little survived the cleaning: fall back to the whole page minus the scripts.
    auto again = parse_html(html);
    // The page is parsed anew because the first tree has been pruned and taken apart.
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
    // The fallback replaces the article only when it has more text, so a short page keeps what was
    // found.
    if (util::utf8_length(inner_text(*fallback)) > util::utf8_length(inner_text(*container)))
      container = std::move(fallback);
  }
  article.content_html = serialize_html(*container);
  return article;
}

std::string unescape_html(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '&') {
      // Decoded text is not scanned again: "&amp;lt;" becomes "&lt;" and not "<". When 0 comes
      // back, the '&' is copied as it is.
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

std::string trim_unicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    char32_t c = util::utf8_next(text, next);
    if (!is_unicode_space(c)) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // Decoding from start has to stop exactly at end. With malformed bytes it may not, and
    // trimming then stops there.
    size_t next = start;
    char32_t c = util::utf8_next(text, next);
    if (!is_unicode_space(c) || next != end) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

namespace {

// Removes every "<script ... </script>" (or style) span, matched without regard to case.
std::string remove_elements_with_content(std::string_view html, std::string_view open,
                                         std::string_view close) {
  // Offsets found in the lowered copy are applied to html, so lowering has to keep every byte
  // position.
  std::string lower = util::to_lower(html);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t start = lower.find(open, pos);
    if (start == std::string::npos) break;
    size_t end = lower.find(close, start + open.size());
    // Without an end tag the element and everything after it stay in the output.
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
    // A '<' with no '>' after it is text, so "a < b" comes out unchanged.
    if (gt == std::string_view::npos) break;
    if (gt == lt + 1) {  // "<>" is not a tag
      // Copies up to and including '<'; the '>' then follows as ordinary text, so "x<>y" is kept
      // whole.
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

std::string strip_tags(std::string_view html) {
  // Script and style go first together with their content, which remove_tags would leave behind as
  // text. References are decoded last, so "&lt;b&gt;" ends as the text "<b>" and is not taken for
  // a tag in this call.
  std::string text = remove_elements_with_content(html, "<script", "</script>");
  text = remove_elements_with_content(text, "<style", "</style>");
  text = remove_tags(text);
  return trim_unicode(unescape_html(text));
}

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
      // One or two line breaks stay as they are, and longer runs shrink to two. A blank between
      // breaks splits the run, so only adjacent breaks are counted together.
      out.append(run >= 3 ? 2 : run, '\n');
    } else {
      out += c;
      ++i;
    }
  }
  return trim_unicode(out);
}

std::string html_to_markdown(std::string_view html) {
  static const Regex links(R"(<a\s+[^>]*href=["']([^"']+)["'][^>]*>([\s\S]*?)</a>)");
  static const Regex headings(R"(<h([1-6])[^>]*>([\s\S]*?)</h\1>)");
  static const Regex items(R"(<li[^>]*>([\s\S]*?)</li>)");
  static const Regex block_ends(R"(</(p|div|section|article)>)");
  static const Regex line_breaks(R"(<(br|hr)\s*/?>)");

  // Links go first, because strip_tags in the heading and item steps would otherwise discard the
  // href. A level 2 heading around a link to /x with text T holds "[T](/x)" after this step and
  // becomes the line "## [T](/x)" in the next.
  std::string text = links.replace(html, [](const Groups& g) {
    return "[" + strip_tags(g.group(2)) + "](" + std::string(g.group(1)) + ")";
  });
  text = headings.replace(text, [](const Groups& g) {
    size_t level = static_cast<size_t>(g.group(1)[0] - '0');
    return "\n" + std::string(level, '#') + " " + strip_tags(g.group(2)) + "\n";
  });
  text = items.replace(text, [](const Groups& g) { return "\n- " + strip_tags(g.group(1)); });
  // Has to come before the last strip_tags, which removes the very tags that mark these breaks.
  text = block_ends.replace(text, [](const Groups&) { return std::string("\n\n"); });
  text = line_breaks.replace(text, [](const Groups&) { return std::string("\n"); });
  return normalize_whitespace(strip_tags(text));
}

}  // namespace corvane::tools
