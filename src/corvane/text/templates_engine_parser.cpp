// Lexer and parser of the template syntax. The lexer turns the source into one token stream
// (text, tag delimiters and expression tokens) and applies the whitespace rules; the parser
// builds the tree with every nesting bounded by the limits.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "corvane/text/templates_engine_internal.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::text::detail {
namespace {

// Turns template source into a tree of nodes and expressions in two passes. The lexer walks the
// source once, splitting it into text and tags, settling whitespace control and raw blocks on the
// way, and ends the list with an eof token on which the parser's cursor relies. The parser then
// works by recursive descent: block tags call back into subparse for their bodies, and expressions
// go from the loosest operator down to the tightest. Both passes stop at the first error through
// fail, which gets a template line. Expression nesting is bounded twice, by a counter during
// descent and by the height stored in finished nodes.
enum class Tok {
  text,
  var_begin,
  var_end,
  block_begin,
  block_end,
  name,
  string,
  integer,
  real,
  op,
  eof
};

// ival is filled for integer tokens and fval for real ones; the other kinds leave both at 0. A
// string that spans lines keeps the line of its opening quote.
struct Token {
  Tok type = Tok::eof;
  int line = 0;
  std::string value;  // text, name, operator, decoded string, number as written
  std::int64_t ival = 0;
  double fval = 0;
};

// Plain ASCII comparisons, so the result does not depend on the locale and a negative char (a
// UTF-8 byte where char is signed) simply fails the test.
bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// Counts '\n' alone, so a "\r\n" pair is one line.
int count_newlines(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// Makes a character fit for an error message: the byte 0xC3 becomes the four characters \xc3. The
// cast matters where char is signed, because the byte would otherwise be formatted as a negative
// number.
std::string printable(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string(1, c);
  return fmt::format("\\x{:02x}", u);
}

// Holds a cursor, a line counter and the token list. pos_ and line_ must move together: code that
// skips source has to add the newlines it passed, or later errors name the wrong line. An instance
// is good for one run, since run moves the tokens out.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // Each round takes the text in front of one tag and then the tag itself. The helpers leave pos_
  // just behind the tag, with the whitespace its closing sign claims already eaten.
  std::vector<Token> run() {
    while (pos_ < src_.size()) {
      const size_t tag = find_tag(pos_);
      // With no tag behind it, the last text is kept whole; stripping happens only in front of a
      // tag.
      if (tag == std::string_view::npos) {
        push_text(src_.substr(pos_), line_);
        line_ += count_newlines(src_.substr(pos_));
        pos_ = src_.size();
        break;
      }
      // find_tag returns only positions that have a character after '{', so this index is in
      // range; the sign needs its own bounds check.
      const char kind = src_[tag + 1];
      char sign = 0;
      if (tag + 2 < src_.size() && (src_[tag + 2] == '-' || src_[tag + 2] == '+'))
        sign = src_[tag + 2];
      std::string_view text = src_.substr(pos_, tag - pos_);
      // Remembered before line_ moves on, because the text token carries the line it starts on.
      // Stripping shortens text only at its end, so that line stays right, while newlines are
      // counted on the unstripped text.
      const int text_line = line_;
      line_ += count_newlines(text);
      push_text(strip_before(text, sign, kind != '{'), text_line);
      // The sign belongs to the tag and never reaches the expression: "{{-5}}" strips the
      // whitespace before it and then lexes the integer 5, not a negation.
      pos_ = tag + 2 + (sign ? 1 : 0);
      if (kind == '#')
        lex_comment(text_line + count_newlines(text));
      else
        lex_tag(kind);
    }
    tokens_.push_back(Token{Tok::eof, line_, "", 0, 0});
    return std::move(tokens_);
  }

 private:
  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  bool line_starting_ = true;  // the previous tag ended with a newline (or nothing came yet)
  std::vector<Token> tokens_;

  // A '{' that opens no tag is ordinary text: in "a{b{{c" the search passes index 1 and returns 3.
  // A '{' as the very last character is text too.
  size_t find_tag(size_t from) const {
    while (true) {
      const size_t p = src_.find('{', from);
      if (p == std::string_view::npos || p + 1 >= src_.size()) return std::string_view::npos;
      const char k = src_[p + 1];
      if (k == '{' || k == '%' || k == '#') return p;
      from = p + 1;
    }
  }

  bool starts(std::string_view s) const { return src_.substr(pos_, s.size()) == s; }

  // Empty text yields no token, so text stripped down to nothing leaves no node in the tree.
  void push_text(std::string_view text, int line) {
    if (!text.empty()) tokens_.push_back(Token{Tok::text, line, std::string(text), 0, 0});
  }

  // "-" strips all whitespace before the tag; otherwise blocks and comments that start their
  // line take the spaces and tabs before them on that line with them ("+" keeps them).
  std::string_view strip_before(std::string_view text, char sign, bool block_like) const {
    if (sign == '-') {
      size_t e = text.size();
      while (e > 0 && is_ws(text[e - 1])) --e;
      return text.substr(0, e);
    }
    if (!block_like || sign == '+') return text;
    const size_t nl = text.rfind('\n');
    // For "a\n  {% if x %}" the text is "a\n  ", so line_start is 2; only blanks follow, and "a\n"
    // is what remains.
    const size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    // Without a newline in the text, only the previous tag can tell whether a line starts here. In
    // "{{ x }} {% if y %}" the space follows output on the same line and has to stay.
    if (line_start == 0 && !line_starting_) return text;
    // Anything but whitespace between the line start and the tag means the tag does not start its
    // line, so the text is left alone.
    for (size_t i = line_start; i < text.size(); ++i)
      if (!is_ws(text[i])) return text;
    return text.substr(0, line_start);
  }

  // After a tag: "-" eats all following whitespace; a block or comment eats one newline unless
  // closed with "+".
  void after_tag(bool minus, bool plus, bool block_like) {
    if (minus) {
      const size_t start = pos_;
      while (pos_ < src_.size() && is_ws(src_[pos_])) {
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
      // Only a newline as the last character eaten puts the next tag at a line start. After "\n  "
      // the flag is false, which costs nothing, because no blanks are left for strip_before to
      // remove.
      line_starting_ = pos_ > start && src_[pos_ - 1] == '\n';
      return;
    }
    // Takes a single newline, so "%}\n\nx" still leaves "\nx" and a deliberate blank line
    // survives. Print tags do not come in here; the newline after a printed value is part of the
    // output.
    if (block_like && !plus && pos_ < src_.size() && src_[pos_] == '\n') {
      ++pos_;
      ++line_;
      line_starting_ = true;
      return;
    }
    line_starting_ = false;
  }

  void lex_comment(int start_line) {
    const size_t end = src_.find("#}", pos_);
    if (end == std::string_view::npos) fail(start_line, "missing end of comment tag '#}'");
    // In "{#-#}" run has already taken the '-' as the opening sign, so end equals pos_. The
    // comparison stops that same character from counting as the closing sign as well.
    const bool minus = end > pos_ && src_[end - 1] == '-';
    const bool plus = end > pos_ && src_[end - 1] == '+';
    line_ += count_newlines(src_.substr(pos_, end - pos_));
    pos_ = end + 2;
    after_tag(minus, plus, true);
  }

  void skip_ws() {
    while (pos_ < src_.size() && is_ws(src_[pos_])) {
      if (src_[pos_] == '\n') ++line_;
      ++pos_;
    }
  }

  // Emits the begin token, the expression tokens and the end token of one print or block tag. The
  // begin line is kept apart from line_ because a tag may span lines and a missing end is reported
  // where the tag opened.
  void lex_tag(char kind) {
    const bool is_var = kind == '{';
    const int begin_line = line_;
    const size_t begin_index = tokens_.size();
    tokens_.push_back(Token{is_var ? Tok::var_begin : Tok::block_begin, line_, "", 0, 0});
    std::string brackets;
    while (true) {
      skip_ws();
      if (pos_ >= src_.size())
        fail(begin_line,
             is_var ? "missing end of print tag '}}'" : "missing end of block tag '%}'");
      // An end marker counts only outside brackets. In "{{ {'a': 1}}}" the first '}' closes the
      // dict through lex_token, and the "}}" left over then ends the tag.
      if (brackets.empty()) {
        bool minus = false, plus = false, end = false;
        if (is_var) {
          if (starts("-}}")) {
            minus = end = true;
            pos_ += 3;
          } else if (starts("}}")) {
            end = true;
            pos_ += 2;
          }
        } else {
          // Must be tried before lex_token, which would otherwise take the '-' or '+' as an
          // arithmetic operator and the '%' as modulo.
          if (starts("-%}") || starts("+%}")) {
            minus = src_[pos_] == '-';
            plus = !minus;
            end = true;
            pos_ += 3;
          } else if (starts("%}")) {
            end = true;
            pos_ += 2;
          }
        }
        if (end) {
          tokens_.push_back(Token{is_var ? Tok::var_end : Tok::block_end, line_, "", 0, 0});
          // Runs before the check for raw, so the newline or whitespace behind "{% raw %}" is
          // already gone and pos_ stands at the first character of the raw text.
          after_tag(minus, plus, !is_var);
          // Three tokens since begin_index means begin, one name and end, so a tag such as "{% raw
          // x %}" is not treated as raw.
          if (!is_var && tokens_.size() == begin_index + 3 &&
              tokens_[begin_index + 1].type == Tok::name &&
              tokens_[begin_index + 1].value == "raw") {
            // Drops the raw tag's own tokens; the parser sees nothing but a text token, or no
            // token at all if the raw text is empty.
            tokens_.resize(begin_index);
            lex_raw(begin_line);
          }
          return;
        }
      }
      lex_token(brackets);
    }
  }

  // Text up to {% endraw %}, taken as it is.
  void lex_raw(int raw_line) {
    size_t from = pos_;
    while (true) {
      const size_t t = src_.find("{%", from);
      if (t == std::string_view::npos) fail(raw_line, "missing end of raw block '{% endraw %}'");
      size_t q = t + 2;
      char sign = 0;
      // The opening sign of the endraw tag acts on the end of the raw text, just as it would in
      // front of an ordinary tag.
      if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) sign = src_[q++];
      while (q < src_.size() && is_ws(src_[q])) ++q;
      // The character after "endraw" must not continue a name, so "{% endrawx %}" stays part of
      // the raw text. The search resumes behind the "{%" that did not match.
      if (src_.substr(q, 6) != "endraw" || (q + 6 < src_.size() && is_name_char(src_[q + 6]))) {
        from = t + 2;
        continue;
      }
      q += 6;
      while (q < src_.size() && is_ws(src_[q])) ++q;
      bool minus = false, plus = false;
      if (src_.substr(q, 3) == "-%}" || src_.substr(q, 3) == "+%}") {
        minus = src_[q] == '-';
        plus = !minus;
        q += 3;
      } else if (src_.substr(q, 2) == "%}") {
        q += 2;
      } else {
        // Something other than an end marker follows the name, so this was not the closing tag and
        // it remains raw text.
        from = t + 2;
        continue;
      }
      const std::string_view text = src_.substr(pos_, t - pos_);
      push_text(strip_before(text, sign, true), line_);
      // Has to come before pos_ changes: the range covers the raw text and the whole endraw tag,
      // so newlines inside that tag are counted too.
      line_ += count_newlines(src_.substr(pos_, q - pos_));
      pos_ = q;
      after_tag(minus, plus, true);
      return;
    }
  }

  // Lexes one token at pos_, where the caller has already skipped whitespace and made sure that a
  // character is left. brackets holds the openers still unclosed in this tag and tells lex_tag
  // when an end marker may count.
  void lex_token(std::string& brackets) {
    const char c = src_[pos_];
    const int line = line_;
    if (is_name_start(c)) {
      const size_t start = pos_;
      while (pos_ < src_.size() && is_name_char(src_[pos_])) ++pos_;
      tokens_.push_back(
          Token{Tok::name, line, std::string(src_.substr(start, pos_ - start)), 0, 0});
      return;
    }
    if (is_digit(c)) return lex_number();
    if (c == '\'' || c == '"') return lex_string();
    // Tried before the single characters, or "//" would come out as two divisions and "==" as two
    // assignments.
    static constexpr std::string_view kTwo[] = {"//", "**", "==", "!=", "<=", ">="};
    for (std::string_view op : kTwo) {
      if (starts(op)) {
        tokens_.push_back(Token{Tok::op, line, std::string(op), 0, 0});
        pos_ += 2;
        return;
      }
    }
    // strchr also finds the terminating zero of its string, so a NUL byte in the source needs the
    // second test to be refused.
    if (std::strchr("+-*/%~<>=()[]{},.:|", c) == nullptr || c == '\0')
      fail(line, fmt::format("unexpected character '{}'", printable(c)));
    if (c == '(' || c == '[' || c == '{') {
      brackets.push_back(c);
    } else if (c == ')' || c == ']' || c == '}') {
      const char open = c == ')' ? '(' : c == ']' ? '[' : '{';
      // Closers must match the innermost opener, so "(]" fails here with the expected character
      // named and the parser never meets crossed brackets.
      if (brackets.empty() || brackets.back() != open) {
        if (brackets.empty()) fail(line, fmt::format("unexpected '{}'", c));
        const char want = brackets.back() == '(' ? ')' : brackets.back() == '[' ? ']' : '}';
        fail(line, fmt::format("unexpected '{}', expected '{}'", c, want));
      }
      brackets.pop_back();
    }
    tokens_.push_back(Token{Tok::op, line, std::string(1, c), 0, 0});
    ++pos_;
  }

  // Digits with single underscores between them; returns them without the underscores.
  std::string digits(bool (*accept)(char)) {
    std::string out;
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      // "1_000" gives "1000". In "1__0" the first underscore is not followed by a digit, so
      // reading stops after "1" and the rest becomes a separate name token.
      if (accept(c)) {
        out += c;
        ++pos_;
      } else if (c == '_' && !out.empty() && pos_ + 1 < src_.size() && accept(src_[pos_ + 1])) {
        ++pos_;
      } else {
        break;
      }
    }
    return out;
  }

  void lex_number() {
    const int line = line_;
    const size_t start = pos_;
    // Right after a dot only a plain integer can follow (items.0.name).
    const bool after_dot =
        !tokens_.empty() && tokens_.back().type == Tok::op && tokens_.back().value == ".";
    Token tok{Tok::integer, line, "", 0, 0};
    int base = 10;
    if (!after_dot && src_[pos_] == '0' && pos_ + 1 < src_.size()) {
      // Setting bit 0x20 folds upper case to lower, so "0X1F" and "0x1f" take the same path.
      // Without a known prefix the base stays 10 even after a leading zero: "010" is ten.
      const char p = static_cast<char>(src_[pos_ + 1] | 0x20);
      base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
    }
    std::string text;
    if (base != 10) {
      pos_ += 2;
      // One underscore may stand right after the prefix, as in "0x_ff"; digits itself refuses a
      // leading one.
      if (pos_ < src_.size() && src_[pos_] == '_') ++pos_;
      auto hex = [](char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); };
      auto oct = [](char c) { return c >= '0' && c <= '7'; };
      auto bin = [](char c) { return c == '0' || c == '1'; };
      // The unary plus turns each lambda into a plain function pointer. The lambdas have different
      // types, so the conditional could not pick between them otherwise.
      text = digits(base == 16 ? +hex : base == 8 ? +oct : +bin);
      if (text.empty()) fail(line, "invalid number literal");
    } else {
      text = digits(is_digit);
      if (!after_dot) {
        // The dot belongs to the number only if a digit follows it, so "1.x" stays the integer 1,
        // a dot and a name.
        if (pos_ + 1 < src_.size() && src_[pos_] == '.' && is_digit(src_[pos_ + 1])) {
          ++pos_;
          text += '.' + digits(is_digit);
          tok.type = Tok::real;
        }
        if (pos_ < src_.size() && (src_[pos_] | 0x20) == 'e') {
          // Looks ahead with q and moves pos_ only once a digit is certain. In "1else" the 'e' is
          // left for the next token, and the number is just 1.
          size_t q = pos_ + 1;
          if (q < src_.size() && (src_[q] == '+' || src_[q] == '-')) ++q;
          if (q < src_.size() && is_digit(src_[q])) {
            text += 'e';
            // Only a minus is copied; "1e+5" is passed on as "1e5".
            if (src_[pos_ + 1] == '-') text += '-';
            pos_ = q;
            text += digits(is_digit);
            tok.type = Tok::real;
          }
        }
      }
    }
    tok.value = std::string(src_.substr(start, pos_ - start));
    if (tok.type == Tok::real) {
      // Out of range: Python reads such literals as inf or 0.0.
      tok.fval = json::exact_double(text, std::numeric_limits<double>::quiet_NaN());
      // NaN can only be the fallback here. The exponent's sign then picks the result: "1e-999"
      // turns into 0.0 and "1e999" into HUGE_VAL.
      if (std::isnan(tok.fval)) tok.fval = text.find("e-") != std::string::npos ? 0.0 : HUGE_VAL;
    } else {
      std::int64_t v = 0;
      // text holds only digits valid in this base, so a failure means overflow. A minus is a token
      // of its own, hence 9223372036854775807 is the largest decimal literal, even behind '-'.
      const auto res = std::from_chars(text.data(), text.data() + text.size(), v, base);
      if (res.ec != std::errc() || res.ptr != text.data() + text.size())
        fail(line, fmt::format("integer literal too large: {}", tok.value));
      tok.ival = v;
    }
    tokens_.push_back(std::move(tok));
  }

  static int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

  // Decodes a quoted literal into its final bytes. Newlines inside it are allowed and counted in
  // line_, while errors and the token use the line of the opening quote.
  void lex_string() {
    const int line = line_;
    const char quote = src_[pos_++];
    std::string out;
    while (true) {
      if (pos_ >= src_.size()) fail(line, "unterminated string");
      const char c = src_[pos_++];
      if (c == quote) break;
      if (c == '\n') ++line_;
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last character of the source has nothing to escape, and reading on
      // would run past the end.
      if (pos_ >= src_.size()) fail(line, "unterminated string");
      const char e = src_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'v':
          out += '\v';
          break;
        case '\\':
          out += '\\';
          break;
        case '\'':
          out += '\'';
          break;
        case '"':
          out += '"';
          break;
        case '\n':
          ++line_;
          break;  // line continuation
        case 'x':
        case 'u':
        case 'U': {
          // The digit count is fixed by the letter: "\x414" is 'A' followed by a '4'. Eight hex
          // digits fill char32_t exactly, so the sum below cannot overflow.
          const int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          char32_t cp = 0;
          for (int i = 0; i < n; ++i) {
            const int h = pos_ < src_.size() ? hex_value(src_[pos_]) : -1;
            if (h < 0) fail(line, fmt::format("truncated \\{} escape in string", e));
            cp = cp * 16 + static_cast<char32_t>(h);
            ++pos_;
          }
          // Surrogates and values above U+10FFFF are not characters and have no valid UTF-8 form,
          // so U+FFFD takes their place.
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
          util::utf8_append(out, cp);
          break;
        }
        default:
          // Up to three octal digits: "\101" goes 1, then 1*8+0 = 8, then 8*8+1 = 65, which is
          // 'A'. The bound of 2 covers the digits after the first.
          if (e >= '0' && e <= '7') {
            char32_t cp = static_cast<char32_t>(e - '0');
            for (int i = 0; i < 2 && pos_ < src_.size() && src_[pos_] >= '0' && src_[pos_] <= '7';
                 ++i)
              cp = cp * 8 + static_cast<char32_t>(src_[pos_++] - '0');
            util::utf8_append(out, cp);
          } else {
            // An unknown escape keeps its backslash, so "\d" stays two characters, which suits
            // patterns written in a template.
            out += '\\';
            out += e;
          }
      }
    }
    tokens_.push_back(Token{Tok::string, line, std::move(out), 0, 0});
  }
};

// ---------------------------------------------------------------- parser

constexpr std::string_view kClosingTags[] = {"elif", "else", "endif", "endfor", "endset", "endraw"};

// Recursive-descent parser with a single forward cursor, at_, and one token of lookahead. The
// token list must not be empty and must end with eof. It is meant for one parse: after a failure
// the cursor and depth counters stay as they were.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const TemplateLimits& limits)
      : tokens_(std::move(tokens)), limits_(limits) {}

  Body parse() {
    std::string found;
    Body body = subparse({}, "", 0, found);
    return body;
  }

 private:
  std::vector<Token> tokens_;
  TemplateLimits limits_;
  size_t at_ = 0;
  int block_depth_ = 0;
  int expr_depth_ = 0;

  // Counts live recursion while descending, before any node exists. seal cannot replace it:
  // "((((1))))" recurses at each parenthesis yet adds no node. Each function that can reach itself
  // without passing through parse_expression needs its own guard.
  class ExprGuard {
   public:
    ExprGuard(Parser& p, int line) : p_(p) {
      if (++p_.expr_depth_ > p_.limits_.max_expression_depth)
        fail(line, fmt::format("expression nested more than {} levels deep",
                               p_.limits_.max_expression_depth));
    }
    ~ExprGuard() { --p_.expr_depth_; }
    ExprGuard(const ExprGuard&) = delete;
    ExprGuard& operator=(const ExprGuard&) = delete;

   private:
    Parser& p_;
  };

  // Returns a reference into tokens_, which keeps its size during parsing, so a token taken here
  // stays valid after advance. subparse and parse_primary depend on that.
  const Token& cur() const { return tokens_[at_]; }
  const Token& peek() const { return tokens_[std::min(at_ + 1, tokens_.size() - 1)]; }
  void advance() {
    // Never steps past the last token, so at eof cur keeps answering eof and loops cannot run off
    // the list.
    if (at_ + 1 < tokens_.size()) ++at_;
  }
  bool is_op(std::string_view op) const { return cur().type == Tok::op && cur().value == op; }
  bool is_name(std::string_view n) const { return cur().type == Tok::name && cur().value == n; }
  bool skip_op(std::string_view op) {
    if (!is_op(op)) return false;
    advance();
    return true;
  }
  bool skip_name(std::string_view n) {
    if (!is_name(n)) return false;
    advance();
    return true;
  }

  static std::string describe(const Token& t) {
    switch (t.type) {
      case Tok::eof:
        return "end of template";
      case Tok::var_end:
        return "end of print statement";
      case Tok::block_end:
        return "end of statement block";
      case Tok::var_begin:
        return "'{{'";
      case Tok::block_begin:
        return "'{%'";
      case Tok::text:
        return "text";
      case Tok::string:
        return "string";
      default:
        return "'" + t.value + "'";
    }
  }

  // Reports the current token, so it has to be called before advancing past the offender. An empty
  // expected gives the short form, "unexpected ...".
  [[noreturn]] void unexpected(std::string_view expected) const {
    if (expected.empty()) fail(cur().line, "unexpected " + describe(cur()));
    fail(cur().line, fmt::format("expected {}, got {}", expected, describe(cur())));
  }

  void expect_op(std::string_view op) {
    if (!skip_op(op)) unexpected("'" + std::string(op) + "'");
  }
  std::string expect_name(std::string_view what) {
    if (cur().type != Tok::name) unexpected(what);
    std::string n = cur().value;
    advance();
    return n;
  }
  void expect_block_end() {
    if (cur().type != Tok::block_end) unexpected("end of statement block");
    advance();
  }

  ExprPtr node(ExprKind kind, int line) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
  }
  // Records the height of a finished node; refuses trees deeper than the limit, so that
  // evaluating and destroying them stays within a bounded stack.
  ExprPtr seal(ExprPtr e) {
    int d = 0;
    // args may hold null for an omitted part, such as a missing else or slice bound; keyword
    // values come from parse_expression and are not null. The guard alone would miss a long "a + b
    // + c + ...", which is parsed in a loop but grows one level higher with each operator.
    for (const auto& a : e->args)
      if (a) d = std::max(d, a->depth);
    for (const auto& kv : e->kwargs) d = std::max(d, kv.second->depth);
    e->depth = d + 1;
    if (e->depth > limits_.max_expression_depth)
      fail(e->line,
           fmt::format("expression nested more than {} levels deep", limits_.max_expression_depth));
    return e;
  }
  ExprPtr unary(ExprKind kind, int line, ExprPtr a, std::string name = {}) {
    auto e = node(kind, line);
    e->name = std::move(name);
    e->args.push_back(std::move(a));
    return seal(std::move(e));
  }
  ExprPtr binary(ExprKind kind, int line, ExprPtr a, ExprPtr b, std::string name = {}) {
    auto e = node(kind, line);
    e->name = std::move(name);
    e->args.push_back(std::move(a));
    e->args.push_back(std::move(b));
    return seal(std::move(e));
  }
  // Leaves are not sealed and keep the default depth of Expr. The value sits behind a shared
  // pointer to const.
  ExprPtr constant(int line, json::Value v) {
    auto e = node(ExprKind::literal, line);
    e->constant = std::make_shared<const json::Value>(std::move(v));
    return e;
  }

  // ------------------------------------------------------------ statements

  // Parses until one of `end_tags` opens a block tag; consumes "{%" and the tag name and
  // reports it in `found`. An empty list parses to the end of the template.
  Body subparse(std::initializer_list<std::string_view> end_tags, std::string_view opener,
                int opener_line, std::string& found) {
    // Only bodies with an opener count, so the top level is free. The branches of one if follow
    // one another, and each gives its level back before the next begins: a long elif chain uses a
    // single level.
    if (!opener.empty() && ++block_depth_ > limits_.max_block_depth)
      fail(opener_line,
           fmt::format("blocks nested more than {} levels deep", limits_.max_block_depth));
    Body body;
    while (true) {
      const Token& t = cur();
      if (t.type == Tok::eof) {
        if (opener.empty()) break;
        std::string want;
        for (auto tag : end_tags) want += (want.empty() ? "'" : " or '") + std::string(tag) + "'";
        fail(t.line, fmt::format("unexpected end of template: expected {} to close the '{}' block "
                                 "from line {}",
                                 want, opener, opener_line));
      }
      if (t.type == Tok::text) {
        auto n = std::make_unique<Node>();
        n->kind = NodeKind::text;
        n->line = t.line;
        n->text = t.value;
        body.push_back(std::move(n));
        advance();
        continue;
      }
      if (t.type == Tok::var_begin) {
        advance();
        auto n = std::make_unique<Node>();
        n->kind = NodeKind::output;
        n->line = t.line;
        // A print tag may hold "a, b", which prints as a list, and an inline "a if b else c".
        n->expr = parse_tuple(true, false);
        if (cur().type != Tok::var_end) unexpected("end of print statement");
        advance();
        body.push_back(std::move(n));
        continue;
      }
      if (t.type != Tok::block_begin) unexpected("");
      advance();
      if (cur().type != Tok::name) unexpected("a tag name");
      const std::string& name = cur().value;
      // The caller's end tags are tested first, so that "else" ends an if body here and is treated
      // as misplaced only where the block does not accept it.
      for (auto tag : end_tags) {
        if (name == tag) {
          found = name;
          advance();
          // Gives back the level taken on entry, which this is the only successful way out of a
          // block body. The rest of the tag, up to "%}", is left for the caller.
          if (!opener.empty()) --block_depth_;
          return body;
        }
      }
      for (auto tag : kClosingTags) {
        if (name != tag) continue;
        if (opener.empty()) fail(cur().line, fmt::format("unexpected '{}'", name));
        std::string want;
        for (auto e : end_tags) want += (want.empty() ? "'" : " or '") + std::string(e) + "'";
        fail(cur().line, fmt::format("unexpected '{}': expected {} to close the '{}' block from "
                                     "line {}",
                                     name, want, opener, opener_line));
      }
      body.push_back(parse_statement());
    }
    return body;
  }

  // The cursor stands on the tag name; each handler steps over it and reads its tag through to the
  // end marker.
  NodePtr parse_statement() {
    const std::string name = cur().value;
    if (name == "if") return parse_if();
    if (name == "for") return parse_for();
    if (name == "set") return parse_set();
    fail(cur().line, fmt::format("unknown tag '{}'", name));
  }

  NodePtr parse_if() {
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::if_;
    n->line = cur().line;
    advance();
    // Inline conditions are switched off at the top level, so "{% if a if b %}" fails at the
    // second "if" unless parentheses are used.
    ExprPtr cond = parse_tuple(false, false);
    expect_block_end();
    while (true) {
      std::string found;
      // Each round parses the body for the condition read before it. found tells which tag stopped
      // the body, and for elif the next condition follows directly in the same tag.
      Body body = subparse({"elif", "else", "endif"}, "if", n->line, found);
      n->branches.emplace_back(std::move(cond), std::move(body));
      if (found == "elif") {
        cond = parse_tuple(false, false);
        expect_block_end();
        continue;
      }
      if (found == "else") {
        expect_block_end();
        // Only endif is accepted from here on, so an elif or a second else after else is an error.
        n->else_body = subparse({"endif"}, "if", n->line, found);
      }
      expect_block_end();
      return n;
    }
  }

  std::vector<std::string> parse_targets(std::string_view what) {
    std::vector<std::string> targets;
    // A name must follow each comma, so unlike in tuples a trailing comma is refused.
    do {
      targets.push_back(expect_name(what));
    } while (skip_op(","));
    return targets;
  }

  NodePtr parse_for() {
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::for_;
    n->line = cur().line;
    advance();
    n->targets = parse_targets("a loop variable name");
    for (const auto& t : n->targets)
      if (t == "loop") fail(n->line, "cannot assign to the special variable 'loop'");
    if (!skip_name("in")) unexpected("'in'");
    // The inline form is off because "for x in xs if x" uses "if" as the loop's filter; otherwise
    // the expression would swallow it. The extra end names let a list with a trailing comma stop
    // there too.
    n->expr = parse_tuple(false, false, {"if", "recursive"});
    if (skip_name("if")) n->condition = parse_expression(true);
    if (is_name("recursive")) fail(cur().line, "recursive loops are not supported");
    expect_block_end();
    std::string found;
    // subparse has consumed the tag name only, so both ways on need expect_block_end: after else
    // to reach the second body, after endfor to finish the tag.
    n->body = subparse({"endfor", "else"}, "for", n->line, found);
    if (found == "else") {
      expect_block_end();
      n->else_body = subparse({"endfor"}, "for", n->line, found);
    }
    expect_block_end();
    return n;
  }

  NodePtr parse_set() {
    auto n = std::make_unique<Node>();
    n->line = cur().line;
    advance();
    n->targets = parse_targets("a variable name");
    // With "=" the tag is complete by itself, and "a, b = 1, 2" gives two targets and a list
    // expression. Without it the body up to endset is the value, which works for a single target
    // only.
    if (skip_op("=")) {
      n->kind = NodeKind::set;
      n->expr = parse_tuple(true, false);
      expect_block_end();
      return n;
    }
    if (n->targets.size() != 1) unexpected("'='");
    n->kind = NodeKind::set_block;
    expect_block_end();
    std::string found;
    n->body = subparse({"endset"}, "set", n->line, found);
    expect_block_end();
    return n;
  }

  // ------------------------------------------------------------ expressions

  bool tuple_end(std::initializer_list<std::string_view> extra) const {
    const Token& t = cur();
    if (t.type == Tok::var_end || t.type == Tok::block_end || t.type == Tok::eof) return true;
    if (t.type == Tok::op && t.value == ")") return true;
    if (t.type == Tok::name)
      for (auto e : extra)
        if (t.value == e) return true;
    return false;
  }

  // An expression, or several separated by commas (a tuple, made a list).
  ExprPtr parse_tuple(bool with_condexpr, bool explicit_parens,
                      std::initializer_list<std::string_view> extra_end = {}) {
    const int line = cur().line;
    std::vector<ExprPtr> items;
    bool is_tuple = false;
    while (true) {
      // From the second round on this takes the comma seen at the end of the previous one. If the
      // tuple then ends, that was a trailing comma: "1," is a list of one item.
      if (!items.empty()) expect_op(",");
      if (tuple_end(extra_end)) break;
      items.push_back(parse_expression(with_condexpr));
      if (!is_op(",")) break;
      is_tuple = true;
    }
    // "(x)" is just x, while "()" gives an empty list. Without parentheses nothing at all is an
    // error, so "{{ }}" is refused.
    if (!is_tuple) {
      if (!items.empty()) return std::move(items.front());
      if (!explicit_parens) unexpected("an expression");
    }
    auto e = node(ExprKind::list, line);
    e->args = std::move(items);
    return seal(std::move(e));
  }

  // The entry for nested expressions, whether in brackets, arguments or subscripts, so its guard
  // covers those recursions.
  ExprPtr parse_expression(bool with_condexpr) {
    ExprGuard guard(*this, cur().line);
    return with_condexpr ? parse_condexpr() : parse_or();
  }

  ExprPtr parse_condexpr() {
    const int line = cur().line;
    ExprPtr expr = parse_or();
    // Children are always value, condition and alternative, the last null when there is no else.
    // "a if b else c if d else e" nests to the right, since the alternative takes the whole
    // remainder; the loop handles a further "if" after a form without else.
    while (skip_name("if")) {
      ExprPtr cond = parse_or();
      ExprPtr otherwise;
      if (skip_name("else")) {
        ExprGuard guard(*this, line);
        otherwise = parse_condexpr();
      }
      auto e = node(ExprKind::cond, line);
      e->args.push_back(std::move(expr));
      e->args.push_back(std::move(cond));
      e->args.push_back(std::move(otherwise));
      expr = seal(std::move(e));
    }
    return expr;
  }

  // From here down each level parses operands with the next tighter one. Looping instead of
  // recursing makes chains group to the left: "a or b or c" is (a or b) or c.
  ExprPtr parse_or() {
    ExprPtr left = parse_and();
    while (is_name("or")) {
      const int line = cur().line;
      advance();
      left = binary(ExprKind::or_, line, std::move(left), parse_and());
    }
    return left;
  }

  ExprPtr parse_and() {
    ExprPtr left = parse_not();
    while (is_name("and")) {
      const int line = cur().line;
      advance();
      left = binary(ExprKind::and_, line, std::move(left), parse_not());
    }
    return left;
  }

  ExprPtr parse_not() {
    // Recurses for its operand, so "not not x" works, and the guard bounds a long run of "not".
    // Since the operand includes comparisons, "not a == b" negates the comparison.
    if (is_name("not")) {
      const int line = cur().line;
      advance();
      ExprGuard guard(*this, line);
      return unary(ExprKind::not_, line, parse_not());
    }
    return parse_compare();
  }

  // A chain becomes one node: "a < b <= c" has the operands a, b, c and the operators "<", "<=".
  // There is always one operator fewer than operands.
  ExprPtr parse_compare() {
    const int line = cur().line;
    ExprPtr first = parse_math1();
    std::vector<std::string> ops;
    std::vector<ExprPtr> operands;
    while (true) {
      const Token& t = cur();
      if (t.type == Tok::op && (t.value == "==" || t.value == "!=" || t.value == "<" ||
                                t.value == "<=" || t.value == ">" || t.value == ">=")) {
        ops.push_back(t.value);
        advance();
      } else if (is_name("in")) {
        ops.push_back("in");
        advance();
      } else if (is_name("not") && peek().type == Tok::name && peek().value == "in") {
        ops.push_back("notin");
        advance();
        advance();
      } else {
        break;
      }
      operands.push_back(parse_math1());
    }
    if (ops.empty()) return first;
    auto e = node(ExprKind::compare, line);
    e->args.push_back(std::move(first));
    for (auto& o : operands) e->args.push_back(std::move(o));
    e->ops = std::move(ops);
    return seal(std::move(e));
  }

  ExprPtr parse_math1() {
    ExprPtr left = parse_concat();
    while (is_op("+") || is_op("-")) {
      const int line = cur().line;
      std::string op = cur().value;
      advance();
      left = binary(ExprKind::binary, line, std::move(left), parse_concat(), std::move(op));
    }
    return left;
  }

  // "~" binds tighter than "+" and looser than "*", so "a + b ~ c * d" reads as a + (b ~ (c * d)).
  ExprPtr parse_concat() {
    ExprPtr left = parse_math2();
    while (is_op("~")) {
      const int line = cur().line;
      advance();
      left = binary(ExprKind::binary, line, std::move(left), parse_math2(), "~");
    }
    return left;
  }

  ExprPtr parse_math2() {
    ExprPtr left = parse_pow();
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      const int line = cur().line;
      std::string op = cur().value;
      advance();
      left = binary(ExprKind::binary, line, std::move(left), parse_pow(), std::move(op));
    }
    return left;
  }

  // Groups to the left like the other operators: "2 ** 3 ** 2" reads as (2 ** 3) ** 2, so 8 ** 2 =
  // 64. A sign binds tighter still, which makes "-x ** 2" the power of (-x).
  ExprPtr parse_pow() {
    ExprPtr left = parse_unary(true);
    while (is_op("**")) {
      const int line = cur().line;
      advance();
      left = binary(ExprKind::binary, line, std::move(left), parse_unary(true), "**");
    }
    return left;
  }

  ExprPtr parse_unary(bool with_filter) {
    const int line = cur().line;
    ExprPtr e;
    if (is_op("-") || is_op("+")) {
      const bool neg = is_op("-");
      advance();
      ExprGuard guard(*this, line);
      // The operand is parsed without filters, so in "-x|f" the filter gets the negated value.
      // Attributes and calls bind tighter than the sign: "-x.y" negates x.y.
      e = unary(neg ? ExprKind::neg : ExprKind::pos, line, parse_unary(false));
    } else {
      e = parse_primary();
    }
    e = parse_postfix(std::move(e));
    if (with_filter) e = parse_filter_expr(std::move(e));
    return e;
  }

  ExprPtr parse_primary() {
    const Token& t = cur();
    const int line = t.line;
    switch (t.type) {
      case Tok::name: {
        const std::string& n = t.value;
        ExprPtr e;
        if (n == "true" || n == "True") {
          e = constant(line, json::Value(true));
        } else if (n == "false" || n == "False") {
          e = constant(line, json::Value(false));
        } else if (n == "none" || n == "None") {
          e = constant(line, json::Value(nullptr));
        } else {
          e = node(ExprKind::name, line);
          e->name = n;
        }
        advance();
        return e;
      }
      case Tok::string: {
        // Copied because joining extends it, while the token in the list stays as it is.
        std::string s = t.value;
        advance();
        while (cur().type == Tok::string) {  // adjacent literals join
          s += cur().value;
          advance();
        }
        return constant(line, json::Value(json::String(s)));
      }
      case Tok::integer: {
        auto e = constant(line, json::Value(t.ival));
        advance();
        return e;
      }
      case Tok::real: {
        auto e = constant(line, json::Value(t.fval));
        advance();
        return e;
      }
      case Tok::op:
        if (t.value == "(") {
          advance();
          ExprPtr e = parse_tuple(true, true);
          expect_op(")");
          return e;
        }
        if (t.value == "[") return parse_list();
        if (t.value == "{") return parse_dict();
        break;
      default:
        break;
    }
    unexpected("");
  }

  // A comma is required between items and allowed after the last, so "[1, 2,]" is fine, but "[,]"
  // fails as it has no first item.
  ExprPtr parse_list() {
    auto e = node(ExprKind::list, cur().line);
    advance();
    while (!is_op("]")) {
      if (!e->args.empty()) expect_op(",");
      if (is_op("]")) break;
      e->args.push_back(parse_expression(true));
    }
    advance();
    return seal(std::move(e));
  }

  // Keys and values alternate in args, so {'a': 1, 'b': 2} stores four entries and the count is
  // always even.
  ExprPtr parse_dict() {
    auto e = node(ExprKind::dict, cur().line);
    advance();
    while (!is_op("}")) {
      if (!e->args.empty()) expect_op(",");
      if (is_op("}")) break;
      e->args.push_back(parse_expression(true));
      expect_op(":");
      e->args.push_back(parse_expression(true));
    }
    advance();
    return seal(std::move(e));
  }

  ExprPtr parse_postfix(ExprPtr e) {
    while (true) {
      if (is_op(".")) {
        const int line = cur().line;
        advance();
        if (cur().type == Tok::name) {
          e = unary(ExprKind::attr, line, std::move(e), cur().value);
          advance();
        } else if (cur().type == Tok::integer) {
          e = binary(ExprKind::index, line, std::move(e), constant(line, json::Value(cur().ival)));
          advance();
        } else {
          unexpected("a name or number after '.'");
        }
      } else if (is_op("[")) {
        e = parse_subscript(std::move(e));
      } else if (is_op("(")) {
        e = parse_call(std::move(e));
      } else {
        return e;
      }
    }
  }

  // A plain index returns early. Otherwise a slice always has four children, target, start, stop
  // and step, with null for an omitted part: "a[1:]" gives a, 1, null, null, and "a[::2]" fills
  // only the step.
  ExprPtr parse_subscript(ExprPtr target) {
    const int line = cur().line;
    advance();
    ExprPtr start, stop, step;
    if (!is_op(":")) {
      start = parse_expression(true);
      if (skip_op("]")) return binary(ExprKind::index, line, std::move(target), std::move(start));
    }
    expect_op(":");
    if (!is_op("]") && !is_op(":")) stop = parse_expression(true);
    if (skip_op(":") && !is_op("]")) step = parse_expression(true);
    expect_op("]");
    auto e = node(ExprKind::slice, line);
    e->args.push_back(std::move(target));
    e->args.push_back(std::move(start));
    e->args.push_back(std::move(stop));
    e->args.push_back(std::move(step));
    return seal(std::move(e));
  }

  // "(" arguments ")": positional expressions, then name=expression pairs.
  void parse_call_args(Expr& e) {
    expect_op("(");
    // A flag of its own is needed because e.args may already hold the object of a method or the
    // target of a filter, so it says nothing about the arguments read so far.
    bool first = true;
    while (!is_op(")")) {
      if (!first) expect_op(",");
      first = false;
      if (is_op(")")) break;
      // Lookahead separates "f(a=1)" from "f(a)". "f(a == 1)" is no keyword argument either, as
      // the lexer delivers "==" as one token.
      if (cur().type == Tok::name && peek().type == Tok::op && peek().value == "=") {
        std::string key = cur().value;
        for (const auto& kv : e.kwargs)
          if (kv.first == key) fail(cur().line, fmt::format("argument '{}' given twice", key));
        advance();
        advance();
        e.kwargs.emplace_back(std::move(key), parse_expression(true));
      } else {
        if (!e.kwargs.empty()) fail(cur().line, "positional argument after a keyword argument");
        e.args.push_back(parse_expression(true));
      }
    }
    advance();
  }

  ExprPtr parse_call(ExprPtr callee) {
    const int line = cur().line;
    ExprPtr e;
    if (callee->kind == ExprKind::name) {
      e = node(ExprKind::call, line);
      e->name = callee->name;
    } else if (callee->kind == ExprKind::attr) {
      e = node(ExprKind::method, line);
      e->name = callee->name;
      // The attribute node is taken apart: "a.b(1)" becomes a method node named b whose first
      // argument is the object a, followed by 1. Anything but a name or an attribute, such as the
      // result of another call, cannot be called.
      e->args.push_back(std::move(callee->args.front()));
    } else {
      fail(line, "only functions and methods can be called");
    }
    parse_call_args(*e);
    return seal(std::move(e));
  }

  // Filters and tests apply from left to right. Postfix forms are not tried again after one, so an
  // attribute of a filtered value needs parentheses, as in "(x|f).y".
  ExprPtr parse_filter_expr(ExprPtr e) {
    while (true) {
      if (is_op("|")) {
        e = parse_filter(std::move(e));
      } else if (is_name("is")) {
        e = parse_test(std::move(e));
      } else {
        return e;
      }
    }
  }

  ExprPtr parse_filter(ExprPtr target) {
    advance();
    const int line = cur().line;
    std::string name = expect_name("a filter name");
    // Names are checked while parsing, so an unknown filter fails even inside a branch that would
    // not be rendered.
    if (!is_filter(name)) fail(line, fmt::format("no filter named '{}'", name));
    auto e = node(ExprKind::filter, line);
    e->name = std::move(name);
    e->args.push_back(std::move(target));
    if (is_op("(")) parse_call_args(*e);
    return seal(std::move(e));
  }

  ExprPtr parse_test(ExprPtr target) {
    advance();
    const int line = cur().line;
    const bool negated = skip_name("not");
    std::string name = expect_name("a test name");
    if (!is_test(name)) fail(line, fmt::format("no test named '{}'", name));
    auto e = node(ExprKind::test, line);
    e->name = std::move(name);
    e->negated = negated;
    e->args.push_back(std::move(target));
    if (is_op("(")) {
      parse_call_args(*e);
    } else {
      const Token& t = cur();
      // Words that carry on the surrounding expression, so that in "x is t and y" the "and" is not
      // taken as the test's argument.
      static constexpr std::string_view kStop[] = {"else", "or", "and", "if", "in", "not", "is"};
      bool arg = t.type == Tok::string || t.type == Tok::integer || t.type == Tok::real ||
                 (t.type == Tok::op && (t.value == "[" || t.value == "{"));
      if (t.type == Tok::name) {
        arg = true;
        for (auto s : kStop)
          if (t.value == s) arg = false;
      }
      // An argument without parentheses is one primary with its postfix parts, no operators: "x is
      // t 3 + 1" adds 1 to the result of the test.
      if (arg) e->args.push_back(parse_postfix(parse_primary()));
    }
    return seal(std::move(e));
  }
};

}  // namespace

Body parse_template(std::string_view source, const TemplateLimits& limits) {
  Lexer lexer(source);
  // All of the source is lexed before parsing starts, so a lexical error near the end is reported
  // ahead of a syntax error near the top. Tokens own their strings, so the parser itself no longer
  // reads source.
  Parser parser(lexer.run(), limits);
  return parser.parse();
}

}  // namespace corvane::text::detail
