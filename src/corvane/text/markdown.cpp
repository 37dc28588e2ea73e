/*
 * Turns Markdown text into a tree of blocks and inline nodes in two stages. parse_markdown splits
 * the source into lines with tabs already expanded, and parse_blocks sorts those lines into
 * blocks, calling itself for the content of quotes and, through parse_list, of list items. The
 * text of paragraphs, headings and table cells goes to parse_markdown_inlines, where InlineParser
 * makes a flat list of atoms, process_emphasis sets style flags on them and fold builds the nested
 * nodes. Atoms refer to links by index into one shared LinkInfo list, which must therefore live
 * until fold is done. Nesting limits on blocks and links bound the recursion.
 */
#include "corvane/text/markdown.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>

#include "corvane/util/strings.hpp"

namespace corvane::text {
namespace {

// ------------------------------------------------------------------------------------------
// Character classes.

bool is_ascii_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

// Beyond ASCII only the space separators (category Zs) count, so a no-break space is whitespace
// when delimiter_run looks at the neighbours of a run.
bool is_ws(char32_t cp) {
  if (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == '\f' || cp == '\v') return true;
  if (cp < 0x80) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ZS;
}

// Symbols (the S categories) count as punctuation as well as the P categories, so a currency sign
// next to a '*' run is treated like a bracket or a comma.
bool is_punct(char32_t cp) {
  if (cp < 0x80) return is_ascii_punct(static_cast<char>(cp));
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// The code point that ends just before byte i. The start of the text reads as a line break, so a
// delimiter run there has whitespace before it and can open emphasis. The loop steps back over
// UTF-8 continuation bytes (10xxxxxx) to the lead byte.
char32_t cp_before(std::string_view s, size_t i) {
  if (i == 0) return U'\n';
  size_t start = i - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return util::utf8_next(s, start);
}

// The counterpart of cp_before: the end of the text reads as a line break too, so a run there can
// close but not open.
char32_t cp_at(std::string_view s, size_t i) {
  if (i >= s.size()) return U'\n';
  return util::utf8_next(s, i);
}

// Looks for spaces only, because parse_markdown has already expanded the tabs in block lines. An
// empty line is blank.
bool is_blank(std::string_view l) {
  return std::all_of(l.begin(), l.end(), [](char c) { return c == ' '; });
}

// The result is a column as well as a byte count, since only spaces are counted. Callers compare
// it with 3 or 4: up to three spaces may precede most block markers, and four make indented code.
int indent_of(std::string_view l) {
  int n = 0;
  while (static_cast<size_t>(n) < l.size() && l[n] == ' ') ++n;
  return n;
}

// Removes at most n spaces and fewer when the line has fewer, so text that is indented less than
// its fence loses nothing but blanks.
std::string_view strip_indent(std::string_view l, int n) {
  int k = 0;
  while (k < n && static_cast<size_t>(k) < l.size() && l[k] == ' ') ++k;
  return l.substr(k);
}

// Returns a view into the argument's storage; a caller that keeps the result must copy it.
std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ------------------------------------------------------------------------------------------
// Inline content.

// The inline parser first produces a flat list of atoms: pieces of text with the styles that
// apply to them. Emphasis is resolved over that list (CommonMark's delimiter algorithm) and the
// list is then folded into the tree.
enum InlineFlag : uint16_t {
  kStrong = 1,
  kEmph = 2,
  kStrikeFlag = 4,
  kCode = 8,
  kLink = 16,
  kBreak = 64,
};
// The flags that become wrapping nodes in fold. kCode and kBreak instead choose the kind of leaf
// that add_leaf makes.
constexpr uint16_t kContainerFlags = kStrong | kEmph | kStrikeFlag;

struct LinkInfo {
  std::string url;
  std::string title;
  bool image = false;
};

// A delimiter run is an atom of its own, with delim set, until process_emphasis turns what is left
// of it into plain text. Other atoms have delim 0 from the start.
struct Atom {
  std::string text;
  uint16_t flags = 0;
  std::vector<int> links;  // the links holding this atom, outermost first (LinkInfo indices)
  char delim = 0;          // '*', '_' or '~' for a delimiter run not yet resolved
  // Delimiters of the run not yet used by a pair; drops as pairs are matched.
  int count = 0;
  // Length of the run as written. The multiple-of-three rule needs this, not the shrinking count.
  int orig = 0;
  bool can_open = false;
  bool can_close = false;
};

size_t run_length(std::string_view s, size_t i, char c) {
  size_t n = 0;
  while (i + n < s.size() && s[i + n] == c) ++n;
  return n;
}

// Position of the next run of exactly `n` backticks at or after `from`, or npos.
size_t find_backtick_run(std::string_view s, size_t from, size_t n) {
  size_t i = from;
  while (i < s.size()) {
    if (s[i] == '`') {
      size_t len = run_length(s, i, '`');
      if (len == n) return i;
      // Steps over a run of another length as a whole, so part of a longer run cannot match. In
      // "`a``b`" the search for one backtick from position 2 skips the pair there and finds the
      // one at 5.
      i += len;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// CommonMark's emphasis resolution over the atoms' delimiter runs: each matched pair styles
// the atoms between them.
void process_emphasis(std::vector<Atom>& atoms) {
  // Indices of the delimiter atoms in text order. Entries are not erased when used up; alive marks
  // those that may still take part, which keeps the positions stored in bottoms valid.
  std::vector<size_t> d;
  for (size_t k = 0; k < atoms.size(); ++k)
    if (atoms[k].delim) d.push_back(k);
  std::vector<bool> alive(d.size(), true);
  // Lowest stack position worth searching, per delimiter kind, closer length mod 3, and
  // whether the closer can open.
  int bottoms[3][3][2];
  for (auto& a : bottoms)
    for (auto& b : a) b[0] = b[1] = -1;
  auto kind = [](char c) { return c == '*' ? 0 : c == '_' ? 1 : 2; };

  for (size_t ci = 0; ci < d.size(); ++ci) {
    Atom& closer = atoms[d[ci]];
    if (!alive[ci] || !closer.can_close) continue;
    // One closer may match several times: "***a***" first uses two delimiters on each side for
    // strong, then the remaining one for emphasis.
    while (closer.count > 0) {
      int& bottom = bottoms[kind(closer.delim)][closer.orig % 3][closer.can_open ? 1 : 0];
      int found = -1;
      for (int oi = static_cast<int>(ci) - 1; oi > bottom; --oi) {
        if (!alive[oi]) continue;
        const Atom& op = atoms[d[oi]];
        if (op.delim != closer.delim || !op.can_open) continue;
        // Strikethrough pairs only runs of equal length, and so uses them up in one step.
        if (closer.delim == '~' && op.count != closer.count) continue;
        bool both = op.can_close || closer.can_open;
        // The multiple-of-three rule: when either run could both open and close, lengths that add
        // up to a multiple of 3 do not pair unless both are multiples of 3. In "*foo**bar*" the
        // middle run (2) cannot close the first (1), as 1 + 2 = 3, nor can it open for the last,
        // so the outer runs pair and "**" stays text.
        if (closer.delim != '~' && both && (op.orig + closer.orig) % 3 == 0 &&
            !(op.orig % 3 == 0 && closer.orig % 3 == 0))
          continue;
        found = oi;
        break;
      }
      if (found < 0) {
        // Nothing before this closer suits its kind, so later closers with the same key need not
        // look there again. Without this, long rows of unmatched delimiters would take quadratic
        // time.
        bottom = static_cast<int>(ci) - 1;
        // A run that cannot open is of no further use once it fails to close. One that can open
        // stays alive as a possible opener for later closers.
        if (!closer.can_open) alive[ci] = false;
        break;
      }
      Atom& op = atoms[d[found]];
      int use = closer.delim == '~' ? closer.count : (op.count >= 2 && closer.count >= 2 ? 2 : 1);
      uint16_t flag = closer.delim == '~' ? kStrikeFlag : (use == 2 ? kStrong : kEmph);
      // Marks every atom between the two runs, including those of links, which sit in the same
      // flat list. The runs themselves are not marked by their own pair.
      for (size_t k = d[found] + 1; k < d[ci]; ++k) atoms[k].flags |= flag;
      // Delimiters inside the new pair can no longer match anything outside it, since the two
      // spans would cross.
      for (size_t oi = found + 1; oi < ci; ++oi) alive[oi] = false;
      op.count -= use;
      closer.count -= use;
      if (op.count == 0) alive[found] = false;
    }
    if (closer.count == 0) alive[ci] = false;
  }
  for (auto& a : atoms) {
    if (!a.delim) continue;
    // Unused delimiters become literal text: "**a*" uses one of the two opening stars and leaves
    // "*" before the emphasised a. A run that was used up gets empty text, which fold drops.
    a.text.assign(static_cast<size_t>(a.count), a.delim);
    // Clearing delim matters for link labels: their atoms are resolved by a nested parser and then
    // join the outer list, where they must not be paired a second time.
    a.delim = 0;
  }
}

// Decodes the reference starting at s[i] == '&'. On success the text is appended to out and end is
// set past the ';'. On failure neither is touched, so the caller can keep the '&' as text.
bool decode_entity(std::string_view s, size_t i, std::string& out, size_t& end) {
  size_t semi = s.find(';', i);
  // The name between '&' and ';' must have 1 to 9 characters, enough for "#x" and seven digits. A
  // ';' further away belongs to something else.
  if (semi == std::string_view::npos || semi - i > 10 || semi == i + 1) return false;
  std::string_view name = s.substr(i + 1, semi - i - 1);
  static const struct {
    std::string_view name;
    std::string_view text;
  } kNamed[] = {{"amp", "&"},
                {"lt", "<"},
                {"gt", ">"},
                {"quot", "\""},
                {"apos", "'"},
                {"nbsp", "\xc2\xa0"},
                {"copy", "\xc2\xa9"},
                {"reg", "\xc2\xae"},
                {"mdash", "\xe2\x80\x94"},
                {"ndash", "\xe2\x80\x93"},
                {"hellip", "\xe2\x80\xa6"}};
  for (const auto& e : kNamed) {
    if (name == e.name) {
      out.append(e.text);
      end = semi + 1;
      return true;
    }
  }
  if (name[0] != '#') return false;
  bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
  std::string_view digits = name.substr(hex ? 2 : 1);
  // At most seven digits, so the largest value, 0xFFFFFFF, fits in 32 bits and v cannot overflow.
  // For "&#x41;" the loop gives 4 * 16 + 1 = 65, the letter A.
  if (digits.empty() || digits.size() > 7) return false;
  unsigned long v = 0;
  for (char c : digits) {
    int dv;
    if (c >= '0' && c <= '9') {
      dv = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      dv = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      dv = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * (hex ? 16 : 10) + static_cast<unsigned long>(dv);
  }
  // Zero, surrogates and values past the last code point cannot stand in the output; they become
  // the replacement character U+FFFD.
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
  util::utf8_append(out, static_cast<char32_t>(v));
  end = semi + 1;
  return true;
}

// A single left-to-right pass over one piece of inline text. Plain characters collect in buf_ and
// everything else becomes an atom. The parser keeps only a view of the text and a reference to the
// link list, so both must outlive it, and parse() may be called once because it moves the atoms
// out. Link labels are parsed by nested instances that append to the same list.
class InlineParser {
 public:
  InlineParser(std::string_view s, uint16_t base, std::vector<LinkInfo>& links, size_t nesting = 0)
      : s_(s), base_(base), links_(links), nesting_(nesting) {}

  std::vector<Atom> parse() {
    size_t i = 0;
    while (i < s_.size()) {
      char c = s_[i];
      switch (c) {
        case '\\':
          if (i + 1 < s_.size() && s_[i + 1] == '\n') {
            hard_break();
            i = skip_line_indent(i + 2);
          } else if (i + 1 < s_.size() && is_ascii_punct(s_[i + 1])) {
            // An escaped character goes straight to buf_, so it can no longer start emphasis, a
            // link or a code span. A backslash before anything but ASCII punctuation or a line
            // break stays in the text.
            buf_ += s_[i + 1];
            i += 2;
          } else {
            buf_ += c;
            ++i;
          }
          break;
        case '`':
          i = code_span(i);
          break;
        case '*':
        case '_':
        case '~':
          i = delimiter_run(i);
          break;
        case '!':
          if (i + 1 < s_.size() && s_[i + 1] == '[') {
            size_t end = link(i + 1, true);
            if (end != std::string_view::npos) {
              i = end;
              break;
            }
          }
          // Only the '!' is consumed when there is no image; the '[' after it is then tried as an
          // ordinary link.
          buf_ += c;
          ++i;
          break;
        case '[': {
          size_t end = link(i, false);
          if (end != std::string_view::npos) {
            i = end;
          } else {
            buf_ += c;
            ++i;
          }
          break;
        }
        case '<':
          i = angle(i);
          break;
        case '&': {
          size_t end;
          // The decoded character lands in buf_ as text, so "&#42;" gives a star that cannot open
          // emphasis.
          if (decode_entity(s_, i, buf_, end)) {
            i = end;
          } else {
            buf_ += c;
            ++i;
          }
          break;
        }
        case '\n': {
          size_t spaces = 0;
          while (spaces < buf_.size() && buf_[buf_.size() - 1 - spaces] == ' ') ++spaces;
          buf_.resize(buf_.size() - spaces);
          // Two or more spaces before the line break make a hard break. Otherwise the break
          // becomes a single blank, with any one trailing space dropped first so that two do not
          // appear.
          if (spaces >= 2) {
            hard_break();
          } else {
            buf_ += ' ';
          }
          i = skip_line_indent(i + 1);
          break;
        }
        default:
          buf_ += c;
          ++i;
      }
    }
    flush();
    // Runs after the whole text is read, because a closer may stand anywhere behind its opener.
    process_emphasis(atoms_);
    return std::move(atoms_);
  }

 private:
  // Must come before any other atom is pushed, or the text collected so far would end up behind
  // it. Does nothing on an empty buffer, so no empty text atoms arise here.
  void flush() {
    if (buf_.empty()) return;
    Atom a;
    a.text = std::move(buf_);
    a.flags = base_;
    atoms_.push_back(std::move(a));
    buf_.clear();
  }

  // Drops the spaces before the break, then adds an atom that has no text, only the kBreak flag.
  void hard_break() {
    while (!buf_.empty() && buf_.back() == ' ') buf_.pop_back();
    flush();
    Atom a;
    a.flags = static_cast<uint16_t>(base_ | kBreak);
    atoms_.push_back(std::move(a));
  }

  size_t skip_line_indent(size_t i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t')) ++i;
    return i;
  }

  size_t code_span(size_t i) {
    size_t n = run_length(s_, i, '`');
    size_t close = find_backtick_run(s_, i + n, n);
    if (close == std::string_view::npos) {
      // Without a closing run of the same length the whole run is text. Skipping all of it keeps a
      // shorter part from being tried as an opener.
      buf_.append(n, '`');
      return i + n;
    }
    std::string code(s_.substr(i + n, close - i - n));
    std::replace(code.begin(), code.end(), '\n', ' ');
    // One space is removed from each end, so code can begin or end with a backtick: "`` `a` ``"
    // gives "`a`". Code made only of spaces is kept as it is.
    if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ' && !is_blank(code))
      code = code.substr(1, code.size() - 2);
    flush();
    Atom a;
    a.text = std::move(code);
    a.flags = static_cast<uint16_t>(base_ | kCode);
    atoms_.push_back(std::move(a));
    return close + n;
  }

  size_t delimiter_run(size_t i) {
    char c = s_[i];
    size_t n = run_length(s_, i, c);
    // Only "~~" marks strikethrough; a single '~' or three and more are text.
    if (c == '~' && n != 2) {
      buf_.append(n, c);
      return i + n;
    }
    char32_t prev = cp_before(s_, i);
    char32_t next = cp_at(s_, i + n);
    // A run leans left, and may open, when text follows it, and leans right, and may close, when
    // text precedes it. Next to punctuation the other side must be whitespace or punctuation as
    // well. In "2 * 3" there are blanks on both sides, so the star does neither and stays text.
    bool left = !is_ws(next) && (!is_punct(next) || is_ws(prev) || is_punct(prev));
    bool right = !is_ws(prev) && (!is_punct(prev) || is_ws(next) || is_punct(next));
    flush();
    Atom a;
    a.text.assign(n, c);
    a.flags = base_;
    a.delim = c;
    a.count = a.orig = static_cast<int>(n);
    if (c == '_') {
      // Underscores inside a word lean both ways and are refused here, so "a_b_c" stays text,
      // while "a*b*c" emphasises the b.
      a.can_open = left && (!right || is_punct(prev));
      a.can_close = right && (!left || is_punct(next));
    } else {
      a.can_open = left;
      a.can_close = right;
    }
    atoms_.push_back(std::move(a));
    return i + n;
  }

  // "[text](destination "title")" starting at s_[open] == '['. Returns the position after it,
  // or npos when it is not a link.
  size_t link(size_t open, bool image) {
    if (!may_link()) return std::string_view::npos;
    const size_t j = matching_bracket(open);
    // A npos result also fails the first test. The '(' must follow the ']' directly, as only
    // inline links are known here.
    if (j >= s_.size() || j + 1 >= s_.size() || s_[j + 1] != '(') return std::string_view::npos;
    size_t close_bracket = j;
    size_t k = skip_ws(j + 2);
    std::string url;
    if (k < s_.size() && s_[k] == '<') {
      // The "<...>" form may contain spaces and parentheses but no line break, and its content is
      // taken as written.
      size_t gt = s_.find_first_of(">\n", k + 1);
      if (gt == std::string_view::npos || s_[gt] != '>') return std::string_view::npos;
      url = std::string(s_.substr(k + 1, gt - k - 1));
      k = gt + 1;
    } else {
      // Parentheses in a bare destination must balance. In "[x](a(b))" the inner pair takes the
      // count to 1 and back to 0, and the next ')' ends the destination, giving "a(b)".
      int parens = 0;
      while (k < s_.size()) {
        char ch = s_[k];
        if (ch == '\\' && k + 1 < s_.size() && is_ascii_punct(s_[k + 1])) {
          url += s_[k + 1];
          k += 2;
          continue;
        }
        if (ch == ' ' || ch == '\n' || ch == '\t') break;
        if (ch == '(') ++parens;
        if (ch == ')') {
          if (parens == 0) break;
          --parens;
        }
        url += ch;
        ++k;
      }
    }
    k = skip_ws(k);
    std::string title;
    if (k < s_.size() && (s_[k] == '"' || s_[k] == '\'' || s_[k] == '(')) {
      char closer = s_[k] == '(' ? ')' : s_[k];
      ++k;
      while (k < s_.size() && s_[k] != closer) {
        if (s_[k] != '\\' || k + 1 >= s_.size())
          title += s_[k];
        else if (is_ascii_punct(s_[k + 1]))
          title += s_[k + 1];
        else
          title.append(s_.substr(k, 2));
        // An escape takes two characters. A backslash at the very end moves k past the end, which
        // counts as an unclosed title just below.
        k += s_[k] == '\\' ? 2 : 1;
      }
      if (k >= s_.size()) return std::string_view::npos;
      k = skip_ws(k + 1);
    }
    if (k >= s_.size() || s_[k] != ')') return std::string_view::npos;

    // All the checks that can fail are behind this point. Until here buf_, atoms_ and links_ are
    // unchanged, which lets parse() treat the bracket as text after a npos.
    flush();
    std::string_view label = s_.substr(open + 1, close_bracket - open - 1);
    // Emphasis in the label is resolved within the label alone, so a star inside it cannot pair
    // with one outside.
    auto inner =
        InlineParser(label, static_cast<uint16_t>(base_ | kLink), links_, nesting_ + 1).parse();
    // Taken after the label is parsed, since links inside it add their own entries first. In
    // "[![a](b)](c)" the image gets 0 and the link around it 1.
    const int id = static_cast<int>(links_.size());
    links_.push_back({std::move(url), std::move(title), image});
    // fold finds links only through the atoms that name them.
    if (inner.empty()) {
      // An empty label still makes a link.
      Atom a;
      a.flags = static_cast<uint16_t>(base_ | kLink);
      inner.push_back(std::move(a));
    }
    for (auto& a : inner) {
      // Goes in front because the inner parser has already listed the links inside this one. The
      // atom of "[![a](b)](c)" ends up with {1, 0}.
      a.links.insert(a.links.begin(), id);
      atoms_.push_back(std::move(a));
    }
    return k + 1;
  }

  // The ']' that closes the '[' at `open` (npos when none does), skipping escaped characters
  // and code spans. The scan from a '[' it passes over would continue exactly as this one does
  // from there, so the brackets it closes on the way are remembered: "[[[[...]]]]" is read
  // once, not once for every '['.
  size_t matching_bracket(size_t open) {
    if (auto known = closes_.find(open); known != closes_.end()) return known->second;
    std::vector<size_t> opened;
    for (size_t j = open; j < s_.size(); ++j) {
      char d = s_[j];
      if (d == '\\') {
        ++j;
        continue;
      }
      if (d == '`') {
        size_t n = run_length(s_, j, '`');
        size_t close = find_backtick_run(s_, j + n, n);
        // Lands on the last character of the span, or of the unmatched run, because the loop adds
        // one.
        j = (close == std::string_view::npos ? j + n : close + n) - 1;
        continue;
      }
      if (d == '[') {
        if (auto known = closes_.find(j); known != closes_.end()) {
          // Already scanned from there: jump to its match (or to the end, which has none).
          if (known->second == std::string_view::npos) break;
          // The loop goes on after the inner match. The inner '[' is not put on the stack, as its
          // answer is already stored.
          j = known->second;
          continue;
        }
        opened.push_back(j);
      }
      if (d == ']' && !opened.empty()) {
        // Records inner pairs as well. For "[a[b]" the scan from 0 stores 4 for the '[' at 2 and
        // npos for the one at 0, so the second '[' needs no scan of its own.
        closes_[opened.back()] = j;
        opened.pop_back();
        if (opened.empty()) return j;
      }
    }
    for (size_t unmatched : opened) closes_[unmatched] = std::string_view::npos;
    return std::string_view::npos;
  }

  // Real text nests links one or two deep (an image inside a link); the limit keeps the
  // recursion and the per-atom link lists of "[[[[...](u)](u)](u)" small. Below it, '[' and
  // autolinks are text.
  bool may_link() const { return nesting_ < kMaxMarkdownLinkNesting; }

  size_t skip_ws(size_t k) const {
    while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\n' || s_[k] == '\t')) ++k;
    return k;
  }

  // Autolinks "<scheme:...>" and "<user@host>", and "<br>" as a line break.
  size_t angle(size_t i) {
    // A blank, a line break or a second '<' before the '>' rules out an autolink.
    size_t gt = s_.find_first_of(">\n <", i + 1);
    if (gt != std::string_view::npos && s_[gt] == '>') {
      std::string_view inside = s_.substr(i + 1, gt - i - 1);
      size_t colon = inside.find(':');
      // A scheme has 2 to 32 characters, starts with a letter and continues with letters, digits,
      // '+', '.' or '-'. "<a:b>" has a colon at 1 and is not a link.
      bool scheme = colon != std::string_view::npos && colon >= 2 && colon <= 32 &&
                    std::isalpha(static_cast<unsigned char>(inside[0]));
      for (size_t k = 1; scheme && k < colon; ++k) {
        char ch = inside[k];
        scheme =
            std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '.' || ch == '-';
      }
      size_t at = inside.find('@');
      // An address needs text on both sides of the '@' and a dot somewhere after it.
      bool email = !scheme && at != std::string_view::npos && at > 0 && at + 1 < inside.size() &&
                   inside.find('.', at) != std::string_view::npos;
      if ((scheme || email) && may_link()) {
        flush();
        Atom a;
        // The text is copied as written, without escapes, entities or emphasis, so it matches the
        // target.
        a.text = std::string(inside);
        a.flags = static_cast<uint16_t>(base_ | kLink);
        a.links.push_back(static_cast<int>(links_.size()));
        // Must happen before the atom is moved into the list, as the url is built from its text.
        links_.push_back({scheme ? a.text : "mailto:" + a.text, "", false});
        atoms_.push_back(std::move(a));
        return gt + 1;
      }
    }
    static constexpr std::string_view kBreaks[] = {"<br>", "<br/>", "<br />"};
    for (auto b : kBreaks) {
      if (s_.size() - i >= b.size() && util::iequals(s_.substr(i, b.size()), b)) {
        hard_break();
        return i + b.size();
      }
    }
    // Other tags are not interpreted: the '<' is text and what follows is parsed as usual.
    buf_ += '<';
    return i + 1;
  }

  std::string_view s_;
  uint16_t base_;
  std::vector<LinkInfo>& links_;
  size_t nesting_;                             // link texts around this one
  std::unordered_map<size_t, size_t> closes_;  // '[' position -> its ']' (npos: none)
  std::vector<Atom> atoms_;
  // Text not yet turned into an atom.
  std::string buf_;
};

// ------------------------------------------------------------------------------------------
// Atoms to tree.

using Inline = MarkdownInline;

// One step of the fold: a lone atom, or the atoms [begin, end) of one link at this depth.
struct Item {
  size_t begin, end;
  bool link;
  uint16_t flags;  // container flags every atom of the item carries
};

MarkdownInlines fold(const std::vector<Atom>& atoms, size_t begin, size_t end, size_t depth,
                     uint16_t inherited, const std::vector<LinkInfo>& links);

void add_leaf(MarkdownInlines& into, const Atom& a) {
  Inline node;
  if (a.flags & kBreak) {
    node.kind = Inline::Kind::line_break;
  } else if (a.flags & kCode) {
    node.kind = Inline::Kind::code;
    node.text = a.text;
  } else {
    node.kind = Inline::Kind::text;
    node.text = a.text;
  }
  into.push_back(std::move(node));
}

// Consecutive atoms with the same container flags share one container node, nested in a
// fixed order; every leaf ends up under exactly the containers of its atom's flags.
MarkdownInlines fold(const std::vector<Atom>& atoms, size_t begin, size_t end, size_t depth,
                     uint16_t inherited, const std::vector<LinkInfo>& links) {
  std::vector<Item> items;
  for (size_t k = begin; k < end;) {
    // The atom lies inside no further link, so it is a leaf at this depth.
    if (atoms[k].links.size() <= depth) {
      // Text left empty (a delimiter run used up by emphasis) makes no node.
      const Atom& a = atoms[k];
      if (!a.text.empty() || (a.flags & (kCode | kBreak)))
        items.push_back({k, k + 1, false, static_cast<uint16_t>(a.flags & kContainerFlags)});
      ++k;
      continue;
    }
    const int id = atoms[k].links[depth];
    // Only styles carried by every atom of the link wrap the link; the others are applied within
    // it. "*[a](u)*" puts the link in the emphasis. In "[*a*](u)" the emptied delimiter atoms lack
    // the flag, so the emphasis stays inside the link.
    uint16_t common = kContainerFlags;
    size_t j = k;
    while (j < end && atoms[j].links.size() > depth && atoms[j].links[depth] == id)
      common &= atoms[j++].flags;
    items.push_back({k, j, true, common});
    k = j;
  }

  static constexpr uint16_t kOrder[] = {kStrikeFlag, kStrong, kEmph};
  MarkdownInlines out;
  struct Open {
    uint16_t flag;
    // Stays valid because new nodes are added only to the innermost open list, and no node of that
    // list is itself on the stack.
    MarkdownInlines* children;
  };
  std::vector<Open> stack;
  for (const Item& item : items) {
    // Styles already open around the enclosing link are left out, or they would be nested twice.
    const uint16_t wanted = item.flags & ~inherited;
    // Keeps the outer containers that the item still needs and closes the first unneeded one with
    // all it holds, since nodes cannot overlap. "***a** b*" gives strong holding emphasis for a,
    // then a new emphasis for " b".
    size_t keep = 0;
    while (keep < stack.size() && (wanted & stack[keep].flag)) ++keep;
    stack.resize(keep);
    uint16_t open = 0;
    for (const Open& o : stack) open |= o.flag;
    for (uint16_t flag : kOrder) {
      if (!(wanted & flag) || (open & flag)) continue;
      MarkdownInlines& into = stack.empty() ? out : *stack.back().children;
      Inline node;
      node.kind = flag == kStrikeFlag ? Inline::Kind::strikethrough
                  : flag == kStrong   ? Inline::Kind::strong
                                      : Inline::Kind::emphasis;
      into.push_back(std::move(node));
      stack.push_back({flag, &into.back().children});
    }
    MarkdownInlines& into = stack.empty() ? out : *stack.back().children;
    if (!item.link) {
      add_leaf(into, atoms[item.begin]);
      continue;
    }
    const LinkInfo& info = links[static_cast<size_t>(atoms[item.begin].links[depth])];
    Inline node;
    node.kind = info.image ? Inline::Kind::image : Inline::Kind::link;
    node.url = info.url;
    node.title = info.title;
    // The styles of the link count as inherited for its content. Each call goes one link deeper,
    // so the link nesting limit bounds this recursion too.
    node.children = fold(atoms, item.begin, item.end, depth + 1, inherited | item.flags, links);
    into.push_back(std::move(node));
  }
  return out;
}

// Links and images contribute the text of their label, not their url or title.
void collect_plain(const MarkdownInlines& nodes, std::string& out) {
  for (const auto& n : nodes) {
    if (n.kind == Inline::Kind::text || n.kind == Inline::Kind::code) out += n.text;
    collect_plain(n.children, out);
  }
}

// ------------------------------------------------------------------------------------------
// Blocks.

using Block = MarkdownBlock;
using Align = TableAlign;

struct Fence {
  char ch = 0;
  size_t len = 0;
  int indent = 0;
  std::string info;
};

// Fills f only when the line opens a fence. The indent is kept because the content lines lose up
// to that much.
bool open_fence(std::string_view line, Fence& f) {
  int ind = indent_of(line);
  if (ind > 3 || static_cast<size_t>(ind) >= line.size()) return false;
  char c = line[ind];
  if (c != '`' && c != '~') return false;
  size_t n = run_length(line, ind, c);
  if (n < 3) return false;
  std::string_view info = trim_spaces(line.substr(ind + n));
  // A backtick after the opening run means a code span in a paragraph, such as "```a```", not a
  // fence.
  if (c == '`' && info.find('`') != std::string_view::npos) return false;
  f = {c, n, ind, std::string(info)};
  return true;
}

// The closing run uses the same character, is at least as long as the opening one and has nothing
// but spaces after it. A block opened with four backticks can thus show a line of three.
bool close_fence(std::string_view line, const Fence& f) {
  int ind = indent_of(line);
  if (ind > 3 || static_cast<size_t>(ind) >= line.size() || line[ind] != f.ch) return false;
  size_t n = run_length(line, ind, f.ch);
  return n >= f.len && is_blank(line.substr(ind + n));
}

bool atx_heading(std::string_view line, int& level, std::string& text) {
  int ind = indent_of(line);
  if (ind > 3) return false;
  size_t n = run_length(line, ind, '#');
  if (n < 1 || n > 6) return false;
  size_t p = ind + n;
  // "#a" is not a heading; a '#' run alone on its line is an empty one.
  if (p < line.size() && line[p] != ' ') return false;
  std::string_view rest = trim_spaces(line.substr(p));
  // Closing sequence: trailing #s preceded by a space (or making up the whole content).
  size_t k = rest.size();
  while (k > 0 && rest[k - 1] == '#') --k;
  // "## ##" leaves no text at all. "# a #" loses its closing run, but "# a#" keeps it, as no space
  // stands before it.
  if (k == 0) {
    rest = {};
  } else if (k < rest.size() && rest[k - 1] == ' ') {
    rest = trim_spaces(rest.substr(0, k));
  }
  level = static_cast<int>(n);
  text = std::string(rest);
  return true;
}

// Spaces between the marks are allowed, so "- - -" is a rule although list_marker accepts it too.
// Callers have to test for a rule as well.
bool is_rule(std::string_view line) {
  if (indent_of(line) > 3) return false;
  char c = 0;
  int count = 0;
  for (char ch : line) {
    if (ch == ' ') continue;
    if (ch != '-' && ch != '*' && ch != '_') return false;
    if (c && ch != c) return false;
    c = ch;
    ++count;
  }
  return count >= 3;
}

// Returns 0 when the line is no underline. The line alone does not make a heading: parse_blocks
// asks only when paragraph text stands above it.
int setext_level(std::string_view line) {
  int ind = indent_of(line);
  if (ind > 3 || static_cast<size_t>(ind) >= line.size()) return 0;
  char c = line[ind];
  if (c != '=' && c != '-') return 0;
  size_t n = run_length(line, ind, c);
  if (!is_blank(line.substr(ind + n))) return 0;
  return c == '=' ? 1 : 2;
}

bool is_quote_start(std::string_view line) {
  int ind = indent_of(line);
  return ind <= 3 && static_cast<size_t>(ind) < line.size() && line[ind] == '>';
}

// Columns count from the start of the line as given, which inside a quote or list item is already
// cut to its content.
struct Marker {
  int indent = 0;
  int content = 0;  // column where the item's content starts
  bool ordered = false;
  char ch = 0;  // bullet character, or '.' / ')' after the number
  long number = 0;
  bool empty = false;
};

// Writes m only on success. It does not limit the indent or exclude rules; that is left to the
// callers.
bool list_marker(std::string_view line, Marker& m) {
  int ind = indent_of(line);
  size_t p = ind;
  if (p >= line.size()) return false;
  Marker r;
  r.indent = ind;
  char c = line[p];
  if (c == '-' || c == '*' || c == '+') {
    r.ch = c;
    ++p;
  } else {
    size_t digits = 0;
    while (p + digits < line.size() && std::isdigit(static_cast<unsigned char>(line[p + digits])))
      ++digits;
    // At most nine digits, so the number fits in a 32-bit long.
    if (digits == 0 || digits > 9 || p + digits >= line.size()) return false;
    char d = line[p + digits];
    if (d != '.' && d != ')') return false;
    r.ordered = true;
    r.number = std::strtol(std::string(line.substr(p, digits)).c_str(), nullptr, 10);
    r.ch = d;
    p += digits + 1;
  }
  // A marker needs a space or the end of the line after it, so "-a" and "1.5" are text.
  if (p < line.size() && line[p] != ' ') return false;
  size_t spaces = 0;
  while (p + spaces < line.size() && line[p + spaces] == ' ') ++spaces;
  if (p + spaces >= line.size()) {
    r.empty = true;
    r.content = static_cast<int>(p) + 1;
  } else if (spaces > 4) {
    // With more than four spaces the content starts one space after the marker and the rest is its
    // own indent. "-" and six spaces give column 2, and the five spaces left make the content
    // indented code.
    r.content = static_cast<int>(p) + 1;
  } else {
    // For "10. a" the marker ends at 3 and one space follows, so the content starts at column 4
    // and later lines need that indent to belong to the item.
    r.content = static_cast<int>(p + spaces);
  }
  m = r;
  return true;
}

// Splits a table row into trimmed cells; "\|" is a literal pipe and pipes inside code spans
// do not split.
std::vector<std::string> split_cells(std::string_view line) {
  std::string_view t = trim_spaces(line);
  if (!t.empty() && t.front() == '|') t.remove_prefix(1);
  // A pipe at the end closes the row unless a backslash makes it part of the last cell.
  if (!t.empty() && t.back() == '|' && !(t.size() >= 2 && t[t.size() - 2] == '\\'))
    t.remove_suffix(1);
  std::vector<std::string> cells;
  std::string cur;
  for (size_t k = 0; k < t.size();) {
    char c = t[k];
    // Resolved here, before the cell is parsed as inline text: "| a | b\|c |" gives the cells "a"
    // and "b|c".
    if (c == '\\' && k + 1 < t.size() && t[k + 1] == '|') {
      cur += '|';
      k += 2;
    } else if (c == '`') {
      size_t n = run_length(t, k, '`');
      size_t close = find_backtick_run(t, k + n, n);
      size_t end = close == std::string_view::npos ? k + n : close + n;
      cur.append(t.substr(k, end - k));
      k = end;
    } else if (c == '|') {
      cells.emplace_back(trim_spaces(cur));
      cur.clear();
      ++k;
    } else {
      cur += c;
      ++k;
    }
  }
  // The last cell has no pipe after it. The result therefore holds at least one cell, which may be
  // empty.
  cells.emplace_back(trim_spaces(cur));
  return cells;
}

// Fills align, one entry per column, only if each cell is dashes with an optional colon at either
// end.
bool delimiter_row(std::string_view line, std::vector<Align>& align) {
  if (line.find('|') == std::string_view::npos && line.find('-') == std::string_view::npos)
    return false;
  auto cells = split_cells(line);
  std::vector<Align> out;
  for (const auto& c : cells) {
    if (c.empty()) return false;
    bool left = c.front() == ':';
    bool right = c.back() == ':';
    std::string_view dashes(c);
    if (left) dashes.remove_prefix(1);
    // For a lone ":" both flags are set, but nothing is left after the first removal; the check
    // below then rejects it.
    if (right && !dashes.empty()) dashes.remove_suffix(1);
    if (dashes.empty() || dashes.find_first_not_of('-') != std::string_view::npos) return false;
    out.push_back(left && right ? Align::center : right ? Align::right : Align::left);
  }
  align = std::move(out);
  return true;
}

// Needs a header with a pipe and a delimiter row with as many cells below it. Without the equal
// count, ordinary text containing a pipe could become a table.
bool table_start(const std::vector<std::string>& lines, size_t i) {
  if (i + 1 >= lines.size() || lines[i].find('|') == std::string::npos) return false;
  if (indent_of(lines[i]) > 3) return false;
  std::vector<Align> align;
  if (lines[i + 1].find('|') == std::string::npos || !delimiter_row(lines[i + 1], align))
    return false;
  return split_cells(lines[i]).size() == align.size();
}

// A line that ends a paragraph when it follows one.
bool interrupts_paragraph(std::string_view line) {
  // Indented code is not among the tests: a line with four spaces after paragraph text continues
  // the paragraph.
  if (is_blank(line)) return true;
  Fence f;
  int level;
  std::string text;
  if (open_fence(line, f) || atx_heading(line, level, text) || is_rule(line) ||
      is_quote_start(line))
    return true;
  Marker m;
  // Only a list starting at 1 may cut into a paragraph, so a wrapped line beginning with "1986."
  // stays text. An empty item does not interrupt either.
  if (list_marker(line, m) && m.indent <= 3 && !m.empty && (!m.ordered || m.number == 1))
    return true;
  return false;
}

std::vector<Block> parse_blocks(const std::vector<std::string>& lines, size_t nesting);

// Expects lines[i] to be a list item and not a rule, which parse_blocks has checked; the first
// round then takes at least one line. On return i is at the first line after the list.
Block parse_list(const std::vector<std::string>& lines, size_t& i, size_t nesting) {
  Marker first;
  list_marker(lines[i], first);
  Block list;
  list.kind = Block::Kind::list;
  list.ordered = first.ordered;
  list.start = first.number;
  list.delimiter = first.ch;
  bool blank_before_item = false;
  while (i < lines.size()) {
    Marker m;
    // Another kind of marker starts a new list: "-" after "*", or "1)" after "1.".
    if (!list_marker(lines[i], m) || m.indent > 3 + first.indent || m.ordered != list.ordered ||
        m.ch != list.delimiter || is_rule(lines[i]))
      break;
    // A blank line loosens the list only when another item follows it, so blank lines after the
    // last item have no effect.
    if (blank_before_item) list.tight = false;
    std::vector<std::string> item;
    std::string_view head = lines[i];
    item.emplace_back(static_cast<size_t>(m.content) < head.size() ? head.substr(m.content) : "");
    ++i;
    while (i < lines.size()) {
      std::string_view l = lines[i];
      if (is_blank(l)) {
        // Kept for now, as only the next line shows whether the item goes on after the blank.
        item.emplace_back();
        ++i;
        continue;
      }
      int ind = indent_of(l);
      if (ind >= m.content) {
        // Cuts the line to the item's content column, so that parse_blocks sees the content as if
        // it started at column 0.
        item.emplace_back(l.substr(m.content));
        ++i;
        continue;
      }
      Marker sub;
      bool is_item = list_marker(l, sub) && !is_rule(l);
      if (is_item && sub.indent > m.indent) {
        // More indented than this item's marker: a nested list, even when it does not reach
        // the content column.
        item.emplace_back(l.substr(ind));
        ++i;
        continue;
      }
      // The outer loop decides whether this marker continues the list or ends it.
      if (is_item) break;
      if (!item.back().empty() && !interrupts_paragraph(l) && !table_start(lines, i)) {
        item.emplace_back(trim_spaces(l));  // lazy continuation of the paragraph
        ++i;
        continue;
      }
      break;
    }
    size_t trailing = 0;
    // Blank lines at the end separate items and are not content of this one.
    while (!item.empty() && item.back().empty()) {
      item.pop_back();
      ++trailing;
    }
    bool inner_blank =
        std::any_of(item.begin(), item.end(), [](const std::string& s) { return s.empty(); });
    list.items.push_back(parse_blocks(item, nesting + 1));
    // Blank lines between blocks loosen the list. Blank lines within an item's only block, such as
    // a fenced code block, do not.
    if (inner_blank && list.items.back().size() > 1) list.tight = false;
    blank_before_item = trailing > 0;
  }
  return list;
}

// The lines as paragraphs of plain text, split at blank lines: the content below the nesting
// limit.
std::vector<Block> text_paragraphs(const std::vector<std::string>& lines) {
  std::vector<Block> out;
  std::string source;
  auto close = [&] {
    if (source.empty()) return;
    Block b;
    // Only block structure is given up here; links and emphasis still work.
    b.inlines = parse_markdown_inlines(trim_spaces(source));
    out.push_back(std::move(b));
    source.clear();
  };
  for (const auto& line : lines) {
    if (is_blank(line)) {
      close();
      continue;
    }
    if (!source.empty()) source += '\n';
    source += line;
  }
  close();
  return out;
}

// The order of the tests decides between readings of one line: indented code first, rules before
// lists because "- - -" is both, and paragraphs last for whatever is left. Each branch must move i
// forward by at least one line, or the loop would not end.
std::vector<Block> parse_blocks(const std::vector<std::string>& lines, size_t nesting) {
  // Each quote or list level copies the lines it holds, so ">>>>>>...." must not make a level
  // per character.
  if (nesting >= kMaxMarkdownBlockNesting) return text_paragraphs(lines);
  std::vector<Block> out;
  size_t i = 0;
  const size_t n = lines.size();
  while (i < n) {
    std::string_view line = lines[i];
    if (is_blank(line)) {
      ++i;
      continue;
    }
    Block b;
    int ind = indent_of(line);
    Fence fence;
    int level = 0;
    std::string text;
    Marker marker;
    if (ind >= 4) {
      b.kind = Block::Kind::code_block;
      while (i < n && (is_blank(lines[i]) || indent_of(lines[i]) >= 4)) {
        // Blank lines within the block are kept as empty strings, and those at its end are dropped
        // afterwards.
        b.lines.emplace_back(is_blank(lines[i]) ? std::string() : lines[i].substr(4));
        ++i;
      }
      while (!b.lines.empty() && b.lines.back().empty()) b.lines.pop_back();
    } else if (open_fence(line, fence)) {
      b.kind = Block::Kind::code_block;
      b.info = fence.info;
      ++i;
      // A fence that is not closed runs to the end of the given lines, which inside a quote or
      // list item is the end of that container.
      while (i < n && !close_fence(lines[i], fence)) {
        b.lines.emplace_back(strip_indent(lines[i], fence.indent));
        ++i;
      }
      if (i < n) ++i;
    } else if (atx_heading(line, level, text)) {
      b.kind = Block::Kind::heading;
      b.level = level;
      b.inlines = parse_markdown_inlines(text);
      ++i;
    } else if (is_rule(line)) {
      b.kind = Block::Kind::thematic_break;
      ++i;
    } else if (is_quote_start(line)) {
      b.kind = Block::Kind::block_quote;
      std::vector<std::string> inner;
      // True while the last quoted line left a paragraph open. Then a line without '>' still
      // belongs to the quote: in "> a" followed by "b", both form one paragraph.
      bool open_paragraph = false;
      while (i < n) {
        std::string_view l = lines[i];
        if (is_quote_start(l)) {
          std::string_view rest = l.substr(indent_of(l) + 1);
          if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
          inner.emplace_back(rest);
          open_paragraph = !is_blank(rest) && !interrupts_paragraph(rest);
          ++i;
        } else if (open_paragraph && !interrupts_paragraph(l)) {
          inner.emplace_back(trim_spaces(l));  // lazy continuation
          ++i;
        } else {
          break;
        }
      }
      // The collected lines have lost one '>' each, so a quote within the quote is found by the
      // nested call.
      b.children = parse_blocks(inner, nesting + 1);
    } else if (list_marker(line, marker)) {
      // Gets the same nesting value, since parse_list adds the level itself for each item.
      b = parse_list(lines, i, nesting);
    } else if (table_start(lines, i)) {
      b.kind = Block::Kind::table;
      std::vector<std::vector<std::string>> rows;
      rows.push_back(split_cells(lines[i]));
      // table_start has already accepted this row; the call is repeated to get the alignments.
      delimiter_row(lines[i + 1], b.align);
      i += 2;
      while (i < n && !is_blank(lines[i]) && lines[i].find('|') != std::string::npos) {
        auto cells = split_cells(lines[i]);
        // Short rows are filled with empty cells and surplus cells are dropped, so every row has
        // as many cells as the header.
        cells.resize(b.align.size());
        rows.push_back(std::move(cells));
        ++i;
      }
      for (const auto& row : rows) {
        std::vector<MarkdownInlines> cells;
        for (const auto& cell : row) cells.push_back(parse_markdown_inlines(cell));
        b.rows.push_back(std::move(cells));
      }
    } else {
      std::vector<std::string_view> para{line};
      ++i;
      int setext = 0;
      while (i < n) {
        std::string_view l = lines[i];
        if (is_blank(l)) break;
        // Tested before interrupts_paragraph, which would take "---" for a rule. Below a line of
        // text it is a level 2 heading.
        if ((setext = setext_level(l)) != 0) {
          ++i;
          break;
        }
        if (interrupts_paragraph(l) || table_start(lines, i)) break;
        para.push_back(l);
        ++i;
      }
      std::string source;
      for (size_t k = 0; k < para.size(); ++k) {
        std::string_view p = para[k];
        while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
        // Only the last line loses its trailing spaces. On the others two of them mean a hard
        // break, which the inline parser must still see.
        if (k + 1 == para.size()) p = trim_spaces(p);
        if (k) source += '\n';
        source.append(p);
      }
      b.inlines = parse_markdown_inlines(source);
      if (setext) {
        b.kind = Block::Kind::heading;
        b.level = setext;
      }
    }
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

MarkdownInlines parse_markdown_inlines(std::string_view source) {
  std::vector<LinkInfo> links;
  const std::vector<Atom> atoms = InlineParser(source, 0, links).parse();
  // Depth 0 and no inherited styles: the top level, outside any link. The nodes copy their urls
  // and titles, so the link list can go afterwards.
  return fold(atoms, 0, atoms.size(), 0, 0, links);
}

std::string markdown_plain_text(const MarkdownInlines& inlines) {
  std::string out;
  collect_plain(inlines, out);
  return out;
}

MarkdownDocument parse_markdown(std::string_view markdown) {
  std::string src = util::utf8_sanitize(markdown);
  // Lines with tabs expanded to 4-column stops.
  std::vector<std::string> lines;
  std::string cur;
  int col = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (c == '\r') {
      // The '\n' that follows will end the line; a '\r' on its own ends it too.
      if (i + 1 < src.size() && src[i + 1] == '\n') continue;
      c = '\n';
    }
    if (c == '\n') {
      lines.push_back(std::move(cur));
      cur.clear();
      col = 0;
    } else if (c == '\t') {
      // A tab fills up to the next multiple of 4: after "a" the column is 1, so it becomes three
      // spaces. This also applies to tabs inside code.
      int n = 4 - col % 4;
      cur.append(static_cast<size_t>(n), ' ');
      col += n;
    } else {
      cur += c;
      // Continuation bytes do not move the column, so a multi-byte character counts as one.
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++col;
    }
  }
  // The text after the last line break is a line as well, perhaps an empty one. Empty input gives
  // one blank line and so a document without blocks.
  lines.push_back(std::move(cur));
  return MarkdownDocument{parse_blocks(lines, 0)};
}

}  // namespace corvane::text
