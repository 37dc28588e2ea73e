// The lenient parser for model output. Text that is valid JSON goes through the strict parser;
// anything else is read by a small recursive-descent reader that forgives the usual mistakes
// and closes whatever is still open when the input ends. Every step moves forward, so the work
// is linear in the input, and nesting is capped at kMaxRepairDepth.
#include <cmath>
#include <limits>

#include "corvane/json/json.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::json {
namespace {

constexpr size_t npos = std::string_view::npos;

inline bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }
inline bool is_word_char(unsigned char c) { return is_alnum(c) || c == '_' || c == '$'; }
// Characters of an unquoted object key.
inline bool is_key_char(unsigned char c) {
  return is_word_char(c) || c == '-' || c == '.' || c >= 0x80;
}
inline int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_empty_container(const Value& v) {
  if (const Object* o = v.if_object()) return o->empty();
  if (const Array* a = v.if_array()) return a->empty();
  return false;
}

// Buffers shared by every read of one input, so that retrying at a later bracket costs nothing.
struct Scratch {
  std::string text;
  std::string number;
  boost::json::parser number_parser;
};

class Reader {
 public:
  Reader(std::string_view text, size_t pos, Scratch& scratch)
      : s_(text), n_(text.size()), pos_(pos), scratch_(scratch) {}

  size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= n_; }
  // Stopped on text it could not read; everything open was closed at that point.
  bool failed() const { return failed_; }
  size_t fail_pos() const { return fail_pos_; }
  // Dropped a member in the middle of the text (a key followed by ',' or '}' and no value).
  bool lossy() const { return lossy_; }
  // Closed a string, array or object that the end of the input left open.
  bool cut_off() const { return cut_off_; }

  void skip_space() {
    while (pos_ < n_) {
      unsigned char c = s_[pos_];
      if (is_space(c)) {
        ++pos_;
        continue;
      }
      if (c == '/' && pos_ + 1 < n_) {
        if (s_[pos_ + 1] == '/') {
          size_t eol = s_.find('\n', pos_ + 2);
          pos_ = eol == npos ? n_ : eol + 1;
          continue;
        }
        if (s_[pos_ + 1] == '*') {
          size_t close = s_.find("*/", pos_ + 2);
          pos_ = close == npos ? n_ : close + 2;
          continue;
        }
      }
      break;
    }
  }

  // Reads one value. `depth` is the nesting of the enclosing container (0 at the top). Returns
  // false when there is no value here (nothing readable, or the input ended before one began).
  bool value(Value& out, int depth) {
    skip_space();
    if (pos_ >= n_) return false;
    unsigned char c = s_[pos_];
    switch (c) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
      case '\'':
        string(scratch_.text);
        out.emplace_string().assign(scratch_.text);
        return true;
      default:
        break;
    }
    if (is_digit(c) || c == '-' || c == '+' || c == '.') return number(out);
    if (is_alpha(c) || c == '_') return word(out, depth);
    return false;
  }

 private:
  bool stopped() const { return failed_ || halted_; }

  void fail() {
    if (!failed_) fail_pos_ = pos_;
    failed_ = true;
  }

  bool object(Value& out, int depth) {
    if (depth > kMaxRepairDepth) {
      halted_ = true;
      return false;
    }
    ++pos_;
    Object obj;
    std::string key;
    bool closed = false;
    for (;;) {
      skip_space();
      if (pos_ >= n_) break;
      unsigned char c = s_[pos_];
      if (c == '}') {
        ++pos_;
        closed = true;
        break;
      }
      if (c == ',') {
        ++pos_;
        continue;
      }
      if (c == ']') break;  // mismatched: this object ends, an enclosing array takes the ']'
      if (c == '"' || c == '\'') {
        string(key);
      } else if (is_key_char(c)) {
        size_t start = pos_;
        bool high_bytes = false;
        for (; pos_ < n_ && is_key_char(s_[pos_]); ++pos_)
          high_bytes |= static_cast<unsigned char>(s_[pos_]) >= 0x80;
        key.assign(s_.data() + start, pos_ - start);
        if (high_bytes && !util::utf8_valid(key)) key = util::utf8_sanitize(key);
      } else {
        fail();
        break;
      }
      skip_space();
      if (pos_ >= n_) break;  // a key cut off before its value is dropped
      if (s_[pos_] == ':') {
        ++pos_;
        skip_space();
        if (pos_ >= n_) break;
      }
      c = s_[pos_];
      if (c == ',' || c == '}' || c == ']') {
        lossy_ = true;  // a key without a value
        continue;
      }
      Value member;
      if (!value(member, depth)) {
        if (!stopped() && pos_ < n_) fail();
        break;
      }
      obj.insert_or_assign(key, std::move(member));
      if (stopped()) break;
    }
    if (!closed && pos_ >= n_) cut_off_ = true;
    out = std::move(obj);
    return true;
  }

  bool array(Value& out, int depth) {
    if (depth > kMaxRepairDepth) {
      halted_ = true;
      return false;
    }
    ++pos_;
    Array arr;
    bool closed = false;
    for (;;) {
      skip_space();
      if (pos_ >= n_) break;
      unsigned char c = s_[pos_];
      if (c == ']') {
        ++pos_;
        closed = true;
        break;
      }
      if (c == ',') {
        ++pos_;
        continue;
      }
      if (c == '}') break;  // mismatched: this array ends, an enclosing object takes the '}'
      Value item;
      if (!value(item, depth)) {
        if (!stopped() && pos_ < n_) fail();
        break;
      }
      arr.push_back(std::move(item));
      if (stopped()) break;
    }
    if (!closed && pos_ >= n_) cut_off_ = true;
    out = std::move(arr);
    return true;
  }

  // Reads a quoted string into `dst` (double or single quotes). A string cut off by the end of
  // the input is closed there. Unknown escapes are kept as written.
  void string(std::string& dst) {
    const char quote = s_[pos_++];
    dst.clear();
    bool high_bytes = false;
    bool closed = false;
    while (pos_ < n_) {
      size_t run = pos_;
      while (pos_ < n_) {
        unsigned char c = s_[pos_];
        if (c == static_cast<unsigned char>(quote) || c == '\\') break;
        high_bytes |= c >= 0x80;
        ++pos_;
      }
      dst.append(s_.data() + run, pos_ - run);
      if (pos_ >= n_) break;
      if (s_[pos_] == quote) {
        // An apostrophe between two letters ("it's") does not end a single-quoted string.
        if (quote == '\'' && pos_ + 1 < n_ && pos_ > 0 &&
            is_alnum(static_cast<unsigned char>(s_[pos_ - 1])) &&
            is_alnum(static_cast<unsigned char>(s_[pos_ + 1]))) {
          dst.push_back('\'');
          ++pos_;
          continue;
        }
        ++pos_;
        closed = true;
        break;
      }
      // A backslash.
      if (pos_ + 1 >= n_) {
        pos_ = n_;  // a lone backslash at the very end is dropped
        break;
      }
      char e = s_[pos_ + 1];
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case '\'':
          dst.push_back(e);
          pos_ += 2;
          break;
        case 'b':
          dst.push_back('\b');
          pos_ += 2;
          break;
        case 'f':
          dst.push_back('\f');
          pos_ += 2;
          break;
        case 'n':
          dst.push_back('\n');
          pos_ += 2;
          break;
        case 'r':
          dst.push_back('\r');
          pos_ += 2;
          break;
        case 't':
          dst.push_back('\t');
          pos_ += 2;
          break;
        case 'u':
          unicode_escape(dst);
          break;
        default:
          dst.push_back('\\');  // kept literally; the next character is read as usual
          pos_ += 1;
          break;
      }
    }
    if (!closed) cut_off_ = true;
    if (high_bytes && !util::utf8_valid(dst)) dst = util::utf8_sanitize(dst);
  }

  // Four hex digits at `at`: 1 read, 0 not hex, -1 the input ends first.
  int hex4(size_t at, unsigned& v) const {
    v = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (at + k >= n_) return -1;
      int h = hex_value(static_cast<unsigned char>(s_[at + k]));
      if (h < 0) return 0;
      v = v * 16 + static_cast<unsigned>(h);
    }
    return 1;
  }

  // pos_ is at the backslash of "\u". Surrogate pairs are joined; a lone surrogate becomes
  // U+FFFD; an escape cut off by the end of the input is dropped.
  void unicode_escape(std::string& dst) {
    unsigned cp;
    int r = hex4(pos_ + 2, cp);
    if (r < 0) {
      pos_ = n_;
      return;
    }
    if (r == 0) {
      dst.append("\\u", 2);
      pos_ += 2;
      return;
    }
    pos_ += 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (pos_ >= n_) return;
      unsigned low = 0;
      if (pos_ + 1 < n_ && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
        int r2 = hex4(pos_ + 2, low);
        if (r2 < 0) {
          pos_ = n_;
          return;
        }
        if (r2 == 1 && low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          pos_ += 6;
        } else {
          cp = 0xFFFD;
        }
      } else if (pos_ + 1 >= n_ && s_[pos_] == '\\') {
        pos_ = n_;
        return;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    util::utf8_append(dst, cp);
  }

  // Numbers are normalised to JSON syntax (no '+', no leading zeros, digits on both sides of
  // the point) and converted as strict parsing does, so they come out exactly the same.
  bool number(Value& out) {
    const size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-' || s_[pos_] == '+') {
      negative = s_[pos_] == '-';
      ++pos_;
    }
    if (pos_ < n_ && (s_[pos_] == 'I' || s_[pos_] == 'N')) {
      std::string_view rest = s_.substr(pos_);
      if (rest.substr(0, 8) == "Infinity") {
        pos_ += 8;
        double inf = std::numeric_limits<double>::infinity();
        out = negative ? -inf : inf;
        return true;
      }
      if (rest.substr(0, 3) == "NaN") {
        pos_ += 3;
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
      }
      pos_ = start;
      return false;
    }
    size_t int_begin = pos_;
    while (pos_ < n_ && is_digit(s_[pos_])) ++pos_;
    size_t int_end = pos_;
    bool has_point = false;
    size_t frac_begin = pos_, frac_end = pos_;
    if (pos_ < n_ && s_[pos_] == '.') {
      has_point = true;
      frac_begin = ++pos_;
      while (pos_ < n_ && is_digit(s_[pos_])) ++pos_;
      frac_end = pos_;
    }
    if (int_begin == int_end && frac_begin == frac_end) {
      if (pos_ < n_) pos_ = start;  // not a number; at the end it is a cut-off one
      return false;
    }
    size_t exp_begin = 0, exp_end = 0;
    bool exp_negative = false;
    if (pos_ < n_ && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      size_t mark = pos_++;
      if (pos_ < n_ && (s_[pos_] == '-' || s_[pos_] == '+')) exp_negative = s_[pos_++] == '-';
      exp_begin = pos_;
      while (pos_ < n_ && is_digit(s_[pos_])) ++pos_;
      exp_end = pos_;
      if (exp_begin == exp_end && pos_ < n_) pos_ = mark;  // "1e" then other text: no exponent
    }

    std::string& t = scratch_.number;
    t.clear();
    if (negative) t.push_back('-');
    while (int_end - int_begin > 1 && s_[int_begin] == '0') ++int_begin;
    if (int_begin == int_end)
      t.push_back('0');
    else
      t.append(s_.data() + int_begin, int_end - int_begin);
    if (has_point) {
      t.push_back('.');
      if (frac_begin == frac_end)
        t.push_back('0');
      else
        t.append(s_.data() + frac_begin, frac_end - frac_begin);
    }
    if (exp_begin != exp_end) {
      t.push_back('e');
      if (exp_negative) t.push_back('-');
      t.append(s_.data() + exp_begin, exp_end - exp_begin);
    }
    boost::json::parser& parser = scratch_.number_parser;
    parser.reset();
    boost::system::error_code ec;
    parser.write(t.data(), t.size(), ec);
    if (ec) {
      pos_ = start;
      return false;
    }
    out = parser.release();
    if (out.is_double()) out = exact_double(t, out.get_double());
    return true;
  }

  // true/false/null and their Python spellings, NaN and Infinity. Inside a container, a word
  // cut off by the end of the input that begins one of the literals is completed.
  bool word(Value& out, int depth) {
    const size_t start = pos_;
    while (pos_ < n_ && is_word_char(s_[pos_])) ++pos_;
    std::string_view w = s_.substr(start, pos_ - start);
    if (w == "true" || w == "True") {
      out = true;
    } else if (w == "false" || w == "False") {
      out = false;
    } else if (w == "null" || w == "None" || w == "undefined") {
      out = nullptr;
    } else if (w == "NaN") {
      out = std::numeric_limits<double>::quiet_NaN();
    } else if (w == "Infinity") {
      out = std::numeric_limits<double>::infinity();
    } else if (pos_ >= n_ && depth > 0 && complete_literal(w, out)) {
      // cut off
    } else {
      pos_ = start;
      return false;
    }
    return true;
  }

  static bool complete_literal(std::string_view w, Value& out) {
    static constexpr std::string_view kTrue[] = {"true", "True"};
    static constexpr std::string_view kFalse[] = {"false", "False"};
    static constexpr std::string_view kNull[] = {"null", "None"};
    for (auto lit : kTrue) {
      if (lit.starts_with(w)) {
        out = true;
        return true;
      }
    }
    for (auto lit : kFalse) {
      if (lit.starts_with(w)) {
        out = false;
        return true;
      }
    }
    for (auto lit : kNull) {
      if (lit.starts_with(w)) {
        out = nullptr;
        return true;
      }
    }
    return false;
  }

  std::string_view s_;
  size_t n_;
  size_t pos_;
  bool failed_ = false;  // unreadable text: every open container was closed there
  bool halted_ = false;  // nesting limit: every open container was closed there
  bool lossy_ = false;
  bool cut_off_ = false;
  size_t fail_pos_ = 0;
  Scratch& scratch_;
};

// Reads `text` (already known not to be strict JSON): a bare scalar making up the whole text,
// otherwise the first object or array that yields something.
std::optional<Value> repair_region(std::string_view text, bool* cut_off) {
  Scratch scratch;
  {
    Reader r(text, 0, scratch);
    r.skip_space();
    if (r.at_end()) return std::nullopt;
    char c = text[r.pos()];
    if (c != '{' && c != '[') {
      Value v;
      if (r.value(v, 0)) {
        r.skip_space();
        if (r.at_end()) {
          *cut_off = r.cut_off();
          return v;
        }
      }
    }
  }
  size_t from = 0;
  for (;;) {
    size_t start = text.find_first_of("{[", from);
    if (start == npos) return std::nullopt;
    Reader r(text, start, scratch);
    Value v;
    r.value(v, 0);
    // "[see below]" or "{name}" in prose reads as an empty container with losses: look further.
    if (!is_empty_container(v) || (!r.failed() && !r.lossy())) {
      *cut_off = r.cut_off();
      return v;
    }
    from = r.failed() ? r.fail_pos() + 1 : r.pos();
  }
}

// Characters of a fence label such as "json" or "jsonc".
inline bool is_label_char(unsigned char c) {
  return is_word_char(c) || c == '-' || c == '+' || c == '.';
}

// The bodies of ``` fenced blocks, in order; an unclosed fence runs to the end of the text.
std::vector<std::string_view> fenced_blocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  size_t open = text.find("```");
  while (open != npos) {
    // Skip a label such as "json" when the rest of its line is blank.
    size_t body = open + 3;
    size_t q = body;
    while (q < text.size() && is_label_char(text[q])) ++q;
    while (q < text.size() && (text[q] == ' ' || text[q] == '\t' || text[q] == '\r')) ++q;
    if (q == text.size())
      body = q;
    else if (text[q] == '\n')
      body = q + 1;
    size_t close = text.find("```", body);
    blocks.push_back(text.substr(body, (close == npos ? text.size() : close) - body));
    if (close == npos) break;
    open = text.find("```", close + 3);
  }
  return blocks;
}

}  // namespace

std::optional<Value> repair_parse(std::string_view text, RepairNotes* notes) noexcept {
  bool cut_off = false;
  auto noted = [&](std::optional<Value> v) {
    if (notes) notes->cut_off = v && cut_off;
    return v;
  };
  try {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (util::trim_view(text).empty()) return noted(std::nullopt);
    if (auto strict = try_parse(text)) return noted(std::move(strict));
    // Fenced blocks count when the first fence comes before any bracket; otherwise the fences
    // are more likely inside the JSON's own strings.
    size_t fence = text.find("```");
    if (fence != npos && fence < text.find_first_of("{[")) {
      for (std::string_view block : fenced_blocks(text)) {
        if (util::trim_view(block).empty()) continue;
        if (auto strict = try_parse(block)) return noted(std::move(strict));
        if (auto repaired = repair_region(block, &cut_off)) return noted(std::move(repaired));
      }
    }
    return noted(repair_region(text, &cut_off));
  } catch (...) {
    return noted(std::nullopt);
  }
}

}  // namespace corvane::json
