#include "corvane/cli/markdown_render.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "corvane/cli/style.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::cli {
namespace {

// ------------------------------------------------------------------------------------------
// Styled lines: what every block renders into before the final escape sequences are added.

struct Run {
  std::string text;
  Style style;
};
using Line = std::vector<Run>;

void append(Line& line, std::string_view text, Style s) {
  if (text.empty()) return;
  if (!line.empty() && line.back().style == s) {
    line.back().text.append(text);
  } else {
    line.push_back({std::string(text), s});
  }
}

void append(Line& line, const Line& more) {
  for (const auto& r : more) append(line, r.text, r.style);
}

int line_width(const Line& line) {
  int w = 0;
  for (const auto& r : line) w += display_width(r.text);
  return w;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// ------------------------------------------------------------------------------------------
// Character classes.

bool is_ascii_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

bool is_ws(char32_t cp) {
  if (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == '\f' || cp == '\v') return true;
  if (cp < 0x80) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ZS;
}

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

char32_t cp_before(std::string_view s, size_t i) {
  if (i == 0) return U'\n';
  size_t start = i - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return util::utf8_next(s, start);
}

char32_t cp_at(std::string_view s, size_t i) {
  if (i >= s.size()) return U'\n';
  return util::utf8_next(s, i);
}

bool is_blank(std::string_view l) {
  return std::all_of(l.begin(), l.end(), [](char c) { return c == ' '; });
}

int indent_of(std::string_view l) {
  int n = 0;
  while (static_cast<size_t>(n) < l.size() && l[n] == ' ') ++n;
  return n;
}

std::string_view strip_indent(std::string_view l, int n) {
  int k = 0;
  while (k < n && static_cast<size_t>(k) < l.size() && l[k] == ' ') ++k;
  return l.substr(k);
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ------------------------------------------------------------------------------------------
// Inline content.

enum InlineFlag : uint16_t {
  kStrong = 1,
  kEmph = 2,
  kStrikeFlag = 4,
  kCode = 8,
  kLink = 16,
  kUrl = 32,
  kBreak = 64,
};

struct Atom {
  std::string text;
  uint16_t flags = 0;
  char delim = 0;  // '*', '_' or '~' for a delimiter run not yet resolved
  int count = 0;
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
    while (closer.count > 0) {
      int& bottom = bottoms[kind(closer.delim)][closer.orig % 3][closer.can_open ? 1 : 0];
      int found = -1;
      for (int oi = static_cast<int>(ci) - 1; oi > bottom; --oi) {
        if (!alive[oi]) continue;
        const Atom& op = atoms[d[oi]];
        if (op.delim != closer.delim || !op.can_open) continue;
        if (closer.delim == '~' && op.count != closer.count) continue;
        bool both = op.can_close || closer.can_open;
        if (closer.delim != '~' && both && (op.orig + closer.orig) % 3 == 0 &&
            !(op.orig % 3 == 0 && closer.orig % 3 == 0))
          continue;
        found = oi;
        break;
      }
      if (found < 0) {
        bottom = static_cast<int>(ci) - 1;
        if (!closer.can_open) alive[ci] = false;
        break;
      }
      Atom& op = atoms[d[found]];
      int use = closer.delim == '~' ? closer.count : (op.count >= 2 && closer.count >= 2 ? 2 : 1);
      uint16_t flag = closer.delim == '~' ? kStrikeFlag : (use == 2 ? kStrong : kEmph);
      for (size_t k = d[found] + 1; k < d[ci]; ++k) atoms[k].flags |= flag;
      for (size_t oi = found + 1; oi < ci; ++oi) alive[oi] = false;
      op.count -= use;
      closer.count -= use;
      if (op.count == 0) alive[found] = false;
    }
    if (closer.count == 0) alive[ci] = false;
  }
  for (auto& a : atoms) {
    if (!a.delim) continue;
    a.text.assign(static_cast<size_t>(a.count), a.delim);
    a.delim = 0;
  }
}

bool decode_entity(std::string_view s, size_t i, std::string& out, size_t& end) {
  size_t semi = s.find(';', i);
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
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
  util::utf8_append(out, static_cast<char32_t>(v));
  end = semi + 1;
  return true;
}

class InlineParser {
 public:
  explicit InlineParser(std::string_view s, uint16_t base) : s_(s), base_(base) {}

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
            size_t end = link(i + 1);
            if (end != std::string_view::npos) {
              i = end;
              break;
            }
          }
          buf_ += c;
          ++i;
          break;
        case '[': {
          size_t end = link(i);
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
    process_emphasis(atoms_);
    return std::move(atoms_);
  }

 private:
  void flush() {
    if (buf_.empty()) return;
    Atom a;
    a.text = std::move(buf_);
    a.flags = base_;
    atoms_.push_back(std::move(a));
    buf_.clear();
  }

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
      buf_.append(n, '`');
      return i + n;
    }
    std::string code(s_.substr(i + n, close - i - n));
    std::replace(code.begin(), code.end(), '\n', ' ');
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
    if (c == '~' && n != 2) {
      buf_.append(n, c);
      return i + n;
    }
    char32_t prev = cp_before(s_, i);
    char32_t next = cp_at(s_, i + n);
    bool left = !is_ws(next) && (!is_punct(next) || is_ws(prev) || is_punct(prev));
    bool right = !is_ws(prev) && (!is_punct(prev) || is_ws(next) || is_punct(next));
    flush();
    Atom a;
    a.text.assign(n, c);
    a.flags = base_;
    a.delim = c;
    a.count = a.orig = static_cast<int>(n);
    if (c == '_') {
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
  size_t link(size_t open) {
    size_t j = open;
    int depth = 0;
    for (; j < s_.size(); ++j) {
      char d = s_[j];
      if (d == '\\') {
        ++j;
        continue;
      }
      if (d == '`') {
        size_t n = run_length(s_, j, '`');
        size_t close = find_backtick_run(s_, j + n, n);
        j = (close == std::string_view::npos ? j + n : close + n) - 1;
        continue;
      }
      if (d == '[') ++depth;
      if (d == ']' && --depth == 0) break;
    }
    if (j >= s_.size() || j + 1 >= s_.size() || s_[j + 1] != '(') return std::string_view::npos;
    size_t close_bracket = j;
    size_t k = skip_ws(j + 2);
    std::string url;
    if (k < s_.size() && s_[k] == '<') {
      size_t gt = s_.find_first_of(">\n", k + 1);
      if (gt == std::string_view::npos || s_[gt] != '>') return std::string_view::npos;
      url = std::string(s_.substr(k + 1, gt - k - 1));
      k = gt + 1;
    } else {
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
    if (k < s_.size() && (s_[k] == '"' || s_[k] == '\'' || s_[k] == '(')) {
      char closer = s_[k] == '(' ? ')' : s_[k];
      ++k;
      while (k < s_.size() && s_[k] != closer) k += s_[k] == '\\' ? 2 : 1;
      if (k >= s_.size()) return std::string_view::npos;
      k = skip_ws(k + 1);
    }
    if (k >= s_.size() || s_[k] != ')') return std::string_view::npos;

    flush();
    std::string_view label = s_.substr(open + 1, close_bracket - open - 1);
    auto inner = InlineParser(label, static_cast<uint16_t>(base_ | kLink)).parse();
    std::string plain;
    for (const auto& a : inner) plain += a.text;
    for (auto& a : inner) atoms_.push_back(std::move(a));
    add_url(url, plain);
    return k + 1;
  }

  void add_url(const std::string& url, const std::string& shown) {
    if (url.empty() || url == shown || (url.rfind("mailto:", 0) == 0 && url.substr(7) == shown))
      return;
    Atom a;
    a.text = " (" + url + ")";
    a.flags = static_cast<uint16_t>(base_ | kUrl);
    atoms_.push_back(std::move(a));
  }

  size_t skip_ws(size_t k) const {
    while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\n' || s_[k] == '\t')) ++k;
    return k;
  }

  // Autolinks "<scheme:...>" and "<user@host>", and "<br>" as a line break.
  size_t angle(size_t i) {
    size_t gt = s_.find_first_of(">\n <", i + 1);
    if (gt != std::string_view::npos && s_[gt] == '>') {
      std::string_view inside = s_.substr(i + 1, gt - i - 1);
      size_t colon = inside.find(':');
      bool scheme = colon != std::string_view::npos && colon >= 2 && colon <= 32 &&
                    std::isalpha(static_cast<unsigned char>(inside[0]));
      for (size_t k = 1; scheme && k < colon; ++k) {
        char ch = inside[k];
        scheme =
            std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '.' || ch == '-';
      }
      size_t at = inside.find('@');
      bool email = !scheme && at != std::string_view::npos && at > 0 && at + 1 < inside.size() &&
                   inside.find('.', at) != std::string_view::npos;
      if (scheme || email) {
        flush();
        Atom a;
        a.text = std::string(inside);
        a.flags = static_cast<uint16_t>(base_ | kLink);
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
    buf_ += '<';
    return i + 1;
  }

  std::string_view s_;
  uint16_t base_;
  std::vector<Atom> atoms_;
  std::string buf_;
};

// ------------------------------------------------------------------------------------------
// Blocks.

enum class Align { kLeft, kCenter, kRight };

struct Block {
  enum class Kind { kParagraph, kHeading, kCode, kList, kQuote, kRule, kTable };
  Kind kind = Kind::kParagraph;
  int level = 0;                   // heading level
  std::string text;                // paragraph and heading source
  std::vector<std::string> lines;  // code lines
  std::vector<Block> children;     // quote content
  bool ordered = false;            // list
  long start = 1;
  char marker = '-';
  bool loose = false;
  std::vector<std::vector<Block>> items;
  std::vector<Align> align;                    // table
  std::vector<std::vector<std::string>> rows;  // table; rows[0] is the header
};

struct Fence {
  char ch = 0;
  size_t len = 0;
  int indent = 0;
  std::string info;
};

bool open_fence(std::string_view line, Fence& f) {
  int ind = indent_of(line);
  if (ind > 3 || static_cast<size_t>(ind) >= line.size()) return false;
  char c = line[ind];
  if (c != '`' && c != '~') return false;
  size_t n = run_length(line, ind, c);
  if (n < 3) return false;
  std::string_view info = trim_spaces(line.substr(ind + n));
  if (c == '`' && info.find('`') != std::string_view::npos) return false;
  f = {c, n, ind, std::string(info)};
  return true;
}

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
  if (p < line.size() && line[p] != ' ') return false;
  std::string_view rest = trim_spaces(line.substr(p));
  // Closing sequence: trailing #s preceded by a space (or making up the whole content).
  size_t k = rest.size();
  while (k > 0 && rest[k - 1] == '#') --k;
  if (k == 0) {
    rest = {};
  } else if (k < rest.size() && rest[k - 1] == ' ') {
    rest = trim_spaces(rest.substr(0, k));
  }
  level = static_cast<int>(n);
  text = std::string(rest);
  return true;
}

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

struct Marker {
  int indent = 0;
  int content = 0;  // column where the item's content starts
  bool ordered = false;
  char ch = 0;  // bullet character, or '.' / ')' after the number
  long number = 0;
  bool empty = false;
};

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
    if (digits == 0 || digits > 9 || p + digits >= line.size()) return false;
    char d = line[p + digits];
    if (d != '.' && d != ')') return false;
    r.ordered = true;
    r.number = std::strtol(std::string(line.substr(p, digits)).c_str(), nullptr, 10);
    r.ch = d;
    p += digits + 1;
  }
  if (p < line.size() && line[p] != ' ') return false;
  size_t spaces = 0;
  while (p + spaces < line.size() && line[p + spaces] == ' ') ++spaces;
  if (p + spaces >= line.size()) {
    r.empty = true;
    r.content = static_cast<int>(p) + 1;
  } else if (spaces > 4) {
    r.content = static_cast<int>(p) + 1;
  } else {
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
  if (!t.empty() && t.back() == '|' && !(t.size() >= 2 && t[t.size() - 2] == '\\'))
    t.remove_suffix(1);
  std::vector<std::string> cells;
  std::string cur;
  for (size_t k = 0; k < t.size();) {
    char c = t[k];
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
  cells.emplace_back(trim_spaces(cur));
  return cells;
}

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
    if (right && !dashes.empty()) dashes.remove_suffix(1);
    if (dashes.empty() || dashes.find_first_not_of('-') != std::string_view::npos) return false;
    out.push_back(left && right ? Align::kCenter : right ? Align::kRight : Align::kLeft);
  }
  align = std::move(out);
  return true;
}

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
  if (is_blank(line)) return true;
  Fence f;
  int level;
  std::string text;
  if (open_fence(line, f) || atx_heading(line, level, text) || is_rule(line) ||
      is_quote_start(line))
    return true;
  Marker m;
  if (list_marker(line, m) && m.indent <= 3 && !m.empty && (!m.ordered || m.number == 1))
    return true;
  return false;
}

std::vector<Block> parse_blocks(const std::vector<std::string>& lines);

Block parse_list(const std::vector<std::string>& lines, size_t& i) {
  Marker first;
  list_marker(lines[i], first);
  Block list;
  list.kind = Block::Kind::kList;
  list.ordered = first.ordered;
  list.start = first.number;
  list.marker = first.ch;
  bool blank_before_item = false;
  while (i < lines.size()) {
    Marker m;
    if (!list_marker(lines[i], m) || m.indent > 3 + first.indent || m.ordered != list.ordered ||
        m.ch != list.marker || is_rule(lines[i]))
      break;
    if (blank_before_item) list.loose = true;
    std::vector<std::string> item;
    std::string_view head = lines[i];
    item.emplace_back(static_cast<size_t>(m.content) < head.size() ? head.substr(m.content) : "");
    ++i;
    while (i < lines.size()) {
      std::string_view l = lines[i];
      if (is_blank(l)) {
        item.emplace_back();
        ++i;
        continue;
      }
      int ind = indent_of(l);
      if (ind >= m.content) {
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
      if (is_item) break;
      if (!item.back().empty() && !interrupts_paragraph(l) && !table_start(lines, i)) {
        item.emplace_back(trim_spaces(l));  // lazy continuation of the paragraph
        ++i;
        continue;
      }
      break;
    }
    size_t trailing = 0;
    while (!item.empty() && item.back().empty()) {
      item.pop_back();
      ++trailing;
    }
    bool inner_blank =
        std::any_of(item.begin(), item.end(), [](const std::string& s) { return s.empty(); });
    list.items.push_back(parse_blocks(item));
    if (inner_blank && list.items.back().size() > 1) list.loose = true;
    blank_before_item = trailing > 0;
  }
  return list;
}

std::vector<Block> parse_blocks(const std::vector<std::string>& lines) {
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
      b.kind = Block::Kind::kCode;
      while (i < n && (is_blank(lines[i]) || indent_of(lines[i]) >= 4)) {
        b.lines.emplace_back(is_blank(lines[i]) ? std::string() : lines[i].substr(4));
        ++i;
      }
      while (!b.lines.empty() && b.lines.back().empty()) b.lines.pop_back();
    } else if (open_fence(line, fence)) {
      b.kind = Block::Kind::kCode;
      b.text = fence.info;
      ++i;
      while (i < n && !close_fence(lines[i], fence)) {
        b.lines.emplace_back(strip_indent(lines[i], fence.indent));
        ++i;
      }
      if (i < n) ++i;
    } else if (atx_heading(line, level, text)) {
      b.kind = Block::Kind::kHeading;
      b.level = level;
      b.text = std::move(text);
      ++i;
    } else if (is_rule(line)) {
      b.kind = Block::Kind::kRule;
      ++i;
    } else if (is_quote_start(line)) {
      b.kind = Block::Kind::kQuote;
      std::vector<std::string> inner;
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
      b.children = parse_blocks(inner);
    } else if (list_marker(line, marker)) {
      b = parse_list(lines, i);
    } else if (table_start(lines, i)) {
      b.kind = Block::Kind::kTable;
      b.rows.push_back(split_cells(lines[i]));
      delimiter_row(lines[i + 1], b.align);
      i += 2;
      while (i < n && !is_blank(lines[i]) && lines[i].find('|') != std::string::npos) {
        auto cells = split_cells(lines[i]);
        cells.resize(b.align.size());
        b.rows.push_back(std::move(cells));
        ++i;
      }
    } else {
      std::vector<std::string_view> para{line};
      ++i;
      int setext = 0;
      while (i < n) {
        std::string_view l = lines[i];
        if (is_blank(l)) break;
        if ((setext = setext_level(l)) != 0) {
          ++i;
          break;
        }
        if (interrupts_paragraph(l) || table_start(lines, i)) break;
        para.push_back(l);
        ++i;
      }
      for (size_t k = 0; k < para.size(); ++k) {
        std::string_view p = para[k];
        while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
        if (k + 1 == para.size()) p = trim_spaces(p);
        if (k) b.text += '\n';
        b.text.append(p);
      }
      if (setext) {
        b.kind = Block::Kind::kHeading;
        b.level = setext;
      }
    }
    out.push_back(std::move(b));
  }
  return out;
}

// ------------------------------------------------------------------------------------------
// Rendering.

class Renderer {
 public:
  explicit Renderer(const MarkdownOptions& o) : o_(o) {}

  void blocks(const std::vector<Block>& bs, int width, std::vector<Line>& out, bool tight) {
    for (size_t k = 0; k < bs.size(); ++k) {
      if (k > 0 && !tight) out.emplace_back();
      block(bs[k], width, out);
    }
  }

 private:
  static constexpr int kMinWidth = 8;

  Style code_span_style() const { return style::bold | style::cyan; }

  // Inline source to lines split at hard breaks.
  std::vector<Line> inline_lines(std::string_view src, Style base) const {
    auto atoms = InlineParser(src, 0).parse();
    std::vector<Line> out(1);
    for (const auto& a : atoms) {
      if (a.flags & kBreak) {
        out.emplace_back();
        continue;
      }
      Style s = base;
      if (a.flags & kStrong) s = s | style::bold;
      if (a.flags & kEmph) s = s | style::italic;
      if (a.flags & kStrikeFlag) s = s | style::strike;
      if (a.flags & kLink) s = s | style::blue | style::underline;
      if (a.flags & kUrl) s = base | style::dim;
      if (a.flags & kCode) {
        s = s | code_span_style();
        if (!o_.ansi) {
          append(out.back(), "`" + a.text + "`", s);
          continue;
        }
      }
      append(out.back(), a.text, s);
    }
    return out;
  }

  // Greedy word wrap by display width; words longer than the width are split.
  std::vector<Line> wrap(const Line& line, int width) const {
    if (!o_.wrap || width <= 0) return {line};
    struct Unit {
      Line gap, word;
      int gap_w = 0, word_w = 0;
    };
    std::vector<Unit> units;
    Unit cur;
    for (const auto& r : line) {
      size_t i = 0;
      while (i < r.text.size()) {
        size_t start = i;
        char32_t cp = util::utf8_next(r.text, i);
        std::string_view ch(r.text.data() + start, i - start);
        int w = char_width(cp);
        if (cp == ' ') {
          if (!cur.word.empty()) {
            units.push_back(std::move(cur));
            cur = {};
          }
          append(cur.gap, ch, r.style);
          cur.gap_w += 1;
        } else if (w == 2) {
          // Wide characters (CJK) can be broken before and after.
          if (!cur.word.empty()) {
            units.push_back(std::move(cur));
            cur = {};
          }
          append(cur.word, ch, r.style);
          cur.word_w += w;
          units.push_back(std::move(cur));
          cur = {};
        } else {
          append(cur.word, ch, r.style);
          cur.word_w += w;
        }
      }
    }
    if (!cur.word.empty()) units.push_back(std::move(cur));

    std::vector<Line> out;
    Line cl;
    int cw = 0;
    auto new_line = [&] {
      out.push_back(std::move(cl));
      cl = {};
      cw = 0;
    };
    for (const auto& u : units) {
      int need = (cw == 0 ? 0 : u.gap_w) + u.word_w;
      if (cw + need <= width) {
        if (cw > 0) append(cl, u.gap);
        append(cl, u.word);
        cw += need;
        continue;
      }
      if (cw > 0) new_line();
      if (u.word_w <= width) {
        append(cl, u.word);
        cw = u.word_w;
        continue;
      }
      for (const auto& r : u.word) {
        size_t i = 0;
        while (i < r.text.size()) {
          size_t start = i;
          char32_t cp = util::utf8_next(r.text, i);
          int w = char_width(cp);
          if (cw > 0 && cw + w > width) new_line();
          append(cl, std::string_view(r.text.data() + start, i - start), r.style);
          cw += w;
        }
      }
    }
    if (!cl.empty() || out.empty()) out.push_back(std::move(cl));
    return out;
  }

  void paragraph(std::string_view src, Style base, int width, std::vector<Line>& out) const {
    for (const auto& seg : inline_lines(src, base))
      for (auto& l : wrap(seg, width)) out.push_back(std::move(l));
  }

  void block(const Block& b, int width, std::vector<Line>& out) {
    switch (b.kind) {
      case Block::Kind::kParagraph:
        paragraph(b.text, style::plain, width, out);
        break;
      case Block::Kind::kHeading:
        heading(b, width, out);
        break;
      case Block::Kind::kCode:
        for (const auto& l : b.lines) {
          Line line;
          append(line, "    ", style::plain);
          append(line, l, style::cyan);
          out.push_back(std::move(line));
        }
        break;
      case Block::Kind::kRule: {
        Line line;
        append(line, repeat("\u2500", std::max(width, 3)), style::dim);
        out.push_back(std::move(line));
        break;
      }
      case Block::Kind::kQuote: {
        std::vector<Line> inner;
        blocks(b.children, std::max(width - 2, kMinWidth), inner, false);
        for (auto& l : inner) {
          Line line;
          append(line, l.empty() ? "\u2502" : "\u2502 ", style::dim);
          append(line, l);
          out.push_back(std::move(line));
        }
        break;
      }
      case Block::Kind::kList:
        list(b, width, out);
        break;
      case Block::Kind::kTable:
        table(b, width, out);
        break;
    }
  }

  void heading(const Block& b, int width, std::vector<Line>& out) const {
    Style base = b.level <= 2 ? style::bold | style::underline : style::bold;
    size_t first = out.size();
    paragraph(b.text, base, width, out);
    if (o_.ansi || b.level > 2) return;
    int w = 0;
    for (size_t k = first; k < out.size(); ++k) w = std::max(w, line_width(out[k]));
    Line under;
    append(under, repeat(b.level == 1 ? "=" : "-", std::max(w, 1)), style::plain);
    out.push_back(std::move(under));
  }

  void list(const Block& b, int width, std::vector<Line>& out) {
    static constexpr std::string_view kBullets[] = {"\u2022", "\u25e6", "\u25aa"};
    std::vector<std::string> markers;
    int marker_w = 0;
    for (size_t k = 0; k < b.items.size(); ++k) {
      std::string m = b.ordered ? std::to_string(b.start + static_cast<long>(k)) + b.marker
                                : std::string(kBullets[depth_ % 3]);
      marker_w = std::max(marker_w, display_width(m));
      markers.push_back(std::move(m));
    }
    int indent = marker_w + 1;
    ++depth_;
    for (size_t k = 0; k < b.items.size(); ++k) {
      if (k > 0 && b.loose) out.emplace_back();
      std::vector<Line> inner;
      blocks(b.items[k], std::max(width - indent, kMinWidth), inner, !b.loose);
      if (inner.empty()) inner.emplace_back();
      for (size_t j = 0; j < inner.size(); ++j) {
        Line line;
        if (j == 0) {
          // Numbers are right-aligned so that the item texts line up.
          int pad = marker_w - display_width(markers[k]);
          append(line, std::string(static_cast<size_t>(pad), ' '), style::plain);
          append(line, markers[k], style::yellow);
          append(line, " ", style::plain);
        } else if (!inner[j].empty()) {
          append(line, std::string(static_cast<size_t>(indent), ' '), style::plain);
        }
        append(line, inner[j]);
        out.push_back(std::move(line));
      }
    }
    --depth_;
  }

  void table(const Block& b, int width, std::vector<Line>& out) const {
    const size_t ncol = b.align.size();
    std::vector<std::vector<std::vector<Line>>> cells;  // row -> column -> lines
    std::vector<int> natural(ncol, 1), longest_word(ncol, 1);
    for (size_t r = 0; r < b.rows.size(); ++r) {
      std::vector<std::vector<Line>> row;
      for (size_t c = 0; c < ncol; ++c) {
        auto lines = inline_lines(b.rows[r][c], r == 0 ? style::bold : style::plain);
        for (const auto& l : lines) natural[c] = std::max(natural[c], line_width(l));
        row.push_back(std::move(lines));
      }
      cells.push_back(std::move(row));
    }
    std::vector<int> w = natural;
    if (o_.wrap) {
      // Longest unbreakable piece per column: shrinking below it splits words.
      for (size_t r = 0; r < cells.size(); ++r)
        for (size_t c = 0; c < ncol; ++c)
          for (const auto& l : cells[r][c])
            longest_word[c] = std::max(longest_word[c], word_max(l));
      int avail = width - static_cast<int>(3 * ncol + 1);
      int total = 0;
      for (int x : w) total += x;
      if (avail >= static_cast<int>(ncol)) {
        auto shrink = [&](bool respect_words) {
          while (total > avail) {
            int best = -1;
            for (size_t c = 0; c < ncol; ++c) {
              int floor = respect_words ? longest_word[c] : 1;
              if (w[c] > floor && (best < 0 || w[c] > w[best])) best = static_cast<int>(c);
            }
            if (best < 0) return;
            --w[best];
            --total;
          }
        };
        shrink(true);
        shrink(false);
      }
    }

    auto border = [&](std::string_view left, std::string_view mid, std::string_view right) {
      std::string s(left);
      for (size_t c = 0; c < ncol; ++c) {
        if (c) s.append(mid);
        s += repeat("\u2500", w[c] + 2);
      }
      s.append(right);
      Line line;
      append(line, s, style::dim);
      return line;
    };

    out.push_back(border("\u250c", "\u252c", "\u2510"));
    for (size_t r = 0; r < cells.size(); ++r) {
      std::vector<std::vector<Line>> wrapped(ncol);
      size_t height = 1;
      for (size_t c = 0; c < ncol; ++c) {
        for (const auto& l : cells[r][c])
          for (auto& part : wrap(l, w[c])) wrapped[c].push_back(std::move(part));
        height = std::max(height, wrapped[c].size());
      }
      for (size_t h = 0; h < height; ++h) {
        Line line;
        append(line, "\u2502", style::dim);
        for (size_t c = 0; c < ncol; ++c) {
          Line cell = h < wrapped[c].size() ? wrapped[c][h] : Line{};
          int pad = std::max(0, w[c] - line_width(cell));
          int left = b.align[c] == Align::kRight ? pad : b.align[c] == Align::kCenter ? pad / 2 : 0;
          append(line, std::string(static_cast<size_t>(left) + 1, ' '), style::plain);
          append(line, cell);
          append(line, std::string(static_cast<size_t>(pad - left) + 1, ' '), style::plain);
          append(line, "\u2502", style::dim);
        }
        out.push_back(std::move(line));
      }
      if (r == 0) out.push_back(border("\u251c", "\u253c", "\u2524"));
    }
    out.push_back(border("\u2514", "\u2534", "\u2518"));
  }

  // Widest space-separated piece of a line (wide characters each count as a piece).
  static int word_max(const Line& line) {
    int best = 0, cur = 0;
    for (const auto& r : line) {
      size_t i = 0;
      while (i < r.text.size()) {
        char32_t cp = util::utf8_next(r.text, i);
        int w = char_width(cp);
        if (cp == ' ' || w == 2) {
          best = std::max({best, cur, w == 2 ? 2 : 0});
          cur = 0;
        } else {
          cur += w;
        }
      }
    }
    return std::max(best, cur);
  }

  const MarkdownOptions& o_;
  int depth_ = 0;
};

std::string to_text(const Line& line, const MarkdownOptions& o) {
  // Trailing spaces carry nothing; drop them (padding inside tables ends with a border).
  Line trimmed = line;
  while (!trimmed.empty()) {
    auto& t = trimmed.back().text;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (!t.empty()) break;
    trimmed.pop_back();
  }
  std::string s;
  for (const auto& r : trimmed)
    s += styled(r.text, o.color ? r.style : without_color(r.style), o.ansi);
  return s;
}

}  // namespace

std::string render_markdown(std::string_view markdown, const MarkdownOptions& options) {
  std::string src = util::utf8_sanitize(markdown);
  // Lines with tabs expanded to 4-column stops.
  std::vector<std::string> lines;
  std::string cur;
  int col = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (c == '\r') {
      if (i + 1 < src.size() && src[i + 1] == '\n') continue;
      c = '\n';
    }
    if (c == '\n') {
      lines.push_back(std::move(cur));
      cur.clear();
      col = 0;
    } else if (c == '\t') {
      int n = 4 - col % 4;
      cur.append(static_cast<size_t>(n), ' ');
      col += n;
    } else {
      cur += c;
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++col;
    }
  }
  lines.push_back(std::move(cur));

  auto blocks = parse_blocks(lines);
  std::vector<Line> out;
  Renderer(options).blocks(blocks, std::max(options.width, 1), out, false);

  std::vector<std::string> texts;
  for (const auto& l : out) texts.push_back(to_text(l, options));
  size_t b = 0, e = texts.size();
  while (b < e && texts[b].empty()) ++b;
  while (e > b && texts[e - 1].empty()) --e;
  std::string result;
  for (size_t k = b; k < e; ++k) {
    if (k > b) result += '\n';
    result += texts[k];
  }
  return result;
}

}  // namespace corvane::cli
